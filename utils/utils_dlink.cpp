#include "utils/utils_dlink.h"

#include <deque>

#include "utils/utils_thread_annotations.h"

namespace utils {

namespace {

// The process-wide free list of nodes. It is never destroyed: threads that outlive main (the
// wheel's loop, detached task threads) may still take and release nodes while the process exits.
class DlinkNodePool {
 public:
  DLinkNode* Take() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      if (!free_.empty()) {
        // The most recently released node: its memory is the likeliest to be in cache.
        DLinkNode* n = free_.back();
        free_.pop_back();
        return n;
      }
    }
    made_.fetch_add(1);
    DLinkNode* n = new DLinkNode;
    n->poolflag.store(2);
    return n;
  }

  // `n` has just been switched from 1 to 2 by its releaser, which is its only user.
  void Put(DLinkNode* n) EXCLUDES(mu_) {
    // Drop the payload now rather than at the next take: a pooled node must not keep the
    // objects of a finished entry (task records and what their callbacks hold) alive.
    n->Value = ::utils::Value();
    n->pre = nullptr;
    n->next = nullptr;
    n->owner = nullptr;
    DLinkNode* oldest = nullptr;
    {
      MutexLock lock(&mu_);
      // The node just released always enters the pool, so that a second release of it finds
      // poolflag 2 in live memory. At the cap the node that has lain in the pool longest is
      // freed instead: it was released kDlinkPoolMaxFree releases ago.
      if (free_.size() >= kDlinkPoolMaxFree) {
        oldest = free_.front();
        free_.pop_front();
      }
      free_.push_back(n);
    }
    delete oldest;
  }

  DlinkPoolStats Stats() EXCLUDES(mu_) {
    DlinkPoolStats s;
    MutexLock lock(&mu_);
    s.free_nodes = free_.size();
    s.made = made_.load();
    return s;
  }

 private:
  Mutex mu_;
  // Released nodes, oldest first; taken from the back, trimmed from the front.
  std::deque<DLinkNode*> free_ GUARDED_BY(mu_);
  std::atomic<uint64_t> made_{0};
};

DlinkNodePool& Pool() {
  static DlinkNodePool* pool = new DlinkNodePool;
  return *pool;
}

}  // namespace

void DLinkNode::release2Pool() {
  int32_t expected = 1;
  if (poolflag.compare_exchange_strong(expected, 2)) Pool().Put(this);
}

std::unique_ptr<DLinkNode> NewDlinknode() { return std::make_unique<DLinkNode>(); }

DLinkNode* NewDlinknodeFromPool(::utils::Value v) {
  DLinkNode* n = Pool().Take();
  // The taker is now the node's only user, so a plain store is enough.
  n->poolflag.store(1, std::memory_order_relaxed);
  n->Value = std::move(v);
  return n;
}

DlinkPoolStats GetDlinkPoolStats() { return Pool().Stats(); }

DLinklist::DLinklist() : fixedHead(NewDlinknode()), fixedTail(NewDlinknode()) { init(); }

DLinklist::~DLinklist() {
  DLinkNode* n = head->next;
  while (n != nullptr && n != tail) {
    DLinkNode* next = n->next;
    n->pre = nullptr;
    n->next = nullptr;
    n->release2Pool();
    n = next;
  }
}

void DLinklist::init() {
  fixedHead->Value = "fixHead";
  fixedHead->tag = 255;
  fixedTail->Value = "fixTail";
  fixedTail->tag = 254;
  head = fixedHead.get();
  tail = fixedTail.get();
  head->pre = nullptr;
  head->next = tail;
  tail->pre = head;
  tail->next = nullptr;
  cnt = 0;
  cursor = head;
}

void DLinklist::Append(DLinkNode* node) {
  DLinkNode* last = tail->pre;
  last->next = node;
  node->pre = last;
  node->next = tail;
  tail->pre = node;
  node->owner = this;
  cnt++;
}

bool DLinklist::Remove(DLinkNode* node) {
  if (cnt == 0) return false;
  if (node->next == nullptr) return false;
  if (node->pre == nullptr) return false;
  if (node->owner != this) return false;
  if (cursor == node) FetchNext();
  node->pre->next = node->next;
  node->next->pre = node->pre;
  node->pre = nullptr;
  node->next = nullptr;
  cnt--;
  return true;
}

DLinkNode* DLinklist::RemoveFirst() {
  if (cnt == 0) return nullptr;
  DLinkNode* n = head->next;
  Remove(n);
  return n;
}

void DLinklist::FetchNext() {
  if (cursor != tail && cursor->next != nullptr) cursor = cursor->next;
}

ValueList DLinklist::List() const {
  ValueList out;
  out.reserve(static_cast<size_t>(cnt));
  for (DLinkNode* n = head->next; n != tail; n = n->next) out.push_back(n->Value);
  return out;
}

int32_t DLinklist::RangeEx(const RangeFn& fn, const RemoveFn& onRemove) {
  if (cnt == 0) return 0;
  bool remove = false;
  int32_t idx = 0;
  DLinkNode* n = head->next;
  while (n != tail) {
    remove = false;
    bool go_on = fn(idx, n->Value, remove);
    DLinkNode* next = n->next;
    if (remove && Remove(n) && onRemove) onRemove(n);
    if (!go_on) return idx;
    // fn unlinked the current node itself despite the contract: its successor is unknown, so
    // the walk cannot go on safely.
    if (next == nullptr) return idx + 1;
    n = next;
    idx++;
  }
  return idx;
}

std::unique_ptr<DLinklist> NewDlinklist() { return std::make_unique<DLinklist>(); }

}  // namespace utils
