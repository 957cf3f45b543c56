// A configuration line through the cron language: SplitCronExp cuts it, ParseTextEx (and, when
// the input asks, ParseText) parses the expression, and a few GetNextTime steps follow, each
// from the previous result plus the re-arming delay of a schedule. No step may return a moment
// earlier than its input, and the result stays in the input's zone.
//
// Input: flags (1 byte), start second (8), nanoseconds (4), today (1), zone offset (4), line.
// The local zone is the TZ of the environment (scripts/fuzz.sh runs this target under zones with
// daylight-saving changes); TZ defaults to Europe/Berlin when unset.
#include <time.h>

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

void Steps(const utils::CronExp& exp, utils::Time t) {
  for (int i = 0; i < 6; i++) {
    utils::Time next = exp.GetNextTime(t);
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
