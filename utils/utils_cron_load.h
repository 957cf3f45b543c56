// What a configuration load makes of its lines: the seconds at which a loaded schedule fires, and
// what is said of a line that cannot become a schedule. The scheduler (utils_cron.cpp), the
// daemon and jobrunner-check all take these from here, so that a report of what the daemon would
// do cannot drift from what it does.
//
// The arming rule. A load at clock reading A parses its expressions against A + 1 s (a "*" takes
// its field's value at that moment). A schedule is armed from a clock reading `now` with a
// look-ahead `delay` (1 s at a load and at a firing, one tick after an early wake): the search for
// the next matching moment starts at now + delay + tick, and the schedule launches at the whole
// second of the moment found. With the daemon's 200 ms tick the first launch is searched from
// A + 1.2 s, each following one from its firing's clock reading plus 1.2 s.
//
// Everything here is pure and may be called from any thread.
#ifndef UTILS_CRON_LOAD_H_
#define UTILS_CRON_LOAD_H_

#include <vector>

#include "utils/utils_cron_exp.h"
#include "utils/utils_time.h"

namespace utils {

// The scheduler's tick in the daemon.
inline constexpr Duration kCronTick{200 * Millisecond.count()};

// The look-ahead of an arming at a load and at a firing that runs its job.
inline constexpr Duration kCronArmDelay = Second;

// The moment against which the expressions of a load at `load` are parsed.
inline Time CronParseReference(const Time& load) { return load.Add(kCronArmDelay); }

// Where the search for the next fire moment starts when a schedule is armed at clock reading
// `now` with look-ahead `delay` on a wheel whose tick is `tick`: now + delay + tick, or now + tick
// when `delay` is not positive.
inline Time CronSearchBase(const Time& now, Duration delay, Duration tick) {
  return delay > Duration(0) ? now.Add(delay + tick) : now.Add(tick);
}

// The second at which a schedule of `exp` (a CronExp or a CompactCronExp) launches when its search
// starts at `base`: the next moment `exp` matches, cut down to the whole second. The search keeps
// the base's fraction of a second, which says nothing about the second it finds. `around_base`,
// when made for `base`, spares the search's zone lookups (see CronExp::GetNextTime).
template <class Exp>
Time CronLaunchSecond(const Exp& exp, const Time& base, const ZoneOffsets* around_base = nullptr) {
  Time next = exp.GetNextTime(base, around_base);
  return Time::Unix(next.Unix(), 0, next.Loc());
}

// The first `count` launch seconds of a schedule of `exp` loaded at `load` on a wheel whose tick is
// `tick`, each firing taken to read the clock at the start of its launch second. Empty for a
// count of 0 or less.
std::vector<Time> CronLaunchSeconds(const CronExp& exp, const Time& load, int count, Duration tick = kCronTick);

// The warning the daemon logs for a configuration line that does not cut into an expression and a
// command; the argument is the line.
inline constexpr const char kCronLineCutFailed[] = "解析失败:%s";

// The warning the daemon logs for a configuration line whose expression does not parse; the
// arguments are the line and the parser's message.
inline constexpr const char kCronLineAddFailed[] = "添加任务[%s]失败:%s";

}  // namespace utils

#endif  // UTILS_CRON_LOAD_H_
