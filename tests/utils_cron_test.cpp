#include "utils/utils_cron.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/utils_multi_group_task.h"

namespace utils {
namespace {

// A clock the test sets by hand.
class FakeClock {
 public:
  explicit FakeClock(Time t) : ns_(t.UnixNano()) {}
  void Set(Time t) { ns_.store(t.UnixNano()); }
  Time Now() const {
    int64_t ns = ns_.load();
    return Time::Unix(ns / 1000000000, ns % 1000000000, Local());
  }
  CronSchedule::Clock Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_;
};

Time At(int h, int m, int s, int ms) { return Time::Date(2030, 6, 3, h, m, s, ms * 1000000LL, Local()); }

// A scheduler that is shut down when the test ends.
struct CronFixture : ::testing::Test {
  std::shared_ptr<Cron> MakeCron(CronSchedule::Clock clock = nullptr) {
    crons.push_back(NewCron(Millisecond * 200, std::move(clock)));
    return crons.back();
  }
  ~CronFixture() override {
    for (auto& c : crons) c->Shutdown();
  }
  std::vector<std::shared_ptr<Cron>> crons;
};

using CronTest = CronFixture;

TEST_F(CronTest, ArmingAndFiringTimesFollowTheClock) {
  FakeClock clock(At(12, 0, 0, 437));
  auto cron = MakeCron(clock.Fn());
  std::atomic<int> runs{0};
  auto [s, err] = cron->AddSchedule("5", [&] { runs++; });
  ASSERT_FALSE(err) << err.message();
  // base 12:00:01.637 -> next 12:00:05.637 -> due 12:00:05.600, nextT 12:00:05
  EXPECT_EQ(DateTimeString3(s->dueT()), "2030-06-03 12:00:05.6");
  EXPECT_EQ(DateTimeString3(s->nextT()), "2030-06-03 12:00:05");

  // A firing whose bookkeeping reads 12:00:05.450 re-arms from 12:00:06.650 and runs the job.
  clock.Set(At(12, 0, 5, 450));
  s->onRun();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(DateTimeString3(s->dueT()), "2030-06-03 12:01:05.6");
  EXPECT_EQ(DateTimeString3(s->nextT()), "2030-06-03 12:01:05");
  s->Stop();
}

TEST_F(CronTest, EarlyWakeReArmsWithoutRunningTheJob) {
  FakeClock clock(At(9, 0, 0, 0));
  auto cron = MakeCron(clock.Fn());
  std::atomic<int> runs{0};
  // 10:00:00 on day 3 of the month; the wheel may wake the schedule up to two ticks early.
  auto [s, err] = cron->AddSchedule("0 0 10 3", [&] { runs++; });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(DateTimeString3(s->dueT()), "2030-06-03 10:00:00.2");
  EXPECT_EQ(DateTimeString3(s->nextT()), "2030-06-03 10:00:00");

  clock.Set(At(9, 59, 59, 850));
  s->onRun();  // woken before 10:00:00: armed again from 10:00:00.250, the job does not run
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(DateTimeString3(s->dueT()), "2030-06-03 10:00:00.2");
  EXPECT_EQ(DateTimeString3(s->nextT()), "2030-06-03 10:00:00");

  clock.Set(At(10, 0, 0, 10));
  s->onRun();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(DateTimeString3(s->nextT()), "2030-07-03 10:00:00");
  s->Stop();
}

TEST_F(CronTest, LateFiringNeverSkipsTheFollowingSecond) {
  FakeClock clock(At(8, 0, 0, 0));
  auto cron = MakeCron(clock.Fn());
  auto [s, err] = cron->AddSchedule("0-59", [] {});
  ASSERT_FALSE(err);
  ASSERT_EQ(DateTimeString3(s->nextT()), "2030-06-03 08:00:01");

  struct Case {
    int late_ms;         // how long after nextT the bookkeeping runs
    const char* due;     // the due moment it arms
  } cases[] = {
      {500, "2030-06-03 08:00:02.6"},  // the usual arithmetic: now + 1.2 s
      {799, "2030-06-03 08:00:02.8"},
      {800, "2030-06-03 08:00:02"},    // now + 1.2 s would skip 08:00:02
      // Far behind: still the second right after nextT, handed to the wheel for its next tick
      // since that second is already past.
      {2500, "2030-06-03 08:00:03.7"},
  };
  for (const auto& c : cases) {
    s->Stop();
    clock.Set(At(8, 0, 0, 0));
    auto [fresh, e] = cron->AddSchedule("0-59", [] {});
    ASSERT_FALSE(e);
    // A fresh schedule armed for 08:00:01, fired late.
    ASSERT_EQ(DateTimeString3(fresh->nextT()), "2030-06-03 08:00:01");
    clock.Set(At(8, 0, 1, 0).Add(Millisecond * c.late_ms));
    fresh->onRun();
    EXPECT_EQ(DateTimeString3(fresh->dueT()), c.due) << "late by " << c.late_ms << " ms";
    EXPECT_EQ(DateTimeString3(fresh->nextT()), "2030-06-03 08:00:02") << "late by " << c.late_ms << " ms";
    s = fresh;
  }
  // After a long stall (a suspended machine) the schedule resumes from now instead of replaying.
  clock.Set(At(8, 10, 0, 0));
  s->onRun();
  EXPECT_EQ(DateTimeString3(s->dueT()), "2030-06-03 08:10:01.2");
  s->Stop();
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

// Real time from here on: schedules fire through the wheel and the default executor.

TEST_F(CronTest, FiresEverySecondThroughTheExecutor) {
  auto cron = MakeCron();
  std::mutex mu;
  std::vector<Time> fired;
  auto [s, err] = cron->AddSchedule("0-59", [&] {
    std::lock_guard<std::mutex> l(mu);
    fired.push_back(Now());
  });
  ASSERT_FALSE(err);
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  s->Stop();
  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(fired.size(), 2u);
  for (size_t i = 1; i < fired.size(); i++) {
    // Consecutive firings fall in consecutive seconds: none skipped, none doubled.
    EXPECT_EQ(fired[i].Unix() - fired[i - 1].Unix(), 1) << DateTimeString3(fired[i]);
  }
}

// Holds the default executor's group of `cron` busy with one task and fills its queue with
// tasks that are not firings, so that the Cron's next firing is refused as "queue full".
class BlockedGroup {
 public:
  explicit BlockedGroup(const std::shared_ptr<Cron>& cron) {
    MultiGroupTask* executor = DefaultMultiGroupTask();
    auto blocker = std::make_shared<MultiGroupTaskRec>();
    blocker->paramFunc = Value::Func<void()>([this] {
      std::unique_lock<std::mutex> l(mu_);
      started_ = true;
      cv_.notify_all();
      cv_.wait(l, [this] { return release_; });
    });
    blocker->Cb = onTaskFuncNoArgs;
    EXPECT_FALSE(executor->PostTask(Value(cron), blocker));
    {
      std::unique_lock<std::mutex> l(mu_);
      EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(10), [this] { return started_; }));
    }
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
      std::lock_guard<std::mutex> l(mu_);
      release_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;  // guarded by mu_
  bool release_ = false;  // guarded by mu_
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

TEST_F(CronTest, StopRacingOnRunIsSafe) {
  FakeClock clock(At(12, 0, 0, 0));
  auto cron = MakeCron(clock.Fn());
  clock.Set(At(12, 0, 1, 0));
  for (int i = 0; i < 200; i++) {
    std::atomic<int> runs_after_stop{0};
    std::atomic<bool> stopped{false};
    auto [s, err] = cron->AddSchedule("0-59", [&] {
      if (stopped.load()) runs_after_stop++;
    });
    ASSERT_FALSE(err);
    std::thread firing([s = s] { s->onRun(); });
    s->Stop();
    stopped.store(true);
    firing.join();
    // A firing past its check may run the job once; nothing runs after that.
    s->onRun();
    EXPECT_LE(runs_after_stop.load(), 1);
  }
}

}  // namespace
}  // namespace utils
