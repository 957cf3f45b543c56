#include "daemon/daemon_child_supervisor.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "daemon/daemon_overlap.h"
#include "utils/utils_execcmd.h"
#include "utils/utils_logger.h"

namespace jobrunner {

using utils::Log;
using Clock = std::chrono::steady_clock;

std::string SecondsText(std::chrono::nanoseconds d) {
  const int64_t tenths = d.count() / 100000000;
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%lld.%llds", static_cast<long long>(tenths / 10),
                static_cast<long long>(tenths % 10));
  return buf;
}

ChildSupervisor::ChildSupervisor(Settings settings) : settings_(std::move(settings)) {}

ChildSupervisor::~ChildSupervisor() {
  Stop(false);
  if (event_fd_ >= 0) ::close(event_fd_);
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

utils::Error ChildSupervisor::Start() {
  auto [sfd, err] = utils::OpenChildSignalFd();
  if (err) return err;
  signal_fd_ = sfd;
  event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd_ < 0) return utils::Error(std::string("eventfd: ") + ::strerror(errno));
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
    queue_.push_back(Request{std::string(line.text), std::string(line.command), line.number});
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
  bool stop_seen = false;
  std::optional<SteadyTime> give_up;  // with end_jobs: when the stop stops waiting
  std::vector<Request> batch;
  for (;;) {
    struct pollfd fds[2] = {{event_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    int timeout = pollTimeoutMs(Clock::now());
    if (give_up) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*give_up - Clock::now()).count() + 1;
      if (left < 0) left = 0;
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) ::usleep(10 * 1000);  // cannot wait: do not spin
    // Reap first, so that a run that has just ended no longer counts for the firings below.
    if (n > 0 && fds[1].revents != 0) utils::DrainSignalFd(signal_fd_);
    reaper_.Sweep();
    orphans_.store(reaper_.OrphansReaped());
    if (n > 0 && fds[0].revents != 0) {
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
    for (const Request& req : batch) {
      if (stop_seen) break;
      launch(req);
    }
    batch.clear();
    fireTimers(Clock::now());
    if (stop_seen && (runs_.empty() || Clock::now() >= *give_up)) return;
  }
}

void ChildSupervisor::launch(const Request& req) {
  const SteadyTime now = Clock::now();
  LineRuns& line = lines_[req.text];
  switch (Decide(settings_.overlap, line.running > 0)) {
    case OnFiring::kSkip:
      if (line.skipped_while != line.newest) {
        line.skipped_while = line.newest;
        line.skipped = 0;
      }
      if (line.skipped++ == 0) {
        Log->WarnTypef("", "第%d行的上一次运行(pid %d)尚未结束, 跳过本次启动:%s", req.number,
                       static_cast<int64_t>(line.newest), req.command);
      }
      return;
    case OnFiring::kReplace:
      for (auto& [pid, run] : runs_) {
        if (run.ending || run.key != req.text) continue;
        Log->WarnTypef("", "第%d行的上一次运行(pid %d)尚未结束, 结束其进程组并启动新的运行:%s", req.number,
                       static_cast<int64_t>(pid), req.command);
        endRun(pid, &run, now);
      }
      break;
    case OnFiring::kStart:
      break;
  }
  auto [pid, err] = utils::ExecCommand(req.command).Start(settings_.own_groups);
  if (err) {
    Log->WarnTypef("", "执行:%s, 异常:%s", req.command, err.message());
    if (line.alive == 0) lines_.erase(req.text);
    return;
  }
  reaper_.Register(pid, [this, pid](int status) { onExit(pid, status); });
  Run& run = runs_[pid];
  run.id = next_run_id_++;
  run.key = req.text;
  run.command = req.command;
  run.number = req.number;
  run.started = now;
  line.alive++;
  line.running++;
  line.newest = pid;
  running_.fetch_add(1);
  if (settings_.timeout) timers_.push(Timer{now + *settings_.timeout, pid, run.id, TimerKind::kTimeLimit});
}

void ChildSupervisor::onExit(pid_t pid, int status) {
  auto it = runs_.find(pid);
  if (it == runs_.end()) return;
  Run run = std::move(it->second);
  runs_.erase(it);
  running_.fetch_sub(1);
  utils::Error err = utils::ExitStatusError(status);
  if (err) Log->WarnTypef("", "执行:%s, 异常:%s", run.command, err.message());
  auto lit = lines_.find(run.key);
  if (lit == lines_.end()) return;
  LineRuns& line = lit->second;
  line.alive--;
  if (!run.ending) line.running--;
  if (line.skipped_while == pid && line.skipped > 0) {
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
