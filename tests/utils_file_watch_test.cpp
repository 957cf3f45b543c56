#include "utils/utils_file_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "tests/helpers/test_support.h"

namespace utils {
namespace {

// inotify queues an event while the call that causes it runs, so an event is normally readable
// at once; the deadline only keeps a loaded machine from failing the test.
constexpr int kDeadlineMs = 20000;

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    root_ = scratch_.path();
    dir_ = root_ + "/conf";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    file_ = dir_ + "/jobs.conf";
    Write(file_, "0-59 /bin/true\n");
  }

  static void Write(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // Waits until the watch's descriptor has events and reads them; the result of ReadEvents, or
  // false when nothing arrived before the deadline.
  static bool WaitRelevant(FileWatch& watch) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {watch.Fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) return watch.ReadEvents();
    }
    return false;
  }

  test_support::ScratchDir scratch_{"file_watch_test"};
  std::string root_, dir_, file_;
};

TEST_F(FileWatchTest, EachKindOfChangeIsSeen) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> change;
  };
  const Case cases[] = {
      {"rewrite in place", [](const std::string& f) { Write(f, "0 * * * * * /bin/true\n"); }},
      {"rename over",
       [](const std::string& f) {
         Write(f + ".new", "1 * * * * * /bin/true\n");
         ASSERT_EQ(::rename((f + ".new").c_str(), f.c_str()), 0);
       }},
      {"touch to an older time",
       [](const std::string& f) {
         struct timespec times[2] = {{0, UTIME_OMIT}, {946684800, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       }},
      {"delete", [](const std::string& f) { ASSERT_EQ(::unlink(f.c_str()), 0); }},
      {"recreate", [](const std::string& f) { Write(f, "2 * * * * * /bin/true\n"); }},
      {"chmod", [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0600), 0); }},
      {"rename away", [](const std::string& f) { ASSERT_EQ(::rename(f.c_str(), (f + ".old").c_str()), 0); }},
      {"rename back", [](const std::string& f) { ASSERT_EQ(::rename((f + ".old").c_str(), f.c_str()), 0); }},
  };
  FileWatch watch(file_);
  ASSERT_GE(watch.Fd(), 0);
  ASSERT_FALSE(watch.NeedsPolling()) << "a scratch directory on a local file system can be watched";
  for (const Case& c : cases) {
    c.change(file_);
    EXPECT_TRUE(WaitRelevant(watch)) << c.name;
    // Nothing is left over for the next case.
    EXPECT_FALSE(watch.ReadEvents()) << c.name;
    EXPECT_FALSE(watch.NeedsPolling()) << c.name;
  }
}

TEST_F(FileWatchTest, WriteByAProgramThatKeepsTheFileOpenIsSeen) {
  FileWatch watch(file_);
  int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_TRUE(WaitRelevant(watch));
  ::close(fd);
}

TEST_F(FileWatchTest, AWriterThatHoldsTheFileOpenIsSeenUntilItClosesIt) {
  FileWatch watch(file_);
  ASSERT_FALSE(watch.Writing());
  // Written in place: emptied, then written in pieces while the writer keeps it open.
  int fd = ::open(file_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WaitRelevant(watch));
  EXPECT_TRUE(watch.Writing()) << "the truncation";
  ASSERT_EQ(::write(fd, "0-59 /bin/tr", 12), 12);
  EXPECT_TRUE(WaitRelevant(watch));
  EXPECT_TRUE(watch.Writing()) << "a write";
  ASSERT_EQ(::fchmod(fd, 0600), 0);
  EXPECT_TRUE(WaitRelevant(watch));
  EXPECT_TRUE(watch.Writing()) << "a new mode ends no write";
  // Another reader or a writer that wrote nothing closing changes nothing of it.
  int other = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ::close(other);
  EXPECT_TRUE(watch.Writing());
  ASSERT_EQ(::write(fd, "ue\n", 3), 3);
  ::close(fd);
  EXPECT_TRUE(WaitRelevant(watch));
  EXPECT_FALSE(watch.Writing()) << "closed after writing";

  // Created anew under the name: being written until closed.
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  EXPECT_TRUE(WaitRelevant(watch));
  EXPECT_FALSE(watch.Writing());
  fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WaitRelevant(watch));
  EXPECT_TRUE(watch.Writing()) << "created";
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  EXPECT_TRUE(WaitRelevant(watch));
  EXPECT_FALSE(watch.Writing()) << "closed after writing";

  // A file being written, renamed over by a finished one: the finished one is what is there.
  fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "y", 1), 1);
  EXPECT_TRUE(WaitRelevant(watch));
  EXPECT_TRUE(watch.Writing());
  Write(file_ + ".new", "z\n");
  ASSERT_EQ(::rename((file_ + ".new").c_str(), file_.c_str()), 0);
  EXPECT_TRUE(WaitRelevant(watch));
  EXPECT_FALSE(watch.Writing()) << "renamed over";
  ::close(fd);  // the old file's close concerns nobody now
  EXPECT_FALSE(watch.ReadEvents());
  EXPECT_FALSE(watch.Writing());
}

TEST_F(FileWatchTest, ChangesToOtherFilesOfTheDirectoryDoNotConcernIt) {
  FileWatch watch(file_);
  Write(dir_ + "/other.conf", "x\n");
  Write(dir_ + "/jobs.conf.swp", "x\n");
  ASSERT_EQ(::unlink((dir_ + "/other.conf").c_str()), 0);
  struct pollfd p = {watch.Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kDeadlineMs), 1);
  EXPECT_FALSE(watch.ReadEvents());
  // The file's own change after them is still seen.
  Write(file_, "\n");
  EXPECT_TRUE(WaitRelevant(watch));
}

TEST_F(FileWatchTest, WritesToOtherFilesOfTheDirectoryWakeNothing) {
  // A job's output kept next to the configuration must not wake the daemon at every line. The
  // other file exists before the watch starts; inotify queues an event during the call that
  // causes it, so an empty queue right after the calls shows that none was raised.
  const std::string log = dir_ + "/jobs.log";
  Write(log, "");
  FileWatch watch(file_);
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(::write(fd, "line\n", 5), 5);
  ::close(fd);
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  struct pollfd p = {watch.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // The file's own write is still seen, also after it was renamed over by another file.
  Write(file_ + ".new", "x\n");
  ASSERT_EQ(::rename((file_ + ".new").c_str(), file_.c_str()), 0);
  EXPECT_TRUE(WaitRelevant(watch));
  fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "y", 1), 1);
  ::close(fd);
  EXPECT_TRUE(WaitRelevant(watch));
}

TEST_F(FileWatchTest, DirectoryRenamedAwayFallsBackToLookingUntilItIsBack) {
  FileWatch watch(file_);
  ASSERT_FALSE(watch.NeedsPolling());
  ASSERT_EQ(::rename(dir_.c_str(), (root_ + "/moved").c_str()), 0);
  EXPECT_TRUE(WaitRelevant(watch));
  EXPECT_TRUE(watch.NeedsPolling());
  // The moved directory is no longer watched: its changes are not the file's.
  Write(root_ + "/moved/jobs.conf", "moved\n");
  EXPECT_FALSE(watch.ReadEvents());
  EXPECT_FALSE(watch.Rearm()) << "no directory to watch yet";
  EXPECT_TRUE(watch.NeedsPolling());

  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  EXPECT_TRUE(watch.Rearm());
  EXPECT_FALSE(watch.NeedsPolling());
  EXPECT_FALSE(watch.Rearm()) << "already watching";
  Write(file_, "back\n");
  EXPECT_TRUE(WaitRelevant(watch));
}

TEST_F(FileWatchTest, DirectoryDeletedFallsBackToLooking) {
  FileWatch watch(file_);
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  ASSERT_EQ(::rmdir(dir_.c_str()), 0);
  // The deletion of the file, then the directory's own end: the watch is gone after both.
  EXPECT_TRUE(WaitRelevant(watch));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (!watch.NeedsPolling() && std::chrono::steady_clock::now() < deadline) WaitRelevant(watch);
  EXPECT_TRUE(watch.NeedsPolling());
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  EXPECT_TRUE(watch.Rearm());
  Write(file_, "again\n");
  EXPECT_TRUE(WaitRelevant(watch));
}

TEST_F(FileWatchTest, DirectoryMissingAtStartIsWatchedOnceItExists) {
  std::string later = root_ + "/later";
  FileWatch watch(later + "/jobs.conf");
  EXPECT_TRUE(watch.NeedsPolling());
  ASSERT_EQ(::mkdir(later.c_str(), 0755), 0);
  EXPECT_TRUE(watch.Rearm());
  EXPECT_FALSE(watch.NeedsPolling());
  Write(later + "/jobs.conf", "x\n");
  EXPECT_TRUE(WaitRelevant(watch));
}

TEST_F(FileWatchTest, FileReplacedByASymbolicLinkIsLookedAt) {
  // The link's target may lie in a directory nobody watches.
  std::string target = root_ + "/target.conf";
  Write(target, "x\n");
  FileWatch watch(file_);
  ASSERT_FALSE(watch.NeedsPolling());
  ASSERT_EQ(::symlink(target.c_str(), (file_ + ".lnk").c_str()), 0);
  ASSERT_EQ(::rename((file_ + ".lnk").c_str(), file_.c_str()), 0);
  EXPECT_TRUE(WaitRelevant(watch));
  EXPECT_TRUE(watch.NeedsPolling());
  Write(file_ + ".new", "y\n");
  ASSERT_EQ(::rename((file_ + ".new").c_str(), file_.c_str()), 0);
  EXPECT_TRUE(WaitRelevant(watch));
  EXPECT_FALSE(watch.NeedsPolling());
}

TEST_F(FileWatchTest, BareFileNameWatchesTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  {
    FileWatch watch("jobs.conf");
    EXPECT_FALSE(watch.NeedsPolling());
    Write(file_, "cwd\n");
    EXPECT_TRUE(WaitRelevant(watch));
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(InotifySeesChangesTest, NetworkAndFuseFileSystemsAreLookedAt) {
  struct Case {
    int64_t f_type;
    bool sees;
    const char* name;
  } cases[] = {
      {0xEF53, true, "ext4"},
      {0x01021994, true, "tmpfs"},
      {0x9123683E, true, "btrfs"},
      {0x58465342, true, "xfs"},
      {0x794C7630, true, "overlayfs"},
      {0x6969, false, "nfs"},
      {0xFF534D42, false, "cifs"},
      {0xFE534D42, false, "smb2"},
      {0x65735546, false, "fuse"},
      {0x01021997, false, "9p"},
      {0x00C36400, false, "ceph"},
      // f_type is a signed word: a magic with the top bit set may arrive sign-extended.
      {static_cast<int64_t>(static_cast<int32_t>(0xFF534D42u)), false, "cifs, sign-extended"},
  };
  for (const Case& c : cases) EXPECT_EQ(InotifySeesChanges(c.f_type), c.sees) << c.name;
}

}  // namespace
}  // namespace utils
