/*
 * Exercises the text helpers: formatting by verb, strict integer parsing with a fallback, and
 * UTF-8 decoding, cutting and encoding. Formatting and parsing run as tables, so a new rule
 * usually needs just one more row. The expected texts pin exact bytes, including the marks Sprintf
 * leaves for wrong arguments.
 */
#include "utils/utils_strings.h"

#include <gtest/gtest.h>

#include <memory>

namespace utils {
namespace {

// Sprintf's %v reaches String() through a shared_ptr, so the obj row prints named! and not an
// address.
struct Named {
  std::string String() const { return "named!"; }
};

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  auto obj = std::make_shared<Named>();
  // Precision counts digits only, so %.4d turns -7 into -0007, while the width in %05d includes
  // the sign and gives -0042.
  Case cases[] = {
      {Sprintf("%s|%d|%f", "ab", 42, 1.5), "ab|42|1.500000"},
      {Sprintf("%v %v %v %v", 7, "x", true, nullptr), "7 x true <nil>"},
      {Sprintf("%v", ValueList{"./daemon", "jobs.conf"}), "[./daemon jobs.conf]"},
      {Sprintf("%v", ValueList{1, ValueList{2, 3}}), "[1 [2 3]]"},
      {Sprintf("%v", obj), "named!"},
      {Sprintf("%.4d", 42), "0042"},
      {Sprintf("%.4d", 12345), "12345"},
      {Sprintf("%.4d", -7), "-0007"},
      {Sprintf("[%s:%.4d]", "main.cpp", 5), "[main.cpp:0005]"},
      {Sprintf("%q", "a\"b\n\xff"), "\"a\\\"b\\n\\xff\""},
      {Sprintf("%q", "中文"), "\"中文\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%v", Millisecond * 200), "200ms"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%d", static_cast<uint64_t>(18446744073709551615ULL)), "18446744073709551615"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%.2s", "中文字"), "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, PointerIsHexWithPrefix) {
  auto obj = std::make_shared<int>(5);
  std::string s = Sprintf("%p", obj);
  char buf[32];
  // The address differs between runs, so the expected text is built from the raw pointer.
  std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(obj.get())));
  EXPECT_EQ(s, buf);
}

TEST(StrToIntDefTest, Table) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"1", 1}, {"0", 0}, {"-5", -5}, {"+7", 7}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"2147483648", 99}, {"", 99}, {"x", 99}, {"1x", 99}, {" 1", 99}, {"-", 99}, {"99999999999999999999", 99},
  };
  // No valid row yields 99, so a refused text can't pass for a parsed one.
  for (const auto& c : cases) EXPECT_EQ(StrToIntDef(c.text, 99), c.want) << c.text;
}

TEST(Utf8Test, DecodeAndLeftStr) {
  char32_t r;
  EXPECT_EQ(DecodeRune("\xe4\xb8\xad", 0, &r), 3u);
  EXPECT_EQ(r, U'中');
  // A bad byte still consumes one, which lets a decoding loop move on.
  EXPECT_EQ(DecodeRune("\xff", 0, &r), 1u);
  EXPECT_EQ(r, kRuneError);
  EXPECT_EQ(DecodeRune("\xe4\xb8", 0, &r), 1u);  // truncated sequence
  EXPECT_EQ(r, kRuneError);
  EXPECT_EQ(DecodeRune("\xed\xa0\x80", 0, &r), 1u);  // surrogate
  EXPECT_EQ(LeftStr("abcdef", 3), "abc");
  EXPECT_EQ(LeftStr("ab", 32), "ab");
  std::string out;
  AppendRune(out, U'€');
  EXPECT_EQ(out, "\xe2\x82\xac");
}

}  // namespace
}  // namespace utils
