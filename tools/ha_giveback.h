// Giving a lease back, for both supervisors of jobrunner-ha (the single-active one in
// jobrunner_ha.cpp and the sharing one, ha_share_run.h).
//
// A supervisor that has lost its lease, or no longer knows whether its campaign put a key under
// it, revokes the lease so that the other machines need not wait for its keys to run out. etcd
// refuses a revoke while it has no leader, so a failed one is owed and tried again between the
// supervisor's other work until it succeeds or the lease has surely expired (the time rule is
// GiveBackUntil, ha_lease.h; this class applies it and remembers what is owed). At a stop, the
// lease in hand is revoked before the supervisor exits, within kStopGiveBack.
//
// Thread safety: none. Main thread only, like the EtcdClient and the SignalWait it uses.
#ifndef TOOLS_HA_GIVEBACK_H_
#define TOOLS_HA_GIVEBACK_H_

#include <cstdint>
#include <optional>
#include <string>

#include "tools/ha_etcd.h"
#include "tools/ha_lease.h"
#include "tools/ha_signal_wait.h"
#include "utils/utils_error.h"

namespace ha {

class LeaseGiveBack {
 public:
  // Neither is owned; both outlive this object. `signals` ends the waits between attempts at a
  // stop signal.
  LeaseGiveBack(EtcdClient* etcd, SignalWait* signals) : etcd_(etcd), signals_(signals) {}

  // Owes lease `id` back. `ttl_seconds` is the TTL etcd granted or last renewed it with (0: the
  // lease is gone already), `alive_at` when the answer to that grant or renewal came. Replaces a
  // lease already owed.
  void Owe(int64_t id, int64_t ttl_seconds, Nanos alive_at);
  // Whether a lease is owed.
  bool Owed() const { return owed_.has_value(); }

  // One attempt to revoke the lease owed. Returns true when there is nothing more to do: revoked,
  // surely expired by now, or none owed. Returns false to be called again later, also when a
  // stop signal has been read (the stop gives it back within its own bound, SettleBeforeExit).
  // Logs a failure once per lease ("cannot give lease ID back (WHY); retrying until etcd takes it
  // or it has surely expired"), the success after it ("lease ID given back at ENDPOINT") and the
  // end of the attempts ("lease ID not given back (WHY); it has expired by now").
  bool TryOnce();

  // Revokes lease `id` before the supervisor exits, trying again every kGiveBackRetry for up to
  // kStopGiveBack. A stop signal that comes meanwhile gives up at once. Returns the last failure
  // if it never succeeded ("a stop signal came while giving it back" for that case); logs
  // nothing, the caller says the outcome in its own stop line (GiveBackOutcome).
  utils::Error BeforeExit(int64_t id);

  // The lease still owed at a stop and what became of it.
  struct Settled {
    int64_t id = 0;
    utils::Error err;  // as BeforeExit's
  };
  // At a stop with no lease in hand: gives back the lease still owed, if any, as BeforeExit
  // does, and owes nothing afterwards. Returns nullopt when none was owed.
  std::optional<Settled> SettleBeforeExit();

 private:
  struct OwedLease {
    int64_t id = 0;
    int64_t ttl_seconds = 0;
    Nanos alive_at = 0;       // answer to its last successful grant or renewal
    Nanos unanswered_at = 0;  // end of the last attempt etcd did not answer
    bool warned = false;      // a failed attempt has been logged
  };

  EtcdClient* const etcd_;
  SignalWait* const signals_;
  std::optional<OwedLease> owed_;
};

// How a stop line says what became of a lease given back: "released", or "left to expire: WHY"
// with the failure BeforeExit returned.
std::string GiveBackOutcome(const utils::Error& err);

}  // namespace ha

#endif  // TOOLS_HA_GIVEBACK_H_
