// A crash dump file is stored whole or reported as failed with the error of the call that failed,
// and a failed dump leaves the file as it was. Real failures, no stand-ins: a full device
// (/dev/full), a file-size limit (RLIMIT_FSIZE, which makes a write stop short and then fail),
// and, in a mount namespace of a child process (root only), a read-only and a full file system.
#include "utils/utils_dump_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "tests/helpers/test_support.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::perms Umask() {
  mode_t m = umask(0);
  umask(m);
  return fs::perms(m);
}

std::string ReasonOf(const DumpFile& f) {
  char buf[4096];
  return std::string(buf, f.Reason(buf, sizeof(buf)));
}

// Writes a dump of `head` and then `rest` to "log/d" under the working directory; returns the
// failure's text, empty when the dump was stored.
std::string WriteDump(const std::string& head, const std::string& rest) {
  DumpFile f;
  if (f.Open("log/", "log/d")) {
    f.Write(head);
    f.Write(rest);
  }
  bool stored = f.Finish();
  std::string reason = ReasonOf(f);
  EXPECT_EQ(stored, reason.empty()) << reason;
  EXPECT_EQ(f.failed(), !stored);
  return reason;
}

// Runs `fn` with the file-size limit at `bytes` and SIGXFSZ ignored (so that a write past the
// limit fails with EFBIG instead of ending the process), then puts both back.
void WithFileSizeLimit(rlim_t bytes, const std::function<void()>& fn) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ign = {}, old_sa;
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old_sa), 0);
  struct rlimit lim = {bytes, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  fn();
  // Raising the soft limit back up to the hard one needs no privilege.
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(sigaction(SIGXFSZ, &old_sa, nullptr), 0);
}

class DumpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<test_support::InScratchDir>("dump_file_test");
    ASSERT_TRUE(scratch_->ok());
    dir_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }

  std::unique_ptr<test_support::InScratchDir> scratch_;
  fs::path dir_;
};

TEST_F(DumpFileTest, StoresTheWholeDumpMakingItsDirectoriesAndAppending) {
  DumpFile fresh;
  ASSERT_TRUE(fresh.Open("a//b/log/", "a//b/log/d")) << ReasonOf(fresh);
  fresh.Write("one\r\n");
  EXPECT_TRUE(fresh.Finish());
  EXPECT_EQ(ReadFile(dir_ / "a/b/log/d"), "one\r\n");
  EXPECT_EQ(fs::status(dir_ / "a/b/log/d").permissions() & fs::perms::all, fs::perms(0660) & ~Umask());
  EXPECT_EQ(ReasonOf(fresh), "");

  DumpFile again;
  ASSERT_TRUE(again.Open("a//b/log/", "a//b/log/d"));
  again.Write("two\r\n");
  EXPECT_TRUE(again.Finish());
  EXPECT_EQ(ReadFile(dir_ / "a/b/log/d"), "one\r\ntwo\r\n");
}

TEST_F(DumpFileTest, ADumpNotStoredWholeFailsWithTheRealErrorAndLeavesTheFileAsItWas) {
  const std::string head = "boom\r\n========\r\n";
  const std::string stack = std::string(3000, 's');
  struct Case {
    const char* name;
    std::function<void()> setup;  // in a fresh working directory
    rlim_t size_limit;            // RLIM_INFINITY: none
    const char* reason;
    std::function<void()> check;  // of log/d afterwards
  } cases[] = {
      {"a full device",
       [] {
         fs::create_directory("log");
         fs::create_symlink("/dev/full", "log/d");
       },
       RLIM_INFINITY, "write log/d: No space left on device",
       [] { EXPECT_EQ(fs::read_symlink("log/d"), "/dev/full"); }},
      {"a file-size limit that nothing fits under", [] {}, 0, "write log/d: File too large",
       // The file this dump created is gone again.
       [] { EXPECT_FALSE(fs::exists("log/d")); }},
      {"a file-size limit that stops a write short",
       [] {
         fs::create_directory("log");
         std::ofstream("log/d") << "earlier\n";
       },
       20, "write log/d: File too large",
       // What the dump appended before it failed is cut off; the earlier content stays.
       [] { EXPECT_EQ(ReadFile("log/d"), "earlier\n"); }},
      {"a file in the directory's place", [] { std::ofstream("log") << "x"; }, RLIM_INFINITY,
       "open log/d: Not a directory", [] { EXPECT_EQ(ReadFile("log"), "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "log");
    c.setup();
    std::string reason;
    if (c.size_limit == RLIM_INFINITY) {
      reason = WriteDump(head, stack);
    } else {
      WithFileSizeLimit(c.size_limit, [&] { reason = WriteDump(head, stack); });
    }
    EXPECT_EQ(reason, c.reason);
    c.check();
  }
}

// Runs `body` in a child process in a mount namespace of its own, with a file system mounted on
// `at` by `mount_it` (as root only), and returns what `body` returns; "skip: <why>" when the
// namespace or the mount cannot be had here.
std::string InMountNamespace(const fs::path& at, const std::function<bool()>& mount_it,
                             const std::function<std::string()>& body) {
  if (geteuid() != 0) return "skip: mounting needs root";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "skip: pipe";
  pid_t pid = fork();
  if (pid == 0) {
    std::string out;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = "skip: no mount namespace here";
    } else if (!mount_it() || chdir(at.c_str()) != 0) {
      out = "skip: cannot mount";
    } else {
      out = body();
    }
    ssize_t n = write(fds[1], out.data(), out.size());
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return got;
}

// A missing dump directory that cannot be made is reported with mkdir's error, not with the
// "No such file or directory" its open then gets.
TEST_F(DumpFileTest, AReadOnlyWorkingDirectoryNamesMkdirsError) {
  fs::path ro = dir_ / "ro";
  fs::create_directory(ro);
  std::string got = InMountNamespace(
      ro, [&] { return mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=16k") == 0; },
      [] { return WriteDump("boom\r\n", "stack"); });
  if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "mkdir log/: Read-only file system");
}

TEST_F(DumpFileTest, AFullFileSystemFailsTheDumpAndRemovesItsFile) {
  fs::path full = dir_ / "full";
  fs::create_directory(full);
  std::string got = InMountNamespace(
      full, [&] { return mount("tmpfs", full.c_str(), "tmpfs", 0, "size=8k") == 0; },
      [] {
        // Fill the file system, keeping room for the dump's directory and file entries.
        fs::create_directory("log");
        {
          std::ofstream filler("filler", std::ios::binary);
          std::string block(1024, 'f');
          for (int i = 0; i < 64 && filler.write(block.data(), block.size()); i++) filler.flush();
        }
        std::string reason = WriteDump("boom\r\n========\r\n", std::string(8192, 's'));
        return reason + (fs::exists("log/d") ? " (file left behind)" : "");
      });
  if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "write log/d: No space left on device");
}

}  // namespace
}  // namespace utils
