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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_options.h"
#include "tests/helpers/daemon_test_support.h"
#include "tests/helpers/test_support.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::CStringArray;
using daemon_test::Count;
using daemon_test::EnvironmentWith;
using daemon_test::Eventually;
using daemon_test::ReadAll;
using daemon_test::Split;

const std::string kDaemon = test_support::HelperPath("jobrunner");
const std::string kRecorder = test_support::HelperPath("jr_recorder");
const std::string kSelfKill = test_support::HelperPath("jr_selfkill");
const std::string kProbe = test_support::HelperPath("exec_probe");

const std::string kUsage = jobrunner::kDaemonUsage;

// Sanitizer builds on a loaded machine run the daemon several times slower.
constexpr int kWait = 30;

struct Launch {
  int64_t unix_ns = 0;
  std::vector<std::string> argv;
};

// Runs the daemon in a fresh directory; kills it when the test ends.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<test_support::ScratchDir>("jobrunner-e2e");
    ASSERT_TRUE(scratch_->ok());
    dir_ = scratch_->path();
    config_ = dir_ + "/jobs.conf";
    record_ = dir_ + "/launches.txt";
    log_ = dir_ + "/daemon.log";
  }
  void TearDown() override {
    Kill();
    scratch_.reset();
  }

  void WriteConfig(const std::string& text) {
    std::string tmp = config_ + ".tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    ASSERT_EQ(rename(tmp.c_str(), config_.c_str()), 0);
  }

  // Starts the daemon with `args` (the configuration path when empty) and `env` added to the
  // environment; `closed` lists standard descriptors it starts without.
  void Start(std::vector<std::string> args = {}, std::vector<std::string> env = {}, std::vector<int> closed = {}) {
    if (args.empty()) args = {config_};
    env.push_back("JR_RECORD=" + record_);
    std::vector<std::string> env_strings = EnvironmentWith(env);
    std::vector<char*> envp = CStringArray(env_strings);
    std::vector<std::string> argv_strings = {kDaemon};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = CStringArray(argv_strings);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    for (int fd : closed) posix_spawn_file_actions_addclose(&fa, fd);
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

  // True while the daemon has not ended.
  bool Alive() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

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

  size_t Tagged(const std::string& tag) const { return LaunchesTagged(tag).size(); }

  // Waits until `tag` has launched `more` times beyond what it had when called.
  bool KeepsLaunching(const std::string& tag, size_t more = 2) {
    size_t before = Tagged(tag);
    return Eventually(kWait, [&] { return Tagged(tag) >= before + more; });
  }

  void ExpectReplaced(const std::string& previous, const std::string& next) {
    daemon_test::ExpectReplaced([&](const std::string& tag) { return Tagged(tag); }, [&] { return Log(); }, previous,
                                next, kWait);
  }

  void ReplaceKeepingModificationTime(const std::string& text) {
    ASSERT_TRUE(daemon_test::ReplaceKeepingModificationTime(config_, text));
  }

  std::unique_ptr<test_support::ScratchDir> scratch_;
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

TEST_F(DaemonTest, MainThreadSleepsThroughBusySeconds) {
  // Many children that end while other launch threads are starting theirs: the main thread wakes
  // for the file and SIGHUP only, not for the children's SIGCHLD.
  std::string text;
  for (int i = 0; i < 200; i++) text += "0-59 " + kRecorder + " busy " + std::to_string(i) + "\n";
  WriteConfig(text);
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("busy") >= 200; })) << Log();
  auto main_thread_wakeups = [&] {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    }
    return -1L;
  };
  long before = main_thread_wakeups();
  ASSERT_GE(before, 0);
  ASSERT_TRUE(KeepsLaunching("busy", 600)) << Log();
  EXPECT_LE(main_thread_wakeups() - before, 2) << "the main thread woke during 600 launches";
}

TEST_F(DaemonTest, ChildSeesTheWordsAsCut) {
  // Blanks outside quotes cut (two give an empty word, and so does a blank right after a
  // closing quote); quotes group blanks and, after the program word, stay in the word.
  // Fields spaced unevenly still make the expression, and the command starts at its own word.
  WriteConfig("0-59 " + kRecorder + " words a  \"b c\" 'd'\n" + "0-59  0-59 0-23 " + kRecorder + " spaced x\n");
  Start();
  ASSERT_TRUE(Eventually(10, [&] { return !LaunchesTagged("words").empty() && !LaunchesTagged("spaced").empty(); }))
      << Log();
  std::vector<std::string> want = {kRecorder, "words", "a", "", "\"b c\"", "", "'d'"};
  EXPECT_EQ(LaunchesTagged("words")[0].argv, want);
  std::vector<std::string> spaced = {kRecorder, "spaced", "x"};
  EXPECT_EQ(LaunchesTagged("spaced")[0].argv, spaced);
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
  // Once the new load runs, the old schedule launches nothing more.
  ExpectReplaced("old", "new");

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

// ---- The command line ----

TEST_F(DaemonTest, CommandLineTable) {
  WriteConfig("0-59 " + kRecorder + " plain\n");
  std::ofstream(dir_ + "/-odd-name") << "0-59 " << kRecorder << " odd\n";
  const std::string version = "jobrunner " JOBRUNNER_VERSION " (built ";
  struct Case {
    std::vector<std::string> args;
    int status;                  // exit status; -1: keeps running
    std::string out;             // standard output, whole (a version line: its start)
    std::string err;             // a part of standard error
    std::string launches;        // for a running daemon, the tag it must launch
  } cases[] = {
      {{"-h"}, 0, kUsage, "", ""},
      {{"--help"}, 0, kUsage, "", ""},
      {{"-V"}, 0, version, "", ""},
      {{"--version"}, 0, version, "", ""},
      {{"-x"}, 2, "", "jobrunner: unknown option -x\n" + kUsage, ""},
      {{"-"}, 2, "", "jobrunner: unknown option -\n" + kUsage, ""},
      {{"--help-me"}, 2, "", "jobrunner: unknown option --help-me\n" + kUsage, ""},
      {{"--timeout=90", "jobs.conf"}, 2, "", "jobrunner: bad duration for --timeout: 90 (for example 90s, 5m, 1h30m)\n", ""},
      {{"--kill-grace", "soon", "jobs.conf"}, 2, "", "jobrunner: bad duration for --kill-grace: soon", ""},
      {{"--overlap=never", "jobs.conf"}, 2, "", "jobrunner: bad value for --overlap: never", ""},
      {{"--timeout"}, 2, "", "jobrunner: option --timeout needs a value\n", ""},
      {{"--overlap=skip", "--timeout", "5m", "--stop-jobs", "jobs.conf"}, -1, "", "][warn]加载配置文件:jobs.conf\n", "plain"},
      {{"--"}, 0, "", "][warn]需要指定配置文件!\n", ""},
      {{"--", "-odd-name"}, -1, "", "][warn]加载配置文件:-odd-name\n", "odd"},
      {{"jobs.conf"}, -1, "", "][warn]加载配置文件:jobs.conf\n", "plain"},
      {{"jobs.conf", "-x", "more"}, -1, "", "][warn]加载配置文件:jobs.conf\n", "plain"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += " " + a;
    std::ofstream(record_, std::ios::trunc).flush();
    std::string out = dir_ + "/out.txt";
    std::string err = dir_ + "/err.txt";
    std::vector<std::string> argv_strings = {kDaemon};
    argv_strings.insert(argv_strings.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv = CStringArray(argv_strings);
    std::vector<std::string> env_strings = EnvironmentWith({"JR_RECORD=" + record_});
    std::vector<char*> envp = CStringArray(env_strings);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    ASSERT_EQ(posix_spawn(&pid_, kDaemon.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (c.status >= 0) {
      EXPECT_EQ(WaitExit(kWait), c.status) << label;
    } else {
      EXPECT_TRUE(Eventually(kWait, [&] { return Tagged(c.launches) > 0; })) << label << "\n" << ReadAll(err);
      EXPECT_TRUE(Alive()) << label;
      Kill();
    }
    if (c.out == version) {
      EXPECT_TRUE(daemon_test::IsVersionLine(ReadAll(out), "jobrunner", JOBRUNNER_VERSION)) << label << ReadAll(out);
    } else {
      EXPECT_EQ(ReadAll(out), c.out) << label;
    }
    if (c.err.empty()) {
      EXPECT_EQ(ReadAll(err), "") << label;
    } else {
      EXPECT_NE(ReadAll(err).find(c.err), std::string::npos) << label << "\n" << ReadAll(err);
    }
  }
}

// ---- SIGHUP ----

TEST_F(DaemonTest, SighupReloadsAFileWhoseModificationTimeIsUnchanged) {
  WriteConfig("0-59 " + kRecorder + " old\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("old") > 0; })) << Log();
  ReplaceKeepingModificationTime("0-59 " + kRecorder + " new\n");
  // The daemon looks at the renamed file and, seeing the time it loaded, keeps its schedules.
  EXPECT_TRUE(KeepsLaunching("old", 2)) << Log();
  EXPECT_EQ(Tagged("new"), 0u) << Log();
  EXPECT_EQ(Count(Log(), "重载配置文件"), 1u) << Log();

  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("new") > 0; })) << Log();
  EXPECT_NE(Log().find("][info]收到SIGHUP, 重载配置文件\n"), std::string::npos) << Log();
  EXPECT_EQ(Count(Log(), "配置文件发送改变"), 1u) << "a SIGHUP reload has its own line\n" << Log();
  ExpectReplaced("old", "new");
  EXPECT_TRUE(Alive());
}

TEST_F(DaemonTest, BurstOfSighupsLosesNothing) {
  WriteConfig("0-59 " + kRecorder + " gen0\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("gen0") > 0; })) << Log();
  // Signals arrive faster than reloads finish, and the file changes among them without a new
  // modification time; the last signal comes after the last change.
  for (int i = 1; i <= 200; i++) {
    if (i % 20 == 0) ReplaceKeepingModificationTime("0-59 " + kRecorder + " gen" + std::to_string(i) + "\n");
    ASSERT_EQ(kill(pid_, SIGHUP), 0);
  }
  ReplaceKeepingModificationTime("0-59 " + kRecorder + " final\n");
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("final") > 0; })) << Log();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("final") >= 2; })) << Log();
  size_t others = Launches().size() - Tagged("final");
  EXPECT_TRUE(KeepsLaunching("final", 3)) << Log();
  EXPECT_EQ(Launches().size() - Tagged("final"), others) << "only the last load launches";
  EXPECT_TRUE(Alive());
  size_t received = Count(Log(), "收到SIGHUP, 重载配置文件");
  EXPECT_GE(received, 1u);
  EXPECT_LE(received, 201u);
  EXPECT_EQ(Log().find("失败"), std::string::npos) << Log();
}

TEST_F(DaemonTest, ChildrenStartWithDefaultSignalsAndOnlyTheStandardDescriptors) {
  std::string probe_out = dir_ + "/probe.txt";
  WriteConfig("0-59 " + kProbe + "\n");
  Start({}, {"EXEC_PROBE_OUT=" + probe_out});
  ASSERT_TRUE(Eventually(kWait, [&] { return ReadAll(probe_out).find("blocked=") != std::string::npos; })) << Log();
  // After a SIGHUP has been handled, too.
  ASSERT_EQ(unlink(probe_out.c_str()), 0);
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(Eventually(kWait, [&] { return Log().find("收到SIGHUP") != std::string::npos; })) << Log();
  ASSERT_TRUE(Eventually(kWait, [&] {
    std::string rec = ReadAll(probe_out);
    return rec.find("blocked=") != std::string::npos && rec.back() == '\n';
  })) << Log();
  std::string rec = ReadAll(probe_out);
  EXPECT_NE(rec.find("\nfds=0,1,2\n"), std::string::npos) << "no signalfd or file watch is inherited\n" << rec;
  for (const char* want : {"\nsighup=default\n", "\nsigterm=default\n", "\nsigint=default\n", "\nsigpipe=default\n",
                           "\nblocked=\n"}) {
    EXPECT_NE(rec.find(want), std::string::npos) << want << rec;
  }
}

// ---- How changes are noticed ----

TEST_F(DaemonTest, DirectoryRenamedAwayAndBackIsWatchedAgain) {
  std::string conf_dir = dir_ + "/conf";
  ASSERT_EQ(mkdir(conf_dir.c_str(), 0755), 0);
  config_ = conf_dir + "/jobs.conf";
  WriteConfig("0-59 " + kRecorder + " first\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("first") > 0; })) << Log();

  ASSERT_EQ(rename(conf_dir.c_str(), (dir_ + "/conf.old").c_str()), 0);
  ASSERT_EQ(mkdir(conf_dir.c_str(), 0755), 0);
  WriteConfig("0-59 " + kRecorder + " second\n");
  ExpectReplaced("first", "second");
  // The new directory is watched: a change in place is seen as well.
  WriteConfig("0-59 " + kRecorder + " third\n");
  ExpectReplaced("second", "third");
}

// ---- Standard descriptors ----

TEST_F(DaemonTest, ClosedStandardDescriptorsAreOpenedOntoTheNullDevice) {
  // Started without them, the daemon would hand their numbers to the next files it opens, and
  // whatever it then writes to its standard streams would land in those files.
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}};
  WriteConfig("0-59 " + kRecorder + " tick\n0-59 /bin/false\n");
  const std::string config_text = ReadAll(config_);
  for (const std::vector<int>& closed : cases) {
    std::string label;
    for (int fd : closed) label += " " + std::to_string(fd);
    Start({}, {}, closed);
    ASSERT_TRUE(KeepsLaunching("tick", 2)) << label;
    for (int fd : closed) {
      std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(link, ec).string(), "/dev/null") << "descriptor" << label << ": " << ec.message();
    }
    EXPECT_EQ(ReadAll(config_), config_text) << label;
    Kill();
  }
}

}  // namespace
