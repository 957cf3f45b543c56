// ArrayList: a growable list of dynamically typed values, kept in insertion order.
//
// Not synchronised: a list belongs to one thread at a time (the daemon builds and reads its list
// of schedules on the main thread only). Share it between threads only with a lock of your own.
#ifndef UTILS_ARRAY_LIST_H_
#define UTILS_ARRAY_LIST_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "utils/utils_value.h"

namespace utils {

class ArrayList {
 public:
  // An empty list with room for `capacity` values before it has to grow.
  explicit ArrayList(size_t capacity) { lst_.reserve(capacity); }

  // Adds `v` at the end.
  void Append(Value v) { lst_.push_back(std::move(v)); }

  // Calls `fn(index, value)` for every value in order, from index 0, until `fn` returns false.
  // Values appended by `fn` itself are not visited in this pass.
  void Range(const std::function<bool(size_t index, const Value& v)>& fn) const;

  // The number of values held.
  size_t Len() const { return lst_.size(); }

 private:
  std::vector<Value> lst_;
};

// A new empty list with room for `capacity` values, shared by whoever holds it.
std::shared_ptr<ArrayList> NewArrayList(size_t capacity);

}  // namespace utils

#endif  // UTILS_ARRAY_LIST_H_
