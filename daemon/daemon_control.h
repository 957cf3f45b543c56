// The daemon's main loop: the signals read from a signalfd, the watch on the configuration file,
// the reloads, and the stop sequence.
//
// Signals: every signal the daemon acts on is blocked in every thread but the main one
// (BlockDaemonSignals, in main before the first thread starts); in the main thread a handler
// writes its number to a pipe (OpenSignalPipe), which the main loop reads in the same poll as the
// file watch, so none slips in between a check and a sleep. The handler is also what makes
// SIGTERM work at all as process 1 of a PID namespace: the kernel drops a signal sent to process
// 1 that has no handler. Not a signalfd: every signalfd of a process shares one wait queue in the
// kernel, so the main thread's would wake at every child's SIGCHLD that the supervisor takes
// from its own.
//   SIGHUP           reload the file now
//   SIGTERM, SIGINT  stop: no launch after it, one log line, exit status 0
//   SIGQUIT, SIGXCPU one last log line, then the signal's default action
//   SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXFSZ
//                    mean nothing to the daemon: ignored, logged the first time each comes
//   SIGCHLD          blocked too; the child supervisor reads it from a signalfd of its own
//
// Main thread only.
#ifndef DAEMON_DAEMON_CONTROL_H_
#define DAEMON_DAEMON_CONTROL_H_

#include <signal.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/daemon_child_supervisor.h"
#include "daemon/daemon_lines.h"
#include "daemon/daemon_notify.h"
#include "daemon/daemon_options.h"
#include "daemon/daemon_reload_wait.h"
#include "utils/utils_cron.h"
#include "utils/utils_error.h"
#include "utils/utils_file.h"
#include "utils/utils_time.h"

namespace jobrunner {

// Blocks, in the calling thread and so in every thread started after it, the signals listed
// above. Returns the set that the main loop reads (SIGCHLD is blocked but not in it). Main,
// before the first thread starts.
sigset_t BlockDaemonSignals();

// Installs, for every signal of `set`, a handler that writes the signal's number to a pipe, and
// unblocks them in the calling thread only. Returns the pipe's read end (close-on-exec,
// non-blocking), or -1 and the error (the signals then stay blocked). Main thread, once, after
// every thread that must not take these signals has been started.
std::pair<int, utils::Error> OpenSignalPipe(const sigset_t& set);

// The daemon's state: the one scheduler, the schedules of the latest load, the child supervisor
// that runs their jobs, and the modification time the load saw. Main thread only.
class DaemonControl {
 public:
  // `state`, when not null, gets each load's line table and the load counters.
  // `notifier`, when not null, is told of readiness, reloads and the stop.
  DaemonControl(const DaemonOptions& opts, std::shared_ptr<utils::Cron> cron, ChildSupervisor* supervisor,
                DaemonState* state = nullptr, Notifier* notifier = nullptr);

  // Watches `path` until a stop signal comes, reloading on every change of its modification time
  // and on every SIGHUP read from `signal_fd` (OpenSignalPipe's; -1: none). A change made by a
  // writer that still holds the file open is loaded when it closes the file, or once the file
  // has settled (ReloadWait); a rename over it, a SIGHUP and any other change load at once. A
  // file that has gone, that cannot be read or that others could write leaves the schedules of
  // the last load in force; each such failure is reported once and the file is looked at every
  // second until it loads. Otherwise the thread sleeps until the watch or a signal wakes it,
  // unless the watch cannot see every change or a change is settling. On SIGTERM or SIGINT:
  // logs one line, stops every schedule, stops the supervisor (ending the running jobs first
  // with --stop-jobs) and returns the exit status, 0.
  int Run(const std::string& path, int signal_fd);

 private:
  // Why the last attempt to load the file failed.
  struct Failure {
    enum Kind {
      kUnreadable,       // no regular file, or could not be opened or read
      kRefused,          // others could write it
      kTooLarge,         // over kMaxConfigBytes or kMaxConfigLines
      kNoMemory,         // ran out of memory reading it; the last load stays
      kNoMemoryStopped,  // ran out of memory making the new schedules; none runs
    };
    Kind kind = kUnreadable;
    std::string reason;
    bool operator==(const Failure&) const = default;
    // Whether the same file is looked at again every second: a mode or owner can be fixed
    // without a new modification time, but a size cannot, and a load that ran out of memory
    // would take all of it again each time (from the daemon's other threads too).
    bool Retried() const { return kind == kUnreadable || kind == kRefused; }
  };

  // Acts on the signals read; returns the stop signal, if one came.
  std::optional<int> onSignals(const std::vector<int>& signals, bool* reload);
  // Looks at the file and reloads it when its modification time differs from the last load's,
  // or always when `forced`. Failures keep the schedules and are reported once per file state;
  // a forced look reports them again, since someone asked.
  void look(const std::string& path, bool forced);
  // Reads the whole file first. If that fails (also for want of memory), returns why and keeps
  // the schedules of the previous load; otherwise stops every one of them, adds the lines just
  // read and returns the modification time of the file read. The lines that cannot be used are
  // reported in file order, once the whole file has been read. Should memory run out while the
  // new schedules are made, none of them is armed and the daemon is left with no schedule: the
  // old ones are gone by then, and a prefix of the file would run a set nobody wrote.
  std::pair<utils::Time, std::optional<Failure>> reloadCron(const std::string& path);
  // Stops launching, and the supervisor; returns the exit status.
  int stop(int signo);
  // After a load: the summary line, and what is published about it.
  void loaded(const std::string& path);
  // After a look that could not load the file.
  void loadFailed(const std::string& reason);

  const DaemonOptions& opts_;
  std::shared_ptr<utils::Cron> mainCron_;
  ChildSupervisor* const supervisor_;
  DaemonState* const state_;
  Notifier* const notifier_;
  // Sends a readiness notice unless it fails as the last one did (reported once).
  void notify(const utils::Error& sent);
  std::string notifyFailure_;
  bool readyDue_ = false;  // a reload was announced; READY=1 follows once it is over
  // One line for the service manager: the schedules and the next launch, or why none loaded.
  std::string statusLine() const;
  int64_t lastRefused_ = 0;  // lines of the last load that did not become schedules
  std::vector<std::shared_ptr<utils::CronSchedule>> scheduleList_;
  utils::Time lastModTime_;  // the zero moment until the first load, so the first look loads
  // The modification time of a file that could not be loaded, and why; empty after a good load.
  std::optional<utils::Time> failedModTime_;
  Failure failed_;
  // Whether the file's absence has been reported since it was last seen.
  bool missingReported_ = false;
  // The file as the last look, or the last change seen, left it; and the change waiting to
  // settle, if any.
  utils::FileSnapshot seen_;
  ReloadWait wait_;
  // The meaningless signals already logged once.
  std::set<int> ignoredLogged_;
};

// "SIGTERM" for SIGTERM, and so on.
std::string SignalText(int signo);

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_CONTROL_H_
