/*
 * Turns Unix seconds plus nanoseconds into calendar readings and back, formats and parses moments
 * and durations, and places moments on repeating grids such as wheel slots or ticks. A moment
 * carries a location that only supplies the offset; calendar fields are computed on demand from
 * seconds plus that offset, and Time::Date runs the other way. Sums that could leave the int64
 * range are mostly done in 128 bits and then clamped to its ends. Parsers report bad text by
 * returning zero or a default the caller gives, while the slot functions throw on arguments they
 * cannot place. The only state shared here is the locations, which live as long as the process.
 */
#include "utils/utils_time.h"

#include <time.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "utils/utils_error.h"
#include "utils/utils_strings.h"
#include "utils/utils_thread_annotations.h"

namespace utils {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;

// Clamps instead of wrapping, so a moment or duration too far out stays at the end it passed and
// comparisons keep their direction.
int64_t SaturateToInt64(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Floor division and modulo for a positive divisor.
inline int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// The result lies in [0, b) even for negative a: FloorDiv(-1, 7) is 0 - 1 = -1, so FloorMod(-1, 7)
// is -1 + 7 = 6, where plain % would give -1.
inline int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Asks the C library for the offset of each moment, since daylight saving makes it vary with the
// moment.
class LocalLocation final : public Location {
 public:
  Offset Lookup(int64_t unix) const override {
    struct tm tm {};
    time_t t = static_cast<time_t>(unix);
    // localtime_r fails when the year does not fit its struct; the moment is then read as UTC, and
    // OffsetAt falls back to the same zero offset.
    if (localtime_r(&t, &tm) == nullptr) return Offset{0, "UTC"};
    return Offset{static_cast<int>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
  }
  // Gives the same offset as Lookup without building the abbreviation string, for callers that
  // need only the number.
  int OffsetAt(int64_t unix) const override {
    struct tm tm {};
    time_t t = static_cast<time_t>(unix);
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<int>(tm.tm_gmtoff);
  }
  std::string Name() const override { return "Local"; }
};

// Ignores the moment it is asked about. Nothing changes after construction, so threads can share
// an object without a lock.
class FixedLocation final : public Location {
 public:
  FixedLocation(std::string name, int offset) : name_(std::move(name)), offset_(offset) {}
  Offset Lookup(int64_t) const override { return Offset{offset_, name_}; }
  int OffsetAt(int64_t) const override { return offset_; }
  std::string Name() const override { return name_; }
  int offset() const { return offset_; }

 private:
  std::string name_;
  int offset_;
};

// The sign is written apart so that `width` counts digits only: -5 at width 4 gives "-0005", while
// a signed %04lld would give "-005".
void AppendPadded(std::string& out, int64_t v, int width) {
  char buf[32];
  if (v < 0) {
    out += '-';
    v = -v;
  }
  int n = std::snprintf(buf, sizeof(buf), "%0*lld", width, static_cast<long long>(v));
  out.append(buf, n);
}

// Splits the local reading into whole days and seconds of the day, then turns the day count into a
// date. With sec -1 and offset 0 the day is -1 and secs is 86399, which reads 1969-12-31 23:59:59.
CivilTime CivilFromUnix(int64_t sec, int nsec, int offset) {
  CivilTime c;
  // Wide arithmetic: within a day of either end of the int64 range, the local reading and the
  // day's first second lie outside it.
  __int128 local = static_cast<__int128>(sec) + offset;
  __int128 wide_days = local / 86400;
  // Division truncates toward zero, so a negative remainder means the day is one too high; without
  // this step secs would be negative.
  if (local % 86400 < 0) wide_days -= 1;
  int64_t days = static_cast<int64_t>(wide_days);
  int64_t secs = static_cast<int64_t>(local - wide_days * 86400);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec;
  c.offset = offset;
  // Day 0, 1970-01-01, was a Thursday, so adding 4 makes Sunday 0 and Thursday 4.
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));
  // Civil date from days since the epoch (proleptic Gregorian).
  int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, after which the calendar repeats. z counts from 1 March
  // of year 0; subtracting 146096 from a negative z makes the truncating division round down.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives a year of the era from 0
  // to 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March (0) to February (11), which puts the leap day at the end of the year.
  // For 1970-01-01 doy is 306, so mp is 1532 / 153 = 10, the month 10 - 9 = 1 and the day 306 -
  // 306 + 1 = 1.
  int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the year that began the March before, so their calendar year is one
  // higher.
  c.year = y + (c.month <= 2);
  return c;
}

// Carries `lo` into `hi` so that 0 <= lo < base.
void Normalise(__int128& hi, __int128& lo, int64_t base) {
  // Example with base 12: year 2024 and zero-based month -1 give q = 0, then the negative rest
  // becomes 11 and the year 2023, that is December 2023.
  __int128 q = lo / base;
  lo -= q * base;
  hi += q;
  if (lo < 0) {
    lo += base;
    hi -= 1;
  }
}

}  // namespace

// ---- Duration ----

Duration operator+(Duration a, Duration b) {
  int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  if (__builtin_add_overflow(a.ns_, b.ns_, &r)) r = b.ns_ > 0 ? INT64_MAX : INT64_MIN;
  return Duration(r);
}

Duration operator-(Duration a, Duration b) {
  int64_t r;
  // A difference overflows only when the signs differ; a negative b means the result went past the
  // top.
  if (__builtin_sub_overflow(a.ns_, b.ns_, &r)) r = b.ns_ < 0 ? INT64_MAX : INT64_MIN;
  return Duration(r);
}

Duration operator*(Duration a, int64_t n) {
  int64_t r;
  // An overflowing product has no zero factor, so the two signs alone decide the end.
  if (__builtin_mul_overflow(a.ns_, n, &r)) r = ((a.ns_ < 0) != (n < 0)) ? INT64_MIN : INT64_MAX;
  return Duration(r);
}

// The magnitude of INT64_MIN is one more than INT64_MAX, so negating it has to clamp.
Duration Duration::operator-() const { return ns_ == INT64_MIN ? Duration(INT64_MAX) : Duration(-ns_); }

namespace {

// Writes v/10^prec with the fraction's trailing zeros (and a bare point) removed, into the tail
// of buf ending at w; returns the new start.
int FormatFraction(char* buf, int w, uint64_t& v, int prec) {
  // Set at the first nonzero digit from the right; zeros before that are dropped. v is left
  // holding the integer part for the caller: 1500000 with prec 6 writes ".5" and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes digits from the right, ending at w, and returns the new start. Zero needs its own branch
// because the loop would write nothing.
int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Builds the text from its last character to its first, so units come before their numbers. Below
// a second it picks one unit (1500000 ns is "1.5ms"); from a second up it writes h, m and s,
// keeping zero parts below the largest: 3600 s is "1h0m0s".
std::string Duration::String() const {
  // The longest result, for INT64_MIN, is "-2562047h47m16.854775808s", 25 characters.
  char buf[40];
  int w = sizeof(buf);
  bool neg = ns_ < 0;
  // Subtracting in unsigned arithmetic gives the right magnitude for INT64_MIN too, where negating
  // the signed value would overflow.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns_) : static_cast<uint64_t>(ns_);
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    if (u == 0) return "0s";
    buf[--w] = 's';
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" as UTF-8, written backwards.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// ---- Locations ----

const Location* Local() {
  static const LocalLocation* local = new LocalLocation();  // lives for the whole process
  return local;
}

namespace {
// The fixed zones handed out so far. Never freed, so that every Location FixedZone returned stays
// valid for the whole process; callers on any thread share it.
struct FixedZoneRegistry {
  Mutex mu;
  std::vector<std::unique_ptr<FixedLocation>> zones GUARDED_BY(mu);
};
}  // namespace

const Location* FixedZone(std::string_view name, int offset_seconds) {
  static FixedZoneRegistry* reg = new FixedZoneRegistry();  // lives for the whole process
  // Held over both the search and the insertion, so two threads asking for the same new zone get
  // one object.
  MutexLock lock(&reg->mu);
  for (const auto& z : reg->zones) {
    if (z->offset() == offset_seconds && z->Name() == name) return z.get();
  }
  reg->zones.push_back(std::make_unique<FixedLocation>(std::string(name), offset_seconds));
  // Growing the vector moves the unique_ptrs, not the locations they own, so pointers handed out
  // earlier stay good.
  return reg->zones.back().get();
}

// ---- Time ----

Time Time::Unix(int64_t sec, int64_t nsec, const Location* loc) {
  // Brings nsec into [0, one second), rounding down for negative input: sec 10 with nsec -1 has
  // carry -1 and becomes sec 9 with nsec 999999999.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    int64_t carry = FloorDiv(nsec, kNanosPerSecond);
    nsec -= carry * kNanosPerSecond;
    if (__builtin_add_overflow(sec, carry, &sec)) sec = carry > 0 ? INT64_MAX : INT64_MIN;
  }
  return Time(sec, static_cast<int32_t>(nsec), loc);
}

// The inverse of the date step in CivilFromUnix, with the same March-based years. `month` must be
// 1 to 12, but `day` is simply added. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080,
// and 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  int64_t y = year - (month <= 2);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Takes fields outside their usual range and carries them over: 30 February 2024 is 1 February
// plus 29 days, so 1 March.
Time Time::Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                int64_t nanosecond, const Location* loc) {
  __int128 y = year, m = static_cast<__int128>(month) - 1, d = day, h = hour, mi = minute, s = second,
           ns = nanosecond;
  Normalise(y, m, 12);
  // Carries run from the smallest unit up, because each one changes the unit that is normalised
  // next.
  Normalise(s, ns, kNanosPerSecond);
  Normalise(mi, s, 60);
  Normalise(h, mi, 60);
  Normalise(d, h, 24);
  // Keep the year where the day arithmetic cannot overflow; such moments are far beyond any
  // calendar use and only need to stay well-defined.
  constexpr int64_t kMaxYear = 1000000000000LL;
  if (y > kMaxYear) y = kMaxYear;
  if (y < -kMaxYear) y = -kMaxYear;
  __int128 days = static_cast<__int128>(DaysFromCivil(static_cast<int64_t>(y), static_cast<int>(m) + 1, 1)) + (d - 1);
  __int128 wall = days * 86400 + h * 3600 + mi * 60 + s;
  int64_t unix = SaturateToInt64(wall);
  if (loc != UTC) {
    // The offset depends on the UTC moment being sought, so the wall reading is first treated as
    // UTC and the offset looked up again at the result. Say clocks go from +1h to +2h at 01:00
    // UTC: for wall 01:30 off1 is 2h, giving 23:30 the day before, where off2 is 1h, so the answer
    // is 00:30 UTC. The skipped wall time 02:30 ends as 01:30 UTC, which reads 03:30.
    int off1 = loc->OffsetAt(unix);
    int64_t utc = SaturateToInt64(static_cast<__int128>(unix) - off1);
    int off2 = loc->OffsetAt(utc);
    if (off2 != off1) utc = SaturateToInt64(static_cast<__int128>(unix) - off2);
    unix = utc;
  }
  return Time(unix, static_cast<int32_t>(ns), loc);
}

// Reaches about 292 years either side of 1970; moments beyond that clamp.
int64_t Time::UnixNano() const {
  return SaturateToInt64(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_);
}

Time Time::Add(Duration d) const {
  // The remainder has the sign of d, so nsec lies between minus one and plus two seconds, and a
  // single carry is enough. 0.2 s plus -500 ms gives -0.3 s, stored as 0.7 s of the second before.
  int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  __int128 s = static_cast<__int128>(sec_) + d.count() / kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    s += 1;
  } else if (nsec < 0) {
    nsec += kNanosPerSecond;
    s -= 1;
  }
  return Time(SaturateToInt64(s), static_cast<int32_t>(nsec), loc_);
}

Duration Time::Sub(const Time& t) const {
  __int128 d = (static_cast<__int128>(sec_) - t.sec_) * kNanosPerSecond + (nsec_ - t.nsec_);
  return Duration(SaturateToInt64(d));
}

CivilTime Time::Fields() const {
  int offset = loc_ == UTC ? 0 : loc_->OffsetAt(sec_);
  return CivilFromUnix(sec_, nsec_, offset);
}

std::string Time::ZoneAbbreviation() const {
  if (loc_ == UTC) return "UTC";
  return loc_->Lookup(sec_).abbreviation;
}

std::string Time::String() const {
  Location::Offset off = loc_ == UTC ? Location::Offset{0, "UTC"} : loc_->Lookup(sec_);
  CivilTime c = CivilFromUnix(sec_, nsec_, off.seconds);
  std::string out = DateTimeString(*this);
  // Only a nonzero fraction gets here, so the loop that strips zeros stops at a digit before it
  // reaches the point.
  if (c.nanosecond != 0) {
    char frac[16];
    std::snprintf(frac, sizeof(frac), ".%09d", c.nanosecond);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[16];
  int o = off.seconds;
  char sign = o < 0 ? '-' : '+';
  // The sign is kept apart because an offset under an hour has zero hours to carry it: -1800 must
  // print as -0030.
  if (o < 0) o = -o;
  std::snprintf(zone, sizeof(zone), " %c%02d%02d ", sign, o / 3600, o / 60 % 60);
  out += zone;
  if (!off.abbreviation.empty()) {
    out += off.abbreviation;
  } else {
    // A zone without an abbreviation shows its numeric offset a second time in that place.
    std::snprintf(zone, sizeof(zone), "%c%02d%02d", sign, o / 3600, o / 60 % 60);
    out += zone;
  }
  return out;
}

Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::Unix(ts.tv_sec, ts.tv_nsec, Local());
}

std::string DateTimeString(const Time& t) {
  CivilTime c = t.Fields();
  std::string out;
  out.reserve(19);
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += ' ';
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
  return out;
}

std::string NowString() { return DateTimeString(Now()); }

std::string DateTimeString2(const Time& t) {
  if (t.IsZero()) return "";
  return DateTimeString(t);
}

// Cuts to milliseconds rather than rounding, then drops trailing zeros: 120 ms prints ".12", and
// anything under 1 ms prints no fraction.
std::string DateTimeString3(const Time& t) {
  if (t.IsZero()) return "";
  std::string out = DateTimeString(t);
  int ms = t.Nanosecond() / 1000000;
  if (ms != 0) {
    char frac[8];
    std::snprintf(frac, sizeof(frac), ".%03d", ms);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

namespace {

// 2^63, the magnitude of INT64_MIN and one more than the largest positive value; the parser works
// with magnitudes and applies the sign last.
constexpr uint64_t kDurationLimit = 1ULL << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The standard duration notation; false on any syntax error or overflow.
bool ParseDurationNotation(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The only number accepted without a unit.
  if (s == "0") {
    *out = 0;
    return true;
  }
  if (s.empty()) return false;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return false;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      // Checked before multiplying, so that v * 10 plus a digit cannot wrap the unsigned value.
      if (v > kDurationLimit / 10) return false;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kDurationLimit) return false;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); j++) {
        // Digits too fine to hold are read past but not counted, so a long fraction loses
        // precision instead of failing.
        if (overflow) continue;
        if (f > (kDurationLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kDurationLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return false;
    // The unit runs up to the next digit or point, so in "1h30m" the first one is "h" and the loop
    // goes on with "30m".
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || IsDigit(s[u]))) u++;
    if (u == 0) return false;
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      // Accepts "us" and both Unicode letters in use, the micro sign and the Greek mu.
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = kNanosPerSecond;
    } else if (unit_text == "m") {
      unit = 60 * kNanosPerSecond;
    } else if (unit_text == "h") {
      unit = 3600 * kNanosPerSecond;
    } else {
      return false;
    }
    if (v > kDurationLimit / unit) return false;
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, which adds 5 * 360000000000 ns, half an hour, to the hour
      // already in v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kDurationLimit) return false;
    }
    total += v;
    if (total > kDurationLimit) return false;
  }
  if (neg) {
    *out = static_cast<int64_t>(0 - total);
    return true;
  }
  // A magnitude of exactly 2^63 fits only when negative, which the branch above has already
  // returned.
  if (total > kDurationLimit - 1) return false;
  *out = static_cast<int64_t>(total);
  return true;
}

// Two digits at s[pos] in [0, max]; -1 otherwise.
int TwoDigits(std::string_view s, size_t pos, int max) {
  if (pos + 2 > s.size() || !IsDigit(s[pos]) || !IsDigit(s[pos + 1])) return -1;
  int v = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
  return v <= max ? v : -1;
}

}  // namespace

// Tries the unit notation first, then clock forms chosen by length. "08" has no unit, so it falls
// through and means 8 hours. Unreadable text gives zero, which a caller cannot tell from a real
// "0s" or "00:00".
Duration ParseDuration(std::string_view text) {
  int64_t ns = 0;
  if (ParseDurationNotation(text, &ns)) return Duration(ns);
  int h = -1, m = 0, s = 0;
  switch (text.size()) {
    case 5:  // hh:mm
      h = TwoDigits(text, 0, 23);
      m = text[2] == ':' ? TwoDigits(text, 3, 59) : -1;
      break;
    case 8:  // hh:mm:ss
      h = TwoDigits(text, 0, 23);
      m = text[2] == ':' ? TwoDigits(text, 3, 59) : -1;
      s = text[5] == ':' ? TwoDigits(text, 6, 59) : -1;
      break;
    case 4:  // hhmm
      h = TwoDigits(text, 0, 23);
      m = TwoDigits(text, 2, 59);
      break;
    case 2:  // hh
      h = TwoDigits(text, 0, 23);
      break;
    default:
      return Duration(0);
  }
  // -1 marks a part that failed, and one such part rejects the whole text.
  if (h < 0 || m < 0 || s < 0) return Duration(0);
  return Hour * h + Minute * m + Second * s;
}

// Walks the layout and the text together, with p as the place in the text; any mismatch returns
// `def`. Fields the layout does not name stay at 1 January of year 1, midnight. A single % at the
// end of the layout is matched as a plain character.
Time StrToTimeDef(std::string_view text, std::string_view layout, const Location* loc, const Time& def) {
  if (text.empty()) return def;
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  size_t p = 0;
  auto digits = [&](size_t min_n, size_t max_n, int64_t* v) {
    size_t n = 0;
    int64_t x = 0;
    while (n < max_n && p < text.size() && IsDigit(text[p])) {
      x = x * 10 + (text[p] - '0');
      p++;
      n++;
    }
    *v = x;
    return n >= min_n;
  };
  for (size_t i = 0; i < layout.size(); i++) {
    if (layout[i] == '%' && i + 1 < layout.size()) {
      char f = layout[++i];
      int64_t v = 0;
      if (f == '%') {
        if (p >= text.size() || text[p] != '%') return def;
        p++;
        continue;
      }
      if (f == 'Y') {
        if (!digits(4, 4, &v)) return def;
        year = v;
      } else if (f == 'f') {
        size_t start = p;
        if (!digits(1, 9, &v)) return def;
        // Scales the digits read up to nanoseconds: "5" is multiplied by ten eight times and
        // becomes 500000000, half a second.
        for (size_t k = p - start; k < 9; k++) v *= 10;
        nanos = v;
      } else {
        if (!digits(2, 2, &v)) return def;
        switch (f) {
          case 'm': month = static_cast<int>(v); break;
          case 'd': day = static_cast<int>(v); break;
          case 'H': hour = static_cast<int>(v); break;
          case 'M': minute = static_cast<int>(v); break;
          case 'S': second = static_cast<int>(v); break;
          default: return def;
        }
      }
    } else {
      if (p >= text.size() || text[p] != layout[i]) return def;
      p++;
    }
  }
  // Text left over after the layout is used up counts as a mismatch.
  if (p != text.size()) return def;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needed because Time::Date would carry a day such as 31 April into May instead of refusing it.
  // The table lets 29 February through, and the leap year test below settles it.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 59) {
    return def;
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return def;
  return Time::Date(year, month, day, hour, minute, second, nanos, loc);
}

// ---- Slot arithmetic and time alignment ----

std::pair<int64_t, int64_t> CalcuTWSlot(int64_t idx, int64_t slot_count, const Time& now, const Time& next_t,
                                        Duration tick) {
  if (now.After(next_t)) {
    throw FatalError(Sprintf("next_t(%s) must after now time(%s)", next_t.String(), now.String()));
  }
  // Guard the divisions; the wheel never passes such values.
  if (slot_count <= 0 || tick.count() <= 0) {
    throw FatalError(Sprintf("slot count (%d) and tick (%s) must be positive", slot_count, tick.String()));
  }
  // Rounds down to whole ticks, so 2.5 ticks ahead is 2 steps. With idx 8, 10 slots and 25 steps
  // there are 2 revolutions and the slot is 33 % 10 = 3.
  int64_t steps = next_t.Sub(now) / tick;
  int64_t revolutions = steps / slot_count;
  int64_t slot = static_cast<int64_t>((static_cast<__int128>(idx) + steps) % slot_count);
  // Steps are not negative here, so only a negative idx can lead to this.
  if (slot < 0) {
    throw FatalError(Sprintf("idx:%d, n:%d, now:%s, next_t:%s, roll_t:%s", idx, 0, DateTimeString2(now),
                             DateTimeString2(next_t), tick.String()));
  }
  return {slot, revolutions};
}

TWSlotPlace CalcuTWSlotAtOrAfter(int64_t idx, int64_t slot_count, const Time& tick_t, const Time& next_t,
                                 Duration tick) {
  if (slot_count <= 0 || tick.count() <= 0 || idx < 0) {
    throw FatalError(Sprintf("idx (%d), slot count (%d) and tick (%s) must not be negative, the last two positive",
                             idx, slot_count, tick.String()));
  }
  TWSlotPlace p;
  int64_t d = next_t.Sub(tick_t).count();
  // ceil(d / tick) for d > 0; a due moment at or before the tick's own moment goes to the next one.
  p.steps = d <= 0 ? 1 : (d - 1) / tick.count() + 1;
  // Counts the passes over the slot to let go by before the due one. With idx 8, 10 slots and 20
  // steps the slot is 8 again, reached after 10 and 20 steps, so one pass is skipped; 10 steps
  // give 0.
  p.revolutions = (p.steps - 1) / slot_count;
  p.slot = static_cast<int64_t>((static_cast<__int128>(idx) + p.steps) % slot_count);
  return p;
}

// Rounds down to a multiple of `tick` counted from the Unix epoch, keeping the location. With a 10
// s tick, -3 s has q 0, lowered to -1, and gives -10 s. A tick that is not positive returns t as
// it is.
Time TickFloor(const Time& t, Duration tick) {
  if (tick.count() <= 0) return t;
  __int128 ns = static_cast<__int128>(t.Unix()) * kNanosPerSecond + t.Nanosecond();
  __int128 q = ns / tick.count();
  if (ns % tick.count() < 0) q--;  // floor, also before 1970
  __int128 floor_ns = q * tick.count();
  __int128 sec = floor_ns / kNanosPerSecond;
  __int128 rem = floor_ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    sec--;
  }
  return Time::Unix(static_cast<int64_t>(sec), static_cast<int64_t>(rem), t.Loc());
}

// Finds the first point of the grid start + k * interval that is not before `now`: with start 0
// and interval 10, now 25 gives 30 and now 20 gives 20. Only when `now` equals `start` does it
// move a full interval on.
Time NextTime(const Time& start, const Time& now, Duration interval) {
  if (now.Equal(start)) return start.Add(interval);
  if (interval.count() <= 0) return now;
  int64_t d = now.Sub(start).count();
  int64_t q = d / interval.count();
  int64_t r = d % interval.count();
  if (r > 0) q++;
  return start.Add(interval * q);
}

// Counts periods from the Unix epoch in whole seconds, with one second as the shortest, and moves
// n periods on: 125 s with a 60 s interval and n 1 gives (2 + 1) * 60 = 180.
Time FixintervalOffsetTime(const Time& t, Duration interval, int64_t n) {
  int64_t period = interval.count() / kNanosPerSecond;
  if (period < 1) period = 1;
  int64_t q = t.Unix() / period;
  int64_t sec = SaturateToInt64((static_cast<__int128>(q) + n) * period);
  return LocationCopy(Time::Unix(sec, 0, UTC), t);
}

// Copies the location of src only if src lies after the first second of 1970. A zero src in UTC
// gives local time and any other zero src gives UTC; the remaining early values give local time if
// equal to the local epoch, else UTC.
Time LocationCopy(const Time& t, const Time& src) {
  if (src.IsZero()) return src.Loc() == UTC ? t.InLocal() : t.InUTC();
  if (!TimeIsUnixZero(src)) return t.In(src.Loc());
  if (src == Time::Unix(0, 0, Local())) return t.InLocal();
  return t.InUTC();
}

bool TimeIsUnixZero(const Time& t) { return t.IsZero() || t.Unix() <= 0; }

void WaitForStartOfNextSecond() {
  // The next whole second of the wall clock: at 10.3 s the target is 11 s and the first sleep
  // lasts 0.7 s.
  Time target = FixintervalOffsetTime(Now(), Second, 1);
  for (;;) {
    Duration d = target.Sub(Now());
    if (d.count() <= 0) return;
    // More than a second to go: the wall clock was set back meanwhile; aim at its next second.
    if (d > Second) {
      target = FixintervalOffsetTime(Now(), Second, 1);
      continue;
    }
    // The sleep runs on the monotonic clock, which a slewed wall clock may outpace by a little:
    // the loop sleeps again until the wall clock itself has reached the target.
    std::this_thread::sleep_for(std::chrono::nanoseconds(d.count()));
  }
}

}  // namespace utils

namespace utils {

// Writes a fraction only for 3, 6 or 9 digits; other values leave it out.
std::string Rfc3339(const Time& t, int fraction_digits) {
  const CivilTime f = t.Fields();
  char buf[64];
  int len = std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(f.year),
                          f.month, f.day, f.hour, f.minute, f.second);
  std::string out(buf, static_cast<size_t>(len));
  if (fraction_digits == 3 || fraction_digits == 6 || fraction_digits == 9) {
    // Formats all nine digits and keeps the point plus the first few, which cuts instead of
    // rounding: 5000000 ns with 3 digits gives ".005".
    std::snprintf(buf, sizeof(buf), ".%09d", f.nanosecond);
    out.append(buf, static_cast<size_t>(1 + fraction_digits));
  }
  // Goes by the location itself, not its offset, so another zone that stands at zero is written
  // "+00:00".
  if (t.Loc() == UTC) return out + "Z";
  const int off = f.offset < 0 ? -f.offset : f.offset;
  std::snprintf(buf, sizeof(buf), "%c%02d:%02d", f.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + buf;
}

}  // namespace utils
