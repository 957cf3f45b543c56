// Wall-clock arithmetic in a time zone whose offset changes, for the cron next-time rule.
//
// A wall-clock reading is a count of seconds on a naive clock (the local date and time read as
// if it were UTC). Where the clocks jump forward, some readings never occur; where they go back,
// some occur twice. These helpers place readings on the time line and tell which readings
// repeat. They assume what every real zone satisfies: an offset change is at most
// kMaxShift long, and two changes are further apart than ZoneOffsets' window.
//
// Everything here is pure apart from the zone lookups and may be used from any thread.
#ifndef UTILS_CRON_WALLCLOCK_H_
#define UTILS_CRON_WALLCLOCK_H_

#include <cstdint>

#include "utils/utils_time.h"

namespace utils {

// The zone offsets around one moment, for the few dozen lookups of one next-time computation.
// When the zone has no change within [unix - kBack, unix + kAhead] (a "quiet" window, the case
// on all but two days a year), every lookup inside the window is answered without asking the
// zone again. Lookups far from that moment (a date months ahead) learn one more such window, so
// that the probes around one far reading, and the far readings of a batch of searches sharing
// one ZoneOffsets, ask the zone once per window too. One thread at a time: a lookup may update
// that second window.
class ZoneOffsets {
 public:
  static constexpr int64_t kMaxShift = 3 * 3600;
  // How far from a reading changes are looked for; longer than any change.
  static constexpr int64_t kProbe = 4 * 3600;
  static constexpr int64_t kBack = kProbe;
  static constexpr int64_t kAhead = 30 * 3600;

  // `unix` must lie well inside the int64 range (callers keep to about +-2^60).
  ZoneOffsets(const Location* loc, int64_t unix);

  const Location* loc() const { return loc_; }
  // The moment given to the constructor.
  int64_t unix() const { return unix_; }
  // The zone's offset east of UTC at `unix`, in seconds.
  int At(int64_t unix) const {
    if (loc_ == UTC) return 0;
    if (quiet_ && unix >= lo_ && unix <= hi_) return here_;
    return farAt(unix);
  }

  // Whether the clocks jump forward close to the moment given to the constructor, such that a
  // moment from there on may be the place of a skipped reading: the jump lies ahead within the
  // window, or lies behind by less than its own length. Gives the offset before the jump and
  // the jump's length.
  bool ForwardJumpNear(int64_t unix, int* old_offset, int* gap) const;

  // Whether `unix` lies within `gap` after a forward jump from `old_offset`, that is where the
  // old clock shows a reading that the jump skipped.
  bool InJumpShadow(int64_t unix, int old_offset, int gap) const {
    return At(unix) == old_offset + gap && At(unix - gap) == old_offset;
  }

 private:
  // At() outside the window around the constructor's moment.
  int farAt(int64_t unix) const;

  const Location* loc_;
  int64_t unix_;
  // The window learnt by the latest far lookup that needed one: [far_lo_, far_hi_], quiet at
  // offset far_ or not quiet at all (then its lookups ask the zone). Empty while far_lo_ > far_hi_.
  mutable int64_t far_lo_ = 1;
  mutable int64_t far_hi_ = 0;
  mutable bool far_quiet_ = false;
  mutable int far_ = 0;
  bool quiet_ = true;
  int here_ = 0;
  int before_ = 0;
  int after_ = 0;
  int64_t lo_ = 0;
  int64_t hi_ = 0;
};

// Whether the wall reading of `unix` (whose offset is `offset`) occurred once before, because
// the clocks went back less than the repeat's length ago.
bool WallRepeats(const ZoneOffsets& z, int64_t unix, int offset);

// The instant at which the zone's clock reads `wall`, carrying `nsec` nanoseconds, not before
// `not_before`; `hint` is an offset of the zone near that instant. A reading that occurs twice
// gives its earliest occurrence not before `not_before`. A reading that a forward jump skipped
// gives the instant the clock in force before the jump would show it at, the jump's length
// later (as Time::Date places it). Returns false when nothing at or after `not_before` exists.
bool WallToUnix(const ZoneOffsets& z, int64_t wall, int32_t nsec, int hint, const Time& not_before, int64_t* out);

}  // namespace utils

#endif  // UTILS_CRON_WALLCLOCK_H_
