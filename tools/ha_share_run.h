// The sharing supervisor (jobrunner-ha --share): keeps this machine a member of the fleet, runs
// its daemon on the lines the member holds (ha_share_member.h), and ties the daemon's life to
// the member's lease through the watchdog (ha_watchdog.h), as the single-active mode does.
//
// One lease per member carries its member key and every owner key it holds. The daemon reads
// only a file of its own, DIR/jobrunner.conf under --state-dir, written whole by this
// supervisor; the daemon's standard error is a pipe this supervisor reads, forwarding every
// line to its own standard error and taking the daemon's load summary as the confirmation of
// each write (ha_share_daemon.h). Writes are one at a time: the next waits for the previous
// one's confirmation, or for the daemon to be gone. A daemon that does not confirm within
// kConfirmWithin is killed and started again on an empty file, which also confirms.
//
// Main thread only; the caller has blocked TERM, INT and CHLD and passes their signalfd.
#ifndef TOOLS_HA_SHARE_RUN_H_
#define TOOLS_HA_SHARE_RUN_H_

#include <string>

#include "tools/ha_lease.h"
#include "tools/ha_options.h"

namespace ha {

// Between two rounds of looking at the fleet: a dead member's lines are taken at most this long
// after its lease ran out.
constexpr Nanos kShareLookEvery = 250 * kMillisecond;
// Longest wait for the daemon to confirm that it loaded a file.
constexpr Nanos kConfirmWithin = 10 * kSecond;

// Runs until a stop signal or until the daemon ends by itself. Returns the exit status: 0 after
// a stop signal, 1 when the daemon ended by itself or could not be started, or when the state
// directory cannot be used.
int RunShare(const HaOptions& opts, const std::string& daemon, int sigfd);

}  // namespace ha

#endif  // TOOLS_HA_SHARE_RUN_H_
