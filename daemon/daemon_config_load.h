// Reading a configuration file into the lines of one load: each line cut into its expression and
// its command, kept in one block of text, with the lines that do not cut kept in file order so
// they can be reported once the whole file has been read.
//
// Any thread; a ConfigLines belongs to the one thread that loads it.
#ifndef DAEMON_DAEMON_CONFIG_LOAD_H_
#define DAEMON_DAEMON_CONFIG_LOAD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils_cron.h"
#include "utils/utils_file.h"

namespace jobrunner {

// The lines of one load, cut, in one block of text: the lines back to back, each with where its
// expression and command lie. The command is the end of its line; the expression is the start
// of its line unless the line spaces its fields unevenly, and then follows the line in its
// tidied form. One block rather than strings per line, so that the load leaves no small holes
// between the schedules it makes.
struct ConfigLines {
  struct Parts {
    // Offsets into text: the line [line, line_end), its expression [expression,
    // expression_end) and its command [command, line_end); only the line for one that did not
    // cut into both.
    size_t line = 0, line_end = 0, expression = 0, expression_end = 0, command = 0;
    int64_t number = 0;  // the line's number in the file, from 1
    bool cut = false;
  };
  std::string text;
  std::vector<Parts> parts;  // the non-empty lines, in file order
  // The day of the month the lines' "*" day fields stand for: read once, as the schedules of a
  // load take their first moments from one reading of the clock.
  int today = 0;

  // Makes room for the file at `path` as it is now, so that a big file is not copied again
  // and again as the text grows (a guess: the file may change before it is read, and more
  // lines grow the lists as usual). Room not used is never touched, so it costs no memory;
  // past a limit nothing is reserved, so that a giant file cannot ask for giant room.
  void Reserve(const std::string& path);

  // Cuts the line numbered `number` (from 1) and keeps it. Empty lines are skipped.
  void Add(int64_t number, std::string_view bytes);

  std::string_view Line(const Parts& p) const { return std::string_view(text).substr(p.line, p.line_end - p.line); }
  // The line as the scheduler loads it. Only for a line that cut.
  utils::Cron::Line ForCron(const Parts& p) const;
};

// The largest configuration file the daemon loads, and the most lines it may have (empty ones
// included). Far above any real table of schedules, they keep a file that is no such table (a
// log, a dump, a generator run wild) from taking all memory while the schedules of the last
// load still run: a larger file is refused whole, before anything is stopped.
inline constexpr int64_t kMaxConfigBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxConfigLines = 1000000;

// Reads the file at `path` from a descriptor whose kind, owner and mode have been checked, into
// `lines` (whose `today` is set from the clock). Returns the read's outcome: the file's
// modification time, and why it was refused, was too large or could not be read, if so; then
// `lines` holds at most part of the file. The limit texts read
//   "/etc/jobrunner/jobrunner.conf" is 209715200 bytes, more than the limit of 67108864
//   "/etc/jobrunner/jobrunner.conf" has more than 1000000 lines
// May throw std::bad_alloc; the caller decides what a load that ran out of memory means.
utils::TrustedRead ReadConfigLines(const std::string& path, ConfigLines* lines);

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_CONFIG_LOAD_H_
