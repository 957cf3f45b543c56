// SyncQueue: a first-in-first-out queue of values that any thread may push to and pop from.
// The multi-group executor keeps one per group as the group's queue of pending tasks.
#ifndef UTILS_QUEUE_H_
#define UTILS_QUEUE_H_

#include <cstdint>
#include <memory>

#include "utils/utils_dlink.h"
#include "utils/utils_thread_annotations.h"
#include "utils/utils_value.h"

namespace utils {

// A locked FIFO on a DLinklist whose nodes come from the process-wide node pool.
//
// Thread safety: every operation may be called from any thread at once. Push takes its node from
// the pool before taking the lock; every operation that touches the list holds the write lock
// (Len only the read lock).
class SyncQueue {
 public:
  SyncQueue();
  // Releases the nodes of entries still queued.
  ~SyncQueue() = default;

  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;

  // Appends `v` at the tail.
  void Push(Value v) EXCLUDES(lock_);

  // Takes the oldest value out into *out and returns true; returns false and leaves *out empty
  // when the queue is empty.
  bool Pop(Value* out) EXCLUDES(lock_);

  // Drops every queued value (their nodes go back to the pool) and returns how many there were.
  int32_t Reset() EXCLUDES(lock_);

  // The number of queued values.
  int32_t Len() const EXCLUDES(lock_);

 private:
  mutable SharedMutex lock_;
  // Set at construction; the list itself is guarded.
  const std::unique_ptr<DLinklist> dlist_ PT_GUARDED_BY(lock_);
};

// A new, empty queue with a lock of its own.
std::shared_ptr<SyncQueue> NewSyncQueue();

}  // namespace utils

#endif  // UTILS_QUEUE_H_
