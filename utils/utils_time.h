// Moments, durations and time zones, and the text forms of moments.
//
// A Time is an instant to the nanosecond together with the zone its fields are read in. UTC
// carries no zone (a null Location); the local zone and fixed-offset zones are Location objects
// that live for the whole process. The zero Time (1 January of year 1, 00:00:00 UTC, no zone)
// stands for "not set". A Duration is a signed 64-bit count of nanoseconds.
//
// Every function here is safe to call from any thread.
#ifndef UTILS_TIME_H_
#define UTILS_TIME_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace utils {

// A signed count of nanoseconds. Arithmetic saturates at the int64 limits instead of
// overflowing, so no input can make a duration computation undefined.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}

  constexpr int64_t count() const { return ns_; }
  // The length in seconds as a floating-point number.
  double Seconds() const { return static_cast<double>(ns_) / 1e9; }

  // The text form: "0s", "200ms", "1.5s", "1h30m0s", "1.5µs", "-2m0s".
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;

  Duration operator-() const;
  Duration& operator+=(Duration d) { return *this = *this + d; }
  Duration& operator-=(Duration d) { return *this = *this - d; }
  friend Duration operator+(Duration a, Duration b);
  friend Duration operator-(Duration a, Duration b);
  friend Duration operator*(Duration a, int64_t n);
  friend Duration operator*(int64_t n, Duration a) { return a * n; }
  // Truncating division; division by zero gives zero.
  friend int64_t operator/(Duration a, Duration b) { return b.ns_ == 0 ? 0 : a.ns_ / b.ns_; }

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000 * 1000};
inline constexpr Duration Second{1000 * 1000 * 1000};
inline constexpr Duration Minute{60LL * 1000 * 1000 * 1000};
inline constexpr Duration Hour{3600LL * 1000 * 1000 * 1000};

// A time zone. Instances are never destroyed; compare them by address.
class Location {
 public:
  // The zone's offset east of UTC in seconds and its abbreviation at the Unix second `unix`.
  struct Offset {
    int seconds = 0;
    std::string abbreviation;
  };
  virtual Offset Lookup(int64_t unix) const = 0;
  // The zone's offset only; cheaper than Lookup.
  virtual int OffsetAt(int64_t unix) const = 0;
  virtual std::string Name() const = 0;

 protected:
  Location() = default;
  ~Location() = default;
};

// The process's local zone, as the TZ environment variable and the system configure it.
// Changing TZ at run time takes effect after tzset().
const Location* Local();

// A zone with a fixed offset east of UTC. Zones are interned: the same name and offset give
// the same pointer.
const Location* FixedZone(std::string_view name, int offset_seconds);

// UTC is the null zone.
inline constexpr const Location* UTC = nullptr;

// The fields of a moment read in its own zone.
struct CivilTime {
  int64_t year = 1;
  int month = 1;        // 1..12
  int day = 1;          // 1..31
  int hour = 0;         // 0..23
  int minute = 0;       // 0..59
  int second = 0;       // 0..59
  int nanosecond = 0;   // 0..999999999
  int weekday = 0;      // 0..6, Sunday is 0
  int offset = 0;       // zone offset east of UTC, seconds
};

class Time {
 public:
  // The zero moment.
  constexpr Time() = default;

  // The moment `sec` seconds plus `nsec` nanoseconds after 1970-01-01 00:00:00 UTC, in `loc`.
  // `nsec` may lie outside [0, 1e9); it is carried into the seconds.
  static Time Unix(int64_t sec, int64_t nsec, const Location* loc = Local());

  // The moment with the given fields in `loc`, normalised as calendars do: month 13 is January
  // of the next year, day 0 the last day of the previous month, hour 25 one o'clock of the next
  // day, and so on. A local wall time that a daylight-saving change skips is moved forward by
  // the size of the gap; one that occurs twice resolves to one of its two instants (which one
  // depends on the zone: callers that care, such as the cron arithmetic, choose themselves).
  static Time Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                   int64_t second, int64_t nanosecond, const Location* loc);

  // Whole seconds since the Unix epoch (floor, also before 1970).
  int64_t Unix() const { return sec_; }
  // Nanoseconds since the Unix epoch, saturated to the int64 range.
  int64_t UnixNano() const;
  // The fraction of the second, 0..999999999.
  int Nanosecond() const { return nsec_; }
  const Location* Loc() const { return loc_; }

  Time In(const Location* loc) const { return Time(sec_, nsec_, loc); }
  Time InUTC() const { return Time(sec_, nsec_, UTC); }
  Time InLocal() const { return Time(sec_, nsec_, Local()); }

  // True for the zero instant, whatever the zone.
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  bool Before(const Time& t) const { return sec_ < t.sec_ || (sec_ == t.sec_ && nsec_ < t.nsec_); }
  bool After(const Time& t) const { return t.Before(*this); }
  // Same instant, whatever the zones.
  bool Equal(const Time& t) const { return sec_ == t.sec_ && nsec_ == t.nsec_; }
  // Same instant and same zone.
  bool operator==(const Time& t) const { return Equal(t) && loc_ == t.loc_; }

  Time Add(Duration d) const;
  // this - t, saturated to the Duration range.
  Duration Sub(const Time& t) const;

  // All fields in the moment's own zone.
  CivilTime Fields() const;
  int64_t Year() const { return Fields().year; }
  int Month() const { return Fields().month; }
  int Day() const { return Fields().day; }
  int Hour() const { return Fields().hour; }
  int Minute() const { return Fields().minute; }
  int Second() const { return Fields().second; }
  int Weekday() const { return Fields().weekday; }

  // The zone's abbreviation at this moment ("UTC" for UTC).
  std::string ZoneAbbreviation() const;

  // The full text form: "2006-01-02 15:04:05.999999999 -0700 MST", the fraction without
  // trailing zeros and without a point when it is zero.
  std::string String() const;

  // Seconds from the Unix epoch to the zero moment.
  static constexpr int64_t kZeroUnix = -62135596800LL;

 private:
  constexpr Time(int64_t sec, int32_t nsec, const Location* loc) : sec_(sec), nsec_(nsec), loc_(loc) {}

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  const Location* loc_ = UTC;
};

// The current moment in the local zone.
Time Now();

// A source of the current moment, for the components that read the wall clock (the time wheel,
// the cron scheduler): Now in the daemon, a clock moved by hand in a test. It is called on the
// reading component's own threads (the wheel's loop, executor threads), so whatever it reads must
// be safe to read from those. An empty Clock stands for Now where a component takes one.
using Clock = std::function<Time()>;

// The current moment as YYYY-MM-DD hh:mm:ss (local).
std::string NowString();

// The moment as YYYY-MM-DD hh:mm:ss in its own zone.
std::string DateTimeString(const Time& t);

// The empty text for the zero moment, otherwise DateTimeString.
std::string DateTimeString2(const Time& t);

// The empty text for the zero moment, otherwise YYYY-MM-DD hh:mm:ss followed by a point and up
// to three digits of milliseconds (cut, not rounded; trailing zeros and a bare point dropped).
std::string DateTimeString3(const Time& t);

// `t` as RFC 3339 text in its own zone: 2026-12-16T09:12:01+01:00, with 3, 6 or 9 fraction
// digits when asked (other counts give none), "Z" for UTC.
std::string Rfc3339(const Time& t, int fraction_digits = 0);

// Reads a duration. Accepts the standard notation (optional sign, then decimal numbers with an
// optional fraction, each followed by a unit among ns, us, µs, ms, s, m, h; "0" alone is zero),
// then the clock forms hh:mm, hh:mm:ss, hhmm and hh as the time since midnight. Anything else,
// and any overflow, gives a zero duration.
Duration ParseDuration(std::string_view text);

// Reads `text` with `layout` in `loc`. The layout is literal text with the fields %Y (year),
// %m, %d, %H, %M, %S (two digits each), %f (one to nine fraction digits) and %% (a percent
// sign). An empty text, or one that does not match the layout or names an invalid date, gives
// `def`.
Time StrToTimeDef(std::string_view text, std::string_view layout, const Location* loc, const Time& def);

// Days since 1970-01-01 of the proleptic Gregorian date (month 1..12, day 1..31).
int64_t DaysFromCivil(int64_t year, int month, int day);

// ---- Slot arithmetic and time alignment (the time wheel's pure time computations) ----

// Where a due moment falls in a timing wheel of `slot_count` slots ticking every `tick`, whose
// current slot index is `idx`: steps = floor((next_t - now) / tick), slot = (idx + steps) mod
// slot_count (truncated remainder) and revolutions = steps / slot_count. Returns
// {slot, revolutions}. A next_t equal to now is accepted (steps 0).
// Raises FatalError when now is later than next_t ("next_t(%s) must after now time(%s)"), when the
// slot comes out negative (only for a negative idx), and when slot_count or tick is not positive.
std::pair<int64_t, int64_t> CalcuTWSlot(int64_t idx, int64_t slot_count, const Time& now, const Time& next_t,
                                        Duration tick);

// The same placement for a wheel that runs a record at the first tick at or after its due
// moment. `tick_t` is the moment of the tick at which the wheel stood at slot `idx`; ticks follow
// every `tick` from there. steps = ceil((next_t - tick_t) / tick), at least 1 (a due moment at or
// before `tick_t` runs at the next tick); slot = (idx + steps) mod slot_count; revolutions =
// (steps - 1) / slot_count, the passes of that slot before the one that executes the record.
// Returns {slot, revolutions, steps}. Raises FatalError when slot_count or tick is not positive
// or idx is negative.
struct TWSlotPlace {
  int64_t slot = 0;
  int64_t revolutions = 0;
  int64_t steps = 0;
};
TWSlotPlace CalcuTWSlotAtOrAfter(int64_t idx, int64_t slot_count, const Time& tick_t, const Time& next_t,
                                 Duration tick);

// The latest point of the grid k * tick counted from 1970-01-01 00:00:00 UTC that is not after
// t, in t's zone. With a tick that divides one second every whole second is a grid point, so a
// timing wheel whose ticks fall on this grid ticks at the start of every second. The tick must be
// positive; for one that is not, t is returned.
Time TickFloor(const Time& t, Duration tick);

// The earliest point of the grid start + k * interval (k any integer) that is not earlier than
// now; when now equals start to the nanosecond, the grid point after start. The result keeps
// start's zone. The interval must be positive; for one that is not, the result is now.
Time NextTime(const Time& start, const Time& now, Duration interval);

// Aligns t to periods of S = the interval in whole seconds (fractions dropped), counted from
// 1970-01-01 00:00:00 UTC: the start of the period n periods after the one holding t, expressed
// in the zone LocationCopy chooses from t. With n = 1 the start of the next period (always
// later than t, for t after 1970). An interval under one second counts as one second.
Time FixintervalOffsetTime(const Time& t, Duration interval, int64_t n);

// t's instant, expressed in a zone chosen from src: the local zone when src is the zero moment
// without zone, UTC when src is the zero instant in another zone, src's zone when src lies after
// 1970-01-01 00:00:00 UTC, the local zone when src is the Unix epoch held in the local zone, and
// UTC otherwise.
Time LocationCopy(const Time& t, const Time& src);

// True for the zero instant (whatever its zone) and for every moment before
// 1970-01-01 00:00:01 UTC.
bool TimeIsUnixZero(const Time& t);

// Blocks the calling thread until the next whole second of the wall clock has begun: on return
// Now() lies in a later second than at the call. How soon after the boundary it returns depends
// on the scheduler. Any thread.
void WaitForStartOfNextSecond();

}  // namespace utils

#endif  // UTILS_TIME_H_
