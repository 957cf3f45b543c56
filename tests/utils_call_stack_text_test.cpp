/*
 * Checks that a call stack text compares and prints like a string, and that a captured stack stays
 * unformatted until its text is read.
 */
#include "utils/utils_call_stack_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace {

// Kept out of line so that the capture has a frame with this name, which the test searches for.
__attribute__((noinline)) CallStackText CaptureHere(const Time& at) { return CallStackText::Capture(at); }

TEST(CallStackTextTest, ReadsLikeText) {
  CallStackText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  EXPECT_EQ(empty.str(), std::string());

  CallStackText t = std::string("abc");
  EXPECT_FALSE(t.empty());
  EXPECT_TRUE(t.formatted());
  EXPECT_EQ(t, "abc");
  EXPECT_EQ(t, std::string("abc"));
  const std::string& s = t;
  EXPECT_EQ(s, "abc");
  std::ostringstream os;
  os << t;
  EXPECT_EQ(os.str(), "abc");
  t = "";
  EXPECT_TRUE(t.empty());
  t = "x";
  t.clear();
  EXPECT_TRUE(t.empty());
}

TEST(CallStackTextTest, CapturedStackIsSpelledOutOnRead) {
  const Time at = Time::Date(2026, 3, 4, 5, 6, 7, 0, Local());
  CallStackText t = CaptureHere(at);
  EXPECT_FALSE(t.empty());
  EXPECT_FALSE(t.formatted());
  const std::string& text = t.str();
  EXPECT_TRUE(t.formatted());
  // Searching backwards from position 0 can match only at the start: a prefix check.
  EXPECT_EQ(text.rfind("[2026-03-04 05:06:07]#0", 0), 0u) << text;
  EXPECT_NE(text.find("CaptureHere"), std::string::npos) << text;
  EXPECT_NE(text.find("CapturedStackIsSpelledOutOnRead"), std::string::npos) << text;
  // Copies share the text; readers on several threads see the same one.
  CallStackText copy = t;
  std::vector<std::thread> readers;
  std::vector<std::string> seen(4);
  // Each thread writes its own, already allocated element, so no lock is needed; i is copied
  // because the loop keeps changing it.
  for (int i = 0; i < 4; i++) readers.emplace_back([&, i] { seen[i] = copy.str(); });
  for (auto& r : readers) r.join();
  for (const std::string& s : seen) EXPECT_EQ(s, text);
}

}  // namespace
}  // namespace utils
