// File and path helpers: existence and modification-time queries, line-by-line reading, and the
// path operations that name crash dump files.
//
// Every function here may be called from any thread; none keeps state between calls. Files are
// opened, used and closed within one call, always close-on-exec, so a child started meanwhile on
// another thread never inherits them.
#ifndef UTILS_FILE_H_
#define UTILS_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/utils_error.h"
#include "utils/utils_time.h"

namespace utils {

// True exactly when the status query for `path` succeeds (a file, a directory or any other kind
// of entry). Any failure, including an empty path, gives false.
bool FileIsExists(const std::string& path);

// The modification moment of `path`, to the nanosecond, in the local zone, and no error.
// On failure the error holds the platform's text and the moment is the zero moment.
std::pair<Time, Error> FileMTime(const std::string& path);

// What one look at a path sees of the file there: enough to tell whether it changed between two
// looks, and whether its last line is whole.
struct FileSnapshot {
  bool exists = false;  // the status query succeeded; everything below is zero otherwise
  int64_t mtime_sec = 0, mtime_nsec = 0;
  int64_t size = 0;
  uint64_t dev = 0, ino = 0;
  uint32_t mode = 0;
  // Whether the file ends with a whole line: it is not empty and its last byte is a line feed.
  // True for anything but a regular file (nothing to wait for there).
  bool ends_line = true;
  bool operator==(const FileSnapshot&) const = default;
};

// Looks at the file `path` names (following symbolic links). Reads its last byte only when it
// is a regular file, through a descriptor opened without waiting, so a FIFO put there meanwhile
// cannot hold the caller. Any thread.
FileSnapshot SnapshotFile(const std::string& path);

// Receives one line at a time: `lineNo` counts the lines accepted so far (0 for the first line),
// `line` holds the line's bytes without its line end and is valid only during the call.
// Returning false asks the reader to stop.
using LineHandler = std::function<bool(int64_t lineNo, std::string_view line)>;

// Reads `fd` from its current offset to its end and hands every line to `handler`, in order, on
// the calling thread. A line ends at a line feed; the line feed and a carriage return right
// before it are dropped. The last line needs no line feed, and input ending in a line feed has no
// empty line after it. A line is delivered whole however long it is. Interrupted reads are
// retried.
//
// Returns the number of lines the handler accepted (a line it refused is not counted) and no
// error, or that count and the read error. Does not close `fd`.
std::pair<int64_t, Error> ReadPerLine(int fd, const LineHandler& handler);

// ReadPerLine that reads no more than `max_bytes` bytes: once a read takes the total past it, it
// stops there, sets `*over` and hands over none of that read's lines (so a line is never
// assembled past the limit either). For input that has no size to look at first, such as a pipe.
std::pair<int64_t, Error> ReadPerLine(int fd, const LineHandler& handler, int64_t max_bytes, bool* over);

// Opens `path` for reading and runs ReadPerLine over it, then closes it. If the file cannot be
// opened, returns 0 and the error without calling the handler.
std::pair<int64_t, Error> ReadFileLine(const std::string& path, const LineHandler& handler);

// No error when `st` describes a regular file. Otherwise the error names the path and the kind
// of file it is, e.g. `"/etc/jobrunner/jobrunner.conf" is a FIFO, not a regular file`. Any thread.
Error CheckRegularFile(const std::string& path, const struct stat& st);

// Whether a process running with effective user `euid` and group `egid` may trust the file
// described by `st` (found at `path`) to tell it which commands to run. Only a regular file is
// trusted: a FIFO would hold the reader until some writer comes, a device such as /dev/zero
// never ends, and a directory or socket holds no lines. A regular file is refused when someone
// else could write it: when it is writable by others; when it is writable by its group and that
// group is not `egid`; when `euid` is root and the file is not owned by root; when `euid` is not
// root and the file is owned by neither root nor `euid`.
//
// Returns no error when the file may be trusted. Otherwise the error's message is one line of
// English naming the path and what is wrong: for a file of another kind only its kind, as
// CheckRegularFile says it (no advice on the mode of a device that others must be able to
// write); for a regular file the owner, the group, the permission bits and the commands that
// make the file trusted, e.g.
// `"/etc/jobrunner/jobrunner.conf" is writable by others (owner root, group root, mode 0666):
// run chmod o-w on it`. Any thread; looks up user and group names.
Error CheckTrustedFile(const std::string& path, const struct stat& st, uid_t euid, gid_t egid);

// What ReadTrustedFileLine found.
struct TrustedRead {
  int64_t count = 0;  // lines the handler accepted
  Time mtime;         // modification moment of the file examined; the zero moment when none was
  Error refused;      // set when others could write the file (CheckTrustedFile); nothing was read then
  Error too_large;    // set when the file held more bytes than allowed; what was read is incomplete
  Error err;          // set when the file is no regular file (CheckRegularFile; nothing was read
                      // then), or could not be opened, examined or read
};

// No limit on the bytes ReadTrustedFileLine reads.
inline constexpr int64_t kNoByteLimit = -1;

// Checks the file at `path` with CheckRegularFile and CheckTrustedFile against this process's
// effective ids and only then runs ReadPerLine over it. A file that is not regular is turned
// down from its status alone and never opened (opening a device can act on it: rewind a tape,
// arm a watchdog); the file is then opened without waiting (a FIFO put in its place meanwhile
// cannot hold the caller) and checked again on the descriptor that is read, so it cannot be
// swapped between check and read.
//
// With `max_bytes` at 0 or more, a file larger than that is not read at all, and a file that
// grows past it while it is read stops being read there (a line is not assembled beyond the
// limit either); `too_large` then says so, e.g. `"/etc/jobrunner/jobrunner.conf" is 209715200
// bytes, more than the limit of 67108864`. What the handler throws ends the read and reaches the
// caller, the file closed. Any thread.
TrustedRead ReadTrustedFileLine(const std::string& path, const LineHandler& handler,
                                int64_t max_bytes = kNoByteLimit);

// The last element of a path, with both "/" and "\" taken as separators: trailing separators are
// ignored, an empty path gives "." and a path made of separators only gives "/".
std::string PathBase(std::string_view path);

// PathBase(path) without its last extension (the last "." and what follows it). A name whose only
// dot is the first character, and the empty path, give the empty text.
std::string ExtractFileNameWithOutPathAndExt(std::string_view path);

// Creates directory `path` with all missing parents, permission bits 0777 less the file-creation
// mask. Returns true when the directory exists afterwards (also when it existed before), false
// on any other failure, including `path` or one of its parents existing as something other than
// a directory. Safe against other threads or processes creating the same directories at once.
bool ForceCreatePath(const std::string& path);

// Writes all of `text` to descriptor `fd`, in one write(2) whenever the descriptor takes it whole
// (so a line is not split by other threads' output), retrying after interruptions. Errors are
// ignored: diagnostics must never disturb the caller. Any thread; async-signal-safe (the fatal
// signal handler writes its report with it).
void WriteAll(int fd, std::string_view text);

// The library's diagnostics: WriteAll to the standard error stream, or, once a rewriter is set
// (a JSON log, SetLogLineForm), through it. Any thread.
void WriteStderr(std::string_view text);

// Makes WriteStderr hand its text to `rewrite` (null: write it as it is). Main, once, before the
// first thread starts; read plainly afterwards.
void SetStderrRewriter(void (*rewrite)(std::string_view text));

}  // namespace utils

#endif  // UTILS_FILE_H_
