/*
 * Turns a TTL and boot-clock moments into the intervals and deadlines of a lease, all in
 * nanoseconds.
 */
#include "tools/ha_lease.h"

#include <time.h>

#include <algorithm>

namespace ha {

Nanos BootNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<Nanos>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

LeaseTiming TimingFor(int ttl_seconds) {
  LeaseTiming t;
  t.ttl = static_cast<Nanos>(ttl_seconds) * kSecond;
  // For a TTL of 5 s the margin is 1 s and the window 4 s, so renewals come every 1.33 s and
  // timeouts are 0.5 s.
  t.margin = std::max<Nanos>(kSecond, t.ttl / 5);
  t.window = t.ttl - t.margin;
  t.renew_every = t.window / 3;
  t.request_timeout = t.window / 8;
  t.retry_every = t.window / 8;
  t.poll_every = 500 * kMillisecond;
  return t;
}

Nanos KillDeadline(Nanos sent_at, int64_t granted_ttl_seconds, const LeaseTiming& timing) {
  if (granted_ttl_seconds <= 0) return sent_at;
  // A TTL shorter than the margin would otherwise give a deadline before the sending.
  return std::max(sent_at, sent_at + granted_ttl_seconds * kSecond - timing.margin);
}

Nanos GiveBackUntil(Nanos alive_at, Nanos unanswered_at, int64_t granted_ttl_seconds) {
  if (granted_ttl_seconds <= 0) return alive_at;
  return std::max(alive_at, unanswered_at) + granted_ttl_seconds * kSecond + kLeaderChangeAllowance;
}

}  // namespace ha
