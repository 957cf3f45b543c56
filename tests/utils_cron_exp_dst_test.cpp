// The hour field names the local hour it fires at, also on the days the clocks change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "utils/utils_cron_exp.h"
#include "utils/utils_cron_funcs.h"
#include "tests/helpers/test_support.h"

namespace utils {
namespace {

using test_support::ScopedTZ;

// In Europe/Berlin in 2024 the clocks jump from 02:00 CET to 03:00 CEST on 31 March (01:00 UTC)
// and go back from 03:00 CEST to 02:00 CET on 27 October (01:00 UTC).
class BerlinTest : public ::testing::Test {
 protected:
  ScopedTZ tz_{"Europe/Berlin"};
};

Time L(int64_t y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
  return Time::Date(y, mo, d, h, mi, s, ns, Local());
}
// A moment given in UTC, shown in the local zone (for wall times that occur twice).
Time U(int64_t y, int mo, int d, int h, int mi, int s, int64_t ns = 0) {
  return Time::Date(y, mo, d, h, mi, s, ns, UTC).In(Local());
}

CronExp Parsed(std::string_view text) {
  CronExp e;
  Error err = e.ParseTextEx(text, L(2024, 1, 1, 0, 0, 0));
  EXPECT_FALSE(err) << text << ": " << err.message();
  return e;
}

// The daemon's launch seconds: each next fire moment is computed from the previous launch
// second plus 1.2 s and cut down to the whole second.
std::vector<Time> Launches(const CronExp& e, Time from, int n) {
  std::vector<Time> out;
  Time base = from.Add(Millisecond * 1200);
  for (int i = 0; i < n; ++i) {
    Time next = e.GetNextTime(base);
    next = Time::Unix(next.Unix(), 0, next.Loc());
    out.push_back(next);
    base = next.Add(Millisecond * 1200);
  }
  return out;
}

std::vector<std::string> Texts(const std::vector<Time>& ts) {
  std::vector<std::string> out;
  for (const Time& t : ts) out.push_back(t.String());
  return out;
}

// Zones with both kinds of change, each with the two change moments of one year.
struct ZoneChanges {
  const char* tz;
  int64_t change_unix[2];
};
constexpr ZoneChanges kChangingZones[] = {
    {"Europe/Berlin", {1711846800, 1729990800}},        // 2024-03-31, 2024-10-27 01:00 UTC
    {"Australia/Lord_Howe", {1712415600, 1728142200}},  // 2024-04-06 15:00, 2024-10-05 15:30 UTC
    {"America/Sao_Paulo", {1518922800, 1541300400}},    // 2018-02-18 03:00, 2018-11-04 03:00 UTC
    {"America/New_York", {1710054000, 1730613600}},     // 2024-03-10 07:00, 2024-11-03 06:00 UTC
};

// A small fixed-seed generator, so that the sampled moments are the same on every run.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : seed_(seed) {}
  uint64_t operator()() {
    seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed_ >> 33;
  }

 private:
  uint64_t seed_;
};

TEST_F(BerlinTest, NextTimeAroundBothChanges) {
  struct Case {
    const char* expression;
    Time from;
    const char* want;
  } cases[] = {
      // An ordinary hour keeps its local time across both changes.
      {"0 30 8", L(2024, 3, 30, 8, 30, 1), "2024-03-31 08:30:00 +0200 CEST"},
      {"0 30 8", L(2024, 3, 31, 8, 30, 1), "2024-04-01 08:30:00 +0200 CEST"},
      {"0 30 8", L(2024, 10, 26, 8, 30, 1), "2024-10-27 08:30:00 +0100 CET"},
      {"0 30 8", L(2024, 10, 27, 8, 30, 1), "2024-10-28 08:30:00 +0100 CET"},
      {"0 0 3", L(2024, 3, 31, 1, 0, 1), "2024-03-31 03:00:00 +0200 CEST"},
      // A skipped wall time fires the gap's length later, as building it from fields gives.
      {"0 30 2", L(2024, 3, 30, 2, 30, 1), "2024-03-31 03:30:00 +0200 CEST"},
      {"0 0 2", L(2024, 3, 30, 2, 0, 1), "2024-03-31 03:00:00 +0200 CEST"},
      {"0 30 2", L(2024, 3, 31, 3, 30, 1), "2024-04-01 02:30:00 +0200 CEST"},
      // Loaded just before the gap: the minute step lands past it, on the same moment.
      {"0 30 2", L(2024, 3, 31, 1, 59, 0), "2024-03-31 03:30:00 +0200 CEST"},
      // Asked again within that second (an early wake of the timing wheel): the same moment.
      {"0 30 2", U(2024, 3, 31, 1, 30, 0, 250000000), "2024-03-31 03:30:00.25 +0200 CEST"},
      // A repeated wall time fires at its first occurrence only ...
      {"0 30 2", L(2024, 10, 26, 2, 30, 1), "2024-10-27 02:30:00 +0200 CEST"},
      {"0 30 2", U(2024, 10, 27, 0, 30, 1), "2024-10-28 02:30:00 +0100 CET"},
      // ... and in the repeat the hour counts as passed.
      {"0 30 2", U(2024, 10, 27, 1, 10, 0), "2024-10-28 02:30:00 +0100 CET"},
      {"0 30 1-3", U(2024, 10, 27, 1, 10, 0), "2024-10-27 03:30:00 +0100 CET"},
      // The day of month builds its date at the hour the schedule names.
      {"0 30 2 31", L(2024, 3, 30, 12, 0, 0), "2024-03-31 03:30:00 +0200 CEST"},
      {"0 30 2 31", L(2024, 2, 10, 12, 0, 0), "2024-03-31 03:30:00 +0200 CEST"},
      {"0 30 2 31", L(2024, 3, 31, 3, 30, 1), "2024-05-31 02:30:00 +0200 CEST"},
      {"0 30 2 27", L(2024, 9, 28, 12, 0, 0), "2024-10-27 02:30:00 +0200 CEST"},
      {"0 30 2 27", U(2024, 10, 27, 0, 30, 1, 200000000), "2024-11-27 02:30:00 +0100 CET"},
      {"0 30 8 27", L(2024, 9, 28, 12, 0, 0), "2024-10-27 08:30:00 +0100 CET"},
      {"0 30 8 31", L(2024, 2, 10, 12, 0, 0), "2024-03-31 08:30:00 +0200 CEST"},
  };
  for (const auto& c : cases) {
    CronExp e = Parsed(c.expression);
    EXPECT_EQ(e.GetNextTime(c.from).String(), c.want) << c.expression << " from " << c.from.String();
  }
}

TEST_F(BerlinTest, LaunchSequences) {
  EXPECT_EQ(Texts(Launches(Parsed("0 30 2"), L(2024, 3, 29, 12, 0, 0), 3)),
            (std::vector<std::string>{"2024-03-30 02:30:00 +0100 CET", "2024-03-31 03:30:00 +0200 CEST",
                                      "2024-04-01 02:30:00 +0200 CEST"}));
  EXPECT_EQ(Texts(Launches(Parsed("0 30 2"), L(2024, 10, 25, 12, 0, 0), 3)),
            (std::vector<std::string>{"2024-10-26 02:30:00 +0200 CEST", "2024-10-27 02:30:00 +0200 CEST",
                                      "2024-10-28 02:30:00 +0100 CET"}));
  EXPECT_EQ(Texts(Launches(Parsed("0 0 1-3"), L(2024, 10, 27, 0, 30, 0), 4)),
            (std::vector<std::string>{"2024-10-27 01:00:00 +0200 CEST", "2024-10-27 02:00:00 +0200 CEST",
                                      "2024-10-27 03:00:00 +0100 CET", "2024-10-28 01:00:00 +0100 CET"}));
  // The skipped 02:00 and the real 03:00 are the same moment, which fires once.
  EXPECT_EQ(Texts(Launches(Parsed("0 0 1-3"), L(2024, 3, 31, 0, 30, 0), 3)),
            (std::vector<std::string>{"2024-03-31 01:00:00 +0100 CET", "2024-03-31 03:00:00 +0200 CEST",
                                      "2024-04-01 01:00:00 +0200 CEST"}));
  // Every skipped minute of a step list fires, moved by the gap.
  EXPECT_EQ(Texts(Launches(Parsed("0 24/5 2"), L(2024, 3, 30, 12, 0, 0), 8)),
            (std::vector<std::string>{"2024-03-31 03:24:00 +0200 CEST", "2024-03-31 03:29:00 +0200 CEST",
                                      "2024-03-31 03:34:00 +0200 CEST", "2024-03-31 03:39:00 +0200 CEST",
                                      "2024-03-31 03:44:00 +0200 CEST", "2024-03-31 03:49:00 +0200 CEST",
                                      "2024-03-31 03:54:00 +0200 CEST", "2024-03-31 03:59:00 +0200 CEST"}));
  // Without an hour field the schedule keeps its absolute rhythm through the repeated hour.
  EXPECT_EQ(Texts(Launches(Parsed("0 0"), L(2024, 10, 27, 1, 30, 0), 3)),
            (std::vector<std::string>{"2024-10-27 02:00:00 +0200 CEST", "2024-10-27 02:00:00 +0100 CET",
                                      "2024-10-27 03:00:00 +0100 CET"}));
}

TEST_F(BerlinTest, SameAsFixedOffsetAwayFromChanges) {
  // Between the changes the local zone is a fixed +02:00, and every result must be exactly the
  // field-by-field sum that a fixed zone gives.
  const Location* cest = FixedZone("CEST", 2 * 3600);
  const char* expressions[] = {"0 30 8", "10-20 5", "70", "0/15", "5,20,40 7 22-3", "0 0 12 31",
                               "0 0 10 15,1", "0 0 10 0", "59 59 23 29", "0 0 3/4 1-15", "7 7/7 7,17"};
  uint64_t seed = 99;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  const int64_t june1 = L(2024, 6, 1, 0, 0, 0).Unix();
  for (const char* text : expressions) {
    CronExp e = Parsed(text);
    for (int i = 0; i < 200; ++i) {
      int64_t unix = june1 + static_cast<int64_t>(next() % (61 * 86400));
      int64_t ns = static_cast<int64_t>(next() % 1000000000);
      Time local = e.GetNextTime(Time::Unix(unix, ns, Local()));
      Time fixed = e.GetNextTime(Time::Unix(unix, ns, cest));
      ASSERT_TRUE(local.Equal(fixed)) << text << ": " << local.String() << " vs " << fixed.String();
    }
  }
}

// For a daily schedule at hour H: over a whole year, one launch on every local date, at hour H
// (or where a skipped H is moved to on a change day), and always later than the one before.
void CheckDailyYear(const char* tz, int64_t year, int hour, int minute) {
  ScopedTZ scoped(tz);
  std::string text = "0 " + std::to_string(minute) + " " + std::to_string(hour);
  CronExp e = Parsed(text);
  std::vector<Time> launches = Launches(e, L(year, 1, 1, 0, 0, 0).Add(-Hour * 24), 366 + 1);
  std::map<std::string, int> per_date;
  Time prev;
  for (const Time& t : launches) {
    ASSERT_TRUE(prev.IsZero() || t.After(prev)) << tz << " " << text << ": " << t.String();
    prev = t;
    CivilTime c = t.Fields();
    if (c.year != year) continue;
    per_date[t.String().substr(0, 10)]++;
    const int64_t day_start = Time::Date(c.year, c.month, c.day, 0, 0, 0, 0, Local()).Unix() - 3600;
    const int64_t day_end = Time::Date(c.year, c.month, c.day, 23, 59, 59, 0, Local()).Unix();
    bool change_day = Local()->OffsetAt(day_start) != Local()->OffsetAt(day_end);
    if (!change_day) {
      EXPECT_EQ(c.hour, hour) << tz << " " << text << ": " << t.String();
      EXPECT_EQ(c.minute, minute) << tz << " " << text << ": " << t.String();
    } else {
      EXPECT_TRUE(c.hour == hour || c.hour == hour + 1) << tz << " " << text << ": " << t.String();
    }
  }
  int days = IsLeapYear(year) ? 366 : 365;
  EXPECT_EQ(static_cast<int>(per_date.size()), days) << tz << " " << text;
  for (const auto& [date, n] : per_date) EXPECT_EQ(n, 1) << tz << " " << text << " on " << date;
}

TEST(CronDstTest, DailySchedulesFireOncePerDayAtTheirHour) {
  // Berlin changes at 02:00/03:00, Sao Paulo (2018) at midnight, Lord Howe by half an hour.
  const struct {
    const char* tz;
    int64_t year;
  } zones[] = {{"Europe/Berlin", 2024}, {"America/Sao_Paulo", 2018}, {"Australia/Lord_Howe", 2024},
               {"America/New_York", 2024}};
  const int hours[] = {0, 1, 2, 3, 8, 23};
  for (const auto& z : zones) {
    for (int h : hours) CheckDailyYear(z.tz, z.year, h, 30);
    CheckDailyYear(z.tz, z.year, 2, 0);
  }
}

TEST(CronDstTest, AroundChangesResultsAreForwardAndStable) {
  // For expressions whose values lie inside their cycles, a result matches the expression: asked
  // again from the result, or from the start of its second (an early wake of the timing wheel),
  // the answer stays in that second. And no result is ever before its input.
  const char* expressions[] = {"0 30 2", "0 0 2", "15 45 1-3", "0 0/20 0-3", "30 10,40 2,3,23",
                               "0 30 8",  "0 0",   "0 15 2 27",  "0 30 2 31",  "5 5 0 1,15"};
  Lcg next(7);
  for (const ZoneChanges& z : kChangingZones) {
    ScopedTZ scoped(z.tz);
    for (const char* text : expressions) {
      CronExp e = Parsed(text);
      for (int64_t change : z.change_unix) {
        for (int i = 0; i < 150; ++i) {
          int64_t unix = change - 2 * 86400 + static_cast<int64_t>(next() % (4 * 86400));
          Time t = Time::Unix(unix, static_cast<int64_t>(next() % 1000000000), Local());
          Time r = e.GetNextTime(t);
          ASSERT_FALSE(r.Before(t)) << z.tz << " " << text << " from " << t.String() << " gave " << r.String();
          Time again = e.GetNextTime(r);
          EXPECT_EQ(again, r) << z.tz << " " << text << " from " << t.String();
          Time wake = e.GetNextTime(Time::Unix(r.Unix(), 0, Local()));
          EXPECT_EQ(wake.Unix(), r.Unix()) << z.tz << " " << text << " from " << t.String();
        }
      }
    }
  }
}

TEST(CronDstTest, SearchesSharingOneZoneLookupGiveTheirOwnMoments) {
  // A batch arms every schedule from one moment and shares the zone lookups around it, and the
  // windows learnt around far readings, among all of them. Searches that land on change days
  // weeks ahead, in other zones' ways, must each still give what a search of its own gives.
  const char* expressions[] = {"0 30 2 31", "0 30 2 27", "0 0 0 4",  "0 30 0 18", "0 0 2 6", "0 15 2 7",
                               "0 0 3 1",   "5 5 0 1,15", "0 30 2", "0/7 */5 *", "0 0 0 18", "0 0 2 28"};
  std::vector<CronExp> parsed;
  for (const char* text : expressions) parsed.push_back(Parsed(text));
  Lcg next(11);
  for (const ZoneChanges& z : kChangingZones) {
    ScopedTZ scoped(z.tz);
    for (int64_t change : z.change_unix) {
      for (int i = 0; i < 60; ++i) {
        // From six weeks before the change to a day after it.
        int64_t unix = change - 42 * 86400 + static_cast<int64_t>(next() % (43 * 86400));
        Time t = Time::Unix(unix, static_cast<int64_t>(next() % 1000000000), Local());
        const ZoneOffsets shared(t.Loc(), t.Unix());
        const ZoneOffsets other(t.Loc(), t.Unix() + 1);  // made for another second: ignored
        for (size_t k = 0; k < parsed.size(); ++k) {
          Time own = parsed[k].GetNextTime(t);
          EXPECT_EQ(parsed[k].GetNextTime(t, &shared), own) << z.tz << " " << expressions[k] << " from " << t.String();
          EXPECT_EQ(parsed[k].GetNextTime(t, &other), own) << z.tz << " " << expressions[k] << " from " << t.String();
        }
      }
    }
  }
}

TEST(CronDstTest, LongSecondAndMinuteStepsAddAbsoluteTimeAcrossChanges) {
  // A second or minute value of 60 and more adds its units once, as absolute time, also when the
  // step crosses a change of the offset, in either direction: 200 minutes take 200 minutes on a
  // change day as on any other. Each row is launched the way the daemon re-arms (from the
  // loading moment plus 1.2 s, then from each launch plus 1.2 s); the spring and autumn rows
  // mirror each other. Where the same step counted in wall-clock units would land elsewhere, the
  // comment gives that moment.
  // Berlin 2022: 02:00 CET -> 03:00 CEST on 27 March, 03:00 CEST -> 02:00 CET on 30 October.
  // New York 2012: 02:00 EST -> 03:00 EDT on 11 March, 02:00 EDT -> 01:00 EST on 4 November.
  // Lord Howe 2035: 02:00 +11 -> 01:30 +1030 on 1 April, 02:00 +1030 -> 02:30 +11 on 7 October.
  struct Case {
    const char* tz;
    int64_t y;
    int mo, d, h, mi, s;  // the loading moment, local ...
    int offset_min;        // ... at this offset east of UTC, which picks the occurrence of a repeat
    const char* expression;
    std::vector<std::string> want;
  } cases[] = {
      // wall units: 2022-03-27 08:40:47
      {"Europe/Berlin", 2022, 3, 26, 0, 40, 47, +60, "47 1000",
       {"2022-03-26 16:40:47 +0100 CET", "2022-03-27 09:40:47 +0200 CEST"}},
      // wall units: 2022-10-30 08:40:47
      {"Europe/Berlin", 2022, 10, 29, 0, 40, 47, +120, "47 1000",
       {"2022-10-29 16:40:47 +0200 CEST", "2022-10-30 07:40:47 +0100 CET"}},
      {"Europe/Berlin", 2022, 3, 27, 0, 40, 47, +60, "47 200", {"2022-03-27 04:20:47 +0200 CEST"}},   // wall 03:20:47
      {"Europe/Berlin", 2022, 10, 30, 0, 40, 47, +120, "47 200", {"2022-10-30 02:20:47 +0100 CET"}},  // wall 03:20:47
      {"Europe/Berlin", 2022, 3, 27, 0, 40, 47, +60, "9000", {"2022-03-27 04:10:00 +0200 CEST"}},     // wall 03:10
      {"Europe/Berlin", 2022, 10, 30, 0, 40, 47, +120, "9000", {"2022-10-30 02:10:00 +0100 CET"}},    // wall 03:10
      {"Europe/Berlin", 2022, 3, 27, 0, 40, 47, +60, "86400", {"2022-03-28 01:40:00 +0200 CEST"}},    // wall 00:40
      {"Europe/Berlin", 2022, 10, 30, 0, 40, 47, +120, "86400", {"2022-10-30 23:40:00 +0100 CET"}},   // wall 31st
      {"Europe/Berlin", 2022, 10, 29, 12, 0, 0, +120, "0 1000", {"2022-10-30 03:40:00 +0100 CET"}},    // wall 04:40
      {"Europe/Berlin", 2022, 3, 26, 12, 0, 0, +60, "0 1000", {"2022-03-27 05:40:00 +0200 CEST"}},    // wall 04:40
      {"Europe/Berlin", 2022, 10, 30, 2, 30, 0, +120, "0 60", {"2022-10-30 02:00:00 +0100 CET"}},      // wall 03:00
      {"Europe/Berlin", 2022, 3, 27, 1, 30, 0, +60, "0 60", {"2022-03-27 03:00:00 +0200 CEST"}},
      {"Europe/Berlin", 2022, 3, 27, 0, 40, 47, +60, "0 2147483647", {"6105-04-19 03:07:00 +0200 CEST"}},
      {"Europe/Berlin", 2022, 10, 30, 0, 40, 47, +120, "0 2147483647", {"6105-11-22 01:07:00 +0100 CET"}},
      // The hour step after a long minute step still counts wall-clock hours.
      {"America/New_York", 2012, 10, 26, 23, 40, 6, -240, "5 100000 23/21", {"2013-01-04 23:40:05 -0500 EST"}},
      {"America/New_York", 2012, 2, 26, 23, 40, 6, -300, "5 100000 23/21", {"2012-05-06 23:40:05 -0400 EDT"}},
      // wall units: 2259-03-29 09:42:07
      {"America/New_York", 2055, 1, 31, 23, 59, 59, -300, "2147483647",
       {"2123-02-20 03:14:07 -0500 EST", "2191-03-10 06:28:07 -0500 EST", "2259-03-29 10:42:07 -0400 EDT"}},
      {"America/New_York", 2055, 10, 13, 23, 59, 59, -240, "2147483647",
       {"2123-11-02 03:14:07 -0400 EDT", "2191-11-20 05:28:07 -0500 EST", "2259-12-09 08:42:07 -0500 EST"}},
      {"America/New_York", 2012, 11, 4, 0, 0, 0, -240, "0 200", {"2012-11-04 02:20:00 -0500 EST"}},   // wall 03:20
      {"America/New_York", 2012, 3, 11, 0, 0, 0, -300, "0 200", {"2012-03-11 04:20:00 -0400 EDT"}},   // wall 03:20
      {"America/New_York", 2012, 3, 11, 1, 59, 0, -300, "90", {"2012-03-11 03:00:30 -0400 EDT"}},
      {"America/New_York", 2012, 11, 4, 1, 59, 0, -240, "90", {"2012-11-04 01:00:30 -0500 EST"}},     // wall 02:00:30
      {"America/New_York", 2012, 11, 4, 1, 58, 0, -240, "200", {"2012-11-04 01:01:20 -0500 EST"}},    // wall 02:01:20
      {"America/New_York", 2012, 3, 11, 1, 58, 0, -300, "200", {"2012-03-11 03:01:20 -0400 EDT"}},
      // A half-hour change moves the minute on the wall clock; a value past the cycle is still
      // added once and not re-aimed. wall units: 02:30:00
      {"Australia/Lord_Howe", 2035, 3, 31, 23, 50, 0, +660, "0 90",
       {"2035-04-01 00:30:00 +1100 +11", "2035-04-01 01:30:00 +1100 +11", "2035-04-01 02:00:00 +1030 +1030"}},
      {"Australia/Lord_Howe", 2035, 10, 6, 23, 50, 0, +630, "0 90",
       {"2035-10-07 00:30:00 +1030 +1030", "2035-10-07 01:30:00 +1030 +1030", "2035-10-07 03:00:00 +1100 +11"}},
      // wall units: 02:06:40
      {"Australia/Lord_Howe", 2035, 4, 1, 1, 50, 0, +660, "1000", {"2035-04-01 01:36:40 +1030 +1030"}},
      {"Australia/Lord_Howe", 2035, 10, 7, 1, 50, 0, +630, "1000", {"2035-10-07 02:36:40 +1100 +11"}},
      {"Australia/Lord_Howe", 2035, 4, 1, 1, 59, 30, +660, "60", {"2035-04-01 01:30:00 +1030 +1030"}},  // wall 02:00
      {"Australia/Lord_Howe", 2035, 10, 7, 1, 59, 30, +630, "60", {"2035-10-07 02:30:00 +1100 +11"}},
      // wall units: 12:00 on both
      {"Australia/Lord_Howe", 2035, 3, 1, 12, 0, 0, +660, "0 86400", {"2035-04-30 11:30:00 +1030 +1030"}},
      {"Australia/Lord_Howe", 2035, 9, 1, 12, 0, 0, +630, "0 86400", {"2035-10-31 12:30:00 +1100 +11"}},
  };
  for (const auto& c : cases) {
    ScopedTZ scoped(c.tz);
    Time from = Time::Unix(Time::Date(c.y, c.mo, c.d, c.h, c.mi, c.s, 0, UTC).Unix() - c.offset_min * 60, 0, Local());
    EXPECT_EQ(Texts(Launches(Parsed(c.expression), from, static_cast<int>(c.want.size()))), c.want)
        << c.tz << " \"" << c.expression << "\" loaded at " << from.String();
  }
}

TEST_F(BerlinTest, HugeHourValuesStayExactAndForward) {
  // 2^31-1 hours is 245,000 years; in wall-clock hours from midnight it lands on hour 7
  // (2147483647 = 24 * 89478485 + 7).
  CronExp e = Parsed("0 0 2147483647");
  Time from = L(2024, 1, 1, 0, 0, 0);
  Time got = e.GetNextTime(from);
  EXPECT_TRUE(got.After(from));
  CivilTime c = got.Fields();
  CivilTime want = Time::Unix((DaysFromCivil(2024, 1, 1) + 89478485) * 86400 + 7 * 3600, 0, UTC).Fields();
  EXPECT_EQ(c.year, want.year);
  EXPECT_EQ(c.month, want.month);
  EXPECT_EQ(c.day, want.day);
  EXPECT_EQ(c.hour, 7);
  EXPECT_EQ(c.minute, 0);
}

TEST_F(BerlinTest, HourlyCountsOnChangeDays) {
  // An hourly-by-minute schedule has no hour field: 23 launches on the short day, 25 on the long.
  CronExp e = Parsed("0 0");
  auto count_on = [&](int m, int d) {
    int n = 0;
    for (const Time& t : Launches(e, L(2024, m, d, 0, 0, 0).Add(-Second * 2), 30)) {
      CivilTime c = t.Fields();
      if (c.month == m && c.day == d) ++n;
    }
    return n;
  };
  EXPECT_EQ(count_on(3, 31), 23);
  EXPECT_EQ(count_on(10, 27), 25);
  EXPECT_EQ(count_on(5, 10), 24);
}

}  // namespace
}  // namespace utils
