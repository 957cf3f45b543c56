#include "tools/ha_watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "utils/utils_logger.h"

extern char** environ;

namespace ha {

namespace {

constexpr int kDeadlineFd = 3;
constexpr int kDaemonStderrFd = 4;
// How often the watchdog looks whether the daemon ended by itself; the deadline itself is
// waited for exactly.
constexpr Nanos kChildCheck = 100 * kMillisecond;

// Starts jobrunner-ha (`self`; "/proc/self/exe" is the file this process runs, even if it was
// replaced on disk since) with `args`, every signal back at its default and none blocked.
// Returns the pid, or -1 with errno's text in `err`.
pid_t SpawnSelf(const char* self, const std::vector<std::string>& args, posix_spawn_file_actions_t* actions,
                utils::Error* err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self, actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *err = utils::Error(std::string("cannot start ") + args[1] + ": " + std::strerror(rc));
    return -1;
  }
  return pid;
}

// Asks for SIGKILL when the parent dies, then checks that the parent is still `expected`: if it
// died before the request, this process was already handed to another parent and would never
// get the signal.
bool FollowParent(pid_t expected) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return getppid() == expected;
}

pid_t ParsePid(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0) return -1;
  return static_cast<pid_t>(v);
}

// Reads every deadline waiting in the pipe; the last one counts. Sets `closed` at end of file.
void ReadDeadlines(int fd, Nanos* deadline, bool* closed) {
  for (;;) {
    Nanos buf[64];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      // The supervisor writes whole 8-byte values, each in one write below PIPE_BUF.
      size_t count = static_cast<size_t>(n) / sizeof(Nanos);
      if (count > 0) *deadline = buf[count - 1];
      continue;
    }
    if (n == 0) *closed = true;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

DaemonWatch::~DaemonWatch() { Stop(); }

utils::Error DaemonWatch::Start(const std::string& daemon, const std::string& config, Nanos deadline,
                                int daemon_stderr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return utils::Error(std::string("cannot make the watchdog pipe: ") + std::strerror(errno));
  // Kept above the standard descriptors so that dup2 onto descriptor 3 always makes a copy
  // (a copy has close-on-exec cleared; a descriptor already numbered 3 would keep it).
  int rd = fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  close(fds[0]);
  if (rd < 0) {
    close(fds[1]);
    return utils::Error(std::string("cannot make the watchdog pipe: ") + std::strerror(errno));
  }
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // The first deadline waits in the pipe for the watchdog to read at its start.
  (void)!write(fds[1], &deadline, sizeof(deadline));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, rd, kDeadlineFd);
  std::vector<std::string> args{"jobrunner-ha", kWatchdogMode, std::to_string(getpid()), daemon, config};
  int err_copy = -1;
  if (daemon_stderr >= 0) {
    // Above the standard descriptors too, for the same reason.
    err_copy = fcntl(daemon_stderr, F_DUPFD_CLOEXEC, 10);
    if (err_copy < 0) {
      posix_spawn_file_actions_destroy(&actions);
      close(rd);
      close(fds[1]);
      return utils::Error(std::string("cannot pass the daemon's standard error: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_adddup2(&actions, err_copy, kDaemonStderrFd);
    args.push_back(kDaemonStderrArg);
  }
  utils::Error err;
  pid_t pid = SpawnSelf(self_.c_str(), args, &actions, &err);
  posix_spawn_file_actions_destroy(&actions);
  close(rd);
  if (err_copy >= 0) close(err_copy);
  if (pid < 0) {
    close(fds[1]);
    return err;
  }
  pid_ = pid;
  pipe_ = fds[1];
  reaped_.reset();
  if (reaper_ != nullptr) reaper_->Register(pid, [this](int status) { reaped_ = status; });
  return utils::Error();
}

void DaemonWatch::Extend(Nanos deadline) {
  if (pipe_ < 0) return;
  (void)!write(pipe_, &deadline, sizeof(deadline));
}

int DaemonWatch::ended(int wait_status) {
  // A registration left behind (its wait failed) must not call into a watch that is gone.
  if (reaper_ != nullptr && reaper_->Owns(pid_)) reaper_->Register(pid_, nullptr);
  pid_ = -1;
  reaped_.reset();
  if (pipe_ >= 0) {
    close(pipe_);
    pipe_ = -1;
  }
  if (wait_status < 0) return -1;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

int DaemonWatch::Stop() {
  if (pipe_ >= 0) {
    close(pipe_);
    pipe_ = -1;
  }
  if (pid_ <= 0) return -1;
  if (reaper_ != nullptr) {
    // WNOWAIT leaves the ended watchdog to the sweep, which hands its status over.
    while (!reaped_ && reaper_->Owns(pid_)) {
      siginfo_t info {};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno != EINTR) break;
      reaper_->Sweep();
    }
    return ended(reaped_ ? *reaped_ : -1);
  }
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  return ended(r < 0 ? -1 : status);
}

std::optional<int> DaemonWatch::Poll() {
  if (pid_ <= 0) return std::nullopt;
  if (reaper_ != nullptr) {
    if (!reaped_) return std::nullopt;
    return ended(*reaped_);
  }
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0 || (r < 0 && errno == EINTR)) return std::nullopt;
  return ended(r < 0 ? -1 : status);
}

int WatchdogMain(int argc, char** argv) {
  const bool daemon_stderr = argc == 6 && std::strcmp(argv[5], kDaemonStderrArg) == 0;
  if (argc != 5 && !daemon_stderr) return kWatchDaemonFailed;
  pid_t supervisor = ParsePid(argv[2]);
  if (supervisor <= 0 || !FollowParent(supervisor)) return kWatchOrphaned;
  fcntl(kDeadlineFd, F_SETFD, FD_CLOEXEC);
  if (daemon_stderr) fcntl(kDaemonStderrFd, F_SETFD, FD_CLOEXEC);
  fcntl(kDeadlineFd, F_SETFL, O_NONBLOCK);
  Nanos deadline = 0;
  bool closed = false;
  ReadDeadlines(kDeadlineFd, &deadline, &closed);
  if (closed && deadline == 0) return kWatchStopped;
  if (BootNow() >= deadline) return kWatchDeadlinePassed;

  utils::Error err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (daemon_stderr) posix_spawn_file_actions_adddup2(&actions, kDaemonStderrFd, STDERR_FILENO);
  pid_t daemon = SpawnSelf("/proc/self/exe", {"jobrunner-ha", kExecMode, std::to_string(getpid()), argv[3], argv[4]},
                           &actions, &err);
  posix_spawn_file_actions_destroy(&actions);
  // The reader sees the end of the daemon's log when the daemon is gone, not when this
  // watchdog is.
  if (daemon_stderr) close(kDaemonStderrFd);
  if (daemon < 0) {
    utils::Log->WarnTypef("", "jobrunner-ha watchdog: %s", err.message());
    return kWatchDaemonFailed;
  }
  for (;;) {
    Nanos now = BootNow();
    if (now >= deadline) {
      KillAndReap(daemon);
      utils::Log->WarnTypef("", "jobrunner-ha watchdog: no lease renewal in time, daemon %d killed", daemon);
      return kWatchDeadlinePassed;
    }
    Nanos wait = std::min(deadline - now, kChildCheck);
    struct pollfd p {kDeadlineFd, POLLIN, 0};
    poll(&p, 1, static_cast<int>((wait + kMillisecond - 1) / kMillisecond));
    ReadDeadlines(kDeadlineFd, &deadline, &closed);
    if (closed) {
      KillAndReap(daemon);
      return kWatchStopped;
    }
    int status = 0;
    if (waitpid(daemon, &status, WNOHANG) == daemon) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return kWatchDaemonFailed;
      return kWatchDaemonEnded;
    }
  }
}

int ExecHelperMain(int argc, char** argv) {
  if (argc != 5) return 127;
  pid_t parent = ParsePid(argv[2]);
  if (parent <= 0 || !FollowParent(parent)) return 127;
  char* const args[] = {argv[3], argv[4], nullptr};
  execv(argv[3], args);
  utils::Log->WarnTypef("", "jobrunner-ha: cannot start the daemon %s: %s", argv[3], std::strerror(errno));
  return 127;
}

}  // namespace ha
