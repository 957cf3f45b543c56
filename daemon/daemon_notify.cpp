/*
 * Turns the service manager's environment variables into settings and sends it short text notices
 * as datagrams. The settings go from TakeNotifyEnvironment to Notifier::Open, which builds the
 * socket address once and keeps its bytes beside the descriptor. Ready, Reloading and the other
 * notices compose text and pass it to Send. A negative fd_ means disabled: Send then succeeds
 * without sending, so callers need not ask first.
 */
#include "daemon/daemon_notify.h"

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace jobrunner {

namespace {

std::optional<uint64_t> Decimal(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // Tested before the multiplication: v up to (UINT64_MAX - 9) / 10 leaves room for another
    // digit, even a 9, so v cannot wrap. A sign, blank or unit anywhere refuses the whole text.
    if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
  }
  return v;
}

}  // namespace

NotifySettings TakeNotifyEnvironment() {
  NotifySettings s;
  if (const char* socket = std::getenv("NOTIFY_SOCKET")) s.socket = socket;
  const std::optional<uint64_t> usec = Decimal(std::getenv("WATCHDOG_USEC"));
  const char* pid_text = std::getenv("WATCHDOG_PID");
  const std::optional<uint64_t> pid = Decimal(pid_text);
  // Without WATCHDOG_PID the interval is ours; with one, only if it names this process.
  const bool ours = pid_text == nullptr || (pid && *pid == static_cast<uint64_t>(::getpid()));
  // A missing, malformed or zero WATCHDOG_USEC leaves watchdog empty, and Watchdog() then sends
  // nothing.
  if (usec && *usec > 0 && ours) s.watchdog = std::chrono::microseconds(*usec);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  return s;
}

std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Without the cast, where char is signed, UTF-8 bytes from 0x80 up would be negative and turn
    // into blanks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

utils::Error Notifier::Open(const NotifySettings& settings) {
  if (settings.socket.empty()) return utils::Error();
  if (fd_ >= 0) return utils::Error("the notifier is already open");
  const std::string& name = settings.socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name[0] != '/' && name[0] != '@') {
    return utils::Error("NOTIFY_SOCKET " + name + ": neither an absolute path nor an abstract name (@...)");
  }
  if (name.size() >= sizeof(addr.sun_path)) return utils::Error("NOTIFY_SOCKET " + name + ": name too long");
  std::memcpy(addr.sun_path, name.data(), name.size());
  // For "@abc" the length is the offset plus 4, the "@" byte becoming the leading zero; "/abc"
  // counts one more for its terminator, already there because addr was zeroed.
  size_t len = offsetof(sockaddr_un, sun_path) + name.size();
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';  // an abstract name: its length is all there is, no terminator
  } else {
    len += 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return utils::Error("NOTIFY_SOCKET " + name + ": " + ::strerror(errno));
  // Members change only once the socket exists, so a refused name or a failed socket() leaves the
  // notifier disabled.
  fd_ = fd;
  address_.assign(reinterpret_cast<const char*>(&addr), len);
  name_ = name;
  watchdog_ = settings.watchdog;
  return utils::Error();
}

utils::Error Notifier::Send(std::string_view message) {
  if (fd_ < 0) return utils::Error();
  for (;;) {
    const ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(address_.data()),
                               static_cast<socklen_t>(address_.size()));
    if (n >= 0) return utils::Error();
    if (errno != EINTR) return utils::Error("NOTIFY_SOCKET " + name_ + ": " + ::strerror(errno));
  }
}

// OneLine keeps a line end inside status from starting another NAME=value line in the datagram.
utils::Error Notifier::Ready(std::string_view status) { return Send("READY=1\nSTATUS=" + OneLine(status) + "\n"); }

utils::Error Notifier::Reloading() {
  // The manager matches the reload to its own clock by this moment of CLOCK_MONOTONIC.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t usec = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  return Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) + "\n");
}

utils::Error Notifier::Status(std::string_view status) { return Send("STATUS=" + OneLine(status) + "\n"); }

utils::Error Notifier::Stopping() { return Send("STOPPING=1\n"); }

utils::Error Notifier::Watchdog() {
  if (!watchdog_) return utils::Error();
  return Send("WATCHDOG=1\n");
}

}  // namespace jobrunner
