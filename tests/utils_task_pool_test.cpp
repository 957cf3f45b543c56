#include "utils/utils_task_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/utils_excep.h"
#include "utils/utils_runtime.h"
#include "tests/helpers/test_support.h"

namespace utils {
namespace {

using test_support::WaitUntil;

// A gate that blocked task functions wait on until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(l, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;   // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

std::shared_ptr<TaskPool> StartedPool(int64_t cap, int32_t min, int32_t max) {
  auto p = NewTaskPool(cap);
  p->WorkMin.store(min);
  p->WorkMax.store(max);
  p->RunMinWorkers();
  return p;
}

// Keeps the counted workers at `want` for a moment after reaching it.
void ExpectSettlesAt(TaskPool& p, int32_t want) {
  EXPECT_TRUE(WaitUntil([&] { return p.WorkN.load() == want; })) << "WorkN " << p.WorkN.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(p.WorkN.load(), want);
}

TEST(TaskPoolTest, MakeVarsBuildsTheTwoValueItem) {
  int called = 0;
  ValueList item = MakeVars([&](TaskWorker*, const ValueList& a) { called += static_cast<int>(a.size()); },
                            {int32_t{1}, "x"});
  ASSERT_EQ(item.size(), 2u);
  const auto* fn = item[0].AsFunc<void(TaskWorker*, const ValueList&)>();
  ASSERT_NE(fn, nullptr);
  ASSERT_NE(item[1].List(), nullptr);
  (*fn)(nullptr, *item[1].List());
  EXPECT_EQ(called, 2);
}

TEST(TaskPoolTest, NewPoolIsEmpty) {
  auto p = NewTaskPool(7);
  EXPECT_EQ(p->maxCache, 7);
  EXPECT_EQ(p->taskChan.capacity(), 7u);
  EXPECT_EQ(p->WorkN.load(), 0);
  EXPECT_EQ(p->GetTaskNum(), 0);
  EXPECT_EQ(p->Terminated.load(), 0);
  // A pool without workers closes at once, also twice.
  p->Close();
  p->Close();
  EXPECT_EQ(p->Terminated.load(), 1);
  EXPECT_FALSE(p->PostTask([](TaskWorker*, const ValueList&) {}, {}));
  EXPECT_EQ(NewTaskPool(-3)->taskChan.capacity(), 0u);
}

TEST(TaskPoolTest, RunMinWorkersStartsOneMoreThanTheMinimum) {
  struct Case {
    int32_t min, max, want;
  };
  for (Case c : {Case{20, 128, 21}, Case{20, 5, 5}, Case{0, 4, 1}}) {
    auto p = StartedPool(100, c.min, c.max);
    ExpectSettlesAt(*p, c.want);
    p->Close();
    EXPECT_EQ(p->WorkN.load(), 0);
    EXPECT_EQ(p->closeW.Count(), 0);
  }
}

TEST(TaskPoolTest, RunsPostedFunctionsOnWorkers) {
  auto p = StartedPool(100, 2, 4);
  std::atomic<int64_t> sum{0};
  std::atomic<int> wrongWorker{0};
  const uint64_t me = GetCurrentRoutineID();
  for (int32_t i = 1; i <= 1000; i++) {
    bool ok = p->PostTask(
        [&, pool = p.get()](TaskWorker* w, const ValueList& a) {
          if (w == nullptr || w->Owner.get() != pool || w->RoutineID.load() != GetCurrentRoutineID() ||
              w->RoutineID.load() == me) {
            wrongWorker++;
          }
          sum += *a[0].Get<int32_t>();
        },
        {i});
    if (!ok) {
      // The queue was full for a moment; try again.
      i--;
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return sum.load() == 1000 * 1001 / 2; }));
  EXPECT_EQ(wrongWorker.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return p->TaskPop.load() == p->TaskPush.load(); }));
  EXPECT_EQ(p->TaskPush.load(), 1000);
  p->Close();
}

TEST(TaskPoolTest, PostTaskRefusesWhenFullAndAfterClose) {
  auto p = StartedPool(3, 0, 1);
  Gate gate;
  ASSERT_TRUE(p->PostTask([&](TaskWorker*, const ValueList&) { gate.Wait(); }, {}));
  ASSERT_TRUE(gate.WaitEntered(1));
  std::atomic<int> ran{0};
  auto count = [&](TaskWorker*, const ValueList&) { ran++; };
  for (int i = 0; i < 3; i++) EXPECT_TRUE(p->PostTask(count, {}));
  EXPECT_FALSE(p->PostTask(count, {}));
  EXPECT_EQ(p->GetTaskNum(), 3);
  EXPECT_EQ(p->TaskPush.load() - p->TaskPop.load(), 3);
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 3; }));
  p->Close();
  EXPECT_FALSE(p->PostTask(count, {}));
  EXPECT_EQ(ran.load(), 3);
}

TEST(TaskPoolTest, CheckRunWorkerAddsOneWhenTwentyWait) {
  auto p = StartedPool(100, 0, 10);
  ExpectSettlesAt(*p, 1);
  Gate gate;
  ASSERT_TRUE(p->PostTask([&](TaskWorker*, const ValueList&) { gate.Wait(); }, {}));
  ASSERT_TRUE(gate.WaitEntered(1));
  std::atomic<int> ran{0};
  auto count = [&](TaskWorker*, const ValueList&) { ran++; };
  for (int i = 0; i < 19; i++) ASSERT_TRUE(p->PostTask(count, {}));
  p->CheckRunWorker();  // 19 waiting: nothing
  ExpectSettlesAt(*p, 1);

  ASSERT_TRUE(p->PostTask(count, {}));
  p->WorkMax.store(1);
  p->CheckRunWorker();  // at the maximum: nothing
  ExpectSettlesAt(*p, 1);

  p->WorkMax.store(10);
  p->CheckRunWorker();  // 20 waiting: one more
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 20; }));
  EXPECT_EQ(p->WorkN.load(), 2);
  gate.Open();
  p->Close();

  // Without a limit the pool neither grows nor shrinks by itself.
  auto h = StartedPool(0, 0, 10);
  ExpectSettlesAt(*h, 1);
  h->CheckRunWorker();
  h->CheckReleaseWorker();
  ExpectSettlesAt(*h, 1);
  EXPECT_EQ(h->TaskPush.load(), 0);
  h->Close();
}

TEST(TaskPoolTest, CheckReleaseWorkerShrinksToTheMinimum) {
  auto p = StartedPool(100, 24, 128);
  ExpectSettlesAt(*p, 25);
  p->CheckReleaseWorker();  // 25 counted, minimum 24: one marker
  ExpectSettlesAt(*p, 24);
  EXPECT_EQ(p->TaskPush.load(), 1);

  p->WorkMin.store(19);
  p->CheckReleaseWorker();
  EXPECT_EQ(p->TaskPush.load(), 6);
  ExpectSettlesAt(*p, 19);
  // At the minimum: nothing more.
  p->CheckReleaseWorker();
  EXPECT_EQ(p->TaskPush.load(), 6);

  // Not while items wait.
  Gate gate;
  for (int i = 0; i < 19; i++) ASSERT_TRUE(p->PostTask([&](TaskWorker*, const ValueList&) { gate.Wait(); }, {}));
  ASSERT_TRUE(gate.WaitEntered(19));
  ASSERT_TRUE(p->PostTask([](TaskWorker*, const ValueList&) {}, {}));
  p->WorkMin.store(1);
  const int64_t pushed = p->TaskPush.load();
  p->CheckReleaseWorker();
  EXPECT_EQ(p->TaskPush.load(), pushed);
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return p->TaskPop.load() == p->TaskPush.load(); }));
  p->Close();
  EXPECT_EQ(p->TaskPush.load(), p->TaskPop.load());
}

TEST(TaskPoolTest, CloseRunsNoneOfTheWaitingItems) {
  auto p = StartedPool(100, 1, 8);
  ExpectSettlesAt(*p, 2);
  Gate gate;
  for (int i = 0; i < 2; i++) ASSERT_TRUE(p->PostTask([&](TaskWorker*, const ValueList&) { gate.Wait(); }, {}));
  ASSERT_TRUE(gate.WaitEntered(2));
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; i++) ASSERT_TRUE(p->PostTask([&](TaskWorker*, const ValueList&) { ran++; }, {}));
  std::thread closer([&] { p->Close(); });
  ASSERT_TRUE(WaitUntil([&] { return p->Terminated.load() == 1; }));
  gate.Open();
  closer.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(p->WorkN.load(), 0);
  // 2 blocking items, 10 dropped items and 2 markers went through the queue.
  EXPECT_EQ(p->TaskPush.load(), 14);
  EXPECT_EQ(p->TaskPop.load(), 14);
}

TEST(TaskPoolTest, CloseNeverWaitsForAWorkerStillStarting) {
  // Close right after starting workers: threads that count themselves in after Close read the
  // count would get no marker. They are refused instead, so every Close returns.
  for (int round = 0; round < 30; round++) {
    auto p = NewTaskPool(round % 2 == 0 ? 50 : 0);
    p->WorkMin.store(6);
    p->WorkMax.store(16);
    p->RunMinWorkers();
    if (round % 3 == 0) std::this_thread::yield();
    p->Close();
    EXPECT_EQ(p->closeW.Count(), 0);
    EXPECT_LE(p->WorkN.load(), 0);
    // Workers refused after Close never count themselves later.
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 29 ? 200 : 1));
    EXPECT_EQ(p->WorkN.load(), 0);
  }
}

// Failure tests write crash dumps; keep them out of the build tree.
class TaskPoolFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }

  // Waits until the worker's thread has let go of it: its failure report is then complete, so
  // nothing of it runs on while the test goes on or the process exits.
  static void WaitWorkerGone(const std::weak_ptr<TaskWorker>& w) {
    EXPECT_TRUE(WaitUntil([&] { return w.expired(); }));
  }

 private:
  test_support::InScratchDir scratch_{"taskpool_test"};
};

TEST_F(TaskPoolFailureTest, FailingFunctionEndsItsWorkerOnly) {
  auto p = StartedPool(10, 0, 1);
  ExpectSettlesAt(*p, 1);
  const int32_t dumps = PanicDumpCount();
  std::mutex mu;
  std::weak_ptr<TaskWorker> failed, second;  // guarded by mu
  ASSERT_TRUE(p->PostTask(
      [&](TaskWorker* w, const ValueList&) {
        {
          std::lock_guard<std::mutex> l(mu);
          failed = w->weak_from_this();
        }
        throw std::runtime_error("task failed");
      },
      {}));
  ExpectSettlesAt(*p, 0);
  // The worker is uncounted before its failure is reported.
  EXPECT_TRUE(WaitUntil([&] { return PanicDumpCount() == dumps + 1; }));
  {
    std::lock_guard<std::mutex> l(mu);
    WaitWorkerGone(failed);
  }

  // The item waits until a worker is started again.
  std::atomic<int> ran{0};
  ASSERT_TRUE(p->PostTask(
      [&](TaskWorker* w, const ValueList&) {
        std::lock_guard<std::mutex> l(mu);
        second = w->weak_from_this();
        ran++;
      },
      {}));
  EXPECT_EQ(p->GetTaskNum(), 1);
  p->RunMinWorkers();
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 1; }));

  // A malformed item ends its worker the same way.
  ASSERT_TRUE(p->taskChan.Send(ValueList{int32_t{1}, int32_t{2}}));
  ExpectSettlesAt(*p, 0);
  EXPECT_TRUE(WaitUntil([&] { return PanicDumpCount() == dumps + 2; }));
  {
    std::lock_guard<std::mutex> l(mu);
    WaitWorkerGone(second);
  }
  p->Close();
}

TEST_F(TaskPoolFailureTest, CloseReturnsWhenAWorkerFailsInsteadOfTakingItsMarker) {
  // A hand-off queue: a marker can only be put while a worker takes it. Close counts two
  // workers; one of them then ends by a failure, so its marker has no taker.
  auto p = StartedPool(0, 1, 2);
  ExpectSettlesAt(*p, 2);
  const int32_t dumps = PanicDumpCount();
  Gate gate;
  std::weak_ptr<TaskWorker> failing;  // written before the gate opens, read after the join
  ASSERT_TRUE(p->PostTask(
      [&](TaskWorker* w, const ValueList&) {
        failing = w->weak_from_this();
        gate.Wait();
        throw std::runtime_error("failed while closing");
      },
      {}));
  ASSERT_TRUE(gate.WaitEntered(1));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    p->Close();
    closed = true;
  });
  // The idle worker takes the first marker and ends.
  ASSERT_TRUE(WaitUntil([&] { return p->WorkN.load() == 1; }));
  gate.Open();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(p->WorkN.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return PanicDumpCount() == dumps + 1; }));
  WaitWorkerGone(failing);
}

}  // namespace
}  // namespace utils
