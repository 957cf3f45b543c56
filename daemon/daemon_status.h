// What the status listener serves, rendered from the published state: /metrics for a monitoring
// system, /health for a supervisor's probe, /jobs for programs, and a small read-only page for
// people. Each text is escaped the way its form needs (label values, JSON strings, HTML).
//
// Pure: the moment "now" and the build's facts are handed in, nothing here reads a clock, takes a
// lock of the launch path or waits for another thread (a schedule's next launch is read through
// its own short lock), so every rendering is testable against a state built by hand. Any thread.
//
// A line's arguments may hold secrets: every form shows a line's program only, unless
// `show_commands` asks for whole commands.
#ifndef DAEMON_DAEMON_STATUS_H_
#define DAEMON_DAEMON_STATUS_H_

#include <string>
#include <string_view>

#include "daemon/daemon_lines.h"
#include "utils/utils_time.h"

namespace jobrunner {

using utils::Rfc3339;

// Facts fixed when the program was built, shown as jobrunner_build_info and on the page.
struct BuildInfo {
  std::string version;
  std::string build_time;  // fourteen digits, UTC
};

// What every rendering is given besides the state.
struct StatusContext {
  utils::Time now;            // the wall clock at the request
  bool show_commands = false; // whole commands instead of programs
  BuildInfo build;
};

// The heartbeat's period and how many of them may pass before the daemon counts as stuck.
// Fifteen seconds: each beat wakes the wheel's loop and the executor (which starts a run thread
// for it), and an idle daemon with every option on should cost little more than without.
inline constexpr int64_t kHeartbeatPeriodSeconds = 15;
inline constexpr int64_t kHeartbeatsMissedForUnhealthy = 3;

// /metrics: the Prometheus text exposition format (version 0.0.4). Metric names carry their unit
// (_seconds, _total); a line is labelled line="<number>",program="<program>" and, with
// show_commands, command="<command>". Histograms have cumulative buckets ending in le="+Inf",
// whose count is also _count (read once, so the two always agree).
std::string RenderMetrics(const DaemonState& state, const StatusContext& ctx);

// /health's answer.
struct HealthReport {
  int status = 200;   // 200 healthy, 503 not
  std::string text;   // "ok", or the reasons, one per line
};

// Healthy while the heartbeat is fresh (written within kHeartbeatsMissedForUnhealthy periods of
// `now`) and a configuration has been loaded at least once. Reasons given otherwise:
//   "the scheduler's loop has not turned for N s"
//   "the scheduler's loop has not turned yet"             (no heartbeat written so far)
//   "no configuration loaded yet: <why the last look failed>"   (or without ": ..." when none)
HealthReport RenderHealth(const DaemonState& state, const utils::Time& now);

// /jobs: a JSON array, one object per schedule in file order:
//   {"line":3,"expression":"0 */5","program":"backup",["command":"backup --all",]
//    "next_launch":"2024-03-05T07:10:00+01:00"|null,"last_launch":...|null,
//    "last_result":"none"|"exited"|"signaled"|"start_failed",["exit_status":0,]["signal":9,]
//    "running":0}
// Moments are RFC 3339 with the zone's offset, to the second (next) or millisecond (last).
std::string RenderJobs(const DaemonState& state, const StatusContext& ctx);

// "/": an HTML page of the same table in the manner of `systemctl list-timers` (NEXT, LEFT, LAST,
// RESULT, LINE), every text HTML-escaped, nothing loaded from elsewhere, no script, no actions.
// It refreshes itself every 10 s.
std::string RenderPage(const DaemonState& state, const StatusContext& ctx);

// The one-line summary for the service manager: "N schedules, next launch at <moment>" (or
// "N schedules, no launch ahead"; "no configuration loaded" without a table).
std::string StatusSummary(const LineTable* table, const utils::Time& now);

// The summary's text for `count` schedules whose nearest launch is `next` (the zero moment: none),
// shown in `next`'s zone.
std::string ScheduleSummary(size_t count, const utils::Time& next);

// ---- the pieces, for their own tests ----

// A label value of the exposition format: backslash, double quote and line feed escaped, invalid
// UTF-8 replaced by U+FFFD (the format is UTF-8).
std::string EscapeLabelValue(std::string_view s);

// Text for HTML content and attribute values: & < > " ' as character references, invalid UTF-8
// and control characters (other than tab and line feed) replaced by U+FFFD.
std::string EscapeHtml(std::string_view s);

// A span of seconds the way list-timers shows one: "45s", "4min 3s", "2h 5min", "3 days 2h".
// Negative spans count as zero.
std::string ShortSpan(int64_t seconds);

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_STATUS_H_
