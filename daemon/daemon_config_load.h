// Reading a configuration file line by line, and cutting each line into its expression and its
// command: a load makes each line's schedule (or notes why it cannot) as the line is read, or,
// while schedules run that a failed read must leave in place, keeps the file's lines whole
// (ConfigText) until the read has succeeded.
//
// Any thread.
#ifndef DAEMON_DAEMON_CONFIG_LOAD_H_
#define DAEMON_DAEMON_CONFIG_LOAD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
  utils::CronLineToLoad ForCron() const { return {expression, command, text, number}; }
};

// The largest configuration file the daemon loads, and the most lines it may have (empty ones
// included). Far above any real table of schedules, they keep a file that is no such table (a
// log, a dump, a generator run wild) from taking all memory while the schedules of the last
// load still run: a larger file is refused whole, before anything is stopped.
inline constexpr int64_t kMaxConfigBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxConfigLines = 1000000;

// Cuts the line numbered `number` (from 1) whose bytes (without the line end) are `bytes`, a "*"
// day of the month standing for `today`. `tidied` is room for an expression whose fields the line
// spaces unevenly, kept from line to line; the views of the result are into `bytes` or it.
ConfigLine CutConfigLine(int64_t number, std::string_view bytes, int today, std::string* tidied);

// Reads the file at `path` from a descriptor whose kind, owner and mode have been checked and
// hands `take` every non-empty line in file order, with its number (from 1) and its bytes without
// the line end (valid during the call). Returns the read's outcome: the file's modification time,
// and why it was refused, was too large or could not be read, if so; then `take` has seen at most
// part of the file, and what it made of it must not be used. The limit texts read
//   "/etc/jobrunner/jobrunner.conf" is 209715200 bytes, more than the limit of 67108864
//   "/etc/jobrunner/jobrunner.conf" has more than 1000000 lines
// Whatever `take` throws (std::bad_alloc, say) ends the read and reaches the caller.
utils::TrustedRead ReadConfigLines(const std::string& path,
                                   const std::function<void(int64_t number, std::string_view bytes)>& take);

// The non-empty lines of a file kept whole, for a load that must read the whole file before it
// may stop the schedules that run: the lines back to back, each ended by a line feed (which no
// line holds), with their numbers beside them.
struct ConfigText {
  std::string bytes;
  std::vector<uint32_t> numbers;

  // Makes room for the file at `path` as it is now (a guess: it may change before it is read);
  // room not used is never touched, so it costs no memory. Nothing past kMaxConfigBytes.
  void Reserve(const std::string& path);
  // Keeps the line numbered `number` (at most kMaxConfigLines).
  void Add(int64_t number, std::string_view line);
  // Calls `each(number, line)` for every line kept, in order.
  void ForEach(const std::function<void(int64_t number, std::string_view line)>& each) const;
};

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_CONFIG_LOAD_H_
