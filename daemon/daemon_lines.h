// What the daemon publishes about its lines and itself, for whoever shows it (the status
// listener, readiness notices): a load's immutable line table, each line's run statistics, and
// the daemon's own counters.
//
// Publishing never touches the launch path with a lock that a reader could hold: what changes
// at a reload (the table) is published whole through Published<T>, whose lock covers one pointer
// copy; what changes per run are atomics of LineStats with one writer, the child supervisor's
// thread. A line's statistics are found again by its text at a reload, so a line that stays
// keeps its counts.
#ifndef DAEMON_DAEMON_LINES_H_
#define DAEMON_DAEMON_LINES_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/utils_cron.h"
#include "utils/utils_thread_annotations.h"

namespace jobrunner {

// A value published whole: Set replaces it, Get hands out the current one, which stays valid for
// the holder however often it is replaced. Any thread.
template <class T>
class Published {
 public:
  void Set(std::shared_ptr<const T> v) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    v_.swap(v);
  }
  std::shared_ptr<const T> Get() const EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    return v_;
  }

 private:
  mutable utils::Mutex mu_;
  std::shared_ptr<const T> v_ GUARDED_BY(mu_);
};

// Upper bounds of the histogram buckets, in seconds; a last bucket counts everything above.
inline constexpr std::array<double, 10> kDurationBuckets = {0.01, 0.1, 0.5, 1, 5, 10, 60, 300, 1800, 3600};
inline constexpr std::array<double, 10> kLatenessBuckets = {0.001, 0.002, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1, 5};

// A histogram of seconds with fixed buckets (`bounds`); one writer, any readers. counts[i] is
// the number of observations <= bounds[i] and > bounds[i - 1]; counts[N] those above the last.
template <size_t N>
struct Histogram {
  std::array<std::atomic<uint64_t>, N + 1> counts{};
  std::atomic<uint64_t> count{0};
  std::atomic<int64_t> sum_ns{0};

  void Observe(const std::array<double, N>& bounds, int64_t ns) {
    size_t i = 0;
    while (i < N && static_cast<double>(ns) > bounds[i] * 1e9) ++i;
    counts[i].fetch_add(1, std::memory_order_relaxed);
    sum_ns.fetch_add(ns, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }
};

// How a line's last run ended.
enum class RunResult : int32_t {
  kNone = 0,        // no run has ended yet
  kExited = 1,      // last_status holds the exit status
  kSignaled = 2,    // last_status holds the signal's number
  kStartFailed = 3, // the child could not be started
};

// One line's runs since the daemon started (kept across reloads that keep the line). Written by
// the child supervisor's thread only; read by any thread (each field on its own: a reader may see
// a start counted before its start time is written).
struct LineStats {
  std::atomic<uint64_t> launches{0};        // children started
  std::atomic<uint64_t> start_failures{0};  // launches that could not start a child
  std::atomic<uint64_t> exit_failures{0};   // runs that ended with a non-zero exit status
  std::atomic<uint64_t> signal_failures{0}; // runs ended by a signal
  std::atomic<uint64_t> skipped{0};         // firings not launched by the overlap policy
  std::atomic<int32_t> running{0};          // children running now
  std::atomic<int64_t> last_start_unix_ns{0};
  std::atomic<int64_t> last_end_unix_ns{0};
  std::atomic<int32_t> last_result{static_cast<int32_t>(RunResult::kNone)};
  std::atomic<int32_t> last_status{0};      // exit status or signal number, per last_result
  Histogram<kDurationBuckets.size()> durations;
};

// One line of a load, as status shows it. The command's arguments may hold secrets: whoever
// shows a line shows `program` unless the operator asked for commands.
struct LineEntry {
  int64_t number = 0;       // in the file, from 1
  std::string text;         // the whole line
  std::string expression;   // as the scheduler read it
  std::string program;      // the command's first word
  std::string command;      // the whole command text
  std::shared_ptr<LineStats> stats;
  // Its next launch (schedule.lock()->nextT()). Not an owner: the load owns its schedules, so a
  // reload frees the old ones before it makes the new ones even while this table is published.
  std::weak_ptr<utils::CronSchedule> schedule;
};

// The lines of one load, in file order, with an index by line text. Immutable once published.
struct LineTable {
  std::vector<LineEntry> lines;
  std::unordered_map<std::string_view, size_t> by_text;  // views into lines[i].text
  int64_t refused = 0;          // lines of the file that did not become schedules
  int64_t loaded_unix_ns = 0;   // when the load was made

  // The entry for the line `text`, or null.
  const LineEntry* Find(std::string_view text) const {
    auto it = by_text.find(text);
    return it == by_text.end() ? nullptr : &lines[it->second];
  }
};

// The daemon's own counters. Each field has one writer (named); any readers.
struct DaemonStats {
  // Main thread.
  std::atomic<uint64_t> loads{0};         // loads that succeeded
  std::atomic<uint64_t> failed_loads{0};  // looks at a changed file that could not load it
  std::atomic<int64_t> last_load_unix_ns{0};
  std::atomic<bool> loaded_once{false};
  Published<std::string> last_failure;    // why the last look could not load; empty after a load
  // The heartbeat, a schedule of the daemon's own: when the wheel and the executor last ran it.
  std::atomic<int64_t> heartbeat_unix_ns{0};
  // The child supervisor's thread.
  Histogram<kLatenessBuckets.size()> lateness;  // launch after its due second
};

// Everything the daemon publishes, in one place that readers are handed.
struct DaemonState {
  Published<LineTable> table;
  DaemonStats stats;
  // Counters that live elsewhere, read through functions set before any reader starts.
  std::function<size_t()> running_children;   // the supervisor's children
  std::function<uint64_t()> orphans_reaped;
  std::function<size_t()> deferred_firings;   // the scheduler's waiting firings
};

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_LINES_H_
