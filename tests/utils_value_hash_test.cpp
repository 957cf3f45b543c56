/*
 * Checks that ValueHash and Value's equality agree when both drive an unordered_map. One test
 * takes equal pairs and needs equal hashes, the other takes unlike values and counts the keys
 * left. Values whose equality is unusual, such as signed zeros, NaN and pointers, are covered too.
 */
#include "utils/utils_value_hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <unordered_map>

namespace utils {
namespace {

// Pairs of equal values built separately must hash alike and find each other in a map.
TEST(ValueHashTest, EqualValuesHashAlike) {
  auto obj = std::make_shared<int>(1);
  const Location* cst = FixedZone("CST", 8 * 3600);
  struct Case {
    Value a, b;
  } cases[] = {
      {Value(), Value()},
      {Value(true), Value(true)},
      {Value(int32_t{7}), Value(int32_t{7})},
      {Value(uint64_t{1} << 63), Value(uint64_t{1} << 63)},
      {Value(0.0), Value(-0.0)},
      {Value("job"), Value(std::string("job"))},
      {Value(Time::Unix(100, 5, cst)), Value(Time::Unix(100, 5, cst))},
      {Value(Second), Value(Millisecond * 1000)},
      {Value(Error("e")), Value(Error("e"))},
      {Value(ValueList{Value(1), Value("a")}), Value(ValueList{Value(1), Value("a")})},
      {Value(obj), Value(obj)},
  };
  ValueHash h;
  for (const Case& c : cases) {
    // Equality is asserted first because matching hashes are required just for equal values. Two
    // rows are easy to break: 0.0 and -0.0 are equal with different bits, and Second equals
    // Millisecond * 1000.
    ASSERT_EQ(c.a, c.b) << c.a.ToString();
    EXPECT_EQ(h(c.a), h(c.b)) << c.a.ToString();
    std::unordered_map<Value, int, ValueHash> m;
    m[c.a] = 1;
    EXPECT_EQ(m.count(c.b), 1u) << c.a.ToString();
  }
}

TEST(ValueHashTest, DifferentValuesAreDifferentKeys) {
  std::unordered_map<Value, int, ValueHash> m;
  const Value keys[] = {Value(int32_t{5}), Value(int64_t{5}), Value(uint32_t{5}), Value("5"),
                        Value(Time::Unix(5, 0, UTC)), Value(Time::Unix(5, 0, Local())),
                        Value(std::make_shared<int>(5)), Value(std::make_shared<int>(5))};
  for (const Value& k : keys) m[k]++;
  // If two keys compared equal they would share an entry and the size would drop below eight.
  EXPECT_EQ(m.size(), sizeof(keys) / sizeof(keys[0]));
  // A bare NaN is unequal even to itself, so as a map key it could not be found again.
  EXPECT_FALSE(ValueSelfEqual(Value(std::nan(""))));
  // A list is equal to itself by identity, NaN elements and all, so it still finds itself.
  Value nan_list(ValueList{Value(std::nan(""))});
  EXPECT_TRUE(ValueSelfEqual(nan_list));
  m[nan_list]++;
  EXPECT_EQ(m.count(Value(nan_list)), 1u);
  EXPECT_TRUE(ValueSelfEqual(Value("x")));
}

}  // namespace
}  // namespace utils
