// Launch throughput: how many commands per second the launch path can start and reap.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "utils/utils_execcmd.h"

namespace {

// Cut, resolve, spawn and wait for /bin/true, one after another on one thread.
void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) {
    utils::Error err = utils::ExecCommand("/bin/true").Run();
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The daemon's path: each launch on a detached small-stack thread, state.range(0) launches in
// flight per batch. /bin/false makes every launch report back, so the batch's end is known.
void BM_LaunchFalseConcurrent(benchmark::State& state) {
  const int64_t batch = state.range(0);
  std::mutex mu;
  std::condition_variable cv;
  int64_t done = 0;  // guarded by mu
  auto on_failure = [&](const std::string&, const utils::Error&) {
    std::lock_guard<std::mutex> lock(mu);
    ++done;
    cv.notify_one();
  };
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mu);
      done = 0;
    }
    for (int64_t i = 0; i < batch; ++i) utils::LaunchCommand("/bin/false", on_failure);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done == batch; });
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_LaunchFalseConcurrent)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParseCommandLine(benchmark::State& state) {
  const std::string text = "\"/opt/my tools/run\" --flag value 中文 'quoted arg' \"another one\" x y z";
  for (auto _ : state) benchmark::DoNotOptimize(utils::ParseCommandLine(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseCommandLine);

}  // namespace

BENCHMARK_MAIN();
