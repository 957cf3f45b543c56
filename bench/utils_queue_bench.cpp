// Cost of the locked containers: SyncQueue push+pop on one thread, on two threads sharing one
// queue, and as a producer/consumer pair; SyncCycleList push with trimming (a channel history).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "utils/utils_queue.h"
#include "utils/utils_sync_cyclelist.h"

namespace utils {
namespace {

void BM_SyncQueuePushPop(benchmark::State& state) {
  auto q = NewSyncQueue();
  Value v(int32_t{1});
  Value out;
  for (auto _ : state) {
    q->Push(v);
    q->Pop(&out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncQueuePushPop);

// Two threads, each pushing and popping on the same queue: the cost under lock contention.
std::shared_ptr<SyncQueue> g_shared;
void BM_SyncQueuePushPopShared(benchmark::State& state) {
  if (state.thread_index() == 0) g_shared = NewSyncQueue();
  Value v(int32_t{1});
  Value out;
  for (auto _ : state) {
    g_shared->Push(v);
    g_shared->Pop(&out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncQueuePushPopShared)->Threads(2)->UseRealTime();

// One thread pushes, another pops everything as it comes: end-to-end throughput.
void BM_SyncQueueProducerConsumer(benchmark::State& state) {
  auto q = NewSyncQueue();
  std::atomic<bool> done{false};
  std::atomic<int64_t> popped{0};
  std::thread consumer([&] {
    Value out;
    for (;;) {
      if (q->Pop(&out)) {
        popped.fetch_add(1, std::memory_order_relaxed);
      } else if (done.load()) {
        if (!q->Pop(&out)) return;
        popped.fetch_add(1, std::memory_order_relaxed);
      } else {
        std::this_thread::yield();
      }
    }
  });
  Value v(int32_t{1});
  int64_t pushed = 0;
  for (auto _ : state) {
    q->Push(v);
    pushed++;
  }
  done = true;
  consumer.join();
  if (popped.load() != pushed) state.SkipWithError("lost entries");
  state.SetItemsProcessed(pushed);
}
BENCHMARK(BM_SyncQueueProducerConsumer)->UseRealTime();

// A work-history line into a list kept at 20 entries: one push and one trimmed entry each time.
void BM_SyncCycleListPushTrim(benchmark::State& state) {
  auto l = NewSyncCycleList();
  l->ConfigMaxSize(20);
  for (int32_t i = 0; i < 20; i++) l->Push({Value("warm")});
  Value line("+[12345]tryBeginWork :1 (1)");
  for (auto _ : state) l->Push({line});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncCycleListPushTrim);

}  // namespace
}  // namespace utils

BENCHMARK_MAIN();
