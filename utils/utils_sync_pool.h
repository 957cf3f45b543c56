// A free list of reusable objects.
//
// SyncPool<T> keeps objects that their users have handed back and gives them out again, so that
// objects which are costly to make (a group channel with its queue and history) are made once and
// recycled. When the pool holds none, Get makes a new one with the pool's constructor function.
//
// Thread safety: every operation may be called from any thread at once. The constructor function
// runs outside the pool's lock, so it may itself use the pool.
#ifndef UTILS_SYNC_POOL_H_
#define UTILS_SYNC_POOL_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "utils/utils_thread_annotations.h"

namespace utils {

template <class T>
class SyncPool {
 public:
  using Ptr = std::shared_ptr<T>;
  using NewFunc = std::function<Ptr()>;

  SyncPool() = default;
  explicit SyncPool(NewFunc make) : New(std::move(make)) {}

  SyncPool(const SyncPool&) = delete;
  SyncPool& operator=(const SyncPool&) = delete;

  // The constructor function. Set it before the pool is shared between threads; with none set,
  // Get on an empty pool returns nullptr.
  NewFunc New;

  // Takes an object out of the pool, or makes one with New when the pool holds none.
  Ptr Get() EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      if (!free_.empty()) {
        Ptr p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return New ? New() : nullptr;
  }

  // Hands an object back for reuse. Null pointers are ignored. The caller must not touch the
  // object afterwards: the next Get may give it to another thread.
  void Put(Ptr p) EXCLUDES(mu_) {
    if (p == nullptr) return;
    MutexLock l(&mu_);
    free_.push_back(std::move(p));
  }

  // Objects currently waiting in the pool.
  size_t Idle() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return free_.size();
  }

 private:
  mutable Mutex mu_;
  std::vector<Ptr> free_ GUARDED_BY(mu_);
};

// Makes a pool whose constructor function is `make`.
template <class T>
std::shared_ptr<SyncPool<T>> NewSyncPool(typename SyncPool<T>::NewFunc make) {
  return std::make_shared<SyncPool<T>>(std::move(make));
}

}  // namespace utils

#endif  // UTILS_SYNC_POOL_H_
