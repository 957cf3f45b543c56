// End-to-end tests of the jobrunner daemon: the real binary on real configuration files in a
// temporary directory, with a recorder program that logs every launch it sees.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/daemon_test_support.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::CStringArray;
using daemon_test::Count;
using daemon_test::EnvironmentWith;
using daemon_test::Eventually;
using daemon_test::ReadAll;
using daemon_test::Split;

const std::string kDaemon = std::string(TEST_HELPER_DIR) + "/jobrunner";
const std::string kRecorder = std::string(TEST_HELPER_DIR) + "/jr_recorder";
const std::string kSelfKill = std::string(TEST_HELPER_DIR) + "/jr_selfkill";

struct Launch {
  int64_t unix_ns = 0;
  std::vector<std::string> argv;
};

// Runs the daemon in a fresh directory; kills it when the test ends.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jobrunner-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config_ = dir_ + "/jobs.conf";
    record_ = dir_ + "/launches.txt";
    log_ = dir_ + "/daemon.log";
  }
  void TearDown() override {
    Kill();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void WriteConfig(const std::string& text) {
    std::string tmp = config_ + ".tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    ASSERT_EQ(rename(tmp.c_str(), config_.c_str()), 0);
  }

  // Starts the daemon with `args` (the configuration path when empty).
  void Start(std::vector<std::string> args = {}) {
    if (args.empty()) args = {config_};
    std::vector<std::string> env_strings = EnvironmentWith({"JR_RECORD=" + record_});
    std::vector<char*> envp = CStringArray(env_strings);
    std::vector<std::string> argv_strings = {kDaemon};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = CStringArray(argv_strings);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    ASSERT_EQ(posix_spawn(&pid_, kDaemon.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Waits for the daemon to exit by itself; returns its exit status (-1 on timeout).
  int WaitExit(int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::vector<Launch> Launches() const {
    std::vector<Launch> out;
    for (const std::string& line : Split(ReadAll(record_), '\n')) {
      if (line.empty()) continue;
      std::vector<std::string> f = Split(line, '\t');
      Launch l;
      l.unix_ns = std::stoll(f[0]);
      l.argv.assign(f.begin() + 2, f.end());
      out.push_back(l);
    }
    return out;
  }
  std::vector<Launch> LaunchesTagged(const std::string& tag) const {
    std::vector<Launch> out;
    for (const Launch& l : Launches()) {
      if (l.argv.size() > 1 && l.argv[1] == tag) out.push_back(l);
    }
    return out;
  }

  std::string Log() const { return ReadAll(log_); }

  std::string dir_, config_, record_, log_;
  pid_t pid_ = -1;
};

TEST_F(DaemonTest, LaunchesOnTheSecondsTheExpressionNames) {
  // Seconds 0, 4, 8, ... of every minute. Four seconds apart, so that a launch delayed by a busy
  // machine (sanitizer builds on two cores) is still attributed to the right second.
  WriteConfig("0/4 " + kRecorder + " every4\n");
  Start();
  ASSERT_TRUE(Eventually(40, [&] { return LaunchesTagged("every4").size() >= 3; })) << Log();
  std::vector<Launch> l = LaunchesTagged("every4");
  for (size_t i = 0; i < l.size(); i++) {
    int64_t sec = l[i].unix_ns / 1000000000;
    int64_t due = sec - (sec % 60 % 4);
    // The launch falls after its second (cron timing plus process start), well before the next.
    EXPECT_LT(l[i].unix_ns - due * 1000000000, 3500000000LL) << i;
    if (i > 0) {
      int64_t prev = l[i - 1].unix_ns / 1000000000;
      int64_t prev_due = prev - (prev % 60 % 4);
      EXPECT_EQ(due - prev_due, 4) << "one launch per matching second, none skipped or doubled";
    }
  }
}

TEST_F(DaemonTest, ChildSeesTheWordsAsCut) {
  // Blanks outside quotes cut (two give an empty word, and so does a blank right after a
  // closing quote); quotes group blanks and, after the program word, stay in the word.
  WriteConfig("0-59 " + kRecorder + " words a  \"b c\" 'd'\n");
  Start();
  ASSERT_TRUE(Eventually(10, [&] { return !LaunchesTagged("words").empty(); })) << Log();
  std::vector<std::string> want = {kRecorder, "words", "a", "", "\"b c\"", "", "'d'"};
  EXPECT_EQ(LaunchesTagged("words")[0].argv, want);
}

TEST_F(DaemonTest, LogsFailedLaunches) {
  WriteConfig("0-59 /bin/false\n0-59 no-such-program-for-jobrunner x\n0-59 " + kSelfKill + "\n");
  Start();
  ASSERT_TRUE(Eventually(10, [&] {
    std::string log = Log();
    return log.find("signal: killed") != std::string::npos && log.find("exit status 1") != std::string::npos &&
           log.find("not found") != std::string::npos;
  })) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("][warn]执行:/bin/false, 异常:exit status 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("][warn]执行:" + kSelfKill + ", 异常:signal: killed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("][warn]执行:no-such-program-for-jobrunner x, 异常:exec: \"no-such-program-for-jobrunner\": "
                     "executable file not found in $PATH\n"),
            std::string::npos)
      << log;
}

TEST_F(DaemonTest, ReportsLinesThatDoNotBecomeSchedules) {
  WriteConfig("# nightly run\n \n\n0 0 12 1-15,x * * /bin/true\n");
  Start();
  ASSERT_TRUE(Eventually(10, [&] { return Log().find("解析失败: \n") != std::string::npos; })) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("][warn]解析失败:# nightly run\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[info]配置文件发送改变, 重载配置文件\n"), std::string::npos) << log;
}

TEST_F(DaemonTest, ReloadsOnNewContentAndOnTouch) {
  WriteConfig("0-59 " + kRecorder + " old\n");
  Start();
  ASSERT_TRUE(Eventually(10, [&] { return !LaunchesTagged("old").empty(); })) << Log();

  WriteConfig("0-59 " + kRecorder + " new\n");
  ASSERT_TRUE(Eventually(10, [&] { return !LaunchesTagged("new").empty(); })) << Log();
  // Once the new load runs, the old schedule launches nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  size_t old_count = LaunchesTagged("old").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(LaunchesTagged("old").size(), old_count);

  // Touching the file, even back to an older time, reloads it.
  size_t reloads = Count(Log(), "重载配置文件");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};  // 2001
  ASSERT_EQ(utimensat(AT_FDCWD, config_.c_str(), times, 0), 0);
  ASSERT_TRUE(Eventually(5, [&] { return Count(Log(), "重载配置文件") > reloads; })) << Log();
}

TEST_F(DaemonTest, DeletedFileKeepsTheSchedules) {
  WriteConfig("0-59 " + kRecorder + " kept\n");
  Start();
  ASSERT_TRUE(Eventually(10, [&] { return !LaunchesTagged("kept").empty(); })) << Log();
  ASSERT_EQ(unlink(config_.c_str()), 0);
  size_t before = LaunchesTagged("kept").size();
  ASSERT_TRUE(Eventually(10, [&] { return LaunchesTagged("kept").size() >= before + 2; })) << Log();
}

TEST_F(DaemonTest, CarriageReturnLineFeedFilesLoadLikeLineFeedFiles) {
  WriteConfig("0-59 " + kRecorder + " crlf last\r\n");
  Start();
  ASSERT_TRUE(Eventually(10, [&] { return !LaunchesTagged("crlf").empty(); })) << Log();
  std::vector<std::string> want = {kRecorder, "crlf", "last"};
  EXPECT_EQ(LaunchesTagged("crlf")[0].argv, want);
}

TEST_F(DaemonTest, ExitsWithoutAConfigurationPath) {
  pid_t pid;
  std::string out = dir_ + "/noarg.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(kDaemon.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&pid, kDaemon.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log = ReadAll(out);
  EXPECT_NE(log.find("[info]BUILDTIME:"), std::string::npos) << log;
  EXPECT_NE(log.find("[warn]需要指定配置文件!\n"), std::string::npos) << log;
}

}  // namespace
