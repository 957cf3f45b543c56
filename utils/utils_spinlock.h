// SpinLock: a one-byte lock for critical sections of a few instructions.
//
// Meant for objects that exist by the hundred thousand and guard a couple of words (a
// std::mutex costs 40 bytes each). A waiter spins briefly, then yields its time slice, so a
// holder that was preempted is not starved. Never hold it across a call that may block or run
// user work. Satisfies BasicLockable, so std::lock_guard<SpinLock> takes it for a scope; fields
// it guards are marked GUARDED_BY and taken with SpinLockGuard, which the clang thread-safety
// analysis follows (utils_thread_annotations.h).
#ifndef UTILS_SPINLOCK_H_
#define UTILS_SPINLOCK_H_

#include <atomic>

#include "utils/utils_thread_annotations.h"

namespace utils {

class CAPABILITY("mutex") SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // Takes the lock, waiting as long as another thread holds it. Not reentrant.
  void lock() ACQUIRE() {
    if (!held_.test_and_set(std::memory_order_acquire)) return;
    lockSlow();
  }
  // Releases the lock; only its holder may call this.
  void unlock() RELEASE() { held_.clear(std::memory_order_release); }

 private:
  void lockSlow();
  std::atomic_flag held_;  // set while held
};

// Holds a SpinLock for a scope.
class SCOPED_CAPABILITY SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~SpinLockGuard() RELEASE() { mu_->unlock(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock* const mu_;
};

}  // namespace utils

#endif  // UTILS_SPINLOCK_H_
