// A hash of Value that agrees with Value's equality, so that values can key hash maps (the time
// wheel indexes its records by task id).
//
// Equal values hash alike: same kind and type, equal contents, references by identity. A value
// that is not equal to itself (a NaN, or a list holding one) can never be found again by
// equality, so callers should not key a map with it (ValueSelfEqual tells).
#ifndef UTILS_VALUE_HASH_H_
#define UTILS_VALUE_HASH_H_

#include <cstddef>

#include "utils/utils_value.h"

namespace utils {

struct ValueHash {
  size_t operator()(const Value& v) const;
};

// False for values that are not equal to themselves.
inline bool ValueSelfEqual(const Value& v) { return v == v; }

}  // namespace utils

#endif  // UTILS_VALUE_HASH_H_
