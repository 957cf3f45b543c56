/*
 * Checks the path, directory, line-reading and file-trust functions against real files, pipes and
 * sockets, and against invented stat records where a real file would need particular owners. The
 * fixture tests build their input in a scratch directory through Path and WriteFile; the path-name
 * and CheckTrustedFile tables need no file there. Line reading is tested from the bare descriptor
 * (ReadPerLine) through a named file (ReadFileLine) to ReadTrustedFileLine, which looks at kind,
 * owner, mode and size before it hands out a line. Handlers passed to these readers record what
 * they get and steer the read by their return value. OpenDescriptors serves the tests which show
 * that a read leaves no descriptor behind.
 */
#include "utils/utils_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "tests/helpers/test_support.h"

namespace utils {
namespace {

// A fresh directory under the system's temporary directory, removed with its contents afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs on paths without a
  // directory under them.
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }

  std::string Path(const std::string& name) const { return scratch_.Path(name); }

  // An existing file is emptied and rewritten in place, so a second call under the same name
  // replaces the content and leaves the mode alone; 0644 applies on creation, less the umask. The
  // checks are EXPECT because ASSERT needs a function returning void: after a failure the path is
  // still returned.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = Path(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    return path;
  }

  test_support::ScratchDir scratch_{"utils_file_test"};
  // Must stay declared after scratch_: members are initialised in declaration order, and this
  // reference is bound to what scratch_.path() returns.
  const std::string& dir_ = scratch_.path();
};

// Slash and backslash both separate, in any mixture. Trailing separators go first: "a/b//" becomes
// "a/b", whose last part is "b". A path of nothing but separators gives "/", even when it was
// written with a backslash, and an empty path gives ".".
TEST(PathBaseTest, Table) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"", "."},          {"dir/x.y", "x.y"}, {"dir\\x.y", "x.y"}, {"a/b\\c", "c"},
      {"a\\b/c", "c"},    {"a/b/", "b"},      {"a/b//", "b"},      {"a\\b\\", "b"},
      {"///", "/"},       {"\\", "/"},        {"/", "/"},          {"plain", "plain"},
      {"/usr/local/bin/jobrunner", "jobrunner"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathBase(c.path), c.want) << "path " << c.path;
}

// The extension runs from the last dot of the base name. "./tool.tar.gz" has the base
// "tool.tar.gz" and loses ".gz"; ".profile" is extension from its first byte, so nothing is left.
// In "dir/a.b/c" the dot belongs to a directory and does not count.
TEST(ExtractFileNameWithOutPathAndExtTest, Table) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/usr/local/bin/jobrunner", "jobrunner"},
      {"./tool.tar.gz", "tool.tar"},
      {".profile", ""},
      {"", ""},  // PathBase gives ".", which is itself the extension
      {"dir/a.b/c", "c"},
      {"x.", "x"},
      {"///", "/"},
      {"C:\\bin\\tool.exe", "tool"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractFileNameWithOutPathAndExt(c.path), c.want) << "path " << c.path;
  }
}

using ForceCreatePathTest = TempDirTest;

TEST_F(ForceCreatePathTest, CreatesMissingParentsWithUmaskedMode) {
  // The umask belongs to the whole process. It is fixed here so that the modes compared below do
  // not depend on the environment, and put back before the first ASSERT, which could leave the
  // test early with it still changed.
  mode_t old = ::umask(022);
  std::string deep = Path("a/b/c/");
  bool ok = ForceCreatePath(deep);
  ::umask(old);
  ASSERT_TRUE(ok);
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat(Path(p).c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits in the comparison, so a
    // directory carrying one of them would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  // Existing directories are success, again and again.
  EXPECT_TRUE(ForceCreatePath(deep));
  EXPECT_TRUE(ForceCreatePath(Path("a")));
}

// A path that exists is not enough for success: it has to be a directory. The file "log" blocks
// the path itself, the same path with a trailing slash, and a path two levels below it. An empty
// path is a failure as well.
TEST_F(ForceCreatePathTest, FailsWhereAFileIsInTheWay) {
  WriteFile("log", "x");
  EXPECT_FALSE(ForceCreatePath(Path("log")));
  EXPECT_FALSE(ForceCreatePath(Path("log/")));
  EXPECT_FALSE(ForceCreatePath(Path("log/sub/dir")));
  EXPECT_FALSE(ForceCreatePath(""));
}

using FileQueryTest = TempDirTest;

TEST_F(FileQueryTest, FileIsExists) {
  std::string file = WriteFile("f", "");
  EXPECT_TRUE(FileIsExists(file));
  // A directory counts as existing, despite the function's name.
  EXPECT_TRUE(FileIsExists(dir_));
  EXPECT_FALSE(FileIsExists(Path("missing")));
  // Looking below a regular file fails with ENOTDIR, not ENOENT; both have to come out as "does
  // not exist".
  EXPECT_FALSE(FileIsExists(file + "/below-a-file"));
  EXPECT_FALSE(FileIsExists(""));
}

TEST_F(FileQueryTest, FileMTimeHasNanosecondsInLocalZone) {
  std::string file = WriteFile("f", "x");
  // The first entry is the access time and the second the modification time. They differ, so
  // returning the wrong one would be noticed.
  struct timespec times[2] = {{1700000000, 123456789}, {1654565669, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto [t, err] = FileMTime(file);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(t.Unix(), 1654565669);
  EXPECT_EQ(t.Nanosecond(), 987654321);
  EXPECT_EQ(t.Loc(), Local());

  // An older moment is a different moment too: callers compare, not order.
  times[1].tv_nsec = 987654320;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto [t2, err2] = FileMTime(file);
  ASSERT_FALSE(err2);
  // The two moments differ by one nanosecond, 987654321 against 987654320. Cut to microseconds
  // both would be 987654 and look equal, and a quick rewrite could go unnoticed.
  EXPECT_FALSE(t2.Equal(t));
}

TEST_F(FileQueryTest, FileMTimeOfMissingFileIsAnError) {
  auto [t, err] = FileMTime(Path("missing"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("No such file or directory"), std::string::npos) << err.message();
  // The moment that comes with an error is the zero one, so it cannot pass for a real modification
  // time.
  EXPECT_TRUE(t.IsZero());
}

using ReadFileLineTest = TempDirTest;

// Reads the whole file through a handler that accepts every line, and checks on the way that line
// numbers start at 0 and rise by one. Each line is copied into a string, so the result does not
// lean on the reader's buffer behind the string_view.
std::vector<std::string> ReadAll(const std::string& path, int64_t* count, Error* err) {
  std::vector<std::string> lines;
  int64_t expect_no = 0;
  auto [n, e] = ReadFileLine(path, [&](int64_t lineNo, std::string_view line) {
    EXPECT_EQ(lineNo, expect_no++);
    lines.emplace_back(line);
    return true;
  });
  *count = n;
  *err = e;
  return lines;
}

TEST_F(ReadFileLineTest, LineEnds) {
  const std::string k10000(10000, 'x');
  const std::string k4095(4095, 'y');  // its "\r" is the last byte of the first read
  // One byte longer than k4095, which moves the line ends: the first line feed is at offset 4096,
  // the second line fills 4097 to 8192 and its line feed is at 8193.
  const std::string k4096(4096, 'z');
  // Longer than two blocks of 4096 bytes, so such a line must be put together from several pieces
  // if it is read in blocks of that size. Two in a row show that nothing of the first is carried
  // into the second.
  const std::string k9000(9000, 'w');
  struct Case {
    std::string content;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
      {"\r\n", {""}},
      {"\n\n", {"", ""}},
      {"a\rb\n", {"a\rb"}},
      {"a\r", {"a\r"}},  // a carriage return belongs to the line end only before a line feed
      {"a\r\r\n", {"a\r"}},
      {"* * * 中文 /bin/echo\n", {"* * * 中文 /bin/echo"}},
      {k10000 + "\nz\n", {k10000, "z"}},
      {"a\n" + k10000, {"a", k10000}},
      {k4095 + "\r\nnext", {k4095, "next"}},
      {k4096 + "\n" + k4096 + "\n", {k4096, k4096}},
      {k9000 + "\r\n" + k9000 + "\r\n" + "tail", {k9000, k9000, "tail"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Every case gets a file name of its own, case0, case1 and so on, so no content is left over
    // from the case before.
    std::string path = WriteFile("case" + std::to_string(i++), c.content);
    int64_t count = -1;
    Error err;
    std::vector<std::string> got = ReadAll(path, &count, &err);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(count, static_cast<int64_t>(c.want.size()));
    // Has to be an ASSERT: the loop below uses one index for both vectors and would run past the
    // end of the shorter one.
    ASSERT_EQ(got.size(), c.want.size()) << "content of size " << c.content.size();
    for (size_t j = 0; j < got.size(); ++j) {
      // Comparing the sizes separately shows a lost or extra byte as two short numbers, beside the
      // texts that can be 10000 bytes long.
      EXPECT_EQ(got[j].size(), c.want[j].size()) << "line " << j;
      EXPECT_EQ(got[j], c.want[j]) << "line " << j;
    }
  }
}

// Returning false ends the read without an error. "two" is still handed over before the handler
// can refuse it, so the handler sees two lines while the count is 1, and "three" is never
// delivered.
TEST_F(ReadFileLineTest, HandlerStopsReading) {
  std::string path = WriteFile("f", "one\ntwo\nthree\n");
  std::vector<std::string> seen;
  auto [count, err] = ReadFileLine(path, [&](int64_t, std::string_view line) {
    seen.emplace_back(line);
    return line != "two";
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(count, 1);  // the refused line is not counted
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ReadFileLineTest, OpenAndReadFailures) {
  bool called = false;
  // The assignment is also the return value, so the handler would accept any line. One flag covers
  // both failing reads and is checked once at the end.
  auto handler = [&](int64_t, std::string_view) { return called = true; };

  auto [count, err] = ReadFileLine(Path("missing"), handler);
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("missing"), std::string::npos) << err.message();

  // A directory opens but cannot be read.
  auto [count2, err2] = ReadFileLine(dir_, handler);
  EXPECT_EQ(count2, 0);
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.message().find("Is a directory"), std::string::npos) << err2.message();
  EXPECT_FALSE(called);
}

// Lists this process's open descriptors from /proc/self/fd. The listing itself needs a descriptor,
// which appears in it and is taken out again; dirfd has to be asked before closedir ends the
// stream. If the directory cannot be opened the set is empty.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  fds.erase(::dirfd(d));
  ::closedir(d);
  return fds;
}

// The descriptors are listed from inside the handler, while the file must still be open; whatever
// was not there before belongs to the read. The file has a single line, so the handler runs once
// and new_fds counts that one descriptor once.
TEST_F(ReadFileLineTest, FileIsCloseOnExecAndClosedAfterwards) {
  std::string path = WriteFile("f", "line\n");
  std::set<int> before = OpenDescriptors();
  int new_fds = 0;
  auto [count, err] = ReadFileLine(path, [&](int64_t, std::string_view) {
    for (int fd : OpenDescriptors()) {
      if (before.count(fd)) continue;
      ++new_fds;
      int flags = ::fcntl(fd, F_GETFD);
      EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd;
    }
    return true;
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(new_fds, 1);
  EXPECT_EQ(OpenDescriptors(), before);
}

// The write end is closed before reading starts, since a reader of a pipe sees its end only when
// no writer is left. The 13 bytes fit in the pipe's buffer, so writing them without a reader does
// not block. The last line has no line feed and is still delivered and counted. The read end is
// closed here by the caller.
TEST(ReadPerLineTest, ReadsAPipeToItsEnd) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const std::string text = "first\r\n\nthird";
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  std::vector<std::string> lines;
  auto [count, err] = ReadPerLine(p[0], [&](int64_t, std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  ::close(p[0]);
  EXPECT_FALSE(err);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "third"}));
}

// Ids that no user database names, so the messages show them as numbers.
constexpr uid_t kUser = 4000001;
constexpr uid_t kOtherUser = 4000003;
// Differs from both user ids, so a message that confused owner and group would show the wrong
// number.
constexpr gid_t kGroup = 4000002;

// The owner must be root or the effective user, nobody else may write, and group write is accepted
// only for the effective group. Faults add up in one message, and so does the advice. As root,
// owner 4000001 with group 4000002 and mode 0666 breaks all three rules: the text names owner,
// group and others, and the advice is "chown root" together with "chmod go-w". For an ordinary
// user the chown advice names that user, and a file of root's is still accepted.
TEST(CheckTrustedFileTest, OwnerGroupAndModeTable) {
  struct Case {
    uid_t euid;
    gid_t egid;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* want;  // the message after the path; empty when trusted
  } cases[] = {
      // The daemon as root.
      {0, 0, 0, 0, 0644, ""},
      {0, 0, 0, 0, 0600, ""},
      {0, 0, 0, 0, 04755, ""},
      {0, 0, 0, 0, 0664, ""},  // writable by the daemon's own group
      {0, 0, 0, 0, 0666, " is writable by others (owner root, group root, mode 0666): run chmod o-w on it"},
      {0, 0, 0, 0, 0602, " is writable by others (owner root, group root, mode 0602): run chmod o-w on it"},
      {0, 0, 0, kGroup, 0664,
       " is writable by its group 4000002, which is not ours (root) (owner root, group 4000002, mode 0664): "
       "run chmod g-w on it"},
      {0, 0, 0, kGroup, 0644, ""},  // another group that cannot write
      {0, 0, 0, kGroup, 0666,
       " is writable by its group 4000002 and by others (owner root, group 4000002, mode 0666): run chmod go-w on it"},
      {0, 0, kUser, 0, 0644, " is not owned by root (owner 4000001, group root, mode 0644): run chown root on it"},
      {0, 0, kUser, kGroup, 0666,
       " is not owned by root and is writable by its group 4000002 and by others (owner 4000001, group 4000002, "
       "mode 0666): run chown root and chmod go-w on it"},
      // The daemon as an ordinary user.
      {kUser, kUser, 0, 0, 0644, ""},
      {kUser, kUser, kUser, kUser, 0664, ""},
      {kUser, kUser, kUser, kGroup, 0644, ""},
      {kUser, kUser, 0, 0, 0664,
       " is writable by its group root, which is not ours (4000001) (owner root, group root, mode 0664): run chmod "
       "g-w on it"},
      {kUser, kUser, kUser, kUser, 0646,
       " is writable by others (owner 4000001, group 4000001, mode 0646): run chmod o-w on it"},
      {kUser, kUser, kOtherUser, kUser, 0644,
       " is owned by neither root nor 4000001 (owner 4000003, group 4000001, mode 0644): run chown 4000001 on it"},
  };
  const std::string path = "/etc/jobrunner/jobrunner.conf";
  for (const Case& c : cases) {
    // The braces zero the whole record, so fields the table does not set hold no stray values.
    struct stat st {};
    st.st_uid = c.owner;
    st.st_gid = c.group;
    // The table holds permission bits alone. The type has to be added, because anything but a
    // regular file gets a message about its kind.
    st.st_mode = S_IFREG | c.mode;
    Error err = CheckTrustedFile(path, st, c.euid, c.egid);
    // For a trusted file the error is empty and so is its message; otherwise the message is the
    // quoted path followed by the text of the case.
    std::string want = *c.want == '\0' ? "" : "\"" + path + "\"" + c.want;
    EXPECT_EQ(err.message(), want) << "euid " << c.euid << " owner " << c.owner << " group " << c.group << " mode "
                                   << std::oct << c.mode;
  }
}

// One file goes through the possible outcomes, which land in separate fields: a file turned down
// for its mode sets refused, one that cannot be opened sets err. A refused file still reports its
// modification time, so a caller can tell whether it has changed since.
TEST_F(TempDirTest, ReadTrustedFileLineReadsOnlyATrustedFile) {
  std::string path = WriteFile("jobs.conf", "a\nb\n");
  // UTIME_OMIT leaves the access time as it is; only the modification time is set, with
  // nanoseconds that must survive into the result.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  std::vector<std::string> lines;
  auto collect = [&lines](int64_t, std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  TrustedRead good = ReadTrustedFileLine(path, collect);
  EXPECT_FALSE(good.refused);
  EXPECT_FALSE(good.err);
  EXPECT_EQ(good.count, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(good.mtime.Equal(Time::Unix(1000000000, 123456789, Local())));

  // The collector only appends, so lines of the earlier read have to go before emptiness can mean
  // "nothing was read".
  lines.clear();
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  TrustedRead refused = ReadTrustedFileLine(path, collect);
  EXPECT_NE(refused.refused.message().find("\"" + path + "\" is writable by others"), std::string::npos)
      << refused.refused.message();
  EXPECT_FALSE(refused.err);
  EXPECT_EQ(refused.count, 0);
  EXPECT_TRUE(lines.empty()) << "nothing of a refused file is read";
  // chmod changes the inode's change time, not its modification time, so both reads must report
  // the same moment.
  EXPECT_TRUE(refused.mtime.Equal(good.mtime));

  TrustedRead missing = ReadTrustedFileLine(Path("missing"), collect);
  EXPECT_EQ(missing.err.message(), "open " + Path("missing") + ": No such file or directory");
  EXPECT_FALSE(missing.refused);
  EXPECT_TRUE(missing.mtime.IsZero());

  // A handler that throws (a load out of memory) ends the read, and the file is closed.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::set<int> before = OpenDescriptors();
  // The lambda needs its return type written out: its body only throws, and would otherwise be
  // deduced as void. The exception has to reach the caller unchanged.
  EXPECT_THROW(ReadTrustedFileLine(path, [](int64_t, std::string_view) -> bool { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_EQ(OpenDescriptors(), before);
}

// The kind is judged before owner and mode. Each kind is tried with two modes, once as root's file
// checked for root and once with a foreign owner checked for an ordinary user, and the message
// must stay the same.
TEST(CheckTrustedFileTest, AFileOfAnotherKindIsRefusedForItsKindAlone) {
  // Mode and owner do not matter: /dev/zero is rightly root's and writable by all, and advice to
  // chmod it would be wrong.
  struct Case {
    mode_t kind;
    const char* want;
  } cases[] = {
      {S_IFIFO, " is a FIFO, not a regular file"},
      {S_IFCHR, " is a character device, not a regular file"},
      {S_IFBLK, " is a block device, not a regular file"},
      {S_IFSOCK, " is a socket, not a regular file"},
      {S_IFDIR, " is a directory, not a regular file"},
  };
  const std::string path = "/etc/jobrunner/jobrunner.conf";
  for (const Case& c : cases) {
    for (mode_t mode : {mode_t{0666}, mode_t{0644}}) {
      struct stat st {};
      st.st_mode = c.kind | mode;
      EXPECT_EQ(CheckTrustedFile(path, st, 0, 0).message(), "\"" + path + "\"" + c.want) << std::oct << mode;
      // For a regular file, owner 4000003 checked for user 4000001 would draw chown advice; here
      // the kind is still all that is said.
      st.st_uid = kOtherUser;
      EXPECT_EQ(CheckTrustedFile(path, st, kUser, kUser).message(), "\"" + path + "\"" + c.want) << std::oct << mode;
    }
  }
}

// ReadTrustedFileLine on another thread, so that a read that never ends fails the test instead
// of holding it: waits up to 30 s, then lets `release` end the read and returns nothing.
std::optional<TrustedRead> ReadWithin30s(const std::string& path, const LineHandler& handler,
                                         const std::function<void()>& release) {
  // The async policy forces a real thread; a deferred call would not start until it was waited
  // for, and the time limit would mean nothing. The lambda holds references to the arguments,
  // which is sound because both ways out of this function wait for the thread first.
  auto result = std::async(std::launch::async, [&] { return ReadTrustedFileLine(path, handler); });
  if (result.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return result.get();
  release();
  // Blocks until the read has ended, so `release` must really be able to end it.
  result.wait();
  return std::nullopt;
}

// Each kind must be turned down by looking at it, since opening a FIFO for reading waits for a
// writer. The text is that of CheckTrustedFile, but here it arrives in err while refused stays
// empty. Through a symbolic link the target's kind decides, and the message names the link.
TEST_F(TempDirTest, ReadTrustedFileLineTurnsDownEveryOtherKindWithoutOpeningIt) {
  struct Case {
    const char* name;
    std::string target;  // what the path is, or leads to through a symbolic link
    const char* kind;
  };
  std::vector<Case> cases;
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  cases.push_back({"FIFO", fifo, "a FIFO"});
  const std::string dir = Path("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  cases.push_back({"directory", dir, "a directory"});
  const std::string sock = Path("sock");
  int sfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sfd, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array, and a scratch path can be long. Strictly less leaves room for
  // the terminating NUL, which the copy below includes.
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(sfd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
  cases.push_back({"socket", sock, "a socket"});
  // Read to its end, /dev/zero would fill the memory; as root its mode would draw chmod advice.
  cases.push_back({"character device", "/dev/zero", "a character device"});
  // Which block device exists depends on the machine, so the first one found is used and the case
  // drops out if there is none. stat needs no right to read the device.
  for (const char* dev : {"/dev/loop0", "/dev/sda", "/dev/vda", "/dev/nvme0n1", "/dev/ram0"}) {
    struct stat st;
    if (::stat(dev, &st) == 0 && S_ISBLK(st.st_mode)) {
      cases.push_back({"block device", dev, "a block device"});
      break;
    }
  }
  for (const Case& c : cases) {
    for (bool through_link : {false, true}) {
      // rfind with position 0 can match only at the start, so this is a prefix test: device paths
      // are tried through a link, not directly.
      if (!through_link && c.target.rfind("/dev/", 0) == 0) continue;
      std::string path = c.target;
      if (through_link) {
        path = Path(std::string("link to ") + c.name);
        ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0);
      }
      const std::string label = std::string(c.name) + (through_link ? " through a link" : "");
      int handled = 0;
      std::optional<TrustedRead> read = ReadWithin30s(
          path, [&](int64_t, std::string_view) { return ++handled < 1000; },
          [&] {
            // Opening the write end frees a reader stuck in open, and closing it gives that reader
            // the end of the file. With O_NONBLOCK the open fails at once when nobody is reading,
            // instead of hanging in its turn.
            int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) ::close(w);
          });
      // Guards the dereferences below: an empty optional means the time ran out.
      ASSERT_TRUE(read.has_value()) << label << ": the read did not end";
      EXPECT_EQ(read->err.message(), "\"" + path + "\" is " + c.kind + ", not a regular file") << label;
      EXPECT_FALSE(read->refused) << label << ": " << read->refused.message();
      EXPECT_EQ(handled, 0) << label << ": nothing of it is read";
      EXPECT_FALSE(read->mtime.IsZero()) << label;
    }
  }
  ::close(sfd);
}

// The limit is inclusive and counts every byte, line ends too: 99 letters and a line feed make 100
// bytes, which pass with a limit of 100 and are turned down with 99. An oversized file is reported
// in too_large, apart from err and refused.
TEST_F(TempDirTest, ReadTrustedFileLineReadsNoMoreThanItsLimit) {
  const std::string path = WriteFile("jobs.conf", std::string(99, 'x') + "\n");
  std::vector<std::string> lines;
  auto collect = [&lines](int64_t, std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  TrustedRead fits = ReadTrustedFileLine(path, collect, 100);
  EXPECT_FALSE(fits.too_large) << fits.too_large.message();
  EXPECT_EQ(fits.count, 1);

  lines.clear();
  TrustedRead over = ReadTrustedFileLine(path, collect, 99);
  EXPECT_EQ(over.too_large.message(), "\"" + path + "\" is 100 bytes, more than the limit of 99");
  EXPECT_FALSE(over.err);
  EXPECT_FALSE(over.refused);
  EXPECT_TRUE(lines.empty()) << "a file over the limit is not read";

  // Growing while it is read: the read stops at the limit, and a line being assembled does
  // not grow past it either.
  lines.clear();
  WriteFile("jobs.conf", "first\n");
  // The file has 6 bytes when the read starts, well under the limit of 65536. The handler then
  // appends 1048576 bytes during the first line, so the size known at the start no longer holds
  // and the limit must be enforced while reading. The unfinished long line is not handed over,
  // which leaves "first" alone in the list and means the handler appends just once.
  TrustedRead grew = ReadTrustedFileLine(
      path,
      [&](int64_t, std::string_view line) {
        lines.emplace_back(line);
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        const std::string more(1 << 20, 'y');  // one line of a MiB, no line end
        EXPECT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        ::close(fd);
        return true;
      },
      64 * 1024);
  EXPECT_EQ(grew.too_large.message(), "\"" + path + "\" grew past the limit of 65536 bytes while it was read");
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace utils
