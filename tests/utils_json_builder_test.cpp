/*
 * Pins down, byte for byte, the text produced by BytesBuilder, JSONBuilder and the functions that
 * turn values into JSON text. JSONBuilder shares the copy guard of BytesBuilder: a copy of a used
 * builder can be read, but appending through it throws FatalError. Values written by Add and
 * AddValues follow the forms listed for ToJSONValString. Two kinds of string escaping are kept
 * apart: EscapeJsonStrSimple leaves many control bytes as they are, while JsonString escapes all
 * those below 0x20.
 */
#include "utils/utils_json_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "utils/utils_bytes_builder.h"
#include "utils/utils_error.h"
#include "utils/utils_time.h"

namespace utils {
namespace {

// The text holds a quote and a line feed, so the expected output shows whether a type's own
// String() result is escaped.
struct Named {
  std::string String() const { return "na\"me\n"; }
};
// Has no String(), so a pointer to it must fall back to the default text.
struct Plain {
  int x = 0;
};
// Its underlying type is int32_t, which tempts a conversion to treat it as a number; the test
// below requires quoted text.
enum class Color : int32_t { kRed = 2 };

TEST(BytesBuilderTest, AppendsInOrder) {
  BytesBuilder b;
  EXPECT_EQ(b.String(), "");
  b.WriteString("ab");
  b.WriteString("");
  b.WriteString("中文");
  EXPECT_EQ(b.String(), "ab中文");
  // Len counts bytes, not characters: two for "ab" and three for each of the two Chinese
  // characters.
  EXPECT_EQ(b.Len(), 2u + 6u);
}

// The guard takes hold with the first append, so copying an unused builder gives two independent
// ones.
TEST(BytesBuilderTest, CopyBeforeFirstAppendIsFree) {
  BytesBuilder a;
  BytesBuilder b = a;
  a.WriteString("a");
  b.WriteString("b");
  EXPECT_EQ(a.String(), "a");
  EXPECT_EQ(b.String(), "b");
}

// The refusal comes before anything is written: the copy still reads "x" afterwards, and the
// original goes on appending.
TEST(BytesBuilderTest, AppendThroughCopyOfUsedBuilderIsFatal) {
  BytesBuilder a;
  a.WriteString("x");
  BytesBuilder b = a;
  try {
    b.WriteString("y");
    FAIL() << "append through a copy was accepted";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "utils: illegal use of non-zero BytesBuilder copied by value");
  }
  EXPECT_EQ(b.String(), "x");
  // The original stays usable.
  a.WriteString("z");
  EXPECT_EQ(a.String(), "xz");

  // Copy-assignment carries the guard too.
  BytesBuilder c;
  c = a;
  EXPECT_THROW(c.WriteString("w"), FatalError);
}

// Every JSON operation that appends must meet the guard, whether it writes a brace, a pair or a
// lone comma.
TEST(JSONBuilderTest, CopyCheckAppliesToJsonOperations) {
  JSONBuilder a;
  a.ObjectBegin();
  JSONBuilder b = a;
  EXPECT_THROW(b.ObjectEnd(), FatalError);
  EXPECT_THROW(b.Add("k", 1), FatalError);
  EXPECT_THROW(b.Spliter(), FatalError);
}

TEST(JSONBuilderTest, TypicalObject) {
  JSONBuilder b;
  b.ObjectBegin();
  // Add writes no comma, so Spliter has to supply the one before the next pairs; AddValues puts
  // commas only between its own.
  b.Add("id", "g1").Spliter();
  b.AddValues({"current-work-n", int32_t{1}, "max-allow-work-n", int32_t{1}, "remain", int32_t{3}});
  b.ObjectEnd();
  EXPECT_EQ(b.String(), R"({"id":"g1","current-work-n":1,"max-allow-work-n":1,"remain":3})");
}

// Keys go out exactly as given, so a caller must pass keys that need no escaping. Chained calls
// put nothing between the pairs, as the expected text shows.
TEST(JSONBuilderTest, AddWritesKeyUnescapedAndChains) {
  JSONBuilder b;
  b.Add("id", "7").Add("id", int32_t{7}).Add("a\"b", nullptr);
  EXPECT_EQ(b.String(), R"("id":"7""id":7"a"b":null)");
}

TEST(JSONBuilderTest, AddValuesCases) {
  struct Case {
    const char* name;
    std::string before;  // already in the builder
    ValueList kv;
    std::string want;
  };
  // A pair whose key is not text is dropped together with its value, and commas are placed between
  // the pairs that are written. From {1, "x", "b", "y"} the first pair goes and "b":"y" stands
  // without a leading comma. Text already in the builder does not draw a comma either.
  const Case cases[] = {
      {"empty list", "", {}, ""},
      {"one pair", "", {"a", int32_t{1}}, R"("a":1)"},
      {"pairs are comma separated", "", {"a", int32_t{1}, "b", true}, R"("a":1,"b":true)"},
      {"non-text first key skipped", "", {int32_t{1}, "x", "b", "y"}, R"("b":"y")"},
      {"non-text middle key skipped", "", {"a", int32_t{1}, nullptr, int32_t{2}, "c", int32_t{3}},
       R"("a":1,"c":3)"},
      {"all keys skipped", "", {int32_t{1}, int32_t{2}}, ""},
      {"no comma before first pair", R"("z":0)", {"a", int32_t{1}}, R"("z":0"a":1)"},
  };
  for (const Case& c : cases) {
    JSONBuilder b;
    if (!c.before.empty()) b.WriteString(c.before);
    JSONBuilder& r = b.AddValues(c.kv);
    // Compares addresses: the call must return the same builder, since chaining on a copy would
    // trip the guard.
    EXPECT_EQ(&r, &b) << c.name;
    EXPECT_EQ(b.String(), c.want) << c.name;
  }
}

// The length is checked before the first pair is written. Three items make one whole pair and a
// lone key, yet not even "a":1 appears after the brace.
TEST(JSONBuilderTest, AddValuesOddLengthIsFatalAndAppendsNothing) {
  JSONBuilder b;
  b.ObjectBegin();
  try {
    b.AddValues({"a", int32_t{1}, "b"});
    FAIL() << "odd list accepted";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "kv Pairs 长度必须是双数");
  }
  EXPECT_EQ(b.String(), "{");
}

TEST(ToJSONValStringTest, Kinds) {
  // Built and printed in the local zone, so the expected text holds whatever zone the machine is
  // set to.
  const Time moment = Time::Date(2024, 3, 5, 7, 8, 9, 0, Local());
  // 23:30 UTC is already the next day in a zone eight hours east: printed in the moment's zone.
  const Time zoned = Time::Date(2024, 3, 5, 23, 30, 0, 0, UTC).In(FixedZone("CST", 8 * 3600));
  struct Case {
    const char* name;
    Value v;
    std::string want;
  };
  // Floating-point numbers get six decimals, so 3.14159265 is rounded to 3.141593. The zero moment
  // becomes an empty string, while an absent value and an empty error become null. Text is
  // escaped; the texts of errors and of types with their own String() are quoted as they stand. A
  // list comes out as one quoted text, not as a JSON array.
  const Case cases[] = {
      {"absent", Value(), "null"},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
      {"int8", Value(int8_t{-5}), "-5"},
      {"int16", Value(int16_t{-300}), "-300"},
      {"int32", Value(int32_t{7}), "7"},
      {"int64", Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint8", Value(uint8_t{255}), "255"},
      {"uint16", Value(uint16_t{65535}), "65535"},
      {"uint32", Value(uint32_t{4000000000u}), "4000000000"},
      {"uint64", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"plain int", Value(int{-1}), "-1"},
      {"plain unsigned", Value(unsigned{3}), "3"},
      {"float32", Value(1.5f), "1.500000"},
      {"float64", Value(3.14159265), "3.141593"},
      {"float64 negative", Value(-0.5), "-0.500000"},
      {"float64 large", Value(1e10), "10000000000.000000"},
      {"zero moment", Value(Time()), "\"\""},
      {"moment", Value(moment), "\"2024-03-05 07:08:09\""},
      {"moment in own zone", Value(zoned), "\"2024-03-06 07:30:00\""},
      {"text", Value("a\nb\tc"), "\"a\\nb\\tc\""},
      {"text with byte 1", Value(std::string("a\x01")), std::string("\"a\x01\"")},
      {"text with byte FF", Value(std::string("\xff")), "\"\xEF\xBF\xBD\""},
      {"empty text", Value(""), "\"\""},
      {"duration", Value(Duration(1500000000)), "\"1.5s\""},
      {"error", Value(Error("bad \"x\"")), "\"bad \"x\"\""},
      {"no error", Value(Error()), "null"},
      {"own text conversion, not escaped", Value(std::make_shared<Named>()), "\"na\"me\n\""},
      {"list as %v", Value(ValueList{int32_t{1}, "b"}), "\"[1 b]\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToJSONValString(c.v), c.want) << c.name;
  }
}

TEST(ToJSONValStringTest, OtherValuesAreQuotedDefaultText) {
  auto p = std::make_shared<Plain>();
  Value v(p);
  std::string s = ToJSONValString(v);
  // The text is an address that changes from run to run, so it is compared with the value's own
  // ToString and only its "0x" start is fixed.
  EXPECT_EQ(s, "\"" + v.ToString() + "\"");
  EXPECT_EQ(s.substr(0, 3), "\"0x");
  // A type of its own wrapping a number is not a number.
  Value e(std::make_shared<Color>(Color::kRed));
  EXPECT_EQ(ToJSONValString(e).front(), '"');
}

TEST(EscapeJsonStrSimpleTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Seven characters have short escapes: backspace, tab, line feed, form feed, carriage return,
  // quote and backslash. Each invalid byte becomes its own U+FFFD: "\xE2\x82z" begins a three-byte
  // character that never ends, so it yields two replacements and then "z". Strings with a NUL
  // inside are built with an explicit length, or they would end at it.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "abc", "abc"},
      {"backspace", "\b", "\\b"},
      {"tab", "\t", "\\t"},
      {"line feed", "\n", "\\n"},
      {"form feed", "\f", "\\f"},
      {"carriage return", "\r", "\\r"},
      {"double quote", "\"", "\\\""},
      {"backslash", "\\", "\\\\"},
      {"slash kept", "a/b", "a/b"},
      {"other controls kept", std::string("\x01\x07\x0b\x0e\x1f\x7f", 6), std::string("\x01\x07\x0b\x0e\x1f\x7f", 6)},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"multibyte kept", "中文é😀", "中文é😀"},
      {"lone FF", "\xff", "\xEF\xBF\xBD"},
      {"truncated 2-byte", "a\xC3", "a\xEF\xBF\xBD"},
      {"truncated 3-byte: one per byte", "\xE2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"stray continuation bytes", "\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded U+FFFD kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"mixed", "x\"\\\n\xff", "x\\\"\\\\\\n\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeJsonStrSimple(c.in), c.want) << c.name;
  }
}

// Whatever the bytes, the result is one JSON string: quoted, every control byte escaped, invalid
// UTF-8 replaced, valid UTF-8 kept.
TEST(JsonStringTest, AnyBytesGiveAValidString) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "\"\""},
      {"plain", "abc", "\"abc\""},
      {"short escapes", "\"\\\b\t\n\f\r", "\"\\\"\\\\\\b\\t\\n\\f\\r\""},
      {"NUL", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"ESC and 0x1f", "\x1b[1m\x1f", "\"\\u001b[1m\\u001f\""},
      {"DEL is allowed raw", "\x7f", "\"\x7f\""},
      {"multibyte kept", "中文😀", "\"中文😀\""},
      {"invalid byte replaced", "a\xff", "\"a\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonString(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace utils
