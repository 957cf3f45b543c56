#include "daemon/daemon_config_load.h"

#include "utils/utils_cron_exp.h"
#include "utils/utils_time.h"

namespace jobrunner {

utils::TrustedRead ReadConfigLines(const std::string& path, const std::function<void(const ConfigLine&)>& take) {
  const int today = utils::Now().Day();
  std::string tidied;  // a line's expression spaced evenly, when it is not; its room is kept
  bool too_many = false;
  // The reader counts lines from 0 and hands over every line, the empty ones included.
  utils::TrustedRead read = utils::ReadTrustedFileLine(
      path,
      [&](int64_t n, std::string_view bytes) {
        if (n >= kMaxConfigLines) {
          too_many = true;
          return false;
        }
        if (bytes.empty()) return true;
        ConfigLine line;
        line.number = n + 1;
        line.text = bytes;
        std::string_view expression;
        std::string_view command = utils::SplitCronExpInto(bytes, today, &expression, &tidied);
        if (!expression.empty() && !command.empty()) {
          line.expression = expression;
          line.command = command;
        }
        take(line);
        return true;
      },
      kMaxConfigBytes);
  if (too_many && !read.too_large) {
    read.too_large = utils::Error("\"" + path + "\" has more than " + std::to_string(kMaxConfigLines) + " lines");
  }
  return read;
}

}  // namespace jobrunner
