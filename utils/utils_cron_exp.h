// Cron expressions: cutting a configuration line into expression and command, parsing an
// expression, and computing the next moment at which it fires.
//
// The language has up to seven blank-separated fields: second, minute, hour, day of month,
// month, day of week, year. Only the first three and the day of month take part in computing
// fire times; month, day of week and year are accepted and kept as texts. A "*" that is not at
// the end of the expression stands for its field's value one second after the expression is
// parsed; trailing "*" fields are dropped and so match anything.
//
// A CronExp is a plain value. It is filled by one thread; afterwards GetNextTime may be called
// from any number of threads at once. The free functions are pure apart from reading the clock
// where they say so.
#ifndef UTILS_CRON_EXP_H_
#define UTILS_CRON_EXP_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utils_cron_exp_itm.h"
#include "utils/utils_cron_wallclock.h"
#include "utils/utils_error.h"
#include "utils/utils_time.h"

namespace utils {

// A parsed cron expression.
class CronExp {
 public:
  CronExpItem seconds;     // 0..59, unit 1 s
  CronExpItem minutes;     // 0..59, unit 60 s
  CronExpItem hours;       // 0..23, unit 3600 s
  std::string dayofmonth;  // after "*" replacement; empty when absent
  std::string month;       // kept, not used for fire times
  std::string dayofweek;   // kept, not used for fire times
  std::string year;        // kept, not used for fire times
  std::string text;        // the whole expression text as passed in

  // ParseTextEx with the reference moment Now() plus one second.
  Error ParseText(std::string_view expression);

  // Fills this expression from `expression`. Trailing items that are exactly "*" are dropped
  // (never the first item; an empty last item, from a trailing blank, stops the dropping). Of
  // the remaining blank-separated items, empty ones are skipped and the first seven others are
  // used, each after every "*" in it has been replaced by the decimal value of its field in
  // `reference`, read in the reference moment's own zone (day of week 0..6, Sunday 0). Items
  // after the seventh are ignored.
  //
  // Returns the error of the first of the second, minute and hour items that ParseExpItem
  // rejects (the fields handled before it stay filled, the rest may be stale); the day of month,
  // month, day of week and year are stored unchecked.
  Error ParseTextEx(std::string_view expression, const Time& reference);

  // ParseTextEx with the fields of the reference moment already read (`reference.Fields()`), for
  // a caller that parses many expressions against one moment and would otherwise convert it to
  // local time once per expression.
  Error ParseTextEx(std::string_view expression, const CivilTime& reference_fields);

  // The moment at which this expression fires next, counted from `t` (never earlier than `t`;
  // the zero moment stands for Now() plus one second). The second, then the minute, then the
  // hour field is brought to an allowed value, each by adding whole units of its field without
  // resetting the fields below it; then the day-of-month text, if any, moves the date
  // (getNextForMonthDay). Month, day of week and year take no part.
  //
  // The hour field names the local hour it fires at, also on the days the clocks change: the
  // hour step moves in wall-clock hours of `t`'s zone. A reading that a forward jump skips
  // fires where building the moment from its fields puts it, the jump's length later (02:30 on
  // a night that jumps from 02:00 to 03:00 fires at 03:30, the old clock's 02:30); a reading
  // that occurs twice fires at its first occurrence only, since the hour step treats an hour it
  // has already lived through as passed. Seconds and minutes keep adding absolute time, also
  // when a step crosses a change, so a schedule without an hour field keeps its rhythm through
  // a repeated hour and a step of 200 minutes takes 200 minutes on every day. After a change by
  // a fraction of an hour, as on Lord Howe Island, a step that aimed at a value of its field's
  // cycle (0..59) is re-aimed at the wall clock; a value of 60 and more is not. Outside change
  // days, and in zones without changes, every result is exactly the field-by-field sum.
  // Offset changes are assumed to be at most three hours long and more than a day and a half
  // apart, as in every real zone.
  //
  // Results keep `t`'s fraction of a second, except that a date set by the day-of-month text on
  // another day than `t`'s is at a whole second.
  Time GetNextTime(Time t) const;

  // GetNextTime(t), sparing the zone lookups around `t` when `around_t` was made for `t`'s zone
  // and second (ZoneOffsets(t.Loc(), t.Unix())); any other `around_t`, or null, is ignored. A
  // caller computing many expressions from one moment makes it once.
  Time GetNextTime(Time t, const ZoneOffsets* around_t) const;

  // Applies the day-of-month text `day` to `t`: the first allowed day on or after `t`'s date,
  // within `t`'s month and the four months after it, at `t`'s clock time. `day` is a number or
  // a comma list of numbers; a part that is not a number counts as day 1; in a list only the
  // first value is carried into later months. Returns `t` itself when its own date is allowed,
  // a whole-second moment on a later date, or `t` unchanged when no allowed day exists in that
  // window.
  Time getNextForMonthDay(std::string_view day, const Time& t) const;

  // CronExpGetIntVal under the name the day-of-month rule uses.
  bool getIntVal(std::string_view s, int32_t* value) const;
  // getIntVal's value, or 1 when `s` is not a number.
  int32_t innerGetIntVal(std::string_view s) const;

 private:
  // The parse behind both ParseTextEx: `fields()` gives the reference's fields; it is called at
  // most once, and only when an item holds a "*".
  template <class ReadFields>
  Error parse(std::string_view expression, ReadFields&& fields);
};

// The two sides of a configuration line.
// The part of a CronExp that fire times are computed from (the second, minute and hour items and
// the day-of-month text) in 24 bytes instead of a CronExp's 352, for holders of very many
// expressions (a scheduler holds one per configuration line). Lists, values outside 0..255 and
// day-of-month texts longer than four bytes go to one extra heap block. Not thread-safe; read-only
// use from several threads is fine.
class CompactCronExp {
 public:
  CompactCronExp() = default;
  CompactCronExp(const CompactCronExp& o) { *this = o; }
  CompactCronExp& operator=(const CompactCronExp& o);

  // Keeps what GetNextTime of `exp` reads. Leaves this unchanged when it throws std::bad_alloc,
  // as does a copy.
  void Assign(const CronExp& exp);
  // Whether both hold the same rules, values and day-of-month text, so that their GetNextTime
  // agree for every moment.
  bool operator==(const CompactCronExp& o) const;
  // A CronExp whose GetNextTime gives what that of the expression given to Assign gives. Its
  // `text`, `month`, `dayofweek` and `year` are empty.
  CronExp Expand() const;
  // Expand().GetNextTime(t).
  Time GetNextTime(const Time& t) const { return Expand().GetNextTime(t); }
  // Expand().GetNextTime(t, around_t).
  Time GetNextTime(const Time& t, const ZoneOffsets* around_t) const { return Expand().GetNextTime(t, around_t); }

 private:
  // What the rarer forms need beyond the inline fields.
  struct Extra {
    std::vector<int32_t> vals[3];
    std::string dayofmonth;
    // The values of every item, when one of them does not fit in a byte (wide_ is set).
    int32_t a[3] = {0, 0, 0};
    int32_t b[3] = {0, 0, 0};
  };
  static constexpr uint8_t kDayInExtra = 0xff;
  // The two values item i's rule reads: Val (a); Min, Max; Start, Interval.
  int32_t valueA(int i) const { return wide_ ? extra_->a[i] : a_[i]; }
  int32_t valueB(int i) const { return wide_ ? extra_->b[i] : b_[i]; }

  // Per item the two values its rule reads, when every one fits in a byte (the fields are
  // seconds, minutes and hours); otherwise all of them are in extra_. A list keeps its values in
  // extra_.
  uint8_t a_[3] = {0, 0, 0};
  uint8_t b_[3] = {0, 0, 0};
  CronNextRule rules_[3] = {CronNextRule::kT0, CronNextRule::kT0, CronNextRule::kT0};
  bool wide_ = false;
  uint8_t dayLen_ = 0;  // length of the inline day-of-month text, or kDayInExtra
  char day_[4] = {0, 0, 0, 0};
  std::unique_ptr<Extra> extra_;
};

struct CronLineParts {
  std::string expression;  // the accepted fields joined with single blanks; may be empty
  std::string command;     // the rest of the line; may be empty
};

// Cuts a configuration line into its cron expression and its command. The line is cut at
// blanks (U+0020 only) into at most eight items, the eighth being the rest of the line. The
// non-empty items are tested in order as the fields second, minute, hour, day of month, month,
// day of week and year: "*" or a ParseExpItem-valid item within the field's bounds (0..59,
// 0..59, 0..23, 1..31, 1..12, 1..7, 2020..99999); the day of month after every "*" in it has
// been replaced by `today` (the day of the month, 1..31); a month or day-of-week name is also
// accepted.
//
// The cut is at the first rejected item: the expression is the accepted items joined with
// single blanks, and the command is the line from the rejected item on, exactly as written.
// When all seven fields are taken, the command is the eighth item (the rest of the line as
// written, possibly starting with blanks); when every item is accepted, the command is empty.
// Nothing after a rejected item is tested, so a number in the command never joins the
// expression; two blanks in a row inside the expression use up one of the seven cuts.
CronLineParts SplitCronExp(std::string_view line, int today);

// SplitCronExp without copies, for a reader of many lines: returns the command, the end of
// `line` (empty when there is none), and sets `*expression` to the expression, which is the
// start of `line` itself unless the line spaces its fields unevenly; then it is made in
// `*tidied` (whose room a caller keeps from line to line). Both views are valid while `line`
// and `*tidied` are unchanged.
std::string_view SplitCronExpInto(std::string_view line, int today, std::string_view* expression, std::string* tidied);

// SplitCronExp with `today` the day of the month of the local moment, read once.
CronLineParts SplitCronExp(std::string_view line);

// The month number 1..12 of a month name (jan, feb, mar or march, apr or april, may, jun or
// june, jul or july, aug or august, sep or september, oct or october, nov or november, dec or
// december), compared after turning every letter of `text` to lower case. Any other text,
// "january" and "february" included, gives {false, 0}.
std::pair<bool, int> getMonthVal(std::string_view text);

// The day-of-week number 1..7 (sun = 1 ... sat = 7) of a three-letter day name, compared after
// turning every letter of `text` to lower case. Any other text gives {false, 0}.
std::pair<bool, int> getWeekDayVal(std::string_view text);

}  // namespace utils

#endif  // UTILS_CRON_EXP_H_
