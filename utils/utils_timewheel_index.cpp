/*
 * Keeps records in hash chains threaded through the records themselves. Insert and Erase keep
 * count_ in step with the chains and decide when to resize, while Rehash relinks the same records
 * under a new head array. A null pprev is the only mark of a record outside the index, so Erase
 * and Clear must reset it.
 */
#include "utils/utils_timewheel_index.h"

#include <new>
#include <utility>

namespace utils {

namespace {

// A zeroed array of `n` chain heads, or null when the memory cannot be had.
std::unique_ptr<TWTaskRec*[]> NewHeads(size_t n) {
  return std::unique_ptr<TWTaskRec*[]>(new (std::nothrow) TWTaskRec*[n]());
}

}  // namespace

uint32_t TWMixHash64(uint64_t h) {
  // The finaliser of MurmurHash3 (64-bit), folded to 32 bits.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t TWMixHash32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bU;
  h ^= h >> 13;
  h *= 0xc2b2ae35U;
  h ^= h >> 16;
  return h;
}

TWRecIndex::TWRecIndex(LinkField link, HashFn hash) : link_(link), hash_(hash) {
  buckets_.reset(new TWTaskRec*[kMinBuckets]());
  mask_ = kMinBuckets - 1;
}

TWRecIndex::~TWRecIndex() { Clear(); }

void TWRecIndex::LinkAtHead(TWTaskRec** heads, size_t b, TWTaskRec* rec) {
  TWIndexLink& l = rec->*link_;
  l.next = heads[b];
  if (l.next != nullptr) (l.next->*link_).pprev = &l.next;
  l.pprev = &heads[b];
  heads[b] = rec;
}

void TWRecIndex::Insert(TWTaskRec* rec) {
  if (Contains(*rec)) Erase(rec);
  // Growing first means the bucket below is chosen with the new mask_: with 16 records in 16
  // buckets, the next insertion doubles to 32 before linking.
  if (count_ >= bucket_count()) Rehash(bucket_count() * 2);
  LinkAtHead(buckets_.get(), hash_(*rec) & mask_, rec);
  count_++;
}

void TWRecIndex::Erase(TWTaskRec* rec) {
  TWIndexLink& l = rec->*link_;
  if (l.pprev == nullptr) return;
  *l.pprev = l.next;
  if (l.next != nullptr) (l.next->*link_).pprev = l.pprev;
  l.next = nullptr;
  l.pprev = nullptr;
  count_--;
  // At 64 buckets, falling to 7 records gives 16 buckets; at 32, falling to 3 would give 8, so
  // kMinBuckets applies instead.
  if (bucket_count() > kMinBuckets && count_ < bucket_count() / 8) {
    size_t target = bucket_count() / 4;
    Rehash(target < kMinBuckets ? kMinBuckets : target);
  }
}

void TWRecIndex::Rehash(size_t buckets) {
  std::unique_ptr<TWTaskRec*[]> heads = NewHeads(buckets);
  if (heads == nullptr) return;
  const size_t mask = buckets - 1;
  for (size_t b = 0; b <= mask_; b++) {
    TWTaskRec* r = buckets_[b];
    while (r != nullptr) {
      // Read before LinkAtHead, which overwrites this record's next with a link into the new
      // chain.
      TWTaskRec* next = (r->*link_).next;
      LinkAtHead(heads.get(), hash_(*r) & mask, r);
      r = next;
    }
  }
  buckets_ = std::move(heads);
  mask_ = mask;
}

void TWRecIndex::Clear() {
  for (size_t b = 0; b <= mask_; b++) {
    TWTaskRec* r = buckets_[b];
    while (r != nullptr) {
      TWIndexLink& l = r->*link_;
      r = l.next;
      l.next = nullptr;
      l.pprev = nullptr;
    }
    buckets_[b] = nullptr;
  }
  count_ = 0;
  if (bucket_count() > kMinBuckets) {
    // On failure the larger array stays with its matching mask_, its heads already nulled above.
    if (std::unique_ptr<TWTaskRec*[]> heads = NewHeads(kMinBuckets)) {
      buckets_ = std::move(heads);
      mask_ = kMinBuckets - 1;
    }
  }
}

}  // namespace utils
