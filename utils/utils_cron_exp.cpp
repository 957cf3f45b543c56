#include "utils/utils_cron_exp.h"

#include <cstring>
#include <optional>

#include "utils/utils_cron_funcs.h"
#include "utils/utils_cron_wallclock.h"
#include "utils/utils_strings.h"

namespace utils {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;
constexpr int64_t kSecondsPerDay = 86400;
// Moments further than this from 1970 (about 36 billion years) skip the wall-clock work, so its
// arithmetic never comes near the int64 limits; they use the plain absolute sums.
constexpr int64_t kSaneSeconds = int64_t{1} << 60;

inline int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
inline int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

inline bool Sane(int64_t unix) { return unix > -kSaneSeconds && unix < kSaneSeconds; }

inline int OffsetOf(const Location* loc, int64_t unix) { return loc == UTC ? 0 : loc->OffsetAt(unix); }

// The value of the field whose unit is `unit` seconds and whose cycle has `modulo` values
// (second: 1, 60; minute: 60, 60; hour: 3600, 24) in a wall-clock reading.
inline int64_t WallField(int64_t wall, int64_t unit, int64_t modulo) { return FloorMod(FloorDiv(wall, unit), modulo); }

// The same field of a moment of any size, read in its own zone.
int64_t FieldOf(const Time& t, int64_t unit, int64_t modulo) {
  __int128 wall = static_cast<__int128>(t.Unix()) + OffsetOf(t.Loc(), t.Unix());
  __int128 q = wall / unit;
  if (wall % unit != 0 && wall < 0) q -= 1;
  __int128 m = q % modulo;
  if (m < 0) m += modulo;
  return static_cast<int64_t>(m);
}

// Turns the letters of `text` to lower case into `out` (at most `cap` bytes). Only the code
// points whose lower case is ASCII can match a name; any other non-ASCII code point, and a
// text longer than `cap`, give false.
bool LowerAsciiName(std::string_view text, char* out, size_t cap, size_t* len) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size();) {
    char32_t r = 0;
    pos += DecodeRune(text, pos, &r);
    char ch;
    if (r >= 'A' && r <= 'Z') {
      ch = static_cast<char>(r - 'A' + 'a');
    } else if (r < 0x80) {
      ch = static_cast<char>(r);
    } else if (r == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE lowers to 'i'
      ch = 'i';
    } else if (r == 0x212A) {  // KELVIN SIGN lowers to 'k'
      ch = 'k';
    } else {
      return false;
    }
    if (n == cap) return false;
    out[n++] = ch;
  }
  *len = n;
  return true;
}

struct Name {
  const char* name;
  int value;
};

constexpr Name kMonthNames[] = {
    {"jan", 1},  {"feb", 2},       {"mar", 3},  {"march", 3},   {"apr", 4},  {"april", 4},
    {"may", 5},  {"jun", 6},       {"june", 6}, {"jul", 7},     {"july", 7}, {"aug", 8},
    {"august", 8}, {"sep", 9},     {"september", 9}, {"oct", 10}, {"october", 10},
    {"nov", 11}, {"november", 11}, {"dec", 12}, {"december", 12},
};

constexpr Name kWeekDayNames[] = {
    {"sun", 1}, {"mon", 2}, {"tue", 3}, {"wed", 4}, {"thu", 5}, {"fri", 6}, {"sat", 7},
};

template <size_t N>
std::pair<bool, int> LookupName(std::string_view text, const Name (&table)[N]) {
  char buf[16];
  size_t len = 0;
  if (!LowerAsciiName(text, buf, sizeof(buf), &len)) return {false, 0};
  std::string_view lowered(buf, len);
  for (const Name& n : table) {
    if (lowered == n.name) return {true, n.value};
  }
  return {false, 0};
}

// Appends the decimal text of `v`.
void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) out += '-';
  while (n > 0) out += buf[--n];
}

// `item` with every "*" replaced by the decimal text of `value`.
std::string ReplaceStars(std::string_view item, int64_t value) {
  std::string out;
  out.reserve(item.size() + 8);
  for (char ch : item) {
    if (ch == '*') {
      AppendInt(out, value);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

// ---- Parsing ----

Error CronExp::ParseText(std::string_view expression) { return ParseTextEx(expression, Now().Add(Second)); }

Error CronExp::ParseTextEx(std::string_view expression, const Time& reference) {
  return parse(expression, [&reference] { return reference.Fields(); });
}

Error CronExp::ParseTextEx(std::string_view expression, const CivilTime& reference_fields) {
  return parse(expression, [&reference_fields] { return reference_fields; });
}

template <class ReadFields>
Error CronExp::parse(std::string_view expression, ReadFields&& fields) {
  text.assign(expression.data(), expression.size());

  // Drop trailing "*" items, never the first one; an empty last item stops the dropping.
  size_t end = expression.size();
  for (;;) {
    size_t blank = expression.rfind(' ', end == 0 ? 0 : end - 1);
    if (end == 0 || blank == std::string_view::npos) break;
    if (expression.substr(blank + 1, end - blank - 1) != "*") break;
    end = blank;
  }
  std::string_view items = expression.substr(0, end);

  seconds.Reset();
  minutes.Reset();
  hours.Reset();
  dayofmonth.clear();
  month.clear();
  dayofweek.clear();
  year.clear();

  CivilTime ref;
  bool ref_read = false;
  int field = 0;
  size_t pos = 0;
  while (field <= 6 && pos <= items.size()) {
    size_t blank = items.find(' ', pos);
    std::string_view item = items.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
    pos = blank == std::string_view::npos ? items.size() + 1 : blank + 1;
    if (item.empty()) continue;

    std::string replaced;
    if (item.find('*') != std::string_view::npos) {
      if (!ref_read) {
        ref = fields();
        ref_read = true;
      }
      const int64_t values[7] = {ref.second, ref.minute, ref.hour, ref.day, ref.month, ref.weekday, ref.year};
      replaced = ReplaceStars(item, values[field]);
      item = replaced;
    }
    switch (field) {
      case 0:
        if (Error err = ParseExpItem(seconds, item, 0, 59, Second)) return err;
        break;
      case 1:
        if (Error err = ParseExpItem(minutes, item, 0, 59, Minute)) return err;
        break;
      case 2:
        if (Error err = ParseExpItem(hours, item, 0, 23, Hour)) return err;
        break;
      case 3:
        dayofmonth.assign(item.data(), item.size());
        break;
      case 4:
        month.assign(item.data(), item.size());
        break;
      case 5:
        dayofweek.assign(item.data(), item.size());
        break;
      default:
        year.assign(item.data(), item.size());
        break;
    }
    ++field;
  }
  return Error();
}

// ---- Next fire time ----

namespace {

// How one computation reads fields and places wall-clock readings: on the zone's real clock, or
// on a fixed offset (the clock in force before a forward jump, which keeps counting through the
// readings the jump skipped).
class ZoneClock {
 public:
  explicit ZoneClock(const ZoneOffsets& z) : z_(z) {}
  ZoneClock(const ZoneOffsets& z, int fixed_offset) : z_(z), fixed_(true), fixed_offset_(fixed_offset) {}

  const Location* loc() const { return z_.loc(); }
  int OffsetAt(int64_t unix) const { return fixed_ ? fixed_offset_ : z_.At(unix); }

  // The instant at which this clock reads `wall` (see WallToUnix), not before `not_before`.
  bool Place(int64_t wall, int32_t nsec, int hint, const Time& not_before, int64_t* out) const {
    if (!fixed_) return WallToUnix(z_, wall, nsec, hint, not_before, out);
    *out = wall - fixed_offset_;
    return !Time::Unix(*out, nsec, loc()).Before(not_before);
  }

  // Whether the reading at `unix` occurred once before (only the real clock repeats).
  bool Repeats(int64_t unix, int offset) const { return !fixed_ && WallRepeats(z_, unix, offset); }

 private:
  const ZoneOffsets& z_;
  bool fixed_ = false;
  int fixed_offset_ = 0;
};

// Applies `item`, a field whose unit is `unit` seconds in a cycle of `modulo` values, to `t`,
// whose offset on `clock` is `*offset`; on return `*offset` is the offset of the result. The
// units are added as absolute time, on change days as on any other, so a step takes as long as
// it says. Only when that addition crossed a change of the offset that moved the field on the
// wall clock (a change by a fraction of an hour) is a step that aimed at a value of the field's
// cycle re-aimed, by applying the rule again to the reading after the change, so the field still
// ends on an allowed wall value. A change by whole hours leaves seconds and minutes where they
// were, so the rule then asks for nothing more. A step aimed past the cycle (seconds 200, say)
// names no wall value to keep and is never applied a second time: running the rule again would
// add the whole step once more.
Time StepField(const CronExpItem& item, Time t, int64_t unit, int64_t modulo, const ZoneClock& clock, int* offset) {
  if (item.NextValFunc == CronNextRule::kT0) return t;
  for (int round = 0; round < 4; ++round) {
    bool past_cycle = false;
    int64_t n = item.Steps(WallField(t.Unix() + *offset, unit, modulo), &past_cycle);
    if (n == 0 || (round > 0 && past_cycle)) break;
    t = item.AddUnits(t, n);
    int after = clock.OffsetAt(t.Unix());
    if (after == *offset) break;
    *offset = after;
    if (past_cycle) break;
  }
  return t;
}

// The hour step for `t2`, whose offset is `offset`, in wall-clock hours. `*wall` receives the
// reading the result stands for (which differs from the result's own reading where a skipped
// reading was placed after a jump).
Time StepHour(const CronExpItem& hours, const Time& t2, int offset, const ZoneClock& clock, int64_t* wall) {
  const int64_t u = t2.Unix();
  const int64_t w = u + offset;
  *wall = w;
  if (hours.NextValFunc == CronNextRule::kT0) return t2;
  const int64_t c = WallField(w, 3600, 24);
  int64_t n = hours.Steps(c);
  if (n == 0) {
    // In a repeated reading the hour was lived through at its first occurrence.
    if (!clock.Repeats(u, offset)) return t2;
    n = 1 + hours.Steps(c + 1);
  }
  // The reading n units later, in whole seconds plus t2's fraction (units of whole seconds, as
  // the parser makes them, need no wide arithmetic).
  int64_t target_sec = 0;
  int64_t target_nsec = t2.Nanosecond();
  const int64_t unit_ns = hours.UnitDuration.count();
  int64_t shift = 0;
  bool ok = unit_ns % kNanosPerSecond == 0 && !__builtin_mul_overflow(n, unit_ns / kNanosPerSecond, &shift) &&
            !__builtin_add_overflow(w, shift, &target_sec);
  if (!ok) {
    __int128 wide = static_cast<__int128>(w) * kNanosPerSecond + t2.Nanosecond() + static_cast<__int128>(n) * unit_ns;
    __int128 wide_sec = wide / kNanosPerSecond;
    target_nsec = static_cast<int64_t>(wide % kNanosPerSecond);
    if (target_nsec < 0) {
      target_nsec += kNanosPerSecond;
      wide_sec -= 1;
    }
    ok = wide_sec > -kSaneSeconds && wide_sec < kSaneSeconds;
    target_sec = ok ? static_cast<int64_t>(wide_sec) : 0;
  }
  int64_t res = 0;
  if (ok && Sane(target_sec) &&
      clock.Place(target_sec, static_cast<int32_t>(target_nsec), offset, t2, &res)) {
    *wall = target_sec;
    return Time::Unix(res, target_nsec, clock.loc());
  }
  // Not reached for real zones; the plain absolute sum is always a forward answer.
  Time r = hours.AddUnits(t2, n);
  *wall = Sane(r.Unix()) ? r.Unix() + clock.OffsetAt(r.Unix()) : r.Unix();
  return r;
}

// The day-of-month step: `t` stands for the wall reading `wall`.
Time StepMonthDay(const CronExp& e, std::string_view day, const Time& t, int64_t wall, const ZoneClock& clock) {
  if (!Sane(t.Unix()) || !Sane(wall)) return t;
  const int64_t days = FloorDiv(wall, kSecondsPerDay);
  const int64_t clock_time = wall - days * kSecondsPerDay;
  const CivilTime date = Time::Unix(days * kSecondsPerDay, 0, UTC).Fields();
  const int64_t y = date.year;
  const int m = date.month;
  const int64_t d = date.day;
  const int hint = clock.OffsetAt(t.Unix());

  // Day `v` of month (Y, M) at the clock time of `wall`, if that month has it.
  auto attempt = [&](int64_t Y, int M, int64_t v, Time* out) {
    if (v > GetMonthDayN(Y, M)) return false;
    const int64_t target_days = DaysFromCivil(Y, M, 1) + v - 1;  // day 0: the month before's last
    if (target_days == days) {
      *out = t;  // t's own date: t itself, never a moment before it
      return true;
    }
    int64_t res = 0;
    if (clock.Place(target_days * kSecondsPerDay + clock_time, 0, hint, t, &res)) {
      *out = Time::Unix(res, 0, clock.loc());
      return true;
    }
    Time r = Time::Date(Y, M, v, clock_time / 3600, clock_time / 60 % 60, clock_time % 60, 0, clock.loc());
    *out = r.Before(t) ? t : r;
    return true;
  };
  // The same day in the four months after t's.
  auto search = [&](int64_t v) {
    std::pair<int64_t, int> ym{y, m};
    Time r;
    for (int i = 0; i < 4; ++i) {
      ym = NextMonthYM(ym.first, ym.second);
      if (attempt(ym.first, ym.second, v, &r)) return r;
    }
    return t;
  };

  Time r;
  size_t comma = day.find(',');
  if (comma == std::string_view::npos) {
    int64_t v = e.innerGetIntVal(day);
    if (d <= v && attempt(y, m, v, &r)) return r;
    return search(v);
  }
  const int64_t first = e.innerGetIntVal(day.substr(0, comma));
  if (d <= first) {
    if (attempt(y, m, first, &r)) return r;
    return search(first);
  }
  std::string_view rest = day.substr(comma + 1);
  for (;;) {
    size_t next = rest.find(',');
    int64_t v = e.innerGetIntVal(rest.substr(0, next));
    if (d <= v && attempt(y, m, v, &r)) return r;
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return search(first);
}

// All steps of `e` from `t`, reading fields on `clock`.
Time RunSteps(const CronExp& e, const Time& t, const ZoneClock& clock) {
  int offset = clock.OffsetAt(t.Unix());
  Time t1 = StepField(e.seconds, t, 1, 60, clock, &offset);
  Time t2 = StepField(e.minutes, t1, 60, 60, clock, &offset);
  int64_t wall = 0;
  Time t3 = StepHour(e.hours, t2, offset, clock, &wall);
  if (e.dayofmonth.empty()) return t3;
  return StepMonthDay(e, e.dayofmonth, t3, wall, clock);
}

}  // namespace

Time CronExp::GetNextTime(Time t) const { return GetNextTime(t, nullptr); }

Time CronExp::GetNextTime(Time t, const ZoneOffsets* around_t) const {
  if (t.IsZero()) t = Now().Add(Second);
  if (!Sane(t.Unix())) {
    // Tens of billions of years away: the plain field sums, without calendar work.
    Time t1 = seconds.Next(t, FieldOf(t, 1, 60));
    Time t2 = minutes.Next(t1, FieldOf(t1, 60, 60));
    return hours.Next(t2, FieldOf(t2, 3600, 24));
  }
  std::optional<ZoneOffsets> own;
  if (around_t == nullptr || around_t->loc() != t.Loc() || around_t->unix() != t.Unix()) {
    around_t = &own.emplace(t.Loc(), t.Unix());
  }
  const ZoneOffsets& zone = *around_t;
  Time r = RunSteps(*this, t, ZoneClock(zone));
  // Close to a forward jump, the readings it skipped are still counted by the old clock: a
  // skipped reading that the expression allows fires where that clock shows it, just after the
  // jump. Computing on both clocks keeps that moment stable when asked again within it.
  int old_offset = 0;
  int gap = 0;
  if (zone.ForwardJumpNear(t.Unix(), &old_offset, &gap)) {
    Time r_old = RunSteps(*this, t, ZoneClock(zone, old_offset));
    if (r_old.Before(r) && zone.InJumpShadow(r_old.Unix(), old_offset, gap)) r = r_old;
  }
  return r;
}

Time CronExp::getNextForMonthDay(std::string_view day, const Time& t) const {
  if (!Sane(t.Unix())) return t;
  ZoneOffsets zone(t.Loc(), t.Unix());
  return StepMonthDay(*this, day, t, t.Unix() + zone.At(t.Unix()), ZoneClock(zone));
}

bool CronExp::getIntVal(std::string_view s, int32_t* value) const { return CronExpGetIntVal(s, value); }

int32_t CronExp::innerGetIntVal(std::string_view s) const {
  int32_t v = 1;
  getIntVal(s, &v);
  return v;
}

// ---- Configuration lines ----

namespace {

// Whether `item` may be a numeric field at all: ParseExpItem reads only digits, the separators
// "-", "," and "/", and the blanks it trims. A line's command fails here at its first byte
// mostly, instead of after three searches through it.
bool MayBeNumericItem(std::string_view item) {
  // A byte at a time without a search per byte: every line of a load passes here.
  for (char ch : item) {
    switch (ch) {
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      case '-': case ',': case '/': case '*':
        continue;
      default:
        if (kCronTrimSet.find(ch) == std::string_view::npos) return false;
    }
  }
  return true;
}

// Whether `item` is nothing but decimal digits.
bool AllDigits(std::string_view item) {
  for (char ch : item) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Whether `item` (non-empty) is acceptable as the field at `position` (0 = second ... 6 = year).
bool AcceptField(int position, std::string_view item, int today) {
  if (position != 4 && position != 5 && !MayBeNumericItem(item)) return false;
  // A plain number, the commonest field, is a single value, which ParseExpItem takes whatever
  // its size as long as it is a number at all.
  if (AllDigits(item)) {
    int32_t value = 0;
    return CronExpGetIntVal(item, &value);
  }
  switch (position) {
    case 0:
      return item == "*" || ExpItemAccepts(item, 0, 59, Second);
    case 1:
      return item == "*" || ExpItemAccepts(item, 0, 59, Minute);
    case 2:
      return item == "*" || ExpItemAccepts(item, 0, 23, Hour);
    case 3:
      if (item.find('*') == std::string_view::npos) return ExpItemAccepts(item, 1, 31, Hour * 24);
      return ExpItemAccepts(ReplaceStars(item, today), 1, 31, Hour * 24);
    case 4:
      return item == "*" || getMonthVal(item).first || ExpItemAccepts(item, 1, 12, Hour * 24);
    case 5:
      return item == "*" || getWeekDayVal(item).first || ExpItemAccepts(item, 1, 7, Hour * 24);
    default:
      return item == "*" || ExpItemAccepts(item, 2020, 99999, Hour * 24);
  }
}

}  // namespace

std::string_view SplitCronExpInto(std::string_view line, int today, std::string_view* expression, std::string* tidied) {
  // At most eight items: the first seven blanks cut, the eighth item is the rest of the line.
  // Each item is judged as soon as it is cut, so the cutting stops at the first item rejected
  // (usually the command's first word) instead of running on through the command. The accepted
  // items are the start of the line itself until an empty one (a blank too many) comes before
  // another accepted one; only then are they copied.
  int taken = 0;
  size_t prefix_end = 0;  // where the accepted items end, while they are the line's start
  bool gap = false;       // an empty item since the line's start
  bool copied = false;    // the expression is in *tidied
  std::string_view command;
  size_t pos = 0;
  for (int count = 0;; ++count) {
    const size_t blank = count < 7 ? line.find(' ', pos) : std::string_view::npos;
    const std::string_view item = line.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
    if (taken == 7 || (!item.empty() && !AcceptField(taken, item, today))) {
      command = line.substr(pos);
      break;
    }
    if (item.empty()) {
      gap = true;
    } else {
      if (gap && !copied) {
        tidied->assign(line.substr(0, prefix_end));
        copied = true;
      }
      if (copied) {
        if (taken > 0) *tidied += ' ';
        tidied->append(item);
      } else {
        prefix_end = pos + item.size();
      }
      ++taken;
    }
    if (blank == std::string_view::npos) break;
    pos = blank + 1;
  }
  *expression = copied ? std::string_view(*tidied) : line.substr(0, prefix_end);
  return command;
}

CronLineParts SplitCronExp(std::string_view line, int today) {
  CronLineParts parts;
  std::string_view expression;
  std::string tidied;
  std::string_view command = SplitCronExpInto(line, today, &expression, &tidied);
  parts.expression.assign(expression);
  parts.command.assign(command);
  return parts;
}

CronLineParts SplitCronExp(std::string_view line) { return SplitCronExp(line, Now().Day()); }

std::pair<bool, int> getMonthVal(std::string_view text) { return LookupName(text, kMonthNames); }

std::pair<bool, int> getWeekDayVal(std::string_view text) { return LookupName(text, kWeekDayNames); }

// ---- CompactCronExp ----

namespace {

struct FieldCycle {
  int32_t min, max;
  Duration unit;
};
constexpr FieldCycle kFieldCycles[3] = {{0, 59, Second}, {0, 59, Minute}, {0, 23, Hour}};

}  // namespace

CompactCronExp& CompactCronExp::operator=(const CompactCronExp& o) {
  if (this == &o) return *this;
  // The one allocation first: if it fails, this is left as it was.
  std::unique_ptr<Extra> extra = o.extra_ ? std::make_unique<Extra>(*o.extra_) : nullptr;
  for (int i = 0; i < 3; i++) {
    a_[i] = o.a_[i];
    b_[i] = o.b_[i];
    rules_[i] = o.rules_[i];
  }
  wide_ = o.wide_;
  dayLen_ = o.dayLen_;
  std::memcpy(day_, o.day_, sizeof(day_));
  extra_ = std::move(extra);
  return *this;
}

bool CompactCronExp::operator==(const CompactCronExp& o) const {
  if (wide_ != o.wide_) return false;
  for (int i = 0; i < 3; i++) {
    if (rules_[i] != o.rules_[i] || valueA(i) != o.valueA(i) || valueB(i) != o.valueB(i)) return false;
  }
  if (dayLen_ != o.dayLen_) return false;
  if (dayLen_ != kDayInExtra && std::memcmp(day_, o.day_, dayLen_) != 0) return false;
  if ((extra_ == nullptr) != (o.extra_ == nullptr)) return false;
  if (extra_ == nullptr) return true;
  for (int i = 0; i < 3; i++) {
    if (extra_->vals[i] != o.extra_->vals[i]) return false;
  }
  return extra_->dayofmonth == o.extra_->dayofmonth;
}

void CompactCronExp::Assign(const CronExp& exp) {
  // Everything is worked out, and the extra block made, before this changes: if an allocation
  // fails, this is left as it was.
  const CronExpItem* items[3] = {&exp.seconds, &exp.minutes, &exp.hours};
  std::unique_ptr<Extra> extra;
  auto more = [&extra]() -> Extra& {
    if (!extra) extra = std::make_unique<Extra>();
    return *extra;
  };
  int32_t a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    const CronExpItem& it = *items[i];
    switch (it.NextValFunc) {
      case CronNextRule::kT0:
        break;
      case CronNextRule::kVal:
        a[i] = it.Val;
        break;
      case CronNextRule::kVals:
        more().vals[i] = it.Vals;
        break;
      case CronNextRule::kBoundary:
        a[i] = it.Min;
        b[i] = it.Max;
        break;
      case CronNextRule::kInterval:
        a[i] = it.Start;
        b[i] = it.Interval;
        break;
    }
  }
  bool wide = false;
  for (int i = 0; i < 3; i++) {
    if (a[i] < 0 || a[i] > UINT8_MAX || b[i] < 0 || b[i] > UINT8_MAX) wide = true;
  }
  if (wide) {
    Extra& x = more();
    std::memcpy(x.a, a, sizeof(a));
    std::memcpy(x.b, b, sizeof(b));
  }
  const bool day_inline = exp.dayofmonth.size() <= sizeof(day_);
  if (!day_inline) more().dayofmonth = exp.dayofmonth;

  for (int i = 0; i < 3; i++) {
    rules_[i] = items[i]->NextValFunc;
    a_[i] = wide ? 0 : static_cast<uint8_t>(a[i]);
    b_[i] = wide ? 0 : static_cast<uint8_t>(b[i]);
  }
  wide_ = wide;
  if (day_inline) {
    dayLen_ = static_cast<uint8_t>(exp.dayofmonth.size());
    std::memcpy(day_, exp.dayofmonth.data(), exp.dayofmonth.size());
  } else {
    dayLen_ = kDayInExtra;
  }
  extra_ = std::move(extra);
}

CronExp CompactCronExp::Expand() const {
  CronExp exp;
  CronExpItem* items[3] = {&exp.seconds, &exp.minutes, &exp.hours};
  for (int i = 0; i < 3; i++) {
    CronExpItem& it = *items[i];
    it.NextValFunc = rules_[i];
    if (rules_[i] == CronNextRule::kT0) continue;
    it.CycleMin = kFieldCycles[i].min;
    it.CycleMax = kFieldCycles[i].max;
    it.UnitDuration = kFieldCycles[i].unit;
    switch (rules_[i]) {
      case CronNextRule::kVal:
        it.Val = valueA(i);
        break;
      case CronNextRule::kVals:
        it.Vals = extra_->vals[i];
        break;
      case CronNextRule::kBoundary:
        it.Min = valueA(i);
        it.Max = valueB(i);
        break;
      case CronNextRule::kInterval:
        it.Start = valueA(i);
        it.Interval = valueB(i);
        break;
      case CronNextRule::kT0:
        break;
    }
  }
  if (dayLen_ == kDayInExtra) {
    exp.dayofmonth = extra_->dayofmonth;
  } else {
    exp.dayofmonth.assign(day_, dayLen_);
  }
  return exp;
}

}  // namespace utils
