/*
 * Ticker works out ticks from the clock values passed in, without a lock; WaitGroup changes its
 * count under the mutex its waiters sleep with.
 */
#include "utils/utils_chan.h"

namespace utils {

namespace {

constexpr int64_t kMinTickerPeriod = 1000 * 1000;  // 1 ms

int64_t TickerPeriod(Duration period) {
  return period.count() > 0 ? period.count() : kMinTickerPeriod;
}

}  // namespace

Ticker::Ticker(Duration period) : Ticker(period, SteadyNanos()) {}

Ticker::Ticker(Duration period, int64_t start_nanos)
    : period_(TickerPeriod(period)), start_(start_nanos), next_(start_nanos + period_) {}

bool Ticker::TakeDue(int64_t now_nanos) {
  if (stopped_.load()) return false;
  int64_t next = next_.load();
  if (now_nanos < next) return false;
  // Drop the ticks that fell due meanwhile: the next one is the first grid point after now.
  int64_t k = (now_nanos - start_) / period_ + 1;
  // With start 0, period 100 and now 250, k is 3 and the next tick is at 300; now 200 also gives
  // 300.
  next_.store(start_ + k * period_);
  return true;
}

void WaitGroup::Add(int64_t n) {
  MutexLock lock(&mu_);
  // fetch_add returns the old count, so n is added again: Done at 1 gives 0 and wakes everyone.
  if (count_.fetch_add(n) + n <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  MutexLock lock(&mu_);
  cv_.wait(&mu_, [&] { return count_.load() <= 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  MutexLock lock(&mu_);
  return cv_.wait_for(&mu_, std::chrono::nanoseconds(timeout.count()), [&] { return count_.load() <= 0; });
}

}  // namespace utils
