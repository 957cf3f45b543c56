// Reading a configuration file line by line, each line cut into its expression and its command
// as it is read, so that a load never holds the file's text: the caller makes each line's
// schedule (or notes why it cannot) and lets the line go.
//
// Any thread.
#ifndef DAEMON_DAEMON_CONFIG_LOAD_H_
#define DAEMON_DAEMON_CONFIG_LOAD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/utils_cron.h"
#include "utils/utils_file.h"

namespace jobrunner {

// One non-empty line of a configuration file as read. The views are valid during the call that
// hands it over only.
struct ConfigLine {
  int64_t number = 0;           // the line's number in the file, from 1
  std::string_view text;        // the line, without its line end
  std::string_view expression;  // the line's expression with its fields spaced evenly; empty
                                // when the line did not cut into an expression and a command
  std::string_view command;     // the end of the line from its command on; empty likewise

  bool cut() const { return !expression.empty() && !command.empty(); }
  // The line as the scheduler loads it. Only for a line that cut.
  utils::CronLineSpec ForCron() const { return {expression, command, text, number}; }
};

// The largest configuration file the daemon loads, and the most lines it may have (empty ones
// included). Far above any real table of schedules, they keep a file that is no such table (a
// log, a dump, a generator run wild) from taking all memory while the schedules of the last
// load still run: a larger file is refused whole, before anything is stopped.
inline constexpr int64_t kMaxConfigBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxConfigLines = 1000000;

// Reads the file at `path` from a descriptor whose kind, owner and mode have been checked and
// hands `take` every non-empty line in file order, cut (a "*" day of the month standing for the
// day the read began). Returns the read's outcome: the file's modification time, and why it was
// refused, was too large or could not be read, if so; then `take` has seen at most part of the
// file, and what it made of it must not be used. The limit texts read
//   "/etc/jobrunner/jobrunner.conf" is 209715200 bytes, more than the limit of 67108864
//   "/etc/jobrunner/jobrunner.conf" has more than 1000000 lines
// Whatever `take` throws (std::bad_alloc, say) ends the read and reaches the caller.
utils::TrustedRead ReadConfigLines(const std::string& path, const std::function<void(const ConfigLine&)>& take);

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_CONFIG_LOAD_H_
