#include "utils/utils_excep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/test_support.h"
#include "utils/utils_error.h"
#include "utils/utils_time.h"

extern char** environ;

namespace utils {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> DumpFiles(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Today() {
  CivilTime c = Now().Fields();
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%04d%02d%02d", static_cast<int>(c.year), c.month, c.day);
  return buf;
}

// Runs each test in a fresh, empty working directory and removes it afterwards.
class ExcepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<test_support::InScratchDir>("excep_test");
    ASSERT_TRUE(scratch_->ok());
    dir_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }

  // The file the next dump of this process goes to.
  std::string NextDumpName() const {
    return "utils_excep_test-" + std::to_string(getpid()) + "-" + std::to_string(PanicDumpCount() + 1) + "-" +
           Today() + "-dump.log";
  }

  std::unique_ptr<test_support::InScratchDir> scratch_;
  fs::path dir_;
};

TEST_F(ExcepTest, BoundaryWithoutFailureIsSilent) {
  bool ran = false;
  int32_t before = PanicDumpCount();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  RunTaskBoundary([&] { ran = true; });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(ran);
  EXPECT_EQ(PanicDumpCount(), before);
  EXPECT_FALSE(fs::exists(dir_ / "log"));
  PanicHandler(nullptr);  // no failure: nothing happens
  EXPECT_EQ(PanicDumpCount(), before);
}

// A dump into a working directory without log/: the directory is made, the file gets the report
// and the call stack, and standard output gets the exact notice lines.
TEST_F(ExcepTest, DumpIntoFreshDirectory) {
  mode_t old_mask = umask(0);
  std::string name = NextDumpName();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  RunTaskBoundary([] { throw FatalError("boom 爆"); });
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  umask(old_mask);

  EXPECT_EQ(err, "");
  ASSERT_EQ(DumpFiles(dir_ / "log"), std::vector<std::string>{name});
  fs::path file = dir_ / "log" / name;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);

  std::string content = ReadFile(file);
  const std::string head = "boom 爆\r\n========\r\n";
  ASSERT_EQ(content.rfind(head, 0), 0u) << content;
  std::string stack = content.substr(head.size());
  EXPECT_NE(stack.find("utils::PanicHandler"), std::string::npos) << stack;
  EXPECT_NE(stack.find("utils_excep_test.cpp:"), std::string::npos) << stack;

  const std::string notice = "存储异常到文件:  log/" + name + "\nhas error\nboom 爆\ndebug stack output:\n";
  ASSERT_EQ(out.rfind(notice, 0), 0u) << out;
  std::string printed = out.substr(notice.size());
  // The second capture is taken one call deeper in the same function, so it names the same
  // frames; it ends with the line feed of its line.
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_NE(printed.find("utils::PanicHandler"), std::string::npos) << printed;
}

TEST_F(ExcepTest, FileNamedLogInTheWay) {
  { std::ofstream(dir_ / "log") << "not a directory"; }
  std::string name = NextDumpName();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  RunTaskBoundary([] { throw FatalError("boom"); });
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(out, "");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "log"));
  const std::string l1 = "存储异常文件失败: open log/" + name + ": Not a directory\n";
  const std::string l2 = "捕捉到的异常: boom\n";
  const std::string l3 = "异常堆栈信息: #0  ";
  ASSERT_EQ(err.rfind(l1 + l2 + l3, 0), 0u) << err;
  EXPECT_NE(err.find("utils::PanicHandler"), std::string::npos) << err;
}

// A dump the disk refuses is not announced as stored: standard error says why, with the error of
// the write that failed, and gives the failure and the call stack instead.
TEST_F(ExcepTest, DumpOnAFullDeviceIsReportedAsFailed) {
  fs::create_directory(dir_ / "log");
  std::string name = NextDumpName();
  fs::create_symlink("/dev/full", dir_ / "log" / name);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  RunTaskBoundary([] { throw FatalError("boom"); });
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(out, "");
  const std::string lines = "存储异常文件失败: write log/" + name + ": No space left on device\n捕捉到的异常: boom\n异常堆栈信息: ";
  ASSERT_EQ(err.rfind(lines, 0), 0u) << err;
  EXPECT_NE(err.find("utils::PanicHandler"), std::string::npos) << err;
  EXPECT_EQ(fs::read_symlink(dir_ / "log" / name), "/dev/full");
}

// Another process with the same id on the same day appends to the existing file.
TEST_F(ExcepTest, ExistingDumpFileIsAppendedTo) {
  fs::create_directory(dir_ / "log");
  std::string name = NextDumpName();
  { std::ofstream(dir_ / "log" / name) << "earlier\n"; }
  testing::internal::CaptureStdout();
  RunTaskBoundary([] { throw FatalError("later"); });
  testing::internal::GetCapturedStdout();
  std::string content = ReadFile(dir_ / "log" / name);
  EXPECT_EQ(content.rfind("earlier\nlater\r\n========\r\n", 0), 0u) << content;
}

TEST_F(ExcepTest, ConcurrentDumpsGetDistinctFiles) {
  int32_t before = PanicDumpCount();
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([i] { RunTaskBoundary([i] { throw FatalError("failure " + std::to_string(i)); }); });
  }
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(PanicDumpCount(), before + 4);
  std::vector<std::string> files = DumpFiles(dir_ / "log");
  ASSERT_EQ(files.size(), 4u);
  std::set<std::string> texts;
  for (const std::string& f : files) {
    std::string c = ReadFile(dir_ / "log" / f);
    texts.insert(c.substr(0, c.find('\r')));
  }
  EXPECT_EQ(texts, (std::set<std::string>{"failure 0", "failure 1", "failure 2", "failure 3"}));
}

struct Custom {};

TEST(FailureTextTest, EveryKindOfThrow) {
  struct Case {
    std::function<void()> thrower;
    std::string want;
  } cases[] = {
      {[] { throw FatalError("fatal text"); }, "fatal text"},
      {[] { throw std::runtime_error("runtime text"); }, "runtime text"},
      {[] { (void)std::vector<int>().at(3); }, "vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)"},
      {[] { throw std::string("a string"); }, "a string"},
      {[] { throw "a literal"; }, "a literal"},
      {[] { throw 42; }, "unknown exception of type int"},
      {[] { throw Custom(); }, "unknown exception of type utils::(anonymous namespace)::Custom"},
  };
  for (const Case& c : cases) {
    std::exception_ptr e;
    try {
      c.thrower();
    } catch (...) {
      e = std::current_exception();
    }
    EXPECT_EQ(FailureText(e), c.want);
  }
  EXPECT_EQ(FailureText(nullptr), "");
}

TEST(RunTaskBoundaryTest, FailuresPropagateWhileHandlerIsOff) {
  EnablePanicHandler = false;
  EXPECT_THROW(RunTaskBoundary([] { throw FatalError("x"); }), FatalError);
  EnablePanicHandler = true;
}

// The clean-up steps of a boundary run on every way out, and before a failure is reported, so
// that a slow report never keeps a claim or a count held; with the handler off the failure still
// reaches the caller after them.
TEST_F(ExcepTest, BoundaryCleanUpRunsFirstOnEveryWayOut) {
  struct Case {
    const char* name;
    bool fails;
    bool handler_on;
  };
  const Case kCases[] = {
      {"no failure", false, true},
      {"failure, reported", true, true},
      {"failure, handler off", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int32_t before = PanicDumpCount();
    int after_runs = 0;
    int32_t dumps_seen_by_after = -1;
    bool escaped = false;
    EnablePanicHandler = c.handler_on;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      RunTaskBoundary(
          [&] {
            if (c.fails) throw FatalError("boom");
          },
          [&] {
            after_runs++;
            dumps_seen_by_after = PanicDumpCount();
          });
    } catch (const FatalError&) {
      escaped = true;
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EnablePanicHandler = true;
    EXPECT_EQ(after_runs, 1);
    EXPECT_EQ(dumps_seen_by_after, before);
    EXPECT_EQ(escaped, c.fails && !c.handler_on);
    EXPECT_EQ(PanicDumpCount(), before + (c.fails && c.handler_on ? 1 : 0));
  }
}

// The dump numbering starts at 1 in every process, and the program name comes from the first
// element of the argument vector. Checked in fresh processes: this test binary run again with
// DumpChild.TwoDumps selected, in a directory of our own.
TEST_F(ExcepTest, FreshProcessNumbersDumpsFromOne) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  struct Case {
    std::string argv0;
    std::string prefix;  // file name up to the process id
  } cases[] = {
      {exe, "utils_excep_test-"},
      {"/some/where/.hidden", "-"},  // an empty program name
  };
  for (const Case& c : cases) {
    fs::path sub = dir_ / ("run" + std::to_string(&c - cases));
    fs::create_directory(sub);
    std::string env_dir = "EXCEP_TEST_CHILD_DIR=" + sub.string();
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; e++) envp.push_back(*e);
    envp.push_back(env_dir.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=DumpChild.TwoDumps";
    std::string argv0 = c.argv0;
    char* argv[] = {argv0.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    std::vector<std::string> files = DumpFiles(sub / "log");
    ASSERT_EQ(files.size(), 2u) << c.argv0;
    // Names differ only in the sequence number: <prefix><pid>-<n>-<YYYYMMDD>-dump.log.
    auto date_of = [&](const std::string& f, const std::string& n) -> std::string {
      std::string head = c.prefix + std::to_string(pid) + "-" + n + "-";
      const std::string tail = "-dump.log";
      if (f.rfind(head, 0) != 0 || f.size() != head.size() + 8 + tail.size()) return "";
      if (f.compare(head.size() + 8, tail.size(), tail) != 0) return "";
      std::string date = f.substr(head.size(), 8);
      return std::all_of(date.begin(), date.end(), ::isdigit) ? date : "";
    };
    std::string d1 = date_of(files[0], "1");
    std::string d2 = date_of(files[1], "2");
    EXPECT_NE(d1, "") << files[0];
    EXPECT_EQ(d1, d2) << files[1];
    EXPECT_EQ(ReadFile(sub / "log" / files[0]).rfind("first\r\n", 0), 0u);
    EXPECT_EQ(ReadFile(sub / "log" / files[1]).rfind("second\r\n", 0), 0u);
  }
}

// The child half of FreshProcessNumbersDumpsFromOne; does nothing when run on its own.
TEST(DumpChild, TwoDumps) {
  const char* dir = std::getenv("EXCEP_TEST_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of FreshProcessNumbersDumpsFromOne";
  fs::current_path(dir);
  ASSERT_EQ(PanicDumpCount(), 0);
  RunTaskBoundary([] { throw FatalError("first"); });
  RunTaskBoundary([] { throw FatalError("second"); });
  EXPECT_EQ(PanicDumpCount(), 2);
}

}  // namespace
}  // namespace utils
