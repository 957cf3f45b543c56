// A configuration line through the cron language: SplitCronExp cuts it, ParseTextEx (and, when
// the input asks, ParseText) parses the expression, and a few GetNextTime steps follow, each
// from the previous result plus the re-arming delay of a schedule. No step may return a moment
// earlier than its input, the result stays in the input's zone, and the compact form a scheduler
// keeps of the expression (CompactCronExp) gives the same moment.
//
// In the local zone each step is also compared with the same computation on a fixed clock at
// the offset in force at its start: where the second and minute steps cross one change of the
// offset, the two results may differ by no more than that change (see CheckAgainstFixedClock).
//
// Input: flags (1 byte), start second (8), nanoseconds (4), today (1), zone offset (4), line.
// The local zone is the TZ of the environment (scripts/fuzz.sh runs this target under zones with
// daylight-saving changes); TZ defaults to Europe/Berlin when unset.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "utils/utils_cron_exp.h"
#include "utils/utils_time.h"

namespace {

constexpr uint8_t kZoneMask = 0x3;       // 0 and 3: local, 1: UTC, 2: fixed offset
constexpr uint8_t kFullRange = 0x4;      // any start second instead of 1970..2242
constexpr uint8_t kParseWholeLine = 0x8; // parse the line itself, not only the cut expression
constexpr uint8_t kAlsoParseText = 0x10; // also ParseText against the clock

const utils::Duration kRearm = utils::Second + 200 * utils::Millisecond;

constexpr int64_t kHour = 3600;
constexpr int64_t kScan = 600;  // changes of a real zone are hours apart; 10 minutes finds each

// Whether the list `item` has values both inside and past its field's cycle (0..59). Its rule
// picks the next value above the current one, so from readings a change apart it may aim at
// values more than that change apart, on any clock.
bool StraddlesCycle(const utils::CronExpItem& item) {
  return item.NextValFunc == utils::CronNextRule::kVals && !item.Vals.empty() &&
         item.Vals.front() <= item.CycleMax && item.Vals.back() > item.CycleMax;
}

// The next fire moment of `exp` from `t` (local) against the same computation on a fixed clock
// at `t`'s offset. Applies to expressions whose hour matches any value (the hour step counts
// wall-clock hours and so may rightly move a whole day) and whose day-of-month text, if any,
// builds no date. With no change of the offset from 3 hours before `t` to 3 hours after the
// later result, the two are the same moment; with exactly one such change by whole half hours
// (every daylight-saving change), they differ by no more than its length. Longer spans, several
// changes and the odd historical change by a few minutes and seconds are left alone.
void CheckAgainstFixedClock(const utils::CronExp& exp, const utils::CronExp& without_day, utils::Time t,
                            utils::Time next) {
  if (exp.hours.NextValFunc != utils::CronNextRule::kT0) return;
  if (StraddlesCycle(exp.seconds) || StraddlesCycle(exp.minutes)) return;
  const utils::Location* local = t.Loc();
  const int64_t start = t.Unix();
  if (start < -(int64_t{1} << 40) || start > (int64_t{1} << 40)) return;
  const int offset = local->OffsetAt(start);
  utils::Time fixed = exp.GetNextTime(t.In(utils::FixedZone("START", offset)));
  if (!exp.dayofmonth.empty()) {
    if (!next.Equal(without_day.GetNextTime(t))) return;
    if (!fixed.Equal(without_day.GetNextTime(t.In(fixed.Loc())))) return;
  }
  const int64_t end = std::max(next.Unix(), fixed.Unix()) + 1;
  if (end - start > 36 * kHour) return;
  int changes = 0;
  int64_t change = 0;
  int prev = local->OffsetAt(start - 3 * kHour);
  for (int64_t u = start - 3 * kHour + kScan;; u += kScan) {
    if (u > end + 3 * kHour) u = end + 3 * kHour;
    int now = local->OffsetAt(u);
    if (now != prev) {
      ++changes;
      change = now > prev ? now - prev : prev - now;
      prev = now;
    }
    if (u == end + 3 * kHour) break;
  }
  if (changes > 1 || change % (kHour / 2) != 0) return;
  const int64_t apart_ns = (next.Unix() - fixed.Unix()) * 1000000000 + (next.Nanosecond() - fixed.Nanosecond());
  const int64_t allowed_ns = change * 1000000000;
  FUZZ_CHECK(apart_ns <= allowed_ns && -apart_ns <= allowed_ns,
             "expression \"%s\": from %s, %s in the zone but %s on a fixed clock (%d change(s) of %lld s)",
             fuzz::Printable(exp.text).c_str(), t.String().c_str(), next.String().c_str(), fixed.String().c_str(),
             changes, static_cast<long long>(change));
}

void Steps(const utils::CronExp& exp, utils::Time t) {
  utils::CronExp without_day = exp;
  without_day.dayofmonth.clear();
  utils::CompactCronExp compact;
  compact.Assign(exp);
  for (int i = 0; i < 6; i++) {
    utils::Time next = exp.GetNextTime(t);
    utils::Time kept = compact.GetNextTime(t);
    FUZZ_CHECK(kept.Equal(next) && kept.Loc() == next.Loc(), "expression \"%s\": from %s to %s, compact form to %s",
               fuzz::Printable(exp.text).c_str(), t.String().c_str(), next.String().c_str(), kept.String().c_str());
    if (t.Loc() == utils::Local()) CheckAgainstFixedClock(exp, without_day, t, next);
    FUZZ_CHECK(!next.Before(t), "expression \"%s\": from %s to %s", fuzz::Printable(exp.text).c_str(),
               t.String().c_str(), next.String().c_str());
    FUZZ_CHECK(next.Loc() == t.Loc(), "expression \"%s\": zone changed from %s", fuzz::Printable(exp.text).c_str(),
               t.String().c_str());
    t = next.Add(kRearm);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 0);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  uint8_t flags = in.Take<uint8_t>();
  int64_t sec = in.Take<int64_t>();
  uint32_t nsec = in.Take<uint32_t>() % 1000000000u;
  int today = 1 + in.Take<uint8_t>() % 31;
  int32_t offset = in.Take<int32_t>();
  std::string line(in.Rest());

  if (!(flags & kFullRange)) {
    sec = static_cast<int64_t>(static_cast<uint64_t>(sec) % (uint64_t{1} << 33));
    offset %= 18 * 3600;
  }
  const utils::Location* loc = utils::Local();
  if ((flags & kZoneMask) == 1) loc = utils::UTC;
  if ((flags & kZoneMask) == 2) loc = utils::FixedZone("FZ", offset);
  utils::Time start = utils::Time::Unix(sec, nsec, loc);

  utils::CronLineParts parts = utils::SplitCronExp(line, today);
  std::string text = (flags & kParseWholeLine) ? line : parts.expression;

  utils::CronExp exp;
  if (!exp.ParseTextEx(text, start.Add(utils::Second))) Steps(exp, start);

  if (flags & kAlsoParseText) {
    utils::CronExp now_exp;
    utils::Time before = utils::Now();
    if (!now_exp.ParseText(text)) {
      utils::Time first = now_exp.GetNextTime(utils::Time());
      FUZZ_CHECK(!first.Before(before), "expression \"%s\": first fire %s before %s",
                 fuzz::Printable(text).c_str(), first.String().c_str(), before.String().c_str());
      Steps(now_exp, first);
    }
  }
  return 0;
}
