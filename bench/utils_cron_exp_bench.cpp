// Cost of parsing a cron expression and of computing its next fire time.
//
// The local zone is set to Europe/Berlin (a zone with daylight saving) so that the figures are
// the same on every machine; the moments sweep a whole year, change days included.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "utils/utils_cron_exp.h"

namespace utils {
namespace {

const char* const kExpressions[] = {
    "0 30 8 * * *",            // daily at 08:30:00
    "0 */5 8-18",              // every 5 minutes from the reference minute, 08:00..18:59
    "5,20,40 10-20 3/4",       // lists, ranges and steps
    "0 0 12 15,1 JAN Mon",     // with a day of month
};

void BM_ParseText(benchmark::State& state) {
  const char* text = kExpressions[state.range(0)];
  CronExp e;
  for (auto _ : state) {
    Error err = e.ParseText(text);
    benchmark::DoNotOptimize(err);
  }
  state.SetLabel(text);
}
BENCHMARK(BM_ParseText)->DenseRange(0, 3);

// range(0): expression; range(1): zone (0 UTC, 1 fixed +08:00, 2 local Europe/Berlin).
void BM_GetNextTime(benchmark::State& state) {
  const char* text = kExpressions[state.range(0)];
  const Location* zones[] = {UTC, FixedZone("CST", 8 * 3600), Local()};
  const Location* loc = zones[state.range(1)];
  CronExp e;
  if (e.ParseTextEx(text, Time::Date(2024, 1, 1, 0, 0, 0, 0, loc))) {
    state.SkipWithError("parse failed");
    return;
  }
  const int64_t start = Time::Date(2024, 1, 1, 0, 0, 0, 0, UTC).Unix();
  int64_t i = 0;
  for (auto _ : state) {
    // A new moment each time, stepping through the year in uneven steps.
    Time t = Time::Unix(start + (i * 7919) % (366 * 86400), 123456789, loc);
    benchmark::DoNotOptimize(e.GetNextTime(t));
    ++i;
  }
  state.SetLabel(std::string(text) + (state.range(1) == 0 ? " UTC" : state.range(1) == 1 ? " +08:00" : " Berlin"));
}
BENCHMARK(BM_GetNextTime)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}});

}  // namespace
}  // namespace utils

int main(int argc, char** argv) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
