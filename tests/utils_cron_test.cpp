#include "utils/utils_cron.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/cron_test_peer.h"
#include "tests/helpers/test_support.h"
#include "utils/utils_cron_load.h"
#include "utils/utils_multi_group_task.h"
#include "utils/utils_strings.h"

namespace utils {
namespace {

// A clock the test sets by hand. The wheel's loop thread reads it too, possibly after the test
// body has ended (until the fixture shuts the scheduler down), so the reading is shared.
class FakeClock {
 public:
  explicit FakeClock(Time t) : ns_(std::make_shared<std::atomic<int64_t>>(t.UnixNano())) {}
  void Set(Time t) { ns_->store(t.UnixNano()); }
  Time Now() const { return Read(*ns_); }
  CronSchedule::Clock Fn() {
    return [ns = ns_] { return Read(*ns); };
  }

 private:
  static Time Read(const std::atomic<int64_t>& ns) {
    int64_t v = ns.load();
    return Time::Unix(v / 1000000000, v % 1000000000, Local());
  }
  std::shared_ptr<std::atomic<int64_t>> ns_;
};

Time At(int h, int m, int s, int ms) { return Time::Date(2030, 6, 3, h, m, s, ms * 1000000LL, Local()); }

// A scheduler that is shut down when the test ends.
struct CronFixture : ::testing::Test {
  std::shared_ptr<Cron> MakeCron(CronSchedule::Clock clock = nullptr) {
    crons.push_back(NewCron(Millisecond * 200, std::move(clock)));
    return crons.back();
  }
  // A scheduler whose wheel loop has ended, for tests that call onRun themselves: arming still
  // computes and records its moments, but no firing comes from the wheel (a fake clock moved
  // past an armed second would otherwise have the loop fire it as well).
  std::shared_ptr<Cron> MakeCronWithoutLoop(CronSchedule::Clock clock) {
    std::shared_ptr<Cron> c = MakeCron(std::move(clock));
    c->Shutdown();
    return c;
  }
  ~CronFixture() override {
    for (auto& c : crons) c->Shutdown();
  }
  std::vector<std::shared_ptr<Cron>> crons;
};

using CronTest = CronFixture;

// A load arms the first second found from the load's clock reading plus 1.2 s, and the wheel is
// armed for the start of that second.
TEST_F(CronTest, LoadArmsTheWholeSecondFoundFromLoadPlus1200ms) {
  FakeClock clock(At(12, 0, 0, 0));
  auto cron = MakeCronWithoutLoop(clock.Fn());
  struct Case {
    Time load;
    const char* expr;
    const char* want;  // nextT, and the moment handed to the wheel
  } cases[] = {
      {At(12, 0, 0, 437), "5", "2030-06-03 12:00:05"},
      {At(12, 0, 3, 700), "5", "2030-06-03 12:00:05"},  // base 12:00:04.9
      {At(12, 0, 3, 900), "5", "2030-06-03 12:00:05"},  // base 12:00:05.1: due 1.1 s after the load
      {At(12, 0, 4, 850), "5", "2030-06-03 12:01:05"},  // base 12:00:06.05
      {At(12, 0, 0, 0), "0-59", "2030-06-03 12:00:01"},
      {At(12, 0, 0, 900), "0-59", "2030-06-03 12:00:02"},
      {At(9, 0, 0, 0), "0 0 10 3", "2030-06-03 10:00:00"},  // a day field: whole seconds already
  };
  for (const Case& c : cases) {
    clock.Set(c.load);
    auto [s, err] = cron->AddSchedule(c.expr, [] {});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(DateTimeString3(s->nextT()), c.want) << c.expr << " loaded " << DateTimeString3(c.load);
    EXPECT_EQ(DateTimeString3(s->dueT()), c.want) << c.expr << " loaded " << DateTimeString3(c.load);
    s->Stop();
  }
}

// A batch arms each line as if it were added alone, also where lines repeat the expression of
// the line before them (which the batch parses and searches once) and where a different one, or
// one that fails, comes in between.
TEST_F(CronTest, BatchArmsRepeatedExpressionsAsEachAlone) {
  FakeClock clock(At(12, 0, 0, 437));
  auto cron = MakeCronWithoutLoop(clock.Fn());
  const char* expressions[] = {"5",  "5",        "0 0 10 3", "0 0 10 3", "5", "x", "x",
                               "5",  "0-59",     "0 0 10 4", "0 0 10 3", "5 */2", "5 */2", "5"};
  std::vector<Cron::Line> lines;
  for (const char* e : expressions) lines.push_back({e, "job"});
  CronBatch batch = cron->AddLines(lines, [](const CronLine&) {});
  ASSERT_EQ(batch.failures.size(), 2u);
  EXPECT_EQ(batch.failures[0].index, 5u);
  EXPECT_EQ(batch.failures[1].index, 6u);
  ASSERT_EQ(batch.schedules.size(), std::size(expressions) - 2);
  size_t k = 0;
  for (const char* e : expressions) {
    if (std::string_view(e) == "x") continue;
    auto [alone, err] = cron->AddSchedule(e, [] {});
    ASSERT_FALSE(err) << e;
    EXPECT_EQ(DateTimeString3(batch.schedules[k]->nextT()), DateTimeString3(alone->nextT())) << e << " line " << k;
    EXPECT_EQ(DateTimeString3(batch.schedules[k]->dueT()), DateTimeString3(alone->dueT())) << e << " line " << k;
    ++k;
  }
}

// A schedule keeps its line as loaded, whatever the line's length, where its command lies in it,
// and its number (one the block cannot hold reads 0); a firing passes the line to the job.
TEST_F(CronTest, LineKeepsItsTextCommandAndNumber) {
  FakeClock clock(At(12, 0, 0, 437));
  auto cron = MakeCronWithoutLoop(clock.Fn());
  const std::string long_command = "/bin/echo " + std::string(70000, 'x');
  const std::string long_line = "5 " + long_command;
  const std::string line_under_64k = "5 /bin/echo " + std::string(65535 - 12, 'y');
  struct Case {
    Cron::Line line;
    std::string_view want_text;
    int64_t want_number;
  };
  const Case cases[] = {
      {{"5", "/bin/true", "5 /bin/true", 7}, "5 /bin/true", 7},
      {{"5", "/bin/true", "", 8}, "/bin/true", 8},  // no text: the command stands for it
      {{"5", "/bin/true", "5  /bin/true  # not the end", 9}, "5  /bin/true  # not the end", 9},
      {{"5", long_command, long_line, 1000000}, long_line, 1000000},
      {{"5", std::string_view(line_under_64k).substr(2), line_under_64k, 3}, line_under_64k, 3},
      {{"5", "/bin/true", "5 /bin/true", -4}, "5 /bin/true", 0},
      {{"5", "/bin/true", "5 /bin/true", int64_t{1} << 33}, "5 /bin/true", 0},
  };
  std::vector<Cron::Line> lines;
  for (const Case& c : cases) lines.push_back(c.line);
  std::vector<CronLine> fired;
  CronBatch batch = cron->AddLines(lines, [&fired](const CronLine& l) { fired.push_back(l); });
  ASSERT_EQ(batch.schedules.size(), std::size(cases));
  clock.Set(At(12, 0, 5, 10));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    CronLine l = batch.schedules[i]->line();
    EXPECT_EQ(l.text, c.want_text) << i;
    EXPECT_EQ(l.command, c.line.command) << i;
    EXPECT_EQ(batch.schedules[i]->command(), c.line.command) << i;
    EXPECT_EQ(l.number, c.want_number) << i;
    batch.schedules[i]->onRun();
    ASSERT_EQ(fired.size(), i + 1);
    EXPECT_EQ(fired[i].text, c.want_text) << i;
    EXPECT_EQ(fired[i].command, c.line.command) << i;
    EXPECT_EQ(fired[i].due_unix, At(12, 0, 5, 0).Unix()) << i;
  }
  // A schedule not loaded as a line has none.
  auto [plain, err] = cron->AddSchedule("5", [] {});
  ASSERT_FALSE(err);
  EXPECT_TRUE(plain->line().text.empty());
  EXPECT_TRUE(plain->command().empty());
}

// A load made line by line parses against the moment it started but arms from the moment Arm
// runs: "*/5" keeps the phase of its start (second 1: 1, 6, 11, ...) while the first launch is
// searched from 1.2 s after Arm. A line that does not parse makes nothing, and a load dropped
// before Arm leaves nothing behind.
TEST_F(CronTest, LineLoadParsesAtItsStartAndArmsAtArm) {
  FakeClock clock(At(12, 0, 0, 437));
  auto cron = MakeCronWithoutLoop(clock.Fn());
  const long holders = cron.use_count();
  {
    CronLineLoad dropped = cron->StartLines([](const CronLine&) {});
    ASSERT_FALSE(dropped.Add({"0-59", "/bin/true"}));
    EXPECT_EQ(dropped.size(), 1u);
  }
  EXPECT_EQ(cron.use_count(), holders) << "a dropped load holds nothing";

  CronLineLoad load = cron->StartLines([](const CronLine&) {});
  EXPECT_FALSE(load.Add({"*/5", "/bin/a", "*/5 /bin/a", 1}));
  EXPECT_EQ(load.Add({"x", "/bin/b", "x /bin/b", 2}).message(), "exp parse val err[x]");
  EXPECT_FALSE(load.Add({"0-59", "/bin/c", "0-59 /bin/c", 3}));
  clock.Set(At(12, 0, 7, 100));
  std::vector<std::shared_ptr<CronSchedule>> armed = load.Arm();
  EXPECT_EQ(load.size(), 0u);
  ASSERT_EQ(armed.size(), 2u);
  EXPECT_EQ(armed[0]->line().number, 1);
  EXPECT_EQ(DateTimeString3(armed[0]->nextT()), "2030-06-03 12:00:11");
  EXPECT_EQ(armed[1]->line().number, 3);
  EXPECT_EQ(DateTimeString3(armed[1]->nextT()), "2030-06-03 12:00:08");
}

// A firing arms the schedule's following second. Each case loads "0-59" at 08:00:00 (armed for
// 08:00:01) and then runs firings at the given clock readings.
TEST_F(CronTest, FiringArmsTheFollowingSecond) {
  FakeClock clock(At(8, 0, 0, 0));
  auto cron = MakeCronWithoutLoop(clock.Fn());
  struct Firing {
    Time at;
    const char* next;  // nextT afterwards
    const char* due;   // the moment handed to the wheel
    int runs;          // jobs run so far
    int late = -1;     // the stall report's seconds late, or -1 for no report
    int missed = 0;    // and the seconds it says were passed
  };
  struct Case {
    const char* name;
    std::vector<Firing> firings;
  } cases[] = {
      {"on time: 3 ms after its second", {{At(8, 0, 1, 3), "08:00:02", "08:00:02", 1}}},
      {"late by 0.5 s", {{At(8, 0, 1, 500), "08:00:02", "08:00:02", 1}}},
      {"late by 0.799 s", {{At(8, 0, 1, 799), "08:00:02", "08:00:02", 1}}},
      {"late by 0.8 s: now + 1.2 s would skip 08:00:02", {{At(8, 0, 1, 800), "08:00:02", "08:00:02", 1}}},
      // Less than 2 s late: the seconds passed follow one by one, each handed to the wheel one
      // tick ahead since it is past, until the schedule is back on time.
      {"late by 1.999 s",
       {{At(8, 0, 2, 999), "08:00:02", "08:00:03.199", 1},
        {At(8, 0, 3, 199), "08:00:03", "08:00:03.399", 2},
        {At(8, 0, 3, 399), "08:00:04", "08:00:04", 3}}},
      // From 2 s late on, the late launch stands for every second passed, and the schedule goes
      // on at the first second still to begin.
      {"late by 2 s", {{At(8, 0, 3, 0), "08:00:04", "08:00:04", 1, 2, 2}, {At(8, 0, 4, 3), "08:00:05", "08:00:05", 2}}},
      {"stall of 3.5 s", {{At(8, 0, 4, 500), "08:00:05", "08:00:05", 1, 3, 3}, {At(8, 0, 5, 1), "08:00:06", "08:00:06", 2}}},
      {"stall of 59.5 s", {{At(8, 1, 0, 500), "08:01:01", "08:01:01", 1, 59, 59}}},
      {"stall of 59.95 s: the next second begins 50 ms later",
       {{At(8, 1, 0, 950), "08:01:01", "08:01:01", 1, 59, 59}, {At(8, 1, 1, 0), "08:01:02", "08:01:02", 2}}},
      {"clock stepped 16 min 40 s forward", {{At(8, 16, 41, 3), "08:16:42", "08:16:42", 1, 1000, 1000}}},
      // Past the counting limit the report says "more than" the limit.
      {"clock stepped an hour forward", {{At(9, 0, 1, 3), "09:00:02", "09:00:02", 1, 3600, 1001}}},
      // A firing before its second (the wheel runs records at their tick, and the clock went back
      // under it) re-arms from now + 0.4 s without running the job.
      {"clock stepped an hour back",
       {{At(7, 0, 0, 500), "07:00:00", "07:00:00.7", 0}, {At(7, 0, 0, 700), "07:00:01", "07:00:01", 1}}},
      {"woken 150 ms early", {{At(8, 0, 0, 850), "08:00:01", "08:00:01", 0}, {At(8, 0, 1, 2), "08:00:02", "08:00:02", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Set(At(8, 0, 0, 0));
    std::atomic<int> runs{0};
    auto [s, err] = cron->AddSchedule("0-59", [&runs] { runs++; });
    ASSERT_FALSE(err);
    ASSERT_EQ(DateTimeString3(s->nextT()), "2030-06-03 08:00:01");
    for (const Firing& f : c.firings) {
      clock.Set(f.at);
      testing::internal::CaptureStderr();
      s->onRun();
      std::string report = testing::internal::GetCapturedStderr();
      EXPECT_EQ(DateTimeString3(s->nextT()), std::string("2030-06-03 ") + f.next) << DateTimeString3(f.at);
      EXPECT_EQ(DateTimeString3(s->dueT()), std::string("2030-06-03 ") + f.due) << DateTimeString3(f.at);
      EXPECT_EQ(runs.load(), f.runs) << DateTimeString3(f.at);
      std::string want;
      if (f.late >= 0 && f.missed > kCronStallCountLimit) {
        want = Sprintf(kCronStallReportMany, Value(s), f.late, kCronStallCountLimit);
      } else if (f.late >= 0) {
        want = Sprintf(kCronStallReport, Value(s), f.late, f.missed);
      }
      EXPECT_EQ(report, want) << DateTimeString3(f.at);
    }
    s->Stop();
  }
}

// On the days the clocks change the armed second is the one the field rules name, and the
// wheel is armed for its start. Europe/Berlin, 2024: 02:00 CET jumps to 03:00 CEST on 31 March;
// 03:00 CEST goes back to 02:00 CET on 27 October.
TEST_F(CronTest, ArmingOnDaylightSavingChangeDays) {
  test_support::ScopedTZ tz("Europe/Berlin");
  auto local = [](int mo, int d, int h, int mi, int s, int ms) {
    return Time::Date(2024, mo, d, h, mi, s, ms * 1000000LL, Local());
  };
  auto utc = [](int mo, int d, int h, int mi, int s, int ms) {
    return Time::Date(2024, mo, d, h, mi, s, ms * 1000000LL, UTC).In(Local());
  };
  FakeClock clock(local(3, 30, 12, 0, 0, 0));
  auto cron = MakeCronWithoutLoop(clock.Fn());
  struct Case {
    const char* expr;
    Time load;
    Time firing;        // zero: no firing
    const char* want;   // nextT (and the wheel's moment) after the load, or after the firing
  } cases[] = {
      {"0 0 3", local(3, 31, 1, 59, 58, 500), Time(), "2024-03-31 03:00:00 +0200 CEST"},
      {"0 0 3", local(3, 31, 1, 59, 58, 500), local(3, 31, 3, 0, 0, 3), "2024-04-01 03:00:00 +0200 CEST"},
      {"0 30 2", local(3, 30, 2, 29, 58, 500), local(3, 30, 2, 30, 0, 3), "2024-03-31 03:30:00 +0200 CEST"},
      {"0 30 2", utc(10, 27, 0, 29, 58, 500), Time(), "2024-10-27 02:30:00 +0200 CEST"},
      // 02:30 comes twice that night; the schedule fires at the first one only.
      {"0 30 2", utc(10, 27, 0, 29, 58, 500), utc(10, 27, 0, 30, 0, 3), "2024-10-28 02:30:00 +0100 CET"},
  };
  for (const Case& c : cases) {
    clock.Set(c.load);
    auto [s, err] = cron->AddSchedule(c.expr, [] {});
    ASSERT_FALSE(err) << err.message();
    if (!c.firing.IsZero()) {
      clock.Set(c.firing);
      s->onRun();
    }
    EXPECT_EQ(s->nextT().String(), c.want) << c.expr << " loaded " << c.load.String();
    EXPECT_EQ(s->dueT().String(), c.want) << c.expr << " loaded " << c.load.String();
    s->Stop();
  }
}

TEST_F(CronTest, StopEndsTheScheduleForGood) {
  FakeClock clock(At(12, 0, 0, 0));
  auto cron = MakeCron(clock.Fn());
  std::atomic<int> runs{0};
  auto [s, err] = cron->AddSchedule("30", [&] { runs++; });
  ASSERT_FALSE(err);
  Time due = s->dueT();
  s->Stop();
  s->Stop();  // a second Stop does nothing more
  EXPECT_TRUE(s->terminated());
  s->insertNext(Second);  // arms nothing
  EXPECT_EQ(s->dueT(), due);
  clock.Set(At(12, 0, 31, 0));
  s->onRun();  // a firing that was already queued finds the schedule stopped
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(CronTest, ParseErrorLeavesAnUnarmedSchedule) {
  auto cron = MakeCron();
  std::atomic<int> runs{0};
  auto [s, err] = cron->AddSchedule("x", [&] { runs++; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exp parse val err[x]");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->dueT().IsZero());
  EXPECT_TRUE(s->nextT().IsZero());
}

// Real time from here on: schedules fire through the wheel (and, but for lines, the default
// executor).

// A reload of many schedules while the firings of the old load run: once the old load's stop has
// returned no job of it starts (one already past its check may still finish, and a Cron runs its
// firings one at a time), and every schedule of the new load fires at the second it was armed
// for. The clock is the test's: nothing is due until the test moves it.
TEST_F(CronTest, BatchReloadWhileFiringsRunIsAtomic) {
  FakeClock clock(At(12, 0, 0, 0));
  auto cron = MakeCron(clock.Fn());
  constexpr size_t kLines = 400;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stopped{false};
  std::atomic<int> old_runs{0}, old_runs_after_stop{0};
  std::vector<std::vector<Time>> fresh_fired(kLines);  // guarded by mu: the second of each firing
  std::vector<std::string> commands;
  for (size_t i = 0; i < kLines; i++) commands.push_back(std::to_string(i));
  auto job = [&](const CronLine& line) {
    std::string_view command = line.command;
    if (command == "old") {
      if (stopped.load()) old_runs_after_stop++;
      old_runs++;
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
      return;
    }
    size_t i = std::stoul(std::string(command));
    std::lock_guard<std::mutex> l(mu);
    fresh_fired[i].push_back(Time::Unix(line.due_unix, 0, Local()));
    cv.notify_all();
  };
  std::vector<Cron::Line> old_lines(kLines, Cron::Line{"0-59", "old"});
  CronBatch old_load = cron->AddLines(old_lines, job);
  ASSERT_EQ(old_load.schedules.size(), kLines);
  EXPECT_TRUE(old_load.failures.empty());
  for (const auto& s : old_load.schedules) ASSERT_EQ(DateTimeString3(s->nextT()), "2030-06-03 12:00:01");
  clock.Set(At(12, 0, 1, 0));
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return old_runs.load() >= 20; }));
  }
  cron->StopSchedules(old_load.schedules);
  stopped.store(true);
  // Every line keeps its whole text and number; a command that is not the end of its text (a
  // tidied line) is kept beside it.
  std::vector<std::string> texts;
  for (size_t i = 0; i < kLines; i++) texts.push_back(i % 3 ? "0-59  " + commands[i] : "line " + std::to_string(i));
  std::vector<Cron::Line> new_lines;
  for (size_t i = 0; i < kLines; i++) {
    new_lines.push_back({i % 2 ? "0-59" : "*/1", commands[i], texts[i], static_cast<int64_t>(i + 1)});
  }
  new_lines.push_back({"x", "bad"});
  CronBatch load = cron->AddLines(new_lines, job);
  ASSERT_EQ(load.failures.size(), 1u);
  EXPECT_EQ(load.failures[0].index, kLines);
  EXPECT_EQ(load.failures[0].err.message(), "exp parse val err[x]");
  std::vector<std::shared_ptr<CronSchedule>> fresh = load.schedules;
  ASSERT_EQ(fresh.size(), kLines);
  for (const auto& s : fresh) {
    const size_t i = &s - &fresh[0];
    EXPECT_EQ(s->command(), commands[i]);
    EXPECT_EQ(s->line().command, commands[i]);
    EXPECT_EQ(s->line().text, texts[i]);
    EXPECT_EQ(s->line().number, static_cast<int64_t>(i + 1));
    EXPECT_EQ(DateTimeString3(s->nextT()), "2030-06-03 12:00:02");
  }
  clock.Set(At(12, 0, 2, 0));
  std::unique_lock<std::mutex> l(mu);
  auto all_fired = [&] {
    for (const auto& f : fresh_fired) {
      if (f.empty()) return false;
    }
    return true;
  };
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), all_fired));
  for (size_t i = 0; i < kLines; i++) {
    EXPECT_EQ(fresh_fired[i].size(), 1u) << i;
    EXPECT_EQ(DateTimeString3(fresh_fired[i][0]), "2030-06-03 12:00:02") << i;
  }
  EXPECT_LE(old_runs_after_stop.load(), 1);
  EXPECT_LE(old_runs.load(), static_cast<int>(kLines));
  l.unlock();
  cron->StopSchedules(fresh);
  int64_t left = -1;
  ASSERT_TRUE(cron->tw->RunOnLoop([&] { left = cron->tw->TaskCount(); }));
  EXPECT_EQ(left, 0);
}

TEST_F(CronTest, FiresEverySecondThroughTheExecutor) {
  auto cron = MakeCron();
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<CronSchedule> schedule;  // guarded by mu; set before any job reads it
  Time armed;                              // guarded by mu: the second the coming firing is for
  struct Run {
    Time scheduled;  // the second the firing was armed for
    Time at;         // the clock when the job ran
  };
  std::vector<Run> runs;  // guarded by mu
  std::unique_lock<std::mutex> lock(mu);
  auto [s, err] = cron->AddSchedule("0-59", [&] {
    Time at = Now();
    std::lock_guard<std::mutex> l(mu);
    runs.push_back({armed, at});
    // The firing has re-armed the schedule already: its nextT is the next firing's second.
    armed = schedule->nextT();
    cv.notify_all();
  });
  ASSERT_FALSE(err);
  schedule = s;
  armed = s->nextT();
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return runs.size() >= 4; }));
  lock.unlock();
  s->Stop();
  lock.lock();
  for (size_t i = 0; i < runs.size(); i++) {
    // Never launched before its second, however late a loaded machine makes it.
    EXPECT_FALSE(runs[i].at.Before(runs[i].scheduled)) << DateTimeString3(runs[i].at);
    if (i == 0) continue;
    // Consecutive firings are for consecutive seconds: none skipped, none doubled. Only a firing
    // that a loaded machine held up for a stall goes on at the next second to begin instead.
    Duration step = runs[i].scheduled.Sub(runs[i - 1].scheduled);
    if (runs[i - 1].at.Sub(runs[i - 1].scheduled) < kCronStallLimit) {
      EXPECT_EQ(step, Second) << DateTimeString3(runs[i].scheduled);
    } else {
      EXPECT_GT(step, Second) << DateTimeString3(runs[i].scheduled);
      EXPECT_TRUE(runs[i].scheduled.After(runs[i - 1].at)) << DateTimeString3(runs[i].scheduled);
    }
  }
}

// A firing held up behind a stuck one (the launch path could not start a thread, the machine was
// stopped) runs late once. Less than 2 s late it is launched and the schedule goes on with the
// second after it; later than that its launch stands for every second passed, one report says how
// many, and the schedule goes on at the next second to begin: never a burst of the passed
// seconds, never two launches for one second. The wheel and the executor are real; the clock is
// the test's, so the stall takes no time.
TEST_F(CronTest, AStallIsLaunchedOnceNotReplayedAsABurst) {
  struct Case {
    int late_ms;    // how late the firing for 12:00:02 runs
    int resumes_s;  // the second armed by that firing, counted from 12:00:00
    int missed;     // the seconds its report says were passed; -1 for no report
  } cases[] = {
      {500, 3, -1},
      {3000, 6, 3},
      {59000, 62, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late_ms);
    FakeClock clock(At(12, 0, 0, 0));
    auto cron = MakeCron(clock.Fn());
    // A command wakes the wheel's loop, which then reads the clock at once instead of at the end
    // of the sleep it computed from the clock's previous reading.
    auto set_clock = [&](Time t) {
      clock.Set(t);
      cron->tw->RunOnLoop([] {}, false);
    };
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<CronSchedule> schedule;  // guarded by mu
    bool released = false;                   // guarded by mu
    struct Run {
      Time at;    // the clock when the job ran
      Time next;  // the second armed by its firing
    };
    std::vector<Run> runs;  // guarded by mu
    std::unique_lock<std::mutex> l(mu);
    auto [s, err] = cron->AddSchedule("0-59", [&] {
      std::unique_lock<std::mutex> jl(mu);
      runs.push_back({clock.Now(), schedule->nextT()});
      cv.notify_all();
      // The first launch is stuck, and with it the Cron's firings behind it.
      if (runs.size() == 1) cv.wait(jl, [&] { return released; });
    });
    ASSERT_FALSE(err);
    schedule = s;
    testing::internal::CaptureStderr();
    set_clock(At(12, 0, 1, 0));
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return runs.size() == 1; }));
    const Time late_at = At(12, 0, 2, 0).Add(Millisecond * c.late_ms);
    set_clock(late_at);
    released = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return runs.size() >= 2; }));
    // The schedule keeps to its seconds from there: one launch for each.
    const Time resumes = At(12, 0, 0, 0).Add(Second * c.resumes_s);
    for (int i = 0; i < 2; i++) {
      set_clock(resumes.Add(Second * i));
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return runs.size() >= static_cast<size_t>(3 + i); }));
    }
    l.unlock();
    s->Stop();
    std::string report = testing::internal::GetCapturedStderr();
    l.lock();
    std::vector<std::string> at, next;
    for (const Run& r : runs) {
      at.push_back(DateTimeString3(r.at));
      next.push_back(DateTimeString3(r.next));
    }
    EXPECT_EQ(at, (std::vector<std::string>{"2030-06-03 12:00:01", DateTimeString3(late_at), DateTimeString3(resumes),
                                            DateTimeString3(resumes.Add(Second))}));
    EXPECT_EQ(next, (std::vector<std::string>{"2030-06-03 12:00:02", DateTimeString3(resumes),
                                              DateTimeString3(resumes.Add(Second)),
                                              DateTimeString3(resumes.Add(Second * 2))}));
    std::string want_report = c.missed < 0 ? "" : Sprintf(kCronStallReport, Value(s), c.late_ms / 1000, c.missed);
    EXPECT_EQ(report, want_report);
  }
}

// Holds the default executor's group of `cron` busy with one task and fills its queue with
// tasks that are not firings, so that the Cron's next firing is refused as "queue full".
class BlockedGroup {
 public:
  // `before_filling`, if given, runs once the blocker has started and before the queue fills.
  explicit BlockedGroup(const std::shared_ptr<Cron>& cron, const std::function<void()>& before_filling = nullptr) {
    MultiGroupTask* executor = DefaultMultiGroupTask();
    auto blocker = std::make_shared<MultiGroupTaskRec>();
    // The blocker may still be leaving its wait when this object is gone: it holds the state.
    blocker->paramFunc = Value::Func<void()>([st = st_] {
      std::unique_lock<std::mutex> l(st->mu);
      st->started = true;
      st->cv.notify_all();
      st->cv.wait(l, [&st] { return st->release; });
    });
    blocker->Cb = onTaskFuncNoArgs;
    EXPECT_FALSE(executor->PostTask(Value(cron), blocker));
    {
      std::unique_lock<std::mutex> l(st_->mu);
      EXPECT_TRUE(st_->cv.wait_for(l, std::chrono::seconds(30), [this] { return st_->started; }));
    }
    if (before_filling) before_filling();
    for (int filled = 0; filled < 100000; filled++) {
      auto filler = std::make_shared<MultiGroupTaskRec>();
      filler->paramFunc = Value::Func<void()>([] {});
      filler->Cb = onTaskFuncNoArgs;
      if (executor->PostTask(Value(cron), filler)) return;
    }
    ADD_FAILURE() << "the group's queue never filled";
  }
  ~BlockedGroup() { Release(); }
  void Release() {
    {
      std::lock_guard<std::mutex> l(st_->mu);
      st_->release = true;
    }
    st_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;  // guarded by mu
    bool release = false;  // guarded by mu
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

TEST_F(CronTest, FiringRefusedByAFullQueueWaitsInsteadOfBeingLost) {
  auto cron = MakeCron();
  ASSERT_TRUE(checkDefaultWorkers());
  BlockedGroup blocked(cron);

  std::mutex mu;
  std::vector<Time> runs;
  auto [s, err] = cron->AddSchedule("0-59", [&] {
    std::lock_guard<std::mutex> l(mu);
    runs.push_back(Now());
  });
  ASSERT_FALSE(err);
  Time refused_second = s->nextT();
  // Let the first firing be refused. It waits in the Cron, and the schedule is not armed a
  // second time meanwhile, so one firing waits however long the queue stays full.
  for (int i = 0; i < 100 && cron->DeferredCount() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(cron->DeferredCount(), 1u);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_TRUE(runs.empty());
  }

  // Once the group drains (the fillers are not firings, so nothing but the Cron's own retry
  // moves the waiting firing on), the refused second runs, and the schedule keeps firing.
  blocked.Release();
  for (int i = 0; i < 100; i++) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (runs.size() >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  s->Stop();
  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(runs.size(), 2u);
  EXPECT_FALSE(runs[0].Before(refused_second));
  EXPECT_EQ(cron->DeferredCount(), 0u);
}

// Debug builds: the execution hook, whose state is the loop's, stops the process when another
// thread calls it while the loop runs.
TEST(CronDeathTest, HookRefusesOtherThreadsWhileTheLoopRuns) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out in release builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::shared_ptr<Cron> cron = NewCron();
        cron->tw->RemoveByID(Value("warm-up"), true);  // returns once the loop runs
        cron->func_ExecTask_GroupSync(std::make_shared<TWTaskRec>(0, Value("firing"), Value()));
      },
      "loop-thread-only");
#endif
}

TEST(CronDeathTest, FiringRefusedByAStoppedExecutorKeepsTheScheduleArmed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The executor is process-wide and never restarts, so this runs in a child process.
  auto child = [] {
    std::shared_ptr<Cron> cron = NewCron();
    if (!checkDefaultWorkers()) _exit(3);
    DefaultMultiGroupTask()->Terminate();
    auto [s, err] = cron->AddSchedule("0-59", [] { _exit(4); });
    if (err) _exit(5);
    Time first_due = s->dueT();
    for (int i = 0; i < 100 && !s->dueT().After(first_due); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Refused, reported, and armed again for a later second; never run, never deferred.
    _exit(s->dueT().After(first_due) && cron->DeferredCount() == 0 ? 0 : 6);
  };
  EXPECT_EXIT(child(),
      ::testing::ExitedWithCode(0), "投递失败, 本次触发被丢弃");
}

// Stop on one thread while a firing that is really due runs onRun on another: the firing may
// still run the job once, never later ones, and nothing is armed after Stop. The wheel's loop
// has ended, so that the test's own onRun is the schedule's only firing.
TEST_F(CronTest, StopRacingOnRunIsSafe) {
  FakeClock clock(At(12, 0, 0, 0));
  auto cron = MakeCronWithoutLoop(clock.Fn());
  for (int i = 0; i < 200; i++) {
    clock.Set(At(12, 0, 0, 0));
    std::atomic<int> runs{0};
    std::atomic<int> runs_after_stop{0};
    std::atomic<bool> stopped{false};
    auto [s, err] = cron->AddSchedule("0-59", [&] {
      runs++;
      if (stopped.load()) runs_after_stop++;
    });
    ASSERT_FALSE(err);
    // The firing is due: its onRun re-arms through the wheel and runs the job, racing Stop.
    clock.Set(s->nextT().Add(Millisecond * 3));
    std::thread firing([s = s] { s->onRun(); });
    s->Stop();
    stopped.store(true);
    firing.join();
    Time armed = s->dueT();
    s->onRun();
    s->insertNext(Second);
    EXPECT_EQ(s->dueT(), armed);
    EXPECT_LE(runs.load(), 1);
    EXPECT_LE(runs_after_stop.load(), 1);
  }
}

// A firing that arrives while the oldest deferred one is being posted queues behind it: the
// deferred firing takes the room that opened, and the two run in firing order.
TEST_F(CronTest, DeferredFiringIsNotOvertaken) {
  // A frozen clock: the wheel fires nothing itself; the test hands firings to the hook.
  FakeClock clock(At(12, 0, 0, 0));
  auto cron = MakeCron(clock.Fn());
  ASSERT_TRUE(checkDefaultWorkers());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;  // guarded by mu
  auto firing = [&](const char* name) {
    return std::make_shared<TWTaskRec>(0, Value(name), Value::Func<void()>([&, name] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(name);
      cv.notify_all();
    }));
  };
  std::shared_ptr<TWTaskRec> first = firing("first"), deferred = firing("deferred"), newer = firing("newer");
  // The hook runs on the wheel's loop thread, as when the wheel hands it a record.
  auto hand_to_hook = [&](const std::shared_ptr<TWTaskRec>& rec) {
    EXPECT_TRUE(cron->tw->RunOnLoop([&] { cron->func_ExecTask_GroupSync(rec); }));
  };
  std::atomic<bool> arrived{false};
  std::string report;
  {
    // `first` is queued behind the blocker, then fillers fill the queue, and `deferred` is
    // refused. When the blocker is released, `first` runs and, ending, posts `deferred`.
    BlockedGroup blocked(cron, [&] { hand_to_hook(first); });
    testing::internal::CaptureStderr();
    hand_to_hook(deferred);
    report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cron->DeferredCount(), 1u);
    // When the deferred firing is next about to be posted (on the executor thread that posts
    // it), a newer one arrives through the wheel's loop, which is idle meanwhile.
    CronTestPeer(cron).testBeforePost() = [&](const std::shared_ptr<TWTaskRec>& rec) {
      if (rec == deferred && !arrived.exchange(true)) hand_to_hook(newer);
    };
  }
  // The report names the refusal that caused the deferral.
  EXPECT_NE(report.find("[Cron]执行队列已满, 触发顺延投递:队列["), std::string::npos) << report;
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return order.size() >= 3; })) << order.size();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "deferred", "newer"}));
  EXPECT_TRUE(arrived.load());
  EXPECT_EQ(cron->DeferredCount(), 0u);
}

}  // namespace
}  // namespace utils
