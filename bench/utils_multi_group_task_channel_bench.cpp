// Cost of one task's trip through a group channel: Push, then tryBeginWork, Pop and endWork as
// a worker does, with and without the debug work history; and a poster and a drainer on two
// threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "utils/initial.h"
#include "utils/utils_multi_group_task_channel.h"

namespace utils {
namespace {

// range(0): DebugMode (0 or 1).
void BM_ChannelPushClaimPopEnd(benchmark::State& state) {
  const int32_t saved = DebugMode.load();
  DebugMode.store(static_cast<int32_t>(state.range(0)));
  multi_group_task_channel ch(8192);
  ch.reset(Value("group"));
  auto rec = std::make_shared<MultiGroupTaskRec>();
  for (auto _ : state) {
    Error err = ch.Push(rec);
    benchmark::DoNotOptimize(err);
    if (!ch.tryBeginWork()) {
      state.SkipWithError("claim failed");
      break;
    }
    benchmark::DoNotOptimize(ch.Pop());
    ch.endWork();
  }
  DebugMode.store(saved);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "debug history" : "no history");
}
BENCHMARK(BM_ChannelPushClaimPopEnd)->Arg(0)->Arg(1);

// The poster pushes in the benchmark loop; a drainer thread claims, drains and releases.
void BM_ChannelPosterAndDrainer(benchmark::State& state) {
  multi_group_task_channel ch(1 << 30);
  ch.reset(Value("group"));
  auto rec = std::make_shared<MultiGroupTaskRec>();
  std::atomic<bool> done{false};
  std::atomic<int64_t> drained{0};
  std::thread drainer([&] {
    for (;;) {
      if (ch.tryBeginWork()) {
        int64_t n = 0;
        while (ch.Pop() != nullptr) n++;
        drained.fetch_add(n);
        ch.endWork();
      } else if (done.load() && ch.queue_size.load() == 0) {
        return;
      } else {
        std::this_thread::yield();
      }
    }
  });
  int64_t pushed = 0;
  for (auto _ : state) {
    if (ch.Push(rec)) {
      state.SkipWithError("push refused");
      break;
    }
    pushed++;
  }
  done = true;
  drainer.join();
  if (drained.load() != pushed) state.SkipWithError("lost tasks");
  state.SetItemsProcessed(pushed);
}
BENCHMARK(BM_ChannelPosterAndDrainer)->UseRealTime();

}  // namespace
}  // namespace utils

BENCHMARK_MAIN();
