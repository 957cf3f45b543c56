// The time wheel: slot arithmetic, the command hand-off to the loop, and removal by id.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "utils/utils_time.h"
#include "utils/utils_timewheel.h"

namespace utils {
namespace {

void BM_CalcuTWSlot(benchmark::State& state) {
  Time now = Now();
  Time due = now.Add(Millisecond * 123456);
  int64_t idx = 0;
  for (auto _ : state) {
    auto r = CalcuTWSlot(idx, 1024, now, due, Millisecond * 200);
    benchmark::DoNotOptimize(r);
    idx = (idx + 1) & 1023;
  }
}
BENCHMARK(BM_CalcuTWSlot);

// A wheel whose loop runs on a thread of its own for the life of the fixture.
class RunningWheel {
 public:
  RunningWheel() : tw_(NewTW(Millisecond * 200)), loop_([this] { tw_->Start(); }) {
    tw_->ConfigExecTaskFunc([](const std::shared_ptr<TWTaskRec>&) {});
    tw_->RemoveByID(Value("warm-up"), true);  // returns once the loop runs
  }
  ~RunningWheel() {
    tw_->Stop();
    tw_->WaitFor();
    loop_.join();
  }
  TimeWheel& tw() { return *tw_; }

 private:
  std::shared_ptr<TimeWheel> tw_;
  std::thread loop_;
};

double Percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// One command handed to the loop and taken: the round trip a sender waits for.
void BM_CommandRoundTrip(benchmark::State& state) {
  RunningWheel w;
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    w.tw().RemoveByHandle(0xfffffff0u);
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  state.counters["p50_us"] = Percentile(us, 0.5);
  state.counters["p90_us"] = Percentile(us, 0.9);
  state.counters["p99_us"] = Percentile(us, 0.99);
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

// The reload path: 100,000 pairs of AddTaskNextTime and RemoveByID from one sender.
void BM_AddThenRemove100k(benchmark::State& state) {
  RunningWheel w;
  Time due = Now().Add(Minute * 10);
  for (auto _ : state) {
    for (int i = 0; i < 100000; i++) {
      Value id(static_cast<int64_t>(i));
      w.tw().AddTaskNextTime(id, [] {}, due);
      w.tw().RemoveByID(id);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_AddThenRemove100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Removal by id with 1,000 or 100,000 records on the wheel, driven on the benchmark thread (no
// hand-off). Each iteration removes one record and puts it back, so that the wheel keeps its size:
// the cost must not grow with the records on the wheel.
void BM_RemoveByIDDirect(benchmark::State& state) {
  const int64_t on_wheel = state.range(0);
  auto tw = NewTW(Millisecond * 200);
  Time now = Now();
  tw->ConfigClock([now] { return now; });
  auto cb = Value::Func<void()>([] {});
  auto add = [&](int64_t i) {
    // Spread over 2.5 hours: every slot, many revolutions.
    tw->syncCmd(ValueList{Value(0), Value(static_cast<uint32_t>(i + 1)), Value(i), cb,
                          Value(now.Add(Millisecond * (1000 + (i * 7919) % 9000000)))});
  };
  for (int64_t i = 0; i < on_wheel; i++) add(i);
  int64_t next = 0;
  for (auto _ : state) {
    tw->syncCmd(ValueList{Value(10), Value(next), Value()});
    add(next);
    next = (next + 1) % on_wheel;
  }
  state.counters["on_wheel"] = static_cast<double>(tw->TaskCount());
}
BENCHMARK(BM_RemoveByIDDirect)->Arg(1000)->Arg(100000);

// For comparison: the same removal done by walking every slot and record (checkAllTask), as a
// wheel without an index would have to.
void BM_RemoveByWalkingAllSlots(benchmark::State& state) {
  const int64_t on_wheel = state.range(0);
  auto tw = NewTW(Millisecond * 200);
  Time now = Now();
  tw->ConfigClock([now] { return now; });
  auto cb = Value::Func<void()>([] {});
  auto add = [&](int64_t i) {
    tw->syncCmd(ValueList{Value(0), Value(static_cast<uint32_t>(i + 1)), Value(i), cb,
                          Value(now.Add(Millisecond * (1000 + (i * 7919) % 9000000)))});
  };
  for (int64_t i = 0; i < on_wheel; i++) add(i);
  int64_t next = 0;
  for (auto _ : state) {
    Value id(next);
    tw->checkAllTask([&id](const TWTaskRec& r) { return r.id == id; });
    add(next);
    next = (next + 1) % on_wheel;
  }
}
BENCHMARK(BM_RemoveByWalkingAllSlots)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// RemoveByID through the loop, waiting until the removal is over, with 100,000 records on the
// wheel; then removing all 100,000 one by one.
void BM_RemoveByIDOnLoaded100k(benchmark::State& state) {
  for (auto _ : state) {
    RunningWheel w;
    Time due = Now().Add(Minute * 30);
    for (int i = 0; i < 100000; i++) {
      w.tw().AddTaskNextTime(Value(static_cast<int64_t>(i)), [] {}, due.Add(Millisecond * (i % 100000) * 10));
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; i++) w.tw().RemoveByID(Value(static_cast<int64_t>(i)), i == 99999);
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_RemoveByIDOnLoaded100k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
}  // namespace utils

BENCHMARK_MAIN();
