// Keeps the daemon alive only while the supervisor's lease can still be valid, even when the
// supervisor itself is frozen (SIGSTOP, a stalled VM thread) or killed.
//
// Three processes, all of this one program, all started with posix_spawn:
//
//   supervisor ── watchdog ── exec helper, which becomes `jobrunner CONFIG`
//
// The supervisor sends the watchdog, over a pipe, the moment (CLOCK_BOOTTIME) by which the daemon
// must be dead, and moves it later after each renewal. The watchdog kills the daemon with SIGKILL
// when that moment passes, when the supervisor closes the pipe, or when the supervisor dies. A
// frozen supervisor sends no new moment, so its daemon dies on time even though the supervisor
// cannot act: the watchdog is a process of its own and is not frozen with it.
//
// Death follows the parent: the watchdog and the daemon both ask the kernel for SIGKILL when their
// parent dies (PR_SET_PDEATHSIG), then check that the parent they were started by is still their
// parent, which closes the race of a parent dying before the request. posix_spawn cannot make that
// request for its child, so the daemon is started through the exec helper, which makes it and
// then replaces itself with the daemon (the request survives exec for a program that is not
// set-user-ID).
#ifndef TOOLS_HA_WATCHDOG_H_
#define TOOLS_HA_WATCHDOG_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "tools/ha_lease.h"
#include "utils/utils_child_reaper.h"
#include "utils/utils_error.h"

namespace ha {

// The first argument that turns this program into the watchdog or the exec helper.
constexpr const char* kWatchdogMode = "--internal-watchdog";
constexpr const char* kExecMode = "--internal-exec";

// How the watchdog ended, as its exit status.
enum WatchdogExit : int {
  kWatchStopped = 0,         // the supervisor closed the pipe; the daemon was killed
  kWatchDeadlinePassed = 75, // no renewal in time; the daemon was killed
  kWatchDaemonFailed = 76,   // the daemon could not be started
  kWatchDaemonEnded = 77,    // the daemon ended by itself
  kWatchOrphaned = 78,       // the supervisor was gone before the watchdog started
};

// The supervisor's side: starts one daemon under a watchdog and moves its deadline.
// Supervisor's main thread only. The supervisor must ignore SIGPIPE (the watchdog may be gone
// when a new deadline is sent).
//
// Without a reaper the watch waits for the watchdog itself (waitpid on its pid). With one, the
// watchdog is registered there right after the spawn and its status arrives through the
// reaper's sweep, which the owner runs on SIGCHLD: a process that also reaps adopted orphans
// (process 1 of a PID namespace) must have one waiter only, or the sweep takes the status the
// watch is owed.
class DaemonWatch {
 public:
  // `self` is the jobrunner-ha program that the watchdog runs: this very process's file by
  // default (tests, which are other programs, name the built jobrunner-ha). `reaper`, when not
  // null, must outlive the watch and be swept on the same thread.
  explicit DaemonWatch(std::string self = "/proc/self/exe", utils::ChildReaper* reaper = nullptr)
      : self_(std::move(self)), reaper_(reaper) {}
  ~DaemonWatch();
  DaemonWatch(const DaemonWatch&) = delete;
  DaemonWatch& operator=(const DaemonWatch&) = delete;

  // Starts the watchdog, which starts `daemon config` unless `deadline` has already passed.
  // `daemon_stderr`, when not -1, becomes the daemon's standard error (a pipe the sharing
  // supervisor reads the daemon's log from); the watchdog keeps its own, so its warnings never
  // wait on a pipe that nobody reads. The caller closes its copy after the start.
  // Fails when the pipe or the process cannot be made; nothing runs then.
  utils::Error Start(const std::string& daemon, const std::string& config, Nanos deadline, int daemon_stderr = -1);
  // Moves the deadline to `deadline`. Harmless when the watchdog has ended.
  void Extend(Nanos deadline);
  // Has the watchdog kill the daemon and waits until both are gone (with a reaper: waits for the
  // watchdog's end without taking its status, then sweeps). Returns the watchdog's exit status
  // (a WatchdogExit), or -1 when nothing was running.
  int Stop();
  // The watchdog's exit status once it has ended by itself; nothing while it runs. With a
  // reaper, only once a sweep has handed the status over.
  std::optional<int> Poll();
  bool Running() const { return pid_ > 0; }
  // The watchdog's pid while it runs, else -1.
  pid_t WatchdogPid() const { return pid_; }

 private:
  // Marks the watchdog gone and turns its wait status into the exit status Stop and Poll give.
  int ended(int wait_status);

  const std::string self_;
  utils::ChildReaper* const reaper_;
  pid_t pid_ = -1;
  int pipe_ = -1;  // write end
  std::optional<int> reaped_;  // the watchdog's wait status, handed over by the reaper's sweep
};

// The watchdog's main, for argv = {prog, kWatchdogMode, SUPERVISOR_PID, DAEMON, CONFIG
// [, kDaemonStderrArg]}, with the deadline pipe as descriptor 3 and, with the last argument, the
// daemon's standard error as descriptor 4. Returns a WatchdogExit.
constexpr const char* kDaemonStderrArg = "--daemon-stderr-fd-4";
int WatchdogMain(int argc, char** argv);

// The exec helper's main, for argv = {prog, kExecMode, PARENT_PID, DAEMON, CONFIG}. Returns only
// when the daemon cannot be started (status 127).
int ExecHelperMain(int argc, char** argv);

}  // namespace ha

#endif  // TOOLS_HA_WATCHDOG_H_
