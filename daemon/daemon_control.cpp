#include "daemon/daemon_control.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "daemon/daemon_config_load.h"
#include "daemon/daemon_status.h"
#include "utils/utils_child_reaper.h"
#include "utils/utils_cron_load.h"
#include "utils/utils_execcmd.h"
#include "utils/utils_file.h"
#include "utils/utils_file_watch.h"
#include "utils/utils_logger.h"

namespace jobrunner {

using utils::Log;

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};
constexpr int kEndingSignals[] = {SIGQUIT, SIGXCPU};
constexpr int kIgnoredSignals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXFSZ};

template <size_t N>
bool In(const int (&set)[N], int signo) {
  for (int s : set) {
    if (s == signo) return true;
  }
  return false;
}

}  // namespace

std::string SignalText(int signo) {
  const char* abbrev = ::sigabbrev_np(signo);
  if (abbrev == nullptr) return "signal " + std::to_string(signo);
  return std::string("SIG") + abbrev;
}

sigset_t BlockDaemonSignals() {
  sigset_t read_set;
  sigemptyset(&read_set);
  sigaddset(&read_set, SIGHUP);
  for (int s : kStopSignals) sigaddset(&read_set, s);
  for (int s : kEndingSignals) sigaddset(&read_set, s);
  for (int s : kIgnoredSignals) sigaddset(&read_set, s);
  // SIGCHLD too, in every thread: the supervisor reads it from a signalfd of its own, which only
  // works while no thread can take the signal.
  sigset_t blocked = read_set;
  sigaddset(&blocked, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  return read_set;
}

namespace {
// The pipe the signal handler writes to: a handler can only reach process-wide state.
int signal_pipe_write = -1;

void OnSignal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(signal_pipe_write, &byte, 1);
  errno = saved;
}
}  // namespace

std::pair<int, utils::Error> OpenSignalPipe(const sigset_t& set) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {-1, utils::Error(std::string("pipe: ") + ::strerror(errno))};
  signal_pipe_write = fds[1];
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigfillset(&sa.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&set, s) == 1) ::sigaction(s, &sa, nullptr);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return {fds[0], utils::Error()};
}

DaemonControl::DaemonControl(const DaemonOptions& opts, std::shared_ptr<utils::Cron> cron,
                             ChildSupervisor* supervisor, DaemonState* state, Notifier* notifier)
    : opts_(opts), mainCron_(std::move(cron)), supervisor_(supervisor), state_(state), notifier_(notifier) {}

void DaemonControl::notify(const utils::Error& sent) {
  if (!sent) {
    notifyFailure_.clear();
    return;
  }
  if (sent.message() == notifyFailure_) return;
  notifyFailure_ = sent.message();
  Log->WarnTypef("", "通知服务管理器失败:%s", sent.message());
}

std::string DaemonControl::statusLine() const {
  if (scheduleList_.empty() && (missingReported_ || failedModTime_)) {
    return "no schedules: " + (failed_.reason.empty() ? std::string("the configuration file cannot be read") : failed_.reason);
  }
  utils::Time next;
  for (const std::shared_ptr<utils::CronSchedule>& s : scheduleList_) {
    const utils::Time t = s->nextT();
    if (!t.IsZero() && (next.IsZero() || t.Before(next))) next = t;
  }
  return ScheduleSummary(scheduleList_.size(), next);
}

int DaemonControl::Run(const std::string& path, int signal_fd) {
  using Clock = ReloadWait::Clock;
  constexpr Clock::duration kLookEvery = std::chrono::seconds(1);
  utils::FileWatch watch(path);
  // Looks at the file now; a change that was waiting to settle is looked at with it. A reload
  // announced to the service manager is followed by READY=1 once it is over.
  auto look_now = [&](bool forced) {
    seen_ = utils::SnapshotFile(path);
    wait_.Clear();
    look(path, forced);
    if (readyDue_) {
      notify(notifier_->Ready(statusLine()));
      readyDue_ = false;
    }
  };
  look_now(false);
  // Ready even when the first look failed: the daemon runs and keeps looking, and the status
  // says why nothing is loaded.
  if (notifier_ != nullptr) notify(notifier_->Ready(statusLine()));
  Clock::time_point next_look = Clock::now() + kLookEvery;
  std::vector<int> signals;
  for (;;) {
    const bool periodic = watch.NeedsPolling() || missingReported_ || (failedModTime_ && failed_.Retried());
    // Without a periodic look or a change waiting to settle, nothing wakes the thread but the
    // watch and the signals.
    std::optional<Clock::time_point> wake;
    if (periodic) wake = next_look;
    if (std::optional<Clock::time_point> settle = wait_.Due(); settle && (!wake || *settle < *wake)) wake = settle;
    int timeout = -1;
    if (wake) {
      const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
      timeout = left < 0 ? 0 : left > 1000 ? 1000 : static_cast<int>(left);
    }
    struct pollfd fds[2] = {{signal_fd, POLLIN, 0}, {watch.Fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    // Cannot wait on the descriptors: fall back to a look every second.
    const bool poll_failed = n < 0 && errno != EINTR;
    if (poll_failed) ::usleep(1000 * 1000);
    signals.clear();
    if (n > 0 && fds[0].revents != 0) {
      unsigned char buf[64];
      ssize_t got;
      while ((got = ::read(signal_fd, buf, sizeof(buf))) > 0) signals.insert(signals.end(), buf, buf + got);
    }
    bool hup = false;
    if (std::optional<int> stop_signal = onSignals(signals, &hup)) return stop(*stop_signal);
    const bool event = n > 0 && fds[1].revents != 0 && watch.ReadEvents();
    const Clock::time_point now = Clock::now();
    const bool due = poll_failed || (periodic && now >= next_look);
    if (due) {
      // The directory may be back after it was deleted or renamed away.
      watch.Rearm();
      next_look = now + kLookEvery;
    }
    if (hup) {
      Log->InfoTypef("", "收到SIGHUP, 重载配置文件");
      look_now(true);
      continue;
    }
    if (event) {
      if (!watch.Writing()) {
        // Closed after writing, renamed over, deleted, given another mode: look now.
        look_now(false);
        continue;
      }
      // Its writer still holds it: wait for the close, or for the file to settle.
      seen_ = utils::SnapshotFile(path);
      wait_.Changed(now, true);
    }
    const std::optional<Clock::time_point> settle = wait_.Due();
    if (!due && !(settle && now >= *settle)) continue;
    utils::FileSnapshot snap = utils::SnapshotFile(path);
    if (snap.exists && snap != seen_) {
      // Changed since the last look, unseen by the watch (a file system it cannot watch): let
      // the change settle first.
      seen_ = snap;
      wait_.Changed(now, watch.Writing());
    } else if (!settle || wait_.Ready(now, snap.ends_line)) {
      look_now(false);
    }
  }
}

std::optional<int> DaemonControl::onSignals(const std::vector<int>& signals, bool* reload) {
  for (int s : signals) {
    if (In(kStopSignals, s)) return s;
    if (In(kEndingSignals, s)) {
      Log->WarnTypef("", "收到%s, 退出", SignalText(s));
      ::signal(s, SIG_DFL);
      ::raise(s);  // unblocked in this thread: its default action ends the process here
      ::_exit(128 + s);
    }
    if (s == SIGHUP) {
      *reload = true;
    } else if (ignoredLogged_.insert(s).second) {
      Log->WarnTypef("", "收到%s, 此信号对本程序无意义, 忽略(以后不再提示)", SignalText(s));
    }
  }
  return std::nullopt;
}

int DaemonControl::stop(int signo) {
  const size_t running = supervisor_->Running();
  if (opts_.stop_jobs && running > 0) {
    Log->WarnTypef("", "收到%s, 停止启动任务, 结束%d个运行中的任务后退出", SignalText(signo), static_cast<int64_t>(running));
  } else {
    Log->WarnTypef("", "收到%s, 停止启动任务并退出", SignalText(signo));
  }
  if (notifier_ != nullptr) notify(notifier_->Stopping());
  mainCron_->StopSchedules(scheduleList_);
  supervisor_->Stop(opts_.stop_jobs);
  return 0;
}

void DaemonControl::loaded(const std::string&) {
  Log->InfoTypef("", "配置文件已加载:%d个任务, %d行无法使用", static_cast<int64_t>(scheduleList_.size()), lastRefused_);
  if (state_ == nullptr) return;
  auto table = std::make_shared<LineTable>();
  std::shared_ptr<const LineTable> old = state_->table.Get();
  table->lines.reserve(scheduleList_.size());
  for (const std::shared_ptr<utils::CronSchedule>& s : scheduleList_) {
    utils::CronLine l = s->line();
    LineEntry e;
    e.number = l.number;
    e.text = std::string(l.text);
    e.command = std::string(l.command);
    std::vector<std::string> words = utils::ParseCommandLine(l.command);
    if (!words.empty()) e.program = words[0];
    e.expression = std::string(l.text.substr(0, l.text.size() - l.command.size()));
    while (!e.expression.empty() && (e.expression.back() == ' ' || e.expression.back() == '\t')) e.expression.pop_back();
    // A line that stays keeps its counts.
    const LineEntry* before = old != nullptr ? old->Find(e.text) : nullptr;
    e.stats = before != nullptr ? before->stats : std::make_shared<LineStats>();
    e.schedule = s;
    table->lines.push_back(std::move(e));
  }
  for (size_t i = 0; i < table->lines.size(); ++i) table->by_text.emplace(table->lines[i].text, i);
  table->refused = lastRefused_;
  const int64_t now = utils::Now().UnixNano();
  table->loaded_unix_ns = now;
  state_->table.Set(std::move(table));
  state_->stats.loads.fetch_add(1);
  state_->stats.last_load_unix_ns.store(now);
  state_->stats.loaded_once.store(true);
  state_->stats.last_failure.Set(nullptr);
  // The previous table went with the Set (unless a listener thread still reads it): give its
  // pages back, as the load did with the old schedules'.
  old.reset();
  ::malloc_trim(0);
}

void DaemonControl::loadFailed(const std::string& reason) {
  if (state_ == nullptr) return;
  state_->stats.failed_loads.fetch_add(1);
  state_->stats.last_failure.Set(std::make_shared<const std::string>(reason));
}

void DaemonControl::look(const std::string& path, bool forced) {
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
  if (retry && !failed_.Retried()) return;
  if (!forced && !retry) Log->InfoTypef("", "配置文件发送改变, 重载配置文件");
  // The first load is announced by Run; later ones are reloads, with READY=1 again once done.
  const bool first = lastModTime_.IsZero() && !failedModTime_;
  if (notifier_ != nullptr && !first) {
    notify(notifier_->Reloading());
    readyDue_ = true;
  }
  auto [loaded_mtime, failure] = reloadCron(path);
  if (!failure) {
    lastModTime_ = loaded_mtime;
    failedModTime_.reset();
    failed_ = Failure();
    loaded(path);
    return;
  }
  if (!retry || *failure != failed_) {
    loadFailed(failure->reason);
    switch (failure->kind) {
      case Failure::kUnreadable:
        Log->WarnTypef("", "读取配置文件失败, 保留已加载的任务:%s", failure->reason);
        break;
      case Failure::kRefused:
        Log->WarnTypef("", "配置文件不安全, 拒绝加载, 保留已加载的任务:%s", failure->reason);
        break;
      case Failure::kTooLarge:
        Log->WarnTypef("", "配置文件过大, 拒绝加载, 保留已加载的任务:%s", failure->reason);
        break;
      case Failure::kNoMemory:
        Log->WarnTypef("", "加载配置文件时内存不足, 保留已加载的任务, 文件改变或收到SIGHUP时重试:%s", failure->reason);
        break;
      case Failure::kNoMemoryStopped:
        Log->WarnTypef("", "加载配置文件时内存不足, 旧任务已停止, 当前没有任务, 文件改变或收到SIGHUP时重试:%s",
                       failure->reason);
        break;
    }
  }
  // With no schedule left, the next look must load even a file whose time is the last load's.
  if (failure->kind == Failure::kNoMemoryStopped) lastModTime_ = utils::Time();
  failedModTime_ = mtime;
  failed_ = *failure;
}

std::pair<utils::Time, std::optional<DaemonControl::Failure>> DaemonControl::reloadCron(const std::string& path) {
  // Lists that grow with the file are mapped once large and returned whole when they go. glibc
  // would raise its threshold for mapping large blocks after the first one is freed, and later
  // lists would then land in the heap among the schedules; a fixed threshold keeps them apart.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The new schedules are armed only once the whole file has been read, and until then the old
  // ones run. With none running, each line becomes its schedule as it is read, and the file's
  // text is never held. With schedules running, the file's lines are kept whole until the read
  // has succeeded, then the old schedules go, then the new ones are made: at no moment are both
  // sets of schedules held. A line that cannot become a schedule is kept for the report.
  struct Refusal {
    std::string line;
    std::string reason;  // the parser's message; empty for a line that did not cut
  };
  std::vector<Refusal> refusals;
  ChildSupervisor* supervisor = supervisor_;
  const bool streaming = scheduleList_.empty();
  const int today = utils::Now().Day();
  std::string tidied;
  int64_t last_line = 0;
  std::optional<utils::CronLineLoad> load;
  ConfigText text;
  auto make = [&](int64_t number, std::string_view bytes) {
    const ConfigLine line = CutConfigLine(number, bytes, today, &tidied);
    if (!line.cut()) {
      refusals.push_back({std::string(line.text), std::string()});
    } else if (utils::Error err = load->Add(line.ForCron())) {
      refusals.push_back({std::string(line.text), err.message()});
    }
    last_line = number;
  };
  auto drop = [&] {
    load.reset();
    text = ConfigText();
    refusals = {};
    ::malloc_trim(0);
  };
  utils::TrustedRead read;
  try {
    load.emplace(mainCron_->StartLines([supervisor](const utils::CronLine& line) { supervisor->Launch(line); }));
    if (streaming) {
      read = ReadConfigLines(path, make);
    } else {
      text.Reserve(path);
      read = ReadConfigLines(path, [&](int64_t number, std::string_view bytes) {
        text.Add(number, bytes);
        last_line = number;
      });
    }
  } catch (const std::bad_alloc&) {
    // Nothing has been stopped yet: give the room back and keep the schedules that run.
    drop();
    return {read.mtime, Failure{Failure::kNoMemory, "out of memory after line " + std::to_string(last_line)}};
  }
  std::optional<Failure> failure;
  if (read.refused) {
    failure = Failure{Failure::kRefused, read.refused.message()};
  } else if (read.too_large) {
    failure = Failure{Failure::kTooLarge, read.too_large.message()};
  } else if (read.err) {
    failure = Failure{Failure::kUnreadable, read.err.message()};
  }
  if (failure) {
    // What the partial read made was never armed: it goes, and the schedules that run stay.
    drop();
    return {read.mtime, failure};
  }
  mainCron_->StopSchedules(scheduleList_);
  scheduleList_.clear();
  const size_t count = streaming ? load->size() : text.numbers.size();
  try {
    if (!streaming) {
      ::malloc_trim(0);  // the old schedules' room, for the new ones
      text.ForEach(make);
      text = ConfigText();
    }
    scheduleList_ = load->Arm();
  } catch (const std::bad_alloc&) {
    // The old schedules are stopped, and the new ones are only armed all at once.
    scheduleList_.clear();
    drop();
    return {read.mtime,
            Failure{Failure::kNoMemoryStopped, "out of memory making " + std::to_string(count) + " schedules"}};
  }
  load.reset();
  lastRefused_ = static_cast<int64_t>(refusals.size());
  try {
    for (const Refusal& r : refusals) {
      if (r.reason.empty()) {
        Log->WarnTypef("", utils::kCronLineCutFailed, r.line);
      } else {
        Log->WarnTypef("", utils::kCronLineAddFailed, r.line, r.reason);
      }
    }
  } catch (const std::bad_alloc&) {
    // The load is in force; only its report is short.
  }
  refusals = {};
  // The old schedules and the lists of the load leave freed heap behind; give whole free pages
  // back so the daemon's size follows its schedules, not the largest file it ever read.
  ::malloc_trim(0);
  return {read.mtime, std::nullopt};
}

}  // namespace jobrunner
