/*
 * Turns the text of one numeric cron field into a rule plus the values that rule reads, then uses
 * them to move a moment forward to an allowed value. Parsing goes through ParseItem, which reports
 * faults as codes; ParseExpItem turns a code into a message, while ExpItemAccepts only asks
 * whether there was one. Every move goes through stepsFor, which works on the field's current
 * value alone and returns a count of units, and AddUnitsOf, which applies that count to the
 * moment. An item must be parsed before its stored rule means anything, and stepping never changes
 * it.
 */
#include "utils/utils_cron_exp_itm.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "utils/utils_cron_funcs.h"
#include "utils/utils_strings.h"

namespace utils {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;

// `t` plus n units, exact in wide arithmetic; only the moment's own limits saturate it.
Time AddUnitsOf(const Time& t, int64_t n, Duration unit) {
  if (n == 0) return t;
  const int64_t unit_ns = unit.count();
  int64_t whole = 0;
  int64_t sec = 0;
  if (unit_ns % kNanosPerSecond == 0 && !__builtin_mul_overflow(n, unit_ns / kNanosPerSecond, &whole) &&
      !__builtin_add_overflow(t.Unix(), whole, &sec) && sec < INT64_MAX) {
    return Time::Unix(sec, t.Nanosecond(), t.Loc());  // the usual case: whole seconds, no overflow
  }
  // The product of two 64-bit numbers fits in 128 bits with room for the nanoseconds, so this path
  // also serves units that are not whole seconds and counts that overflowed above.
  __int128 total = static_cast<__int128>(t.Nanosecond()) + static_cast<__int128>(n) * unit_ns;
  __int128 wide = static_cast<__int128>(t.Unix()) + total / kNanosPerSecond;
  int64_t nsec = static_cast<int64_t>(total % kNanosPerSecond);
  // Division truncates toward zero, so a negative total leaves a negative remainder. A second is
  // borrowed to bring it back into range: a total of -1 ns becomes 999999999 ns in the second
  // before.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    wide--;
  }
  // Past the ends of the time line the result is its first or last moment, so that adding
  // units never gives a moment earlier than `t`.
  if (wide > INT64_MAX) return Time::Unix(INT64_MAX, kNanosPerSecond - 1, t.Loc());
  if (wide < INT64_MIN) return Time::Unix(INT64_MIN, 0, t.Loc());
  return Time::Unix(static_cast<int64_t>(wide), nsec, t.Loc());
}

}  // namespace

int64_t CronExpItem::stepsFor(CronNextRule rule, int64_t c, bool* past_cycle) const {
  // The number of values in the field, 60 for 0..59, widened first so that the subtraction cannot
  // overflow 32 bits.
  const int64_t cycle = static_cast<int64_t>(CycleMax) - CycleMin + 1;
  bool wrapped = false;
  // Distance to v in the next cycle. With c = 50 and v = 5 in 0..59 it is 60 + 5 - 50 = 15 units.
  auto wrap_to = [&](int64_t v) {
    wrapped = true;
    return cycle + v - c;
  };
  int64_t n = 0;
  // Cleared up front because several branches below return early with 0.
  if (past_cycle != nullptr) *past_cycle = false;
  switch (rule) {
    case CronNextRule::kT0:
      return 0;
    case CronNextRule::kVal:
      if (c == Val) return 0;
      n = c < Val ? Val - c : wrap_to(Val);
      break;
    case CronNextRule::kVals: {
      if (Vals.empty()) return 0;
      int64_t f = Vals.front();
      if (c == f) return 0;
      if (c < f) {
        n = f - c;
        break;
      }
      // Relies on Vals being ascending: the first value is already ruled out, so the search starts
      // at the second. For 5,20,40, c = 25 finds 40 and gives 15, while c = 50 finds nothing and
      // wraps to 5, also 15.
      auto it = std::lower_bound(Vals.begin() + 1, Vals.end(), c);
      n = it != Vals.end() ? *it - c : wrap_to(f);
      break;
    }
    case CronNextRule::kBoundary:
      if (c < Min) {
        n = Min - c;
      } else if (c <= Max) {
        return 0;
      } else {
        n = wrap_to(Min);
      }
      break;
    case CronNextRule::kInterval: {
      if (c == Start) return 0;
      if (c < Start) {
        n = Start - c;
        break;
      }
      // Must come before the division below, which needs a positive step.
      if (Interval < 1) {
        n = wrap_to(Start);
        break;
      }
      // For 10/15 in 0..59, c = 30 gives k = 2 and d = 40, so 10 units. With c = 56, k = 4 and d =
      // 70 lies past 59, so it wraps to 10, which is 14 units.
      double k = std::ceil(static_cast<double>(c - Start) / static_cast<double>(Interval));
      double d = static_cast<double>(Start) + k * static_cast<double>(Interval);
      n = d > static_cast<double>(CycleMax) ? wrap_to(Start) : static_cast<int64_t>(d) - c;
      break;
    }
  }
  // A hand-made item (a value below CycleMin, say) could ask for a negative count; a field
  // never moves a moment backwards.
  if (n < 0) return 0;
  // A wrap also makes c + n exceed CycleMax (50 + 15 = 65 for value 5), hence the separate flag.
  // Value 70 from c = 5 gives 65 units without a wrap and does set it.
  if (past_cycle != nullptr) *past_cycle = !wrapped && c + n > CycleMax;
  return n;
}

Time CronExpItem::AddUnits(const Time& t, int64_t n) const { return AddUnitsOf(t, n, UnitDuration); }

int64_t CronExpItem::Steps(int64_t c, bool* past_cycle) const { return stepsFor(NextValFunc, c, past_cycle); }

// Drops the past-cycle answer; a caller that needs it calls Steps and then AddUnits with the
// count.
Time CronExpItem::Next(const Time& t, int64_t c) const { return AddUnitsOf(t, Steps(c, nullptr), UnitDuration); }

Time CronExpItem::getNextVal_T0(const Time& t, int64_t) const { return t; }

Time CronExpItem::getNextVal_Val(const Time& t, int64_t c) const {
  return AddUnitsOf(t, stepsFor(CronNextRule::kVal, c, nullptr), UnitDuration);
}

Time CronExpItem::getNextVal_Vals(const Time& t, int64_t c) const {
  return AddUnitsOf(t, stepsFor(CronNextRule::kVals, c, nullptr), UnitDuration);
}

Time CronExpItem::getNextVal_Boundary(const Time& t, int64_t c) const {
  return AddUnitsOf(t, stepsFor(CronNextRule::kBoundary, c, nullptr), UnitDuration);
}

Time CronExpItem::getNextVal_Interval(const Time& t, int64_t c) const {
  return AddUnitsOf(t, stepsFor(CronNextRule::kInterval, c, nullptr), UnitDuration);
}

namespace {

// What ParseExpItem found wrong with a field, without the message (a line splitter asks about
// every field of every line and wants no text for the one that is not a field).
enum class ItemFault : uint8_t { kNone, kBoundary, kCycle, kElem, kStartInterval, kVal };

// NextValFunc is written last in each form, after its checks have passed. A rejected text
// therefore leaves the earlier rule in place, although the values that rule reads may already be
// overwritten.
ItemFault ParseItem(CronExpItem& target, std::string_view t, int32_t min, int32_t max, Duration unit) {
  if (t.empty() || t == "*") {
    target.Reset();
    return ItemFault::kNone;
  }
  target.CycleMin = min;
  target.CycleMax = max;
  target.UnitDuration = unit;

  // Range.
  auto [lo, hi] = Split2Str(t, "-");
  if (!hi.empty()) {
    bool ok_lo = CronExpGetIntVal(Trim(lo, kCronTrimSet), &target.Min);
    bool ok_hi = CronExpGetIntVal(Trim(hi, kCronTrimSet), &target.Max);
    if (!ok_lo || !ok_hi) return ItemFault::kBoundary;
    if (target.Min < target.CycleMin || target.Max > target.CycleMax) {
      return ItemFault::kCycle;
    }
    target.NextValFunc = CronNextRule::kBoundary;
    return ItemFault::kNone;
  }

  // List.
  size_t parts = 1 + static_cast<size_t>(std::count(t.begin(), t.end(), ','));
  if (parts >= 2) {
    target.Vals = std::vector<int32_t>();
    target.Vals.reserve(parts);
    std::string_view rest = t;
    for (size_t i = 0; i < parts; ++i) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      int32_t v = 0;
      if (!CronExpGetIntVal(Trim(part, kCronTrimSet), &v)) return ItemFault::kElem;
      target.Vals.push_back(v);
    }
    // stepsFor takes the front as the smallest value and searches the rest by halves, so both
    // depend on this order.
    std::sort(target.Vals.begin(), target.Vals.end());
    target.NextValFunc = CronNextRule::kVals;
    return ItemFault::kNone;
  }

  // Start and step.
  auto [start, step] = Split2Str(t, "/");
  if (!step.empty()) {
    bool ok_start = CronExpGetIntVal(Trim(start, kCronTrimSet), &target.Start);
    bool ok_step = CronExpGetIntVal(Trim(step, kCronTrimSet), &target.Interval);
    if (!ok_start || !ok_step || target.Interval == 0) {
      return ItemFault::kStartInterval;
    }
    if (target.Start < target.CycleMin || target.Interval > target.CycleMax) {
      return ItemFault::kCycle;
    }
    target.NextValFunc = CronNextRule::kInterval;
    return ItemFault::kNone;
  }

  // Single value.
  if (!CronExpGetIntVal(Trim(t, kCronTrimSet), &target.Val)) return ItemFault::kVal;
  target.NextValFunc = CronNextRule::kVal;
  return ItemFault::kNone;
}

}  // namespace

Error ParseExpItem(CronExpItem& target, std::string_view t, int32_t min, int32_t max, Duration unit) {
  switch (ParseItem(target, t, min, max, unit)) {
    case ItemFault::kNone:
      return Error();
    case ItemFault::kBoundary:
      return Error(Sprintf("exp parse boundary err[%s]", t));
    case ItemFault::kCycle:
      // ParseItem stores the bounds before any check that can yield this fault, so the target
      // already holds the ones passed in.
      return Error(Sprintf("exp parse boundary(%d..%d) err[%s]", target.CycleMin, target.CycleMax, t));
    case ItemFault::kElem:
      return Error(Sprintf("exp parse elem err[%s]", t));
    case ItemFault::kStartInterval:
      return Error(Sprintf("exp parse start/interval err[%s]", t));
    case ItemFault::kVal:
      break;
  }
  return Error(Sprintf("exp parse val err[%s]", t));
}

bool ExpItemAccepts(std::string_view t, int32_t min, int32_t max, Duration unit) {
  // A throwaway item takes the writes, so the answer comes from the same parse as ParseExpItem and
  // no caller's item is touched.
  CronExpItem scratch;
  return ParseItem(scratch, t, min, max, unit) == ItemFault::kNone;
}

}  // namespace utils
