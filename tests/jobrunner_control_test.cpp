// The daemon as a whole, as operators control it: process 1 of a PID namespace (a container),
// the stop on SIGTERM, and the overlap policy across a reload.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/helpers/daemon_test_support.h"
#include "tests/helpers/test_support.h"

namespace {

using daemon_test::CStringArray;
using daemon_test::Count;
using daemon_test::EnvironmentWith;
using daemon_test::Eventually;
using daemon_test::ReadAll;
using daemon_test::Split;

const std::string kDaemon = test_support::HelperPath("jobrunner");
constexpr int kWait = 30;

// The pids whose parent is `parent`, with their state letter (R, S, Z, ...), from /proc.
std::vector<std::pair<pid_t, char>> ChildrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, char>> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = ReadAll("/proc/" + std::string(e->d_name) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // After the command's closing parenthesis: " S PPID ..."
    char state = stat[close + 2];
    pid_t ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid == parent) out.push_back({pid, state});
  }
  ::closedir(d);
  return out;
}

size_t Zombies(pid_t parent) {
  size_t n = 0;
  for (auto [pid, state] : ChildrenOf(parent)) n += state == 'Z';
  return n;
}

// Runs the daemon, alone or as process 1 of a new PID namespace, in a scratch directory.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    dir_ = scratch_.path();
    config_ = dir_ + "/jobs.conf";
    record_ = dir_ + "/record";
    log_ = dir_ + "/daemon.log";
  }
  void TearDown() override {
    if (daemon_ > 0) ::kill(daemon_, SIGKILL);
    if (launcher_ > 0) {
      ::kill(launcher_, SIGKILL);
      ::waitpid(launcher_, nullptr, 0);
    }
  }

  static bool CanUnshare() {
    static const bool can = std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
    return can;
  }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  void WriteConfig(const std::string& text) {
    std::string tmp = config_ + ".tmp";
    std::ofstream(tmp) << text;
    ASSERT_EQ(::rename(tmp.c_str(), config_.c_str()), 0);
  }

  // Starts `jobrunner ARGS... CONFIG`, as process 1 of a new PID namespace when `pid1`, with
  // `env` added to its environment. daemon_ is the daemon's pid as this process sees it.
  void Start(bool pid1, std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> argv_strings;
    if (pid1) argv_strings = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
    argv_strings.push_back(kDaemon);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    argv_strings.push_back(config_);
    std::vector<char*> argv = CStringArray(argv_strings);
    std::vector<std::string> env_strings = EnvironmentWith(env);
    std::vector<char*> envp = CStringArray(env_strings);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    ASSERT_EQ(posix_spawn(&launcher_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (!pid1) {
      daemon_ = launcher_;
      return;
    }
    // unshare forks the daemon as its only child.
    ASSERT_TRUE(Eventually(kWait, [&] {
      auto kids = ChildrenOf(launcher_);
      if (kids.size() != 1) return false;
      daemon_ = kids[0].first;
      return ReadAll("/proc/" + std::to_string(daemon_) + "/cmdline").starts_with(kDaemon);
    }));
  }

  // Sends `sig` to the daemon and waits for the launcher to end; returns its exit status, or -1.
  int StopWith(int sig) {
    if (::kill(daemon_, sig) != 0) return -1;
    int status = -1;
    bool ended = Eventually(kWait, [&] { return ::waitpid(launcher_, &status, WNOHANG) == launcher_; });
    if (!ended) return -1;
    launcher_ = -1;
    daemon_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Log() const { return ReadAll(log_); }
  size_t Recorded(const std::string& what) const { return Count(ReadAll(record_), what); }

  test_support::ScratchDir scratch_{"jobrunner-control"};
  std::string dir_, config_, record_, log_;
  pid_t launcher_ = -1;
  pid_t daemon_ = -1;
};

// As process 1 the daemon adopts the orphans its jobs leave and reaps them; a failing job still
// logs its own exit status, and SIGTERM, which the kernel drops for a process 1 without a
// handler, stops it with status 0.
TEST_F(ControlTest, AsProcessOneItReapsOrphansAndStopsOnSigterm) {
  if (!CanUnshare()) GTEST_SKIP() << "no new PID namespace here";
  const std::string orphaner = Script("orphaner.sh", "sleep 0.3 &\necho launch >> " + record_ + "\n");
  const std::string three = Script("three.sh", "exit 3\n");
  std::string conf;
  for (char tag = 'a'; tag <= 'j'; ++tag) conf += "0-59 " + orphaner + " " + tag + "\n";
  conf += "0-59 " + three + "\n";
  WriteConfig(conf);
  Start(true);
  ASSERT_TRUE(Eventually(kWait * 2, [&] { return Recorded("launch") >= 50; })) << Log();
  EXPECT_NE(Log().find("执行:" + three + ", 异常:exit status 3"), std::string::npos) << Log();
  // With no more launches, every orphan ends within 0.3 s and must be gone, not left a zombie.
  WriteConfig("");
  ASSERT_TRUE(Eventually(kWait, [&] { return Zombies(daemon_) == 0 && ChildrenOf(daemon_).empty(); }))
      << Zombies(daemon_) << " zombies\n" << Log();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(StopWith(SIGTERM), 0) << Log();
  std::printf("stopped %lld ms after SIGTERM\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - before)
                                         .count()));
  EXPECT_NE(Log().find("收到SIGTERM, 停止启动任务并退出"), std::string::npos) << Log();
}

// SIGINT stops it like SIGTERM; with --stop-jobs the running jobs' groups are ended first.
// Without it they are left to finish.
TEST_F(ControlTest, StopLeavesJobsRunningUnlessAskedToEndThem) {
  const std::string slow = Script("slow.sh", "echo start $$ >> " + record_ + "\nexec sleep 60\n");
  WriteConfig("0-59 " + slow + "\n");
  for (bool stop_jobs : {false, true}) {
    SCOPED_TRACE(stop_jobs);
    std::ofstream(record_, std::ios::trunc).flush();
    Start(false, stop_jobs ? std::vector<std::string>{"--stop-jobs"} : std::vector<std::string>{});
    ASSERT_TRUE(Eventually(kWait, [&] { return Recorded("start") >= 1; })) << Log();
    const pid_t job = std::stoi(Split(ReadAll(record_), '\n')[0].substr(6));
    EXPECT_EQ(StopWith(SIGINT), 0) << Log();
    std::string stat = ReadAll("/proc/" + std::to_string(job) + "/stat");
    const bool alive = !stat.empty() && stat.find(") Z") == std::string::npos;
    EXPECT_EQ(alive, !stop_jobs) << stat;
    if (alive) ::kill(job, SIGKILL);
  }
  EXPECT_NE(Log().find("收到SIGINT, 停止启动任务, 结束"), std::string::npos) << Log();
}

// Unknown signals mean nothing: the daemon logs each kind once and goes on launching.
TEST_F(ControlTest, SignalsThatMeanNothingAreIgnoredAndLoggedOnce) {
  const std::string tick = Script("tick.sh", "echo tick >> " + record_ + "\n");
  WriteConfig("0-59 " + tick + "\n");
  Start(false);
  ASSERT_TRUE(Eventually(kWait, [&] { return Recorded("tick") >= 1; })) << Log();
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGUSR1}) ASSERT_EQ(::kill(daemon_, sig), 0);
  ASSERT_TRUE(Eventually(kWait, [&] { return Count(Log(), "此信号对本程序无意义") == 3; })) << Log();
  const size_t ticks = Recorded("tick");
  ASSERT_TRUE(Eventually(kWait, [&] { return Recorded("tick") >= ticks + 2; })) << Log();
  EXPECT_EQ(Count(Log(), "收到SIGUSR1"), 1u) << Log();
  EXPECT_EQ(StopWith(SIGTERM), 0);
}

// With --overlap=skip a reload that keeps a line keeps its running child in view: the line is
// not started again until that run ends, although its schedule was made anew.
TEST_F(ControlTest, SkipSpansAReloadThatKeepsTheLine) {
  const std::string slow = Script("slow.sh", "echo start >> " + record_ + "\nsleep 6\necho end >> " + record_ + "\n");
  const std::string tick = Script("tick.sh", "echo tick >> " + record_ + "\n");
  const std::string line = "0-59 " + slow + "\n";
  WriteConfig(line);
  Start(false, {"--overlap=skip"});
  ASSERT_TRUE(Eventually(kWait, [&] { return Recorded("start") == 1; })) << Log();
  WriteConfig(line + "0-59 " + tick + "\n");
  ASSERT_TRUE(Eventually(kWait, [&] { return Recorded("end") >= 1 && Recorded("tick") >= 2; })) << Log();
  // Starts and ends alternate: no second start while a run was running.
  std::vector<std::string> events;
  for (const std::string& e : Split(ReadAll(record_), '\n')) {
    if (e == "start" || e == "end") events.push_back(e);
  }
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], i % 2 ? "end" : "start") << i;
  EXPECT_NE(Log().find("跳过本次启动:" + slow), std::string::npos) << Log();
  EXPECT_EQ(StopWith(SIGTERM), 0);
}

// Under a service manager: READY=1 once the file is loaded, WATCHDOG=1 from the heartbeat, and
// STOPPING=1 when it stops; the jobs do not inherit the socket's name.
TEST_F(ControlTest, TellsTheServiceManagerItIsReadyAliveAndStopping) {
  const std::string sock_path = dir_ + "/notify";
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string env_dump = Script("env.sh", "env > " + dir_ + "/job-env\n");
  WriteConfig("0-59 " + env_dump + "\n");
  Start(false, {}, {"NOTIFY_SOCKET=" + sock_path, "WATCHDOG_USEC=30000000"});
  std::string received;
  auto receive_until = [&](const std::string& what) {
    return Eventually(kWait, [&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(sock, buf, sizeof(buf), MSG_DONTWAIT)) > 0) received += std::string(buf, n) + "\n";
      return received.find(what) != std::string::npos;
    });
  };
  ASSERT_TRUE(receive_until("READY=1")) << received << Log();
  EXPECT_NE(received.find("STATUS=1 schedule, next launch at "), std::string::npos) << received;
  ASSERT_TRUE(receive_until("WATCHDOG=1")) << received << Log();
  EXPECT_LT(received.find("READY=1"), received.find("WATCHDOG=1")) << received;
  ASSERT_TRUE(Eventually(kWait, [&] { return !ReadAll(dir_ + "/job-env").empty(); }));
  EXPECT_EQ(ReadAll(dir_ + "/job-env").find("NOTIFY_SOCKET"), std::string::npos);
  EXPECT_EQ(StopWith(SIGTERM), 0);
  EXPECT_TRUE(receive_until("STOPPING=1")) << received;
  ::close(sock);
}

// With --log-format=json every line the daemon writes on its standard error is one JSON object:
// its own lines, job records and output with their fields, and the library's diagnostics (a
// stall report, made by stopping the daemon for a few seconds).
TEST_F(ControlTest, EveryLineOfAJsonLogIsOneObject) {
  const std::string job = Script("job.sh", "echo out\nprintf 'esc \\033[31m\\n' >&2\nexit 3\n");
  WriteConfig("0-59 " + job + "\nnot a line\n0-59 /bin/true \x01\xff\n");
  Start(false, {"--log-format=json", "--job-output=log", "-L", "7"});
  ASSERT_TRUE(Eventually(kWait, [&] { return Count(Log(), "\"event\":\"failure\"") >= 1; })) << Log();
  ASSERT_EQ(::kill(daemon_, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(::kill(daemon_, SIGCONT), 0);
  ASSERT_TRUE(Eventually(kWait, [&] { return Log().find("\"source\":\"library\"") != std::string::npos; })) << Log();
  EXPECT_EQ(StopWith(SIGTERM), 0);
  size_t parsed = 0;
  bool saw_output = false, saw_end = false, saw_failure = false;
  for (const std::string& line : Split(Log(), '\n')) {
    if (line.empty()) continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(j.is_discarded()) << line;
    ASSERT_TRUE(j.contains("time") && j.contains("level") && j.contains("message")) << line;
    ++parsed;
    const std::string event = j.value("event", "");
    if (event == "output" && j.value("stream", "") == "stderr") {
      saw_output = true;
      EXPECT_EQ(j.value("line", 0), 1) << line;
      EXPECT_NE(j["message"].get<std::string>().find("esc \\x1b[31m"), std::string::npos) << line;
    }
    if (event == "end" && j.value("line", 0) == 1) {
      saw_end = true;
      EXPECT_EQ(j.value("exit_status", -1), 3) << line;
      EXPECT_TRUE(j.contains("duration_seconds") && j.contains("pid") && j.contains("program")) << line;
    }
    if (event == "failure") saw_failure = j.value("status", "") == "exit status 3" || saw_failure;
  }
  EXPECT_GT(parsed, 5u);
  EXPECT_TRUE(saw_output && saw_end && saw_failure) << Log();
}

}  // namespace
