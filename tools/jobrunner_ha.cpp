// jobrunner-ha: runs `jobrunner CONFIG` on exactly one machine of a fleet at a time.
//
//   jobrunner-ha [--endpoints URL[,URL...]] [--key KEY] [--ttl SECONDS] [--daemon PATH]
//                [--name NAME] [--share [--state-dir DIR]] CONFIG
//
// Every machine runs this supervisor on the same configuration. Each campaigns for one etcd key
// under a lease with a short TTL; the one that creates the key runs the daemon as its child and
// renews the lease, the others look at the key twice a second and wait for it to go. The
// daemon's life is tied to the lease by a watchdog process (ha_watchdog.h): it dies before the
// lease can have expired on the etcd side, also when this supervisor is frozen or killed, so two
// daemons never run at once. Consensus is etcd's; this program only follows its answers.
//
// With --share every machine runs its own share of the file's lines instead (ha_share_run.h).
//
// Exit status: 0 after SIGTERM or SIGINT (daemon stopped, lease released), 1 when the daemon
// ended by itself or could not be started (the lease is released so another machine takes
// over), 2 for a usage error.
#include <curl/curl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "tools/ha_etcd.h"
#include "tools/ha_giveback.h"
#include "tools/ha_lease.h"
#include "tools/ha_options.h"
#include "tools/ha_share_run.h"
#include "tools/ha_signal_wait.h"
#include "tools/ha_watchdog.h"
#include "utils/utils_child_reaper.h"
#include "utils/utils_logger.h"

#ifndef JOBRUNNER_VERSION
#define JOBRUNNER_VERSION "0.0.0"
#endif
#ifndef JOBRUNNER_BUILD_TIME
#define JOBRUNNER_BUILD_TIME "00000000000000"
#endif

namespace {

using ha::Nanos;
using utils::Log;

// The supervisor: campaign, hold, release, over and over. Main thread only.
//
// Every wait (a pause between looks at etcd, an etcd request, the watchdog's end) also watches
// `sigfd`, the signalfd of the stop signals (TERM, INT) and SIGCHLD, which main blocks in every
// thread before the first one starts: a stop ends whatever is waiting at once, and a child that
// ended, the watchdog or an adopted orphan, is reaped through the one ChildReaper (ha_signal_wait.h).
// A lost lease is given back through ha_giveback.h, as the sharing mode does.
class Supervisor {
 public:
  Supervisor(ha::HaOptions opts, std::string daemon, int sigfd)
      : opts_(std::move(opts)),
        daemon_(std::move(daemon)),
        timing_(ha::TimingFor(opts_.ttl_seconds)),
        etcd_(opts_.endpoints, timing_.request_timeout),
        signals_(sigfd, &reaper_),
        giveback_(&etcd_, &signals_) {
    etcd_.SetInterrupt(sigfd, [this] { return signals_.TakeSignals(); });
  }

  // Runs until a stop signal or until the daemon ends by itself. Returns the exit status.
  int Run() {
    Log->InfoTypef("", "jobrunner-ha %s: key %s, ttl %d s, daemon %s %s, name \"%s\"", JOBRUNNER_VERSION, opts_.key,
                   opts_.ttl_seconds, daemon_, opts_.config, opts_.name);
    if (utils::AdoptsOrphans()) {
      Log->InfoTypef("", "reaping orphaned processes (process 1 of a PID namespace, or a child subreaper)");
    }
    while (!stopping()) {
      // The others wait for a lost lease's key until it is given back or runs out.
      if (giveback_.Owed() && !giveback_.TryOnce()) {
        if (!stopping()) pause(ha::kGiveBackRetry);
        continue;
      }
      auto [holder, err] = etcd_.Get(opts_.key);
      if (stopping()) break;
      if (err) {
        enter(State::kUnreachable, "", "etcd unreachable, retrying: " + err.message());
        pause(timing_.poll_every);
        continue;
      }
      if (holder.exists) {
        enter(State::kStandby, holder.value, "standing by: the key is held by \"" + holder.value + "\"");
        pause(timing_.poll_every);
        continue;
      }
      int status = campaign();
      if (status >= 0) return status;
    }
    if (auto owed = giveback_.SettleBeforeExit()) {
      Log->InfoTypef("", "stopped; this machine was not active, lease %s %s", std::to_string(owed->id),
                     ha::GiveBackOutcome(owed->err));
      return 0;
    }
    Log->InfoTypef("", "stopped; this machine was not active");
    return 0;
  }

 private:
  enum class State { kStarting, kUnreachable, kStandby, kActive };

  // Logs `text` when the state (or, standing by, the holder) changes, so a long wait is one line.
  void enter(State s, const std::string& detail, const std::string& text) {
    if (s == state_ && detail == detail_) return;
    state_ = s;
    detail_ = detail;
    if (s == State::kUnreachable) Log->WarnTypef("", "%s", text);
    else Log->InfoTypef("", "%s", text);
  }

  // Waits `d`, or less when a stop signal comes or a child of ours (the watchdog) has ended.
  // Adopted orphans are reaped meanwhile without ending the wait.
  void pause(Nanos d) { signals_.Pause(d); }

  bool stopping() const { return signals_.Stopping(); }

  // Tries to create the key under a new lease. Returns -1 to go on campaigning, or an exit status.
  int campaign() {
    Nanos sent = ha::BootNow();
    auto [lease, err] = etcd_.Grant(opts_.ttl_seconds);
    if (stopping()) return -1;  // a grant cut short holds no key; it runs out by itself
    if (err) {
      enter(State::kUnreachable, "", "etcd unreachable, retrying: " + err.message());
      pause(timing_.poll_every);
      return -1;
    }
    Nanos granted = ha::BootNow();
    auto [holder, cerr] = etcd_.CreateIfAbsent(opts_.key, opts_.name, lease.id);
    if (cerr || !holder.exists || holder.lease != lease.id) {
      // Also when the outcome is unknown: revoking the lease deletes the key if the put was made.
      giveback_.Owe(lease.id, lease.ttl_seconds, granted);
      if (stopping()) return -1;
      giveback_.TryOnce();
      if (cerr) enter(State::kUnreachable, "", "etcd unreachable, retrying: " + cerr.message());
      else enter(State::kStandby, holder.value, "standing by: the key is held by \"" + holder.value + "\"");
      pause(timing_.poll_every);
      return -1;
    }
    return hold(lease.id, lease.ttl_seconds, granted, ha::KillDeadline(sent, lease.ttl_seconds, timing_));
  }

  // Runs the daemon while the lease lasts. Returns -1 after losing the lease, or an exit status.
  // `alive_at` is when the grant's answer came.
  int hold(int64_t id, int64_t ttl, Nanos alive_at, Nanos deadline) {
    enter(State::kActive, "", "active: holding " + opts_.key + " with lease " + std::to_string(id) + " at " +
                                  etcd_.CurrentEndpoint() + ", starting the daemon");
    if (ha::BootNow() >= deadline) {
      Log->WarnTypef("", "the lease was granted too slowly to be used; campaigning again");
      giveback_.Owe(id, ttl, alive_at);
      state_ = State::kStarting;
      return -1;
    }
    ha::DaemonWatch watch("/proc/self/exe", &reaper_);
    if (utils::Error err = watch.Start(daemon_, opts_.config, deadline)) {
      Log->WarnTypef("", "%s", err.message());
      (void)giveback_.BeforeExit(id);
      return 1;
    }
    Nanos next = ha::BootNow() + timing_.renew_every;
    bool failing = false;
    for (;;) {
      if (stopping()) {
        watch.Stop();
        utils::Error err = giveback_.BeforeExit(id);
        Log->InfoTypef("", "stopped: daemon killed, lease %s", ha::GiveBackOutcome(err));
        return 0;
      }
      if (std::optional<int> status = watch.Poll()) {
        return watchdogEnded(id, ttl, alive_at, *status, deadline);
      }
      Nanos now = ha::BootNow();
      if (now >= deadline) {
        watch.Stop();
        return lost(id, ttl, alive_at, "no lease renewal succeeded in time: daemon killed");
      }
      if (now < next) {
        pause(std::min(next, deadline) - now);
        continue;
      }
      Nanos sent = ha::BootNow();
      auto [answer, err] = etcd_.KeepAlive(id);
      if (!err && answer.ttl_seconds <= 0) {
        watch.Stop();
        return lost(id, 0, alive_at, "etcd says the lease has expired: daemon killed");
      }
      ha::KeyHolder holder;
      if (!err) std::tie(holder, err) = etcd_.Get(opts_.key);
      if (stopping()) continue;
      if (err) {
        if (!failing) {
          Log->WarnTypef("", "cannot renew the lease (%s); the daemon is killed in %d ms unless a renewal succeeds",
                         err.message(), static_cast<int>((deadline - ha::BootNow()) / ha::kMillisecond));
        }
        failing = true;
        next = ha::BootNow() + timing_.retry_every;
        continue;
      }
      alive_at = ha::BootNow();
      ttl = answer.ttl_seconds;
      if (!holder.exists || holder.lease != id) {
        watch.Stop();
        return lost(id, ttl, alive_at, "the key is no longer held by this lease: daemon killed");
      }
      deadline = ha::KillDeadline(sent, answer.ttl_seconds, timing_);
      watch.Extend(deadline);
      if (failing) Log->InfoTypef("", "lease renewed again at %s", etcd_.CurrentEndpoint());
      failing = false;
      next = sent + timing_.renew_every;
    }
  }

  int watchdogEnded(int64_t id, int64_t ttl, Nanos alive_at, int status, Nanos deadline) {
    if (status == ha::kWatchDeadlinePassed || ha::BootNow() >= deadline) {
      return lost(id, ttl, alive_at,
                  "the lease deadline passed without a renewal (this supervisor was frozen, or cut off from etcd): "
                  "daemon killed");
    }
    utils::Error err = giveback_.BeforeExit(id);
    std::string lease = "lease " + ha::GiveBackOutcome(err);
    if (status == ha::kWatchDaemonFailed) Log->WarnTypef("", "the daemon could not be started; %s", lease);
    else Log->WarnTypef("", "the daemon ended by itself (watchdog status %d); %s", status, lease);
    return 1;
  }

  // After the daemon is dead: campaigns again, once the lease has been given back (if it still
  // exists) so the others need not wait for it to run out.
  int lost(int64_t id, int64_t ttl, Nanos alive_at, const std::string& why) {
    Log->WarnTypef("", "lease %s lost: %s", std::to_string(id), why);
    giveback_.Owe(id, ttl, alive_at);
    giveback_.TryOnce();
    state_ = State::kStarting;
    return -1;
  }

  const ha::HaOptions opts_;
  const std::string daemon_;
  const ha::LeaseTiming timing_;
  ha::EtcdClient etcd_;
  utils::ChildReaper reaper_;   // the one waiter for every child, the watchdog and adopted orphans
  ha::SignalWait signals_;      // every wait of this supervisor, on the stop signals and SIGCHLD
  ha::LeaseGiveBack giveback_;  // a lost lease still to be revoked
  State state_ = State::kStarting;
  std::string detail_;
};

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) std::strcpy(host, "unknown");
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], ha::kWatchdogMode) == 0) return ha::WatchdogMain(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], ha::kExecMode) == 0) return ha::ExecHelperMain(argc, argv);

  ha::HaOptions opts;
  if (utils::Error err = ha::ParseHaArgs(argc, argv, &opts)) {
    std::fprintf(stderr, "jobrunner-ha: %s\n%s", err.message().c_str(), ha::kHaUsage);
    return 2;
  }
  if (opts.help) {
    std::fputs(ha::kHaUsage, stdout);
    return 0;
  }
  if (opts.version) {
    std::printf("jobrunner-ha %s (built %s)\n", JOBRUNNER_VERSION, JOBRUNNER_BUILD_TIME);
    return 0;
  }
  auto [daemon, derr] = ha::FindDaemon(opts.daemon, SelfExe());
  if (derr) {
    std::fprintf(stderr, "jobrunner-ha: %s\n", derr.message().c_str());
    return 2;
  }
  if (utils::Error err = ha::CheckConfig(opts.config)) {
    std::fprintf(stderr, "jobrunner-ha: %s\n", err.message().c_str());
    return 2;
  }
  // A sharing member is named by its host alone: a restarted supervisor gets the same lines back,
  // where a name with the pid would move them.
  if (opts.name.empty()) opts.name = opts.share ? HostName() : HostName() + " pid " + std::to_string(getpid());

  // A watchdog that is gone when a new deadline is sent must not kill the supervisor.
  signal(SIGPIPE, SIG_IGN);
  // TERM, INT and CHLD are blocked in every thread (libcurl's resolver threads inherit the mask)
  // and read from a signalfd in the same poll as every wait, so none slips in between a check
  // and a sleep. As process 1 of a PID namespace this is what makes TERM work at all: the kernel
  // drops a signal sent to process 1 that has no handler, unless it is blocked. The watchdog is
  // started with an empty mask and default dispositions.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  int sigfd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigfd < 0) {
    std::fprintf(stderr, "jobrunner-ha: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "jobrunner-ha: cannot initialise libcurl\n");
    return 1;
  }
  int status = opts.share ? ha::RunShare(opts, daemon, sigfd) : Supervisor(std::move(opts), daemon, sigfd).Run();
  curl_global_cleanup();
  close(sigfd);
  return status;
}
