// What a firing does while the previous run of its line may still run: the overlap policy as a
// pure rule, with no clock and no system calls.
#ifndef DAEMON_DAEMON_OVERLAP_H_
#define DAEMON_DAEMON_OVERLAP_H_

#include "daemon/daemon_options.h"

namespace jobrunner {

enum class OnFiring {
  kStart,    // start the new run
  kSkip,     // start nothing
  kReplace,  // end the running ones' process groups, then start the new run
};

// `running`: whether a run of the same line is still running and not already being ended (one
// being ended by a replace or a time limit no longer counts as the line's run).
constexpr OnFiring Decide(OverlapPolicy policy, bool running) {
  if (!running) return OnFiring::kStart;
  switch (policy) {
    case OverlapPolicy::kSkip:
      return OnFiring::kSkip;
    case OverlapPolicy::kReplace:
      return OnFiring::kReplace;
    case OverlapPolicy::kAllow:
      break;
  }
  return OnFiring::kStart;
}

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_OVERLAP_H_
