// What a configuration load makes of its lines: the seconds at which a loaded schedule fires, and
// what is said of a line that cannot become a schedule. The scheduler (utils_cron.cpp), the
// daemon and jobrunner-check all take these from here, so that a report of what the daemon would
// do cannot drift from what it does.
//
// The arming rule. A load that starts at clock reading A parses its expressions against A + 1 s
// (a "*" takes its field's value at that moment) and arms its schedules from the reading B taken
// once the whole file has been read (B is A for a batch given whole). A schedule is armed from a
// clock reading `now` with a look-ahead `delay` (1 s at a load and at a firing, one tick after an
// early wake): the search for the next matching moment starts at now + delay + tick, and the
// schedule launches at the whole second of the moment found. With the daemon's 200 ms tick the
// first launch is searched from B + 1.2 s, each following one from its firing's clock reading
// plus 1.2 s.
//
// A firing that runs late. Less than kCronStallLimit after its launch second, the search starts
// no later than the second after that launch second, so that a firing a fraction of a second late
// skips no second: the seconds it passed are launched one by one right after it. From
// kCronStallLimit on (the machine stalled, the launch path was stuck, the clock was stepped
// forward), the late firing launches once for its own second and every second it passed, the
// scheduler reports how many it passed, and the search starts at the first second that begins
// after the clock reading: a stall never comes back as a burst, and no second is launched twice.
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

// How late after its launch second a firing may run and still have the launch seconds it passed
// launched one by one (see the top of this file).
inline constexpr Duration kCronStallLimit{2 * Second.count()};

// Whether a firing for launch second `launched` that reads the clock at `now` runs so late that
// it launches once for all the seconds it passed. False for the zero moment (nothing launched yet).
inline bool CronFiringStalled(const Time& launched, const Time& now) {
  return !launched.IsZero() && now.Sub(launched) >= kCronStallLimit;
}

// Where the search for a schedule's next launch starts when it is armed at clock reading `now`
// with look-ahead `delay` on a wheel whose tick is `tick`, its last armed launch second being
// `launched` (the zero moment before its first arming): CronSearchBase, brought back to the
// second after `launched` where that would skip it, or, after a stall, the first second that
// begins after `now`.
Time CronFiringSearchBase(const Time& launched, const Time& now, Duration delay, Duration tick);

// The number of launch seconds of `exp` after `after` and before `before` (both whole seconds),
// counted up to `limit`: a count that reaches `limit` stops there.
int64_t CronLaunchesBetween(const CronExp& exp, const Time& after, const Time& before, int64_t limit);

// The report of a stalled firing on the standard error stream (the scheduler's own diagnostics,
// like its other "[Cron]" lines). The arguments are the schedule, how many whole seconds late the
// firing ran, and how many launch seconds it passed; the second form when there were more than
// kCronStallCountLimit, which is then the number given.
inline constexpr const char kCronStallReport[] = "[Cron]任务[%v]滞后%d秒, 期间错过的%d次触发并入本次执行\n";
inline constexpr const char kCronStallReportMany[] = "[Cron]任务[%v]滞后%d秒, 期间错过的超过%d次触发并入本次执行\n";
// How many passed launch seconds a stalled firing counts at most. Counting walks the expression
// launch by launch (about 0.1 µs each) on the thread that handles the Cron's firings one at a
// time, and after a long suspend every schedule counts: a thousand keeps that at 0.1 ms a line.
inline constexpr int64_t kCronStallCountLimit = 1000;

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
