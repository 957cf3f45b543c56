// ChildSupervisor with real children: the overlap policies, the time limit, the stop, and the
// failures it logs. Each test waits for what its children record or for the log line it expects.
#include "daemon/daemon_child_supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "daemon/daemon_overlap.h"
#include "tests/helpers/daemon_test_support.h"
#include "tests/helpers/test_support.h"

namespace jobrunner {
namespace {

using daemon_test::Count;
using daemon_test::ReadAll;
using test_support::WaitUntil;

// The supervisor reads SIGCHLD from a signalfd, which needs it blocked in every thread: block it
// here, before main and so before any thread starts.
const bool sigchld_blocked = [] {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGCHLD);
  return pthread_sigmask(SIG_BLOCK, &s, nullptr) == 0;
}();

TEST(OverlapTest, DecideTable) {
  struct Case {
    OverlapPolicy policy;
    bool running;
    OnFiring want;
  } cases[] = {
      {OverlapPolicy::kAllow, false, OnFiring::kStart},   {OverlapPolicy::kAllow, true, OnFiring::kStart},
      {OverlapPolicy::kSkip, false, OnFiring::kStart},    {OverlapPolicy::kSkip, true, OnFiring::kSkip},
      {OverlapPolicy::kReplace, false, OnFiring::kStart}, {OverlapPolicy::kReplace, true, OnFiring::kReplace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decide(c.policy, c.running), c.want) << static_cast<int>(c.policy) << " " << c.running;
  }
}

// A scratch directory with scripts, the supervisor's log on standard error captured into a file
// for the length of the test.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sigchld_blocked);
    ASSERT_TRUE(dir_.ok());
    log_ = dir_.Path("log");
    record_ = dir_.Path("record");
    // Appending, so that a test may empty the file between cases.
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    saved_stderr_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  void TearDown() override {
    supervisor_.reset();
    if (saved_stderr_ >= 0) {
      ::dup2(saved_stderr_, 2);
      ::close(saved_stderr_);
    }
  }

  // Writes an executable shell script `name` with `body`; returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_.Path(name);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  void StartSupervisor(ChildSupervisor::Settings settings) {
    supervisor_ = std::make_unique<ChildSupervisor>(settings);
    ASSERT_FALSE(supervisor_->Start());
  }

  // Fires the line `text` whose command is `command`.
  void Fire(const std::string& text, const std::string& command, int64_t number = 7) {
    supervisor_->Launch(utils::CronLine{text, command, number});
  }

  size_t Recorded(const std::string& what) const { return Count(ReadAll(record_), what); }
  std::string Log() const { return ReadAll(log_); }
  bool LogHas(const std::string& part) const { return Log().find(part) != std::string::npos; }

  test_support::ScratchDir dir_{"daemon_child_supervisor"};
  std::string log_, record_;
  int saved_stderr_ = -1;
  std::unique_ptr<ChildSupervisor> supervisor_;
};

// One job that runs longer than the time between its firings, fired three times, under each
// policy. The job records its start and, when asked to stop, its SIGTERM.
TEST_F(SupervisorTest, OverlapPoliciesAgainstAJobLongerThanItsInterval) {
  struct Case {
    OverlapPolicy policy;
    size_t starts;  // after three firings
    size_t terms;   // runs ended by the policy
  } cases[] = {
      {OverlapPolicy::kAllow, 3, 0},
      {OverlapPolicy::kSkip, 1, 0},
      {OverlapPolicy::kReplace, 3, 2},
  };
  const std::string job = Script("job.sh",
                                 "trap 'echo term >> " + record_ + "; exit 0' TERM\n"
                                 "echo start >> " + record_ + "\n"
                                 "sleep 30 & wait\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    std::ofstream(record_, std::ios::trunc).flush();
    std::ofstream(log_, std::ios::trunc).flush();
    StartSupervisor({c.policy, std::nullopt, std::chrono::seconds(10), c.policy == OverlapPolicy::kReplace});
    const std::string line = "0-59 " + job;
    const std::string marker = Script("marker.sh", "echo marker >> " + record_ + "\n");
    for (int firing = 1; firing <= 3; ++firing) {
      Fire(line, job);
      // Each firing has had its effect before the next one comes: the supervisor takes firings
      // in order, so once a marker line fired after it has run, this one has been decided.
      // A line of its own each time, or skip would hold back a marker whose last run is not yet
      // reaped.
      const std::string marker_command = marker + " " + std::to_string(firing);
      Fire("0-59 " + marker_command, marker_command);
      ASSERT_TRUE(WaitUntil([&] { return Recorded("marker") == static_cast<size_t>(firing); })) << Log();
      if (c.policy != OverlapPolicy::kSkip || firing == 1) {
        ASSERT_TRUE(WaitUntil([&] { return Recorded("start") == static_cast<size_t>(firing); })) << Log();
      }
    }
    if (c.policy == OverlapPolicy::kReplace) {
      ASSERT_TRUE(WaitUntil([&] { return Recorded("term") == c.terms; })) << Log();
      EXPECT_EQ(Count(Log(), "尚未结束, 结束其进程组并启动新的运行:" + job + "\n"), 2u) << Log();
    }
    EXPECT_EQ(Recorded("start"), c.starts);
    EXPECT_EQ(Recorded("term"), c.terms);
    if (c.policy == OverlapPolicy::kSkip) {
      // The first skip of a run is logged; the count comes when the run ends.
      EXPECT_EQ(Count(Log(), "跳过本次启动"), 1u) << Log();
      // A marker may be in the count until it is reaped.
      EXPECT_TRUE(WaitUntil([&] { return supervisor_->Running() == 1u; })) << supervisor_->Running();
      supervisor_->Stop(true);
      EXPECT_TRUE(LogHas("第7行的运行(pid ")) << Log();
      EXPECT_TRUE(LogHas("其间跳过了2次启动:" + job)) << Log();
    } else {
      // A child is counted once its start is recorded, which may come just after it wrote its
      // line; a marker is counted until it is reaped.
      EXPECT_TRUE(WaitUntil([&] { return supervisor_->Running() == c.starts - c.terms; })) << supervisor_->Running();
      supervisor_->Stop(true);
    }
    EXPECT_EQ(supervisor_->Running(), 0u);
  }
}

// A firing of another line, or of the same command on another line, is not held back by skip.
TEST_F(SupervisorTest, SkipHoldsBackOnlyTheSameLineText) {
  const std::string job = Script("job.sh", "echo start >> " + record_ + "\nsleep 30\n");
  StartSupervisor({OverlapPolicy::kSkip, std::nullopt, std::chrono::seconds(1), true});
  Fire("0-59 " + job, job);
  Fire("*/2 " + job, job);
  ASSERT_TRUE(WaitUntil([&] { return Recorded("start") == 2; })) << Log();
  EXPECT_FALSE(LogHas("跳过")) << Log();
  supervisor_->Stop(true);
}

// A burst of firings starts on the supervisor's thread and its helpers at once: every line once,
// and under skip a line fired again within the burst still starts only once.
TEST_F(SupervisorTest, ABurstStartsEveryLineOnce) {
  const std::string quick = Script("quick.sh", "echo \"quick $1\" >> " + record_ + "\n");
  const std::string slow = Script("slow.sh", "echo slow >> " + record_ + "\nsleep 30\n");
  ChildSupervisor::Settings settings{OverlapPolicy::kSkip, std::nullopt, std::chrono::seconds(1), true};
  settings.spawn_helpers = 3;
  StartSupervisor(settings);
  constexpr int kLines = 60;
  for (int i = 0; i < kLines; ++i) {
    const std::string command = quick + " " + std::to_string(i);
    Fire("0 " + command, command, i + 1);
    if (i % 10 == 0) Fire("0 " + slow, slow, 100);
  }
  ASSERT_TRUE(WaitUntil([&] { return Recorded("quick ") == static_cast<size_t>(kLines); })) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Recorded("slow") == 1u; })) << Log();
  const std::string record = ReadAll(record_);
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(Count(record, "quick " + std::to_string(i) + "\n"), 1u) << i;
  EXPECT_EQ(Count(Log(), "跳过本次启动"), 1u) << Log();
  EXPECT_FALSE(LogHas("异常")) << Log();
  supervisor_->Stop(true);
  EXPECT_EQ(Recorded("slow"), 1u);
}

// The time limit ends the whole process group: a job that ignores SIGTERM and its grandchild,
// which ignores it too, are killed after the grace; a job that ends in time is untouched.
TEST_F(SupervisorTest, TimeLimitKillsTheGroupAfterTheGraceAndSparesJobsThatEndInTime) {
  const std::string grandchild_pid = dir_.Path("grandchild.pid");
  const std::string stubborn = Script("stubborn.sh",
                                      "trap '' TERM\n"
                                      "sh -c 'trap \"\" TERM; echo $$ > " + grandchild_pid + "; exec sleep 60' &\n"
                                      "echo start >> " + record_ + "\n"
                                      "while :; do sleep 1; done\n");
  const std::string quick = Script("quick.sh", "echo done >> " + record_ + "\n");
  // A limit far above what the quick job needs, even on a loaded machine.
  StartSupervisor({OverlapPolicy::kAllow, std::chrono::seconds(3), std::chrono::milliseconds(500), true});
  Fire("0-59 " + stubborn, stubborn, 3);
  Fire("0-59 " + quick, quick, 4);
  ASSERT_TRUE(WaitUntil([&] { return Recorded("start") == 1 && Recorded("done") == 1 && !ReadAll(grandchild_pid).empty(); }))
      << Log();
  const pid_t grandchild = std::stoi(ReadAll(grandchild_pid));
  ASSERT_TRUE(WaitUntil([&] { return LogHas("强制结束其进程组:" + stubborn); })) << Log();
  ASSERT_TRUE(WaitUntil([&] { return supervisor_->Running() == 0; })) << Log();
  // The grandchild was in the group: dead, or a zombie waiting for its new parent.
  EXPECT_TRUE(WaitUntil([&] {
    std::string stat = ReadAll("/proc/" + std::to_string(grandchild) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  })) << "grandchild " << grandchild << " survived";
  const std::string log = Log();
  EXPECT_NE(log.find("第3行的任务(pid "), std::string::npos) << log;
  EXPECT_NE(log.find("超过时限, 结束其进程组:" + stubborn), std::string::npos) << log;
  EXPECT_NE(log.find("执行:" + stubborn + ", 异常:signal: killed"), std::string::npos) << log;
  EXPECT_EQ(log.find(quick), std::string::npos) << "a job that ended in time is left alone\n" << log;
}

// Failures are logged with the launch's own texts, whatever the cause.
TEST_F(SupervisorTest, FailuresAreLoggedWithTheirStatus) {
  const std::string three = Script("three.sh", "exit 3\n");
  const std::string killed = Script("killed.sh", "kill -KILL $$\n");
  const std::string ok = Script("ok.sh", "exit 0\n");
  StartSupervisor({});
  Fire("0-59 " + three, three);
  Fire("0-59 " + killed, killed);
  Fire("0-59 " + ok, ok);
  Fire("0-59 /no/such/program", "/no/such/program");
  ASSERT_TRUE(WaitUntil([&] {
    return LogHas("执行:" + three + ", 异常:exit status 3") && LogHas("执行:" + killed + ", 异常:signal: killed") &&
           LogHas("执行:/no/such/program, 异常:exec: \"/no/such/program\": No such file or directory") &&
           supervisor_->Running() == 0;
  })) << Log();
  EXPECT_EQ(Log().find(ok), std::string::npos) << Log();
}

// The stop: no launch after it; with end_jobs the running groups are ended before it returns,
// without it they are left to run.
TEST_F(SupervisorTest, StopEndsRunningJobsOnlyWhenAsked) {
  const std::string job = Script("job.sh", "echo start $$ >> " + record_ + "\nexec sleep 60\n");
  for (bool end_jobs : {false, true}) {
    SCOPED_TRACE(end_jobs);
    std::ofstream(record_, std::ios::trunc).flush();
    StartSupervisor({OverlapPolicy::kAllow, std::nullopt, std::chrono::seconds(5), true});
    Fire("0-59 " + job, job);
    ASSERT_TRUE(WaitUntil([&] { return supervisor_->Running() == 1 && Recorded("start") == 1; })) << Log();
    const pid_t child = std::stoi(ReadAll(record_).substr(6));
    supervisor_->Stop(end_jobs);
    Fire("0-59 " + job, job);  // after the stop: never launched
    if (end_jobs) {
      EXPECT_EQ(supervisor_->Running(), 0u);
      int status = 0;
      EXPECT_EQ(::waitpid(child, &status, WNOHANG), -1) << "reaped by the supervisor";
    } else {
      EXPECT_EQ(::kill(child, 0), 0) << "left to run";
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Recorded("start"), 1u);
  }
}

// Job output into the log: one log line per line the child writes, naming the line, the program,
// the pid and the stream; bounded in length, whatever the child writes.
TEST_F(SupervisorTest, JobOutputBecomesLogLines) {
  const std::string long_line(5000, 'x');
  std::ofstream(dir_.Path("long")) << long_line << "\n";
  const std::string job = Script("out.sh",
                                 "echo plain words\n"
                                 "printf 'crlf\\r\\n'\n"
                                 "cat " + dir_.Path("long") + "\n"
                                 "echo to-stderr >&2\n"
                                 "echo second-stdout\n"
                                 "echo second-stderr >&2\n"
                                 "printf 'no final newline'\n");
  StartSupervisor({OverlapPolicy::kAllow, std::nullopt, std::chrono::seconds(1), false, JobOutput::kLog});
  Fire("0-59 " + job, job, 12);
  ASSERT_TRUE(WaitUntil([&] { return LogHas("no final newline") && LogHas("stderr:second-stderr"); })) << Log();
  const std::string prefix = "第12行 " + job + "(pid ";
  struct Case {
    std::string stream;
    std::string text;  // the whole message after the stream
  } cases[] = {
      {"stdout", "plain words"},
      {"stdout", "crlf"},
      {"stdout", std::string(kMaxOutputLine, 'x') + "…[1928字节被截断]"},
      {"stderr", "to-stderr"},
      {"stdout", "second-stdout"},
      {"stderr", "second-stderr"},
      {"stdout", "no final newline"},
  };
  const std::vector<std::string> lines = daemon_test::Split(Log(), '\n');
  for (const Case& c : cases) {
    size_t found = 0;
    for (const std::string& l : lines) {
      if (l.find(prefix) != std::string::npos && l.ends_with(") " + c.stream + ":" + c.text)) ++found;
    }
    EXPECT_EQ(found, 1u) << c.stream << ":" << c.text.substr(0, 40) << "\n" << Log();
  }
  // Each stream keeps its own order.
  const std::string log = Log();
  EXPECT_LT(log.find("stdout:plain words"), log.find("stdout:second-stdout"));
  EXPECT_LT(log.find("stderr:to-stderr"), log.find("stderr:second-stderr"));
}

// A run's output past the cap is counted and reported once; a grandchild that keeps the pipe
// open holds neither the run's end nor anybody else's output.
TEST_F(SupervisorTest, OutputPastTheCapIsCountedAndAGrandchildHoldsNothing) {
  const std::string flood = Script("flood.sh", "head -c 200000 /dev/zero | tr '\\0' 'y' | fold -w 99\n");
  const std::string holder = Script("holder.sh", "sleep 30 &\necho started\n");
  const std::string after = Script("after.sh", "echo after\n");
  StartSupervisor({OverlapPolicy::kAllow, std::nullopt, std::chrono::seconds(1), false, JobOutput::kLog, kLogFailures | kLogEnds});
  Fire("0-59 " + flood, flood, 1);
  ASSERT_TRUE(WaitUntil([&] { return LogHas("的输出超过65536字节"); })) << Log().substr(0, 2000);
  // 200,000 bytes folded into 2,020 lines of 99 and one of 20, 202,021 bytes with their
  // newlines: lines are logged while fewer than 65,536 bytes were, so 656 lines of 100 bytes,
  // and the other 136,421 bytes are counted.
  EXPECT_EQ(Count(Log(), "stdout:yyyy"), 656u);
  EXPECT_TRUE(LogHas("其余136421字节未记录")) << Log().substr(Log().size() - 500);
  Fire("0-59 " + holder, holder, 2);
  ASSERT_TRUE(WaitUntil([&] { return LogHas("结束:第2行"); })) << Log().substr(Log().size() - 1000);
  Fire("0-59 " + after, after, 3);
  ASSERT_TRUE(WaitUntil([&] { return LogHas("第3行 " + after) && LogHas("结束:第3行"); }))
      << Log().substr(Log().size() - 1000);
  EXPECT_TRUE(LogHas("stdout:started"));
}

// Run records by mask: 1 each start, 2 each end, 4 each failure (today's text).
TEST_F(SupervisorTest, RunRecordsFollowTheMask) {
  const std::string ok = Script("ok.sh", "exit 0\n");
  const std::string three = Script("three.sh", "exit 3\n");
  const std::string killed = Script("killed.sh", "kill -TERM $$\n");
  const std::string marker = Script("marker.sh", "echo marker >> " + record_ + "\n");
  struct Case {
    int mask;
    std::vector<std::string> present, absent;
  } cases[] = {
      {kLogFailures,
       {"执行:" + three + ", 异常:exit status 3", "执行:" + killed + ", 异常:signal: terminated",
        "执行:/no/such, 异常:exec: \"/no/such\": No such file or directory"},
       {"启动:", "结束:"}},
      {kLogStarts | kLogEnds,
       {"启动:第1行, pid ", "结束:第1行, pid ", ", exit status 0, 用时", "结束:第2行, pid ", ", exit status 3, 用时",
        ", signal: terminated, 用时"},
       {"执行:", "启动:第4行"}},
      {0, {}, {"启动:", "结束:", "执行:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    std::ofstream(log_, std::ios::trunc).flush();
    std::ofstream(record_, std::ios::trunc).flush();
    StartSupervisor({OverlapPolicy::kAllow, std::nullopt, std::chrono::seconds(1), false, JobOutput::kDiscard, c.mask});
    Fire("0-59 " + ok, ok, 1);
    Fire("0-59 " + three, three, 2);
    Fire("0-59 " + killed, killed, 3);
    Fire("0-59 /no/such", "/no/such", 4);
    // Firings due together may start in any order, so the records looked for are waited for
    // themselves; once the marker has run too and nothing runs, what was not logged by then
    // never is.
    Fire("0-59 " + marker, marker, 5);
    ASSERT_TRUE(WaitUntil([&] {
      const std::string log = Log();
      for (const std::string& p : c.present) {
        if (log.find(p) == std::string::npos) return false;
      }
      return Recorded("marker") == 1 && supervisor_->Running() == 0;
    })) << Log();
    supervisor_->Stop(false);
    const std::string log = Log();
    for (const std::string& p : c.present) EXPECT_NE(log.find(p), std::string::npos) << p << "\n" << log;
    for (const std::string& a : c.absent) EXPECT_EQ(log.find(a), std::string::npos) << a << "\n" << log;
  }
}

}  // namespace
}  // namespace jobrunner
