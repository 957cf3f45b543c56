/*
 * Keeps entries in a linked list whose nodes come from and return to a shared node pool. Push
 * appends and then trims through RemoveFirst, so trimmed entries reach the callback by the same
 * path as explicit removals. Each operation changes or copies the list under the lock, then works
 * on its own copy.
 */
#include "utils/utils_sync_cyclelist.h"

#include <utility>

namespace utils {

namespace {

// Never destroyed, so the reference stays valid even during program exit.
const ValueList& EmptyList() {
  static const ValueList* empty = new ValueList;
  return *empty;
}

// The elements of an entry stored in a node.
const ValueList& Elements(const Value& v) {
  const ValueList* l = v.List();
  return l != nullptr ? *l : EmptyList();
}

}  // namespace

SyncCycleList::SyncCycleList() : dlist_(NewDlinklist()) {}

std::shared_ptr<SyncCycleList> NewSyncCycleList() { return std::make_shared<SyncCycleList>(); }

void SyncCycleList::OnRemoveEvent(RemoveEventFn fn) {
  WriterLock l(&lock_);
  on_remove_ = std::move(fn);
}

SyncCycleList::RemoveEventFn SyncCycleList::removeEvent() const {
  ReaderLock l(&lock_);
  return on_remove_;
}

void SyncCycleList::Push(ValueList elements) {
  DLinkNode* node = NewDlinknodeFromPool(Value(std::move(elements)));
  {
    WriterLock l(&lock_);
    dlist_->Append(node);
  }
  // Runs after the writer lock is released, because checkTrim takes the lock itself.
  checkTrim();
}

bool SyncCycleList::RemoveFirst(ValueList* entry) {
  Value v;
  {
    WriterLock l(&lock_);
    DLinkNode* node = dlist_->RemoveFirst();
    if (node == nullptr) {
      if (entry != nullptr) entry->clear();
      return false;
    }
    v = std::move(node->Value);
    // Emptied first so that a pooled node does not hold on to the entry's values.
    node->Value = Value();
    node->release2Pool();
  }
  if (RemoveEventFn fn = removeEvent()) fn(Elements(v));
  if (entry != nullptr) *entry = Elements(v);
  return true;
}

int32_t SyncCycleList::Range(const RangeFn& fn) const {
  ValueList snapshot;
  {
    ReaderLock l(&lock_);
    snapshot = dlist_->List();
  }
  int32_t n = 0;
  for (const Value& v : snapshot) {
    n++;
    if (!fn(Elements(v))) return n;
  }
  return n;
}

void SyncCycleList::checkTrim() {
  for (;;) {
    // Read again on each pass, so a limit changed during trimming takes effect.
    int32_t max = max_size_.load();
    if (max <= 0) return;
    {
      ReaderLock l(&lock_);
      if (dlist_->cnt <= max) return;
    }
    // False means the list was emptied between the count and the removal.
    if (!RemoveFirst(nullptr)) return;
  }
}

int32_t SyncCycleList::Clear() {
  ValueList taken;
  {
    WriterLock l(&lock_);
    taken.reserve(static_cast<size_t>(dlist_->cnt));
    while (DLinkNode* node = dlist_->RemoveFirst()) {
      taken.push_back(std::move(node->Value));
      node->Value = Value();
      node->release2Pool();
    }
  }
  // Fetched once, so the whole batch goes to the same callback.
  if (RemoveEventFn fn = removeEvent()) {
    for (const Value& v : taken) fn(Elements(v));
  }
  return static_cast<int32_t>(taken.size());
}

int32_t SyncCycleList::Len() const {
  ReaderLock l(&lock_);
  return dlist_->cnt;
}

}  // namespace utils
