#include "utils/utils_dump_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace utils {

namespace {

constexpr size_t kMaxPath = 4096;

// Makes `dir` and its missing parents, one mkdir per element. Returns 0, or the errno of the first
// mkdir that failed for another reason than an existing entry (those after it fail only because
// of it). An entry that exists but is no directory shows up when the file is opened.
int MakeDirs(const char* dir) {
  char buf[kMaxPath];
  size_t n = strnlen(dir, sizeof(buf) - 1);
  memcpy(buf, dir, n);
  buf[n] = '\0';
  int first_err = 0;
  for (size_t i = 1; i <= n; i++) {
    if (i < n && buf[i] != '/') continue;
    if (buf[i - 1] == '/') continue;  // a repeated or trailing separator ends no new element
    char saved = buf[i];
    buf[i] = '\0';
    if (mkdir(buf, 0777) != 0 && errno != EEXIST && first_err == 0) first_err = errno;
    buf[i] = saved;
  }
  return first_err;
}

// Appends `s` to buf[*len], keeping room for the final NUL of a buffer of `cap` bytes.
void Append(char* buf, size_t cap, size_t* len, const char* s) {
  size_t n = std::min(strlen(s), cap - 1 - *len);
  memcpy(buf + *len, s, n);
  *len += n;
}

}  // namespace

DumpFile::~DumpFile() { undo(); }

bool DumpFile::Open(const char* dir, const char* path) {
  path_ = path;
  int dir_err = MakeDirs(dir);
  int fd = -1;
  int err = 0;
  // Create it, or else append to the existing file; again if that one vanished in between.
  for (int attempt = 0; attempt < 2 && fd < 0; attempt++) {
    do {
      fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0660);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      created_ = true;
      break;
    }
    err = errno;
    if (err != EEXIST) break;
    do {
      fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    err = errno;
    if (fd < 0 && err != ENOENT) break;
  }
  if (fd < 0) {
    if (err == ENOENT && dir_err != 0) {
      fail("mkdir", dir, dir_err);
    } else {
      fail("open", path, err);
    }
    return false;
  }
  fd_ = fd;
  open_ = true;
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    fail("fstat", path, errno);
    return false;
  }
  size_at_open_ = st.st_size;
  return true;
}

void DumpFile::Write(std::string_view text) {
  while (fd_ >= 0 && !text.empty()) {
    ssize_t n = write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A regular file takes at least one byte of a write or says why not; 0 is no progress.
      fail("write", path_, n < 0 ? errno : EIO);
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void DumpFile::WriteFailed(int err) {
  if (fd_ >= 0) fail("write", path_, err);
}

bool DumpFile::Finish() {
  if (fd_ < 0) return false;
  // Without the flush a full disk can still refuse the data after close has said nothing.
  // EINVAL: the file system keeps nothing to flush.
  if (fsync(fd_) != 0 && errno != EINVAL) {
    fail("fsync", path_, errno);
    return false;
  }
  int fd = fd_;
  fd_ = -1;
  // After EINTR the descriptor is closed all the same on Linux, and the data is flushed already.
  if (close(fd) != 0 && errno != EINTR) {
    fail("close", path_, errno);
    return false;
  }
  open_ = false;
  return true;
}

void DumpFile::fail(const char* call, const char* target, int err) {
  if (call_ == nullptr) {
    call_ = call;
    target_ = target;
    err_ = err;
  }
  undo();
}

void DumpFile::undo() {
  if (!open_) return;
  open_ = false;
  if (fd_ >= 0) {
    if (created_) {
      unlink(path_);
    } else {
      while (ftruncate(fd_, size_at_open_) != 0 && errno == EINTR) {
      }
    }
    close(fd_);
    fd_ = -1;
    return;
  }
  // A failed close took the descriptor with it; the path serves.
  if (created_) {
    unlink(path_);
  } else if (truncate(path_, size_at_open_) != 0) {
    // Nothing more to try: the report says the dump failed.
  }
}

size_t DumpFile::Reason(char* buf, size_t cap) const {
  if (cap == 0) return 0;
  size_t len = 0;
  if (call_ != nullptr) {
    Append(buf, cap, &len, call_);
    Append(buf, cap, &len, " ");
    Append(buf, cap, &len, target_);
    Append(buf, cap, &len, ": ");
    const char* desc = strerrordesc_np(err_);
    Append(buf, cap, &len, desc != nullptr ? desc : "unknown error");
  }
  buf[len] = '\0';
  return len;
}

}  // namespace utils
