#include "utils/utils_cron_wallclock.h"

namespace utils {

ZoneOffsets::ZoneOffsets(const Location* loc, int64_t unix) : loc_(loc), unix_(unix) {
  if (loc == UTC) return;
  before_ = loc->OffsetAt(unix - kBack);
  after_ = loc->OffsetAt(unix + kAhead);
  // Equal ends mean no change in between: two changes never lie this close together.
  quiet_ = before_ == after_;
  here_ = quiet_ ? before_ : loc->OffsetAt(unix);
  lo_ = unix - kBack;
  hi_ = unix + kAhead;
}

int ZoneOffsets::farAt(int64_t unix) const {
  if (unix < far_lo_ || unix > far_hi_) {
    // The same test as the constructor's, around this reading.
    const int before = loc_->OffsetAt(unix - kBack);
    const int after = loc_->OffsetAt(unix + kAhead);
    far_lo_ = unix - kBack;
    far_hi_ = unix + kAhead;
    far_quiet_ = before == after;
    far_ = before;
  }
  return far_quiet_ ? far_ : loc_->OffsetAt(unix);
}

bool ZoneOffsets::ForwardJumpNear(int64_t unix, int* old_offset, int* gap) const {
  if (loc_ == UTC || quiet_) return false;
  if (before_ < here_ && At(unix - (here_ - before_)) == before_) {
    *old_offset = before_;
    *gap = here_ - before_;
    return true;
  }
  if (here_ < after_) {
    *old_offset = here_;
    *gap = after_ - here_;
    return true;
  }
  return false;
}

bool WallRepeats(const ZoneOffsets& z, int64_t unix, int offset) {
  int before = z.At(unix - ZoneOffsets::kProbe);
  if (before <= offset) return false;
  return z.At(unix - (before - offset)) == before;
}

bool WallToUnix(const ZoneOffsets& z, int64_t wall, int32_t nsec, int hint, const Time& not_before, int64_t* out) {
  auto acceptable = [&](int64_t u) { return !Time::Unix(u, nsec, z.loc()).Before(not_before); };
  // Every instant that reads `wall` lies within kMaxShift of x, because the zone's offsets stay
  // within kMaxShift of `hint`.
  const int64_t x = wall - hint;
  const int pre = z.At(x - ZoneOffsets::kProbe);
  const int post = z.At(x + ZoneOffsets::kProbe);
  const int spread = pre > hint ? pre - hint : hint - pre;
  if (pre == post && spread <= ZoneOffsets::kMaxShift) {
    // No change anywhere near: the one instant.
    *out = wall - pre;
    return acceptable(*out);
  }
  // A change near x: the reading may occur at the offset before it, after it, or not at all.
  const int candidates[3] = {pre, post, z.At(x)};
  bool any_valid = false;
  bool found = false;
  int64_t best = 0;
  for (int s : candidates) {
    int64_t u = wall - s;
    if (z.At(u) != s) continue;
    any_valid = true;
    if (acceptable(u) && (!found || u < best)) {
      best = u;
      found = true;
    }
  }
  if (found) {
    *out = best;
    return true;
  }
  if (!any_valid) {
    // Skipped by a forward jump: where the clock before the jump would have shown it.
    *out = wall - pre;
    return acceptable(*out);
  }
  return false;
}

}  // namespace utils
