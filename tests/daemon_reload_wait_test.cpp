#include "daemon/daemon_reload_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <vector>

namespace jobrunner {
namespace {

using std::chrono::milliseconds;
using Clock = ReloadWait::Clock;

TEST(ReloadWaitTest, NothingPendingMeansNoTimer) {
  ReloadWait wait;
  EXPECT_FALSE(wait.Due().has_value()) << "an idle daemon sleeps without a timeout";
  EXPECT_FALSE(wait.Ready(Clock::time_point() + std::chrono::hours(1), true));
  wait.Changed(Clock::time_point(), false);
  wait.Clear();
  EXPECT_FALSE(wait.Due().has_value());
}

TEST(ReloadWaitTest, WhenAChangeMayBeLoaded) {
  // Each case: the changes seen (ms from 0, whether a writer still held the file), then the
  // moment and the file's last line at which Ready is asked, what it answers and when the
  // wait is due afterwards.
  struct Step {
    int at_ms;
    bool ends_line;
    bool ready;
    int due_ms;  // after the answer
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> changes;
    std::vector<Step> steps;
  } cases[] = {
      {"a change rests for the settle time", {{0, false}}, {{499, false, false, 500}, {500, false, true, 500}}},
      {"each new change starts the wait again", {{0, true}, {400, true}}, {{500, true, false, 900}, {900, true, true, 900}}},
      {"a writer holding a whole file: loaded once it settles", {{0, true}}, {{500, true, true, 500}}},
      {"a writer holding a half line: waited for up to the limit",
       {{0, true}},
       {{500, false, false, 10000}, {9999, false, false, 10000}, {10000, false, true, 10000}}},
      {"the line finished during the wait", {{0, true}}, {{500, false, false, 10000}, {10000, true, true, 10000}}},
      {"no writer known (a file system without events): a half line does not hold it",
       {{0, false}},
       {{500, false, true, 500}}},
      {"the limit counts from the last change", {{0, true}, {3000, true}}, {{3500, false, false, 13000}, {13000, false, true, 13000}}},
  };
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  for (const Case& c : cases) {
    ReloadWait wait;
    for (auto [at, writer] : c.changes) wait.Changed(t0 + milliseconds(at), writer);
    for (const Step& s : c.steps) {
      EXPECT_EQ(wait.Ready(t0 + milliseconds(s.at_ms), s.ends_line), s.ready) << c.name << " at " << s.at_ms;
      ASSERT_TRUE(wait.Due().has_value()) << c.name;
      EXPECT_EQ(*wait.Due(), t0 + milliseconds(s.due_ms)) << c.name << " at " << s.at_ms;
    }
  }
}

}  // namespace
}  // namespace jobrunner
