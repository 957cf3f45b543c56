// jobrunner: runs the commands of a cron configuration file at the seconds its expressions name,
// and reloads the file whenever its modification time changes or SIGHUP asks for it.
//
//   jobrunner [-h|--help] [-V|--version] [--] CONFIG
//
// Everything here runs on the main thread: start-up, watching the file, and reloads. The main
// thread sleeps in poll(2) on two descriptors, the SIGHUP signalfd and the file watch, and looks
// at the file every second only where the watch cannot see every change. Schedules fire on the
// scheduler's own threads; each firing launches its command on a thread of its own.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/initial.h"
#include "utils/utils_cron.h"
#include "utils/utils_cron_exp.h"
#include "utils/utils_cron_load.h"
#include "utils/utils_execcmd.h"
#include "utils/utils_fatal_signal.h"
#include "utils/utils_file.h"
#include "utils/utils_file_watch.h"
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

constexpr const char* kUsage =
    "usage: jobrunner [-h|--help] [-V|--version] [--] CONFIG\n"
    "Runs the commands of the cron file CONFIG at the seconds it names; reloads it on change or SIGHUP.\n";

// What the command line asks for.
struct CommandLine {
  enum Action { kRun, kHelp, kVersion, kUsageError } action = kRun;
  std::optional<std::string> config;  // the configuration path, when one is given
};

// Only the first argument can be an option; "--" makes the next argument the path whatever it
// begins with. Arguments after the path are ignored.
CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  if (argc < 2) return cl;
  std::string_view first = argv[1];
  int path_index = 1;
  if (first == "-h" || first == "--help") {
    cl.action = CommandLine::kHelp;
    return cl;
  } else if (first == "-V" || first == "--version") {
    cl.action = CommandLine::kVersion;
    return cl;
  } else if (first == "--") {
    path_index = 2;
  } else if (first.starts_with("-")) {
    cl.action = CommandLine::kUsageError;
    return cl;
  }
  if (path_index < argc) cl.config = argv[path_index];
  return cl;
}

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

int64_t MonotonicMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads every pending signal from `signal_fd`; true when there was at least one.
bool DrainSignals(int signal_fd) {
  bool any = false;
  struct signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(signal_fd, &info, sizeof(info));
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof(info))) return any;
    any = true;
  }
}

// The job of every configuration line: launches the line's command on a thread of its own and
// returns at once. Failures are logged by the launch thread.
void commandJob(std::string_view command) {
  utils::LaunchCommand(std::string(command), [](const std::string& text, const utils::Error& err) {
    Log->WarnTypef("", "执行:%s, 异常:%s", text, err.message());
  });
}

// The daemon's state: the one scheduler, the schedules of the latest load and the modification
// time that load saw. Main thread only.
class Daemon {
 public:
  Daemon() : mainCron_(utils::NewCron()) {}

  // Watches `path` for ever, reloading on every change of its modification time and on every
  // SIGHUP read from `signal_fd` (-1: none). A file that has gone, that cannot be read or that
  // others could write leaves the schedules of the last load in force; each such failure is
  // reported once and the file is looked at every second until it loads (a change of
  // permissions, or of the daemon's groups, changes no modification time). Otherwise the thread
  // sleeps until the watch or a signal wakes it, unless the watch cannot see every change.
  [[noreturn]] void Run(const std::string& path, int signal_fd) {
    utils::FileWatch watch(path);
    look(path, false);
    int64_t next_look = MonotonicMs() + 1000;
    for (;;) {
      const bool periodic = watch.NeedsPolling() || missingReported_ || failedModTime_.has_value();
      int timeout = -1;
      if (periodic) {
        int64_t left = next_look - MonotonicMs();
        timeout = left < 0 ? 0 : left > 1000 ? 1000 : static_cast<int>(left);
      }
      struct pollfd fds[2] = {{signal_fd, POLLIN, 0}, {watch.Fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      // Cannot wait on the descriptors: fall back to a look every second.
      const bool poll_failed = n < 0 && errno != EINTR;
      if (poll_failed) ::usleep(1000 * 1000);
      const bool hup = n > 0 && fds[0].revents != 0 && DrainSignals(signal_fd);
      const bool event = n > 0 && fds[1].revents != 0 && watch.ReadEvents();
      const bool due = poll_failed || (periodic && MonotonicMs() >= next_look);
      // The directory may be back after it was deleted or renamed away.
      if (due) watch.Rearm();
      if (hup) {
        Log->InfoTypef("", "收到SIGHUP, 重载配置文件");
        look(path, true);
      } else if (event || due) {
        look(path, false);
      } else {
        continue;
      }
      next_look = MonotonicMs() + 1000;
    }
  }

 private:
  // Why the last attempt to load the file failed.
  struct Failure {
    bool refused = false;  // the file was not trusted (otherwise it could not be read)
    std::string reason;
    bool operator==(const Failure&) const = default;
  };

  // Looks at the file and reloads it when its modification time differs from the last load's,
  // or always when `forced`. Failures keep the schedules and are reported once per file state;
  // a forced look reports them again, since someone asked.
  void look(const std::string& path, bool forced) {
    auto [mtime, stat_err] = utils::FileMTime(path);
    if (stat_err) {
      if (!missingReported_ || forced) {
        Log->WarnTypef("", "配置文件无法访问, 保留已加载的任务:%s", stat_err.message());
      }
      missingReported_ = true;
      return;
    }
    missingReported_ = false;
    if (!forced && mtime.Equal(lastModTime_)) return;
    const bool retry = !forced && failedModTime_.has_value() && mtime.Equal(*failedModTime_);
    if (!forced && !retry) Log->InfoTypef("", "配置文件发送改变, 重载配置文件");
    auto [loaded_mtime, failure] = reloadCron(path);
    if (!failure) {
      lastModTime_ = loaded_mtime;
      failedModTime_.reset();
      failed_ = Failure();
      return;
    }
    if (!retry || *failure != failed_) {
      if (failure->refused) {
        Log->WarnTypef("", "配置文件不安全, 拒绝加载, 保留已加载的任务:%s", failure->reason);
      } else {
        Log->WarnTypef("", "读取配置文件失败, 保留已加载的任务:%s", failure->reason);
      }
    }
    failedModTime_ = mtime;
    failed_ = *failure;
  }

  // Reads the whole file first, from a descriptor whose owner and mode have been checked. If
  // that fails, returns why and keeps the schedules of the previous load; otherwise stops every
  // one of them, adds the lines just read and returns the modification time of the file read.
  // The old load is stopped and the new one armed with one hand-off to the scheduler's thread
  // each, not one per line. The lines that cannot be used are reported in file order, and only
  // once the whole file has been read.
  std::pair<utils::Time, std::optional<Failure>> reloadCron(const std::string& path) {
    // A load's text lives only during the load. glibc would raise its threshold for mapping
    // large blocks after the first load frees its text, and the next text would then land in the
    // heap among the schedules; a fixed threshold keeps big transient blocks mapped and returned
    // whole.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    LoadText load;
    load.Reserve(path);
    utils::TrustedRead read = utils::ReadTrustedFileLine(path, [&](int64_t n, std::string_view line) {
      return onConfigLine(n, line, &load);
    });
    if (read.refused) return {read.mtime, Failure{true, read.refused.message()}};
    if (read.err) return {read.mtime, Failure{false, read.err.message()}};
    // Everything the load needs is allocated before the old schedules go, so that the new ones,
    // not these lists, take the room the old ones leave.
    std::vector<utils::Cron::Line> lines;
    std::vector<size_t> part_of_line;  // the index in load.parts of each entry of `lines`
    lines.reserve(load.parts.size());
    part_of_line.reserve(load.parts.size());
    std::string_view text = load.text;
    for (size_t i = 0; i < load.parts.size(); ++i) {
      const LoadText::Parts& p = load.parts[i];
      if (!p.cut) continue;  // reported below
      lines.push_back({text.substr(p.expression, p.expression_end - p.expression),
                       text.substr(p.command, p.line_end - p.command)});
      part_of_line.push_back(i);
    }
    mainCron_->StopSchedules(scheduleList_);
    utils::CronBatch batch;
    batch.schedules = std::move(scheduleList_);
    batch.schedules.clear();  // drops the old schedules, keeps the room for the new ones
    batch = mainCron_->AddLines(lines, commandJob, std::move(batch));
    scheduleList_ = std::move(batch.schedules);
    // The failures, in file order: lines that did not cut, and expressions that did not parse.
    std::vector<const utils::Error*> parse_error(load.parts.size(), nullptr);
    for (const utils::CronBatch::Failure& f : batch.failures) parse_error[part_of_line[f.index]] = &f.err;
    for (size_t i = 0; i < load.parts.size(); ++i) {
      const LoadText::Parts& p = load.parts[i];
      std::string line(text.substr(p.line, p.line_end - p.line));
      if (!p.cut) {
        Log->WarnTypef("", utils::kCronLineCutFailed, line);
      } else if (parse_error[i] != nullptr) {
        Log->WarnTypef("", utils::kCronLineAddFailed, line, parse_error[i]->message());
      }
    }
    lines = {};
    load = {};
    // A big file's text and the old schedules leave freed heap behind; give whole free pages
    // back so the daemon's size follows its schedules, not the largest file it ever read.
    ::malloc_trim(0);
    return {read.mtime, std::nullopt};
  }

  // The lines of one load, cut, in one block of text: the lines back to back, each with where its
  // expression and command lie. The command is the end of its line; the expression is the start
  // of its line unless the line spaces its fields unevenly, and then follows the line in its
  // tidied form. One block rather than strings per line, so that the load leaves no small holes
  // between the schedules it makes.
  struct LoadText {
    struct Parts {
      // Offsets into text: the line [line, line_end), its expression [expression,
      // expression_end) and its command [command, line_end); only the line for one that did not
      // cut into both.
      size_t line = 0, line_end = 0, expression = 0, expression_end = 0, command = 0;
      bool cut = false;
    };
    std::string text;
    std::vector<Parts> parts;
    // The day of the month the lines' "*" day fields stand for: read once, as the schedules of a
    // load take their first moments from one reading of the clock.
    int today = utils::Now().Day();

    // Makes room for the file at `path` as it is now, so that a big file is not copied again
    // and again as the text grows (a guess: the file may change before it is read, and more
    // lines grow the lists as usual). Room not used is never touched, so it costs no memory;
    // past kMaxHint nothing is reserved, so that a giant file cannot ask for giant room.
    void Reserve(const std::string& path) {
      constexpr off_t kMaxHint = off_t{64} << 20;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0 || st.st_size > kMaxHint) return;
      const size_t bytes = static_cast<size_t>(st.st_size);
      text.reserve(bytes + bytes / 8);
      parts.reserve(bytes / 8);  // lines of fewer than 8 bytes are rare
    }
  };

  // Cuts one line into an expression and a command and queues it for the load. A line that does
  // not cut is queued as it is, to be reported once the file has been read whole.
  bool onConfigLine(int64_t, std::string_view bytes, LoadText* load) {
    if (bytes.empty()) return true;
    utils::CronLineParts parts = utils::SplitCronExp(bytes, load->today);
    LoadText::Parts p;
    p.line = load->text.size();
    load->text.append(bytes);
    p.line_end = load->text.size();
    if (!parts.expression.empty() && !parts.command.empty()) {
      p.cut = true;
      p.command = p.line_end - parts.command.size();
      if (bytes.substr(0, parts.expression.size()) == parts.expression) {
        p.expression = p.line;
      } else {
        p.expression = load->text.size();
        load->text.append(parts.expression);
      }
      p.expression_end = p.expression + parts.expression.size();
    }
    load->parts.push_back(p);
    return true;
  }

  std::shared_ptr<utils::Cron> mainCron_;
  std::vector<std::shared_ptr<utils::CronSchedule>> scheduleList_;
  utils::Time lastModTime_;  // the zero moment until the first load, so the first look loads
  // The modification time of a file that could not be loaded, and why; empty after a good load.
  std::optional<utils::Time> failedModTime_;
  Failure failed_;
  // Whether the file's absence has been reported since it was last seen.
  bool missingReported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  OpenMissingStandardDescriptors();
  CommandLine cl = ParseCommandLine(argc, argv);
  switch (cl.action) {
    case CommandLine::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case CommandLine::kVersion:
      std::printf("jobrunner %s (built %s)\n", JOBRUNNER_VERSION, BUILD_TIME);
      return 0;
    case CommandLine::kUsageError:
      std::fprintf(stderr, "jobrunner: unknown option %s\n%s", argv[1], kUsage);
      return 2;
    case CommandLine::kRun:
      break;
  }

  // A closed standard error must not kill the daemon: failed log writes are simply ignored.
  signal(SIGPIPE, SIG_IGN);
  // SIGHUP is read from a signalfd by the main loop, so it must stay blocked in every thread:
  // block it before the first thread starts (the scheduler's, in Daemon's constructor). Children
  // get an empty mask and default dispositions from the launch path.
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  // SIGCHLD too, though nobody reads it: each launch thread waits for its own child. A child's
  // SIGCHLD goes to the thread that started it, and while that thread is inside posix_spawn
  // (which blocks every signal for a moment) the ignored signal is queued for the whole process
  // instead of dropped, and wakes the main thread from its sleep only to be thrown away: hundreds
  // of wake-ups a second in a busy second. Blocked in every thread, it wakes nobody.
  sigset_t blocked = hup;
  sigaddset(&blocked, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  const int signal_fd = ::signalfd(-1, &hup, SFD_NONBLOCK | SFD_CLOEXEC);
  const int signal_fd_errno = errno;
  // A fault that no task boundary can catch (a null access, an abort) still leaves a crash dump.
  utils::Error fatal_err = utils::InstallFatalSignalHandler();
  Daemon daemon;

  Log->InfoTypef("", "BUILDTIME:%s", BUILD_TIME);
  if (fatal_err) Log->WarnTypef("", "致命信号处理安装失败:%s", fatal_err.message());
  utils::DebugMode.store(utils::StrToIntDef(BUILD_DEBUG, 1));
  if (utils::DebugMode.load() == 1) {
    utils::ValueList args;
    for (int i = 0; i < argc; i++) args.emplace_back(argv[i]);
    Log->InfoTypef("STATE", "args: %v", args);
  }
  if (!cl.config) {
    Log->WarnTypef("", "需要指定配置文件!");
    return 0;
  }
  const std::string& path = *cl.config;
  Log->WarnTypef("", "加载配置文件:%s", path);
  if (signal_fd < 0) Log->WarnTypef("", "SIGHUP监听失败, 只按修改时间重载:%s", std::strerror(signal_fd_errno));
  daemon.Run(path, signal_fd);
}
