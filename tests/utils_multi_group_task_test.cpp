#include "utils/utils_multi_group_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/multi_group_task_test_peer.h"
#include "tests/helpers/test_support.h"
#include "utils/initial.h"

namespace utils {
namespace {

using std::chrono::milliseconds;
using Peer = MultiGroupTaskTestPeer;
using test_support::WaitUntil;

// `s` with every date and time "YYYY-MM-DD hh:mm:ss" replaced by "<T>".
std::string MaskDateTime(const std::string& s) {
  const std::string pattern = "dddd-dd-dd dd:dd:dd";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    bool match = i + pattern.size() <= s.size();
    for (size_t k = 0; match && k < pattern.size(); k++) {
      char c = s[i + k];
      match = pattern[k] == 'd' ? (c >= '0' && c <= '9') : c == pattern[k];
    }
    if (match) {
      out += "<T>";
      i += pattern.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

MultiGroupTaskRecPtr MakeTask(std::function<void()> fn) {
  auto rec = std::make_shared<MultiGroupTaskRec>();
  rec->paramFunc = Value::Func<void()>(std::move(fn));
  rec->Cb = onTaskFuncNoArgs;
  return rec;
}

// A one-shot gate that tasks can wait on.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when the gate stayed shut for `limit`.
  bool Wait(milliseconds limit = milliseconds(20000)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An executor of the given model, started, stopped and waited for at the end of the test.
class Executor {
 public:
  explicit Executor(uint8_t work_type, int32_t min_work = 2, int32_t max_work = 128) : t_(NewMultiGroupTask()) {
    t_->WorkType.store(work_type);
    t_->ConfigMinWork(min_work);
    t_->ConfigMaxWork(max_work);
  }
  ~Executor() { t_->Terminate(); }
  MultiGroupTask* operator->() { return t_.get(); }
  MultiGroupTask& operator*() { return *t_; }

 private:
  std::shared_ptr<MultiGroupTask> t_;
};

// Switches debug mode for one test.
class DebugModeScope {
 public:
  explicit DebugModeScope(int32_t v) : old_(DebugMode.exchange(v)) {}
  ~DebugModeScope() { DebugMode.store(old_); }

 private:
  int32_t old_;
};

TEST(MultiGroupTaskTest, NewExecutorDefaults) {
  std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
  EXPECT_EQ(Peer(t).channel_max_queue_size().load(), 4096);
  EXPECT_EQ(t->free_channel_timeout_secs.load(), 120.0);
  EXPECT_EQ(Peer(t).config_min_work_num().load(), 10);
  EXPECT_EQ(Peer(t).config_max_work_num().load(), 128);
  EXPECT_EQ(Peer(t).config_grow_work_if_task_num().load(), 5);
  EXPECT_EQ(Peer(t).config_remove_flag(), 1);
  EXPECT_EQ(t->WorkType.load(), 0);
  EXPECT_EQ(t->FixedWorker.load(), 0);
  EXPECT_EQ(t->isTerminated.load(), 0);
  EXPECT_EQ(Peer(t).started().load(), 0);
  ASSERT_NE(Peer(t).Monitor_push(), nullptr);
  EXPECT_EQ(Peer(t).Monitor_push()->CurrN.load(), 0);
  EXPECT_FALSE(t->OnFatalCallBack);
  EXPECT_TRUE(Peer(t).last_free_channel_t().IsZero());

  // The pool's constructor makes channels with the queue limit in force at that moment.
  t->ConfigChannelMaxQueueSize(3);
  MultiGroupTaskChannelPtr ch = Peer(t).channelPool().Get();
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->max_queue_size.load(), 3);
  EXPECT_EQ(Peer(t).channelPool_newN().load(), 1);
}

TEST(MultiGroupTaskTest, DefaultExecutorMadeOnceUnderContention) {
  std::vector<std::thread> threads;
  std::atomic<int> yes{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (checkDefaultWorkers()) yes.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(yes.load(), 8);
  MultiGroupTask* d = DefaultMultiGroupTask();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(checkDefaultWorkers());
  EXPECT_EQ(DefaultMultiGroupTask(), d);
  EXPECT_EQ(Peer(d).channel_max_queue_size().load(), 8192);
  EXPECT_EQ(Peer(d).config_min_work_num().load(), 20);
  EXPECT_EQ(Peer(d).config_max_work_num().load(), 128);
  EXPECT_EQ(d->WorkType.load(), 1);
  EXPECT_EQ(d->free_channel_timeout_secs.load(), 120.0);
  EXPECT_EQ(Peer(d).started().load(), 1);
  EXPECT_EQ(d->isTerminated.load(), 0);

  // A task posted to the default executor runs on another thread.
  std::atomic<std::thread::id> ran_on{};
  Gate done;
  ASSERT_FALSE(d->PostTask(Value("default-group"), MakeTask([&] {
    ran_on.store(std::this_thread::get_id());
    done.Open();
  })));
  ASSERT_TRUE(done.Wait());
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
}

TEST(MultiGroupTaskTest, DefaultExecutorQueueLimit) {
  ASSERT_TRUE(checkDefaultWorkers());
  MultiGroupTask* d = DefaultMultiGroupTask();
  const Value group("queue-limit-group");
  // Keep the group busy so none of the queued tasks can run.
  Gate started, release;
  ASSERT_FALSE(d->PostTask(group, MakeTask([&] {
    started.Open();
    release.Wait();
  })));
  ASSERT_TRUE(started.Wait());
  ASSERT_TRUE(WaitUntil([&] { return Peer(d).taskcnt().load() == 0; }));
  const int32_t fail_before = Peer(d).pushfailcnt().load();

  std::atomic<int> ran{0};
  for (int i = 0; i < 8192; i++) {
    Error e = d->PostTask(group, MakeTask([&] { ran.fetch_add(1); }));
    ASSERT_FALSE(e) << i << ": " << e.message();
  }
  Error e = d->PostTask(group, MakeTask([&] { ran.fetch_add(1); }));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "队列[queue-limit-group]超过堆积数量[8192]！");
  EXPECT_EQ(Peer(d).pushfailcnt().load() - fail_before, 1);
  EXPECT_EQ(Peer(d).taskcnt().load(), 8192);

  release.Open();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 8192; }));
  EXPECT_TRUE(WaitUntil([&] { return Peer(d).taskcnt().load() == 0; }));
}

TEST(MultiGroupTaskTest, StoppedExecutorRefusesPosts) {
  std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
  t->WorkType.store(1);
  t->Stop();
  auto rec = MakeTask([] {});
  Error e = t->PostTask(Value("g"), rec);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "[停止工作]不能压入任务");
  EXPECT_EQ(Peer(t).taskcnt().load(), 0);
  EXPECT_EQ(Peer(t).pushfailcnt().load(), 0);
  EXPECT_EQ(Peer(t).channel_size().load(), 0);
  EXPECT_EQ(Peer(t).Monitor_push()->CurrN.load(), 0);
  EXPECT_EQ(Peer(t).channelPool_newN().load(), 0);
  EXPECT_TRUE(rec->groupID.IsNull());
}

TEST(MultiGroupTaskTest, PostFillsRecordAndCounts) {
  DebugModeScope debug(0);
  std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();  // not started: tasks stay queued
  t->WorkType.store(1);
  t->config_channel_max_work_num.Store(Value("wide"), 3);
  t->config_channel_max_work_num.Store(Value("negative"), -5);
  struct Case {
    const char* group;
    int32_t want_limit;
  } cases[] = {{"plain", 1}, {"wide", 3}, {"negative", 1}};
  for (const Case& c : cases) {
    auto rec = MakeTask([] {});
    ASSERT_FALSE(t->PostTask(Value(c.group), rec));
    EXPECT_EQ(rec->groupID, Value(c.group));
    EXPECT_EQ(rec->CallStack, "");
    MultiGroupTaskChannelPtr ch;
    ASSERT_TRUE(Peer(t).channelMap().Load(Value(c.group), &ch)) << c.group;
    EXPECT_EQ(ch->work_max_cnt.load(), c.want_limit) << c.group;
    EXPECT_EQ(ch->queue_size.load(), 1);
  }
  // A second post to an existing group reuses its channel and hands the spare back.
  ASSERT_FALSE(t->PostTask(Value("plain"), MakeTask([] {})));
  EXPECT_EQ(Peer(t).channel_size().load(), 3);
  EXPECT_EQ(Peer(t).taskcnt().load(), 4);
  EXPECT_EQ(Peer(t).Monitor_push()->CurrN.load(), 4);
  EXPECT_EQ(Peer(t).pushfailcnt().load(), 0);
  EXPECT_EQ(Peer(t).channelPool().Idle(), 1u);
}

// A channel that served a group with a wider limit and went back to the pool must not carry
// that limit over to the next group that gets it.
TEST(MultiGroupTaskTest, ReusedChannelTakesTheNewGroupsLimit) {
  std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
  t->config_channel_max_work_num.Store(Value("wide"), 3);
  ASSERT_FALSE(t->PostTask(Value("wide"), MakeTask([] {})));
  MultiGroupTaskChannelPtr ch = Peer(t).PickChannel();
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->work_max_cnt.load(), 3);
  Peer(t).doChannelWork(ch);
  ch->endWork();
  std::this_thread::sleep_for(milliseconds(5));
  Peer(t).cleanup(0.001);
  ASSERT_EQ(Peer(t).channel_size().load(), 0);

  ASSERT_FALSE(t->PostTask(Value("plain"), MakeTask([] {})));
  MultiGroupTaskChannelPtr again;
  ASSERT_TRUE(Peer(t).channelMap().Load(Value("plain"), &again));
  EXPECT_EQ(again, ch);  // the pooled one
  EXPECT_EQ(again->work_max_cnt.load(), 1);
}

TEST(MultiGroupTaskTest, DebugModeRecordsWhereTaskWasPosted) {
  DebugModeScope debug(1);
  std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
  t->WorkType.store(1);
  auto rec = MakeTask([] {});
  ASSERT_FALSE(t->PostTask(Value("g"), rec));
  std::string stack = rec->CallStack;
  EXPECT_EQ(MaskDateTime(stack).rfind("[<T>]", 0), 0u) << stack;
  EXPECT_NE(stack.find("DebugModeRecordsWhereTaskWasPosted"), std::string::npos) << stack;
}

TEST(MultiGroupTaskTest, RacingPostersLeaveOneChannelPerGroup) {
  std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
  t->WorkType.store(1);  // not started: nothing drains or removes channels
  const int kGroups = 200;
  for (int g = 0; g < kGroups; g++) {
    const Value group(std::string("race-") + std::to_string(g));
    std::atomic<int> ready{0};
    auto post = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      EXPECT_FALSE(t->PostTask(group, MakeTask([] {})));
    };
    std::thread a(post), b(post);
    a.join();
    b.join();
    MultiGroupTaskChannelPtr ch;
    ASSERT_TRUE(Peer(t).channelMap().Load(group, &ch));
    EXPECT_EQ(ch->queue_size.load(), 2);
  }
  EXPECT_EQ(Peer(t).channel_size().load(), kGroups);
  EXPECT_EQ(Peer(t).channelMap().Size(), static_cast<size_t>(kGroups));
  EXPECT_EQ(Peer(t).taskcnt().load(), 2 * kGroups);
}

// Every worker model runs the same mixed load: tasks of one group in posting order and never
// two at once, different groups side by side, counters balanced at the end.
class WorkModelTest : public ::testing::TestWithParam<int> {};

TEST_P(WorkModelTest, RunsEveryGroupInOrderOneAtATime) {
  Executor ex(static_cast<uint8_t>(GetParam()), 4, 16);
  Peer(&*ex).config_grow_work_if_task_num().store(2);
  ex->Start();
  const int kGroups = 12, kPerGroup = 40;
  std::mutex mu;
  std::map<int, std::vector<int>> order;  // guarded by mu
  std::vector<std::atomic<int>> running(kGroups);
  std::atomic<int> overlap{0}, done{0};
  for (int i = 0; i < kPerGroup; i++) {
    for (int g = 0; g < kGroups; g++) {
      Error e = ex->PostTask(Value(static_cast<int32_t>(g)), MakeTask([&, g, i] {
        if (running[g].fetch_add(1) != 0) overlap.fetch_add(1);
        {
          std::lock_guard<std::mutex> l(mu);
          order[g].push_back(i);
        }
        if (i % 10 == 0) std::this_thread::sleep_for(milliseconds(1));
        running[g].fetch_sub(1);
        done.fetch_add(1);
      }));
      ASSERT_FALSE(e) << e.message();
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return done.load() == kGroups * kPerGroup; })) << done.load();
  EXPECT_EQ(overlap.load(), 0);
  std::lock_guard<std::mutex> l(mu);
  for (int g = 0; g < kGroups; g++) {
    ASSERT_EQ(order[g].size(), static_cast<size_t>(kPerGroup));
    for (int i = 0; i < kPerGroup; i++) EXPECT_EQ(order[g][i], i) << "group " << g;
  }
  EXPECT_TRUE(WaitUntil([&] { return Peer(&*ex).taskcnt().load() == 0; }));
  EXPECT_EQ(Peer(&*ex).popcnt().load(), kGroups * kPerGroup);
  EXPECT_EQ(Peer(&*ex).Monitor_push()->CurrN.load(), kGroups * kPerGroup);
  if (GetParam() != 0) {
    EXPECT_TRUE(WaitUntil([&] { return Peer(&*ex).worker_num().load() == 0; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Models, WorkModelTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& p) { return "WorkType" + std::to_string(p.param); });

TEST(MultiGroupTaskTest, DifferentGroupsRunAtTheSameTime) {
  for (int model : {0, 1, 2}) {
    Executor ex(static_cast<uint8_t>(model), 4, 16);
    ex->Start();
    // Each task waits for the other one to have started: only concurrent runs finish.
    Gate a_started, b_started;
    std::atomic<int> finished{0};
    ASSERT_FALSE(ex->PostTask(Value("a"), MakeTask([&] {
      a_started.Open();
      if (b_started.Wait()) finished.fetch_add(1);
    })));
    ASSERT_FALSE(ex->PostTask(Value("b"), MakeTask([&] {
      b_started.Open();
      if (a_started.Wait()) finished.fetch_add(1);
    })));
    EXPECT_TRUE(WaitUntil([&] { return finished.load() == 2; })) << "model " << model;
  }
}

TEST(MultiGroupTaskTest, SecondTaskOfAGroupStartsAfterTheFirstReturned) {
  Executor ex(1);
  ex->Start();
  std::atomic<bool> first_returned{false};
  std::atomic<int> second_saw_first{-1};
  Gate second_done;
  ASSERT_FALSE(ex->PostTask(Value("g"), MakeTask([&] {
    std::this_thread::sleep_for(milliseconds(150));
    first_returned.store(true);
  })));
  ASSERT_FALSE(ex->PostTask(Value("g"), MakeTask([&] {
    second_saw_first.store(first_returned.load() ? 1 : 0);
    second_done.Open();
  })));
  ASSERT_TRUE(second_done.Wait());
  EXPECT_EQ(second_saw_first.load(), 1);
}

TEST(MultiGroupTaskTest, ModelOneRunsAtMostMaxMinusOneChannelsAtOnce) {
  Executor ex(1, 20, 128);
  ex->Start();
  const int kGroups = 130;
  Gate release;
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int g = 0; g < kGroups; g++) {
    ASSERT_FALSE(ex->PostTask(Value(static_cast<int64_t>(g)), MakeTask([&] {
      int now = running.fetch_add(1) + 1;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      release.Wait();
      running.fetch_sub(1);
      done.fetch_add(1);
    })));
  }
  ASSERT_TRUE(WaitUntil([&] { return running.load() == 127; })) << running.load();
  // Several more dispatcher passes go by; the three waiting groups stay waiting.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(running.load(), 127);
  EXPECT_EQ(Peer(&*ex).worker_num().load(), 127);
  release.Open();
  ASSERT_TRUE(WaitUntil([&] { return done.load() == kGroups; })) << done.load();
  EXPECT_EQ(peak.load(), 127);
  EXPECT_TRUE(WaitUntil([&] { return Peer(&*ex).worker_num().load() == 0; }));
}

TEST(MultiGroupTaskTest, FailingCallbackKeepsRecordAndGroupGoesOn) {
  test_support::InScratchDir scratch("mgt_test");  // the crash dump goes here
  ASSERT_TRUE(scratch.ok());
  Executor ex(1);
  ex->Start();
  auto bad = std::make_shared<MultiGroupTaskRec>();
  bad->Cb = [](MultiGroupTaskRec&) { throw FatalError("task failed on purpose"); };
  bad->Args = ValueList{Value(1)};
  Gate next_ran;
  ASSERT_FALSE(ex->PostTask(Value("g"), bad));
  ASSERT_FALSE(ex->PostTask(Value("g"), MakeTask([&] { next_ran.Open(); })));
  ASSERT_TRUE(next_ran.Wait());
  // Not cleared: the failure left it as it was.
  EXPECT_EQ(bad->groupID, Value("g"));
  EXPECT_TRUE(static_cast<bool>(bad->Cb));
  EXPECT_EQ(bad->Args.size(), 1u);
}

TEST(MultiGroupTaskTest, TaskFuncNoArgs) {
  test_support::InScratchDir scratch("mgt_test");
  ASSERT_TRUE(scratch.ok());
  // An empty held function: the record is closed without effect.
  auto empty = std::make_shared<MultiGroupTaskRec>();
  empty->paramFunc = Value::Func<void()>(std::function<void()>());
  empty->Cb = onTaskFuncNoArgs;
  empty->groupID = Value("g");
  empty->CallBack();
  EXPECT_TRUE(empty->groupID.IsNull());
  EXPECT_FALSE(static_cast<bool>(empty->Cb));

  // No function at all: a failure that CallBack reports; the record stays uncleared.
  auto unset = std::make_shared<MultiGroupTaskRec>();
  unset->Cb = onTaskFuncNoArgs;
  unset->groupID = Value("g");
  unset->CallBack();
  EXPECT_EQ(unset->groupID, Value("g"));
  EXPECT_TRUE(static_cast<bool>(unset->Cb));
  EXPECT_TRUE(std::filesystem::exists("log"));

  auto wrong = std::make_shared<MultiGroupTaskRec>();
  wrong->paramFunc = Value(42);
  EXPECT_THROW(onTaskFuncNoArgs(*wrong), FatalError);
}

TEST(MultiGroupTaskTest, IdleChannelIsRemovedAndGroupStillWorksAfterwards) {
  Executor ex(1);
  ex->free_channel_timeout_secs.store(0.3);
  ex->Start();
  Gate ran;
  ASSERT_FALSE(ex->PostTask(Value("idle"), MakeTask([&] { ran.Open(); })));
  ASSERT_TRUE(ran.Wait());
  // The cleanup writes its message after it has removed the channels, so wait for both.
  ASSERT_TRUE(WaitUntil([&] { return Peer(&*ex).channel_size().load() == 0 && !Peer(&*ex).latestcleanupmsg().Get().empty(); }));
  EXPECT_EQ(Peer(&*ex).channelMap().Size(), 0u);
  EXPECT_EQ(MaskDateTime(Peer(&*ex).latestcleanupmsg().Get()), "[<T>]清理[1]没有使用的通道");
  EXPECT_EQ(Peer(&*ex).warnmsg().Get(), "");
  EXPECT_GE(Peer(&*ex).channelPool().Idle(), 1u);

  // The group comes back in a pooled channel and runs.
  const int32_t made = Peer(&*ex).channelPool_newN().load();
  Gate ran_again;
  ASSERT_FALSE(ex->PostTask(Value("idle"), MakeTask([&] { ran_again.Open(); })));
  ASSERT_TRUE(ran_again.Wait());
  EXPECT_EQ(Peer(&*ex).channelPool_newN().load(), made);
}

TEST(MultiGroupTaskTest, ZeroTimeoutNeverRemovesChannels) {
  std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
  t->free_channel_timeout_secs.store(0);
  ASSERT_FALSE(t->PostTask(Value("g"), MakeTask([] {})));
  MultiGroupTaskChannelPtr ch = Peer(t).PickChannel();
  ASSERT_NE(ch, nullptr);
  Peer(t).doChannelWork(ch);
  ch->endWork();
  std::this_thread::sleep_for(milliseconds(20));
  Peer(t).doIdle();
  EXPECT_EQ(Peer(t).channel_size().load(), 1);
  EXPECT_TRUE(Peer(t).last_free_channel_t().IsZero());
  // With a timeout the same idle channel goes at the first pass.
  t->free_channel_timeout_secs.store(0.001);
  Peer(t).doIdle();
  EXPECT_EQ(Peer(t).channel_size().load(), 0);
  EXPECT_FALSE(Peer(t).last_free_channel_t().IsZero());
}

// A post for a group arrives while the cleanup that removed its channel is still running: it
// goes into a fresh channel and runs; nothing lands in the removed one.
TEST(MultiGroupTaskTest, PostDuringCleanupGoesToAFreshChannel) {
  Executor ex(1);
  ex->free_channel_timeout_secs.store(0.2);
  std::atomic<int> hook_posts{0};
  Gate late_ran;
  MultiGroupTask* raw = &*ex;
  Peer(&*ex).testOnChannelRemoved() = [&](const MultiGroupTaskChannelPtr& removed) {
    if (hook_posts.fetch_add(1) != 0) return;
    std::thread poster([&] { EXPECT_FALSE(raw->PostTask(Value("g"), MakeTask([&] { late_ran.Open(); }))); });
    poster.join();
    EXPECT_EQ(removed->queue_size.load(), 0);
  };
  ex->Start();
  Gate ran;
  ASSERT_FALSE(ex->PostTask(Value("g"), MakeTask([&] { ran.Open(); })));
  ASSERT_TRUE(ran.Wait());
  ASSERT_TRUE(late_ran.Wait());
  EXPECT_EQ(Peer(&*ex).warnmsg().Get(), "");
  EXPECT_TRUE(WaitUntil([&] { return Peer(&*ex).taskcnt().load() == 0; }));
}

// The dispatcher waits for work instead of looking for it every 100 ms. With no channel it
// waits without a time limit, so a task that runs after such a wait began was woken by its post;
// while a channel exists it waits only as long as the idle housekeeping allows, and once that
// has removed the idle channel it waits without a limit again.
TEST(MultiGroupTaskTest, DispatcherWaitsForPostsAndHousekeeping) {
  Executor ex(1);
  ex->free_channel_timeout_secs.store(0.3);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Duration>> waits;  // guarded by mu
  Peer(&*ex).testOnDispatcherWait() = [&](std::optional<Duration> limit) {
    std::lock_guard<std::mutex> l(mu);
    waits.push_back(limit);
    cv.notify_all();
  };
  ex->Start();
  size_t before_post;
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return !waits.empty(); }));
    EXPECT_FALSE(waits.back().has_value());
    before_post = waits.size();
  }
  Gate ran;
  ASSERT_FALSE(ex->PostTask(Value("g"), MakeTask([&] { ran.Open(); })));
  ASSERT_TRUE(ran.Wait());
  ASSERT_TRUE(WaitUntil([&] { return Peer(&*ex).channel_size().load() == 0; }));
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return !waits.back().has_value(); }));
  // Between the post and the removal every wait had a limit, none longer than the first
  // housekeeping's second.
  size_t timed = 0;
  for (size_t i = before_post; i + 1 < waits.size(); i++) {
    ASSERT_TRUE(waits[i].has_value()) << i;
    EXPECT_LE(*waits[i], Second) << i;
    timed++;
  }
  EXPECT_GE(timed, 1u);
  EXPECT_NE(Peer(&*ex).latestcleanupmsg().Get(), "");
}

// Posts keep arriving around the idle timeout while cleanups remove the group's channel again
// and again: every task runs exactly once.
TEST(MultiGroupTaskTest, NoTaskLostWhileChannelsComeAndGo) {
  Executor ex(1);
  ex->free_channel_timeout_secs.store(0.02);
  ex->Start();
  std::atomic<int> ran{0};
  const int kPosts = 30;
  const int gaps_ms[] = {10, 150, 290};
  for (int i = 0; i < kPosts; i++) {
    ASSERT_FALSE(ex->PostTask(Value("churn"), MakeTask([&] { ran.fetch_add(1); })));
    std::this_thread::sleep_for(milliseconds(gaps_ms[i % 3]));
  }
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == kPosts; })) << ran.load();
  EXPECT_EQ(Peer(&*ex).warnmsg().Get(), "");
  EXPECT_NE(Peer(&*ex).latestcleanupmsg().Get(), "");
}

// The rare case of a task getting into a channel that cleanup has just removed, forced through
// the test seam: the task is reported and never lost, and the counters stay balanced.
TEST(MultiGroupTaskTest, TaskFoundInRemovedChannel) {
  enum Mode { kFatalCallBack, kHandBack, kRunWithError };
  for (Mode mode : {kFatalCallBack, kHandBack, kRunWithError}) {
    SCOPED_TRACE(mode);
    std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
    t->WorkType.store(1);  // not started: the test drives every step itself
    // A reference id (as the cron scheduler's) shows as the address it refers to.
    const auto owner = std::make_shared<int>(7);
    const Value group = mode == kFatalCallBack ? Value(owner) : Value("g");
    char addr[32];
    std::snprintf(addr, sizeof(addr), "0x%llx", static_cast<unsigned long long>(group.Address()));
    const std::string id_text = mode == kFatalCallBack ? std::string(addr) : std::string("g");
    std::vector<std::pair<MultiGroupTaskRecPtr, std::string>> fatal;
    if (mode == kFatalCallBack) {
      t->OnFatalCallBack = [&](MultiGroupTask& owner, const MultiGroupTaskRecPtr& rec, const Error& err) {
        EXPECT_EQ(&owner, t.get());
        fatal.emplace_back(rec, err.message());
      };
    }
    ASSERT_FALSE(t->PostTask(group, MakeTask([] {})));
    MultiGroupTaskChannelPtr ch = Peer(t).PickChannel();
    ASSERT_NE(ch, nullptr);
    Peer(t).doChannelWork(ch);
    ch->endWork();

    std::atomic<int> stray_ran{0};
    std::string stray_err;
    auto stray = std::make_shared<MultiGroupTaskRec>();
    stray->groupID = group;
    stray->paramFunc = Value::Func<void()>([&] { stray_ran.fetch_add(1); });
    stray->Cb = [&](MultiGroupTaskRec& r) {
      stray_err = r.err.message();
      onTaskFuncNoArgs(r);
    };
    Peer(t).testOnChannelRemoved() = [&](const MultiGroupTaskChannelPtr& removed) {
      // What a post that passed the open check just before the mark would leave behind.
      removed->state.store(0);
      Peer(t).taskcnt().fetch_add(1);
      ASSERT_FALSE(removed->Push(stray));
      removed->state.store(1);
      if (mode == kRunWithError) t->Stop();
    };
    std::this_thread::sleep_for(milliseconds(5));
    Peer(t).cleanup(0.001);

    const std::string warn = Peer(t).warnmsg().Get();
    EXPECT_EQ(MaskDateTime(warn), "[BUG][<T>][" + id_text + "]清理完后,队列中居然还有任务:1\n");
    EXPECT_EQ(Peer(t).popcnt().load(), 2);
    switch (mode) {
      case kFatalCallBack:
        ASSERT_EQ(fatal.size(), 1u);
        EXPECT_EQ(fatal[0].first, stray);
        EXPECT_EQ(fatal[0].second, warn);
        EXPECT_EQ(Peer(t).taskcnt().load(), 0);
        EXPECT_EQ(Peer(t).channel_size().load(), 0);
        break;
      case kHandBack: {
        // Back in a live channel of its group, run there like any other task.
        EXPECT_EQ(Peer(t).taskcnt().load(), 1);
        EXPECT_EQ(Peer(t).channel_size().load(), 1);
        MultiGroupTaskChannelPtr again = Peer(t).PickChannel();
        ASSERT_NE(again, nullptr);
        EXPECT_NE(again, ch);
        Peer(t).doChannelWork(again);
        again->endWork();
        EXPECT_EQ(stray_ran.load(), 1);
        EXPECT_EQ(stray_err, "");
        EXPECT_EQ(Peer(t).taskcnt().load(), 0);
        EXPECT_EQ(Peer(t).popcnt().load(), 3);
        break;
      }
      case kRunWithError:
        EXPECT_EQ(stray_ran.load(), 1);
        EXPECT_EQ(stray_err, warn);
        EXPECT_EQ(Peer(t).taskcnt().load(), 0);
        break;
    }
  }
}

TEST(MultiGroupTaskTest, StopDuringDrainMarksRemainingTasks) {
  Executor ex(1);
  ex->Start();
  Gate first_started, stopped;
  std::vector<std::string> errs;
  std::mutex mu;
  std::atomic<int> ran{0};
  auto record = [&](MultiGroupTaskRec& r) {
    {
      std::lock_guard<std::mutex> l(mu);
      errs.push_back(r.err.message());
    }
    ran.fetch_add(1);
  };
  auto first = std::make_shared<MultiGroupTaskRec>();
  first->Cb = [&](MultiGroupTaskRec& r) {
    first_started.Open();
    stopped.Wait();
    record(r);
  };
  ASSERT_FALSE(ex->PostTask(Value("g"), first));
  for (int i = 0; i < 3; i++) {
    auto rec = std::make_shared<MultiGroupTaskRec>();
    rec->Cb = record;
    ASSERT_FALSE(ex->PostTask(Value("g"), rec));
  }
  ASSERT_TRUE(first_started.Wait());
  ex->Stop();
  stopped.Open();
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 4; }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(errs[0], "");
  for (int i = 1; i < 4; i++) EXPECT_EQ(errs[i], "[工作停止]请勿执行耗时操作");
}

TEST(MultiGroupTaskTest, ModelZeroGrowsAndRetiresNoLowerThanMinimum) {
  Executor ex(0, 3, 12);
  Peer(&*ex).config_grow_work_if_task_num().store(1);
  ex->Start();
  EXPECT_EQ(Peer(&*ex).worker_num().load(), 3);
  std::atomic<int> done{0};
  const int kGroups = 24;
  for (int g = 0; g < kGroups; g++) {
    ASSERT_FALSE(ex->PostTask(Value(static_cast<int32_t>(g)), MakeTask([&] {
      std::this_thread::sleep_for(milliseconds(100));
      done.fetch_add(1);
    })));
  }
  int32_t peak = 0;
  ASSERT_TRUE(WaitUntil([&] {
    peak = std::max(peak, Peer(&*ex).worker_num().load());
    return done.load() == kGroups;
  }));
  EXPECT_GT(peak, 3);
  EXPECT_LE(peak, 12);
  // Idle workers retire back down to the minimum, never below it.
  int32_t low = 1000;
  bool back = WaitUntil([&] {
    low = std::min(low, Peer(&*ex).worker_num().load());
    return Peer(&*ex).worker_num().load() == 3;
  });
  EXPECT_TRUE(back) << Peer(&*ex).worker_num().load();
  for (int i = 0; i < 40; i++) {
    low = std::min(low, Peer(&*ex).worker_num().load());
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(low, 3);
}

TEST(MultiGroupTaskTest, ModelZeroFixedWorkersNeitherGrowNorRetire) {
  Executor ex(0, 2, 12);
  ex->FixedWorker.store(1);
  Peer(&*ex).config_grow_work_if_task_num().store(1);
  ex->Start();
  std::atomic<int> done{0};
  for (int g = 0; g < 10; g++) {
    ASSERT_FALSE(ex->PostTask(Value(static_cast<int32_t>(g)), MakeTask([&] {
      std::this_thread::sleep_for(milliseconds(30));
      done.fetch_add(1);
    })));
  }
  int32_t peak = 0;
  ASSERT_TRUE(WaitUntil([&] {
    peak = std::max(peak, Peer(&*ex).worker_num().load());
    return done.load() == 10;
  }));
  EXPECT_EQ(peak, 2);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(Peer(&*ex).worker_num().load(), 2);
}

TEST(MultiGroupTaskTest, ReleaseChannelComplainsAboutWorkers) {
  std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
  MultiGroupTaskChannelPtr ch = t->onNewChannel();
  ch->task_current_work_cnt.store(2);
  testing::internal::CaptureStderr();
  t->releaseChannel(ch);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "releaseChannel err: task_current_work_cnt(2)");
  EXPECT_EQ(Peer(t).channelPool().Idle(), 1u);
}

TEST(MultiGroupTaskTest, SignRecordPoolMakesEmptyRecords) {
  SyncPool<MultiGroupTaskSignRec>& pool = MultiGroupTaskSignRecPool();
  std::shared_ptr<MultiGroupTaskSignRec> r = pool.Get();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->id.IsNull());
  EXPECT_TRUE(r->groupid.IsNull());
  EXPECT_FALSE(static_cast<bool>(r->cb));
  EXPECT_EQ(r->ownerPool, &pool);
  EXPECT_EQ(r->releaseflag.load(), 0);
}

}  // namespace
}  // namespace utils
