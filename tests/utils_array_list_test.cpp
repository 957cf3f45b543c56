/*
 * Checks that a list walks its values in append order, hands back a shared object by identity, and
 * limits a walk to the values present when it began.
 */
#include "utils/utils_array_list.h"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

struct Schedule {
  int id;
};

TEST(ArrayListTest, AppendAndRangeInOrder) {
  auto list = NewArrayList(2);
  EXPECT_EQ(list->Len(), 0u);
  auto obj = std::make_shared<Schedule>(Schedule{7});
  for (int i = 0; i < 100; ++i) list->Append(i);  // grows past the asked capacity
  list->Append("text");
  list->Append(obj);
  ASSERT_EQ(list->Len(), 102u);

  size_t visited = 0;
  list->Range([&](size_t index, const Value& v) {
    EXPECT_EQ(index, visited);
    if (index < 100) {
      EXPECT_EQ(v, Value(static_cast<int>(index)));
    } else if (index == 100) {
      EXPECT_EQ(v, Value("text"));
    } else {
      EXPECT_EQ(v.As<Schedule>(), obj);  // the very object, not a copy
    }
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, 102u);
}

TEST(ArrayListTest, RangeStopsWhenAskedAndIgnoresValuesAppendedMeanwhile) {
  auto list = NewArrayList(1);
  for (int i = 0; i < 4; ++i) list->Append(i);

  std::string seen;
  list->Range([&](size_t, const Value& v) {
    seen += v.ToString();
    // The value is recorded before this test, so the walk that ends on 1 has already added it and
    // leaves "01".
    return v != Value(1);
  });
  EXPECT_EQ(seen, "01");

  seen.clear();
  list->Range([&](size_t, const Value& v) {
    seen += v.ToString();
    list->Append(99);  // moves the storage more than once
    return true;
  });
  EXPECT_EQ(seen, "0123");
  // Four values from the start plus one appended on each of the four visits: 4 + 4 = 8.
  EXPECT_EQ(list->Len(), 8u);
}

}  // namespace
}  // namespace utils
