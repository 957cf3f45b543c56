#include "daemon/daemon_child_supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "daemon/daemon_overlap.h"
#include "utils/utils_execcmd.h"
#include "utils/utils_logger.h"
#include "utils/utils_runtime.h"
#include "utils/utils_time.h"

namespace jobrunner {

using utils::Log;
using Clock = std::chrono::steady_clock;

namespace {

// The epoll data of the two descriptors that are not output pipes.
constexpr uint64_t kEventTag = UINT64_MAX;
constexpr uint64_t kSignalTag = UINT64_MAX - 1;
// Bytes read from one pipe per turn of the loop, so that one chatty job cannot starve the others.
constexpr size_t kReadSlice = 16 * 1024;

int64_t UnixNowNs() { return utils::Now().UnixNano(); }

// "exit status 0", "exit status 3", "signal: killed": how a run ended, as its end record says.
std::string EndText(int status) {
  utils::Error err = utils::ExitStatusError(status);
  return err ? err.message() : "exit status 0";
}

}  // namespace

std::string SecondsText(std::chrono::nanoseconds d) {
  const int64_t ms = d.count() / 1000000;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%lld.%03llds", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return buf;
}

ChildSupervisor::ChildSupervisor(Settings settings) : settings_(std::move(settings)) {}

ChildSupervisor::~ChildSupervisor() {
  Stop(false);
  for (auto& [fd, out] : outputs_) ::close(fd);
  if (event_fd_ >= 0) ::close(event_fd_);
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

utils::Error ChildSupervisor::Start() {
  auto [sfd, err] = utils::OpenChildSignalFd();
  if (err) return err;
  signal_fd_ = sfd;
  event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd_ < 0) return utils::Error(std::string("eventfd: ") + ::strerror(errno));
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return utils::Error(std::string("epoll: ") + ::strerror(errno));
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kEventTag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev) != 0) {
    return utils::Error(std::string("epoll: ") + ::strerror(errno));
  }
  ev.data.u64 = kSignalTag;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev) != 0) {
    return utils::Error(std::string("epoll: ") + ::strerror(errno));
  }
  if (utils::Error err = spawner_.Start(settings_.spawn_helpers)) return err;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    return utils::Error(std::string("cannot start the child supervisor: ") + e.what());
  }
  return utils::Error();
}

void ChildSupervisor::Launch(const utils::CronLine& line) {
  bool wake;
  {
    utils::MutexLock l(&mu_);
    if (stopping_) return;
    wake = queue_.empty();
    queue_.push_back(Request{std::string(line.text), std::string(line.command), line.number, line.due_unix});
  }
  // One wake-up per batch: the thread takes the whole queue when it wakes.
  if (wake) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof(one));
  }
}

void ChildSupervisor::Stop(bool end_jobs) {
  {
    utils::MutexLock l(&mu_);
    if (joined_) return;
    joined_ = true;
    stopping_ = true;
    end_jobs_ = end_jobs;
  }
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof(one));
  thread_.join();
}

int ChildSupervisor::pollTimeoutMs(SteadyTime now) const {
  if (timers_.empty()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timers_.top().at - now).count() + 1;
  if (left < 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

void ChildSupervisor::loop() {
  utils::NameCurrentThread("supervisor");
  bool stop_seen = false;
  std::optional<SteadyTime> give_up;  // with end_jobs: when the stop stops waiting
  std::vector<Request> batch;
  std::vector<int> turn;
  struct epoll_event events[64];
  for (;;) {
    int timeout = pollTimeoutMs(Clock::now());
    if (give_up) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*give_up - Clock::now()).count() + 1;
      if (left < 0) left = 0;
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    // Pipes with more to read than one slice are read again at once, after the others had a turn.
    if (!readableAgain_.empty()) timeout = 0;
    int n = ::epoll_wait(epoll_fd_, events, 64, timeout);
    if (n < 0 && errno != EINTR) ::usleep(10 * 1000);  // cannot wait: do not spin
    bool signalled = false, woken = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kSignalTag) {
        signalled = true;
      } else if (events[i].data.u64 == kEventTag) {
        woken = true;
      } else {
        readableAgain_.push_back(static_cast<int>(events[i].data.u64));
      }
    }
    // Output first: what a child wrote before it ended is logged before its end.
    turn.clear();
    turn.swap(readableAgain_);
    for (int fd : turn) {
      if (outputs_.count(fd) != 0) readOutput(fd);
    }
    // Reap next, so that a run that has just ended no longer counts for the firings below. A
    // child that ends after the sweep leaves SIGCHLD pending, so the next wait returns at once.
    if (signalled) {
      utils::DrainSignalFd(signal_fd_);
      reaper_.Sweep();
      orphans_.store(reaper_.OrphansReaped());
    }
    if (woken) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(event_fd_, &count, sizeof(count));
    }
    bool end_jobs = false;
    {
      utils::MutexLock l(&mu_);
      batch.swap(queue_);
      if (stopping_ && !stop_seen) {
        stop_seen = true;
        end_jobs = end_jobs_;
        if (!end_jobs) return;  // the children are left to run
      }
    }
    const SteadyTime now = Clock::now();
    if (end_jobs) {
      // Requests that came in before the stop are not launched: the daemon is stopping.
      batch.clear();
      for (auto& [pid, run] : runs_) {
        if (!run.ending) endRun(pid, &run, now);
      }
      give_up = now + settings_.kill_grace + std::chrono::seconds(1);
    }
    if (!stop_seen) launchBatch(batch);
    batch.clear();
    fireTimers(Clock::now());
    if (stop_seen && (runs_.empty() || Clock::now() >= *give_up)) return;
  }
}

bool ChildSupervisor::makeOutputPipes(int read_fds[2], int write_fds[2]) {
  read_fds[0] = read_fds[1] = write_fds[0] = write_fds[1] = -1;
  for (int i = 0; i < 2; ++i) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      for (int j = 0; j < i; ++j) {
        ::close(read_fds[j]);
        ::close(write_fds[j]);
      }
      read_fds[0] = read_fds[1] = write_fds[0] = write_fds[1] = -1;
      return false;
    }
    // The daemon's end never blocks; the child's end is left as the child expects it.
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    read_fds[i] = p[0];
    write_fds[i] = p[1];
  }
  return true;
}

void ChildSupervisor::launchBatch(const std::vector<Request>& batch) {
  // The overlap rule is applied in order, and a group is cut before a line that is in it already
  // (under skip or replace its fate depends on whether the launch before it started); the
  // children of a group are then started together, and what they became recorded in order.
  const bool by_line = settings_.overlap != OverlapPolicy::kAllow;
  std::unordered_set<std::string_view> keys;  // the lines of the group, under skip or replace
  for (size_t i = 0; i < batch.size();) {
    launching_.clear();
    keys.clear();
    for (; i < batch.size(); ++i) {
      const Request& req = batch[i];
      if (by_line && !keys.insert(req.text).second) break;
      prepare(req);
    }
    spawner_.ForEach(launching_.size(), [this](size_t k) { spawn(&launching_[k]); });
    for (Launching& l : launching_) finish(&l);
    // A line whose launches all failed keeps no entry.
    for (const Launching& l : launching_) {
      if (!l.err) continue;
      auto it = lines_.find(l.req->text);
      if (it != lines_.end() && it->second.alive == 0) lines_.erase(it);
    }
  }
  launching_.clear();
}

void ChildSupervisor::prepare(const Request& req) {
  const SteadyTime now = Clock::now();
  std::shared_ptr<LineStats> stats;
  if (settings_.state != nullptr) {
    std::shared_ptr<const LineTable> table = settings_.state->table.Get();
    if (table != nullptr) {
      if (const LineEntry* e = table->Find(req.text)) stats = e->stats;
    }
  }
  LineRuns& line = lines_[req.text];
  switch (Decide(settings_.overlap, line.running > 0)) {
    case OnFiring::kSkip:
      if (line.skipped_while != line.newest) {
        line.skipped_while = line.newest;
        line.skipped = 0;
      }
      if (stats) stats->skipped.fetch_add(1);
      if (line.skipped++ == 0) {
        const utils::LogFields fields{.event = "skip", .line = req.number, .pid = line.newest};
        utils::LogFieldsScope scope(fields);
        Log->WarnTypef("", "第%d行的上一次运行(pid %d)尚未结束, 跳过本次启动:%s", req.number,
                       static_cast<int64_t>(line.newest), req.command);
      }
      return;
    case OnFiring::kReplace:
      for (auto& [pid, run] : runs_) {
        if (run.ending || run.key != req.text) continue;
        const utils::LogFields fields{.event = "replace", .line = req.number, .program = run.program, .pid = pid};
        utils::LogFieldsScope scope(fields);
        Log->WarnTypef("", "第%d行的上一次运行(pid %d)尚未结束, 结束其进程组并启动新的运行:%s", req.number,
                       static_cast<int64_t>(pid), req.command);
        endRun(pid, &run, now);
      }
      break;
    case OnFiring::kStart:
      break;
  }
  Launching& l = launching_.emplace_back();
  l.req = &req;
  l.stats = std::move(stats);
  l.cmd = utils::ExecCommand(req.command);
  l.options.own_group = settings_.own_groups;
  // Without pipes the job still runs, its output discarded as by default: better than no run.
  if (settings_.job_output == JobOutput::kLog && !l.cmd.err && makeOutputPipes(l.read_fds, l.write_fds)) {
    l.options.stdout_fd = l.write_fds[0];
    l.options.stderr_fd = l.write_fds[1];
  }
}

void ChildSupervisor::spawn(Launching* l) {
  pid_t pid = -1;
  utils::Error err;
  try {
    std::tie(pid, err) = l->cmd.Start(l->options);
  } catch (const std::bad_alloc&) {
    // On a helper thread nobody could catch it; the launch fails as any other that cannot start.
    err = utils::Error("exec: out of memory");
  }
  l->started = Clock::now();
  l->started_unix_ns = UnixNowNs();
  for (int& fd : l->write_fds) {
    if (fd >= 0) ::close(fd);  // or end-of-file never comes
    fd = -1;
  }
  l->pid = pid;
  l->err = std::move(err);
}

void ChildSupervisor::finish(Launching* l) {
  const Request& req = *l->req;
  const std::shared_ptr<LineStats>& stats = l->stats;
  const utils::Command& cmd = l->cmd;
  const pid_t pid = l->pid;
  const int64_t now_ns = l->started_unix_ns;
  if (settings_.state != nullptr && req.due_unix > 0) {
    const int64_t late = now_ns - req.due_unix * 1000000000;
    settings_.state->stats.lateness.Observe(kLatenessBuckets, late < 0 ? 0 : late);
  }
  if (l->err) {
    for (int fd : l->read_fds) {
      if (fd >= 0) ::close(fd);
    }
    if (stats) {
      stats->start_failures.fetch_add(1);
      stats->last_start_unix_ns.store(now_ns);
      stats->last_end_unix_ns.store(now_ns);
      stats->last_result.store(static_cast<int32_t>(RunResult::kStartFailed));
    }
    if (settings_.log_runs & kLogFailures) {
      const utils::LogFields fields{.event = "failure", .line = req.number,
                                    .program = cmd.args.empty() ? std::string_view() : cmd.args[0],
                                    .status = l->err.message()};
      utils::LogFieldsScope scope(fields);
      Log->WarnTypef("", "执行:%s, 异常:%s", req.command, l->err.message());
    }
    return;
  }
  LineRuns& line = lines_[req.text];
  reaper_.Register(pid, [this, pid](int status) { onExit(pid, status); });
  Run& run = runs_[pid];
  run.id = next_run_id_++;
  run.key = req.text;
  run.command = req.command;
  run.program = cmd.args.empty() ? std::string() : cmd.args[0];
  run.number = req.number;
  run.started = l->started;
  run.started_unix_ns = now_ns;
  run.stats = stats;
  line.alive++;
  line.running++;
  line.newest = pid;
  running_.fetch_add(1);
  if (stats) {
    stats->launches.fetch_add(1);
    stats->running.fetch_add(1);
    stats->last_start_unix_ns.store(now_ns);
  }
  if (settings_.log_runs & kLogStarts) {
    const utils::LogFields fields{.event = "start", .line = req.number, .program = run.program, .pid = pid};
    utils::LogFieldsScope scope(fields);
    Log->InfoTypef("", "启动:第%d行, pid %d:%s", req.number, static_cast<int64_t>(pid), req.command);
  }
  if (settings_.timeout) timers_.push(Timer{l->started + *settings_.timeout, pid, run.id, TimerKind::kTimeLimit});
  if (l->read_fds[0] >= 0) {
    auto logged = std::make_shared<uint64_t>(0);
    auto dropped = std::make_shared<uint64_t>(0);
    auto open_pipes = std::make_shared<int>(2);
    const std::string program = cmd.args.empty() ? std::string() : cmd.args[0];
    for (int i = 0; i < 2; ++i) {
      Output& out = outputs_[l->read_fds[i]];
      out.pid = pid;
      out.number = req.number;
      out.program = program;
      out.is_stderr = i == 1;
      out.logged = logged;
      out.dropped = dropped;
      out.open_pipes = open_pipes;
      struct epoll_event ev = {};
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<uint64_t>(l->read_fds[i]);
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, l->read_fds[i], &ev) != 0) closeOutput(l->read_fds[i]);
    }
  }
}

void ChildSupervisor::readOutput(int fd) {
  char buf[kReadSlice];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) {
    closeOutput(fd);
    return;
  }
  Output& out = outputs_[fd];
  std::string_view data(buf, static_cast<size_t>(n));
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view piece = data.substr(0, nl);
    const size_t room = kMaxOutputLine - out.partial.size();
    if (piece.size() <= room) {
      out.partial.append(piece);
    } else {
      out.partial.append(piece.substr(0, room));
      out.partial_cut += piece.size() - room;
    }
    if (nl == std::string_view::npos) break;
    logOutputLine(out, out.partial, out.partial_cut);
    out.partial.clear();
    out.partial_cut = 0;
    data.remove_prefix(nl + 1);
  }
  // A full slice may mean more is waiting: come back after the others had their turn.
  if (static_cast<size_t>(n) == sizeof(buf)) readableAgain_.push_back(fd);
}

void ChildSupervisor::logOutputLine(Output& out, std::string_view line, uint64_t cut) {
  // A line ended by CR LF, as some programs write, ends at the CR.
  if (cut == 0 && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  const uint64_t size = line.size() + cut;
  if (*out.logged >= kMaxRunOutput) {
    *out.dropped += size + 1;
    return;
  }
  *out.logged += size + 1;
  const char* stream = out.is_stderr ? "stderr" : "stdout";
  const utils::LogFields fields{.event = "output", .line = out.number, .program = out.program, .pid = out.pid,
                                .stream = stream};
  utils::LogFieldsScope scope(fields);
  std::string text(line);
  if (cut > 0) text += "…[" + std::to_string(cut) + "字节被截断]";
  if (out.is_stderr) {
    Log->WarnTypef("", "第%d行 %s(pid %d) %s:%s", out.number, out.program, static_cast<int64_t>(out.pid), stream, text);
  } else {
    Log->InfoTypef("", "第%d行 %s(pid %d) %s:%s", out.number, out.program, static_cast<int64_t>(out.pid), stream, text);
  }
}

void ChildSupervisor::closeOutput(int fd) {
  auto it = outputs_.find(fd);
  if (it == outputs_.end()) return;
  Output& out = it->second;
  // A last line without a newline is still a line.
  if (!out.partial.empty() || out.partial_cut > 0) logOutputLine(out, out.partial, out.partial_cut);
  if (--*out.open_pipes == 0 && *out.dropped > 0) {
    const utils::LogFields fields{.event = "output", .line = out.number, .program = out.program, .pid = out.pid};
    utils::LogFieldsScope scope(fields);
    Log->WarnTypef("", "第%d行 %s(pid %d)的输出超过%d字节, 其余%d字节未记录", out.number, out.program,
                   static_cast<int64_t>(out.pid), static_cast<int64_t>(kMaxRunOutput),
                   static_cast<int64_t>(*out.dropped));
  }
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  outputs_.erase(it);
}

void ChildSupervisor::onExit(pid_t pid, int status) {
  auto it = runs_.find(pid);
  if (it == runs_.end()) return;
  Run run = std::move(it->second);
  runs_.erase(it);
  // Counted as ended only once everything about the run is logged and counted.
  struct Ended {
    std::atomic<size_t>* running;
    ~Ended() { running->fetch_sub(1); }
  } ended{&running_};
  // What the child wrote just before it ended is logged before its end.
  for (auto& [fd, out] : outputs_) {
    if (out.pid == pid) readableAgain_.push_back(fd);
  }
  const SteadyTime now = Clock::now();
  const int64_t now_ns = UnixNowNs();
  if (run.stats) {
    LineStats& s = *run.stats;
    s.running.fetch_sub(1);
    s.last_end_unix_ns.store(now_ns);
    if (WIFSIGNALED(status)) {
      s.signal_failures.fetch_add(1);
      s.last_status.store(WTERMSIG(status));
      s.last_result.store(static_cast<int32_t>(RunResult::kSignaled));
    } else {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
      if (code != 0) s.exit_failures.fetch_add(1);
      s.last_status.store(code);
      s.last_result.store(static_cast<int32_t>(RunResult::kExited));
    }
    s.durations.Observe(kDurationBuckets, std::chrono::duration_cast<std::chrono::nanoseconds>(now - run.started).count());
  }
  const std::string end_text = EndText(status);
  utils::LogFields fields{.event = "end", .line = run.number, .program = run.program, .pid = pid,
                          .status = end_text, .exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                          .duration_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - run.started).count()};
  if (settings_.log_runs & kLogEnds) {
    utils::LogFieldsScope scope(fields);
    Log->InfoTypef("", "结束:第%d行, pid %d, %s, 用时%s:%s", run.number, static_cast<int64_t>(pid), EndText(status),
                   SecondsText(now - run.started), run.command);
  }
  utils::Error err = utils::ExitStatusError(status);
  if (err && (settings_.log_runs & kLogFailures)) {
    fields.event = "failure";
    utils::LogFieldsScope scope(fields);
    Log->WarnTypef("", "执行:%s, 异常:%s", run.command, err.message());
  }
  auto lit = lines_.find(run.key);
  if (lit == lines_.end()) return;
  LineRuns& line = lit->second;
  line.alive--;
  if (!run.ending) line.running--;
  if (line.skipped_while == pid && line.skipped > 0) {
    fields.event = "skipped";
    utils::LogFieldsScope scope(fields);
    Log->WarnTypef("", "第%d行的运行(pid %d)已结束, 其间跳过了%d次启动:%s", run.number, static_cast<int64_t>(pid),
                   line.skipped, run.command);
    line.skipped = 0;
    line.skipped_while = 0;
  }
  if (line.alive == 0) lines_.erase(lit);
}

void ChildSupervisor::endRun(pid_t pid, Run* run, SteadyTime now) {
  if (run->ending) return;
  run->ending = true;
  auto lit = lines_.find(run->key);
  if (lit != lines_.end()) lit->second.running--;
  // The pid is not reaped yet (it is in the table), so neither it nor its group id can have
  // been reused.
  ::kill(settings_.own_groups ? -pid : pid, SIGTERM);
  run->kill_at = now + settings_.kill_grace;
  timers_.push(Timer{*run->kill_at, pid, run->id, TimerKind::kKill});
}

void ChildSupervisor::fireTimers(SteadyTime now) {
  while (!timers_.empty() && timers_.top().at <= now) {
    Timer t = timers_.top();
    timers_.pop();
    auto it = runs_.find(t.pid);
    if (it == runs_.end() || it->second.id != t.run_id) continue;  // reaped already
    Run& run = it->second;
    const utils::LogFields fields{.event = t.kind == TimerKind::kTimeLimit ? "timeout" : "kill", .line = run.number,
                                  .program = run.program, .pid = t.pid};
    utils::LogFieldsScope scope(fields);
    if (t.kind == TimerKind::kTimeLimit) {
      if (run.ending) continue;
      Log->WarnTypef("", "第%d行的任务(pid %d)已运行%s, 超过时限, 结束其进程组:%s", run.number,
                     static_cast<int64_t>(t.pid), SecondsText(now - run.started), run.command);
      endRun(t.pid, &run, now);
    } else {
      Log->WarnTypef("", "第%d行的任务(pid %d)在SIGTERM后%s仍未结束, 强制结束其进程组:%s", run.number,
                     static_cast<int64_t>(t.pid), SecondsText(settings_.kill_grace), run.command);
      ::kill(settings_.own_groups ? -t.pid : t.pid, SIGKILL);
    }
  }
}

}  // namespace jobrunner
