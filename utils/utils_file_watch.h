// Tells a loop that sleeps in poll(2) when a file may have changed, so that it can sleep while
// nothing happens instead of looking at the file every second.
//
// Two inotify watches: the file's directory, which sees the file being created, deleted or
// renamed over, and the file the path names, which sees it rewritten in place or given another
// mode, owner or times, whatever the editor does. Writes to other files of the directory raise
// nothing. Where a watch cannot see every change the owner must keep looking at the file every
// second; NeedsPolling() says when: inotify unavailable, the directory's watch lost (the
// directory deleted or renamed away), the file's own watch refused (the watch limit reached), the directory on a network or FUSE file system (changes
// made on another machine raise no event), or the file a symbolic link (its target's directory
// is not watched).
//
// Thread safety: none; one thread owns the object (the daemon's main thread).
#ifndef UTILS_FILE_WATCH_H_
#define UTILS_FILE_WATCH_H_

#include <cstdint>
#include <string>

namespace utils {

// True when inotify reports every change made on a file system whose statfs f_type is `f_type`.
// False for network file systems and FUSE, where another machine or the file system's own
// process can change a file without an event. Any thread.
bool InotifySeesChanges(int64_t f_type);

class FileWatch {
 public:
  // Starts watching the directory of `path` at once. Never fails: when no watch can be set up
  // NeedsPolling() is true and Rearm() tries again.
  explicit FileWatch(std::string path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // The descriptor to poll for readability (close-on-exec, non-blocking), or -1 without inotify.
  int Fd() const { return fd_; }

  // True while some change of the file may raise no event, so the owner must look at the file
  // every second.
  bool NeedsPolling() const;

  // Reads every pending event without blocking. Returns true when one of them may concern the
  // file: an event for its name, a lost watch or an overflowed event queue. A lost watch makes
  // NeedsPolling() true until Rearm() succeeds.
  bool ReadEvents();

  // True when the events read so far show a writer that still holds the file open: its contents
  // were written (or it was just created) and no close after writing has come since. A load
  // then would read what the writer has not finished; the owner waits for the close, which
  // ReadEvents reports as an event of its own. A rename over the file, its deletion and lost
  // events end this (the file at the path is another one now, or nothing is known).
  bool Writing() const { return writing_; }

  // Sets up the directory's watch again when there is none (the directory may be back), and the
  // file's when it was refused. Returns true when the directory's watch was set up by this call:
  // the file may have changed meanwhile unseen.
  bool Rearm();

 private:
  // Whether the path names a symbolic link now; called whenever its entry may have changed.
  void refreshLinkState();
  // Watches the file the path names now, in place of the one watched before; none while the
  // path names nothing.
  void watchFile();

  std::string path_;
  std::string dir_;   // the directory watched: the path up to its last "/", or "."
  std::string name_;  // the file's name inside dir_
  int fd_ = -1;       // the inotify instance, -1 when unavailable
  int wd_ = -1;       // the directory's watch, -1 while there is none
  int file_wd_ = -1;  // the watch of the file the path named when last looked, -1 for none
  bool file_unwatched_ = false;  // the path names a file that could not be watched
  bool remote_ = false;   // dir_ lies on a file system whose changes inotify may not see
  bool symlink_ = false;  // path_ is a symbolic link
  bool writing_ = false;  // see Writing()
};

}  // namespace utils

#endif  // UTILS_FILE_WATCH_H_
