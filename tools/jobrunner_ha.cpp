// jobrunner-ha: runs `jobrunner CONFIG` on exactly one machine of a fleet at a time.
//
//   jobrunner-ha [--endpoints URL[,URL...]] [--key KEY] [--ttl SECONDS] [--daemon PATH]
//                [--name NAME] CONFIG
//
// Every machine runs this supervisor on the same configuration. Each campaigns for one etcd key
// under a lease with a short TTL; the one that creates the key runs the daemon as its child and
// renews the lease, the others look at the key twice a second and wait for it to go. The
// daemon's life is tied to the lease by a watchdog process (ha_watchdog.h): it dies before the
// lease can have expired on the etcd side, also when this supervisor is frozen or killed, so two
// daemons never run at once. Consensus is etcd's; this program only follows its answers.
//
// Exit status: 0 after SIGTERM or SIGINT (daemon stopped, lease released), 1 when the daemon
// ended by itself or could not be started (the lease is released so another machine takes
// over), 2 for a usage error.
#include <curl/curl.h>
#include <limits.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "tools/ha_etcd.h"
#include "tools/ha_lease.h"
#include "tools/ha_options.h"
#include "tools/ha_watchdog.h"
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

// Set by the SIGTERM/SIGINT handler, read by the main loop: a signal handler can only reach
// process-wide state, and a lock-free atomic is the one kind it may touch.
std::atomic<int> stop_requested{0};

void OnStopSignal(int) { stop_requested.store(1); }
// SIGCHLD only has to interrupt the main thread's sleep, so a dead watchdog is seen at once.
void OnChild(int) {}

// The supervisor: campaign, hold, release, over and over. Main thread only.
class Supervisor {
 public:
  Supervisor(ha::HaOptions opts, std::string daemon)
      : opts_(std::move(opts)),
        daemon_(std::move(daemon)),
        timing_(ha::TimingFor(opts_.ttl_seconds)),
        etcd_(opts_.endpoints, timing_.request_timeout) {}

  // Runs until a stop signal or until the daemon ends by itself. Returns the exit status.
  int Run() {
    Log->InfoTypef("", "jobrunner-ha %s: key %s, ttl %d s, daemon %s %s, name \"%s\"", JOBRUNNER_VERSION, opts_.key,
                   opts_.ttl_seconds, daemon_, opts_.config, opts_.name);
    while (!stop_requested.load()) {
      auto [holder, err] = etcd_.Get(opts_.key);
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

  // Sleeps `d`, or less when a signal comes (a stop request, a watchdog that ended).
  static void pause(Nanos d) {
    if (d <= 0 || stop_requested.load()) return;
    struct timespec ts {static_cast<time_t>(d / ha::kSecond), static_cast<long>(d % ha::kSecond)};
    nanosleep(&ts, nullptr);
  }

  // Tries to create the key under a new lease. Returns -1 to go on campaigning, or an exit status.
  int campaign() {
    Nanos sent = ha::BootNow();
    auto [lease, err] = etcd_.Grant(opts_.ttl_seconds);
    if (err) {
      enter(State::kUnreachable, "", "etcd unreachable, retrying: " + err.message());
      pause(timing_.poll_every);
      return -1;
    }
    auto [holder, cerr] = etcd_.CreateIfAbsent(opts_.key, opts_.name, lease.id);
    if (cerr || !holder.exists || holder.lease != lease.id) {
      // Also when the outcome is unknown: revoking the lease deletes the key if the put was
      // made. If the revoke cannot reach etcd either, the lease runs out by itself.
      (void)etcd_.Revoke(lease.id);
      if (cerr) enter(State::kUnreachable, "", "etcd unreachable, retrying: " + cerr.message());
      else enter(State::kStandby, holder.value, "standing by: the key is held by \"" + holder.value + "\"");
      pause(timing_.poll_every);
      return -1;
    }
    return hold(lease.id, ha::KillDeadline(sent, lease.ttl_seconds, timing_));
  }

  // Runs the daemon while the lease lasts. Returns -1 after losing the lease, or an exit status.
  int hold(int64_t id, Nanos deadline) {
    enter(State::kActive, "", "active: holding " + opts_.key + " with lease " + std::to_string(id) + " at " +
                                  etcd_.CurrentEndpoint() + ", starting the daemon");
    if (ha::BootNow() >= deadline) {
      (void)etcd_.Revoke(id);
      Log->WarnTypef("", "the lease was granted too slowly to be used; campaigning again");
      return -1;
    }
    ha::DaemonWatch watch;
    if (utils::Error err = watch.Start(daemon_, opts_.config, deadline)) {
      Log->WarnTypef("", "%s", err.message());
      (void)etcd_.Revoke(id);
      return 1;
    }
    Nanos next = ha::BootNow() + timing_.renew_every;
    bool failing = false;
    for (;;) {
      if (stop_requested.load()) {
        watch.Stop();
        utils::Error err = etcd_.Revoke(id);
        Log->InfoTypef("", "stopped: daemon killed, lease %s", err ? "left to expire: " + err.message() : std::string("released"));
        return 0;
      }
      if (std::optional<int> status = watch.Poll()) {
        return watchdogEnded(id, *status, deadline);
      }
      Nanos now = ha::BootNow();
      if (now >= deadline) {
        watch.Stop();
        return lost(id, "no lease renewal succeeded in time: daemon killed");
      }
      if (now < next) {
        pause(std::min(next, deadline) - now);
        continue;
      }
      Nanos sent = ha::BootNow();
      auto [answer, err] = etcd_.KeepAlive(id);
      if (!err && answer.ttl_seconds <= 0) {
        watch.Stop();
        return lost(id, "etcd says the lease has expired: daemon killed");
      }
      ha::KeyHolder holder;
      if (!err) std::tie(holder, err) = etcd_.Get(opts_.key);
      if (err) {
        if (!failing) {
          Log->WarnTypef("", "cannot renew the lease (%s); the daemon is killed in %d ms unless a renewal succeeds",
                         err.message(), static_cast<int>((deadline - ha::BootNow()) / ha::kMillisecond));
        }
        failing = true;
        next = ha::BootNow() + timing_.retry_every;
        continue;
      }
      if (!holder.exists || holder.lease != id) {
        watch.Stop();
        return lost(id, "the key is no longer held by this lease: daemon killed");
      }
      deadline = ha::KillDeadline(sent, answer.ttl_seconds, timing_);
      watch.Extend(deadline);
      if (failing) Log->InfoTypef("", "lease renewed again at %s", etcd_.CurrentEndpoint());
      failing = false;
      next = sent + timing_.renew_every;
    }
  }

  int watchdogEnded(int64_t id, int status, Nanos deadline) {
    if (status == ha::kWatchDeadlinePassed || ha::BootNow() >= deadline) {
      return lost(id, "the lease deadline passed without a renewal (this supervisor was frozen, or cut off from etcd): daemon killed");
    }
    (void)etcd_.Revoke(id);
    if (status == ha::kWatchDaemonFailed) Log->WarnTypef("", "the daemon could not be started; lease released");
    else Log->WarnTypef("", "the daemon ended by itself (watchdog status %d); lease released", status);
    return 1;
  }

  // After the daemon is dead: gives the lease back if it still exists, so the others need not
  // wait for it to run out, and campaigns again.
  int lost(int64_t id, const std::string& why) {
    Log->WarnTypef("", "lease %s lost: %s", std::to_string(id), why);
    (void)etcd_.Revoke(id);
    state_ = State::kStarting;
    return -1;
  }

  const ha::HaOptions opts_;
  const std::string daemon_;
  const ha::LeaseTiming timing_;
  ha::EtcdClient etcd_;
  State state_ = State::kStarting;
  std::string detail_;
};

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string DefaultName() {
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) != 0) std::strcpy(host, "unknown");
  return std::string(host) + " pid " + std::to_string(getpid());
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
  if (opts.name.empty()) opts.name = DefaultName();

  // A watchdog that is gone when a new deadline is sent must not kill the supervisor.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;  // no SA_RESTART: a stop ends the current sleep at once
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnChild;
  sigaction(SIGCHLD, &sa, nullptr);

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "jobrunner-ha: cannot initialise libcurl\n");
    return 1;
  }
  int status = Supervisor(std::move(opts), daemon).Run();
  curl_global_cleanup();
  return status;
}
