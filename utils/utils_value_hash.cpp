/*
 * Computes a hash for a Value by seeding with its kind and mixing in its contents, recursing into
 * lists. Whatever operator== treats as equal must feed identical numbers into the mix, so a change
 * to equality has to be matched here.
 */
#include "utils/utils_value_hash.h"

#include <functional>
#include <string>

namespace utils {

namespace {

// The seed is shifted into the result, so the order of mixing matters and [1 2] and [2 1] normally
// hash differently.
size_t Mix(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

size_t HashFloat(double d) {
  if (d == 0) return 0;  // +0 and -0 are equal
  return std::hash<double>()(d);
}

}  // namespace

size_t ValueHash::operator()(const Value& v) const {
  size_t h = static_cast<size_t>(v.kind()) * 0x100000001b3ULL;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return h;
    case Value::Kind::kBool:
      return Mix(h, *v.Get<bool>() ? 1 : 0);
    case Value::Kind::kInt8:
    case Value::Kind::kInt16:
    case Value::Kind::kInt32:
    case Value::Kind::kInt64:
    case Value::Kind::kUint8:
    case Value::Kind::kUint16:
    case Value::Kind::kUint32:
    case Value::Kind::kUint64: {
      int64_t i = 0;
      // The result can be ignored because these cases are all integers; large unsigned values wrap
      // but stay distinct within their kind.
      v.ToInt64(&i);
      return Mix(h, std::hash<int64_t>()(i));
    }
    case Value::Kind::kFloat32:
      return Mix(h, HashFloat(*v.Get<float>()));
    case Value::Kind::kFloat64:
      return Mix(h, HashFloat(*v.Get<double>()));
    case Value::Kind::kString:
      return Mix(h, std::hash<std::string>()(*v.Get<std::string>()));
    case Value::Kind::kTime: {
      const Time& t = *v.Get<Time>();
      h = Mix(h, std::hash<int64_t>()(t.Unix()));
      h = Mix(h, std::hash<int>()(t.Nanosecond()));
      return Mix(h, std::hash<const void*>()(t.Loc()));
    }
    case Value::Kind::kDuration:
      return Mix(h, std::hash<int64_t>()(v.Get<Duration>()->count()));
    case Value::Kind::kError: {
      const Error& e = *v.Get<Error>();
      return Mix(Mix(h, e.ok() ? 0 : 1), std::hash<std::string>()(e.message()));
    }
    case Value::Kind::kList:
      for (const Value& e : *v.List()) h = Mix(h, (*this)(e));
      return h;
    case Value::Kind::kObject:
      // The object's type is left out: references to one address under different types share a
      // hash, and equality tells them apart.
      return Mix(h, std::hash<uintptr_t>()(v.Address()));
  }
  return h;
}

}  // namespace utils
