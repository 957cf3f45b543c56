#include "utils/utils_cron_exp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/utils_cron_funcs.h"

namespace utils {
namespace {

// Moments in a zone of their own, so results do not depend on the machine's TZ.
const Location* Zone() { return FixedZone("CST", 8 * 3600); }

Time At(int64_t y, int mo, int d, int h, int mi, int s, int64_t ns = 0, const Location* loc = Zone()) {
  return Time::Date(y, mo, d, h, mi, s, ns, loc);
}

CronExp Parsed(std::string_view text, const Time& ref = At(2024, 5, 10, 10, 15, 43, 600000000)) {
  CronExp e;
  Error err = e.ParseTextEx(text, ref);
  EXPECT_FALSE(err) << text << ": " << err.message();
  return e;
}

// ---- Helpers ----

TEST(CronFuncsTest, CronExpGetIntVal) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},           {"007", true, 7},         {"2147483647", true, 2147483647},
      {"0000000000042", true, 42}, {"2147483648", false, 0}, {"99999999999999999999", false, 0},
      {"", false, 0},           {"+5", false, 0},         {"-5", false, 0},
      {" 5", false, 0},         {"5 ", false, 0},         {"5x", false, 0},
      {"x5", false, 0},         {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    int32_t v = -77;
    EXPECT_EQ(CronExpGetIntVal(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : -77) << c.text << ": a failure must leave the value alone";
  }
}

TEST(CronFuncsTest, Split2StrAndTrim) {
  struct Case {
    const char* text;
    const char* sep;
    const char* before;
    const char* after;
  } cases[] = {
      {"", "-", "", ""},        {"1-5", "-", "1", "5"},     {"1-2-3", "-", "1", "2-3"},
      {"5", "-", "5", ""},      {"-5", "-", "", "5"},       {"5-", "-", "5", ""},
      {"a::b", "::", "a", "b"},
  };
  for (const auto& c : cases) {
    auto [before, after] = Split2Str(c.text, c.sep);
    EXPECT_EQ(before, c.before) << c.text;
    EXPECT_EQ(after, c.after) << c.text;
  }
  EXPECT_EQ(Trim(" \t 5\r\n", kCronTrimSet), "5");
  EXPECT_EQ(Trim("5 6", kCronTrimSet), "5 6");
  EXPECT_EQ(Trim(" \t\r\n", kCronTrimSet), "");
  EXPECT_EQ(Trim("xx5yx", "xy"), "5");
}

TEST(CronFuncsTest, Calendar) {
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_FALSE(IsLeapYear(2023));
  const int days2023[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(GetMonthDayN(2023, m), days2023[m - 1]) << m;
  EXPECT_EQ(GetMonthDayN(2024, 2), 29);
  EXPECT_EQ(GetMonthDayN(2024, 0), 0);
  EXPECT_EQ(GetMonthDayN(2024, 13), 0);
  EXPECT_EQ(NextMonthYM(2024, 5), (std::pair<int64_t, int>{2024, 6}));
  EXPECT_EQ(NextMonthYM(2024, 12), (std::pair<int64_t, int>{2025, 1}));
}

TEST(CronNamesTest, MonthsAndWeekDays) {
  struct Case {
    const char* text;
    int month;    // 0: not a month name
    int weekday;  // 0: not a day name
  } cases[] = {
      {"jan", 1, 0},        {"JAN", 1, 0},   {"Jan", 1, 0},      {"january", 0, 0}, {"february", 0, 0},
      {"feb", 2, 0},        {"march", 3, 0}, {"APRIL", 4, 0},    {"APR\xC4\xB0L", 4, 0},  // capital dotted I
      {"may", 5, 0},        {"june", 6, 0},  {"july", 7, 0},     {"august", 8, 0},  {"sep", 9, 0},
      {"september", 9, 0},  {"sept", 0, 0},  {"october", 10, 0}, {"nov", 11, 0},   {"december", 12, 0},
      {"sun", 0, 1},        {"MON", 0, 2},   {"tue", 0, 3},      {"Wed", 0, 4},     {"thu", 0, 5},
      {"fri", 0, 6},        {"sat", 0, 7},   {"sunday", 0, 0},   {"tues", 0, 0},    {"", 0, 0},
      {"ja", 0, 0},         {"j\xC3\xA1n", 0, 0},
  };
  for (const auto& c : cases) {
    auto m = getMonthVal(c.text);
    EXPECT_EQ(m.first, c.month != 0) << c.text;
    if (c.month != 0) {
      EXPECT_EQ(m.second, c.month) << c.text;
    }
    auto w = getWeekDayVal(c.text);
    EXPECT_EQ(w.first, c.weekday != 0) << c.text;
    if (c.weekday != 0) {
      EXPECT_EQ(w.second, c.weekday) << c.text;
    }
  }
}

// ---- Field parsing ----

TEST(ParseExpItemTest, ErrorTexts) {
  struct Case {
    const char* text;
    int32_t min, max;
    const char* error;
  } cases[] = {
      {"0-70", 0, 59, "exp parse boundary(0..59) err[0-70]"},
      {"a-5", 0, 23, "exp parse boundary err[a-5]"},
      {"1,x", 0, 59, "exp parse elem err[1,x]"},
      {"5/x", 0, 59, "exp parse start/interval err[5/x]"},
      {"0/61", 0, 59, "exp parse boundary(0..59) err[0/61]"},
      {"x", 0, 59, "exp parse val err[x]"},
      {"-5", 0, 59, "exp parse boundary err[-5]"},
      {"5-", 0, 59, "exp parse val err[5-]"},
      {"1-2-3", 0, 59, "exp parse boundary err[1-2-3]"},
      {"+5", 0, 59, "exp parse val err[+5]"},
      {"1-32", 1, 31, "exp parse boundary(1..31) err[1-32]"},
      {"0-24", 0, 23, "exp parse boundary(0..23) err[0-24]"},
      {"1,,2", 0, 59, "exp parse elem err[1,,2]"},
      {"5,", 0, 59, "exp parse elem err[5,]"},
      {"0/5", 1, 31, "exp parse boundary(1..31) err[0/5]"},
      {"*/5", 0, 59, "exp parse start/interval err[*/5]"},
      {"2147483648", 0, 59, "exp parse val err[2147483648]"},
      // A step of 0 would divide by zero and never reach a later value.
      {"0/0", 0, 59, "exp parse start/interval err[0/0]"},
      {"10/00", 0, 59, "exp parse start/interval err[10/00]"},
  };
  for (const auto& c : cases) {
    CronExpItem item;
    Error err = ParseExpItem(item, c.text, c.min, c.max, Second);
    EXPECT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(ParseExpItemTest, Forms) {
  CronExpItem item;
  ASSERT_FALSE(ParseExpItem(item, "70", 0, 59, Second));  // single values are not bounded
  EXPECT_EQ(item.NextValFunc, CronNextRule::kVal);
  EXPECT_EQ(item.Val, 70);
  EXPECT_EQ(item.CycleMin, 0);
  EXPECT_EQ(item.CycleMax, 59);
  EXPECT_EQ(item.UnitDuration, Second);

  ASSERT_FALSE(ParseExpItem(item, "007", 0, 59, Minute));
  EXPECT_EQ(item.Val, 7);
  EXPECT_EQ(item.UnitDuration, Minute);

  ASSERT_FALSE(ParseExpItem(item, "40,5,75,5", 0, 59, Second));
  EXPECT_EQ(item.NextValFunc, CronNextRule::kVals);
  EXPECT_EQ(item.Vals, (std::vector<int32_t>{5, 5, 40, 75}));

  ASSERT_FALSE(ParseExpItem(item, "50-10", 0, 59, Second));  // reversed ranges are accepted
  EXPECT_EQ(item.NextValFunc, CronNextRule::kBoundary);
  EXPECT_EQ(item.Min, 50);
  EXPECT_EQ(item.Max, 10);

  ASSERT_FALSE(ParseExpItem(item, "99/5", 0, 59, Second));  // the start is not bounded above
  EXPECT_EQ(item.NextValFunc, CronNextRule::kInterval);
  EXPECT_EQ(item.Start, 99);
  EXPECT_EQ(item.Interval, 5);

  ASSERT_FALSE(ParseExpItem(item, "\t7\r", 0, 59, Second));
  EXPECT_EQ(item.Val, 7);

  // "*" and the empty text only reset the rule; the cycle stays as it was.
  ASSERT_FALSE(ParseExpItem(item, "*", 5, 6, Hour));
  EXPECT_EQ(item.NextValFunc, CronNextRule::kT0);
  EXPECT_EQ(item.CycleMax, 59);
  EXPECT_EQ(item.UnitDuration, Second);
  item.NextValFunc = CronNextRule::kVal;
  ASSERT_FALSE(ParseExpItem(item, "", 5, 6, Hour));
  EXPECT_EQ(item.NextValFunc, CronNextRule::kT0);
}

// ---- Expression parsing ----

TEST(ParseTextExTest, StarStandsForTheReferenceValue) {
  // Parsed at 10:15:42.6: the reference moment is one second later.
  Time ref = At(2024, 5, 10, 10, 15, 43, 600000000);

  CronExp all = Parsed("* * * * * *", ref);
  EXPECT_EQ(all.seconds.NextValFunc, CronNextRule::kVal);
  EXPECT_EQ(all.seconds.Val, 43);
  EXPECT_EQ(all.minutes.NextValFunc, CronNextRule::kT0);
  EXPECT_EQ(all.hours.NextValFunc, CronNextRule::kT0);
  EXPECT_EQ(all.dayofmonth, "");
  EXPECT_EQ(all.text, "* * * * * *");

  CronExp e = Parsed("0 * 12", ref);
  EXPECT_EQ(e.seconds.Val, 0);
  EXPECT_EQ(e.minutes.NextValFunc, CronNextRule::kVal);
  EXPECT_EQ(e.minutes.Val, 15);
  EXPECT_EQ(e.hours.Val, 12);

  CronExp step = Parsed("0 */5", At(2024, 5, 10, 10, 24, 0, 500000000));
  EXPECT_EQ(step.minutes.NextValFunc, CronNextRule::kInterval);
  EXPECT_EQ(step.minutes.Start, 24);
  EXPECT_EQ(step.minutes.Interval, 5);

  // The trailing "*" fields vanish ...
  CronExp noon = Parsed("0 0 12 * * *", ref);
  EXPECT_EQ(noon.dayofmonth, "");
  EXPECT_EQ(noon.month, "");
  EXPECT_EQ(noon.dayofweek, "");
  // ... unless a blank ends the text: then they are the reference's day, month and day of
  // week (10 May 2024 is a Friday, 5 counted from Sunday = 0).
  CronExp kept = Parsed("0 0 12 * * * ", ref);
  EXPECT_EQ(kept.dayofmonth, "10");
  EXPECT_EQ(kept.month, "5");
  EXPECT_EQ(kept.dayofweek, "5");
  EXPECT_EQ(kept.year, "");

  // Fields are read in the reference moment's own zone: 02:00 UTC is 10:00 in CST.
  CronExp utc = Parsed("0 0 * 1", At(2024, 5, 10, 2, 0, 0, 0, UTC));
  EXPECT_EQ(utc.hours.Val, 2);
  CronExp cst = Parsed("0 0 * 1", At(2024, 5, 10, 2, 0, 0, 0, UTC).In(Zone()));
  EXPECT_EQ(cst.hours.Val, 10);

  // A year "*" and stars inside a list.
  CronExp year = Parsed("1 2 3 4 5 6 * 9", ref);
  EXPECT_EQ(year.year, "2024");
  CronExp list = Parsed("*,5", ref);
  EXPECT_EQ(list.seconds.Vals, (std::vector<int32_t>{5, 43}));
}

TEST(ParseTextExTest, ItemsAndErrors) {
  Time ref = At(2024, 5, 10, 10, 15, 43);
  CronExp many = Parsed("1 2 3 4 5 6 2030 9 10", ref);
  EXPECT_EQ(many.dayofmonth, "4");
  EXPECT_EQ(many.month, "5");
  EXPECT_EQ(many.dayofweek, "6");
  EXPECT_EQ(many.year, "2030");

  CronExp blanks = Parsed("0  30 8", ref);  // the empty item between the blanks is skipped
  EXPECT_EQ(blanks.minutes.Val, 30);
  EXPECT_EQ(blanks.hours.Val, 8);

  // Month and day of week are stored unchecked.
  CronExp texts = Parsed("0 0 0 x JAN y", ref);
  EXPECT_EQ(texts.dayofmonth, "x");
  EXPECT_EQ(texts.month, "JAN");
  EXPECT_EQ(texts.dayofweek, "y");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"0-70", "exp parse boundary(0..59) err[0-70]"},
      {"0 0 a-5", "exp parse boundary err[a-5]"},
      {"0 1,x", "exp parse elem err[1,x]"},
      {"5 x 3", "exp parse val err[x]"},
      // The message shows the field after "*" was replaced.
      {"0 */0", "exp parse start/interval err[15/0]"},
      {"0 0 *-24", "exp parse boundary(0..23) err[10-24]"},
  };
  for (const auto& c : cases) {
    CronExp e;
    Error err = e.ParseTextEx(c.text, ref);
    EXPECT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.error);
  }
  // The fields before the failing one are kept.
  CronExp half;
  ASSERT_TRUE(half.ParseTextEx("5 x 3", ref));
  EXPECT_EQ(half.seconds.Val, 5);
}

TEST(ParseTextExTest, ParseTextUsesNowPlusOneSecond) {
  CronExp e;
  Time before = Now().Add(Second);
  ASSERT_FALSE(e.ParseText("* 0"));
  Time after = Now().Add(Second);
  EXPECT_TRUE(e.seconds.Val == before.Second() || e.seconds.Val == after.Second()) << e.seconds.Val;
}

// ---- Line splitting ----

TEST(SplitCronExpTest, Table) {
  struct Case {
    const char* line;
    const char* expression;
    const char* command;
  } cases[] = {
      {"0 30 8 * * * /usr/bin/backup --full", "0 30 8 * * *", "/usr/bin/backup --full"},
      {"0 30 8 * * /usr/bin/backup --full", "0 30 8 * *", "/usr/bin/backup --full"},
      {"0 0 3 1 JAN Mon 2030 /usr/bin/report -a  -b", "0 0 3 1 JAN Mon 2030", "/usr/bin/report -a  -b"},
      {"0 0 12 * * *", "0 0 12 * * *", ""},
      {"backup.sh", "", "backup.sh"},
      {"0 0 12 15,30 * * /bin/x", "0 0 12 15,30 * *", "/bin/x"},
      {"", "", ""},
      {" ", "", ""},
      {"# nightly run", "", "# nightly run"},
      // On the 14th the day item * is 14 and */2 is 14/2; elsewhere */2 is not a number.
      {"0 0 12 */2 * * /bin/x", "0 0 12 */2 * *", "/bin/x"},
      {"*/2 0 12 /bin/x", "", "*/2 0 12 /bin/x"},
      {"0 0 3 1-31 * * /bin/x", "0 0 3 1-31 * *", "/bin/x"},
      {"0 0 3 1-32 * * /bin/x", "0 0 3", "1-32 * * /bin/x"},
      {"0 0 0-24 /bin/x", "0 0", "0-24 /bin/x"},
      {"0 0 3 1 jan mon 2030 /x", "0 0 3 1 jan mon 2030", "/x"},
      {"0 0 3 1 January * /x", "0 0 3 1", "January * /x"},
      {"0 0 3 1 MARCH 7 /x", "0 0 3 1 MARCH 7", "/x"},
      {"0 0 3 1 1 1-8 /x", "0 0 3 1 1", "1-8 /x"},
      {"0 0 3 1 1 1 2019-2030 /x", "0 0 3 1 1 1", "2019-2030 /x"},
      // Single values are not bounded, so a lone number is a field wherever it stands.
      {"0 0 3 1 1 8 /x", "0 0 3 1 1 8", "/x"},
      // The command keeps its own blanks, and empty items before it are dropped.
      {"0 30 8 * * /bin/echo a  b", "0 30 8 * *", "/bin/echo a  b"},
      {"0  30 8  /bin/x", "0 30 8", "/bin/x"},
      // With all seven fields the command is the rest of the line as written.
      {"0 0 3 1 JAN Mon 2030  /x", "0 0 3 1 JAN Mon 2030", " /x"},
      {"0 0 3 1 JAN Mon 2030 ", "0 0 3 1 JAN Mon 2030", ""},
      // Nothing after the first rejected item is tested.
      {"0 30 8 /bin/sleep 5", "0 30 8", "/bin/sleep 5"},
      {"0 30 8 * * * 5", "0 30 8 * * * 5", ""},
      // A tab is an ordinary character.
      {"0\t30 8 /x", "", "0\t30 8 /x"},
      {"0 0 3 1 JAN\tMon /x", "0 0 3 1", "JAN\tMon /x"},
  };
  for (const auto& c : cases) {
    CronLineParts parts = SplitCronExp(c.line, 14);
    EXPECT_EQ(parts.expression, c.expression) << "[" << c.line << "]";
    EXPECT_EQ(parts.command, c.command) << "[" << c.line << "]";
    // The form without copies agrees, and copies nothing where the line starts with its
    // expression, whatever its scratch space held before.
    const std::string_view line = c.line;
    std::string_view expression;
    std::string tidied = "0 1 2";
    EXPECT_EQ(SplitCronExpInto(line, 14, &expression, &tidied), c.command) << "[" << c.line << "]";
    EXPECT_EQ(expression, c.expression) << "[" << c.line << "]";
    if (!expression.empty() && line.substr(0, expression.size()) == expression) {
      EXPECT_EQ(expression.data(), line.data()) << "[" << c.line << "]";
    }
  }
}

TEST(SplitCronExpTest, TodayDecidesTheDayItem) {
  // The day item is tested after "*" became today's day: 1-30 is a day range, 1-40 is not.
  EXPECT_EQ(SplitCronExp("0 0 3 1-*0 * /x", 3).expression, "0 0 3 1-*0 *");
  EXPECT_EQ(SplitCronExp("0 0 3 1-*0 * /x", 4).expression, "0 0 3");
  EXPECT_EQ(SplitCronExp("0 0 3 1-*0 * /x", 4).command, "1-*0 * /x");
  // The overload that reads today accepts a day "*" on any day.
  EXPECT_EQ(SplitCronExp("0 0 12 */2 * * /x").command, "/x");
}

// ---- Next fire time ----

TEST(GetNextTimeTest, FieldSteps) {
  struct Case {
    const char* expression;
    Time from;
    Time want;
  } cases[] = {
      // Second, minute and hour steps never reset the fields below them; fractions stay.
      {"0 30 8", At(2024, 5, 10, 8, 45, 10, 300000000), At(2024, 5, 11, 8, 30, 0, 300000000)},
      {"10-20 5", At(2024, 5, 10, 8, 3, 15), At(2024, 5, 10, 8, 5, 15)},
      {"30", At(2024, 5, 10, 10, 0, 45), At(2024, 5, 10, 10, 1, 30)},
      {"70", At(2024, 5, 10, 10, 0, 5), At(2024, 5, 10, 10, 1, 10)},
      {"70", At(2024, 5, 10, 10, 0, 10), At(2024, 5, 10, 10, 1, 10)},
      {"0/15", At(2024, 5, 10, 10, 0, 50), At(2024, 5, 10, 10, 1, 0)},
      {"10/15", At(2024, 5, 10, 10, 0, 5), At(2024, 5, 10, 10, 0, 10)},
      {"10/15", At(2024, 5, 10, 10, 0, 26), At(2024, 5, 10, 10, 0, 40)},
      {"10/15", At(2024, 5, 10, 10, 0, 40), At(2024, 5, 10, 10, 0, 40)},
      {"5,20,40", At(2024, 5, 10, 10, 0, 25), At(2024, 5, 10, 10, 0, 40)},
      {"5,20,40", At(2024, 5, 10, 10, 0, 45), At(2024, 5, 10, 10, 1, 5)},
      {"5,20,40", At(2024, 5, 10, 10, 0, 20), At(2024, 5, 10, 10, 0, 20)},
      {"50-10", At(2024, 5, 10, 10, 0, 55), At(2024, 5, 10, 10, 1, 50)},
      {"50-10", At(2024, 5, 10, 10, 0, 5), At(2024, 5, 10, 10, 0, 50)},
      {"0 0 12", At(2024, 5, 10, 12, 0, 0, 400000000), At(2024, 5, 10, 12, 0, 0, 400000000)},
      {"0 0 12", At(2024, 5, 10, 12, 0, 1), At(2024, 5, 11, 12, 0, 0)},
      {"0 0 12", At(2024, 12, 31, 23, 0, 0), At(2025, 1, 1, 12, 0, 0)},
      {"0 0 3/4", At(2024, 5, 10, 8, 0, 0), At(2024, 5, 10, 11, 0, 0)},
      {"0 0 3/4", At(2024, 5, 10, 21, 0, 0), At(2024, 5, 10, 23, 0, 0)},
      {"0 0 3/7", At(2024, 5, 10, 20, 0, 0), At(2024, 5, 11, 3, 0, 0)},
  };
  for (const auto& c : cases) {
    CronExp e = Parsed(c.expression);
    EXPECT_EQ(e.GetNextTime(c.from).String(), c.want.String()) << c.expression << " from " << c.from.String();
  }
}

TEST(GetNextTimeTest, DayOfMonth) {
  struct Case {
    const char* expression;
    Time from;
    Time want;
  } cases[] = {
      {"0 0 12 31", At(2024, 4, 30, 12, 0, 0), At(2024, 5, 31, 12, 0, 0)},
      {"0 0 10 29", At(2023, 1, 30, 10, 0, 0), At(2023, 3, 29, 10, 0, 0)},
      {"0 0 10 29", At(2024, 1, 30, 10, 0, 0), At(2024, 2, 29, 10, 0, 0)},
      {"0 0 10 32", At(2024, 1, 30, 10, 0, 0, 700), At(2024, 1, 30, 10, 0, 0, 700)},
      {"0 0 10 15,1", At(2024, 5, 10, 10, 0, 0), At(2024, 5, 15, 10, 0, 0)},
      {"0 0 10 15,1", At(2024, 5, 20, 10, 0, 0), At(2024, 6, 15, 10, 0, 0)},
      {"0 0 10 1,15", At(2024, 5, 10, 10, 0, 0), At(2024, 5, 15, 10, 0, 0)},
      {"0 0 10 1,15", At(2024, 5, 20, 10, 0, 0), At(2024, 6, 1, 10, 0, 0)},
      {"0 0 10 0", At(2024, 3, 10, 10, 0, 0), At(2024, 3, 31, 10, 0, 0)},
      {"0 0 10 1-15", At(2024, 5, 10, 10, 0, 0), At(2024, 6, 1, 10, 0, 0)},
      {"0 0 10 31", At(2024, 12, 31, 11, 0, 0), At(2025, 1, 31, 10, 0, 0)},
      // A date set on another day is at a whole second ...
      {"0 0 10 31", At(2024, 4, 30, 10, 0, 0, 500000000), At(2024, 5, 31, 10, 0, 0)},
      // ... while t's own date keeps t itself, so the result is never before t.
      {"0 0 10 10", At(2024, 5, 10, 10, 0, 0, 500000000), At(2024, 5, 10, 10, 0, 0, 500000000)},
      {"0 0 10 10,20", At(2024, 5, 10, 10, 0, 0, 500000000), At(2024, 5, 10, 10, 0, 0, 500000000)},
      {"0 0 10 5,10", At(2024, 5, 10, 10, 0, 0, 500000000), At(2024, 5, 10, 10, 0, 0, 500000000)},
  };
  for (const auto& c : cases) {
    CronExp e = Parsed(c.expression);
    EXPECT_EQ(e.GetNextTime(c.from).String(), c.want.String()) << c.expression << " from " << c.from.String();
  }
  // In UTC (no zone attached) the dates are built in UTC.
  CronExp e = Parsed("0 0 10 31");
  EXPECT_EQ(e.GetNextTime(At(2024, 4, 30, 10, 0, 0, 0, UTC)).String(), "2024-05-31 10:00:00 +0000 UTC");
}

// The compact form gives the fire times of the expression it was made from, for every rule of
// every field, list and day-of-month texts that live outside it included, and so does a copy.
TEST(CompactCronExpTest, FiresAsTheExpressionItKeeps) {
  const char* expressions[] = {
      "*/7",          "5",           "70",        "50-10",         "0-59",          "5,75,20",
      "3/4 7/9 1/5",  "0 */5",       "0 0 12",    "0 0 10 31",     "0 0 10 15,1",   "0 0 10 1,15,28",
      "0 0 10 x",     "1-2 3,4 5/6 7", "0 0 10 1-15", "59 59 23 31 12 6 2030",
      "2147483647 0", "0 0 3 1 * *", "256 5",       "3/4 300",
  };
  const Time starts[] = {At(2024, 5, 10, 10, 15, 43, 600000000), At(2024, 2, 28, 23, 59, 59),
                         At(2024, 12, 31, 0, 0, 0, 1)};
  for (const char* text : expressions) {
    CronExp full = Parsed(text);
    CompactCronExp compact;
    compact.Assign(full);
    CompactCronExp copy;
    copy = compact;
    CompactCronExp moved_from_copy(copy);
    for (const Time& start : starts) {
      Time want = start, got = start, got_copy = start;
      for (int i = 0; i < 40; i++) {
        want = full.GetNextTime(want.Add(Millisecond * 1200));
        got = compact.GetNextTime(got.Add(Millisecond * 1200));
        got_copy = moved_from_copy.GetNextTime(got_copy.Add(Millisecond * 1200));
        ASSERT_EQ(got.String(), want.String()) << text << " from " << start.String() << " step " << i;
        ASSERT_EQ(got_copy.String(), want.String()) << text << " (copy) from " << start.String();
      }
    }
    EXPECT_EQ(compact.Expand().dayofmonth, full.dayofmonth) << text;
  }
}

// Two compact forms are equal exactly when made from expressions that fire alike: each of these
// differs from all the others in a value (one that fits in a byte or one that does not), a rule,
// a list or a day-of-month text.
TEST(CompactCronExpTest, EqualOnlyForTheSameRulesAndValues) {
  const char* expressions[] = {"5",        "6",          "5-6",        "5/6",          "5,6",
                               "5,6,7",    "5,7",        "0 5",        "0 0 5",        "0 0 10 3",
                               "0 0 10 4", "0 0 10 3,4", "0 0 10 3,5", "0 0 10 12345", "0 0 10 12346",
                               "*",        "0-59",       "300",        "301",          "256 5",
                               "1 300",    "2 300"};
  std::vector<CompactCronExp> compact(std::size(expressions));
  for (size_t i = 0; i < compact.size(); i++) compact[i].Assign(Parsed(expressions[i]));
  for (size_t i = 0; i < compact.size(); i++) {
    CompactCronExp again;
    again.Assign(Parsed(expressions[i]));
    EXPECT_TRUE(compact[i] == again) << expressions[i];
    for (size_t j = 0; j < compact.size(); j++) {
      if (i == j) continue;
      EXPECT_FALSE(compact[i] == compact[j]) << expressions[i] << " vs " << expressions[j];
    }
  }
}

TEST(GetNextTimeTest, ZeroMomentMeansNowPlusOneSecond) {
  CronExp any;  // matches every moment
  Time before = Now().Add(Second);
  Time got = any.GetNextTime(Time());
  Time after = Now().Add(Second);
  EXPECT_FALSE(got.Before(before));
  EXPECT_FALSE(got.After(after));
}

TEST(GetNextTimeTest, HugeValuesAreExact) {
  // Values far outside a field's cycle ask for long, exactly computed waits: 2^31-1 hours is
  // about 245,000 years, beyond any nanosecond duration. No input overflows.
  Time from = At(2024, 1, 1, 0, 0, 0, 0, UTC);
  const int64_t big = 2147483647;
  struct Case {
    const char* expression;
    int64_t want_seconds;  // after `from`
  } cases[] = {
      {"2147483647", big},
      {"0 2147483647", big * 60},
      {"0 0 2147483647", big * 3600},
      {"0 0 2147483647-5", big * 3600},
      {"0 0 2147483647/5", big * 3600},
      {"0 0 0,2147483647", 0},
      {"0 0 1,2147483647", 3600},
      {"0 0 2147483647 2147483647", big * 3600},
  };
  for (const auto& c : cases) {
    CronExp e = Parsed(c.expression);
    Time got = e.GetNextTime(from);
    EXPECT_EQ(got.Unix() - from.Unix(), c.want_seconds) << c.expression;
    EXPECT_EQ(got.Nanosecond(), 0) << c.expression;
    // The same in a zone with an offset, where the hour step works on the wall clock.
    Time zoned_from = At(2024, 1, 1, 0, 0, 0);
    Time zoned = e.GetNextTime(zoned_from);
    EXPECT_EQ(zoned.Unix() - zoned_from.Unix(), c.want_seconds) << c.expression;
  }
  // Moments at the ends of the time line stay well-defined too.
  CronExp near_ends = Parsed("30 30 12 15");
  for (int64_t unix : {INT64_MAX - 10, INT64_MIN + 10}) {
    Time t = Time::Unix(unix, 0, Zone());
    EXPECT_FALSE(near_ends.GetNextTime(t).Before(t)) << unix;
  }
  // The wrap-around arithmetic of every rule, from the last value of each cycle.
  CronExp wrap = Parsed("2147483647 2147483647 2147483647");
  Time late = At(2024, 1, 1, 23, 59, 59, 0, UTC);
  EXPECT_FALSE(wrap.GetNextTime(late).Before(late));
}

TEST(GetNextTimeTest, NeverMovesBackwards) {
  // A small deterministic sweep over expressions and moments in a fixed zone and in UTC.
  const char* expressions[] = {
      "0 30 8",   "10-20 5",   "70",         "0/15",       "5,20,40",   "50-10 30-5 22-2",
      "0 0 12 31", "0 0 10 15,1", "0 0 10 0", "59 59 23 29", "0 0 3/4 1-15", "7 7/7 7,17 7,31",
  };
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (const char* text : expressions) {
    CronExp e = Parsed(text);
    for (int i = 0; i < 300; ++i) {
      int64_t unix = 1704067200 + static_cast<int64_t>(next() % (400LL * 86400));
      Time t = Time::Unix(unix, static_cast<int64_t>(next() % 1000000000), i % 2 ? Zone() : UTC);
      Time got = e.GetNextTime(t);
      ASSERT_FALSE(got.Before(t)) << text << " from " << t.String() << " gave " << got.String();
    }
  }
}

TEST(GetNextTimeTest, NeverMovesBackwardsAtTheEndOfTheTimeLine) {
  // Past the last representable second the search saturates at the last moment, not one
  // second before it.
  for (const char* text : {"0", "5", "1", "0/2", "0 0 23"}) {
    CronExp e;
    ASSERT_FALSE(e.ParseTextEx(text, Time::Unix(0, 0, UTC))) << text;
    for (int64_t ns : {int64_t{0}, int64_t{65024}, int64_t{999999999}}) {
      Time t = Time::Unix(INT64_MAX, ns, UTC);
      EXPECT_FALSE(e.GetNextTime(t).Before(t)) << text << " from " << ns << " ns";
    }
  }
}

TEST(CronExpItemTest, HandMadeItemsStaySafe) {
  // Items that the parser never produces must still not divide by zero or move backwards.
  CronExpItem zero_step;
  zero_step.CycleMin = 0;
  zero_step.CycleMax = 59;
  zero_step.UnitDuration = Second;
  zero_step.Start = 10;
  zero_step.Interval = 0;
  zero_step.NextValFunc = CronNextRule::kInterval;
  EXPECT_EQ(zero_step.Steps(10), 0);
  EXPECT_EQ(zero_step.Steps(5), 5);
  EXPECT_EQ(zero_step.Steps(20), 50);

  CronExpItem below;  // a value below the cycle would otherwise ask for a negative count
  below.CycleMin = 1;
  below.CycleMax = 1;
  below.Val = 0;
  below.UnitDuration = Second;
  below.NextValFunc = CronNextRule::kVal;
  EXPECT_EQ(below.Steps(1), 0);

  CronExpItem empty_list;
  empty_list.NextValFunc = CronNextRule::kVals;
  EXPECT_EQ(empty_list.Steps(3), 0);
}

TEST(CronExpItemTest, NamedRulesMatchTheChosenRule) {
  CronExpItem item;
  ASSERT_FALSE(ParseExpItem(item, "10/15", 0, 59, Second));
  Time t = At(2024, 5, 10, 10, 0, 26);
  EXPECT_EQ(item.Next(t, 26), item.getNextVal_Interval(t, 26));
  EXPECT_EQ(item.getNextVal_Interval(t, 26), t.Add(Second * 14));
  EXPECT_EQ(item.getNextVal_T0(t, 26), t);
  item.Reset();
  EXPECT_EQ(item.Next(t, 26), t);
  EXPECT_EQ(item.Start, 10);  // Reset changes nothing else
}

}  // namespace
}  // namespace utils
