// The time rules of holding an etcd lease: how often to renew, and by when the daemon must be dead
// if no renewal succeeds.
//
// etcd starts a lease's time to live when its leader handles the grant or renewal, which is after
// the supervisor sent the request. So the lease cannot expire before (send moment + TTL); the
// supervisor counts from the moment it SENT its last successful renewal, never from when the
// answer came (an answer delayed by a slow network or a frozen supervisor would otherwise stretch
// the deadline past the real expiry), and keeps a margin for the time the watchdog needs to wake
// up and kill the daemon on a loaded machine.
//
// All moments are CLOCK_BOOTTIME nanoseconds: monotonic, and still counting while the machine is
// suspended, as the etcd members' clocks do. Pure functions; any thread.
#ifndef TOOLS_HA_LEASE_H_
#define TOOLS_HA_LEASE_H_

#include <cstdint>

namespace ha {

using Nanos = int64_t;
constexpr Nanos kSecond = 1000000000;
constexpr Nanos kMillisecond = 1000000;

// CLOCK_BOOTTIME now, in nanoseconds. The clock the supervisor and its watchdog share.
Nanos BootNow();

// The timing of one TTL.
struct LeaseTiming {
  Nanos ttl = 0;              // the TTL asked for
  Nanos margin = 0;           // the daemon dies this long before the earliest possible expiry
  Nanos window = 0;           // TTL - margin: how long one successful renewal keeps the daemon
  Nanos renew_every = 0;      // between renewals while all is well
  Nanos request_timeout = 0;  // longest wait for one etcd request (connect included)
  Nanos retry_every = 0;      // before trying again after a failed renewal
  Nanos poll_every = 0;       // between looks at the key while another machine holds it
};

// The timing for a TTL of `ttl_seconds`. The margin is a fifth of the TTL but at least one second.
// Within the window a renewal (two requests: the renewal and a look that the key is still ours)
// is due after a third of it, and a failed one is tried again: renew_every + 2 attempts of two
// requests each + retry_every fits in the window, so one lost or hung renewal never kills the
// daemon. Standby machines look at the key twice a second.
LeaseTiming TimingFor(int ttl_seconds);

// The moment by which the daemon must be dead when the last successful grant or renewal was sent
// at `sent_at` and etcd answered with `granted_ttl_seconds` (etcd may grant more than was asked;
// it is the TTL it keeps). A non-positive TTL means the lease is gone: the deadline is `sent_at`.
Nanos KillDeadline(Nanos sent_at, int64_t granted_ttl_seconds, const LeaseTiming& timing);

// Giving back a lost lease. A supervisor that has lost its lease (or no longer knows whether
// its campaign put the key) revokes the lease, so the other machines need not wait for its key to
// run out. A revoke made while etcd has no leader fails, and etcd lets no lease run out without a
// leader: a newly elected leader starts every lease's TTL afresh, plus about its election
// timeout. So the revoke is tried again until it succeeds, or until the lease has surely expired:
// TTL + kLeaderChangeAllowance after the last moment etcd may have (re)started its clock, which is
// the later of `alive_at` (the answer to the last successful grant or renewal: the leader
// counted the TTL from before that) and `unanswered_at` (the end of the last give-back attempt
// etcd did not answer: a leader elected after it restarts the lease). A refusal comes from a
// leader and moves nothing. A non-positive TTL means the lease is gone: `alive_at` is returned.
constexpr Nanos kLeaderChangeAllowance = 5 * kSecond;  // etcd's election timeout: 1 s unless tuned
Nanos GiveBackUntil(Nanos alive_at, Nanos unanswered_at, int64_t granted_ttl_seconds);

// How long a supervisor that is stopping (SIGTERM, or a daemon that ended by itself) keeps trying
// to give its lease back before it exits and leaves the lease to run out: well inside the 15 s a
// service manager waits before SIGKILL, long enough to ride out a short etcd leader election.
constexpr Nanos kStopGiveBack = 3 * kSecond;
// Between two attempts to give a lease back.
constexpr Nanos kGiveBackRetry = 250 * kMillisecond;

}  // namespace ha

#endif  // TOOLS_HA_LEASE_H_
