#include "utils/utils_cron_load.h"

namespace utils {

std::vector<Time> CronLaunchSeconds(const CronExp& exp, const Time& load, int count, Duration tick) {
  std::vector<Time> out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  Time now = load;
  for (int i = 0; i < count; ++i) {
    Time launch = CronLaunchSecond(exp, CronSearchBase(now, kCronArmDelay, tick));
    out.push_back(launch);
    now = launch;
  }
  return out;
}

Time CronFiringSearchBase(const Time& launched, const Time& now, Duration delay, Duration tick) {
  Time base = CronSearchBase(now, delay, tick);
  if (launched.IsZero()) return base;
  if (CronFiringStalled(launched, now)) {
    // The late launch stands for every second up to the current one; the next is the first
    // second still to begin, however close it is.
    return Time::Unix(now.Unix() + 1, 0, now.Loc());
  }
  // A firing handled 0.8 s or more after its second would search from past the second that
  // follows it, and a schedule matching that second would silently skip it. Search from that
  // second instead; when it is already past, the wheel runs it at its next tick.
  Time following = Time::Unix(launched.Unix() + 1, 0, launched.Loc());
  if (base.Unix() > following.Unix()) return following;
  return base;
}

int64_t CronLaunchesBetween(const CronExp& exp, const Time& after, const Time& before, int64_t limit) {
  int64_t count = 0;
  Time from = Time::Unix(after.Unix() + 1, 0, after.Loc());
  while (count < limit) {
    Time launch = CronLaunchSecond(exp, from);
    if (launch.Unix() >= before.Unix()) break;
    count++;
    // The search never returns a moment before its start, so this moves on by a second at least.
    from = Time::Unix(launch.Unix() + 1, 0, launch.Loc());
  }
  return count;
}

}  // namespace utils
