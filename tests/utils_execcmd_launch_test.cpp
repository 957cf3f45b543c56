// LaunchCommand: the launch on a thread of its own, as the daemon's command job uses it.
//
// The environment is set once, before any test runs, and never changed afterwards: launch
// threads read it (PATH, and the whole of it for the child) while they run.
#include "utils/utils_execcmd.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/helpers/test_support.h"
#include "utils/utils_logger.h"

namespace utils {
namespace {

const std::string kProbe = test_support::HelperPath("exec_probe");

// A temporary directory for the probe's record, named in EXEC_PROBE_OUT for the whole run.
class ProbeEnvironment : public ::testing::Environment {
 public:
  static std::string record() { return dir_->Path("record"); }

  void SetUp() override {
    dir_ = std::make_unique<test_support::ScratchDir>("utils_execcmd_launch");
    ASSERT_TRUE(dir_->ok());
    ASSERT_EQ(::setenv("EXEC_PROBE_OUT", record().c_str(), 1), 0);
  }
  void TearDown() override { dir_.reset(); }

 private:
  static std::unique_ptr<test_support::ScratchDir> dir_;
};
std::unique_ptr<test_support::ScratchDir> ProbeEnvironment::dir_;

::testing::Environment* const probeEnvironment = ::testing::AddGlobalTestEnvironment(new ProbeEnvironment);

bool WaitForFile(const std::string& path, int seconds) {
  return test_support::WaitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, seconds);
}

// Collects the failures reported by LaunchCommand.
struct FailureSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> failures;  // guarded by mu
  std::vector<std::thread::id> threads;                        // guarded by mu

  CommandFailureFunc Func() {
    return [this](const std::string& text, const Error& err) {
      std::lock_guard<std::mutex> lock(mu);
      failures.emplace_back(text, err.message());
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return failures.size() >= n; });
  }
};

TEST(LaunchCommandTest, LaunchReportsFailureFromItsOwnThread) {
  FailureSink sink;
  LaunchCommand(kProbe + " exit 4", sink.Func());
  ASSERT_TRUE(sink.WaitFor(1, std::chrono::seconds(60)));
  std::lock_guard<std::mutex> lock(sink.mu);
  EXPECT_EQ(sink.failures[0].first, kProbe + " exit 4");
  EXPECT_EQ(sink.failures[0].second, "exit status 4");
  EXPECT_NE(sink.threads[0], std::this_thread::get_id());
}

TEST(LaunchCommandTest, LaunchOfEmptyOrUnstartableTextReportsFailure) {
  FailureSink sink;
  LaunchCommand("\"", sink.Func());
  LaunchCommand("", sink.Func());
  ASSERT_TRUE(sink.WaitFor(2, std::chrono::seconds(60)));
  std::lock_guard<std::mutex> lock(sink.mu);
  for (const auto& f : sink.failures) EXPECT_EQ(f.second, "exec: empty command: the text holds no words");
}

TEST(LaunchCommandTest, SuccessfulLaunchReportsNothing) {
  ::unlink(ProbeEnvironment::record().c_str());
  FailureSink sink;
  LaunchCommand(kProbe + " exit 0", sink.Func());
  ASSERT_TRUE(WaitForFile(ProbeEnvironment::record(), 60));
  // A failure would be reported right after the child's end; give it ample time to show.
  EXPECT_FALSE(sink.WaitFor(1, std::chrono::seconds(1)));
}

TEST(LaunchCommandTest, ThreadThatCannotBeCreatedIsReportedOnTheCallersThread) {
  FailureSink sink;
  LaunchCommand("/bin/true", sink.Func(), /*stack_size=*/1);  // no thread takes a 1-byte stack
  std::lock_guard<std::mutex> lock(sink.mu);
  ASSERT_EQ(sink.failures.size(), 1u);
  EXPECT_EQ(sink.failures[0].first, "/bin/true");
  EXPECT_EQ(sink.failures[0].second, "cannot start launch thread: Invalid argument");
  EXPECT_EQ(sink.threads[0], std::this_thread::get_id());
}

TEST(LaunchCommandTest, FailureCallbackCanLogOnTheSmallStack) {
  // The daemon's callback: one warning line through the logger, run on the launch thread.
  int fd = ::memfd_create("log", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  DefaultLogger logger(fd);
  FailureSink sink;
  CommandFailureFunc record = sink.Func();
  LaunchCommand("/bin/false", [&logger, record](const std::string& text, const Error& err) {
    static_cast<ILogger&>(logger).WarnTypef("", "执行:%s, 异常:%s", text, err.message());
    record(text, err);
  });
  ASSERT_TRUE(sink.WaitFor(1, std::chrono::seconds(60)));
  char buf[512] = {};
  ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  std::string out(buf, static_cast<size_t>(n));
  const std::string want = "[warn]执行:/bin/false, 异常:exit status 1\n";
  ASSERT_GE(out.size(), want.size());
  EXPECT_EQ(out.substr(out.size() - want.size()), want) << out;
}

TEST(LaunchCommandTest, ManyConcurrentLaunches) {
  constexpr size_t kLaunches = 64;
  FailureSink sink;
  for (size_t i = 0; i < kLaunches; ++i) LaunchCommand(kProbe + " exit 7", sink.Func());
  ASSERT_TRUE(sink.WaitFor(kLaunches, std::chrono::seconds(120)));
  std::lock_guard<std::mutex> lock(sink.mu);
  for (const auto& f : sink.failures) EXPECT_EQ(f.second, "exit status 7");
}

}  // namespace
}  // namespace utils
