#include "utils/utils_array_list.h"

namespace utils {

void ArrayList::Range(const std::function<bool(size_t index, const Value& v)>& fn) const {
  // Index by position and copy each value: `fn` may append, which can move the storage.
  const size_t n = lst_.size();
  for (size_t i = 0; i < n; ++i) {
    Value v = lst_[i];
    if (!fn(i, v)) return;
  }
}

std::shared_ptr<ArrayList> NewArrayList(size_t capacity) { return std::make_shared<ArrayList>(capacity); }

}  // namespace utils
