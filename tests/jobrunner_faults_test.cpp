// Fault injection on the real daemon: bad configuration files, failing and unruly programs, a
// process limit, fatal signals and broken standard streams. In every case the daemon must keep
// running, keep every valid schedule, and say what went wrong.
//
// Each test runs the daemon in a fresh directory, in a process group of its own so that
// everything it started dies with it. Tests that need a user without root's powers (a file that
// cannot be read, a process limit) start the daemon through jr_runas under a user id of their own
// when run as root.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/daemon_config_load.h"
#include "tests/helpers/daemon_test_support.h"
#include "tests/helpers/test_support.h"
#include "utils/utils_execcmd.h"
#include "utils/utils_strings.h"

namespace {

// Sends `sig` to the main thread of process `pid` (whose thread id is the pid itself). The
// receiver sees it with the code SI_TKILL.
int KillMainThread(pid_t pid, int sig) { return static_cast<int>(::syscall(SYS_tgkill, pid, pid, sig)); }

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
const std::string kStubborn = test_support::HelperPath("jr_stubborn");
const std::string kChatter = test_support::HelperPath("jr_chatter");
const std::string kRunAs = test_support::HelperPath("jr_runas");
const std::string kSetNproc = test_support::HelperPath("jr_setnproc");

// Sanitizer builds run the daemon several times slower; waits are generous everywhere.
constexpr int kWait = 30;

std::string LocalDate() {
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof(buf), "%Y%m%d", &tm);
  return buf;
}

enum class Stderr { kFile, kClosed, kPipe };

struct StartOptions {
  bool unprivileged = false;  // as a user of the test's own when run as root
  long nproc = -1;            // RLIMIT_NPROC for that user; negative leaves it alone
  Stderr stderr_mode = Stderr::kFile;
  std::vector<std::string> env;  // extra NAME=VALUE entries
};

StartOptions Unprivileged() {
  StartOptions o;
  o.unprivileged = true;
  return o;
}

StartOptions WithStderr(Stderr mode) {
  StartOptions o;
  o.stderr_mode = mode;
  return o;
}

StartOptions WithEnv(std::vector<std::string> env) {
  StartOptions o;
  o.env = std::move(env);
  return o;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<test_support::ScratchDir>("jobrunner-faults");
    ASSERT_TRUE(scratch_->ok());
    dir_ = scratch_->path();
    // An unprivileged daemon must reach its configuration and the recorder's file.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    config_ = dir_ + "/jobs.conf";
    record_ = dir_ + "/launches.txt";
    log_ = dir_ + "/daemon.log";
    int fd = open(record_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0666);
    close(fd);
    // A user id of this test's own: parallel tests never share one, so process limits and
    // leftovers of one test never touch another.
    uid_ = 40000 + static_cast<uid_t>(getpid() % 20000);
    umask_ = umask(022);
    umask(umask_);
  }

  void TearDown() override {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pipe_read_ >= 0) close(pipe_read_);
    scratch_.reset();
  }

  // Replaces the configuration in one step (a new file renamed over it) with permission bits
  // `mode`.
  void WriteConfig(const std::string& text, mode_t mode = 0644) {
    std::string tmp = config_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary);
      out << text;
    }
    ASSERT_EQ(chmod(tmp.c_str(), mode), 0);
    ASSERT_EQ(rename(tmp.c_str(), config_.c_str()), 0);
  }

  bool Root() const { return geteuid() == 0; }

  void Start(const StartOptions& opts = {}) {
    std::vector<std::string> extra_env = {"JR_RECORD=" + record_};
    extra_env.insert(extra_env.end(), opts.env.begin(), opts.env.end());
    std::vector<std::string> env_strings = EnvironmentWith(extra_env);
    std::vector<char*> envp = CStringArray(env_strings);

    std::vector<std::string> argv_strings;
    std::string program = kDaemon;
    if (opts.unprivileged && Root()) {
      program = kRunAs;
      argv_strings = {kRunAs, std::to_string(uid_), std::to_string(uid_), std::to_string(opts.nproc)};
    }
    argv_strings.push_back(kDaemon);
    argv_strings.push_back(config_);
    std::vector<char*> argv = CStringArray(argv_strings);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int pipe_fds[2] = {-1, -1};
    switch (opts.stderr_mode) {
      case Stderr::kFile:
        posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        break;
      case Stderr::kClosed:
        posix_spawn_file_actions_addclose(&fa, 2);
        break;
      case Stderr::kPipe:
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
        pipe_read_ = pipe_fds[0];
        break;
    }
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  }

  // Sets the daemon's soft process limit to `soft` ("unlimited" for the hard limit) as the
  // daemon's own user, which needs no privilege. Returns the setter's exit status.
  int SetProcessLimit(const std::string& soft) {
    std::vector<std::string> args;
    if (Root()) args = {kRunAs, std::to_string(uid_), std::to_string(uid_), "-1"};
    args.insert(args.end(), {kSetNproc, std::to_string(pid_), soft});
    std::vector<char*> argv = CStringArray(args);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // True while the daemon has not ended.
  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Waits up to `seconds` for the daemon to end; returns its raw wait status, or -1.
  int WaitExit(int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
      if (!Alive()) return exit_status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

  // The launches recorded with `tag` as their first argument, each as its argument list.
  std::vector<std::vector<std::string>> Launches(const std::string& tag) const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : Split(ReadAll(record_), '\n')) {
      std::vector<std::string> f = Split(line, '\t');
      if (f.size() > 3 && f[3] == tag) out.emplace_back(f.begin() + 2, f.end());
    }
    return out;
  }
  size_t Tagged(const std::string& tag) const { return Launches(tag).size(); }

  std::string Log() const { return ReadAll(log_); }

  // Waits until `tag` has launched `more` times beyond what it had when called.
  bool KeepsLaunching(const std::string& tag, size_t more = 2) {
    size_t before = Tagged(tag);
    return Eventually(kWait, [&] { return Tagged(tag) >= before + more; });
  }

  void ExpectReplaced(const std::string& previous, const std::string& next) {
    daemon_test::ExpectReplaced([&](const std::string& tag) { return Tagged(tag); }, [&] { return Log(); }, previous,
                                next, kWait);
  }

  // The daemon runs as root, or as the test's own user when `unprivileged`; the configuration is
  // replaced by a file of `owner`, which must be refused with `reason`, keep the old schedules,
  // be reported once, and load once its owner is `fixed_owner`. Root only.
  void RefusedUntilOwnerFixed(bool unprivileged, uid_t owner, const std::string& reason, uid_t fixed_owner) {
    WriteConfig("0-59 " + kRecorder + " old\n");
    Start(unprivileged ? Unprivileged() : StartOptions());
    ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("old") > 0; })) << Log();

    std::string tmp = config_ + ".other";
    std::ofstream(tmp) << "0-59 " << kRecorder << " new\n";
    ASSERT_EQ(chmod(tmp.c_str(), 0644), 0);
    ASSERT_EQ(chown(tmp.c_str(), owner, 0), 0);
    ASSERT_EQ(rename(tmp.c_str(), config_.c_str()), 0);
    ASSERT_TRUE(Eventually(kWait, [&] { return Log().find("配置文件不安全") != std::string::npos; })) << Log();
    EXPECT_NE(Log().find("][warn]配置文件不安全, 拒绝加载, 保留已加载的任务:\"" + config_ + "\"" + reason + "\n"),
              std::string::npos)
        << Log();
    EXPECT_TRUE(KeepsLaunching("old", 3)) << Log();
    EXPECT_EQ(Count(Log(), "配置文件不安全"), 1u) << Log();
    EXPECT_EQ(Tagged("new"), 0u);

    ASSERT_EQ(chown(config_.c_str(), fixed_owner, 0), 0);
    EXPECT_TRUE(Eventually(kWait, [&] { return Tagged("new") > 0; })) << Log();
  }

  std::unique_ptr<test_support::ScratchDir> scratch_;
  std::string dir_, config_, record_, log_;
  uid_t uid_ = 0;
  mode_t umask_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = 0;
  int pipe_read_ = -1;
};

// ---- Launching a command ----

TEST(CommandFaults, AWordWithANulByteRunsNothing) {
  test_support::ScratchDir scratch("jobrunner-nul");
  ASSERT_TRUE(scratch.ok());
  const std::string& dir = scratch.path();
  // Cut at the NUL, the first would create "marker" and the second would run /bin/true.
  const std::string kTexts[] = {"/bin/touch " + dir + "/marker" + std::string(1, '\0') + "x",
                                "/bin/true" + std::string(1, '\0') + "/bin/false"};
  for (const std::string& text : kTexts) {
    utils::Command cmd = utils::ExecCommand(text);
    utils::Error err = cmd.Run();
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(), "exec: " + utils::Quote(cmd.args[0]) + ": argument contains a NUL byte");
  }
  EXPECT_FALSE(fs::exists(dir + "/marker"));
}

// ---- The configuration file ----

TEST_F(FaultTest, MissingConfigurationKeepsTheSchedulesAndIsReportedOnce) {
  WriteConfig("0-59 " + kRecorder + " kept\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("kept") > 0; })) << Log();
  ASSERT_EQ(unlink(config_.c_str()), 0);
  ASSERT_TRUE(Eventually(kWait, [&] { return Log().find("配置文件无法访问") != std::string::npos; })) << Log();
  EXPECT_NE(Log().find("][warn]配置文件无法访问, 保留已加载的任务:stat " + config_ + ": No such file or directory\n"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(KeepsLaunching("kept", 3)) << Log();
  EXPECT_EQ(Count(Log(), "配置文件无法访问"), 1u) << "reported once, not every second\n" << Log();

  WriteConfig("0-59 " + kRecorder + " back\n");
  EXPECT_TRUE(Eventually(kWait, [&] { return Tagged("back") > 0; })) << Log();
  ASSERT_EQ(unlink(config_.c_str()), 0);
  EXPECT_TRUE(Eventually(kWait, [&] { return Count(Log(), "配置文件无法访问") == 2; }))
      << "a second disappearance is reported again\n" << Log();
  EXPECT_TRUE(Alive());
}

TEST_F(FaultTest, UnreadableConfigurationKeepsTheSchedules) {
  WriteConfig("0-59 " + kRecorder + " old\n");
  Start(Unprivileged());
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("old") > 0; })) << Log();

  WriteConfig("0-59 " + kRecorder + " new\n", 0000);
  ASSERT_TRUE(Eventually(kWait, [&] { return Log().find("读取配置文件失败") != std::string::npos; })) << Log();
  EXPECT_NE(Log().find("][warn]读取配置文件失败, 保留已加载的任务:open " + config_ + ": Permission denied\n"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(KeepsLaunching("old", 3)) << Log();
  // Tried again every second, reported once.
  EXPECT_EQ(Count(Log(), "读取配置文件失败"), 1u) << Log();
  EXPECT_EQ(Count(Log(), "重载配置文件"), 2u) << Log();
  EXPECT_EQ(Tagged("new"), 0u);

  // Permissions change no modification time; the daemon reads the file as soon as it can.
  ASSERT_EQ(chmod(config_.c_str(), 0644), 0);
  ExpectReplaced("old", "new");
}

TEST_F(FaultTest, UnreadableConfigurationOnSighupKeepsTheSchedules) {
  WriteConfig("0-59 " + kRecorder + " old\n");
  Start(Unprivileged());
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("old") > 0; })) << Log();
  ASSERT_TRUE(daemon_test::ReplaceKeepingModificationTime(config_, "0-59 " + kRecorder + " new\n", 0000));
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(Eventually(kWait, [&] { return Log().find("读取配置文件失败") != std::string::npos; })) << Log();
  EXPECT_NE(Log().find("][info]收到SIGHUP, 重载配置文件\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("][warn]读取配置文件失败, 保留已加载的任务:open " + config_ + ": Permission denied\n"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(KeepsLaunching("old", 3)) << Log();
  EXPECT_EQ(Count(Log(), "读取配置文件失败"), 1u) << Log();
  EXPECT_EQ(Tagged("new"), 0u);
  EXPECT_TRUE(Alive());
}

// ---- A configuration file that someone else could write ----

TEST_F(FaultTest, FileWritableByOthersIsRefusedUntilItsModeIsFixed) {
  WriteConfig("0-59 " + kRecorder + " old\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("old") > 0; })) << Log();

  WriteConfig("0-59 " + kRecorder + " new\n", 0666);
  ASSERT_TRUE(Eventually(kWait, [&] { return Log().find("配置文件不安全") != std::string::npos; })) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("][warn]配置文件不安全, 拒绝加载, 保留已加载的任务:\"" + config_ + "\" is writable by others (owner "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(", mode 0666): run chmod o-w on it\n"), std::string::npos) << log;
  // Looked at again every second meanwhile, reported once.
  EXPECT_TRUE(KeepsLaunching("old", 3)) << Log();
  EXPECT_EQ(Count(Log(), "配置文件不安全"), 1u) << Log();
  EXPECT_EQ(Tagged("new"), 0u);

  // Fixing the mode is enough; the file needs no other change.
  ASSERT_EQ(chmod(config_.c_str(), 0644), 0);
  ExpectReplaced("old", "new");
  EXPECT_EQ(Count(Log(), "配置文件不安全"), 1u) << Log();
}

TEST_F(FaultTest, FileNotOwnedByRootIsRefusedByARootDaemon) {
  if (!Root()) GTEST_SKIP() << "needs root to give the configuration file another owner";
  RefusedUntilOwnerFixed(false, uid_,
                         " is not owned by root (owner " + std::to_string(uid_) +
                             ", group root, mode 0644): run chown root on it",
                         0);
}

TEST_F(FaultTest, FileOfAnotherUserIsRefusedByAnUnprivilegedDaemon) {
  if (!Root()) GTEST_SKIP() << "needs root to start the daemon as another user and give the file an owner";
  uid_t other = uid_ + 1;
  RefusedUntilOwnerFixed(true, other,
                         " is owned by neither root nor " + std::to_string(uid_) + " (owner " + std::to_string(other) +
                             ", group root, mode 0644): run chown " + std::to_string(uid_) + " on it",
                         uid_);
}

TEST_F(FaultTest, RefusedAtStartLoadsNothingUntilFixed) {
  WriteConfig("0-59 " + kRecorder + " first\n", 0622);
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Log().find("配置文件不安全") != std::string::npos; })) << Log();
  EXPECT_EQ(Tagged("first"), 0u);
  ASSERT_EQ(chmod(config_.c_str(), 0600), 0);
  EXPECT_TRUE(Eventually(kWait, [&] { return Tagged("first") > 0; })) << Log();
  EXPECT_EQ(Count(Log(), "配置文件不安全"), 1u) << Log();
}

TEST_F(FaultTest, ConfigurationReplacedByADirectoryKeepsTheSchedules) {
  WriteConfig("0-59 " + kRecorder + " old\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("old") > 0; })) << Log();
  ASSERT_EQ(unlink(config_.c_str()), 0);
  ASSERT_EQ(mkdir(config_.c_str(), 0755), 0);
  ASSERT_TRUE(Eventually(kWait, [&] { return Log().find("读取配置文件失败") != std::string::npos; })) << Log();
  EXPECT_NE(Log().find("][warn]读取配置文件失败, 保留已加载的任务:\"" + config_ + "\" is a directory, not a regular file\n"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(KeepsLaunching("old", 3)) << Log();

  ASSERT_EQ(rmdir(config_.c_str()), 0);
  WriteConfig("0-59 " + kRecorder + " new\n");
  EXPECT_TRUE(Eventually(kWait, [&] { return Tagged("new") > 0; })) << Log();
}

TEST_F(FaultTest, ConfigurationTruncatedWhileBeingWritten) {
  WriteConfig("0-59 " + kRecorder + " A\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("A") > 0; })) << Log();

  // An editor saving in place: the file is emptied, then written in pieces, one of which ends
  // in the middle of a line. The daemon loads each intermediate state (the test waits for each
  // reload before the next write); it must end up with exactly the final one.
  std::string final_text = "0-59 " + kRecorder + " B\n0-59 " + kRecorder + " C\n0-59 " + kRecorder + " D\n";
  size_t cut = final_text.find(" C\n") - 4;
  // Waits for the reload of the write just made, then until the file system's clock has moved
  // past that write, so that the next write gives the file a new modification time.
  auto reloaded = [&](size_t before) {
    ASSERT_TRUE(Eventually(kWait, [&] { return Count(Log(), "重载配置文件") > before; })) << Log();
    struct stat st;
    ASSERT_EQ(stat(config_.c_str(), &st), 0);
    ASSERT_TRUE(Eventually(kWait, [&] {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME_COARSE, &now);
      return now.tv_sec > st.st_mtim.tv_sec || (now.tv_sec == st.st_mtim.tv_sec && now.tv_nsec > st.st_mtim.tv_nsec);
    }));
  };
  size_t reloads = Count(Log(), "重载配置文件");
  int fd = open(config_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  reloaded(reloads);
  reloads = Count(Log(), "重载配置文件");
  ASSERT_EQ(write(fd, final_text.data(), cut), static_cast<ssize_t>(cut));
  reloaded(reloads);
  ASSERT_EQ(write(fd, final_text.data() + cut, final_text.size() - cut), static_cast<ssize_t>(final_text.size() - cut));
  close(fd);

  // Two launches of each final schedule: the final load is well under way, and launches of the
  // earlier states that were already under way have landed.
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("B") >= 2 && Tagged("C") >= 2 && Tagged("D") >= 2; })) << Log();
  size_t a = Tagged("A");
  size_t failures = Count(Log(), "异常:");
  EXPECT_TRUE(KeepsLaunching("B", 2)) << Log();
  EXPECT_TRUE(KeepsLaunching("C", 2)) << Log();
  EXPECT_TRUE(KeepsLaunching("D", 2)) << Log();
  EXPECT_EQ(Tagged("A"), a);
  EXPECT_EQ(Count(Log(), "异常:"), failures) << "the half line of an intermediate state is gone\n" << Log();
}

TEST_F(FaultTest, InvalidUtf8AndNulBytesAreReportedAndTheRestLoads) {
  std::string text;
  text += "\xff\xfe garbage\n";
  text += std::string("\0\0\0\n", 4);
  text += "0-59 " + kRecorder + " good\n";
  text += "0-59 " + kRecorder + " utf8 \xff\n";
  text += "0-59 " + kRecorder + " nul" + std::string(1, '\0') + "hidden\n";
  text += "0-59 " + kRecorder + std::string(1, '\0') + "/bin/false nul-program\n";
  WriteConfig(text);
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("good") >= 2 && Tagged("utf8") >= 2; })) << Log();
  std::string log = Log();
  // The log shows them escaped: it stays printable UTF-8, one line per entry.
  EXPECT_NE(log.find("][warn]解析失败:\\xff\\xfe garbage\n"), std::string::npos) << log;
  EXPECT_NE(log.find("][warn]解析失败:\\x00\\x00\\x00\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\0'), std::string::npos) << log;
  // A byte that is not UTF-8 reaches the program as U+FFFD.
  std::vector<std::string> want = {kRecorder, "utf8", "\xef\xbf\xbd"};
  EXPECT_EQ(Launches("utf8")[0], want);
  // A NUL byte cannot be passed to a program; cutting the word short there would run another
  // command than the one written.
  EXPECT_TRUE(Eventually(kWait, [&] {
    return Log().find("异常:exec: \"" + kRecorder + "\": argument contains a NUL byte\n") != std::string::npos;
  })) << Log();
  EXPECT_EQ(Tagged("nul"), 0u);
  EXPECT_EQ(Tagged("nul-program"), 0u);
  EXPECT_TRUE(KeepsLaunching("good")) << Log();
}

TEST_F(FaultTest, AHundredThousandLines) {
  // 100,000 lines: a thousand schedules due at an hour half a day away, spread among lines that
  // are no schedules, one command with an argument too long for the system, and at the end one
  // schedule that fires every second. (Every schedule costs a hand-over to the wheel's thread;
  // a file of 100,000 schedules is measured by bench/scale.sh instead.)
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string far = "0 0 " + std::to_string((tm.tm_hour + 12) % 24) + " " + kRecorder + " far ";
  std::string text;
  int not_schedules = 0;
  for (int i = 0; i < 100000 - 2; i++) {
    if (i % 100 == 0) {
      text += far + std::to_string(i) + "\n";
    } else if (i % 2 == 0) {
      text += "\n";
    } else {
      text += "# not a schedule " + std::to_string(i) + "\n";
      not_schedules++;
    }
  }
  text += "0-59 " + kRecorder + " huge " + std::string(200 * 1024, 'x') + "\n";
  text += "0-59 " + kRecorder + " last\n";
  WriteConfig(text);
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("last") > 0; })) << Log().substr(0, 4000);
  EXPECT_TRUE(Eventually(kWait, [&] {
    return Count(Log(), "][warn]解析失败:# not a schedule ") == static_cast<size_t>(not_schedules);
  }));
  EXPECT_TRUE(Eventually(kWait, [&] {
    return Log().find("异常:exec: \"" + kRecorder + "\": Argument list too long\n") != std::string::npos;
  }));
  // Reloading stops and re-creates all of them.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ASSERT_EQ(utimensat(AT_FDCWD, config_.c_str(), times, 0), 0);
  ASSERT_TRUE(Eventually(kWait, [&] { return Count(Log(), "重载配置文件") == 2; }));
  EXPECT_TRUE(Eventually(kWait, [&] {
    return Count(Log(), "][warn]解析失败:# not a schedule ") == static_cast<size_t>(2 * not_schedules);
  }));
  EXPECT_TRUE(KeepsLaunching("last", 3));
  EXPECT_EQ(Tagged("far"), 0u);
  EXPECT_EQ(Tagged("huge"), 0u);
  EXPECT_TRUE(Alive());
}

// ---- Programs ----

TEST_F(FaultTest, FailingProgramsAreReportedAndOthersKeepFiring) {
  std::string plain = dir_ + "/plain.txt";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  std::string subdir = dir_ + "/subdir";
  ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
  WriteConfig("0-59 " + kRecorder + " tick\n"
              "0-59 " + plain + "\n"
              "0-59 " + subdir + "\n"
              "0-59 " + kSelfKill + " 4\n"
              "0-59 " + dir_ + "/missing-program\n"
              "0-59 \"\n");
  Start();
  struct Expected {
    std::string command, error;
  };
  const Expected kExpected[] = {
      {plain, "exec: \"" + plain + "\": not an executable regular file"},
      {subdir, "exec: \"" + subdir + "\": not an executable regular file"},
      // SIGILL: the sanitizers of an instrumented build would turn a SIGSEGV into an abort.
      {kSelfKill + " 4", "signal: illegal instruction"},
      {dir_ + "/missing-program", "exec: \"" + dir_ + "/missing-program\": No such file or directory"},
      {"\"", "exec: empty command: the text holds no words"},
  };
  for (const Expected& e : kExpected) {
    EXPECT_TRUE(Eventually(kWait, [&] {
      return Log().find("][warn]执行:" + e.command + ", 异常:" + e.error + "\n") != std::string::npos;
    })) << e.command << "\n" << Log();
  }
  EXPECT_TRUE(KeepsLaunching("tick", 3)) << Log();
  EXPECT_TRUE(Alive());
}

TEST_F(FaultTest, ChildrenThatIgnoreSigtermOrNeverStopDoNotHoldTheDaemon) {
  WriteConfig("0-59 " + kStubborn + " stubborn\n"
              "0-59 " + kChatter + " chatter\n"
              "0-59 " + kRecorder + " tick\n");
  Start(WithEnv({"JR_SLEEP_MS=4000", "JR_ONCE=" + dir_ + "/chatter.once"}));
  // Launches of the stubborn command overlap; the chatter writes without end from its first
  // launch on. Neither holds up the other schedules.
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("stubborn") >= 3 && Tagged("chatter") == 1; })) << Log();
  EXPECT_TRUE(KeepsLaunching("tick", 3)) << Log();
  EXPECT_EQ(Tagged("chatter"), 1u);
  EXPECT_EQ(Log().find("chatter chatter"), std::string::npos) << "a child's output never reaches the log";
  EXPECT_LT(ReadAll(log_).size(), 100000u);
  // The daemon stops on SIGTERM at once, with exit status 0; it does not wait for its children.
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int status = WaitExit(kWait);
  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FaultTest, ProcessLimitIsReportedAndLaunchesResumeAfterIt) {
  WriteConfig("0-59 " + kRecorder + " tick\n");
  Start(Unprivileged());
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("tick") >= 2; })) << Log();

  // A soft limit of one process for the daemon's user: no new thread, no new child.
  ASSERT_EQ(SetProcessLimit("1"), 0);
  ASSERT_TRUE(Eventually(kWait, [&] { return Log().find("Resource temporarily unavailable") != std::string::npos; }))
      << Log();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(Alive());

  ASSERT_EQ(SetProcessLimit("unlimited"), 0);
  EXPECT_TRUE(KeepsLaunching("tick", 3)) << "the schedule survives the failed launches\n" << Log();
  EXPECT_TRUE(Alive());
}

// ---- Fatal signals and standard streams ----

TEST_F(FaultTest, FatalSignalLeavesACrashDump) {
  WriteConfig("0-59 " + kRecorder + " tick\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("tick") > 0; })) << Log();
  pid_t pid = pid_;
  std::string date = LocalDate();
  // Aimed at the main thread: a signal sent to the process may be taken by any thread (a
  // launch thread, say), and the dump names the thread that took it.
  ASSERT_EQ(KillMainThread(pid, SIGSEGV), 0);
  int status = WaitExit(kWait);
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string name = "jobrunner-" + std::to_string(pid) + "-1-";
  std::string dump = dir_ + "/log/" + name + date + "-dump.log";
  if (!fs::exists(dump)) dump = dir_ + "/log/" + name + LocalDate() + "-dump.log";  // past midnight
  ASSERT_TRUE(fs::exists(dump)) << Log();
  EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all, fs::perms(0660) & ~fs::perms(umask_));
  std::string content = ReadAll(dump);
  EXPECT_EQ(content.rfind("fatal signal SIGSEGV (Segmentation fault) code=" + std::to_string(SI_TKILL) + " tid=" + std::to_string(pid) +
                              "\r\n========\r\n",
                          0),
            0u)
      << content;
  EXPECT_NE(content.find("jobrunner("), std::string::npos) << content;
}

TEST_F(FaultTest, UnusableLogDirectoryReportsTheDumpOnStandardError) {
  std::ofstream(dir_ + "/log") << "a file where the dump directory should be";
  WriteConfig("0-59 " + kRecorder + " tick\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("tick") > 0; })) << Log();
  pid_t pid = pid_;
  ASSERT_EQ(KillMainThread(pid, SIGABRT), 0);
  int status = WaitExit(kWait);
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  std::string log = Log();
  EXPECT_NE(log.find("存储异常文件失败: open log/jobrunner-" + std::to_string(pid) + "-1-"), std::string::npos) << log;
  EXPECT_NE(log.find("-dump.log: Not a directory\n捕捉到的异常: fatal signal SIGABRT (Aborted) code=" + std::to_string(SI_TKILL) + " tid=" +
                     std::to_string(pid) + "\n异常堆栈信息: "),
            std::string::npos)
      << log;
}

TEST_F(FaultTest, ClosedStandardErrorDoesNotStopTheDaemon) {
  WriteConfig("0-59 " + kRecorder + " tick\n0-59 /bin/false\nnot a schedule\n");
  std::string config_text = ReadAll(config_);
  Start(WithStderr(Stderr::kClosed));
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("tick") > 0; }));
  // Every launch of /bin/false writes a log line to the closed stream meanwhile.
  EXPECT_TRUE(KeepsLaunching("tick", 4));
  EXPECT_TRUE(Alive());
  EXPECT_EQ(ReadAll(config_), config_text) << "no log line may land in a file the daemon opened";
}

TEST_F(FaultTest, BrokenPipeOnStandardErrorDoesNotStopTheDaemon) {
  WriteConfig("0-59 " + kRecorder + " tick\n0-59 /bin/false\n");
  Start(WithStderr(Stderr::kPipe));
  // Read the start-up lines, then stop listening: later log lines meet a broken pipe.
  std::string seen;
  char buf[4096];
  while (seen.find("BUILDTIME:") == std::string::npos) {
    ssize_t n = read(pipe_read_, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  close(pipe_read_);
  pipe_read_ = -1;
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("tick") > 0; }));
  EXPECT_TRUE(KeepsLaunching("tick", 4));
  EXPECT_TRUE(Alive());
}

// ---- A configuration file the daemon must not read as it is ----

// Replaces the configuration in one step with what `make` creates at the path it is given.
void ReplaceWith(const std::string& config, const std::function<void(const std::string&)>& make) {
  const std::string tmp = config + ".kind";
  make(tmp);
  ASSERT_EQ(rename(tmp.c_str(), config.c_str()), 0);
}

TEST_F(FaultTest, AFileThatIsNotRegularIsTurnedDownAndNeverHoldsTheDaemon) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* kind;
    bool root_only;
  };
  int sock = -1;
  const Case cases[] = {
      // Opened for reading, a FIFO waits for a writer that never comes.
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "a FIFO", false},
      // Read to its end, /dev/zero fills the memory; its mode (0666) must draw no chmod advice.
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "a character device", false},
      {"socket",
       [&sock](const std::string& p) {
         sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(sock, 0);
         struct sockaddr_un addr {};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof(addr.sun_path));
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
       },
       "a socket", false},
      {"character device node", [](const std::string& p) { ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0); },
       "a character device", true},
      {"block device node", [](const std::string& p) { ASSERT_EQ(mknod(p.c_str(), S_IFBLK | 0600, makedev(7, 0)), 0); },
       "a block device", true},
  };
  WriteConfig("0-59 " + kRecorder + " old\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("old") > 0; })) << Log();
  size_t reports = 0;
  for (const Case& c : cases) {
    if (c.root_only && !Root()) continue;
    const std::string line =
        "][warn]读取配置文件失败, 保留已加载的任务:\"" + config_ + "\" is " + c.kind + ", not a regular file\n";
    const size_t before = Count(Log(), line);
    ReplaceWith(config_, c.make);
    ASSERT_TRUE(Eventually(kWait, [&] { return Count(Log(), line) == before + 1; })) << c.name << "\n" << Log();
    ++reports;
    EXPECT_TRUE(KeepsLaunching("old", 3)) << c.name << "\n" << Log();
    EXPECT_EQ(Count(Log(), "读取配置文件失败"), reports) << c.name << ": reported once\n" << Log();
    // The main thread is not held: a SIGHUP is answered, and the refusal said again.
    ASSERT_EQ(kill(pid_, SIGHUP), 0);
    EXPECT_TRUE(Eventually(kWait, [&] { return Count(Log(), line) == before + 2; })) << c.name << "\n" << Log();
    ++reports;
    EXPECT_EQ(Log().find("chmod"), std::string::npos) << c.name << "\n" << Log();
  }
  if (sock >= 0) close(sock);

  // jobrunner-check reads through the same function: it turns a FIFO down at once too.
  ReplaceWith(config_, [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); });
  {
    const std::string err_path = dir_ + "/check.err";
    std::vector<std::string> args = {test_support::HelperPath("jobrunner-check"), config_};
    std::vector<char*> argv = CStringArray(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t check = -1;
    ASSERT_EQ(posix_spawn(&check, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = -1;
    bool ended = Eventually(kWait, [&] { return waitpid(check, &status, WNOHANG) == check; });
    if (!ended) {
      kill(check, SIGKILL);
      waitpid(check, &status, 0);
    }
    ASSERT_TRUE(ended) << "jobrunner-check waits on the FIFO";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(ReadAll(err_path), "jobrunner-check: cannot read " + config_ + ": \"" + config_ +
                                     "\" is a FIFO, not a regular file\n");
  }

  // Replaced by a regular file, the configuration loads as before.
  WriteConfig("0-59 " + kRecorder + " new\n");
  ExpectReplaced("old", "new");
  EXPECT_TRUE(Alive());
}

TEST_F(FaultTest, AFileOverTheLimitsIsRefusedAndTheSchedulesStay) {
  const std::string good = "0-59 " + kRecorder + " new\n";
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string reason;
  } cases[] = {
      {"too large",
       [&] {
         ReplaceWith(config_, [&](const std::string& p) {
           std::ofstream(p, std::ios::binary) << good;
           ASSERT_EQ(truncate(p.c_str(), jobrunner::kMaxConfigBytes + 1), 0);  // a hole: no disk used
           ASSERT_EQ(chmod(p.c_str(), 0644), 0);
         });
       },
       "\"" + config_ + "\" is " + std::to_string(jobrunner::kMaxConfigBytes + 1) + " bytes, more than the limit of " +
           std::to_string(jobrunner::kMaxConfigBytes)},
      {"too many lines", [&] { WriteConfig(good + std::string(jobrunner::kMaxConfigLines, '\n')); },
       "\"" + config_ + "\" has more than " + std::to_string(jobrunner::kMaxConfigLines) + " lines"},
  };
  WriteConfig("0-59 " + kRecorder + " old\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("old") > 0; })) << Log();
  size_t reports = 0;
  for (const Case& c : cases) {
    c.write();
    const std::string line = "][warn]配置文件过大, 拒绝加载, 保留已加载的任务:" + c.reason + "\n";
    ASSERT_TRUE(Eventually(kWait, [&] { return Count(Log(), line) == 1; })) << c.name << "\n" << Log();
    ++reports;
    EXPECT_TRUE(KeepsLaunching("old", 3)) << c.name << "\n" << Log();
    EXPECT_EQ(Count(Log(), "配置文件过大"), reports) << c.name << ": reported once, not tried again\n" << Log();
    EXPECT_EQ(Tagged("new"), 0u) << c.name;
  }
  WriteConfig(good);
  ExpectReplaced("old", "new");
  EXPECT_TRUE(Alive());
}

// The first load makes each line's schedule as it reads the file: one refused part way (good
// lines, then too many) must start none of them, and the next good file loads.
TEST_F(FaultTest, AFirstLoadRefusedPartWayStartsNothing) {
  WriteConfig("0-59 " + kRecorder + " early\n" + std::string(jobrunner::kMaxConfigLines, '\n'));
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Log().find("][warn]配置文件过大, 拒绝加载") != std::string::npos; }))
      << Log();
  WriteConfig("0-59 " + kRecorder + " later\n");
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("later") >= 2; })) << Log();
  EXPECT_EQ(Tagged("early"), 0u) << Log();
  EXPECT_TRUE(Alive());
}

// The daemon's address space in bytes, from /proc; 0 when unknown. Unused in sanitizer builds,
// which skip the one test that needs it.
[[maybe_unused]] uint64_t VirtualSize(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmSize:") {
      uint64_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

TEST_F(FaultTest, RunningOutOfMemoryWhileLoadingKeepsTheSchedulesAndTheDaemon) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator ends the process when it runs out of address space";
#else
  WriteConfig("0-59 " + kRecorder + " old\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("old") >= 2; })) << Log();
  // Some room to go on with, far less than reading the next file takes: one line of 48 MiB.
  const uint64_t size = VirtualSize(pid_);
  ASSERT_GT(size, 0u);
  struct rlimit old_limit;
  ASSERT_EQ(prlimit(pid_, RLIMIT_AS, nullptr, &old_limit), 0);
  struct rlimit tight = {static_cast<rlim_t>(size + (32u << 20)), old_limit.rlim_max};
  ASSERT_EQ(prlimit(pid_, RLIMIT_AS, &tight, nullptr), 0);
  WriteConfig("0-59 " + kRecorder + " big " + std::string(48u << 20, 'y') + "\n");
  const std::string line = "][warn]加载配置文件时内存不足, 保留已加载的任务, 文件改变或收到SIGHUP时重试:out of memory after line ";
  ASSERT_TRUE(Eventually(kWait, [&] { return Log().find(line) != std::string::npos || !Alive(); })) << Log();
  ASSERT_TRUE(Alive()) << "ended by the failed load\n" << Log();
  EXPECT_TRUE(KeepsLaunching("old", 3)) << Log();
  EXPECT_EQ(Count(Log(), "内存不足"), 1u) << "reported once, not tried again every second\n" << Log();
  EXPECT_EQ(Tagged("big"), 0u);

  // With room again, the next change loads.
  ASSERT_EQ(prlimit(pid_, RLIMIT_AS, &old_limit, nullptr), 0);
  WriteConfig("0-59 " + kRecorder + " new\n");
  ExpectReplaced("old", "new");
  EXPECT_TRUE(Alive());
#endif
}

// ---- A configuration file written in place ----

TEST_F(FaultTest, AFileWrittenInPlaceIsLoadedOnceTheWriterIsDone) {
  // Each writer rewrites the file in place, in pieces, and pauses on the way; the daemon must
  // load it once, whole, and never a state in between (an emptied file would stop every
  // schedule, a cut line run a command nobody wrote).
  const std::string rec = kRecorder;
  auto write_in_place = [&](const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
    int fd = open(config_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const std::string& piece : pieces) {
      std::this_thread::sleep_for(pause);  // the writer at work; not a wait for the daemon
      ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    close(fd);
  };
  // A thousand schedules due half a day away among 100,000 lines, then the one that fires;
  // cut into twenty pieces, each ending inside a line.
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string big;
  for (int i = 0; i < 100000; i++) {
    big += i % 100 == 0 ? "0 0 " + std::to_string((tm.tm_hour + 12) % 24) + " " + rec + " far\n" : "\n";
  }
  big += "0-59 " + rec + " big\n";
  std::vector<std::string> big_pieces;
  size_t from = 0;
  for (int k = 1; k < 20; k++) {
    size_t cut = big.find(" far", k * big.size() / 20) + 2;
    big_pieces.push_back(big.substr(from, cut - from));
    from = cut;
  }
  big_pieces.push_back(big.substr(from));
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* tag;          // what the final file launches
    const char* cut_short;    // what a state in between would launch
  } cases[] = {
      {"a writer that pauses in the middle of a line",
       [&] { write_in_place({"0-59 " + rec + " part", "ial\n"}, std::chrono::milliseconds(3000)); }, "partial", "part"},
      {"cat > file: emptied, then written a moment later",
       [&] { write_in_place({"0-59 " + rec + " typed\n"}, std::chrono::milliseconds(300)); }, "typed", ""},
      {"100,000 lines written in twenty pieces", [&] { write_in_place(big_pieces, std::chrono::milliseconds(50)); },
       "big", "far"},
  };
  WriteConfig("0-59 " + rec + " first\n");
  Start();
  ASSERT_TRUE(Eventually(kWait, [&] { return Tagged("first") > 0; })) << Log();
  for (const Case& c : cases) {
    const size_t reloads = Count(Log(), "配置文件发送改变");
    c.write();
    ASSERT_TRUE(Eventually(kWait, [&] { return Tagged(c.tag) >= 2; })) << c.name << "\n" << Log().substr(0, 8000);
    EXPECT_EQ(Count(Log(), "配置文件发送改变"), reloads + 1) << c.name << ": loaded once\n" << Log().substr(0, 8000);
    EXPECT_EQ(*c.cut_short == '\0' ? 0u : Tagged(c.cut_short), 0u) << c.name;
  }
  EXPECT_TRUE(Alive());
}

}  // namespace
