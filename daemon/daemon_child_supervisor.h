// ChildSupervisor: every launch of the daemon and every child it waits for, on one thread.
//
// A firing hands its line over (Launch) and returns at once; the supervisor's thread applies the
// overlap policy, starts the child with posix_spawn (no thread per launch; children due together
// are started on it and on a few helper threads at once, see SpawnHelper), and waits for all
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
// command; with the run-log bits, each start and each end; with job output into the log, each
// line a child writes (OutputReader).
//
// Job output: each child's standard output and error are pipes read on the supervisor's thread
// in bounded slices, so a chatty job delays nobody. A run ends when its child is reaped; its
// pipes are read until end-of-file, which a grandchild holding them may put off for as long as
// it lives: it holds two descriptors of the daemon, nothing else.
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

#include "daemon/daemon_lines.h"
#include "daemon/daemon_options.h"
#include "daemon/daemon_spawn_helper.h"
#include "utils/utils_child_reaper.h"
#include "utils/utils_cron.h"
#include "utils/utils_error.h"
#include "utils/utils_execcmd.h"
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
    JobOutput job_output = JobOutput::kDiscard;
    int log_runs = kLogFailures;  // RunLogBits
    // Where run statistics go (line stats, lateness); null: nowhere. Outlives the supervisor.
    DaemonState* state = nullptr;
    // Threads that start children beside the supervisor's own when several are due at once.
    size_t spawn_helpers = SpawnHelper::ThreadsFor(std::thread::hardware_concurrency());
  };

  explicit ChildSupervisor(Settings settings);
  // Stops the thread as Stop(false) does, if it still runs. Children keep running.
  ~ChildSupervisor();
  ChildSupervisor(const ChildSupervisor&) = delete;
  ChildSupervisor& operator=(const ChildSupervisor&) = delete;

  // Opens the descriptors and starts the supervisor's thread and its spawn helpers. Once. Fails
  // when a descriptor or a thread cannot be made; whatever did start then ends with the
  // supervisor, and no child is ever launched.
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
    int64_t due_unix = 0;
  };
  // One pipe of a child's output being read. Supervisor thread only.
  struct Output {
    pid_t pid = 0;
    int64_t number = 0;
    std::string program;
    bool is_stderr = false;
    std::string partial;        // the line read so far, at most kMaxOutputLine bytes
    uint64_t partial_cut = 0;   // bytes of the current line dropped past kMaxOutputLine
    std::shared_ptr<uint64_t> logged;   // bytes logged for the run, both streams
    std::shared_ptr<uint64_t> dropped;  // bytes past the run's cap, both streams
    std::shared_ptr<int> open_pipes;    // the run's pipes not yet at end-of-file
  };
  // One child, from its start until it is reaped.
  struct Run {
    uint64_t id = 0;  // tells this run from a later one that gets the same pid
    std::string key;  // its line's text
    std::string command;
    std::string program;  // the command's first word
    int64_t number = 0;
    SteadyTime started;
    int64_t started_unix_ns = 0;
    std::shared_ptr<LineStats> stats;  // null when nobody looks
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
  // Reads what `fd` has, at most one slice; closes it at end-of-file.
  void readOutput(int fd);
  void logOutputLine(Output& out, std::string_view line, uint64_t cut);
  void closeOutput(int fd);
  // Makes the pipes of a run's output; false (and both -1) when they cannot be made.
  bool makeOutputPipes(int read_fds[2], int write_fds[2]);
  // A launch on its way: prepared in order, started (spawn, on any thread of spawner_), then
  // recorded in order.
  struct Launching {
    const Request* req = nullptr;
    std::shared_ptr<LineStats> stats;
    utils::Command cmd;
    utils::Command::StartOptions options;
    int read_fds[2] = {-1, -1};   // the daemon's ends of the output pipes, if any
    int write_fds[2] = {-1, -1};  // the child's ends, closed once it is started
    pid_t pid = -1;
    utils::Error err;  // why it did not start
    SteadyTime started;
    int64_t started_unix_ns = 0;
  };
  // Supervisor thread only, all of these but spawn.
  // Launches the requests of a batch, in groups whose children start together.
  void launchBatch(const std::vector<Request>& batch);
  // Applies the overlap rule to `req` and, when it is to start, adds it to launching_.
  void prepare(const Request& req);
  // Starts the child of `l`; any thread, each Launching by one. Never throws: a start that runs
  // out of memory is a failed start.
  void spawn(Launching* l);
  // Records what the start of `l` came to: the run, or the failure.
  void finish(Launching* l);
  void onExit(pid_t pid, int status);
  void endRun(pid_t pid, Run* run, SteadyTime now);
  void fireTimers(SteadyTime now);
  int pollTimeoutMs(SteadyTime now) const;

  const Settings settings_;
  int event_fd_ = -1;
  int signal_fd_ = -1;
  int epoll_fd_ = -1;
  std::thread thread_;

  mutable utils::Mutex mu_;
  std::vector<Request> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool end_jobs_ GUARDED_BY(mu_) = false;
  bool joined_ GUARDED_BY(mu_) = false;

  // Supervisor thread only.
  SpawnHelper spawner_;
  std::vector<Launching> launching_;  // the group being launched
  utils::ChildReaper reaper_;
  std::unordered_map<pid_t, Run> runs_;
  std::unordered_map<std::string, LineRuns> lines_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  uint64_t next_run_id_ = 1;
  std::unordered_map<int, Output> outputs_;  // by read descriptor
  // Pipes to read in the next turn: ready ones, and ones that had more than a slice.
  std::vector<int> readableAgain_;

  std::atomic<size_t> running_{0};
  std::atomic<uint64_t> orphans_{0};
};

// A duration as the log shows it: seconds to the millisecond, as in "90.000s".
std::string SecondsText(std::chrono::nanoseconds d);

// A line of a job's output is cut past this many bytes, so that with its log line's date, tags,
// line number and program it still fits in one log line (which the logger bounds too); a run's
// output past kMaxRunOutput bytes (both streams) is not logged, only counted.
inline constexpr size_t kMaxOutputLine = 3072;
inline constexpr uint64_t kMaxRunOutput = 64 * 1024;

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_CHILD_SUPERVISOR_H_
