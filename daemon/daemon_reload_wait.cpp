/*
 * Holds back a reload with one deadline that each new change overwrites.
 */
#include "daemon/daemon_reload_wait.h"

namespace jobrunner {

void ReloadWait::Changed(Clock::time_point now, bool writer_open) {
  last_change_ = now;
  writer_open_ = writer_open;
  due_ = now + kSettle;
}

bool ReloadWait::Ready(Clock::time_point now, bool ends_line) {
  if (!due_ || now < *due_) return false;
  if (!writer_open_ || ends_line || now >= last_change_ + kHeldOpen) return true;
  // Last change at 0 s, asked at 0.5 s: due moves to 10 s.
  due_ = last_change_ + kHeldOpen;
  return false;
}

}  // namespace jobrunner
