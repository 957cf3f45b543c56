// Readiness notices to the service manager (systemd's notify protocol, without libsystemd): one
// datagram per notice to the socket named by NOTIFY_SOCKET, a path or, with a leading "@", an
// abstract name. Nothing is sent, and nothing opened, when the variable is not set.
//
//   READY=1 + STATUS=...                     the first load is in force (and after each reload)
//   RELOADING=1 + MONOTONIC_USEC=...         a reload begins (READY=1 follows when it is done)
//   STOPPING=1                               the stop sequence begins
//   WATCHDOG=1                               the scheduler's loop still turns (from the heartbeat)
//
// With WatchdogSec= the manager passes WATCHDOG_USEC (and WATCHDOG_PID, which must be ours: a
// variable meant for another process does not count); the daemon must then send WATCHDOG=1 more
// often than that, which the heartbeat (every 15 s) does for any interval above 30 s.
//
// Thread safety: TakeNotifyEnvironment in main before the first thread (it changes the
// environment). A Notifier is immutable once opened: its sending operations may be called from
// any thread at once (a datagram is sent whole or not at all).
#ifndef DAEMON_DAEMON_NOTIFY_H_
#define DAEMON_DAEMON_NOTIFY_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/utils_error.h"

namespace jobrunner {

// What the service manager asked for through the environment.
struct NotifySettings {
  std::string socket;  // NOTIFY_SOCKET; empty: send nothing
  std::optional<std::chrono::microseconds> watchdog;  // WATCHDOG_USEC, if meant for this process
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and removes them from the environment, so
// the jobs the daemon launches do not inherit them and speak for it. Main, before the first
// thread starts.
NotifySettings TakeNotifyEnvironment();

class Notifier {
 public:
  Notifier() = default;  // sends nothing
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Opens a datagram socket (close-on-exec) for `settings.socket`. Fails, and then sends
  // nothing, for an address that is neither an absolute path nor "@name", or too long:
  // "NOTIFY_SOCKET <value>: <why>". An empty socket opens nothing and succeeds. Once only.
  utils::Error Open(const NotifySettings& settings);

  // Whether notices go anywhere.
  bool enabled() const { return fd_ >= 0; }
  // The interval within which WATCHDOG=1 must come again; none when the manager watches not.
  std::optional<std::chrono::microseconds> watchdog_interval() const { return watchdog_; }

  // Each sends one datagram; a success when disabled. Failures name the socket and the error
  // (the manager gone, for one); the caller decides whether to log them.
  utils::Error Ready(std::string_view status);  // READY=1 and STATUS=<status>
  utils::Error Reloading();                     // RELOADING=1 and MONOTONIC_USEC=<now>
  utils::Error Status(std::string_view status); // STATUS=<status>
  utils::Error Stopping();                      // STOPPING=1
  utils::Error Watchdog();                      // WATCHDOG=1, only if the manager watches

  // Sends `message` (lines of NAME=value) as it is.
  utils::Error Send(std::string_view message);

 private:
  int fd_ = -1;
  std::string address_;  // the sockaddr_un bytes, as long as the name needs
  std::string name_;     // NOTIFY_SOCKET as given, for failure texts
  std::optional<std::chrono::microseconds> watchdog_;
};

// A STATUS value is one line: line ends and other control characters become blanks.
std::string OneLine(std::string_view text);

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_NOTIFY_H_
