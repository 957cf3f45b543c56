/*
 * Turns a configuration file into numbered lines for the reload in DaemonControl. ReadConfigLines
 * feeds either CutConfigLine at once or ConfigText::Add, whose lines ForEach replays later with
 * the same numbers.
 */
#include "daemon/daemon_config_load.h"

#include <sys/stat.h>

#include "utils/utils_cron_exp.h"

namespace jobrunner {

ConfigLine CutConfigLine(int64_t number, std::string_view bytes, int today, std::string* tidied) {
  ConfigLine line;
  line.number = number;
  line.text = bytes;
  std::string_view expression;
  std::string_view command = utils::SplitCronExpInto(bytes, today, &expression, tidied);
  // Both parts or neither: a line with only one keeps both views empty, so cut() is false and the
  // caller reports its text.
  if (!expression.empty() && !command.empty()) {
    line.expression = expression;
    line.command = command;
  }
  return line;
}

utils::TrustedRead ReadConfigLines(const std::string& path,
                                   const std::function<void(int64_t number, std::string_view bytes)>& take) {
  bool too_many = false;
  // The reader counts lines from 0 and hands over every line, the empty ones included.
  utils::TrustedRead read = utils::ReadTrustedFileLine(
      path,
      [&](int64_t n, std::string_view bytes) {
        if (n >= kMaxConfigLines) {
          too_many = true;
          return false;
        }
        if (!bytes.empty()) take(n + 1, bytes);
        return true;
      },
      kMaxConfigBytes);
  // Reported as too_large, like the byte limit, whose own message is kept if already set.
  if (too_many && !read.too_large) {
    read.too_large = utils::Error("\"" + path + "\" has more than " + std::to_string(kMaxConfigLines) + " lines");
  }
  return read;
}

void ConfigText::Reserve(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0 || st.st_size > kMaxConfigBytes) return;
  const size_t size = static_cast<size_t>(st.st_size);
  // One byte more for the line feed Add puts after a last line that has none.
  bytes.reserve(size + 1);
  numbers.reserve(size / 8);  // lines of fewer than 8 bytes are rare
}

void ConfigText::Add(int64_t number, std::string_view line) {
  bytes.append(line);
  bytes.push_back('\n');
  numbers.push_back(static_cast<uint32_t>(number));
}

void ConfigText::ForEach(const std::function<void(int64_t number, std::string_view line)>& each) const {
  std::string_view rest = bytes;
  for (uint32_t number : numbers) {
    // Add ends each line with a line feed, so one is found per number: "a\nbc\n" gives ends 1,
    // then 2.
    const size_t end = rest.find('\n');
    each(number, rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
}

}  // namespace jobrunner
