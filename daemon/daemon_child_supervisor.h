// ChildSupervisor: every launch of the daemon and every child it waits for, on one thread.
//
// A firing hands its line over (Launch) and returns at once; the supervisor's thread applies the
// overlap policy, starts the child with posix_spawn (no thread per launch), and waits for all
// children at once through one SIGCHLD signalfd and one reaper (utils::ChildReaper). It knows
// which children run, for which line and since when, so it also enforces the time limit, ends
// the runs a replace or a stop asks to end, and, as process 1 of a PID namespace or a child
// subreaper, reaps adopted orphans without taking a launch's status.
//
// A line is known by its whole text: a reload that keeps a line keeps its running children in
// view of the overlap policy, since the new schedule's firings carry the same text.
//
// Ending a run: SIGTERM to the child's process group (to the child alone when it has no group of
// its own), then SIGKILL after the grace. A group is signalled only while its leader is not yet
// reaped, so a reused pid is never hit.
//
// Log lines (the supervisor's thread): a failure with the launch's own text "执行:%s, 异常:%s";
// skips, replacements, time limits and forced ends with the line's number, the pid and the
// command.
//
// Thread safety: Launch, Stop, Running and OrphansReaped may be called from any thread;
// everything else of the running supervisor belongs to its thread. SIGCHLD must be blocked in
// every thread of the process before Start (set in main before the first thread starts).
#ifndef DAEMON_DAEMON_CHILD_SUPERVISOR_H_
#define DAEMON_DAEMON_CHILD_SUPERVISOR_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/daemon_options.h"
#include "utils/utils_child_reaper.h"
#include "utils/utils_cron.h"
#include "utils/utils_error.h"
#include "utils/utils_thread_annotations.h"

namespace jobrunner {

class ChildSupervisor {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Settings {
    OverlapPolicy overlap = OverlapPolicy::kAllow;
    std::optional<std::chrono::nanoseconds> timeout;  // none: runs are not limited
    std::chrono::nanoseconds kill_grace = std::chrono::seconds(10);
    bool own_groups = false;  // each child leads a process group of its own
  };

  explicit ChildSupervisor(Settings settings);
  // Stops the thread as Stop(false) does, if it still runs. Children keep running.
  ~ChildSupervisor();
  ChildSupervisor(const ChildSupervisor&) = delete;
  ChildSupervisor& operator=(const ChildSupervisor&) = delete;

  // Opens the descriptors and starts the supervisor's thread. Once. Fails (and starts nothing)
  // when a descriptor or the thread cannot be made.
  utils::Error Start();

  // Hands the firing of `line` to the supervisor and returns at once; the line's texts are
  // copied. Ignored once Stop has been called. Any thread.
  void Launch(const utils::CronLine& line) EXCLUDES(mu_);

  // Makes no launch after this call and ends the supervisor's thread; with `end_jobs`, first
  // ends every running child's process group (SIGTERM, SIGKILL after the grace) and waits until
  // they are reaped or the grace and one more second have passed. Otherwise the children are
  // left to run. Returns once the thread has ended. Any thread but the supervisor's; idempotent.
  void Stop(bool end_jobs) EXCLUDES(mu_);

  // Children started and not yet reaped. Any thread.
  size_t Running() const { return running_.load(); }
  // Adopted orphans reaped. Any thread.
  uint64_t OrphansReaped() const { return orphans_.load(); }

 private:
  struct Request {
    std::string text;
    std::string command;
    int64_t number = 0;
  };
  // One child, from its start until it is reaped.
  struct Run {
    uint64_t id = 0;  // tells this run from a later one that gets the same pid
    std::string key;  // its line's text
    std::string command;
    int64_t number = 0;
    SteadyTime started;
    bool ending = false;  // SIGTERM sent: by a replace, its time limit or the stop
    std::optional<SteadyTime> kill_at;  // when SIGKILL follows, once ending
  };
  // The runs of one line that have not been reaped.
  struct LineRuns {
    int alive = 0;    // runs not reaped
    int running = 0;  // of those, the ones not being ended
    pid_t newest = 0;
    // Skipped firings since the run `skipped_while` started, reported when it ends.
    int64_t skipped = 0;
    pid_t skipped_while = 0;
  };
  enum class TimerKind { kTimeLimit, kKill };
  struct Timer {
    SteadyTime at;
    pid_t pid;
    uint64_t run_id;
    TimerKind kind;
    bool operator>(const Timer& o) const { return at > o.at; }
  };

  void loop();
  // Supervisor thread only, all of these.
  void launch(const Request& req);
  void onExit(pid_t pid, int status);
  void endRun(pid_t pid, Run* run, SteadyTime now);
  void fireTimers(SteadyTime now);
  int pollTimeoutMs(SteadyTime now) const;

  const Settings settings_;
  int event_fd_ = -1;
  int signal_fd_ = -1;
  std::thread thread_;

  mutable utils::Mutex mu_;
  std::vector<Request> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool end_jobs_ GUARDED_BY(mu_) = false;
  bool joined_ GUARDED_BY(mu_) = false;

  // Supervisor thread only.
  utils::ChildReaper reaper_;
  std::unordered_map<pid_t, Run> runs_;
  std::unordered_map<std::string, LineRuns> lines_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  uint64_t next_run_id_ = 1;

  std::atomic<size_t> running_{0};
  std::atomic<uint64_t> orphans_{0};
};

// A duration as the log shows it: seconds with one decimal, as in "90.0s".
std::string SecondsText(std::chrono::nanoseconds d);

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_CHILD_SUPERVISOR_H_
