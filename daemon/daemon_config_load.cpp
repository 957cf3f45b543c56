#include "daemon/daemon_config_load.h"

#include <sys/stat.h>

#include "utils/utils_cron_exp.h"
#include "utils/utils_time.h"

namespace jobrunner {

void ConfigLines::Reserve(const std::string& path) {
  constexpr off_t kMaxHint = off_t{64} << 20;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0 || st.st_size > kMaxHint) return;
  const size_t bytes = static_cast<size_t>(st.st_size);
  text.reserve(bytes + bytes / 8);
  parts.reserve(bytes / 8);  // lines of fewer than 8 bytes are rare
}

void ConfigLines::Add(int64_t number, std::string_view bytes) {
  if (bytes.empty()) return;
  utils::CronLineParts cut = utils::SplitCronExp(bytes, today);
  Parts p;
  p.number = number;
  p.line = text.size();
  text.append(bytes);
  p.line_end = text.size();
  if (!cut.expression.empty() && !cut.command.empty()) {
    p.cut = true;
    p.command = p.line_end - cut.command.size();
    if (bytes.substr(0, cut.expression.size()) == cut.expression) {
      p.expression = p.line;
    } else {
      p.expression = text.size();
      text.append(cut.expression);
    }
    p.expression_end = p.expression + cut.expression.size();
  }
  parts.push_back(p);
}

utils::Cron::Line ConfigLines::ForCron(const Parts& p) const {
  std::string_view t = text;
  return {t.substr(p.expression, p.expression_end - p.expression), t.substr(p.command, p.line_end - p.command),
          t.substr(p.line, p.line_end - p.line), p.number};
}

utils::TrustedRead ReadConfigLines(const std::string& path, ConfigLines* lines) {
  lines->today = utils::Now().Day();
  lines->Reserve(path);
  // The reader counts lines from 0 and hands over every line, the empty ones included.
  bool too_many = false;
  utils::TrustedRead read = utils::ReadTrustedFileLine(
      path,
      [lines, &too_many](int64_t n, std::string_view line) {
        if (n >= kMaxConfigLines) {
          too_many = true;
          return false;
        }
        lines->Add(n + 1, line);
        return true;
      },
      kMaxConfigBytes);
  if (too_many && !read.too_large) {
    read.too_large = utils::Error("\"" + path + "\" has more than " + std::to_string(kMaxConfigLines) + " lines");
  }
  return read;
}

}  // namespace jobrunner
