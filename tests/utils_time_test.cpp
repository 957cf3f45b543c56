/*
 * Pins down the duration and moment types: their text forms, saturating arithmetic, calendar
 * normalisation, zone handling and the parsers that fall back to a default. Most tests walk a
 * table of inputs and expected readings. Moments are mostly built in UTC or a fixed zone, so the
 * results don't depend on the machine; the daylight saving test sets its own zone through ScopedTZ
 * first.
 */
#include "utils/utils_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/helpers/test_support.h"

namespace utils {
namespace {

using test_support::ScopedTZ;

// Below one second a single unit with a fraction is used, so 1100 ns reads 1.1µs. From one second
// on, the smaller units stay even when zero, as in 1h30m0s. INT64_MIN has its own row because its
// magnitude doesn't fit in int64, so plain negation before printing would overflow.
TEST(DurationTest, TextForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {Nanosecond, "1ns"},
      {Microsecond + Nanosecond * 100, "1.1µs"},
      {Millisecond * 200, "200ms"},
      {Millisecond * 1500, "1.5s"},
      {Hour + Minute * 30, "1h30m0s"},
      {Minute * 2, "2m0s"},
      {-(Second * 5), "-5s"},
      {Hour * 72 + Minute * 3 + Millisecond * 500, "72h3m0.5s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want);
}

// Results beyond int64 nanoseconds stick at the nearer end. Wrapping would turn a very long delay
// into a negative one.
TEST(DurationTest, ArithmeticSaturates) {
  EXPECT_EQ((Duration(INT64_MAX) + Second).count(), INT64_MAX);
  EXPECT_EQ((Hour * INT64_MAX).count(), INT64_MAX);
  EXPECT_EQ((Hour * INT64_MIN).count(), INT64_MIN);
  EXPECT_EQ((Duration(INT64_MIN) - Second).count(), INT64_MIN);
}

// Digits without a unit are read as a clock time: 12 is twelve hours and 1504 is 15h4m. Clock
// fields need two digits and must be in range, so 9:30, 24 and 12:60 give zero. So does 3000000h,
// since int64 nanoseconds end near 2562047 hours. Refused text and a real 0s give the same result,
// so a caller can't tell them apart.
TEST(ParseDurationTest, Table) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"0s", Duration(0)},
      {"0000", Duration(0)},
      {"90m", Minute * 90},
      {"1h30m", Hour + Minute * 30},
      {"1.5s", Millisecond * 1500},
      {"300ms", Millisecond * 300},
      {"-2s", -(Second * 2)},
      {"+2s", Second * 2},
      {"1µs", Microsecond},
      {".5s", Millisecond * 500},
      {"12", Hour * 12},
      {"15", Hour * 15},
      {"1504", Hour * 15 + Minute * 4},
      {"15:04", Hour * 15 + Minute * 4},
      {"07:30:15", Hour * 7 + Minute * 30 + Second * 15},
      {"23:59:59", Second * 86399},
      {"24", Duration(0)},
      {"24:00", Duration(0)},
      {"9:30", Duration(0)},
      {"7", Duration(0)},
      {"12:60", Duration(0)},
      {"", Duration(0)},
      {"1x", Duration(0)},
      {"s", Duration(0)},
      {".s", Duration(0)},
      {"9999999999999999999h", Duration(0)},
      {"3000000h", Duration(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

TEST(TimeTest, ZeroMoment) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Loc(), UTC);
  EXPECT_EQ(DateTimeString(zero), "0001-01-01 00:00:00");
  // These two forms return empty text for the zero moment, whereas DateTimeString prints year 1.
  EXPECT_EQ(DateTimeString2(zero), "");
  EXPECT_EQ(DateTimeString3(zero), "");
  EXPECT_TRUE(zero.In(FixedZone("X", 3600)).IsZero());
  // Operator == compares the zone as well as the instant; Equal compares the instant alone.
  EXPECT_FALSE(zero == zero.In(FixedZone("X", 3600)));
}

TEST(TimeTest, TextForms) {
  const Location* cst = FixedZone("CST", 8 * 3600);
  Time t = Time::Date(2024, 3, 3, 8, 5, 7, 0, cst);
  EXPECT_EQ(DateTimeString(t), "2024-03-03 08:05:07");
  EXPECT_EQ(DateTimeString3(t), "2024-03-03 08:05:07");
  EXPECT_EQ(DateTimeString3(t.Add(Millisecond * 120)), "2024-03-03 08:05:07.12");
  EXPECT_EQ(DateTimeString3(t.Add(Millisecond * 5)), "2024-03-03 08:05:07.005");
  // This form cuts below the millisecond and doesn't round, so 999 µs leaves no fraction at all.
  // Trailing zeros go too, which is why 120 ms shows as .12.
  EXPECT_EQ(DateTimeString3(t.Add(Microsecond * 999)), "2024-03-03 08:05:07");
  EXPECT_EQ(t.String(), "2024-03-03 08:05:07 +0800 CST");
  EXPECT_EQ(t.Add(Millisecond * 1500).String(), "2024-03-03 08:05:08.5 +0800 CST");
  EXPECT_EQ(t.InUTC().String(), "2024-03-03 00:05:07 +0000 UTC");
  // A zone with an empty name prints its offset in the name's place: -(5 * 3600 + 1800) seconds is
  // -0530, shown twice.
  EXPECT_EQ(Time::Date(2024, 1, 1, 0, 0, 0, 0, FixedZone("", -(5 * 3600 + 1800))).String(),
            "2024-01-01 00:00:00 -0530 -0530");
  // A moment is printed in its own zone.
  EXPECT_EQ(DateTimeString(t.InUTC()), "2024-03-03 00:05:07");
}

// Fields out of range carry into the next larger one. For 25:61:61, 61 s is 1 min 1 s, the
// resulting 62 min is 1 h 2 min, and 26 h is one day and 2 h, giving 02:02:01 on 2 January. Day 0
// is the last day of the month before.
TEST(TimeTest, DateNormalises) {
  struct Case {
    Time got;
    const char* want;
  } cases[] = {
      {Time::Date(2023, 2, 29, 10, 0, 0, 0, UTC), "2023-03-01 10:00:00"},
      {Time::Date(2024, 4, 0, 12, 0, 0, 0, UTC), "2024-03-31 12:00:00"},
      {Time::Date(2024, 13, 1, 0, 0, 0, 0, UTC), "2025-01-01 00:00:00"},
      {Time::Date(2024, 0, 1, 0, 0, 0, 0, UTC), "2023-12-01 00:00:00"},
      {Time::Date(2024, 1, 1, 25, 61, 61, 0, UTC), "2024-01-02 02:02:01"},
      {Time::Date(2024, 1, 1, 0, 0, -1, 0, UTC), "2023-12-31 23:59:59"},
      {Time::Date(2024, 1, 1, 0, 0, 0, 1500000000, UTC), "2024-01-01 00:00:01"},
      {Time::Date(1969, 12, 31, 23, 59, 59, 0, UTC), "1969-12-31 23:59:59"},
      {Time::Date(1, 1, 1, 0, 0, 0, 0, UTC), "0001-01-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(DateTimeString(c.got), c.want);
  EXPECT_TRUE(Time::Date(1, 1, 1, 0, 0, 0, 0, UTC).IsZero());
  EXPECT_EQ(Time::Date(1970, 1, 1, 0, 0, 0, 0, UTC).Unix(), 0);
  EXPECT_EQ(Time::Date(1969, 12, 31, 23, 59, 59, 0, UTC).Unix(), -1);
  // Absurd fields stay defined.
  Time far = Time::Date(INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, UTC);
  // Oversized fields must land late on the time line and not wrap into the past.
  EXPECT_TRUE(far.After(Time::Date(9999, 1, 1, 0, 0, 0, 0, UTC)));
}

TEST(TimeTest, FieldsAndWeekday) {
  Time t = Time::Date(2024, 3, 5, 7, 8, 9, 123, FixedZone("X", 3600));
  CivilTime c = t.Fields();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 5);
  EXPECT_EQ(c.hour, 7);
  EXPECT_EQ(c.minute, 8);
  EXPECT_EQ(c.second, 9);
  EXPECT_EQ(c.nanosecond, 123);
  EXPECT_EQ(c.weekday, 2);  // Tuesday
  EXPECT_EQ(t.InUTC().Hour(), 6);
}

// Within a day of either end of the int64 seconds, the local reading (and the first second of its
// day) lies outside int64; the fields must still be those of the calendar, in any zone.
TEST(TimeTest, FieldsAtTheEndsOfTheTimeLine) {
  // The year needs int64_t because 292277026596 doesn't fit in 32 bits.
  struct Case {
    int64_t sec;
    int offset;
    int64_t year;
    int month, day, hour, minute, second;
  };
  // Adding the offset to the seconds first would overflow here. INT64_MAX reads 15:30:07 on 4
  // December in UTC, so nine hours east it must read 00:30:07 on the 5th.
  const Case cases[] = {
      {INT64_MIN, 0, -292277022657, 1, 27, 8, 29, 52},
      {INT64_MIN, 3600, -292277022657, 1, 27, 9, 29, 52},
      {INT64_MIN, -3600, -292277022657, 1, 27, 7, 29, 52},
      {INT64_MIN + 1, 0, -292277022657, 1, 27, 8, 29, 53},
      {INT64_MAX, 0, 292277026596, 12, 4, 15, 30, 7},
      {INT64_MAX, 9 * 3600, 292277026596, 12, 5, 0, 30, 7},
      {INT64_MAX, -3600, 292277026596, 12, 4, 14, 30, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sec << " at offset " << c.offset);
    Time t = Time::Unix(c.sec, 0, c.offset == 0 ? UTC : FixedZone("Z", c.offset));
    CivilTime f = t.Fields();
    EXPECT_EQ(f.year, c.year);
    EXPECT_EQ(f.month, c.month);
    EXPECT_EQ(f.day, c.day);
    EXPECT_EQ(f.hour, c.hour);
    EXPECT_EQ(f.minute, c.minute);
    EXPECT_EQ(f.second, c.second);
    EXPECT_FALSE(t.String().empty());
  }
}

TEST(TimeTest, ArithmeticAndComparison) {
  Time a = Time::Unix(10, 900000000, UTC);
  Time b = a.Add(Millisecond * 200);
  // 10.9 s plus 0.2 s is 11.1 s, so the nanoseconds carry into the seconds.
  EXPECT_EQ(b.Unix(), 11);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Sub(a), Millisecond * 200);
  EXPECT_EQ(a.Add(-(Millisecond * 1000)).Unix(), 9);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_TRUE(a.Equal(a.In(FixedZone("Y", 7200))));
  // Nanoseconds count forward from the second even before 1970: -1 s plus 0.5 s is -0.5 s.
  EXPECT_EQ(Time::Unix(-1, 500000000, UTC).UnixNano(), -500000000);
  EXPECT_EQ(Time::Unix(0, -1, UTC).Unix(), -1);
  // The gap is far larger than int64 nanoseconds can hold, so Sub saturates as well.
  EXPECT_EQ(Time().Sub(Time::Unix(INT64_MAX / 4, 0, UTC)).count(), INT64_MIN);
}

TEST(TimeTest, LocalZoneFollowsTZAcrossDaylightSaving) {
  // Must come before the first Local() call, because the dates below are read by this zone's
  // rules.
  ScopedTZ tz("Europe/Berlin");
  // 2024-03-31: clocks go from 02:00 CET to 03:00 CEST.
  Time before = Time::Date(2024, 3, 31, 1, 30, 0, 0, Local());
  EXPECT_EQ(before.String(), "2024-03-31 01:30:00 +0100 CET");
  // Add moves the instant by one elapsed hour, so the wall clock jumps from 01:30 to 03:30.
  EXPECT_EQ(before.Add(Hour).String(), "2024-03-31 03:30:00 +0200 CEST");
  // A wall time inside the gap moves forward by the gap.
  EXPECT_EQ(Time::Date(2024, 3, 31, 2, 30, 0, 0, Local()).String(), "2024-03-31 03:30:00 +0200 CEST");
  // A repeated wall time (2024-10-27 02:30) resolves to one of its two instants.
  Time repeated = Time::Date(2024, 10, 27, 2, 30, 0, 0, Local());
  // Checks the wall reading only, so either the CET or the CEST instant passes.
  EXPECT_EQ(DateTimeString(repeated), "2024-10-27 02:30:00");
  EXPECT_EQ(Now().Loc(), Local());
}

TEST(StrToTimeDefTest, Table) {
  // No valid row yields this moment, so getting it back proves the text was refused.
  Time def = Time::Unix(42, 0, UTC);
  EXPECT_EQ(StrToTimeDef("", "%Y", UTC, def), def);
  EXPECT_EQ(StrToTimeDef("2024-03-05 07:08:09", "%Y-%m-%d %H:%M:%S", UTC, def),
            Time::Date(2024, 3, 5, 7, 8, 9, 0, UTC));
  // %f reads the digits as a fraction, so .25 becomes 250000000 ns and not 25.
  EXPECT_EQ(StrToTimeDef("2024-03-05 07:08:09.25", "%Y-%m-%d %H:%M:%S.%f", UTC, def),
            Time::Date(2024, 3, 5, 7, 8, 9, 250000000, UTC));
  // Parsing refuses a day the month lacks, unlike Time::Date, which carries the same date to 1
  // March.
  EXPECT_EQ(StrToTimeDef("2023-02-29", "%Y-%m-%d", UTC, def), def);
  EXPECT_EQ(StrToTimeDef("2024-03-05x", "%Y-%m-%d", UTC, def), def);
  // %Y wants four digits, so a short year isn't taken as year 24.
  EXPECT_EQ(StrToTimeDef("24-03-05", "%Y-%m-%d", UTC, def), def);
  EXPECT_EQ(StrToTimeDef("2024-03-05 25:00:00", "%Y-%m-%d %H:%M:%S", UTC, def), def);
}

}  // namespace
}  // namespace utils
