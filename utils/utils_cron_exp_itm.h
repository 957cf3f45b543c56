// One numeric field of a cron expression (second, minute or hour) and its next-value rules.
//
// A CronExpItem is a plain value: ParseExpItem fills it from the field's text, and the rule it
// chose then says, for a moment and the field's current value in that moment, how many whole
// units of the field must be added to reach an allowed value. Items are not shared between
// threads while being filled; a filled item may be read from any number of threads at once.
#ifndef UTILS_CRON_EXP_ITM_H_
#define UTILS_CRON_EXP_ITM_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "utils/utils_error.h"
#include "utils/utils_time.h"

namespace utils {

// The next-value rule of a field, named after the form of field text that selects it.
enum class CronNextRule : uint8_t {
  kT0,        // any value ("*" or empty): never moves
  kVal,       // a single value: "5"
  kVals,      // a list: "5,20,40"
  kBoundary,  // a range: "10-20"
  kInterval,  // a start and a step: "10/15"
};

struct CronExpItem {
  // (The fields are ordered so that an item packs into 64 bytes: a daemon holds three per schedule.)
  std::vector<int32_t> Vals;  // values of a list form, ascending, duplicates kept
  Duration UnitDuration;  // length of one step of the field
  int32_t Min = 0;       // lower end of a range
  int32_t Max = 0;       // upper end of a range
  int32_t Start = 0;     // first value of a start/step form
  int32_t Interval = 0;  // step of a start/step form
  int32_t Val = 0;       // value of a single-value form
  int32_t CycleMin = 0;  // lowest value of the field
  int32_t CycleMax = 0;  // highest value of the field
  CronNextRule NextValFunc = CronNextRule::kT0;

  // Makes the item match any value. Nothing else changes.
  void Reset() { NextValFunc = CronNextRule::kT0; }

  // The number of units (0 or more) that the chosen rule adds to a moment whose field has the
  // value `c`. Wide arithmetic: no stored value can make it overflow. A result of 0 means the
  // moment is already allowed. When `past_cycle` is given, it receives whether the step aims at
  // a value above CycleMax (a single value, list value or start of 60 and more, which lands on
  // the field's value modulo its cycle some cycles on) rather than at a value of the cycle; a
  // wrap to a value of the next cycle aims inside it.
  int64_t Steps(int64_t c, bool* past_cycle = nullptr) const;

  // `t` moved by the chosen rule, `c` being the field's value in `t`: `t` itself, or `t` plus
  // Steps(c) units added as an absolute duration. The addition is exact for every value the
  // parser can store and saturates only at the limits of a moment.
  Time Next(const Time& t, int64_t c) const;

  // `t` plus n units (n >= 0) as an absolute duration, exact in wide arithmetic.
  Time AddUnits(const Time& t, int64_t n) const;

  // The five rules, whatever NextValFunc holds. Each returns `t` unchanged or `t` plus n units.
  // "Wrap to v" below means adding (CycleMax - CycleMin + v - c + 1) units, which reaches v in
  // the next cycle of the field.
  //
  // Any value: `t`.
  Time getNextVal_T0(const Time& t, int64_t c) const;
  // c = Val: `t`; c < Val: add Val - c; otherwise wrap to Val.
  Time getNextVal_Val(const Time& t, int64_t c) const;
  // The smallest value of Vals at or above c (adding the difference), else wrap to the first.
  Time getNextVal_Vals(const Time& t, int64_t c) const;
  // c < Min: add Min - c; c <= Max: `t`; otherwise wrap to Min.
  Time getNextVal_Boundary(const Time& t, int64_t c) const;
  // c = Start: `t`; c < Start: add Start - c; otherwise d = Start + k * Interval with the
  // smallest whole k for which d >= c: add d - c, or wrap to Start when d > CycleMax. An
  // Interval below 1 (which the parser never stores) is taken as "Start only".
  Time getNextVal_Interval(const Time& t, int64_t c) const;

 private:
  int64_t stepsFor(CronNextRule rule, int64_t c, bool* past_cycle) const;
};

// Fills `target` from the field text `t` for a field whose values run from `min` to `max` and
// whose step is `unit`. The forms are tried in this order: "*" or empty (any value, only Reset
// is done), a range "a-b", a list "a,b,...", a start/step "a/b", a single value. Numbers are
// read by CronExpGetIntVal after trimming blanks, carriage returns, line feeds and tabs.
//
// Returns an empty Error on success, otherwise one of (with %s the text `t`):
//   "exp parse boundary err[%s]"          a range end that is not a number
//   "exp parse boundary(%d..%d) err[%s]"  a range outside min..max, a start below min, or a
//                                         step above max
//   "exp parse elem err[%s]"              a list element that is not a number
//   "exp parse start/interval err[%s]"    a start or step that is not a number, or a step of 0
//                                         (a step of 0 would never reach a later value)
//   "exp parse val err[%s]"               a single value that is not a number
// Single values, list values, a range's lower end and a start are not compared with `max`: the
// rules then reach them by adding units past the field's cycle (seconds 70 from second 5 adds
// 65 seconds). Every such value is computed exactly, however large.
//
// CycleMin, CycleMax and UnitDuration are written for every form but "*"; of the other fields
// only those that the chosen form needs. On failure the item may be partly written.
Error ParseExpItem(CronExpItem& target, std::string_view t, int32_t min, int32_t max, Duration unit);

// Whether ParseExpItem would accept `t`, without making its message. Any thread.
bool ExpItemAccepts(std::string_view t, int32_t min, int32_t max, Duration unit);

}  // namespace utils

#endif  // UTILS_CRON_EXP_ITM_H_
