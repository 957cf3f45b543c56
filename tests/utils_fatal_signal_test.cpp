// The fatal-signal handler, seen from outside: a helper program installs it and commits a fault,
// and the test checks the process's end, the dump file's name, permission bits and content, and
// what went to the standard streams.
#include "utils/utils_fatal_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/test_support.h"
#include "utils/utils_time.h"

extern char** environ;

namespace utils {
namespace {

namespace fs = std::filesystem;

const std::string kTrigger = test_support::HelperPath("jr_fatal_trigger");

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string LocalDate() {
  CivilTime c = Now().Fields();
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%04d%02d%02d", static_cast<int>(c.year), c.month, c.day);
  return buf;
}

// Runs the trigger in a fresh working directory with its standard streams in files.
class FatalSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults on purpose must not leave core files behind (or keep a core handler busy).
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    scratch_ = std::make_unique<test_support::ScratchDir>("fatal_signal_test");
    ASSERT_TRUE(scratch_->ok());
    dir_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }

  void Spawn(const std::string& mode) {
    std::string out = (dir_ / "out.txt").string();
    std::string err = (dir_ / "err.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    std::vector<char*> argv = {const_cast<char*>(kTrigger.c_str()), const_cast<char*>(mode.c_str()), nullptr};
    date_before_ = LocalDate();
    ASSERT_EQ(posix_spawn(&pid_, kTrigger.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Waits for the trigger to end; returns its raw wait status.
  int Wait() {
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    date_after_ = LocalDate();
    return status;
  }

  // The name a dump of the trigger with number `n` gets (today's date, or the date after a
  // midnight that passed while it ran).
  bool IsDumpName(const std::string& name, int n) const {
    std::string head = "jr_fatal_trigger-" + std::to_string(pid_) + "-" + std::to_string(n) + "-";
    return name == head + date_before_ + "-dump.log" || name == head + date_after_ + "-dump.log";
  }

  std::vector<std::string> DumpNames() const {
    std::vector<std::string> names;
    if (!fs::is_directory(dir_ / "log")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "log")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string Out() const { return ReadFile(dir_ / "out.txt"); }
  std::string Err() const { return ReadFile(dir_ / "err.txt"); }

  // A dump that cannot be stored whole is not announced: standard error says why, with the error of
  // the call that failed, for a caught failure and for the fatal signal that follows it alike.
  // `full`: the trigger ran in mode "full" (the writes fail); else in "read-only" (no log/ on a
  // read-only file system).
  void CheckUnstoredDumps(int status, bool full) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << Err();
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(Out(), "");
    std::string err = Err();
    // The reason for dump n (1: the caught failure, 2: the signal).
    auto reason = [&](int n) -> std::string {
      // Without the directory the open says "No such file or directory"; the cause is mkdir's.
      if (!full) return "mkdir log/: Read-only file system";
      std::string path;
      // Dated when it was written: a midnight may have passed since the spawn.
      for (const std::string& date : {date_before_, date_after_}) {
        path = "log/jr_fatal_trigger-" + std::to_string(pid_) + "-" + std::to_string(n) + "-" + date + "-dump.log";
        if (err.find(path) != std::string::npos) break;
      }
      return "write " + path + ": No space left on device";
    };
    std::string first = "存储异常文件失败: " + reason(1) + "\n捕捉到的异常: caught first\n异常堆栈信息: ";
    EXPECT_EQ(err.rfind(first, 0), 0u) << err;
    std::string second = "存储异常文件失败: " + reason(2) +
                         "\n捕捉到的异常: fatal signal SIGSEGV (Segmentation fault) code=1 addr=0x0 tid=" +
                         std::to_string(pid_) + "\n异常堆栈信息: ";
    size_t at = err.find(second);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find("(jr_trigger_null_access+0x", at), std::string::npos) << err;
  }

  std::unique_ptr<test_support::ScratchDir> scratch_;
  fs::path dir_;
  pid_t pid_ = -1;
  std::string date_before_, date_after_;
};

struct FaultCase {
  const char* mode;
  int signal;
  const char* first_line;  // the start of the dump's first line
  const char* frame;       // a function the recorded stack must show; empty for none
};

const FaultCase kFaults[] = {
    {"null", SIGSEGV, "fatal signal SIGSEGV (Segmentation fault) code=1 addr=0x0 tid=", "jr_trigger_null_access"},
    {"abort", SIGABRT, "fatal signal SIGABRT (Aborted) code=-6 tid=", "abort"},
    {"divzero", SIGFPE, "fatal signal SIGFPE (Floating point exception) code=1 addr=0x", "jr_trigger_divide_by_zero"},
    {"trap", SIGILL, "fatal signal SIGILL (Illegal instruction) code=2 addr=0x", "jr_trigger_illegal_instruction"},
    {"bus", SIGBUS, "fatal signal SIGBUS (Bus error) code=2 addr=0x", "jr_trigger_bus_error"},
    // The overflow is only reportable because the handler runs on its own stack.
    {"overflow", SIGSEGV, "fatal signal SIGSEGV (Segmentation fault) code=", "jr_trigger_stack_overflow"},
    {"thread", SIGSEGV, "fatal signal SIGSEGV (Segmentation fault) code=1 addr=0x0 tid=", "jr_trigger_null_access"},
    // Four threads fault at once: one of them reports, and the process ends after one dump.
    {"race", SIGSEGV, "fatal signal SIGSEGV (Segmentation fault) code=1 addr=0x0 tid=", "jr_trigger_null_access"},
};

TEST_F(FatalSignalTest, WritesADumpAndEndsWithTheSignal) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(dir_ / "log");
    Spawn(c.mode);
    int status = Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << Err();
    EXPECT_EQ(WTERMSIG(status), c.signal) << Err();

    std::vector<std::string> names = DumpNames();
    ASSERT_EQ(names.size(), 1u) << Out() << Err();
    EXPECT_TRUE(IsDumpName(names[0], 1)) << names[0];
    fs::path dump = dir_ / "log" / names[0];
    EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all, fs::perms(0660));

    std::string content = ReadFile(dump);
    EXPECT_EQ(content.rfind(c.first_line, 0), 0u) << content;
    size_t head_end = content.find("\r\n========\r\n");
    ASSERT_NE(head_end, std::string::npos) << content;
    EXPECT_EQ(content.find('\n'), head_end + 1) << "the failure is one line";
    std::string stack = content.substr(head_end + 12);
    // The faulting thread is named: the main thread's id is the process id.
    bool main_thread = content.find(" tid=" + std::to_string(pid_) + "\r\n") != std::string::npos;
    EXPECT_EQ(main_thread, std::string(c.mode) != "thread" && std::string(c.mode) != "race") << content;
    EXPECT_NE(stack.find(std::string("(") + c.frame + "+0x"), std::string::npos) << stack;

    // The notice on standard output names the file; nothing goes to standard error.
    std::string out = Out();
    EXPECT_NE(out.find("存储异常到文件:  log/" + names[0] + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("has error\n" + content.substr(0, head_end) + "\ndebug stack output:\n"), std::string::npos)
        << out;
    EXPECT_EQ(Err(), "");
  }
}

TEST_F(FatalSignalTest, SharesTheDumpNumbersWithCaughtFailures) {
  Spawn("caught-then-null");
  int status = Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << Err();
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::vector<std::string> names = DumpNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(IsDumpName(names[0], 1)) << names[0];
  EXPECT_TRUE(IsDumpName(names[1], 2)) << names[1];
  EXPECT_EQ(ReadFile(dir_ / "log" / names[0]).rfind("caught first\r\n========\r\n", 0), 0u);
  EXPECT_EQ(ReadFile(dir_ / "log" / names[1]).rfind("fatal signal SIGSEGV", 0), 0u);
}

TEST_F(FatalSignalTest, ASignalFromAnotherProcessIsReportedToo) {
  Spawn("wait");
  for (int i = 0; i < 600 && Out().find("ready\n") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Out(), "ready\n") << Err();
  ASSERT_EQ(kill(pid_, SIGBUS), 0);
  int status = Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << Err();
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
  std::vector<std::string> names = DumpNames();
  ASSERT_EQ(names.size(), 1u);
  // Sent by kill: the code is SI_USER and there is no fault address.
  std::string content = ReadFile(dir_ / "log" / names[0]);
  EXPECT_EQ(content.rfind("fatal signal SIGBUS (Bus error) code=0 tid=" + std::to_string(pid_) + "\r\n", 0), 0u)
      << content;
}

TEST_F(FatalSignalTest, AnUnusableLogDirectoryReportsOnStandardError) {
  // A regular file where the directory should be: the dump cannot be opened, even by root.
  std::ofstream(dir_ / "log") << "not a directory";
  Spawn("null");
  int status = Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << Err();
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(Out(), "");
  std::string err = Err();
  std::string open_line = "存储异常文件失败: open log/jr_fatal_trigger-" + std::to_string(pid_) + "-1-";
  ASSERT_EQ(err.rfind(open_line, 0), 0u) << err;
  EXPECT_NE(err.find("-dump.log: Not a directory\n捕捉到的异常: fatal signal SIGSEGV (Segmentation fault) code=1 "
                     "addr=0x0 tid="),
            std::string::npos)
      << err;
  size_t stack = err.find("\n异常堆栈信息: ");
  ASSERT_NE(stack, std::string::npos) << err;
  EXPECT_NE(err.find("(jr_trigger_null_access+0x", stack), std::string::npos) << err;
  EXPECT_EQ(ReadFile(dir_ / "log"), "not a directory");
}

TEST_F(FatalSignalTest, ADumpOnAFullDeviceIsReportedAsFailed) {
  Spawn("full");
  int status = Wait();
  CheckUnstoredDumps(status, true);
  // No dump was written anywhere else: log/ holds only the links to the full device.
  for (const std::string& name : DumpNames()) EXPECT_TRUE(fs::is_symlink(dir_ / "log" / name)) << name;
}

TEST_F(FatalSignalTest, ADumpOnAReadOnlyFileSystemNamesMkdirsError) {
  Spawn("read-only");
  int status = Wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 5) GTEST_SKIP() << "needs a mount namespace (root)";
  CheckUnstoredDumps(status, false);
}

TEST(FatalSignalInstall, ASecondInstallDoesNothing) {
  // This test process keeps the handler installed; no fault is committed here.
  EXPECT_FALSE(InstallFatalSignalHandler());
  EXPECT_FALSE(InstallFatalSignalHandler());
  struct sigaction sa;
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &sa), 0);
  EXPECT_TRUE(sa.sa_flags & SA_SIGINFO);
  EXPECT_TRUE(sa.sa_flags & SA_ONSTACK);
}

}  // namespace
}  // namespace utils
