// SyncCycleList: a bounded, locked history of entries. Each entry is the list of values given
// to one Push; when there are more entries than the maximum, the oldest are dropped, and an
// optional callback hears of every entry that leaves. The multi-group executor keeps one per
// group channel as the record of its recent work accounting.
#ifndef UTILS_SYNC_CYCLELIST_H_
#define UTILS_SYNC_CYCLELIST_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "utils/utils_dlink.h"
#include "utils/utils_thread_annotations.h"
#include "utils/utils_strings.h"
#include "utils/utils_value.h"

namespace utils {

// Thread safety: every operation may be called from any thread at once. The lock is held only
// while a node is linked or unlinked or a snapshot is taken; the remove callback and the Range
// callback always run without it, so they may call back into the same list.
class SyncCycleList {
 public:
  // Hears the elements of one entry that left the list.
  using RemoveEventFn = std::function<void(const ValueList& elements)>;
  // Receives the elements of one entry; returns false to stop the walk.
  using RangeFn = std::function<bool(const ValueList& elements)>;

  // The limit a new list starts with.
  static constexpr int32_t kDefaultMaxSize = 1024;

  SyncCycleList();
  // Releases the nodes of entries still held.
  ~SyncCycleList() = default;

  SyncCycleList(const SyncCycleList&) = delete;
  SyncCycleList& operator=(const SyncCycleList&) = delete;

  // Sets the largest number of entries kept; 0 or less means no limit. Removes nothing by
  // itself: the next Push trims.
  void ConfigMaxSize(int32_t n) { max_size_.store(n); }
  int32_t MaxSize() const { return max_size_.load(); }

  // Sets (or, with an empty function, clears) the callback that hears of every entry taken out
  // by RemoveFirst, by the trimming of Push and by Clear.
  void OnRemoveEvent(RemoveEventFn fn) EXCLUDES(lock_);

  // Appends one entry holding `elements`, then trims the oldest entries down to the maximum.
  void Push(ValueList elements) EXCLUDES(lock_);

  // Takes the oldest entry out into *entry and returns true, after telling the remove callback;
  // returns false with *entry empty when the list is empty. `entry` may be null.
  bool RemoveFirst(ValueList* entry) EXCLUDES(lock_);

  // Calls fn with the elements of each entry of a snapshot taken under the read lock, oldest
  // first. Returns 0 on an empty list (fn not called); the number of entries passed to fn when fn
  // stopped the walk (the stopping one included); otherwise the size of the snapshot. Entries
  // pushed or removed by fn do not change the walk.
  int32_t Range(const RangeFn& fn) const EXCLUDES(lock_);

  // Drops the oldest entries while there are more than the maximum; does nothing when the
  // maximum is 0 or less. Push calls it; entries pushed meanwhile by other threads may interleave.
  void checkTrim() EXCLUDES(lock_);

  // Takes every entry out, tells the remove callback of each (oldest first) and returns how many
  // there were.
  int32_t Clear() EXCLUDES(lock_);

  // Pushes one entry holding a single text: `fmt` formatted with `args` (Sprintf rules).
  template <class... Args>
  void LogMsg(std::string_view fmt, const Args&... args) {
    Push(ValueList{Value(Sprintf(fmt, args...))});
  }

  // The number of entries.
  int32_t Len() const EXCLUDES(lock_);

 private:
  // The remove callback, copied under the lock so that it runs outside it.
  RemoveEventFn removeEvent() const EXCLUDES(lock_);

  mutable SharedMutex lock_;
  // Set at construction; the list itself is guarded. Each node's Value is a ValueList.
  const std::unique_ptr<DLinklist> dlist_ PT_GUARDED_BY(lock_);
  std::atomic<int32_t> max_size_{kDefaultMaxSize};
  RemoveEventFn on_remove_ GUARDED_BY(lock_);
};

// A new, empty list keeping at most 1024 entries, with no remove callback.
std::shared_ptr<SyncCycleList> NewSyncCycleList();

}  // namespace utils

#endif  // UTILS_SYNC_CYCLELIST_H_
