// The node pool and the list operations that every wheel insertion and queue entry uses.
#include <benchmark/benchmark.h>

#include <vector>

#include "utils/utils_dlink.h"

namespace utils {
namespace {

// One take and one release: the steady state of a wheel or queue (allocates nothing).
void BM_PoolTakeRelease(benchmark::State& state) {
  Value v(int64_t{1});
  for (auto _ : state) {
    DLinkNode* n = NewDlinknodeFromPool(v);
    benchmark::DoNotOptimize(n);
    n->release2Pool();
  }
}
BENCHMARK(BM_PoolTakeRelease);
BENCHMARK(BM_PoolTakeRelease)->Threads(2);

// Append to and Remove from a list that holds 1000 entries (constant time whatever the length).
void BM_AppendRemove(benchmark::State& state) {
  DLinklist list;
  for (int i = 0; i < 1000; i++) list.Append(NewDlinknodeFromPool(Value(i)));
  DLinkNode* n = NewDlinknodeFromPool(Value("x"));
  for (auto _ : state) {
    list.Append(n);
    benchmark::DoNotOptimize(list.Remove(n));
  }
  n->release2Pool();
}
BENCHMARK(BM_AppendRemove);

// A RangeEx walk over 1000 entries that removes nothing (a wheel slot scan).
void BM_RangeEx1000(benchmark::State& state) {
  DLinklist list;
  for (int i = 0; i < 1000; i++) list.Append(NewDlinknodeFromPool(Value(i)));
  for (auto _ : state) {
    int32_t r = list.RangeEx([](int32_t, const Value&, bool&) { return true; }, nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RangeEx1000);

}  // namespace
}  // namespace utils

BENCHMARK_MAIN();
