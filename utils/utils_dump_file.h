// Writing one crash dump file, so that a dump is announced as stored only when it is.
//
// A dump goes to a file that is opened for appending (another process that got the same process
// id on the same day appends to the same file). On a full disk, a file-size limit or a read-only
// file system the open may succeed and the writes fail, or the writes succeed and the flush
// fails; a caller that wrote blindly would announce a dump of 0 bytes as stored. DumpFile checks
// every step (the directory, the open, every write, fsync and close) and on the first failure
// keeps the failing call and its errno for the report, stops writing, and puts the file back as it
// was: what this dump appended is cut off again and a file it created is removed, so no half dump
// is left that looks whole.
//
// The failure's text, Reason(), is "<call> <target>: <system error>": "mkdir log/: Read-only file
// system" (the dump directory could not be made and so the file could not be opened), "open
// log/x-1-1-20300603-dump.log: Permission denied", "write ...: No space left on device", "write
// ...: File too large", "fsync ...: ...", "close ...: ...".
//
// Async-signal-safe and allocation-free: the fatal-signal handler writes its dump with it. A
// DumpFile is used by one thread; different DumpFiles may be used at once.
#ifndef UTILS_DUMP_FILE_H_
#define UTILS_DUMP_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace utils {

class DumpFile {
 public:
  DumpFile() = default;
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;
  // A dump left unfinished is undone as if it had failed.
  ~DumpFile();

  // Makes directory `dir` with all missing parents (permission bits 0777 less the file-creation
  // mask), then opens `path`, which lies in it, for appending, creating it with permission bits
  // 0660. Returns false when the file cannot be opened; when that is because the directory could
  // not be made, the failure is that of mkdir on `dir`. Both texts must outlive the DumpFile.
  bool Open(const char* dir, const char* path);

  // Appends all of `text`. Does nothing after a failure or before a successful Open.
  void Write(std::string_view text);

  // Records that a write made by someone else on fd() failed with `err`, as Write would.
  void WriteFailed(int err);

  // The open descriptor (close-on-exec), or -1 before a successful Open, after a failure and
  // after Finish.
  int fd() const { return fd_; }

  // Flushes the file to its device and closes it. Returns true when the whole dump is stored;
  // false after any failure since Open, the file then put back as it was.
  bool Finish();

  // Whether a step has failed.
  bool failed() const { return call_ != nullptr; }

  // Writes the failure's text (see the top of this file) to `buf`, cut to `cap` - 1 bytes and
  // NUL-terminated, and returns its length; empty when nothing failed.
  size_t Reason(char* buf, size_t cap) const;

 private:
  // Records the first failure and undoes the dump.
  void fail(const char* call, const char* target, int err);
  // Puts the file back as it was before Open, once; nothing when Open failed or Finish succeeded.
  void undo();

  const char* path_ = nullptr;
  int fd_ = -1;
  bool open_ = false;     // opened and neither finished nor undone
  bool created_ = false;  // the file did not exist before Open
  off_t size_at_open_ = 0;
  // The first failure: the system call, what it was applied to, and its errno.
  const char* call_ = nullptr;
  const char* target_ = nullptr;
  int err_ = 0;
};

}  // namespace utils

#endif  // UTILS_DUMP_FILE_H_
