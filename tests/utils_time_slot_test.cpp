// The time wheel's slot arithmetic and time alignment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "utils/utils_error.h"
#include "utils/utils_time.h"

namespace utils {
namespace {

Time UTCDate(int y, int mo, int d, int h, int mi, int s, int ns = 0) { return Time::Date(y, mo, d, h, mi, s, ns, UTC); }

TEST(CalcuTWSlotTest, Table) {
  const Time now = UTCDate(2024, 5, 1, 12, 0, 0, 123456789);
  struct Case {
    int64_t idx;
    Duration ahead;
    int64_t want_slot, want_rev;
  } cases[] = {
      {1020, Second * 2, 6, 0},                     // 10 steps wrap round the end
      {5, Millisecond * 204800, 5, 1},              // 1024 steps: same slot, one revolution
      {5, Millisecond * 100, 5, 0},                 // under one tick: 0 steps
      {5, Duration(0), 5, 0},                       // due exactly now
      {0, Millisecond * 199, 0, 0},
      {0, Millisecond * 200, 1, 0},
      {1023, Millisecond * 200, 0, 0},
      {3, Millisecond * 409600 + Millisecond * 600, 6, 2},
      {0, Hour * 24, 896, 421},  // 432000 steps
  };
  for (const Case& c : cases) {
    auto [slot, rev] = CalcuTWSlot(c.idx, 1024, now, now.Add(c.ahead), Millisecond * 200);
    EXPECT_EQ(slot, c.want_slot) << "idx " << c.idx << " ahead " << c.ahead.String();
    EXPECT_EQ(rev, c.want_rev) << "idx " << c.idx << " ahead " << c.ahead.String();
  }
}

TEST(CalcuTWSlotTest, DueBeforeNowFails) {
  const Location* cst = FixedZone("CST", 8 * 3600);
  Time now = Time::Date(2024, 5, 1, 20, 0, 0, 500000000, cst);
  Time due = now.Add(-Nanosecond);
  try {
    CalcuTWSlot(0, 1024, now, due, Millisecond * 200);
    FAIL() << "no error raised";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "next_t(2024-05-01 20:00:00.499999999 +0800 CST) must after now time(2024-05-01 20:00:00.5 +0800 CST)");
  }
}

TEST(CalcuTWSlotTest, NegativeSlotFails) {
  Time now = UTCDate(2024, 5, 1, 12, 0, 0);
  try {
    CalcuTWSlot(-3, 1024, now, now.Add(Millisecond * 400), Millisecond * 200);
    FAIL() << "no error raised";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "idx:-3, n:0, now:2024-05-01 12:00:00, next_t:2024-05-01 12:00:00, roll_t:200ms");
  }
  // idx + steps at or above zero is fine even with a negative idx.
  EXPECT_EQ(CalcuTWSlot(-3, 1024, now, now.Add(Second), Millisecond * 200).first, 2);
}

TEST(CalcuTWSlotTest, NonPositiveDivisorsFail) {
  Time now = UTCDate(2024, 5, 1, 12, 0, 0);
  EXPECT_THROW(CalcuTWSlot(0, 0, now, now.Add(Second), Millisecond * 200), FatalError);
  EXPECT_THROW(CalcuTWSlot(0, 1024, now, now.Add(Second), Duration(0)), FatalError);
}

// Placement for a wheel that runs a record at the first tick at or after its due moment.
TEST(CalcuTWSlotAtOrAfterTest, Table) {
  const Time tick_t = Time::Date(2024, 5, 1, 12, 0, 0, 0, UTC);
  const Duration tick = Millisecond * 200;
  struct Case {
    int64_t idx;
    Duration after;  // due moment after the tick's moment
    int64_t slot, revolutions, steps;
  } cases[] = {
      {5, -Second, 6, 0, 1},                 // already past: the next tick
      {5, Duration(0), 6, 0, 1},             // the tick's own moment: the next tick
      {5, Duration(1), 6, 0, 1},
      {5, tick, 6, 0, 1},                    // exactly on the next tick
      {5, tick + Duration(1), 7, 0, 2},
      {1020, Second * 2, 6, 0, 10},          // across the end of the ring
      {5, tick * 1024, 5, 0, 1024},          // a whole revolution: the same slot, no pass before
      {5, tick * 1024 + Duration(1), 6, 1, 1025},
      {5, tick * 2048, 5, 1, 2048},
  };
  for (const Case& c : cases) {
    TWSlotPlace p = CalcuTWSlotAtOrAfter(c.idx, 1024, tick_t, tick_t.Add(c.after), tick);
    EXPECT_EQ(p.slot, c.slot) << c.after.String();
    EXPECT_EQ(p.revolutions, c.revolutions) << c.after.String();
    EXPECT_EQ(p.steps, c.steps) << c.after.String();
  }
  EXPECT_THROW(CalcuTWSlotAtOrAfter(-1, 1024, tick_t, tick_t, tick), FatalError);
  EXPECT_THROW(CalcuTWSlotAtOrAfter(0, 0, tick_t, tick_t, tick), FatalError);
}

TEST(TickFloorTest, Table) {
  struct Case {
    Time t;
    Duration tick;
    Time want;
  } cases[] = {
      {Time::Unix(100, 999999999, UTC), Millisecond * 200, Time::Unix(100, 800000000, UTC)},
      {Time::Unix(100, 0, UTC), Millisecond * 200, Time::Unix(100, 0, UTC)},  // on the grid
      {Time::Unix(-1, 300000000, UTC), Millisecond * 200, Time::Unix(-1, 200000000, UTC)},  // before 1970
      {Time::Unix(-1, 0, UTC), Second * 60, Time::Unix(-60, 0, UTC)},
      {Time::Unix(125, 0, UTC), Second * 60, Time::Unix(120, 0, UTC)},
      {Time::Unix(7, 5, UTC), Duration(0), Time::Unix(7, 5, UTC)},  // no grid: unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(TickFloor(c.t, c.tick), c.want) << c.t.String() << " " << c.tick.String();
  // The result keeps the moment's zone.
  Time local = Time::Unix(100, 999999999, Local());
  EXPECT_EQ(TickFloor(local, Millisecond * 200).Loc(), local.Loc());
}

TEST(NextTimeTest, Table) {
  const Location* cst = FixedZone("CST", 8 * 3600);
  Time start = Time::Date(2024, 5, 1, 10, 0, 0, 0, cst);
  auto at = [&](int h, int m, int s, int ns = 0) { return Time::Date(2024, 5, 1, h, m, s, ns, cst); };
  struct Case {
    Time now;
    Time want;
  } cases[] = {
      {at(10, 0, 7), at(10, 0, 10)},
      {at(10, 0, 10), at(10, 0, 10)},   // on a grid point: unchanged
      {at(10, 0, 0), at(10, 0, 5)},     // now == start: the next point
      {at(9, 59, 53), at(9, 59, 55)},   // before start: the grid extends backwards
      {at(9, 59, 55), at(9, 59, 55)},
      {at(10, 0, 0, 1), at(10, 0, 5)},
      {at(9, 59, 59, 999999999), at(10, 0, 0)},
  };
  for (const Case& c : cases) {
    Time got = NextTime(start, c.now, Second * 5);
    EXPECT_EQ(got, c.want) << c.now.String() << " gave " << got.String();
  }
  // Non-positive intervals have no grid: the result is now.
  EXPECT_EQ(NextTime(start, at(10, 0, 7), Duration(0)), at(10, 0, 7));
  EXPECT_EQ(NextTime(start, at(10, 0, 7), -Second), at(10, 0, 7));
}

TEST(FixintervalOffsetTimeTest, Table) {
  const Location* cst = FixedZone("CST", 8 * 3600);
  const Location* ist = FixedZone("IST", 5 * 3600 + 1800);
  struct Case {
    Time t;
    Duration interval;
    int64_t n;
    Time want;
  } cases[] = {
      {UTCDate(2024, 5, 1, 12, 34, 56, 700000000), Second * 60, 1, UTCDate(2024, 5, 1, 12, 35, 0)},
      {UTCDate(2024, 5, 1, 12, 35, 0), Second * 60, 1, UTCDate(2024, 5, 1, 12, 36, 0)},
      {UTCDate(2024, 5, 1, 12, 34, 56, 700000000), Second * 60, 0, UTCDate(2024, 5, 1, 12, 34, 0)},
      {UTCDate(2024, 5, 1, 12, 34, 56), Second * 60, 3, UTCDate(2024, 5, 1, 12, 37, 0)},
      // In t's zone: the whole UTC minute shows as 20:35 at UTC+8.
      {Time::Date(2024, 5, 1, 20, 34, 56, 0, cst), Second * 60, 1, Time::Date(2024, 5, 1, 20, 35, 0, 0, cst)},
      // UTC hours land on half past a local hour at UTC+5:30.
      {Time::Date(2024, 5, 1, 10, 10, 0, 0, ist), Hour, 1, Time::Date(2024, 5, 1, 10, 30, 0, 0, ist)},
      {UTCDate(2024, 5, 1, 23, 10, 0), Hour * 24, 1, UTCDate(2024, 5, 2, 0, 0, 0)},
      // Fractions of a second are dropped: 1.5 s counts as 1 s, 90.9 s as 90 s.
      {UTCDate(2024, 5, 1, 0, 0, 7, 300000000), Millisecond * 1500, 1, UTCDate(2024, 5, 1, 0, 0, 8)},
      {UTCDate(1970, 1, 1, 0, 2, 0), Millisecond * 90900, 1, UTCDate(1970, 1, 1, 0, 3, 0)},
      // Under one second counts as one second instead of dividing by zero.
      {UTCDate(2024, 5, 1, 0, 0, 7, 300000000), Millisecond * 200, 1, UTCDate(2024, 5, 1, 0, 0, 8)},
  };
  for (const Case& c : cases) {
    Time got = FixintervalOffsetTime(c.t, c.interval, c.n);
    EXPECT_EQ(got, c.want) << c.t.String() << " / " << c.interval.String() << " gave " << got.String();
  }
}

TEST(TimeIsUnixZeroTest, Table) {
  struct Case {
    Time t;
    bool want;
  } cases[] = {
      {Time(), true},
      {Time().In(FixedZone("CST", 8 * 3600)), true},
      {UTCDate(1969, 12, 31, 23, 59, 59), true},
      {UTCDate(1970, 1, 1, 0, 0, 0, 999000000), true},
      {UTCDate(1970, 1, 1, 0, 0, 1), false},
      {UTCDate(2024, 1, 1, 0, 0, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(TimeIsUnixZero(c.t), c.want) << c.t.String();
}

TEST(LocationCopyTest, Table) {
  const Location* cst = FixedZone("CST", 8 * 3600);
  Time t = UTCDate(2024, 5, 1, 12, 0, 0);
  struct Case {
    const char* name;
    Time src;
    const Location* want;
  } cases[] = {
      {"zero moment without zone", Time(), Local()},
      {"zero instant in a zone", Time().In(cst), UTC},
      {"2024 moment at UTC+8", Time::Date(2024, 1, 1, 0, 0, 0, 0, cst), cst},
      {"2024 moment in UTC", UTCDate(2024, 1, 1, 0, 0, 0), UTC},
      {"Unix epoch held in the local zone", Time::Unix(0, 0, Local()), Local()},
      {"Unix epoch in another zone", Time::Unix(0, 0, cst), UTC},
      {"before 1970 in a zone", Time::Date(1960, 1, 1, 0, 0, 0, 0, cst), UTC},
  };
  for (const Case& c : cases) {
    Time got = LocationCopy(t, c.src);
    EXPECT_TRUE(got.Equal(t)) << c.name;
    EXPECT_EQ(got.Loc(), c.want) << c.name;
  }
}

// Where the boundary lies is FixintervalOffsetTime's rule, tested above with fixed moments; how
// soon after it the thread wakes is the scheduler's business. What must hold on any machine: the
// wait never returns before the wall clock has entered a later second.
TEST(WaitForStartOfNextSecondTest, ReturnsOnlyOnceALaterSecondHasBegun) {
  for (int i = 0; i < 3; i++) {
    Time before = Now();
    WaitForStartOfNextSecond();
    Time after = Now();
    EXPECT_GT(after.Unix(), before.Unix()) << i;
  }
}

}  // namespace
}  // namespace utils
