#include "utils/utils_file_watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace utils {

namespace {

// What can change which file the path names. Writes are not watched on the directory: every
// write to any of its files would wake the owner (a job's log kept next to the configuration
// would wake it for each line).
constexpr uint32_t kDirEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What can change the file the path names now: its contents (a file written and kept open
// reports IN_MODIFY only), its mode, owner or times.
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB;

// statfs f_type values of file systems on which changes can happen without an inotify event.
constexpr int64_t kUnwatchable[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE (sshfs, rclone, s3fs, ...)
    0x00C36400,  // Ceph
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x73757245,  // Coda
    0x01021997,  // 9p (v9fs, also WSL and VM shares)
    0x01161970,  // GFS2
    0x7461636F,  // OCFS2
    0x0BD00BD0,  // Lustre
    0x47504653,  // GPFS
    0xAAD7AAEA,  // PanFS
    0x564C,      // NCP
    0xBACBACBC,  // VMware shared folders
    0x786F4256,  // VirtualBox shared folders
};

// The directory part of `path`: up to its last "/", "/" for a name right under the root, "." for
// a bare name.
std::string DirectoryOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return std::string(1, '.');
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

bool InotifySeesChanges(int64_t f_type) {
  // f_type is a signed word on some platforms; compare its low 32 bits.
  int64_t type = f_type & 0xFFFFFFFF;
  for (int64_t t : kUnwatchable) {
    if (t == type) return false;
  }
  return true;
}

FileWatch::FileWatch(std::string path)
    : path_(std::move(path)), dir_(DirectoryOf(path_)), name_(path_.substr(path_.find_last_of('/') + 1)) {
  Rearm();
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::NeedsPolling() const { return fd_ < 0 || wd_ < 0 || file_unwatched_ || remote_ || symlink_; }

bool FileWatch::Rearm() {
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  if (wd_ >= 0) {
    if (file_unwatched_) watchFile();
    return false;
  }
  wd_ = ::inotify_add_watch(fd_, dir_.c_str(), kDirEvents);
  if (wd_ < 0) return false;
  struct statfs fs;
  remote_ = ::statfs(dir_.c_str(), &fs) != 0 || !InotifySeesChanges(static_cast<int64_t>(fs.f_type));
  refreshLinkState();
  watchFile();
  return true;
}

void FileWatch::watchFile() {
  // Added after the directory's watch: a file that appears later is reported by the directory.
  int wd = ::inotify_add_watch(fd_, path_.c_str(), kFileEvents);
  // A missing file is fine: the directory reports it when it appears. Any other failure (the
  // watch limit reached) leaves its writes unseen, so the owner must keep looking.
  file_unwatched_ = wd < 0 && errno != ENOENT;
  // Another file now has the name (renamed over, deleted and made again): the old one's changes
  // no longer matter.
  if (file_wd_ >= 0 && file_wd_ != wd) ::inotify_rm_watch(fd_, file_wd_);
  file_wd_ = wd;
}

bool FileWatch::ReadEvents() {
  if (fd_ < 0) return false;
  bool relevant = false;
  bool name_changed = false;  // the name was created, deleted or moved
  alignas(struct inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost, a change of the name among them perhaps: watch what it names now.
        relevant = true;
        name_changed = true;
        writing_ = false;
        continue;
      }
      if (file_wd_ >= 0 && ev->wd == file_wd_) {
        // The file was written, given another mode, owner or times, or is gone. A close comes
        // after the writes it ends, in this order in the queue.
        if (ev->mask & IN_MODIFY) writing_ = true;
        if (ev->mask & (IN_CLOSE_WRITE | IN_IGNORED)) writing_ = false;
        if (ev->mask & IN_IGNORED) file_wd_ = -1;
        relevant = true;
        continue;
      }
      // Leftovers of a watch already given up.
      if (ev->wd != wd_ || wd_ < 0) continue;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        // A renamed directory keeps its watch, but the path no longer leads to it: give it up.
        if (ev->mask & IN_MOVE_SELF) ::inotify_rm_watch(fd_, wd_);
        wd_ = -1;
        // Its file went with it; Rearm watches whatever the path names once it leads somewhere.
        if (file_wd_ >= 0) ::inotify_rm_watch(fd_, file_wd_);
        file_wd_ = -1;
        relevant = true;
        writing_ = false;
        continue;
      }
      if (ev->len > 0 && std::strcmp(ev->name, name_.c_str()) == 0) {
        relevant = true;
        name_changed = true;
        // A file created under the name is written next, by whoever created it; one renamed
        // there is complete.
        writing_ = (ev->mask & IN_CREATE) != 0;
      }
    }
  }
  if (relevant) refreshLinkState();
  // Before the owner looks at the file: a write after this is seen by the new watch, one before
  // it by that look.
  if (name_changed && wd_ >= 0) watchFile();
  return relevant;
}

void FileWatch::refreshLinkState() {
  struct stat st;
  symlink_ = ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace utils
