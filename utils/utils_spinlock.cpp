#include "utils/utils_spinlock.h"

#include <sched.h>

namespace utils {

void SpinLock::lockSlow() {
  for (int spins = 0;; spins++) {
    // Wait on a plain read so the cache line is not bounced while the holder works.
    while (held_.test(std::memory_order_relaxed)) {
      if (++spins > 64) {
        ::sched_yield();
        spins = 0;
      }
    }
    if (!held_.test_and_set(std::memory_order_acquire)) return;
  }
}

}  // namespace utils
