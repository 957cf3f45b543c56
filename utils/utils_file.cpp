#include "utils/utils_file.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

namespace utils {

namespace {

// The size of one read. Lines longer than this are assembled across reads.
constexpr size_t kReadBufferSize = 4096;

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg));
}

// The name of user `uid`, or its number when it has none.
std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

// The name of group `gid`, or its number when it has none.
std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr;
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The kind of file `mode` describes, as a refusal names it.
const char* KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "a file of unknown kind";
  }
}

// ReadPerLine that stops once more than `max_bytes` bytes (when 0 or more) have been read, and
// then sets `*over`: a line is not assembled past the limit either.
std::pair<int64_t, Error> ReadLines(int fd, const LineHandler& handler, int64_t max_bytes, bool* over) {
  char buf[kReadBufferSize];
  // The start of a line whose end has not been read yet. Empty while lines fit in one read.
  std::string pending;
  int64_t count = 0;
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {count, ErrnoError("read", "", errno)};
    }
    total += n;
    if (max_bytes >= 0 && total > max_bytes) {
      *over = true;
      return {count, Error()};
    }
    if (n == 0) {
      // A last line without a line feed keeps any carriage return it ends with: only a
      // carriage return right before a line feed belongs to the line end.
      if (!pending.empty() && handler(count, pending)) ++count;
      return {count, Error()};
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    for (;;) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      std::string_view line;
      if (pending.empty()) {
        line = chunk.substr(0, lf);
      } else {
        pending.append(chunk.substr(0, lf));
        line = pending;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!handler(count, line)) return {count, Error()};
      ++count;
      pending.clear();
      chunk.remove_prefix(lf + 1);
    }
  }
}

}  // namespace

bool FileIsExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::pair<Time, Error> FileMTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {Time(), ErrnoError("stat", path, errno)};
  return {Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, Local()), Error()};
}

FileSnapshot SnapshotFile(const std::string& path) {
  FileSnapshot out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  out.mtime_sec = st.st_mtim.tv_sec;
  out.mtime_nsec = st.st_mtim.tv_nsec;
  out.size = st.st_size;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.mode = st.st_mode;
  if (!S_ISREG(st.st_mode)) return out;
  out.ends_line = false;
  if (st.st_size <= 0) return out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    out.ends_line = true;  // cannot tell; the load says why it cannot read the file
    return out;
  }
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // Nothing there any more: it shrank since the status, so someone is rewriting it. A failed
  // read cannot tell; the load will say why it cannot read the file.
  out.ends_line = n < 0 || (n == 1 && last == '\n');
  return out;
}

std::pair<int64_t, Error> ReadPerLine(int fd, const LineHandler& handler) {
  bool over = false;
  return ReadLines(fd, handler, kNoByteLimit, &over);
}

std::pair<int64_t, Error> ReadPerLine(int fd, const LineHandler& handler, int64_t max_bytes, bool* over) {
  *over = false;
  return ReadLines(fd, handler, max_bytes, over);
}

std::pair<int64_t, Error> ReadFileLine(const std::string& path, const LineHandler& handler) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {0, ErrnoError("open", path, errno)};
  auto result = ReadPerLine(fd, handler);
  ::close(fd);
  return result;
}

Error CheckRegularFile(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return Error();
  return Error("\"" + path + "\" is " + KindOf(st.st_mode) + ", not a regular file");
}

Error CheckTrustedFile(const std::string& path, const struct stat& st, uid_t euid, gid_t egid) {
  // The kind first: a device's mode and owner are the system's, and advice to change them
  // would be wrong.
  if (Error err = CheckRegularFile(path, st)) return err;
  std::vector<std::string> problems;
  std::vector<std::string> fixes;
  // Ownership first: whoever owns the file may change its mode back at any time.
  if (euid == 0 && st.st_uid != 0) {
    problems.push_back("is not owned by root");
    fixes.push_back("chown root");
  } else if (euid != 0 && st.st_uid != 0 && st.st_uid != euid) {
    std::string self = UserName(euid);
    problems.push_back("is owned by neither root nor " + self);
    fixes.push_back("chown " + self);
  }
  const bool group_writes = (st.st_mode & S_IWGRP) != 0 && st.st_gid != egid;
  const bool others_write = (st.st_mode & S_IWOTH) != 0;
  if (group_writes && others_write) {
    problems.push_back("is writable by its group " + GroupName(st.st_gid) + " and by others");
    fixes.push_back("chmod go-w");
  } else if (group_writes) {
    problems.push_back("is writable by its group " + GroupName(st.st_gid) + ", which is not ours (" +
                       GroupName(egid) + ")");
    fixes.push_back("chmod g-w");
  } else if (others_write) {
    problems.push_back("is writable by others");
    fixes.push_back("chmod o-w");
  }
  if (problems.empty()) return Error();
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::string quoted = "\"" + path + "\"";
  return Error(quoted + " " + Joined(problems, " and ") + " (owner " + UserName(st.st_uid) + ", group " +
               GroupName(st.st_gid) + ", mode " + mode + "): run " + Joined(fixes, " and ") + " on it");
}

TrustedRead ReadTrustedFileLine(const std::string& path, const LineHandler& handler, int64_t max_bytes) {
  TrustedRead out;
  const uid_t euid = ::geteuid();
  const gid_t egid = ::getegid();
  auto examine = [&](const struct stat& st) {
    out.mtime = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, Local());
    if ((out.err = CheckRegularFile(path, st))) return false;
    if ((out.refused = CheckTrustedFile(path, st, euid, egid))) return false;
    if (max_bytes >= 0 && st.st_size > max_bytes) {
      out.too_large = Error("\"" + path + "\" is " + std::to_string(st.st_size) + " bytes, more than the limit of " +
                            std::to_string(max_bytes));
      return false;
    }
    return true;
  };
  struct stat st;
  // A status that cannot be had is left to the open below, which reports why.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    examine(st);
    return out;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.err = ErrnoError("open", path, errno);
    return out;
  }
  // Closed however the read ends: the handler may throw (a load that runs out of memory).
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) {
    out.err = ErrnoError("fstat", path, errno);
  } else if (examine(st)) {
    // Reads of a regular file never wait anyway; the flag is cleared so that they also never
    // end early with EAGAIN (a file under a mandatory lock).
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      out.err = ErrnoError("fcntl", path, errno);
    } else {
      bool over = false;
      std::tie(out.count, out.err) = ReadLines(fd, handler, max_bytes, &over);
      if (over) {
        out.too_large = Error("\"" + path + "\" grew past the limit of " + std::to_string(max_bytes) +
                              " bytes while it was read");
      }
    }
  }
  return out;
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  size_t last = path.find_last_of("/\\");
  if (last != std::string_view::npos) path.remove_prefix(last + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string ExtractFileNameWithOutPathAndExt(std::string_view path) {
  std::string base = PathBase(path);
  for (size_t i = base.size(); i > 0; --i) {
    char c = base[i - 1];
    if (c == '/') break;
    if (c == '.') {
      base.resize(i - 1);
      break;
    }
  }
  return base;
}

bool ForceCreatePath(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);

  // Create the parent first. Trailing slashes are not part of the last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.find_last_of('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos) {
    size_t parent_end = slash;
    while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
    if (parent_end > 0 && !ForceCreatePath(path.substr(0, parent_end))) return false;
  }

  if (::mkdir(path.c_str(), 0777) == 0) return true;
  // Someone else may have created it since the first look.
  return errno == EEXIST && IsDirectory(path);
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {
// Set once in main before the first thread; read plainly afterwards.
void (*stderrRewriter)(std::string_view) = nullptr;
}  // namespace

void WriteStderr(std::string_view text) {
  if (stderrRewriter != nullptr) {
    stderrRewriter(text);
  } else {
    WriteAll(2, text);
  }
}

void SetStderrRewriter(void (*rewrite)(std::string_view text)) { stderrRewriter = rewrite; }

}  // namespace utils
