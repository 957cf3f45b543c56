// The daemon's command line:
//
//   jobrunner [OPTION...] [--] CONFIG
//
// Parsing only: nothing here starts a thread, opens a file or launches a job, so every rule is
// testable alone. Options come before CONFIG; arguments after CONFIG are ignored. Every option is
// off by default, and without options the daemon behaves as it always has.
#ifndef DAEMON_DAEMON_OPTIONS_H_
#define DAEMON_DAEMON_OPTIONS_H_

#include <chrono>
#include <optional>
#include <string>

#include "utils/utils_error.h"
#include "utils/utils_logger.h"

namespace jobrunner {

// What a firing does while the previous run of the same line still runs.
enum class OverlapPolicy {
  kAllow,    // start another run beside it
  kSkip,     // start nothing; the skipped seconds are counted and reported when the run ends
  kReplace,  // end the running one's process group and start the new run
};

// Where a job's standard output and error go.
enum class JobOutput {
  kDiscard,  // /dev/null
  kLog,      // each line into the daemon's log
};

// Which runs leave a log line: a mask of these bits.
enum RunLogBits : int {
  kLogStarts = 1,    // each start, with its pid
  kLogEnds = 2,      // each end, with its exit status or signal and its duration
  kLogFailures = 4,  // each failure, with the launch's own text (the default)
};

// What the daemon runs with. Filled by ParseDaemonArgs; read-only afterwards.
struct DaemonOptions {
  bool help = false;     // -h/--help: print the usage and exit 0
  bool version = false;  // -V/--version: print the version and exit 0
  std::optional<std::string> config;  // the configuration path; none: the daemon says so and exits 0
  OverlapPolicy overlap = OverlapPolicy::kAllow;
  // A run's time limit; none: runs are never limited.
  std::optional<std::chrono::nanoseconds> timeout;
  // How long a process group has between SIGTERM and SIGKILL when a run is ended.
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(10);
  // End the running jobs' process groups when the daemon stops (otherwise they are left to run).
  bool stop_jobs = false;
  JobOutput job_output = JobOutput::kDiscard;
  int log_runs = kLogFailures;  // -L / --log-runs: a mask of RunLogBits, 0 to 7
  utils::LogLineForm log_form = utils::LogLineForm::kText;  // --log-format
  // The status listener's address (HOST:PORT); none: no listener.
  std::optional<std::string> listen;
  // Whether status shows whole commands (arguments may hold secrets) instead of programs only.
  bool listen_show_commands = false;

  // Whether each child needs a process group of its own: only then can its whole group be ended.
  bool ChildrenOwnGroups() const {
    return timeout.has_value() || overlap == OverlapPolicy::kReplace || stop_jobs;
  }
};

// The usage text printed for -h and after a usage error.
extern const char* const kDaemonUsage;

// Reads argv into `opts`. Accepts "--opt VALUE" and "--opt=VALUE" for the options that take a
// value. Returns a failure naming the first bad argument: an unknown option, a missing or
// malformed value (a duration is a number with a unit, as in 90s, 5m or 1h30m; it must be
// positive). -h and -V succeed at once; a missing CONFIG is not an error here.
utils::Error ParseDaemonArgs(int argc, const char* const* argv, DaemonOptions* opts);

// Reads a positive duration written with units (90s, 5m, 1h30m, 1.5s). Returns nothing for any
// other text: a bare number, a clock form, zero or a negative duration.
std::optional<std::chrono::nanoseconds> ParsePositiveDuration(const std::string& text);

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_OPTIONS_H_
