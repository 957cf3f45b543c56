#include "tools/ha_share_daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ha {

const char* const kLoadSummaryMark = "配置文件已加载:";
const char* const kInfoMark = "[info]";

namespace {

// Reads a decimal number at the start of `s`, moving past it.
std::optional<int> TakeNumber(std::string_view* s) {
  size_t i = 0;
  long long v = 0;
  while (i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9' && i < 9) v = v * 10 + ((*s)[i++] - '0');
  if (i == 0) return std::nullopt;
  s->remove_prefix(i);
  return static_cast<int>(v);
}

bool TakeText(std::string_view* s, std::string_view text) {
  if (!s->starts_with(text)) return false;
  s->remove_prefix(text.size());
  return true;
}

utils::Error Failed(const std::string& what, const std::string& path) {
  return utils::Error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

std::optional<int> LoadSummaryLines(std::string_view log_line) {
  // The summary must be the whole message, right after the first level mark: a job's output
  // line is logged as a message of its own ("第N行 PROGRAM(pid P) stdout:TEXT"), so a job that
  // prints the summary's words cannot pass for a load.
  size_t level = log_line.find(kInfoMark);
  if (level == std::string_view::npos) return std::nullopt;
  std::string_view s = log_line.substr(level + std::strlen(kInfoMark));
  if (!TakeText(&s, kLoadSummaryMark)) return std::nullopt;
  std::optional<int> jobs = TakeNumber(&s);
  if (!jobs || !TakeText(&s, "个任务, ")) return std::nullopt;
  std::optional<int> refused = TakeNumber(&s);
  if (!refused || !TakeText(&s, "行无法使用") || !s.empty()) return std::nullopt;
  return *jobs + *refused;
}

utils::Error WriteFileAtomically(const std::string& path, std::string_view text, int64_t* last_mtime_ns) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failed("cannot create", tmp);
  // A file left by an earlier run with a wider mode keeps it through O_CREAT.
  if (::fchmod(fd, 0600) != 0) {
    utils::Error err = Failed("cannot set the mode of", tmp);
    ::close(fd);
    return err;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      utils::Error err = Failed("cannot write", tmp);
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  if (ns <= *last_mtime_ns) ns = *last_mtime_ns + 1;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  if (::futimens(fd, times) != 0 || ::fsync(fd) != 0) {
    utils::Error err = Failed("cannot flush", tmp);
    ::close(fd);
    return err;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Failed("cannot rename over", path);
  *last_mtime_ns = ns;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return utils::Error();
}

std::vector<std::string> LineBuffer::Add(std::string_view bytes) {
  std::vector<std::string> lines;
  for (char c : bytes) {
    if (c == '\n') {
      lines.push_back(std::move(partial_));
      partial_.clear();
      continue;
    }
    partial_ += c;
    if (partial_.size() >= kMaxLine) {
      lines.push_back(std::move(partial_));
      partial_.clear();
    }
  }
  return lines;
}

std::string LineBuffer::Rest() {
  std::string rest = std::move(partial_);
  partial_.clear();
  return rest;
}

}  // namespace ha
