// The executor when threads cannot be started: each scenario runs in a child process that has
// become an unprivileged user with a lowered process limit (RLIMIT_NPROC), so thread creation
// fails for real. The process must go on, report the failure on stderr, and get the work done
// once threads can be made again.
//
// Nothing in this file starts a thread in the test process itself, so forking is safe.
#include "utils/utils_multi_group_task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/helpers/multi_group_task_test_peer.h"
#include "tests/helpers/test_support.h"
#include "utils/utils_task_pool.h"

namespace utils {
namespace {

using std::chrono::milliseconds;
using Peer = MultiGroupTaskTestPeer;
using test_support::WaitUntil;

constexpr int kSkipStatus = 77;

// Collects the failed checks of a child process.
class ChildChecks {
 public:
  void Expect(bool ok, const std::string& what) {
    if (!ok) failures_ += what + "\n";
  }
  const std::string& failures() const { return failures_; }

 private:
  std::string failures_;
};

int ThreadsOfThisProcess() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Lets the user have `extra` threads beyond the ones this process already has.
void AllowExtraThreads(int extra) {
  struct rlimit rl;
  getrlimit(RLIMIT_NPROC, &rl);
  rl.rlim_cur = static_cast<rlim_t>(ThreadsOfThisProcess() + extra);
  setrlimit(RLIMIT_NPROC, &rl);
}

void LiftThreadLimit() {
  struct rlimit rl;
  getrlimit(RLIMIT_NPROC, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NPROC, &rl);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

MultiGroupTaskRecPtr CountingTask(std::atomic<int>* done, milliseconds work) {
  auto rec = std::make_shared<MultiGroupTaskRec>();
  rec->paramFunc = Value::Func<void()>([done, work] {
    std::this_thread::sleep_for(work);
    done->fetch_add(1);
  });
  rec->Cb = onTaskFuncNoArgs;
  return rec;
}

// Runs `scenario(checks, stderr_path)` in a child process that has dropped root for a user of its
// own; the scenario lowers the soft process limit and can raise it again up to the hard one. The
// child's stderr goes to a file the scenario can read.
template <class F>
void RunLimited(F scenario) {
  char err_path[] = "/tmp/mgt_limits_XXXXXX";
  int err_fd = mkstemp(err_path);
  ASSERT_GE(err_fd, 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    dup2(err_fd, 2);
    // A user id of our own, so that tests running at the same time do not share the limit.
    uid_t uid = 200000 + static_cast<uid_t>(getpid() % 100000);
    if (getuid() != 0 || fchown(err_fd, uid, uid) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      _exit(kSkipStatus);
    }
    // Under ThreadSanitizer the first thread start also starts the sanitizer's own helper
    // thread; have that happen before the limit is counted.
    std::thread([] {}).join();
    ChildChecks checks;
    scenario(checks, std::string(err_path));
    LiftThreadLimit();
    const std::string& f = checks.failures();
    if (!f.empty() && write(report[1], f.data(), f.size()) < 0) _exit(2);
    _exit(f.empty() ? 0 : 1);
  }
  close(report[1]);
  std::string failures;
  char buf[4096];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof(buf))) > 0) failures.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string child_err = ReadFile(err_path);
  close(err_fd);
  unlink(err_path);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal " << WTERMSIG(status) << "\nstderr:\n" << child_err;
  if (WEXITSTATUS(status) == kSkipStatus) GTEST_SKIP() << "needs root to become an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << failures << "\nstderr:\n" << child_err;
}

TEST(MultiGroupTaskLimitsTest, RunThreadsThatCannotStartAreRetried) {
  RunLimited([](ChildChecks& c, const std::string& err_path) {
    std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
    t->WorkType.store(1);
    AllowExtraThreads(2);  // the dispatcher and one run thread at a time
    t->Start();
    std::atomic<int> done{0};
    const int kGroups = 6;
    for (int g = 0; g < kGroups; g++) {
      c.Expect(!t->PostTask(Value(static_cast<int32_t>(g)), CountingTask(&done, milliseconds(60))), "post");
    }
    c.Expect(WaitUntil([&] { return done.load() == kGroups; }), "every group ran: " + std::to_string(done.load()));
    c.Expect(WaitUntil([&] { return Peer(t).worker_num().load() == 0; }), "runs uncounted");
    c.Expect(Peer(t).taskcnt().load() == 0 && Peer(t).popcnt().load() == kGroups, "task counters balanced");
    LiftThreadLimit();
    c.Expect(ReadFile(err_path).find("cannot start a run thread") != std::string::npos, "failure reported");
    t->Terminate();
  });
}

TEST(MultiGroupTaskLimitsTest, DispatcherThatCannotStartIsStartedByALaterPost) {
  RunLimited([](ChildChecks& c, const std::string& err_path) {
    std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
    t->WorkType.store(1);
    AllowExtraThreads(0);
    t->Start();
    c.Expect(Peer(t).started().load() == 0, "started cleared after the failed start");
    std::atomic<int> done{0};
    c.Expect(!t->PostTask(Value("g"), CountingTask(&done, milliseconds(0))), "post while no thread can start");
    c.Expect(done.load() == 0, "nothing ran");
    LiftThreadLimit();
    c.Expect(!t->PostTask(Value("g"), CountingTask(&done, milliseconds(0))), "post after the limit was lifted");
    c.Expect(WaitUntil([&] { return done.load() == 2; }), "both tasks ran");
    c.Expect(Peer(t).started().load() == 1, "dispatcher running");
    c.Expect(ReadFile(err_path).find("cannot start the dispatcher thread") != std::string::npos, "failure reported");
    t->Terminate();
  });
}

TEST(MultiGroupTaskLimitsTest, ModelZeroWorkersThatCannotStartAreAddedLater) {
  RunLimited([](ChildChecks& c, const std::string& err_path) {
    std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
    t->WorkType.store(0);
    t->ConfigMinWork(4);
    t->ConfigMaxWork(8);
    AllowExtraThreads(2);  // the patrol thread and one worker
    t->Start();
    c.Expect(Peer(t).worker_num().load() <= 2, "only the workers that started are counted: " +
                                            std::to_string(Peer(t).worker_num().load()));
    std::atomic<int> done{0};
    for (int g = 0; g < 8; g++) {
      c.Expect(!t->PostTask(Value(static_cast<int32_t>(g)), CountingTask(&done, milliseconds(20))), "post");
    }
    c.Expect(WaitUntil([&] { return done.load() == 8; }), "every task ran: " + std::to_string(done.load()));
    LiftThreadLimit();
    c.Expect(WaitUntil([&] { return Peer(t).worker_num().load() == 4; }),
             "topped up to the minimum: " + std::to_string(Peer(t).worker_num().load()));
    c.Expect(ReadFile(err_path).find("cannot start a worker thread") != std::string::npos, "failure reported");
    t->Terminate();
  });
}

TEST(MultiGroupTaskLimitsTest, ModelTwoPoolWorkersThatCannotStartAreAddedLater) {
  RunLimited([](ChildChecks& c, const std::string&) {
    std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
    t->WorkType.store(2);
    t->ConfigMinWork(3);
    t->ConfigMaxWork(8);
    AllowExtraThreads(2);  // the dispatcher and one pool worker
    t->Start();
    std::atomic<int> done{0};
    for (int g = 0; g < 6; g++) {
      c.Expect(!t->PostTask(Value(static_cast<int32_t>(g)), CountingTask(&done, milliseconds(20))), "post");
    }
    c.Expect(WaitUntil([&] { return done.load() == 6; }), "every task ran: " + std::to_string(done.load()));
    LiftThreadLimit();
    c.Expect(WaitUntil([&] {
               std::shared_ptr<TaskPool> pool = Peer(t).taskPool().load();
               return pool != nullptr && pool->WorkN.load() >= 3;
             }),
             "pool back at its minimum");
    t->Terminate();
  });
}

}  // namespace
}  // namespace utils
