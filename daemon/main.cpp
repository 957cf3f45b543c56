// jobrunner: runs the commands of a cron configuration file at the seconds its expressions name,
// and reloads the file whenever its modification time changes or SIGHUP asks for it.
//
//   jobrunner [-h|--help] [-V|--version] [OPTION...] [--] CONFIG
//
// This file keeps the start-up order and the wiring: the options (daemon_options), the signals
// and the main loop (daemon_control), the child supervisor that runs every job
// (daemon_child_supervisor). The main thread sleeps in poll(2) on its signal pipe and the file
// watch; schedules fire on the scheduler's own threads and hand their launches to the
// supervisor's thread.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/daemon_child_supervisor.h"
#include "daemon/daemon_control.h"
#include "daemon/daemon_http.h"
#include "daemon/daemon_lines.h"
#include "daemon/daemon_notify.h"
#include "daemon/daemon_status.h"
#include "daemon/daemon_options.h"
#include "utils/initial.h"
#include "utils/utils_cron.h"
#include "utils/utils_fatal_signal.h"
#include "utils/utils_logger.h"
#include "utils/utils_strings.h"
#include "utils/utils_time.h"

namespace {

#ifndef JOBRUNNER_BUILD_TIME
#define JOBRUNNER_BUILD_TIME "00000000000000"
#endif
#ifndef JOBRUNNER_VERSION
#define JOBRUNNER_VERSION "0.0.0"
#endif
#ifndef JOBRUNNER_BUILD_DEBUG
#define JOBRUNNER_BUILD_DEBUG "1"
#endif

// Fixed when the program is built: the build moment (fourteen digits, UTC) and the debug switch.
constexpr const char* BUILD_TIME = JOBRUNNER_BUILD_TIME;
constexpr const char* BUILD_DEBUG = JOBRUNNER_BUILD_DEBUG;

using utils::Log;

// A daemon started with descriptor 0, 1 or 2 closed would hand that number to the next file it
// opens (a signalfd, the configuration, a crash dump), and log lines meant for the closed stream
// would then be written into it. Opens /dev/null onto each one that is closed. Must run before
// anything else opens a descriptor.
void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, the ones below it being open by now. Not
    // close-on-exec: it stands where an inherited standard stream would.
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) ::close(got);
  }
}

// Ends the process with `status` once the log is out. The scheduler's and the executor's threads
// still run, so no static destructor may run under them.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  OpenMissingStandardDescriptors();
  jobrunner::DaemonOptions opts;
  utils::Error usage = jobrunner::ParseDaemonArgs(argc, argv, &opts);
  if (usage) {
    std::fprintf(stderr, "jobrunner: %s\n%s", usage.message().c_str(), jobrunner::kDaemonUsage);
    return 2;
  }
  if (opts.help) {
    std::fputs(jobrunner::kDaemonUsage, stdout);
    return 0;
  }
  if (opts.version) {
    std::printf("jobrunner %s (built %s)\n", JOBRUNNER_VERSION, BUILD_TIME);
    return 0;
  }

  // The log's form, before the first line and the first thread.
  utils::SetLogLineForm(opts.log_form);
  // A closed standard error must not kill the daemon: failed log writes are simply ignored.
  signal(SIGPIPE, SIG_IGN);
  // Changes the environment, which threads read: before the first one.
  const jobrunner::NotifySettings notify_settings = jobrunner::TakeNotifyEnvironment();
  // Before the first thread starts (the scheduler's, made just below), so that every thread
  // inherits the mask.
  const sigset_t read_set = jobrunner::BlockDaemonSignals();
  // A fault that no task boundary can catch (a null access, an abort) still leaves a crash dump.
  utils::Error fatal_err = utils::InstallFatalSignalHandler();
  std::shared_ptr<utils::Cron> cron = utils::NewCron();

  Log->InfoTypef("", "BUILDTIME:%s", BUILD_TIME);
  if (fatal_err) Log->WarnTypef("", "致命信号处理安装失败:%s", fatal_err.message());
  utils::DebugMode.store(utils::StrToIntDef(BUILD_DEBUG, 1));
  if (utils::DebugMode.load() == 1) {
    utils::ValueList args;
    for (int i = 0; i < argc; i++) args.emplace_back(argv[i]);
    Log->InfoTypef("STATE", "args: %v", args);
  }
  if (!opts.config) {
    Log->WarnTypef("", "需要指定配置文件!");
    return 0;
  }
  const std::string& path = *opts.config;
  Log->WarnTypef("", "加载配置文件:%s", path);
  jobrunner::Notifier notifier;
  if (utils::Error err = notifier.Open(notify_settings)) Log->WarnTypef("", "通知服务管理器失败:%s", err.message());
  // What the daemon publishes about itself, only when someone will look at it: the table costs
  // memory per line.
  std::unique_ptr<jobrunner::DaemonState> state;
  if (opts.listen) state = std::make_unique<jobrunner::DaemonState>();
  // The heartbeat: a schedule of the daemon's own that fires every kHeartbeatPeriodSeconds
  // through the scheduler's wheel and executor, so that /health and the service manager's
  // watchdog see them turn. Only when someone looks: each beat wakes those threads.
  if (state || notifier.watchdog_interval()) {
    jobrunner::DaemonState* published = state.get();
    jobrunner::Notifier* watched = &notifier;
    auto beat = [published, watched] {
      if (published != nullptr) published->stats.heartbeat_unix_ns.store(utils::Now().UnixNano());
      watched->Watchdog();  // a failure shows as a watchdog restart; nothing to log at every beat
    };
    // /health counts a heartbeat never written as a stopped loop; the manager hears of the loop
    // only once the daemon is ready.
    if (published != nullptr) published->stats.heartbeat_unix_ns.store(utils::Now().UnixNano());
    auto [heartbeat, heartbeat_err] =
        cron->AddSchedule("0/" + std::to_string(jobrunner::kHeartbeatPeriodSeconds), beat);
    if (heartbeat_err) Log->WarnTypef("", "心跳任务添加失败:%s", heartbeat_err.message());
    if (notifier.watchdog_interval() &&
        *notifier.watchdog_interval() <= std::chrono::seconds(2 * jobrunner::kHeartbeatPeriodSeconds)) {
      Log->WarnTypef("", "WatchdogSec不足%d秒, 每%d秒一次的心跳可能来不及",
                     static_cast<int64_t>(2 * jobrunner::kHeartbeatPeriodSeconds),
                     static_cast<int64_t>(jobrunner::kHeartbeatPeriodSeconds));
    }
  }
  jobrunner::ChildSupervisor supervisor(jobrunner::ChildSupervisor::Settings{
      opts.overlap, opts.timeout, opts.kill_grace, opts.ChildrenOwnGroups(), opts.job_output, opts.log_runs,
      state.get()});
  if (utils::Error err = supervisor.Start()) {
    // Without it no job could start or be waited for; a daemon that runs nothing must not look
    // as if it worked.
    Log->WarnTypef("", "任务监管启动失败, 退出:%s", err.message());
    Exit(1);
  }
  // Only now, with every thread of the daemon's own started, does the main thread take the
  // signals it acts on.
  auto [signal_fd, signal_err] = jobrunner::OpenSignalPipe(read_set);
  if (signal_err) Log->WarnTypef("", "SIGHUP监听失败, 只按修改时间重载:%s", signal_err.message());
  jobrunner::StatusServer status_server;
  if (state) {
    state->running_children = [&supervisor] { return supervisor.Running(); };
    state->orphans_reaped = [&supervisor] { return supervisor.OrphansReaped(); };
    state->deferred_firings = [cron] { return cron->DeferredCount(); };
    // Before the signals are unblocked in this thread: the listener's threads must not take them.
    if (utils::Error err = status_server.Start(*opts.listen, state.get(), opts.listen_show_commands,
                                               jobrunner::BuildInfo{JOBRUNNER_VERSION, BUILD_TIME})) {
      Log->WarnTypef("", "状态监听启动失败, 退出:%s", err.message());
      Exit(1);
    }
    Log->InfoTypef("", "状态监听:%s, 端口%d", *opts.listen, static_cast<int64_t>(status_server.port()));
  }
  jobrunner::DaemonControl control(opts, cron, &supervisor, state.get(), notifier.enabled() ? &notifier : nullptr);
  const int status = control.Run(path, signal_fd);
  status_server.Stop();
  Exit(status);
}
