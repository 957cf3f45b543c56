#include "utils/utils_queue.h"

#include <utility>

namespace utils {

SyncQueue::SyncQueue() : dlist_(NewDlinklist()) {}

std::shared_ptr<SyncQueue> NewSyncQueue() { return std::make_shared<SyncQueue>(); }

void SyncQueue::Push(Value v) {
  // Taking the node may allocate; do it before the lock so that pushers only hold the lock for
  // the link step.
  DLinkNode* node = NewDlinknodeFromPool(std::move(v));
  WriterLock l(&lock_);
  dlist_->Append(node);
}

bool SyncQueue::Pop(Value* out) {
  WriterLock l(&lock_);
  DLinkNode* node = dlist_->RemoveFirst();
  if (node == nullptr) {
    *out = Value();
    return false;
  }
  *out = std::move(node->Value);
  node->Value = Value();
  node->release2Pool();
  return true;
}

int32_t SyncQueue::Reset() {
  // The values are destroyed after the lock is released: a value may be the last reference to
  // an object whose destructor does arbitrary work.
  ValueList dropped;
  {
    WriterLock l(&lock_);
    dropped.reserve(static_cast<size_t>(dlist_->cnt));
    while (DLinkNode* node = dlist_->RemoveFirst()) {
      dropped.push_back(std::move(node->Value));
      node->Value = Value();
      node->release2Pool();
    }
  }
  return static_cast<int32_t>(dropped.size());
}

int32_t SyncQueue::Len() const {
  ReaderLock l(&lock_);
  return dlist_->cnt;
}

}  // namespace utils
