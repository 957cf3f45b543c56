/*
 * Collects ended children without blocking and turns SIGCHLD into a readable descriptor. One
 * wake-up can stand for several exits, since pending SIGCHLDs merge, so the sweep goes by what
 * waitpid reports and not by the number of signals drained.
 */
#include "utils/utils_child_reaper.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace utils {

void ChildReaper::Register(pid_t pid, OnExit on_exit) { owners_[pid] = std::move(on_exit); }

size_t ChildReaper::Sweep() {
  size_t reaped = 0;
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) return reaped;  // none ended (0) or no child at all (ECHILD)
    ++reaped;
    auto it = owners_.find(pid);
    if (it == owners_.end()) {
      ++orphans_;
      continue;
    }
    // Moved out first because the erase destroys the stored callback; the iterator is not used
    // again, so the callback may change the table.
    OnExit on_exit = std::move(it->second);
    owners_.erase(it);
    if (on_exit) on_exit(status);
  }
}

std::pair<int, Error> OpenChildSignalFd() {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int fd = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return {-1, Error(std::string("signalfd: ") + ::strerror(errno))};
  return {fd, Error()};
}

size_t DrainSignalFd(int fd, const std::function<void(int signo)>& on_signal) {
  size_t count = 0;
  struct signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(fd, &info, sizeof(info));
    if (n < 0 && errno == EINTR) continue;
    // A drained descriptor fails with EAGAIN and ends the loop here, as does any error other than
    // EINTR.
    if (n != static_cast<ssize_t>(sizeof(info))) return count;
    ++count;
    if (on_signal) on_signal(static_cast<int>(info.ssi_signo));
  }
}

bool AdoptsOrphans() {
  if (::getpid() == 1) return true;
  int subreaper = 0;
  // A failed prctl counts as not being a subreaper.
  return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0;
}

}  // namespace utils
