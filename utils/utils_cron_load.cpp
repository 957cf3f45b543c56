#include "utils/utils_cron_load.h"

namespace utils {

std::vector<Time> CronLaunchSeconds(const CronExp& exp, const Time& load, int count, Duration tick) {
  std::vector<Time> out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  Time now = load;
  for (int i = 0; i < count; ++i) {
    Time launch = CronLaunchSecond(exp, CronSearchBase(now, kCronArmDelay, tick));
    out.push_back(launch);
    now = launch;
  }
  return out;
}

}  // namespace utils
