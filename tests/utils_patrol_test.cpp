/*
 * Exercises the patrol task from two sides. The first group hands command lists straight to
 * innerProcessCmd and calls innerDo on a task that was never started, so callbacks run on the
 * test's own thread and results can be read as soon as the call returns. The second group starts
 * the thread, sends commands through innerPushCmd or AddTaskOnceA1, and polls with WaitUntil,
 * since the callbacks now run concurrently; state shared with them is atomic or guarded by a
 * mutex. The last group throws from callbacks and counts crash dumps against a baseline taken
 * beforehand.
 */
#include "utils/utils_patrol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/utils_error.h"
#include "utils/utils_excep.h"
#include "utils/utils_runtime.h"
#include "tests/helpers/test_support.h"

namespace utils {
namespace {

// Duration counts nanoseconds, so 250 ms is 250 * 1000000 = 250000000 units.
constexpr int64_t kMs = 1000000;

using test_support::WaitUntil;

// The signature is part of the stored value: an add command accepts a function wrapped here and
// rejects one wrapped by Once, even though both are functions.
Value Cb(patrolcb fn) { return Value::Func<PatrolCbSig>(std::move(fn)); }
Value Once(std::function<PatrolOnceSig> fn) { return Value::Func<PatrolOnceSig>(std::move(fn)); }

// Builds the five slots of an add command in their fixed order: code, id, interval, callback,
// arguments. The argument list is wrapped in a single Value so that it fills one slot, and an
// empty list still fills it.
ValueList AddCmd(const Value& id, int64_t interval_ms, patrolcb fn, ValueList args = {}) {
  return ValueList{int32_t{kPatrolCmdAdd}, id, Duration(interval_ms * kMs), Cb(std::move(fn)), Value(std::move(args))};
}

// Keeps the order of items(), which lets tests check an item's place as well as its presence.
std::vector<Value> Ids(const PatrolTask& p) {
  std::vector<Value> out;
  for (const auto& it : p.items()) out.push_back(it->id);
  return out;
}

// ---- Commands, applied directly on an unstarted task ----

TEST(PatrolCmdTest, AddUpdateAndRemove) {
  auto p = NewPatrolTask();
  EXPECT_EQ(p->startFlag.load(), 0);
  int a = 0, b = 0;
  p->innerProcessCmd(AddCmd("a", 100, [&](const Value&, const ValueList&) { a++; }, {int32_t{1}}));
  p->innerProcessCmd(AddCmd("b", 100, [&](const Value&, const ValueList&) { b++; }));
  p->innerProcessCmd(AddCmd(int32_t{1}, 100, [](const Value&, const ValueList&) {}));
  p->innerProcessCmd(AddCmd(int64_t{1}, 100, [](const Value&, const ValueList&) {}));
  // Ids of different types are different items.
  EXPECT_EQ(Ids(*p), (std::vector<Value>{"a", "b", int32_t{1}, int64_t{1}}));

  // Updating "a" replaces interval, callback and arguments, keeps its last run and its place.
  p->innerDo();
  // Neither counted item had run before, so the 100 ms interval does not hold back this first
  // pass.
  EXPECT_EQ(a, 1);
  const Time lastRun = p->items()[0]->lastExec;
  ASSERT_FALSE(lastRun.IsZero());
  int a2 = 0;
  ValueList seenArgs;
  // The interval drops to 0 so that the checkDo below runs at once; with the old 100 ms it could
  // still be refused because lastExec is kept.
  p->innerProcessCmd(AddCmd("a", 0, [&](const Value&, const ValueList& args) {
    a2++;
    seenArgs = args;
  }, {"x", "y"}));
  EXPECT_EQ(Ids(*p), (std::vector<Value>{"a", "b", int32_t{1}, int64_t{1}}));
  EXPECT_EQ(p->items()[0]->lastExec, lastRun);
  EXPECT_EQ(p->items()[0]->minInterval, Duration(0));
  p->items()[0]->checkDo();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(a2, 1);
  EXPECT_EQ(seenArgs, (ValueList{"x", "y"}));

  // Removing an id that was never added is not an error and leaves all four items in place.
  p->innerProcessCmd({int32_t{kPatrolCmdRemove}, "missing"});
  EXPECT_EQ(p->items().size(), 4u);
  // Takes out only the int64_t item; the int32_t item with the same number stays, as the final
  // list shows.
  p->innerProcessCmd({int32_t{kPatrolCmdRemove}, int64_t{1}});
  p->innerProcessCmd({int64_t{kPatrolCmdRemove}, "b"});  // any integer kind is a code
  EXPECT_EQ(Ids(*p), (std::vector<Value>{"a", int32_t{1}}));
}

// One-off commands run inside innerProcessCmd and leave no item behind, so "kept" is alone in the
// list at the end. The call-once form passes its id and argument list to the callback, the
// run-once form a single value.
TEST(PatrolCmdTest, OneOffCommandsAndUnknownCodes) {
  auto p = NewPatrolTask();
  p->innerProcessCmd(AddCmd("kept", 0, [](const Value&, const ValueList&) {}));
  Value gotId;
  ValueList gotArgs;
  p->innerProcessCmd({int32_t{kPatrolCmdCallOnce}, "id10", Cb([&](const Value& id, const ValueList& args) {
                        gotId = id;
                        gotArgs = args;
                      }),
                      Value(ValueList{int32_t{5}})});
  EXPECT_EQ(gotId, Value("id10"));
  EXPECT_EQ(gotArgs, (ValueList{int32_t{5}}));

  Value got;
  p->innerProcessCmd({int32_t{kPatrolCmdRunOnce}, Once([&](const Value& v) { got = v; }), "v11"});
  EXPECT_EQ(got, Value("v11"));

  // An unknown code is skipped before its operands are looked at: it passes with an id and without
  // one.
  p->innerProcessCmd({int32_t{5}, "ignored"});
  p->innerProcessCmd({int32_t{5}});
  EXPECT_EQ(Ids(*p), (std::vector<Value>{"kept"}));
}

// A command must be checked in full before the item is touched. Many rows reuse the id "a" of a
// registered item, so an update that stored its interval before finding a bad callback would show
// up in the checks after the loop.
TEST(PatrolCmdTest, MalformedCommandsAreFatal) {
  auto p = NewPatrolTask();
  int ran = 0;
  p->innerProcessCmd(AddCmd("a", 100, [&](const Value&, const ValueList&) { ran++; }, {int32_t{1}}));
  const Value okCb = Cb([](const Value&, const ValueList&) {});
  // Has the right signature but holds no target, so a check of the type alone would let it
  // through.
  const Value emptyCb = Cb(patrolcb());
  // Differs from the registered 100 ms, which makes a half-applied update visible.
  const Value interval = Duration(5 * kMs);
  const Value args = ValueList{};
  struct Case {
    const char* name;
    ValueList cmd;
  };
  // Codes are written as plain numbers here: 0 adds, 1 removes, 10 calls once, 11 runs once. Apart
  // from the first two rows, each has a valid code and breaks one rule about what follows it.
  const Case cases[] = {
      {"empty", {}},
      {"code not an integer", {"0", "a"}},
      {"add without id", {int32_t{0}}},
      {"add without values", {int32_t{0}, "a"}},
      {"interval not a duration", {int32_t{0}, "a", int64_t{5}, okCb, args}},
      {"callback not a function", {int32_t{0}, "a", interval, "cb", args}},
      {"callback of another signature", {int32_t{0}, "a", interval, Once([](const Value&) {}), args}},
      {"empty callback", {int32_t{0}, "a", interval, emptyCb, args}},
      {"arguments not a list", {int32_t{0}, "a", interval, okCb, int32_t{1}}},
      {"remove without id", {int32_t{1}}},
      {"call once without arguments", {int32_t{10}, "a", okCb}},
      {"call once with a non-function", {int32_t{10}, "a", int32_t{3}, args}},
      {"run once without value", {int32_t{11}, Once([](const Value&) {})}},
      {"run once with a non-function", {int32_t{11}, okCb, int32_t{1}}},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(p->innerProcessCmd(c.cmd), FatalError) << c.name;
  }
  // The failed updates left the item as it was.
  ASSERT_EQ(p->items().size(), 1u);
  EXPECT_EQ(p->items()[0]->minInterval, Duration(100 * kMs));
  EXPECT_EQ(p->items()[0]->args, (ValueList{int32_t{1}}));
  // Shows that the callback survived too: okCb would not have raised the counter.
  p->innerDo();
  EXPECT_EQ(ran, 1);
}

// Drives one item by hand with an interval of 3600 s and moves lastExec to either side of it.
// Three of the five checks run the callback: the first ever, the one 3700 s after the last run,
// and the one with interval 0.
TEST(PatrolCmdTest, CheckDoHonoursTheMinimumInterval) {
  int runs = 0;
  patrolItem it;
  it.id = "x";
  it.cb = [&](const Value& id, const ValueList&) {
    EXPECT_EQ(id, Value("x"));
    runs++;
  };
  // The interval is far longer than any pause a loaded machine puts between setting lastExec and
  // checking it, so the checks below cannot change their answer while they run.
  it.minInterval = Duration(3600 * 1000 * kMs);
  // Never run yet: runs at once.
  EXPECT_TRUE(it.checkDo());
  EXPECT_FALSE(it.lastExec.IsZero());
  EXPECT_FALSE(it.checkDo());
  // 3000 s since the last run is 600 s short of the interval.
  it.lastExec = Now().Add(Duration(-3000 * 1000 * kMs));
  EXPECT_FALSE(it.checkDo());
  // 3700 s is 100 s past the interval, so the item is due.
  it.lastExec = Now().Add(Duration(-3700 * 1000 * kMs));
  Time before = Now();
  EXPECT_TRUE(it.checkDo());
  // A run stamps lastExec afresh, replacing the time set by hand above.
  EXPECT_FALSE(it.lastExec.Before(before));
  it.minInterval = Duration(0);
  EXPECT_TRUE(it.checkDo());
  EXPECT_EQ(runs, 3);
}

TEST(PatrolCmdTest, InnerDoVisitsItemsInOrder) {
  auto p = NewPatrolTask();
  std::vector<int> order;
  for (int i = 0; i < 3; i++) {
    // The index is captured by value because the callback outlives the loop iteration.
    p->innerProcessCmd(AddCmd(int32_t{i}, 0, [&order, i](const Value&, const ValueList&) { order.push_back(i); }));
  }
  p->innerDo();
  p->innerDo();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0, 1, 2}));
}

// Getting the shared task must not start its thread. The list is empty only as long as other tests
// in the same process work on tasks of their own from NewPatrolTask.
TEST(PatrolCmdTest, ProcessWideInstanceIsMadeUnstarted) {
  PatrolTask& a = PatrolTaskInstance();
  EXPECT_EQ(&a, &PatrolTaskInstance());
  EXPECT_EQ(a.startFlag.load(), 0);
  EXPECT_TRUE(a.items().empty());
}

// ---- The patrol thread ----

class PatrolThreadTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so a started thread is stopped on an early return. The
  // pointer is null when a test never called Start.
  void TearDown() override {
    if (p_) p_->Stop();
  }
  PatrolTask& Start() {
    p_ = NewPatrolTask();
    p_->CheckStart();
    p_->CheckStart();  // a second call starts nothing
    EXPECT_EQ(p_->startFlag.load(), 1);
    return *p_;
  }
  // Owns the task behind the reference that Start returns, so that reference is good for the whole
  // test body.
  std::shared_ptr<PatrolTask> p_;
};

TEST_F(PatrolThreadTest, ItemsAndOneOffFunctionsRunOnThePatrolThread) {
  PatrolTask& p = Start();
  std::mutex mu;
  std::vector<uint64_t> threads;  // guarded by mu
  std::atomic<int> fast{0};
  ASSERT_TRUE(p.innerPushCmd(AddCmd("fast", 0, [&](const Value&, const ValueList&) {
    std::lock_guard<std::mutex> l(mu);
    threads.push_back(GetCurrentRoutineID());
    fast++;
  })));
  std::atomic<int> once{0};
  ASSERT_TRUE(p.AddTaskOnceA1(
      [&](const Value& v) {
        std::lock_guard<std::mutex> l(mu);
        threads.push_back(GetCurrentRoutineID());
        once += *v.Get<int32_t>();
      },
      int32_t{7}));
  // The argument 7 is added once, so a sum of 7 shows both that it arrived and that the function
  // has run.
  EXPECT_TRUE(WaitUntil([&] { return fast.load() >= 3 && once.load() == 7; }));
  // The "fast" item is still running and appending, so the ids may be read only under the lock.
  std::lock_guard<std::mutex> l(mu);
  ASSERT_FALSE(threads.empty());
  for (uint64_t t : threads) EXPECT_EQ(t, threads[0]);
  EXPECT_NE(threads[0], GetCurrentRoutineID());
}

TEST_F(PatrolThreadTest, RunsNoSoonerThanTheMinimumInterval) {
  PatrolTask& p = Start();
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> starts;  // guarded by mu
  ASSERT_TRUE(p.innerPushCmd(AddCmd("slow", 250, [&](const Value&, const ValueList&) {
    std::lock_guard<std::mutex> l(mu);
    starts.push_back(std::chrono::steady_clock::now());
  })));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return starts.size() >= 4;
  }));
  std::lock_guard<std::mutex> l(mu);
  // Four starts give at least three gaps, each of which must be 250 ms or more.
  for (size_t i = 1; i < starts.size(); i++) {
    EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(250)) << i;
  }
}

// Parks the patrol thread inside a one-off function and fills the queue behind it. The queue holds
// 128 commands, so 128 sends return and the next one blocks until the thread takes a command out.
TEST_F(PatrolThreadTest, The129thCommandWaitsWhileThePatrolThreadIsBusy) {
  PatrolTask& p = Start();
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false, release = false;  // guarded by mu
  ASSERT_TRUE(p.AddTaskOnceA1(
      [&](const Value&) {
        std::unique_lock<std::mutex> l(mu);
        busy = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      },
      Value()));
  {
    std::unique_lock<std::mutex> l(mu);
    // Once busy is set, the parking command has left the queue. Sending earlier could find it
    // still occupying a slot, and then only 127 sends would fit.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return busy; }));
  }
  std::atomic<int> ran{0};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < 129; i++) {
      p.AddTaskOnceA1([&](const Value&) { ran++; }, Value());
      // Counted after the call returns, so a blocked send leaves the count at 128.
      sent++;
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return sent.load() == 128; }));
  // WaitUntil returns as soon as 128 is reached; this pause gives a wrongly accepted 129th send
  // time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sent.load(), 128) << "the 129th command did not wait";
  EXPECT_EQ(ran.load(), 0);
  {
    // Must come before the join: the sender is blocked in its last send and can finish only when
    // the patrol thread drains the queue again.
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  sender.join();
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 129; }));
}

// The first command is seen to run before Stop, so the refusal afterwards comes from the stop
// alone. TearDown then calls Stop again, which must therefore be harmless on a stopped task.
TEST_F(PatrolThreadTest, StopRefusesLaterCommands) {
  PatrolTask& p = Start();
  std::atomic<int> ran{0};
  ASSERT_TRUE(p.AddTaskOnceA1([&](const Value&) { ran++; }, Value()));
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
  p.Stop();
  EXPECT_FALSE(p.AddTaskOnceA1([&](const Value&) { ran++; }, Value()));
}

// A failure on the patrol thread writes a crash dump; keep it out of the build tree.
class PatrolFailureTest : public PatrolThreadTest {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so nothing fails on purpose outside
  // the scratch directory.
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
  test_support::InScratchDir scratch_{"patrol_test"};
};

// A failing item is reported once per run, counts as run (it waits its interval), and the items
// after it in the list still run on the same pass.
TEST_F(PatrolFailureTest, AFailingItemWaitsItsIntervalAndDoesNotStopTheOthers) {
  auto p = NewPatrolTask();
  std::atomic<int> failing{0}, after{0};
  p->innerProcessCmd(AddCmd("failing", 3600 * 1000, [&](const Value&, const ValueList&) {
    failing++;
    throw std::runtime_error("patrol item failed");
  }));
  p->innerProcessCmd(AddCmd("after", 0, [&](const Value&, const ValueList&) { after++; }));
  // The counter covers the whole process, so tests compare with a baseline instead of expecting an
  // absolute number.
  const int32_t dumps = PanicDumpCount();
  // Pass one runs both items and the exception stays inside innerDo. Passes two and three skip
  // "failing", whose hour has not passed, and run "after": 1 and 3 runs, one dump.
  for (int pass = 0; pass < 3; pass++) p->innerDo();
  EXPECT_EQ(failing.load(), 1);
  EXPECT_EQ(after.load(), 3);
  EXPECT_EQ(PanicDumpCount(), dumps + 1);
  EXPECT_FALSE(p->items()[0]->lastExec.IsZero());
}

TEST_F(PatrolFailureTest, LoopStartsAgainAfterAFailureKeepingItemsAndCommands) {
  PatrolTask& p = Start();
  const int32_t dumps = PanicDumpCount();
  std::atomic<int> ticks{0};
  ASSERT_TRUE(p.innerPushCmd(AddCmd("item", 0, [&](const Value&, const ValueList&) { ticks++; })));
  ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 1; }));
  // The failing command, then more commands than the queue holds: none may wait for ever.
  std::atomic<int> ran{0};
  ASSERT_TRUE(p.AddTaskOnceA1([](const Value&) { throw std::runtime_error("patrol command failed"); }, Value()));
  // Pushing does not check the shape, so this returns true; the command fails only when the patrol
  // thread processes it.
  ASSERT_TRUE(p.innerPushCmd({int32_t{kPatrolCmdAdd}, "bad"}));  // malformed: fails too
  // 200 is more than the 128 commands the queue holds, so these pushes can all return only if the
  // loop resumes draining after the failures.
  for (int i = 0; i < 200; i++) ASSERT_TRUE(p.AddTaskOnceA1([&](const Value&) { ran++; }, Value()));
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 200; }));
  // One dump for the throwing function and one for the malformed command.
  EXPECT_TRUE(WaitUntil([&] { return PanicDumpCount() == dumps + 2; }));
  // The item registered before the failures still runs.
  const int before = ticks.load();
  EXPECT_TRUE(WaitUntil([&] { return ticks.load() >= before + 2; }));
  EXPECT_EQ(p.startFlag.load(), 1);
}

}  // namespace
}  // namespace utils
