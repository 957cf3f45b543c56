// Waiting for children in one place: a table of the children a process owes a wait, keyed by pid,
// and a sweep that takes the status of every child that has ended and hands it to its owner.
//
// The sweep waits for any child (waitpid(-1)), so it is the process's only waiter: a child that
// somebody else also waits for would have its status taken by whichever wait comes first. A pid
// that is not in the table is a child the process did not start, adopted because it is process 1
// of its PID namespace or a child subreaper (an orphan whose parent ended): it is reaped, so that
// no zombie stays behind, and counted.
//
// Register a child before the next sweep can run: on the thread that sweeps, right after the
// spawn. While a pid is in the table its child is not yet reaped, so the pid cannot have been
// reused and may be signalled.
//
// Thread safety: none; one thread owns a reaper (registers, sweeps, looks up).
#ifndef UTILS_CHILD_REAPER_H_
#define UTILS_CHILD_REAPER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "utils/utils_error.h"

namespace utils {

class ChildReaper {
 public:
  // Called once with the child's wait status (see waitpid(2)) when the sweep reaps it.
  using OnExit = std::function<void(int status)>;

  // Owes `pid` a wait; `on_exit` receives its status. A pid already in the table is replaced.
  void Register(pid_t pid, OnExit on_exit);

  // Whether `pid` is registered and not yet reaped.
  bool Owns(pid_t pid) const { return owners_.count(pid) != 0; }
  // The number of registered children not yet reaped.
  size_t Count() const { return owners_.size(); }

  // Reaps, without blocking, every child that has ended: a registered one's status goes to its
  // owner (who is removed from the table first, so it may register again), an unknown one is
  // counted as an orphan. Interrupted waits are retried. Returns the number of children reaped.
  size_t Sweep();

  // Adopted children reaped so far.
  uint64_t OrphansReaped() const { return orphans_; }

 private:
  std::unordered_map<pid_t, OnExit> owners_;
  uint64_t orphans_ = 0;
};

// A close-on-exec, non-blocking signalfd that becomes readable when SIGCHLD is pending. SIGCHLD
// must be blocked in every thread of the process (set in main before the first thread starts),
// or a thread that does not block it may take the signal and the descriptor never wakes. Returns
// the descriptor, or -1 and the error. The caller reads it dry (DrainSignalFd) before each sweep.
std::pair<int, Error> OpenChildSignalFd();

// Reads every pending signal from the signalfd `fd`, storing each signal number with `on_signal`
// (may be null). Returns how many were read.
size_t DrainSignalFd(int fd, const std::function<void(int signo)>& on_signal = nullptr);

// Whether this process adopts orphans: it is process 1 of its PID namespace or a child subreaper.
bool AdoptsOrphans();

}  // namespace utils

#endif  // UTILS_CHILD_REAPER_H_
