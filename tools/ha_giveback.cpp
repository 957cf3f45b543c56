/*
 * Holds at most one lease to be revoked and works it off in two ways. TryOnce makes a single
 * attempt per call and keeps the lease for the next call on failure, while SettleBeforeExit takes
 * it out of the object and has BeforeExit loop against a fixed deadline.
 */
#include "tools/ha_giveback.h"

#include <algorithm>

#include "utils/utils_logger.h"

namespace ha {

using utils::Log;

void LeaseGiveBack::Owe(int64_t id, int64_t ttl_seconds, Nanos alive_at) {
  owed_ = OwedLease{id, ttl_seconds, alive_at, 0, false};
}

bool LeaseGiveBack::TryOnce() {
  if (!owed_) return true;
  OwedLease& g = *owed_;
  utils::Error err = etcd_->Revoke(g.id);
  if (!err) {
    if (g.warned) Log->InfoTypef("", "lease %s given back at %s", std::to_string(g.id), etcd_->CurrentEndpoint());
    owed_.reset();
    return true;
  }
  if (signals_->Stopping()) return false;  // the stop gives it back within its own bound
  Nanos now = BootNow();
  // Moves the deadline on, so with a positive TTL an unanswered attempt cannot be the one that
  // gives up: at 100 s with a TTL of 5 it becomes 110 s.
  if (!etcd_->LastRequestAnswered()) g.unanswered_at = now;
  if (now >= GiveBackUntil(g.alive_at, g.unanswered_at, g.ttl_seconds)) {
    Log->WarnTypef("", "lease %s not given back (%s); it has expired by now", std::to_string(g.id), err.message());
    owed_.reset();
    return true;
  }
  if (!g.warned) {
    Log->WarnTypef("", "cannot give lease %s back (%s); retrying until etcd takes it or it has surely expired",
                   std::to_string(g.id), err.message());
    g.warned = true;
  }
  return false;
}

utils::Error LeaseGiveBack::BeforeExit(int64_t id) {
  const Nanos give_up_at = BootNow() + kStopGiveBack;
  // Compared by count, so a stop already counted on entry does not end the loop.
  const int stops = signals_->Stops();
  for (;;) {
    utils::Error err = etcd_->Revoke(id, give_up_at);
    if (!err) return err;
    Nanos left = give_up_at - BootNow();
    if (left > 0 && signals_->Stops() == stops) signals_->Pause(std::min(left, kGiveBackRetry));
    if (signals_->Stops() != stops) return utils::Error("a stop signal came while giving it back");
    if (BootNow() >= give_up_at) return err;
  }
}

std::optional<LeaseGiveBack::Settled> LeaseGiveBack::SettleBeforeExit() {
  if (!owed_) return std::nullopt;
  const int64_t id = owed_->id;
  // The id is copied first, since the reset destroys the record.
  owed_.reset();
  return Settled{id, BeforeExit(id)};
}

std::string GiveBackOutcome(const utils::Error& err) {
  return err ? "left to expire: " + err.message() : std::string("released");
}

}  // namespace ha
