// A doubly linked list of values with fixed sentinels, and the process-wide node pool.
//
// Every entry of a DLinklist lives in a DLinkNode. Nodes of entries come from one node pool
// shared by the whole process (all time wheel slots and every locked queue): whoever adds an
// entry takes a node with NewDlinknodeFromPool and Appends it; whoever removes an entry decides
// when to give the node back with release2Pool. The list only links nodes, it does not own them.
//
// Ownership, so that no node is freed while something still links it:
//   - a node lying in the pool belongs to the pool;
//   - a node taken from the pool belongs to the container that took it until that container
//     releases it (after removing it from its list);
//   - the two sentinels belong to their list and die with it;
//   - a list destroyed while pooled nodes are still linked in it releases those nodes to the pool
//     itself, so their owner must not release them afterwards.
//
// Thread safety: a DLinklist has no lock; only one thread may use a given list at a time (its
// owner serialises access). The pool may be used from any thread at once.
#ifndef UTILS_DLINK_H_
#define UTILS_DLINK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "utils/utils_value.h"

namespace utils {

class DLinklist;

// One link of a DLinklist.
struct DLinkNode {
  // The list the node was last appended to; removal does not clear it. Null on sentinels.
  DLinklist* owner = nullptr;
  // The neighbours; both null while the node is outside a list.
  DLinkNode* pre = nullptr;
  DLinkNode* next = nullptr;
  // The payload ("fixHead" / "fixTail" on the sentinels).
  ::utils::Value Value;
  // 0 = made directly, never pooled (sentinels); 1 = taken from the pool and in use;
  // 2 = lying in the pool. Atomic: the change from 1 to 2 is a compare-and-swap so that a node
  // released twice, or by two threads at once, enters the pool once.
  std::atomic<int32_t> poolflag{0};
  // 255 on the head sentinel, 254 on the tail sentinel, 0 on every other node. (Kept last, next
  // to poolflag, so that a node packs without holes: a busy wheel holds one per task.)
  uint8_t tag = 0;

  // Gives the node back to the pool when its poolflag is 1; does nothing for sentinels (0) and
  // for nodes already released (2). The node must already be outside every list. Any thread.
  // A repeated release is harmless only until the pool hands the node out again: a release after
  // that would take the node from its new user, so a node has one releaser.
  void release2Pool();
};

// Makes a node directly, outside the pool: all links empty, Value empty, tag 0, poolflag 0.
std::unique_ptr<DLinkNode> NewDlinknode();

// Takes a node from the process-wide pool (making a fresh one when the pool is empty), sets its
// poolflag to 1 and its Value to `v`. The caller owns the node until it calls release2Pool.
// Any thread. Allocates nothing when the pool holds a released node.
DLinkNode* NewDlinknodeFromPool(::utils::Value v);

// The most released nodes the pool keeps for reuse; when a release finds the pool holding this
// many, the released node still enters the pool and the node that has lain there longest is
// freed. Bounds the memory a burst of entries leaves behind (about 5 MB).
inline constexpr size_t kDlinkPoolMaxFree = 65536;

// Counters of the node pool, for tests and benchmarks.
struct DlinkPoolStats {
  size_t free_nodes = 0;   // nodes lying in the pool now
  uint64_t made = 0;       // nodes the pool has ever made
};
DlinkPoolStats GetDlinkPoolStats();

// A doubly linked list between two fixed sentinels. Not thread-safe: one user at a time.
// Neither copyable nor movable, because its nodes point back at it.
class DLinklist {
 public:
  // An empty, initialised list (the same as NewDlinklist).
  DLinklist();
  // Releases to the pool every pooled node still linked in the list.
  ~DLinklist();

  DLinklist(const DLinklist&) = delete;
  DLinklist& operator=(const DLinklist&) = delete;

  // Sets the list up empty: sentinels tagged and valued, linked to each other, cnt 0, cursor on
  // the head sentinel. Does not touch nodes that were linked before; the constructor calls it.
  void init();

  // Links `node` in front of the tail sentinel and makes this list its owner. The node must be
  // outside every list; no check is made. Constant time.
  void Append(DLinkNode* node);

  // Unlinks `node` and returns true. Refuses (false, no change) when the list is empty, the node
  // has no next or no pre (sentinels, removed nodes) or belongs to another list. If the cursor is
  // on the node it first moves to the successor. The node keeps its owner and Value and is not
  // released. Constant time.
  bool Remove(DLinkNode* node);

  // Removes and returns the first node, or nullptr when the list is empty. Not released.
  DLinkNode* RemoveFirst();

  // Moves the cursor one node forward; on the tail sentinel it stays.
  void FetchNext();

  // The values of all entries, first to last. The list is not changed.
  ValueList List() const;

  // Called for each entry with the walk index, the entry's value and a remove flag (false on
  // entry); setting the flag removes the entry after fn returns. Returns false to stop the walk.
  using RangeFn = std::function<bool(int32_t idx, const ::utils::Value& v, bool& remove)>;
  // Called with each node removed by the walk (after its removal). May be empty.
  using RemoveFn = std::function<void(DLinkNode* node)>;

  // Walks the entries from the first, letting fn remove them on the way. Returns 0 on an empty
  // list without calling fn; otherwise the index of the node at which fn stopped the walk, or the
  // number of nodes walked if it never stopped. The successor is read after fn returns, so fn may
  // append entries (they are visited by the same walk) or remove entries other than the current
  // one; it must not remove the current entry itself (it sets the flag instead).
  int32_t RangeEx(const RangeFn& fn, const RemoveFn& onRemove);

  // The chain's ends; they always point at the sentinels.
  DLinkNode* head = nullptr;
  DLinkNode* tail = nullptr;
  // The sentinels, owned by the list for its whole life.
  std::unique_ptr<DLinkNode> fixedHead;
  std::unique_ptr<DLinkNode> fixedTail;
  // The read position, moved by FetchNext and by the removal of the node under it.
  DLinkNode* cursor = nullptr;
  // The number of entries between the sentinels.
  int32_t cnt = 0;
};

// A new, empty list.
std::unique_ptr<DLinklist> NewDlinklist();

}  // namespace utils

#endif  // UTILS_DLINK_H_
