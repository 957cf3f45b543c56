/*
 * Checks one task group's queue together with its count of claimed work slots. Tasks enter through
 * Push and leave through Pop, while a worker separately claims a slot with tryBeginWork, drains,
 * and returns the slot with endWork. The two sides meet in queue_size, since a claim is refused
 * when nothing is queued. An idle channel can be retired with tryMarkCleanup, after which Push
 * refuses until reset gives it a new id. Debug mode is shared by the whole process and must be on
 * before a channel is built if that channel is to record a history.
 */
#include "utils/utils_multi_group_task_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/initial.h"
#include "utils/utils_runtime.h"
#include "utils/utils_strings.h"

namespace utils {
namespace {

// Runs each test with a known debug mode and restores the process-wide switch afterwards.
class ChannelTest : public ::testing::Test {
 protected:
  // Has to run before a test builds its channel: the constructor consults the switch to decide
  // whether entryInfo exists, so a mode left on would break the nullptr check in NewChannel.
  void SetUp() override { saved_ = DebugMode.load(); DebugMode.store(0); }
  void TearDown() override { DebugMode.store(saved_); }

  // The number is the record's sole argument, which lets the drain test check the order by reading
  // Args[0]. CallStack stays empty, as the refused-push tests need.
  static MultiGroupTaskRecPtr Rec(int32_t n) {
    auto r = std::make_shared<MultiGroupTaskRec>();
    r->Args = {n};
    return r;
  }

  // The constructor leaves the id null, so reset supplies it. Reset leaves max_queue_size alone,
  // and the limit given here stays in force.
  static std::unique_ptr<multi_group_task_channel> Channel(const Value& id, int32_t max_queue) {
    auto ch = std::make_unique<multi_group_task_channel>(max_queue);
    ch->reset(id);
    return ch;
  }

 private:
  int32_t saved_ = 0;
};

TEST_F(ChannelTest, NewChannel) {
  multi_group_task_channel ch(8192);
  EXPECT_EQ(ch.state.load(), 0);
  EXPECT_EQ(ch.task_current_work_cnt.load(), 0);
  // One slot by default: the tasks of a group are drained by one worker at a time unless the limit
  // is changed.
  EXPECT_EQ(ch.work_max_cnt.load(), 1);
  EXPECT_EQ(ch.push_cnt.load(), 0u);
  EXPECT_EQ(ch.queue_size.load(), 0);
  EXPECT_EQ(ch.max_queue_size.load(), 8192);
  EXPECT_EQ(ch.push_err_n.load(), 0);
  EXPECT_TRUE(ch.id().IsNull());
  EXPECT_TRUE(ch.last_activity().IsZero());
  EXPECT_TRUE(ch.last_push_T().IsZero());
  EXPECT_TRUE(ch.last_pop_T().IsZero());
  EXPECT_TRUE(ch.last_exec_start_T().IsZero());
  EXPECT_EQ(ch.last_push_task(), nullptr);
  EXPECT_EQ(ch.last_push_fail_task(), nullptr);
  EXPECT_EQ(ch.entryInfo, nullptr);
  ASSERT_NE(ch.dataQueue, nullptr);

  DebugMode.store(1);
  multi_group_task_channel dbg(10);
  ASSERT_NE(dbg.entryInfo, nullptr);
  EXPECT_EQ(dbg.entryInfo->MaxSize(), 20);
}

TEST_F(ChannelTest, PushPopInOrder) {
  auto ch = Channel("g", 10);
  EXPECT_EQ(ch->Pop(), nullptr);
  // A Pop that finds nothing leaves the time untouched, so last_pop_T tells when a task was really
  // taken.
  EXPECT_TRUE(ch->last_pop_T().IsZero());
  std::vector<MultiGroupTaskRecPtr> recs = {Rec(1), Rec(2), Rec(3)};
  for (const auto& r : recs) EXPECT_FALSE(ch->Push(r));
  EXPECT_EQ(ch->queue_size.load(), 3);
  EXPECT_EQ(ch->push_cnt.load(), 3u);
  EXPECT_EQ(ch->last_push_task(), recs[2]);
  EXPECT_FALSE(ch->last_push_T().IsZero());
  // Compares pointers: the very record that was pushed comes back, not a copy.
  for (const auto& r : recs) EXPECT_EQ(ch->Pop(), r);
  EXPECT_EQ(ch->Pop(), nullptr);
  EXPECT_EQ(ch->queue_size.load(), 0);
  EXPECT_FALSE(ch->last_pop_T().IsZero());
}

TEST_F(ChannelTest, QueueLimit) {
  struct Case {
    int32_t max;
    int accepted;
  };
  // A queue limit of 0 means no room at all, unlike work_max_cnt, where 0 lifts the limit.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{3, 3}}) {
    auto ch = Channel("g", c.max);
    for (int i = 0; i < c.accepted; i++) EXPECT_FALSE(ch->Push(Rec(i))) << c.max;
    auto refused = Rec(99);
    Error err = ch->Push(refused);
    ASSERT_TRUE(err) << c.max;
    EXPECT_EQ(err.message(), Sprintf("队列[g]超过堆积数量[%d]！", c.max));
    // A refusal leaves queue_size and push_cnt as they were; it shows in push_err_n and
    // last_push_fail_task instead.
    EXPECT_EQ(ch->queue_size.load(), c.accepted);
    EXPECT_EQ(ch->push_err_n.load(), 1);
    EXPECT_EQ(ch->push_cnt.load(), static_cast<uint32_t>(c.accepted));
    EXPECT_EQ(ch->last_push_fail_task(), refused);
    EXPECT_TRUE(refused->CallStack.empty()) << "no stack outside debug mode";
    // With a limit of 0 there is nothing to pop. With 3, the size goes from 3 to 2 and back to 3,
    // so the second push is refused again.
    if (c.accepted > 0) {
      // One pop makes room for exactly one more.
      ASSERT_NE(ch->Pop(), nullptr);
      EXPECT_FALSE(ch->Push(Rec(100)));
      EXPECT_TRUE(ch->Push(Rec(101)));
      EXPECT_EQ(ch->queue_size.load(), c.accepted);
    }
  }
}

TEST_F(ChannelTest, RefusedPushCarriesStackInDebugMode) {
  DebugMode.store(1);
  // A limit of 0 makes the very first push fail, with no need to fill the queue.
  auto ch = Channel("g", 0);
  auto r = Rec(1);
  ASSERT_TRUE(ch->Push(r));
  EXPECT_FALSE(r->CallStack.empty());
  // Push runs under its group's map entry lock: it may capture frames but must not spell them
  // out (which can start a child process) until someone reads the text.
  EXPECT_FALSE(r->CallStack.formatted());
  // Reading str() is what formats the stack, so the formatted() check above has to come first.
  // Here rfind with position 0 is a starts-with test.
  EXPECT_EQ(r->CallStack.str().rfind("[", 0), 0u) << r->CallStack.str();
  EXPECT_TRUE(r->CallStack.formatted());
  auto posted = Rec(2);
  // A stack the poster has already set must survive the refusal; Push fills in an empty one only.
  posted->CallStack = "[2024-01-01 00:00:00]posted here";
  ASSERT_TRUE(ch->Push(posted));
  EXPECT_EQ(posted->CallStack, "[2024-01-01 00:00:00]posted here");
}

TEST_F(ChannelTest, WorkSlots) {
  auto ch = Channel("g", 100);
  // Nothing queued: no claim, even with every slot free.
  EXPECT_FALSE(ch->tryBeginWork());
  EXPECT_FALSE(ch->needWorker());
  ch->Push(Rec(1));
  EXPECT_TRUE(ch->needWorker());
  // Claiming a slot takes no task off the queue, so the single record pushed above serves all the
  // claims up to the Pop at the end.
  EXPECT_TRUE(ch->tryBeginWork());
  EXPECT_FALSE(ch->needWorker());
  EXPECT_FALSE(ch->tryBeginWork());
  EXPECT_EQ(ch->task_current_work_cnt.load(), 1);
  EXPECT_TRUE(ch->endWork());
  EXPECT_TRUE(ch->tryBeginWork());
  EXPECT_TRUE(ch->endWork());

  // The limit is read at claim time, so a new value works without a reset. With one of two slots
  // taken a worker is still wanted; with both taken, none is.
  ch->work_max_cnt.store(2);
  EXPECT_TRUE(ch->tryBeginWork());
  EXPECT_TRUE(ch->needWorker());
  EXPECT_TRUE(ch->tryBeginWork());
  EXPECT_FALSE(ch->tryBeginWork());
  EXPECT_FALSE(ch->needWorker());
  ch->endWork();
  ch->endWork();

  // No limit: every claim succeeds while tasks are queued, and nobody is asked for.
  ch->work_max_cnt.store(0);
  for (int i = 0; i < 50; i++) EXPECT_TRUE(ch->tryBeginWork());
  EXPECT_EQ(ch->task_current_work_cnt.load(), 50);
  EXPECT_FALSE(ch->needWorker());
  // Removing the only task makes the next claim fail although no limit applies: the queue check
  // holds whatever work_max_cnt says.
  ch->Pop();
  EXPECT_FALSE(ch->tryBeginWork());
}

TEST_F(ChannelTest, EndWorkSetsLastActivityWhenIdle) {
  auto ch = Channel("g", 10);
  ch->Push(Rec(1));
  // Two slots are needed to tell the releases apart: 2 to 1 must not stamp last_activity, 1 to 0
  // must.
  ch->work_max_cnt.store(2);
  ASSERT_TRUE(ch->tryBeginWork());
  ASSERT_TRUE(ch->tryBeginWork());
  ch->endWork();
  EXPECT_TRUE(ch->last_activity().IsZero());
  Time before = Now();
  ch->endWork();
  // Written as "not before" so that two equal clock readings also pass.
  EXPECT_FALSE(ch->last_activity().Before(before));
}

TEST_F(ChannelTest, UnmatchedEndWorkReportsWithoutHistory) {
  auto ch = Channel("g1", 10);
  ::testing::internal::CaptureStderr();
  // Releasing without a claim takes the count from 0 to -1, which triggers the report. The channel
  // was built with debug mode off, so there is no history to append.
  EXPECT_TRUE(ch->endWork());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[BUG][g1]endWork cnt err:-1, (-1)\r\n");
  EXPECT_EQ(ch->task_current_work_cnt.load(), -1);
  // The count is not repaired: a following claim still sees it.
  ch->Push(Rec(1));
  EXPECT_TRUE(ch->tryBeginWork());
  EXPECT_EQ(ch->task_current_work_cnt.load(), 0);
}

TEST_F(ChannelTest, UnmatchedEndWorkReportsHistoryInDebugMode) {
  DebugMode.store(1);
  auto ch = Channel("g1", 10);
  ch->Push(Rec(1));
  // History lines carry the id of the calling thread, so the id is taken on the thread that makes
  // the claims.
  const uint64_t tid = GetCurrentRoutineID();
  ASSERT_TRUE(ch->tryBeginWork());
  ch->endWork();
  ::testing::internal::CaptureStderr();
  ch->endWork();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The faulty release is itself the last history line, so it must be recorded before the report
  // is put together.
  std::string history = Sprintf("+[%d]tryBeginWork :1 (1)\r\n", tid) + Sprintf("-[%d]endWork : 1 -> 0 (0)\r\n", tid) +
                        Sprintf("-[%d]endWork : 0 -> -1 (-1)\r\n", tid);
  EXPECT_EQ(err, "[BUG][g1]endWork cnt err:-1, (-1), debuginfo \n " + history + "\r\n");
}

TEST_F(ChannelTest, HistoryKeepsLatest20) {
  DebugMode.store(1);
  auto ch = Channel("g", 10);
  ch->Push(Rec(1));
  // Fifteen rounds write 30 lines and the claim after the loop one more; of these 31 the oldest 11
  // are dropped.
  for (int i = 0; i < 15; i++) {
    ASSERT_TRUE(ch->tryBeginWork());
    ch->endWork();
  }
  // A refused claim (slot taken) writes no line.
  ASSERT_TRUE(ch->tryBeginWork());
  EXPECT_FALSE(ch->tryBeginWork());
  std::vector<std::string> lines;
  // Range goes from oldest to newest and continues while the callback returns true, so
  // lines.back() is the latest entry.
  ch->entryInfo->Range([&](const ValueList& e) {
    EXPECT_EQ(e.size(), 1u);
    lines.push_back(e[0].ToString());
    return true;
  });
  ASSERT_EQ(lines.size(), 20u);
  const uint64_t tid = GetCurrentRoutineID();
  EXPECT_EQ(lines.back(), Sprintf("+[%d]tryBeginWork :1 (1)", tid));
  EXPECT_EQ(lines[lines.size() - 2], Sprintf("-[%d]endWork : 1 -> 0 (0)", tid));

  // Outside debug mode nothing more is written, even to a channel that has a history.
  DebugMode.store(0);
  // The length stays at 20 even when a full history gains a line, so the check of the last line is
  // the one that proves nothing was written.
  ch->endWork();
  EXPECT_EQ(ch->entryInfo->Len(), 20);
  std::string last;
  ch->entryInfo->Range([&](const ValueList& e) {
    last = e[0].ToString();
    return true;
  });
  EXPECT_EQ(last, Sprintf("+[%d]tryBeginWork :1 (1)", tid));
}

TEST_F(ChannelTest, TryMarkCleanup) {
  const Time last = Time::Date(2024, 3, 5, 7, 0, 0, 0, Local());
  struct Case {
    const char* name;
    bool zeroLast;
    Duration idle;
    bool queued;
    bool working;
    bool want;
  };
  // Durations count nanoseconds, so this is one second, while tryMarkCleanup takes its timeout in
  // whole seconds.
  const Duration s = Duration(1000000000);
  const Case cases[] = {
      {"idle exactly the timeout", false, s * 120, false, false, false},
      {"idle a nanosecond longer", false, s * 120 + Duration(1), false, false, true},
      {"idle much longer", false, s * 3600, false, false, true},
      {"idle shorter", false, s * 119, false, false, false},
      {"never active", true, s * 3600, false, false, false},
      {"task queued", false, s * 3600, true, false, false},
      {"worker active", false, s * 3600, false, true, false},
  };
  for (const Case& c : cases) {
    auto ch = Channel("g", 10);
    if (c.queued) ch->Push(Rec(1));
    // The count is stored directly because tryBeginWork needs a queued task, and that task alone
    // would already prevent the mark.
    if (c.working) ch->task_current_work_cnt.store(1);
    // Left at zero, the time means "never active"; taken as a real time it would make a fresh
    // channel look long idle.
    if (!c.zeroLast) ch->set_last_activity(last);
    EXPECT_EQ(ch->tryMarkCleanup(120, last.Add(c.idle)), c.want) << c.name;
    EXPECT_EQ(ch->state.load(), c.want ? 1 : 0) << c.name;
  }
}

TEST_F(ChannelTest, MarkedChannelRefusesUntilReset) {
  auto ch = Channel("g", 10);
  // Places the last activity 200 seconds back, beyond the timeout of 120. The LL suffix matters:
  // 200000000000 does not fit in 32 bits.
  ch->set_last_activity(Now().Add(Duration(-1000000000LL * 200)));
  ASSERT_TRUE(ch->tryMarkCleanup(120));
  // Already marked: a second mark fails.
  EXPECT_FALSE(ch->tryMarkCleanup(120));
  Error err = ch->Push(Rec(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "队列[g]被标记为不可用,请重新进行压入！");
  // A refusal because of the mark counts as a push error just like a full queue, and nothing is
  // queued.
  EXPECT_EQ(ch->push_err_n.load(), 1);
  EXPECT_EQ(ch->queue_size.load(), 0);
  EXPECT_EQ(ch->push_cnt.load(), 0u);

  ch->work_max_cnt.store(3);
  ch->reset("h");
  EXPECT_EQ(ch->state.load(), 0);
  EXPECT_EQ(ch->push_err_n.load(), 0);
  EXPECT_EQ(ch->id(), Value("h"));
  EXPECT_EQ(ch->work_max_cnt.load(), 3);  // kept
  EXPECT_FALSE(ch->Push(Rec(2)));
  EXPECT_EQ(ch->queue_size.load(), 1);
}

TEST_F(ChannelTest, ResetClearsCounters) {
  auto ch = Channel("g", 1);
  ch->Push(Rec(1));
  ch->Push(Rec(2));  // refused
  ch->work_max_cnt.store(0);
  ch->tryBeginWork();
  ch->reset("g2");
  EXPECT_EQ(ch->state.load(), 0);
  EXPECT_EQ(ch->task_current_work_cnt.load(), 0);
  EXPECT_EQ(ch->push_cnt.load(), 0u);
  EXPECT_EQ(ch->queue_size.load(), 0);
  EXPECT_EQ(ch->push_err_n.load(), 0);
  EXPECT_EQ(ch->max_queue_size.load(), 1);
  // Reset clears the counters but keeps the record of the last pushed task.
  EXPECT_NE(ch->last_push_task(), nullptr);
}

TEST_F(ChannelTest, StringIsExactJson) {
  auto ch = Channel("g1", 10);
  ch->Push(Rec(1));
  ch->Push(Rec(2));
  ch->Push(Rec(3));
  ASSERT_TRUE(ch->tryBeginWork());
  // The claim shows in current-work-n while remain is still 3, because nothing has been popped.
  EXPECT_EQ(ch->String(), R"({"id":"g1","current-work-n":1,"max-allow-work-n":1,"remain":3,"push-err-n":0})");

  struct Case {
    const char* name;
    Value id;
    std::string wantPrefix;
  };
  const std::string forty(40, 'x');
  std::string chinese40;
  // This character takes three bytes in UTF-8, so a cut after 32 bytes would split the eleventh
  // one. The expected text keeps 32 whole characters, 96 bytes.
  for (int i = 0; i < 40; i++) chinese40 += "组";
  std::string chinese32;
  for (int i = 0; i < 32; i++) chinese32 += "组";
  const Case cases[] = {
      {"40 characters cut to 32", Value(forty), "{\"id\":\"" + std::string(32, 'x') + "\","},
      {"cut by code points", Value(chinese40), "{\"id\":\"" + chinese32 + "\","},
      {"empty id text", Value(""), "{\"current-work-n\":"},
      {"number id", Value(int32_t{42}), "{\"id\":\"42\","},
      {"quote in id is escaped", Value("a\"b"), "{\"id\":\"a\\\"b\","},
  };
  for (const Case& c : cases) {
    auto x = Channel(c.id, 10);
    std::string s = x->String();
    EXPECT_EQ(s.substr(0, c.wantPrefix.size()), c.wantPrefix) << c.name << ": " << s;
    const std::string tail = "\"push-err-n\":0}";
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail) << c.name;
  }
}

// Many threads race for the slots; no more than the limit may ever hold one at once.
TEST_F(ChannelTest, ClaimsRacingForTheLastSlot) {
  for (int32_t limit : {1, 3}) {
    auto ch = Channel("g", 10);
    ch->work_max_cnt.store(limit);
    ch->Push(Rec(1));
    std::atomic<int32_t> holders{0};
    std::atomic<int32_t> maxHolders{0};
    std::atomic<int32_t> claims{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5000; i++) {
          // A failed claim uses up its iteration, so the number of claims varies from run to run
          // and the test asks only that it is above zero.
          if (!ch->tryBeginWork()) continue;
          claims++;
          int32_t h = holders.fetch_add(1) + 1;
          int32_t m = maxHolders.load();
          // Raises the maximum without a lock: a failed exchange reloads m, and the loop stops
          // once h is stored or another thread has stored at least as much.
          while (h > m && !maxHolders.compare_exchange_weak(m, h)) {
          }
          // Must come before endWork. In the other order a new holder could be counted while this
          // one still is, and the limit would seem broken.
          holders.fetch_sub(1);
          ch->endWork();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(maxHolders.load(), limit);
    EXPECT_GT(claims.load(), 0);
    EXPECT_EQ(ch->task_current_work_cnt.load(), 0);
  }
}

// Posters and drainers in parallel, one slot: every task is taken exactly once and in order.
TEST_F(ChannelTest, DrainsInPostingOrderUnderConcurrency) {
  DebugMode.store(1);  // history lines on every claim, under the race detector too
  // The limit is far above kTasks, so no push is refused even if the drainers lag behind.
  auto ch = Channel("g", 100000);
  constexpr int kTasks = 4000;
  std::atomic<bool> posted{false};
  std::atomic<int32_t> draining{0};
  std::vector<int32_t> order;  // written only by the slot holder
  std::atomic<int> taken{0};
  std::thread poster([&] {
    for (int32_t i = 0; i < kTasks; i++) ASSERT_FALSE(ch->Push(Rec(i)));
    posted = true;
  });
  std::vector<std::thread> drainers;
  for (int t = 0; t < 3; t++) {
    drainers.emplace_back([&] {
      // Ends on the number taken, not on an empty queue, since the queue may run empty while the
      // poster is still at work.
      while (taken.load() < kTasks) {
        // Fails both when another drainer holds the slot and when nothing is queued; either way
        // the thread yields and tries again.
        if (!ch->tryBeginWork()) {
          std::this_thread::yield();
          continue;
        }
        // fetch_add returns the old value, so 0 means no other drainer was inside.
        EXPECT_EQ(draining.fetch_add(1), 0);
        // Drains until Pop returns null. A task posted after that is picked up by a later claim,
        // because the outer loop goes on.
        while (MultiGroupTaskRecPtr r = ch->Pop()) {
          order.push_back(*r->Args[0].Get<int32_t>());
          taken++;
        }
        draining.fetch_sub(1);
        ch->endWork();
      }
    });
  }
  poster.join();
  for (auto& t : drainers) t.join();
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  // Equal size and matching positions together show that no task was lost, repeated or overtaken.
  for (int32_t i = 0; i < kTasks; i++) ASSERT_EQ(order[i], i);
  EXPECT_EQ(ch->queue_size.load(), 0);
  EXPECT_EQ(ch->task_current_work_cnt.load(), 0);
  EXPECT_EQ(ch->push_cnt.load(), static_cast<uint32_t>(kTasks));
}

}  // namespace
}  // namespace utils
