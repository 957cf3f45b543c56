/*
 * Pins down what Value's == means: type and content for plain values and lists, identity for
 * shared pointers and functions, instant plus zone for times.
 */
#include "utils/utils_value.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ValueTest, EqualityByTypeAndValue) {
  EXPECT_EQ(Value(5), Value(5));
  EXPECT_FALSE(Value(5) == Value(static_cast<int64_t>(5)));  // different widths are different types
  EXPECT_FALSE(Value(5) == Value("5"));
  EXPECT_EQ(Value("a"), Value(std::string("a")));
  EXPECT_EQ(Value(), Value(nullptr));
  EXPECT_EQ(Value(ValueList{1, "x"}), Value(ValueList{1, "x"}));
  EXPECT_FALSE(Value(ValueList{1}) == Value(ValueList{1, 2}));
}

TEST(ValueTest, ReferencesCompareByIdentity) {
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(1);
  EXPECT_EQ(Value(a), Value(a));
  EXPECT_FALSE(Value(a) == Value(b));
  auto f = Value::Func<void()>([] {});
  Value copy = f;
  EXPECT_EQ(copy, f);
  // The same empty lambda wrapped a second time is another function, whereas the copy above still
  // equals its source.
  EXPECT_FALSE(Value::Func<void()>([] {}) == f);
  EXPECT_NE(f.AsFunc<void()>(), nullptr);
  // Asking for a different signature or pointee type gives null.
  EXPECT_EQ(f.AsFunc<bool()>(), nullptr);
  EXPECT_EQ(Value(a).As<int>(), a);
  EXPECT_EQ(Value(a).As<long>(), nullptr);
}

TEST(ValueTest, TimesCompareByInstantAndZone) {
  Time t = Time::Unix(100, 0, UTC);
  EXPECT_EQ(Value(t), Value(Time::Unix(100, 0, UTC)));
  // In() keeps the instant at 100 seconds and changes just the zone, which is enough to make the
  // values differ.
  EXPECT_FALSE(Value(t) == Value(t.In(FixedZone("X", 3600))));
}

}  // namespace
}  // namespace utils
