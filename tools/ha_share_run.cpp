#include "tools/ha_share_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>

#include "tools/ha_etcd.h"
#include "tools/ha_giveback.h"
#include "tools/ha_share_assign.h"
#include "tools/ha_share_daemon.h"
#include "tools/ha_share_member.h"
#include "tools/ha_signal_wait.h"
#include "tools/ha_watchdog.h"
#include "utils/utils_child_reaper.h"
#include "utils/utils_logger.h"

namespace ha {

namespace {

using utils::Log;

// The daemon's log pipe can hold this much while the supervisor waits for etcd, so that the
// daemon does not block on a log line meanwhile.
constexpr int kLogPipeSize = 1 << 20;

class ShareSupervisor {
 public:
  ShareSupervisor(const HaOptions& opts, const std::string& daemon, int sigfd)
      : opts_(opts),
        daemon_(daemon),
        timing_(TimingFor(opts_.ttl_seconds)),
        etcd_(opts_.endpoints, timing_.request_timeout),
        file_(opts_.state_dir + "/jobrunner.conf"),
        signals_(sigfd, &reaper_),
        giveback_(&etcd_, &signals_) {
    etcd_.SetInterrupt(sigfd, [this] { return signals_.TakeSignals(); });
  }

  ~ShareSupervisor() {
    closeLog();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  int Run() {
    Log->InfoTypef("", "sharing %s: keys under %s, ttl %d s, daemon %s, state in %s, name \"%s\"", opts_.config, opts_.key, opts_.ttl_seconds, daemon_, opts_.state_dir,
                   opts_.name);
    if (utils::Error err = lockStateDir()) {
      Log->WarnTypef("", "%s", err.message());
      return 1;
    }
    while (!stopping()) {
      if (giveback_.Owed() && !giveback_.TryOnce()) {
        if (!stopping()) pause(kGiveBackRetry);
        continue;
      }
      int status = join();
      if (status >= 0) return status;
    }
    if (auto owed = giveback_.SettleBeforeExit()) {
      Log->InfoTypef("", "stopped; this machine ran no lines, lease %s %s", std::to_string(owed->id),
                     GiveBackOutcome(owed->err));
      return 0;
    }
    Log->InfoTypef("", "stopped; this machine ran no lines");
    return 0;
  }

 private:
  // A write of the daemon's file waiting for the daemon's load summary.
  struct Await {
    int lines = 0;
    Nanos until = 0;
  };

  // One supervisor per state directory: two writing one file would each take the other's
  // summary lines for their own.
  utils::Error lockStateDir() {
    if (::mkdir(opts_.state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return utils::Error("cannot make the state directory " + opts_.state_dir + ": " + std::strerror(errno));
    }
    const std::string lock = opts_.state_dir + "/lock";
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return utils::Error("cannot open " + lock + ": " + std::strerror(errno));
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      return utils::Error("the state directory " + opts_.state_dir + " is in use by another jobrunner-ha (" +
                          std::strerror(errno) + ")");
    }
    return utils::Error();
  }

  bool stopping() const { return signals_.Stopping(); }

  // Waits until `until`, or less when a stop signal comes, a child of ours ends, or the daemon
  // logs a line that confirms the awaited write. Forwards the daemon's log meanwhile.
  void waitUntil(Nanos until) {
    signals_.WaitUntil(until, &log_fd_, [this] { return readLog(); });
  }

  void pause(Nanos d) { waitUntil(BootNow() + d); }

  void enter(const std::string& text, bool warn) {
    if (text == state_) return;
    state_ = text;
    if (warn) Log->WarnTypef("", "%s", text);
    else Log->InfoTypef("", "%s", text);
  }

  // Reads the shared file when it changed since the last read. A file that cannot be read
  // keeps the lines read before (and is reported once).
  void readShared() {
    struct stat st {};
    if (::stat(opts_.config.c_str(), &st) == 0 && have_lines_ && st.st_mtim.tv_sec == shared_mtime_.tv_sec &&
        st.st_mtim.tv_nsec == shared_mtime_.tv_nsec && st.st_size == shared_size_ && st.st_ino == shared_ino_) {
      return;
    }
    int fd = ::open(opts_.config.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    std::string text;
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (ok) {
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    int read_errno = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      if (!read_failed_) {
        Log->WarnTypef("", "cannot read the shared file %s (%s); keeping the %d lines read before", opts_.config,
                       std::strerror(read_errno), static_cast<int64_t>(lines_.size()));
      }
      read_failed_ = true;
      return;
    }
    read_failed_ = false;
    shared_mtime_ = st.st_mtim;
    shared_size_ = st.st_size;
    shared_ino_ = st.st_ino;
    lines_ = SplitSharedLines(text);
    if (have_lines_) Log->InfoTypef("", "the shared file changed: %d lines", static_cast<int64_t>(lines_.size()));
    have_lines_ = true;
  }

  // Grants a lease and puts this member's key under it. Returns -1 to try again, or an exit status.
  int join() {
    readShared();
    Nanos sent = BootNow();
    auto [lease, err] = etcd_.Grant(opts_.ttl_seconds);
    if (stopping()) return -1;
    if (err) {
      enter("etcd unreachable, retrying: " + err.message(), true);
      pause(timing_.poll_every);
      return -1;
    }
    Nanos granted = BootNow();
    const std::string key = ShareMember::MemberKey(opts_.key, opts_.name);
    auto [holder, cerr] = etcd_.CreateIfAbsent(key, opts_.name, lease.id);
    if (cerr || !holder.exists || holder.lease != lease.id) {
      giveback_.Owe(lease.id, lease.ttl_seconds, granted);
      if (stopping()) return -1;
      giveback_.TryOnce();
      if (cerr) enter("etcd unreachable, retrying: " + cerr.message(), true);
      else enter("waiting: the member name \"" + opts_.name + "\" is held by another lease (" + key + ")", false);
      pause(timing_.poll_every);
      return -1;
    }
    return member(lease.id, lease.ttl_seconds, granted, KillDeadline(sent, lease.ttl_seconds, timing_));
  }

  // Starts the daemon on an empty file, its log into a fresh pipe. Returns false when it cannot.
  bool startDaemon(DaemonWatch* watch, Nanos deadline) {
    if (utils::Error err = WriteFileAtomically(file_, "", &last_mtime_ns_)) {
      Log->WarnTypef("", "%s", err.message());
      return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      Log->WarnTypef("", "cannot make the daemon's log pipe: %s", std::strerror(errno));
      return false;
    }
    (void)::fcntl(fds[0], F_SETPIPE_SZ, kLogPipeSize);
    // The daemon writes its log lines whole and may wait for room; only the reading end here
    // must never wait.
    (void)::fcntl(fds[1], F_SETFL, 0);
    utils::Error err = watch->Start(daemon_, file_, deadline, fds[1]);
    ::close(fds[1]);
    if (err) {
      ::close(fds[0]);
      Log->WarnTypef("", "%s", err.message());
      return false;
    }
    closeLog();
    log_fd_ = fds[0];
    await_ = Await{0, BootNow() + kConfirmWithin};
    confirmed_ = false;
    return true;
  }

  void closeLog() {
    if (log_fd_ < 0) return;
    readLog();
    std::string rest = log_lines_.Rest();
    if (!rest.empty()) forward(rest);
    ::close(log_fd_);
    log_fd_ = -1;
  }

  void forward(const std::string& line) {
    std::string out = line + "\n";
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t w = ::write(STDERR_FILENO, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      p += w;
      left -= static_cast<size_t>(w);
    }
  }

  // Reads what the daemon logged, forwards it, and returns whether it confirmed the awaited
  // write. At the end of the log (the daemon is gone) the pipe is closed.
  bool readLog() {
    bool confirmed = false;
    for (int i = 0; i < 16 && log_fd_ >= 0; i++) {
      char buf[65536];
      ssize_t n = ::read(log_fd_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // EAGAIN: read dry
      if (n == 0) {
        std::string rest = log_lines_.Rest();
        if (!rest.empty()) forward(rest);
        ::close(log_fd_);
        log_fd_ = -1;
        break;
      }
      for (const std::string& line : log_lines_.Add(std::string_view(buf, static_cast<size_t>(n)))) {
        forward(line);
        std::optional<int> loaded = LoadSummaryLines(line);
        if (loaded && await_ && *loaded == await_->lines) {
          await_.reset();
          confirmed = true;
          confirmed_ = true;
        }
      }
    }
    return confirmed;
  }

  // Runs the daemon on this member's lines while the lease lasts. Returns -1 after losing the
  // lease, or an exit status.
  int member(int64_t id, int64_t ttl, Nanos alive_at, Nanos deadline) {
    enter("member: " + ShareMember::MemberKey(opts_.key, opts_.name) + " with lease " + std::to_string(id) + " at " +
              etcd_.CurrentEndpoint() + ", starting the daemon",
          false);
    if (BootNow() >= deadline) {
      Log->WarnTypef("", "the lease was granted too slowly to be used; joining again");
      giveback_.Owe(id, ttl, alive_at);
      state_.clear();
      return -1;
    }
    ShareMember me(&etcd_, opts_.key, opts_.name);
    me.SetLines(lines_);
    DaemonWatch watch("/proc/self/exe", &reaper_);
    if (!startDaemon(&watch, deadline)) {
      watch.Stop();
      (void)giveback_.BeforeExit(id);
      return 1;
    }
    // Kills the daemon and waits until it is gone; its lines can be given up from then on.
    auto kill_daemon = [&] {
      watch.Stop();
      closeLog();
      await_.reset();
      confirmed_ = false;
      me.DaemonGone();
    };
    auto lost = [&](int64_t lease_ttl, const std::string& why) {
      kill_daemon();
      me.LeaseGone();
      Log->WarnTypef("", "lease %s lost: %s", std::to_string(id), why);
      giveback_.Owe(id, lease_ttl, alive_at);
      giveback_.TryOnce();
      state_.clear();
      return -1;
    };
    Nanos next_renew = BootNow() + timing_.renew_every;
    Nanos next_round = BootNow();
    bool failing = false;
    std::string round_failure;
    size_t running_before = 0;
    for (;;) {
      if (stopping()) {
        kill_daemon();
        utils::Error err = giveback_.BeforeExit(id);
        Log->InfoTypef("", "stopped: daemon killed, lease %s (and with it this machine's lines) %s",
                       std::to_string(id), GiveBackOutcome(err));
        return 0;
      }
      if (std::optional<int> status = watch.Poll()) {
        closeLog();
        await_.reset();
        me.DaemonGone();
        if (*status == kWatchDeadlinePassed || BootNow() >= deadline) {
          return lost(ttl, "the lease deadline passed without a renewal (this supervisor was frozen, or cut off "
                           "from etcd): daemon killed");
        }
        utils::Error err = giveback_.BeforeExit(id);
        std::string lease = "lease " + GiveBackOutcome(err);
        if (*status == kWatchDaemonFailed) Log->WarnTypef("", "the daemon could not be started; %s", lease);
        else Log->WarnTypef("", "the daemon ended by itself (watchdog status %d); %s", *status, lease);
        return 1;
      }
      Nanos now = BootNow();
      if (now >= deadline) return lost(ttl, "no lease renewal succeeded in time: daemon killed");
      if (confirmed_) {
        confirmed_ = false;
        me.Confirmed();
        if (me.Running().size() != running_before) {
          Log->InfoTypef("", "the daemon runs %d of the %d shared lines", static_cast<int64_t>(me.Running().size()),
                         static_cast<int64_t>(lines_.size()));
          running_before = me.Running().size();
        }
        next_round = now;  // lines confirmed as given up can be handed over at once
      }
      if (await_ && now >= await_->until) {
        Log->WarnTypef("", "the daemon did not confirm loading its lines within %d s: restarting it on no lines",
                       static_cast<int>(kConfirmWithin / kSecond));
        kill_daemon();
        running_before = 0;
        if (!startDaemon(&watch, deadline)) {
          (void)giveback_.BeforeExit(id);
          return 1;
        }
        continue;
      }
      if (now >= next_renew) {
        Nanos sent = BootNow();
        auto [answer, err] = etcd_.KeepAlive(id);
        if (!err && answer.ttl_seconds <= 0) return lost(0, "etcd says the lease has expired: daemon killed");
        KeyHolder holder;
        if (!err) std::tie(holder, err) = etcd_.Get(ShareMember::MemberKey(opts_.key, opts_.name));
        if (stopping()) continue;
        if (err) {
          if (!failing) {
            Log->WarnTypef("", "cannot renew the lease (%s); the daemon is killed in %d ms unless a renewal succeeds",
                           err.message(), static_cast<int>((deadline - BootNow()) / kMillisecond));
          }
          failing = true;
          next_renew = BootNow() + timing_.retry_every;
          continue;
        }
        alive_at = BootNow();
        ttl = answer.ttl_seconds;
        if (!holder.exists || holder.lease != id) return lost(ttl, "the member key is no longer held by this lease: daemon killed");
        deadline = KillDeadline(sent, answer.ttl_seconds, timing_);
        watch.Extend(deadline);
        if (failing) Log->InfoTypef("", "lease renewed again at %s", etcd_.CurrentEndpoint());
        failing = false;
        next_renew = sent + timing_.renew_every;
        continue;
      }
      if (!await_ && now >= next_round) {
        readShared();
        me.SetLines(lines_);
        ShareRound r = me.Round(id);
        if (stopping()) continue;
        next_round = BootNow() + kShareLookEvery;
        if (r.lost) return lost(ttl, r.err.message() + ": daemon killed");
        if (r.err) {
          if (r.err.message() != round_failure) Log->WarnTypef("", "cannot update this machine's lines: %s", r.err.message());
          round_failure = r.err.message();
        } else if (!round_failure.empty()) {
          Log->InfoTypef("", "this machine's lines are updated again at %s", etcd_.CurrentEndpoint());
          round_failure.clear();
        }
        if (r.taken > 0 || r.given_up > 0) {
          Log->InfoTypef("", "%d members: took %d lines, handed %d over", static_cast<int64_t>(r.members),
                         static_cast<int64_t>(r.taken), static_cast<int64_t>(r.given_up));
        }
        if (r.write) {
          if (utils::Error werr = WriteFileAtomically(file_, r.file_text, &last_mtime_ns_)) {
            Log->WarnTypef("", "cannot write the daemon's lines: %s", werr.message());
            me.WriteFailed();
          } else {
            await_ = Await{r.file_lines, BootNow() + kConfirmWithin};
          }
        }
        continue;
      }
      Nanos until = std::min(next_renew, deadline);
      if (await_) until = std::min(until, await_->until);
      else until = std::min(until, next_round);
      waitUntil(until);
    }
  }

  const HaOptions& opts_;
  const std::string& daemon_;
  const LeaseTiming timing_;
  EtcdClient etcd_;
  const std::string file_;  // the daemon's file
  utils::ChildReaper reaper_;
  SignalWait signals_;       // every wait of this supervisor, on the stop signals and SIGCHLD
  LeaseGiveBack giveback_;  // a lost lease still to be revoked
  int lock_fd_ = -1;
  std::string state_;  // the last state logged, so that a long wait is one line

  std::vector<SharedLine> lines_;  // the shared file's lines as last read
  bool have_lines_ = false;
  bool read_failed_ = false;
  struct timespec shared_mtime_ {};
  off_t shared_size_ = 0;
  ino_t shared_ino_ = 0;

  int log_fd_ = -1;  // reading end of the daemon's log pipe, or -1
  LineBuffer log_lines_;
  int64_t last_mtime_ns_ = 0;   // the modification time the last write of the daemon's file set
  std::optional<Await> await_;  // the write (or start) waiting for its summary line
  bool confirmed_ = false;      // a summary confirmed the awaited write since the loop last looked
};

}  // namespace

int RunShare(const HaOptions& opts, const std::string& daemon, int sigfd) {
  return ShareSupervisor(opts, daemon, sigfd).Run();
}

}  // namespace ha
