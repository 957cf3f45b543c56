// A hash map that many threads may use at once (keyed by utils::Value with ValueHash).
//
// ConcurrentMap splits its entries over a fixed number of shards, each with its own
// reader/writer lock, so that threads working on different keys rarely meet. Besides the usual
// load, store and delete it offers an atomic load-or-store, a variant of it that runs a function
// while the key's shard is still locked, and a conditional delete; together these let a caller
// make "find the entry and use it" exclusive with "decide to remove the entry and remove it".
//
// Thread safety: every operation may be called from any thread. Functions passed to
// LoadOrStoreThen and DeleteIf run with the key's shard locked: they must be short and must not
// use the same map. Range calls its function with no lock held.
#ifndef UTILS_CONCURRENT_MAP_H_
#define UTILS_CONCURRENT_MAP_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/utils_thread_annotations.h"
#include "utils/utils_value.h"
#include "utils/utils_value_hash.h"

namespace utils {

template <class K, class V, class Hash = std::hash<K>>
class ConcurrentMap {
 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // Copies the value stored under `key` to *out. Returns false, leaving *out alone, when there
  // is none.
  bool Load(const K& key, V* out) const {
    const Shard& s = shard(key);
    ReaderLock l(&s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return false;
    *out = it->second;
    return true;
  }

  // Stores `value` under `key`, replacing what was there.
  void Store(const K& key, V value) {
    Shard& s = shard(key);
    WriterLock l(&s.mu);
    auto [it, inserted] = s.m.insert_or_assign(key, std::move(value));
    if (inserted) size_.fetch_add(1);
  }

  // In one atomic step: returns the value stored under `key` and true when there is one;
  // otherwise stores `value` and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::pair<V, bool> result;
    LoadOrStoreThen(key, std::move(value), [&result](const V& stored, bool loaded) {
      result = {stored, loaded};
    });
    return result;
  }

  // Like LoadOrStore, and calls fn(stored value, loaded) before the key's shard is unlocked, so
  // nothing can delete or replace the entry while fn runs. Returns `loaded`.
  template <class F>
  bool LoadOrStoreThen(const K& key, V value, F&& fn) {
    Shard& s = shard(key);
    {
      ReaderLock l(&s.mu);
      auto it = s.m.find(key);
      if (it != s.m.end()) {
        fn(static_cast<const V&>(it->second), true);
        return true;
      }
    }
    WriterLock l(&s.mu);
    auto [it, inserted] = s.m.try_emplace(key, std::move(value));
    if (inserted) size_.fetch_add(1);
    fn(static_cast<const V&>(it->second), !inserted);
    return !inserted;
  }

  // Removes the entry under `key`. Returns false when there was none.
  bool Delete(const K& key) {
    Shard& s = shard(key);
    WriterLock l(&s.mu);
    if (s.m.erase(key) == 0) return false;
    size_.fetch_sub(1);
    return true;
  }

  // Removes the entry under `key` if pred(its value) gives true; pred runs with the shard
  // locked exclusively. Returns whether the entry was removed.
  template <class P>
  bool DeleteIf(const K& key, P&& pred) {
    Shard& s = shard(key);
    WriterLock l(&s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end() || !pred(static_cast<const V&>(it->second))) return false;
    s.m.erase(it);
    size_.fetch_sub(1);
    return true;
  }

  // Calls fn(key, value) for the entries, in no particular order, until fn gives false. Each
  // shard is copied under its lock and visited without it, so entries added or removed while
  // Range runs may or may not be visited.
  template <class F>
  void Range(F&& fn) const {
    std::vector<std::pair<K, V>> snapshot;
    for (const Shard& s : shards_) {
      snapshot.clear();
      {
        ReaderLock l(&s.mu);
        snapshot.assign(s.m.begin(), s.m.end());
      }
      for (const auto& [k, v] : snapshot) {
        if (!fn(k, v)) return;
      }
    }
  }

  // Entries in the map.
  size_t Size() const { return static_cast<size_t>(size_.load()); }

 private:
  static constexpr size_t kShards = 16;

  struct Shard {
    mutable SharedMutex mu;
    std::unordered_map<K, V, Hash> m GUARDED_BY(mu);
  };

  // The hash's bits are mixed first: aligned addresses and small integers would otherwise all
  // land in a few shards.
  static size_t shardIndex(const K& key) {
    uint64_t h = static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(h >> 60) % kShards;
  }
  Shard& shard(const K& key) { return shards_[shardIndex(key)]; }
  const Shard& shard(const K& key) const { return shards_[shardIndex(key)]; }

  std::array<Shard, kShards> shards_;
  std::atomic<int64_t> size_{0};
};

}  // namespace utils

#endif  // UTILS_CONCURRENT_MAP_H_
