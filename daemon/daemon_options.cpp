/*
 * Turns the command line into DaemonOptions in one pass from left to right. ParseDaemonArgs
 * handles the plain flags itself, gets the value of the others through TakeValue and checks it per
 * option, with ParsePositiveDuration reading the time limits. Options end at "--" or at the first
 * argument without a leading "-", and what stands there is the config. Results are written as they
 * are read, so a repeated option takes its last value and an error leaves the earlier ones set.
 */
#include "daemon/daemon_options.h"

#include <string_view>

#include "utils/utils_time.h"

namespace jobrunner {

const char* const kDaemonUsage =
    "usage: jobrunner [-h|--help] [-V|--version] [OPTION...] [--] CONFIG\n"
    "Runs the commands of the cron file CONFIG at the seconds it names; reloads it on change or SIGHUP.\n"
    "Options (all off by default):\n"
    "  --overlap=allow|skip|replace  while a line's previous run still runs: start another (allow),\n"
    "                                start nothing (skip), or end the running one first (replace)\n"
    "  --timeout=DURATION            end a run that has run this long (90s, 5m, 1h30m)\n"
    "  --kill-grace=DURATION         time between SIGTERM and SIGKILL when a run is ended (10s)\n"
    "  --stop-jobs                   on SIGTERM or SIGINT, end the running jobs before exiting\n"
    "  --job-output=discard|log      a job's standard output and error: discarded, or into the log\n"
    "  -L, --log-runs=MASK           log runs: 1 each start, 2 each end, 4 each failure (default 4)\n"
    "  --log-format=text|json        the log's lines as text or as one JSON object each\n"
    "  --listen=HOST:PORT            serve /metrics, /health, /jobs and a status page (e.g. 127.0.0.1:9753)\n"
    "  --listen-show-commands        show whole commands there, not only programs (arguments may be secret)\n";

std::optional<std::chrono::nanoseconds> ParsePositiveDuration(const std::string& text) {
  // The library's reader also takes clock forms ("12" as twelve o'clock, "01:30"); a time limit
  // written that way is almost surely a slip, so a unit is required.
  if (text.empty() || text.find(':') != std::string::npos) return std::nullopt;
  // Digits alone have no unit: "90" is refused here, while "90s" goes on to the library's reader.
  if (text.find_first_not_of("0123456789") == std::string::npos) return std::nullopt;
  utils::Duration d = utils::ParseDuration(text);
  if (d.count() <= 0) return std::nullopt;
  // The bare count is carried over, which relies on utils::Duration ticking in nanoseconds.
  return std::chrono::nanoseconds(d.count());
}

namespace {

// Takes the value of option `name` from "--name=VALUE" or from the next argument.
bool TakeValue(std::string_view arg, std::string_view name, int argc, const char* const* argv, int* i,
               std::optional<std::string>* value, bool* matched) {
  *matched = false;
  if (arg == name) {
    *matched = true;
    // False means one thing only: the option matched but no argument follows. An option that does
    // not match returns true with *matched false, so the caller has to look at both.
    if (*i + 1 >= argc) return false;
    *value = argv[++*i];
    return true;
  }
  // The size test comes first so that arg[name.size()] exists. Requiring "=" there keeps a longer
  // word such as "--listening" from matching "--listen"; "--listen=" matches with an empty value.
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    *matched = true;
    *value = std::string(arg.substr(name.size() + 1));
    return true;
  }
  return true;
}

}  // namespace

utils::Error ParseDaemonArgs(int argc, const char* const* argv, DaemonOptions* opts) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      opts->help = true;
      // Returns at once, so neither a CONFIG nor valid later arguments are needed.
      return utils::Error();
    }
    if (arg == "-V" || arg == "--version") {
      opts->version = true;
      return utils::Error();
    }
    if (arg == "--") {
      // Steps over "--" itself, so a config whose name begins with "-" can follow.
      ++i;
      break;
    }
    if (!arg.starts_with("-")) break;
    if (arg == "--stop-jobs") {
      opts->stop_jobs = true;
      continue;
    }
    if (arg == "--listen-show-commands") {
      opts->listen_show_commands = true;
      continue;
    }
    // Only the exact "-L" is rewritten, so its mask must be the next argument; "-L3" ends as an
    // unknown option.
    if (arg == "-L") arg = "--log-runs";
    std::optional<std::string> value;
    bool matched = false;
    const std::string_view with_value[] = {"--overlap",  "--timeout",    "--kill-grace", "--job-output",
                                           "--log-runs", "--log-format", "--listen"};
    std::string_view name;
    for (std::string_view n : with_value) {
      if (!TakeValue(arg, n, argc, argv, &i, &value, &matched)) {
        return utils::Error("option " + std::string(n) + " needs a value");
      }
      if (matched) {
        name = n;
        break;
      }
    }
    // Past this check value is set, which every *value below relies on.
    if (!matched) return utils::Error("unknown option " + std::string(arg));
    if (name == "--overlap") {
      if (*value == "allow") {
        opts->overlap = OverlapPolicy::kAllow;
      } else if (*value == "skip") {
        opts->overlap = OverlapPolicy::kSkip;
      } else if (*value == "replace") {
        opts->overlap = OverlapPolicy::kReplace;
      } else {
        return utils::Error("bad value for --overlap: " + *value + " (allow, skip or replace)");
      }
      continue;
    }
    if (name == "--job-output") {
      if (*value == "discard") {
        opts->job_output = JobOutput::kDiscard;
      } else if (*value == "log") {
        opts->job_output = JobOutput::kLog;
      } else {
        return utils::Error("bad value for --job-output: " + *value + " (discard or log)");
      }
      continue;
    }
    if (name == "--log-runs") {
      // The size test guards the index and limits the mask to one digit, a sum of the three bits:
      // "3" logs starts and ends, "0" nothing.
      if (value->size() != 1 || (*value)[0] < '0' || (*value)[0] > '7') {
        return utils::Error("bad value for --log-runs: " + *value + " (0 to 7: 1 starts, 2 ends, 4 failures)");
      }
      opts->log_runs = (*value)[0] - '0';
      continue;
    }
    if (name == "--log-format") {
      if (*value == "text") {
        opts->log_form = utils::LogLineForm::kText;
      } else if (*value == "json") {
        opts->log_form = utils::LogLineForm::kJson;
      } else {
        return utils::Error("bad value for --log-format: " + *value + " (text or json)");
      }
      continue;
    }
    if (name == "--listen") {
      // The last colon separates the port, so "[::1]:9753" splits after the bracket.
      const size_t colon = value->rfind(':');
      // The order matters: stoul runs only on a non-empty port made of digits, and on at most six
      // of them, so it cannot throw. A port of 99999999999 is read as 999999 and refused. The host
      // is only required to be non-empty.
      if (colon == std::string::npos || colon == 0 || colon + 1 == value->size() ||
          value->find_first_not_of("0123456789", colon + 1) != std::string::npos ||
          std::stoul(value->substr(colon + 1, 6)) > 65535) {
        return utils::Error("bad address for --listen: " + *value + " (HOST:PORT, for example 127.0.0.1:9753)");
      }
      opts->listen = *value;
      continue;
    }
    // Only --timeout and --kill-grace get this far, as each branch above continues or returns; a
    // new option with another kind of value needs its own branch before this.
    auto d = ParsePositiveDuration(*value);
    if (!d) return utils::Error("bad duration for " + std::string(name) + ": " + *value + " (for example 90s, 5m, 1h30m)");
    if (name == "--timeout") {
      opts->timeout = *d;
    } else {
      opts->kill_grace = *d;
    }
  }
  // Without a CONFIG this still succeeds and leaves opts->config as it was, for the caller to
  // notice.
  if (i < argc) opts->config = argv[i];
  return utils::Error();
}

}  // namespace jobrunner
