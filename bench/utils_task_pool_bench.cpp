// TaskPool throughput from PostTask to the function having run: batches of posts drained by a
// few workers, and the round trip of a single post.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "utils/utils_task_pool.h"

namespace utils {
namespace {

// range(0): workers (WorkMin is one less: RunMinWorkers starts WorkMin + 1).
void BM_TaskPoolPostToRun(benchmark::State& state) {
  const int32_t workers = static_cast<int32_t>(state.range(0));
  auto pool = NewTaskPool(8192);
  pool->WorkMin.store(workers - 1);
  pool->WorkMax.store(workers);
  pool->RunMinWorkers();
  constexpr int kBatch = 1000;
  // The last function of a batch wakes the poster; waiting without spinning leaves the cores to
  // the workers.
  std::atomic<int64_t> ran{0};
  std::atomic<int64_t> target{0};
  std::mutex mu;
  std::condition_variable cv;
  RunableProc fn = [&](TaskWorker*, const ValueList&) {
    if (ran.fetch_add(1) + 1 == target.load()) {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_one();
    }
  };
  int64_t posted = 0;
  for (auto _ : state) {
    target.store(posted + kBatch);
    for (int i = 0; i < kBatch; i++) {
      if (!pool->PostTask(fn, {})) {
        state.SkipWithError("post refused");
        break;
      }
      posted++;
    }
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return ran.load() >= posted; });
  }
  pool->Close();
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_TaskPoolPostToRun)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// One post and the wait until it has run: the hand-over latency through the queue.
void BM_TaskPoolRoundTrip(benchmark::State& state) {
  auto pool = NewTaskPool(8192);
  pool->WorkMin.store(0);
  pool->WorkMax.store(1);
  pool->RunMinWorkers();
  std::mutex mu;
  std::condition_variable cv;
  int64_t ran = 0;  // guarded by mu
  RunableProc fn = [&](TaskWorker*, const ValueList&) {
    std::lock_guard<std::mutex> l(mu);
    ran++;
    cv.notify_one();
  };
  int64_t posted = 0;
  for (auto _ : state) {
    pool->PostTask(fn, {});
    posted++;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return ran == posted; });
  }
  pool->Close();
  state.SetItemsProcessed(posted);
}
BENCHMARK(BM_TaskPoolRoundTrip)->UseRealTime();

}  // namespace
}  // namespace utils

BENCHMARK_MAIN();
