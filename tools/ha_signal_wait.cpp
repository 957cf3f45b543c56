/*
 * Sleeps in poll on the signalfd and an optional descriptor, turning signals into a stop count and
 * reaper sweeps whose effects end the wait.
 */
#include "tools/ha_signal_wait.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>

namespace ha {

bool SignalWait::TakeSignals() {
  int stops = 0;
  bool child = false;
  utils::DrainSignalFd(sigfd_, [&](int signo) {
    if (signo == SIGCHLD) child = true;
    else stops++;
  });
  // Swept after the drain, so a child that ends during the sweep leaves a fresh signal pending.
  if (child) reaper_->Sweep();
  stops_ += stops;
  return stops > 0;
}

void SignalWait::WaitUntil(Nanos until, const int* extra_fd, const std::function<bool()>& on_extra) {
  // Only a change from here on ends the wait; a stop read earlier does not.
  const int stops = stops_;
  const size_t owned = reaper_->Count();
  for (Nanos left = until - BootNow(); left > 0; left = until - BootNow()) {
    const int extra = extra_fd != nullptr ? *extra_fd : -1;
    struct pollfd p[2] = {{sigfd_, POLLIN, 0}, {extra, POLLIN, 0}};
    // Rounded up: 0.3 ms left polls for 1 ms, where 0 would spin.
    int ms = static_cast<int>(std::min<Nanos>((left + kMillisecond - 1) / kMillisecond, INT_MAX));
    int n = ::poll(p, extra >= 0 ? 2 : 1, ms);
    if (n > 0 && p[0].revents != 0) TakeSignals();
    if (n > 0 && extra >= 0 && p[1].revents != 0 && on_extra && on_extra()) return;
    if (stops_ != stops || reaper_->Count() != owned) return;
  }
}

}  // namespace ha
