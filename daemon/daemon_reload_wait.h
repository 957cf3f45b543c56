// When a change of the configuration file may be loaded: not while someone is still writing it.
//
// A file written in place passes through states nobody meant: emptied by the truncation, then
// cut at any byte while the writer works, for as long as it pauses. A change is therefore held
// back until it has settled:
//   - a writer known to hold the file open (the watch saw a write and no close after it) is
//     waited for: its close loads the file at once (the owner sees that as a change that is no
//     longer being written, and does not ask this rule);
//   - otherwise, and as a fallback, a change is loaded once the file has stayed unchanged for
//     kSettle; but while a writer is known to hold it and its last line is not whole (or it is
//     empty), it is waited for until it has stayed unchanged for kHeldOpen, since a writer that
//     pauses in the middle of a line has not finished;
//   - a rename over the file, a SIGHUP and everything else load at once (the owner does not ask).
//
// Pure: no clock and no system calls; the owner passes the moments in. One thread (the daemon's
// main thread) owns an object.
#ifndef DAEMON_DAEMON_RELOAD_WAIT_H_
#define DAEMON_DAEMON_RELOAD_WAIT_H_

#include <chrono>
#include <optional>

namespace jobrunner {

class ReloadWait {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a change must rest before it is loaded.
  static constexpr Clock::duration kSettle = std::chrono::milliseconds(500);
  // How long an unfinished file held open by its writer must rest before it is loaded anyway.
  static constexpr Clock::duration kHeldOpen = std::chrono::seconds(10);

  // A change was seen at `now`; `writer_open`: by a writer known to hold the file open still.
  // Starts the wait again.
  void Changed(Clock::time_point now, bool writer_open);

  // Nothing is pending any more (the file was just looked at).
  void Clear() { due_.reset(); }

  // When the owner must ask Ready, or nothing while no change is pending (the owner may then
  // sleep without a timeout).
  std::optional<Clock::time_point> Due() const { return due_; }

  // Whether the pending change may be loaded now, given whether the file ends with a whole line:
  // never before Due(). If not at or after Due(), Due() moves on to the moment it may be loaded
  // regardless.
  bool Ready(Clock::time_point now, bool ends_line);

 private:
  std::optional<Clock::time_point> due_;
  Clock::time_point last_change_;
  bool writer_open_ = false;
};

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_RELOAD_WAIT_H_
