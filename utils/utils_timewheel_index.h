// TWRecIndex: an intrusive hash index over the records lying on a TimeWheel.
//
// The wheel finds its records by id and by handle through two of these, so that a removal costs
// in proportion to one bucket chain instead of a walk over every slot. The index allocates
// nothing per record: each record carries one TWIndexLink per index, and the index itself holds
// only an array of chain heads. A chain is linked forward through `next` and backward through
// `pprev` (the address of whatever points at the record: its bucket or the previous record's
// `next`), so a record leaves its chain in constant time however many records share the chain
// (many records may share one id).
//
// The bucket array doubles when the records outnumber the buckets, and falls to a quarter when
// they drop below an eighth of them (never below kMinBuckets), so a wheel that once held a
// hundred thousand records and now holds ten does not keep their index. When memory for a new
// array cannot be had the index keeps the old one: chains grow longer but nothing fails, so
// Insert and Erase never throw.
//
// The index neither owns records nor keeps them alive: its user must Erase a record before the
// record goes away. Not thread-safe; the wheel uses it from its loop thread only.
#ifndef UTILS_TIMEWHEEL_INDEX_H_
#define UTILS_TIMEWHEEL_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "utils/utils_timewheel_task_rec.h"

namespace utils {

class TWRecIndex {
 public:
  // Which TWIndexLink of the record this index threads its chains through.
  using LinkField = TWIndexLink TWTaskRec::*;
  // The record's key hash. Its low bits choose the bucket, so it must be well mixed; it must not
  // change while the record is in the index.
  using HashFn = uint32_t (*)(const TWTaskRec&);

  // The smallest bucket array; a power of two.
  static constexpr size_t kMinBuckets = 16;

  // An empty index with kMinBuckets buckets. Throws std::bad_alloc if those cannot be had.
  TWRecIndex(LinkField link, HashFn hash);
  // Unlinks every record still in the index.
  ~TWRecIndex();

  TWRecIndex(const TWRecIndex&) = delete;
  TWRecIndex& operator=(const TWRecIndex&) = delete;

  // Puts `rec` at the head of the chain of its hash; may grow the bucket array. A record already
  // in this index is taken out first, so it is never in it twice.
  void Insert(TWTaskRec* rec);

  // Takes `rec` out of its chain in constant time; does nothing if it is not in this index. May
  // shrink the bucket array.
  void Erase(TWTaskRec* rec);

  // True while `rec` is in this index.
  bool Contains(const TWTaskRec& rec) const { return (rec.*link_).pprev != nullptr; }

  // Calls `visit(TWTaskRec*)` for every record in the chain that records hashing to `hash` lie
  // in: those with that hash and whatever else shares their bucket, so `visit` must compare the
  // keys itself. `visit` must not change the index (collect, then erase).
  template <class Visit>
  void ForEachInChain(uint32_t hash, Visit visit) const {
    for (TWTaskRec* r = buckets_[hash & mask_]; r != nullptr; r = (r->*link_).next) visit(r);
  }

  // Unlinks every record and returns to kMinBuckets buckets.
  void Clear();

  // The number of records in the index.
  size_t size() const { return count_; }
  // The length of the bucket array.
  size_t bucket_count() const { return mask_ + 1; }

 private:
  // Moves every record into a new array of `buckets` (a power of two) chain heads. Keeps the
  // current array when the new one cannot be allocated.
  void Rehash(size_t buckets);
  // Links `rec` at the head of bucket `b` of `heads`.
  void LinkAtHead(TWTaskRec** heads, size_t b, TWTaskRec* rec);

  const LinkField link_;
  const HashFn hash_;
  std::unique_ptr<TWTaskRec*[]> buckets_;
  size_t mask_ = 0;  // bucket_count() - 1
  size_t count_ = 0;
};

// Mixes a 64-bit hash (as ValueHash gives it, often the plain integer or an aligned address)
// down to 32 bits whose low bits all depend on every input bit.
uint32_t TWMixHash64(uint64_t h);
// The same for a 32-bit key such as a handle.
uint32_t TWMixHash32(uint32_t h);

}  // namespace utils

#endif  // UTILS_TIMEWHEEL_INDEX_H_
