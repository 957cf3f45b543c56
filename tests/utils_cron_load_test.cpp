// The load rule against the scheduler that applies it: jobrunner-check reports the launch seconds
// of CronLaunchSeconds, the daemon launches at the seconds its Cron arms, and these tests fail as
// soon as the two differ.
#include "utils/utils_cron_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/helpers/test_support.h"
#include "utils/utils_cron.h"

namespace utils {
namespace {

// A clock the test sets by hand; the wheel's loop may read it until the scheduler is shut down.
class HandClock {
 public:
  void Set(Time t) { ns_->store(t.UnixNano()); }
  Clock Fn() const {
    return [ns = ns_] {
      int64_t v = ns->load();
      return Time::Unix(v / 1000000000, v % 1000000000, Local());
    };
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> ns_ = std::make_shared<std::atomic<int64_t>>(0);
};

std::vector<std::string> Texts(const std::vector<Time>& moments) {
  std::vector<std::string> out;
  for (const Time& t : moments) out.push_back(DateTimeString3(t));
  return out;
}

struct LoadCase {
  const char* zone;
  int y, mo, d, h, mi, s, ms;  // the load moment, local
  const char* expression;
};

// Loads and fires chosen to reach every part of the rule: the 1 s reference of "*", the 1.2 s
// look-ahead against a fraction of a second, day fields with whole-second moments, and clock
// changes.
const LoadCase kCases[] = {
    {"UTC", 2030, 6, 3, 12, 0, 0, 437, "5"},
    {"UTC", 2030, 6, 3, 12, 0, 3, 700, "5"},
    {"UTC", 2030, 6, 3, 12, 0, 3, 900, "5"},
    {"UTC", 2030, 6, 3, 12, 0, 4, 850, "5"},
    {"UTC", 2030, 6, 3, 12, 0, 0, 0, "0-59"},
    // Every second matches: the launch is the second the search starts in, so a look-ahead that
    // moved by a tick either way would show.
    {"UTC", 2030, 6, 3, 12, 0, 0, 700, "0-59"},
    {"UTC", 2030, 6, 3, 12, 0, 0, 850, "0-59"},
    {"UTC", 2030, 6, 3, 12, 0, 0, 900, "*/2"},
    {"UTC", 2026, 12, 15, 7, 0, 58, 900, "* 5"},
    {"UTC", 2026, 12, 15, 7, 0, 0, 0, "0 30 8 * * *"},
    {"UTC", 2030, 6, 3, 9, 0, 0, 0, "0 0 10 3"},
    {"Europe/Berlin", 2024, 3, 30, 1, 59, 59, 500, "0 30 2 * * *"},
    {"Europe/Berlin", 2024, 3, 31, 1, 59, 58, 0, "0-59"},
    {"Europe/Berlin", 2024, 10, 27, 2, 59, 59, 0, "30"},
    {"Asia/Kolkata", 2030, 1, 1, 0, 0, 0, 250, "10-20 */7"},
};

// The first launches of CronLaunchSeconds are the seconds the scheduler arms for a line loaded at
// the same moment, firing after firing, when each firing reads the clock as its second begins.
TEST(CronLoadTest, LaunchSecondsAreThoseTheSchedulerArms) {
  constexpr int kLaunches = 4;
  for (const LoadCase& c : kCases) {
    test_support::ScopedTZ tz(c.zone);
    const Time load = Time::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms * 1000000LL, Local());
    SCOPED_TRACE(std::string(c.zone) + " " + DateTimeString3(load) + " \"" + c.expression + "\"");

    CronExp exp;
    ASSERT_FALSE(exp.ParseTextEx(c.expression, CronParseReference(load)));
    std::vector<Time> predicted = CronLaunchSeconds(exp, load, kLaunches);
    ASSERT_EQ(predicted.size(), static_cast<size_t>(kLaunches));

    // The scheduler, with its loop ended so that only the test's own firings happen.
    HandClock clock;
    clock.Set(load);
    std::shared_ptr<Cron> cron = NewCron(kCronTick, clock.Fn());
    cron->Shutdown();
    std::atomic<int> jobs{0};
    CronBatch batch = cron->AddLines({{c.expression, "job"}}, [&jobs](const CronLine&) { jobs++; });
    ASSERT_TRUE(batch.failures.empty());
    ASSERT_EQ(batch.schedules.size(), 1u);
    std::shared_ptr<CronSchedule> s = batch.schedules[0];
    std::vector<Time> armed;
    for (int i = 0; i < kLaunches; ++i) {
      Time next = s->nextT();
      armed.push_back(next);
      clock.Set(next);
      s->onRun();
    }
    EXPECT_EQ(Texts(armed), Texts(predicted));
    EXPECT_EQ(jobs.load(), kLaunches);  // every firing at its armed second ran the job
    s->Stop();
  }
}

// The seconds a stalled firing says it passed are the launch seconds the schedule would have had:
// those of CronLaunchSeconds after the last launch and before the next one to begin.
TEST(CronLoadTest, LaunchesBetweenCountsTheLaunchSecondsPassed) {
  constexpr int kLaunches = 6;
  for (const LoadCase& c : kCases) {
    test_support::ScopedTZ tz(c.zone);
    const Time load = Time::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms * 1000000LL, Local());
    SCOPED_TRACE(std::string(c.zone) + " " + DateTimeString3(load) + " \"" + c.expression + "\"");
    CronExp exp;
    ASSERT_FALSE(exp.ParseTextEx(c.expression, CronParseReference(load)));
    std::vector<Time> launches = CronLaunchSeconds(exp, load, kLaunches);
    ASSERT_EQ(launches.size(), static_cast<size_t>(kLaunches));
    const Time& first = launches.front();
    const Time& last = launches.back();
    EXPECT_EQ(CronLaunchesBetween(exp, first, last, 1000), kLaunches - 2);
    EXPECT_EQ(CronLaunchesBetween(exp, first, last.Add(Second), 1000), kLaunches - 1);
    EXPECT_EQ(CronLaunchesBetween(exp, first, last.Add(Second), 3), 3);  // the limit stops the count
    EXPECT_EQ(CronLaunchesBetween(exp, first, first.Add(Second), 1000), 0);
  }
}

// AddSchedule parses "*" against the same reference as a batch load.
TEST(CronLoadTest, SingleScheduleParsesAgainstTheLoadReference) {
  test_support::ScopedTZ tz("UTC");
  const Time load = Time::Date(2026, 12, 15, 7, 0, 58, 900 * 1000000LL, Local());
  CronExp exp;
  ASSERT_FALSE(exp.ParseTextEx("* 5", CronParseReference(load)));
  HandClock clock;
  clock.Set(load);
  std::shared_ptr<Cron> cron = NewCron(kCronTick, clock.Fn());
  cron->Shutdown();
  auto [s, err] = cron->AddSchedule("* 5", [] {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(DateTimeString3(s->nextT()), DateTimeString3(CronLaunchSeconds(exp, load, 1).at(0)));
  EXPECT_EQ(DateTimeString3(s->nextT()), "2026-12-15 07:05:59");
  s->Stop();
}

// The daemon makes its scheduler with NewCron's defaults; the rule's tick must be that one.
TEST(CronLoadTest, TheDaemonsSchedulerTicksAtTheRulesTick) {
  std::shared_ptr<Cron> cron = NewCron();
  EXPECT_EQ(cron->tw->rollt.count(), kCronTick.count());
  cron->Shutdown();
}

TEST(CronLoadTest, NoLaunchesAskedGivesNone) {
  CronExp exp;
  ASSERT_FALSE(exp.ParseTextEx("5", Now()));
  EXPECT_TRUE(CronLaunchSeconds(exp, Now(), 0).empty());
  EXPECT_TRUE(CronLaunchSeconds(exp, Now(), -3).empty());
}

}  // namespace
}  // namespace utils
