// How jobrunner-ha waits: every pause of both supervisors (the single-active one in
// jobrunner_ha.cpp and the sharing one, ha_share_run.h) also watches the signalfd of the stop
// signals (TERM, INT) and SIGCHLD, so that a stop ends whatever is waiting at once and a child
// that ended, a watchdog or an adopted orphan, is reaped through the one ChildReaper.
//
// main blocks TERM, INT and CHLD in every thread before the first one starts and reads them only
// from that descriptor: a signal that comes between a look at Stopping() and the next pause is
// still pending there, so the pause ends at once instead of sleeping through it.
//
// Thread safety: none. Main thread only, the thread that owns the reaper and the supervisor.
#ifndef TOOLS_HA_SIGNAL_WAIT_H_
#define TOOLS_HA_SIGNAL_WAIT_H_

#include <functional>

#include "tools/ha_lease.h"
#include "utils/utils_child_reaper.h"

namespace ha {

class SignalWait {
 public:
  // `sigfd` is the non-blocking signalfd of TERM, INT and CHLD; `reaper` the one waiter for
  // every child of the process. Neither is owned; both outlive this object.
  SignalWait(int sigfd, utils::ChildReaper* reaper) : sigfd_(sigfd), reaper_(reaper) {}

  // Reads every pending signal: TERM or INT counts as a stop, CHLD has the reaper sweep (a
  // watchdog's status reaches its watch, an adopted orphan is reaped). Returns whether a stop
  // signal was read now. Leaves the descriptor dry, as EtcdClient::SetInterrupt asks of the
  // callback it is given.
  bool TakeSignals();

  // Whether a stop signal has been read.
  bool Stopping() const { return stops_ > 0; }
  // Stop signals read so far: a caller that compares it before and after a wait learns whether
  // one came meanwhile.
  int Stops() const { return stops_; }

  // Waits until `until` (BootNow time), or less when a stop signal comes or a child the reaper
  // owes a wait (a watchdog) has ended; adopted orphans are reaped meanwhile without ending the
  // wait. With `extra_fd`, also watches that descriptor and calls `on_extra` whenever it is
  // readable; the wait ends when `on_extra` returns true. `*extra_fd` is looked at again on
  // every turn, so `on_extra` may close it and set it to -1 (then only the signals are watched).
  // Returns nothing: the caller looks at Stopping() and its own state afterwards. A failed poll
  // (EINTR cannot come with the signals blocked) is retried until `until`.
  void WaitUntil(Nanos until, const int* extra_fd = nullptr, const std::function<bool()>& on_extra = nullptr);

  // Waits `d`, as WaitUntil without an extra descriptor.
  void Pause(Nanos d) { WaitUntil(BootNow() + d); }

 private:
  const int sigfd_;
  utils::ChildReaper* const reaper_;
  int stops_ = 0;  // stop signals (TERM, INT) read so far
};

}  // namespace ha

#endif  // TOOLS_HA_SIGNAL_WAIT_H_
