// Posting throughput of the multi-group executor (one group and many groups, one and two posting
// threads, debug mode off and on) and the post-to-start latency of a model 1 task.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "utils/initial.h"
#include "utils/utils_multi_group_task.h"

namespace utils {

// One started executor per debug setting, shared by the benchmark threads; main stops them.
std::mutex executors_mu;
std::shared_ptr<MultiGroupTask> executors[2];  // guarded by executors_mu

namespace {

// One started model 1 executor per debug setting, shared by the benchmark threads. Its queue
// limit is high so that posters are never refused while the dispatcher's runs catch up.
std::shared_ptr<MultiGroupTask> SharedExecutor(int debug) {
  std::lock_guard<std::mutex> l(executors_mu);
  if (executors[debug] == nullptr) {
    auto t = NewMultiGroupTask();
    t->WorkType.store(1);
    t->ConfigMinWork(20);
    t->ConfigMaxWork(128);
    t->ConfigChannelMaxQueueSize(1 << 30);
    t->Start();
    executors[debug] = t;
  }
  return executors[debug];
}

std::vector<Value> GroupIds(int n) {
  std::vector<Value> ids;
  for (int i = 0; i < n; i++) ids.emplace_back(std::string("group-") + std::to_string(i));
  return ids;
}

// Posts no-op tasks round-robin into `groups` groups. Arguments: groups, debug mode.
void BM_PostTask(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  const int debug = static_cast<int>(state.range(1));
  DebugMode.store(debug);
  std::shared_ptr<MultiGroupTask> t = SharedExecutor(debug);
  const std::vector<Value> ids = GroupIds(groups);
  const Value noop = Value::Func<void()>([] {});
  size_t next = static_cast<size_t>(state.thread_index()) % ids.size();
  int64_t since_check = 0;
  for (auto _ : state) {
    auto rec = std::make_shared<MultiGroupTaskRec>();
    rec->paramFunc = noop;
    rec->Cb = onTaskFuncNoArgs;
    Error e = t->PostTask(ids[next], rec);
    if (e) state.SkipWithError(e.message().c_str());
    if (++next == ids.size()) next = 0;
    // Keep the backlog bounded: the posters are faster than the runs that drain the queues.
    if (++since_check == 4096) {
      since_check = 0;
      if (t->QueuedTaskCount() > 200000) {
        state.PauseTiming();
        while (t->QueuedTaskCount() > 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["backlog"] = t->QueuedTaskCount();
}
BENCHMARK(BM_PostTask)
    ->ArgNames({"groups", "debug"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

// The time from PostTask to the start of the task on a model 1 executor whose group is quiet,
// posted at random moments against the dispatcher's 100 ms passes. Reported as percentiles (ms).
void BM_PostToStartLatencyModel1(benchmark::State& state) {
  DebugMode.store(static_cast<int32_t>(state.range(0)));
  auto t = NewMultiGroupTask();
  t->WorkType.store(1);
  t->ConfigMinWork(20);
  t->ConfigMaxWork(128);
  t->Start();
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> gap_ms(0, 150);
  std::vector<double> lat_ms;
  for (auto _ : state) {
    for (int i = 0; i < 60; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
      std::mutex mu;
      std::condition_variable cv;
      bool started = false;
      std::chrono::steady_clock::time_point start_at;
      auto rec = std::make_shared<MultiGroupTaskRec>();
      rec->paramFunc = Value::Func<void()>([&] {
        std::lock_guard<std::mutex> l(mu);
        start_at = std::chrono::steady_clock::now();
        started = true;
        cv.notify_all();
      });
      rec->Cb = onTaskFuncNoArgs;
      auto posted_at = std::chrono::steady_clock::now();
      t->PostTask(Value("latency"), rec);
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return started; });
      lat_ms.push_back(std::chrono::duration<double, std::milli>(start_at - posted_at).count());
    }
  }
  std::sort(lat_ms.begin(), lat_ms.end());
  auto pct = [&](double p) { return lat_ms[std::min(lat_ms.size() - 1, static_cast<size_t>(p * lat_ms.size()))]; };
  state.counters["min_ms"] = lat_ms.front();
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p90_ms"] = pct(0.90);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = lat_ms.back();
  state.counters["samples"] = static_cast<double>(lat_ms.size());
  t->Terminate();
}
BENCHMARK(BM_PostToStartLatencyModel1)->ArgName("debug")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace


}  // namespace utils

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stop the shared executors before the process's static objects go away under their threads.
  std::lock_guard<std::mutex> l(utils::executors_mu);
  for (auto& t : utils::executors) {
    if (t != nullptr) t->Terminate();
  }
  return 0;
}
