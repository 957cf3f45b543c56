// The time wheel: slot arithmetic, the command hand-off to the loop, and removal by id.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "utils/utils_dlink.h"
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

// The heap a glibc malloc chunk for `n` requested bytes takes (header and alignment included),
// the unit mallinfo2() counts in.
double ChunkBytes(size_t n) { return static_cast<double>(std::max<size_t>(32, (n + 8 + 15) & ~size_t{15})); }

// Bytes the allocator has handed out and not had back: chunks in the arenas plus the large
// blocks it maps on their own (bucket arrays of big hash tables land there).
double HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

// Heap bytes per idle record: 100,000 AddTaskNextTime records far in the future, each with its own
// id and handle, measured as the growth of the allocator's bytes in use (record, callback, slot
// node and the removal indexes together). The process-wide node pool is filled to its limit
// first, so that its free list has its full size before the measurement; a node the pool hands
// out again was allocated before the measurement began and is added back in at its chunk size.
// Then every record is removed by id and what stays allocated beyond the nodes parked in the
// pool is reported as well (an index that never shrinks shows up there).
void BM_HeapBytesPerRecord(benchmark::State& state) {
  constexpr int kRecords = 100000;
  for (auto _ : state) {
    std::vector<DLinkNode*> nodes;
    for (size_t i = 0; i < kDlinkPoolMaxFree; i++) nodes.push_back(NewDlinknodeFromPool(Value()));
    for (DLinkNode* n : nodes) n->release2Pool();
    nodes = std::vector<DLinkNode*>();

    RunningWheel w;
    Time due = Now().Add(Hour * 24);
    double pooled_before = static_cast<double>(GetDlinkPoolStats().free_nodes);
    double before = HeapInUse();
    for (int i = 0; i < kRecords; i++) {
      w.tw().AddTaskNextTime(Value(static_cast<int64_t>(i)), [] {}, due.Add(Millisecond * (i * 7919 % 3600000)));
    }
    w.tw().RemoveByID(Value("sync"), true);  // returns once the last add has been done
    double after = HeapInUse();
    double reused = pooled_before - static_cast<double>(GetDlinkPoolStats().free_nodes);
    state.counters["bytes_per_record"] = (after - before + reused * ChunkBytes(sizeof(DLinkNode))) / kRecords;
    int64_t on_wheel = 0;  // the slots belong to the loop: count them there
    w.tw().RunOnLoop([&] { on_wheel = w.tw().TaskCount(); }, true);
    state.counters["on_wheel"] = static_cast<double>(on_wheel);
    for (int i = 0; i < kRecords; i++) w.tw().RemoveByID(Value(static_cast<int64_t>(i)), i == kRecords - 1);
    double parked = static_cast<double>(GetDlinkPoolStats().free_nodes) - pooled_before;
    state.counters["bytes_left_after_removal"] = HeapInUse() - before - parked * ChunkBytes(sizeof(DLinkNode));
  }
}
BENCHMARK(BM_HeapBytesPerRecord)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace utils

BENCHMARK_MAIN();
