/*
 * Checks how a command text becomes a running child: cutting the text into words, finding the
 * program, starting it and turning its end into an error. The parsing tests are pure input and
 * output tables. The others share a fixture that gives them a scratch directory and a record path,
 * which the helper program learns from an inherited environment variable. A typical test builds a
 * command with ExecCommand, calls Run, which waits for the child, and then reads the record to see
 * what the child really received. PATH, signal dispositions and the working directory belong to
 * the whole process, so tests that change them put them back.
 */
#include "utils/utils_execcmd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/helpers/test_support.h"

namespace utils {
namespace {

const std::string kProbe = test_support::HelperPath("exec_probe");

// Quotes are dropped around the first word but kept in later ones. A closing quote ends its word
// at once, so the blank behind it ends another, empty word: a quoted program followed by -x gives
// the program, an empty word and -x. Two blanks in a row also leave an empty word between them,
// yet a single trailing blank adds nothing. A lone quote yields no words at all, while a pair of
// quotes yields one empty word.
TEST(ParseCommandLineTest, CuttingTable) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"/bin/echo hello world", {"/bin/echo", "hello", "world"}},
      {"\"/opt/my tools/run\" -x", {"/opt/my tools/run", "", "-x"}},
      {"/bin/echo \"a b\"", {"/bin/echo", "\"a b\""}},
      {"/bin/echo 'a b'", {"/bin/echo", "'a b'"}},
      {"/bin/echo a  b", {"/bin/echo", "a", "", "b"}},
      {"/bin/echo \"a\" b", {"/bin/echo", "\"a\"", "", "b"}},
      {"/bin/echo a  ", {"/bin/echo", "a", ""}},
      {"/bin/echo a ", {"/bin/echo", "a"}},
      {" /bin/echo", {"", "/bin/echo"}},
      {"ab\"c d\"", {"abc d"}},
      {"/bin/echo \"a'b\"", {"/bin/echo", "\"a'b\""}},
      {"/bin/echo \"abc", {"/bin/echo", "\"abc"}},
      {"\"\"", {""}},
      {" ", {""}},
      {"", {}},
      {"\"", {}},
      {"'", {}},
      {"/bin/echo\ta\tb", {"/bin/echo", "a", "b"}},
      {"'a\tb' c", {"a\tb", "", "c"}},
      {"a 'b", {"a", "'b"}},
      {"'a'b", {"a", "b"}},  // the closing quote ends the program word
      // UTF-8: code points pass through, invalid bytes become U+FFFD and stay that way.
      {"/bin/echo 中文 \"é x\"", {"/bin/echo", "中文", "\"é x\""}},
      {"\"程序 名\" 参数", {"程序 名", "", "参数"}},
      {"a \xff b", {"a", "\xEF\xBF\xBD", "b"}},
      {"a\xe4\xb8 b", {"a\xEF\xBF\xBD\xEF\xBF\xBD", "b"}},  // a cut-off sequence
      {"\xc0\"x y\"", {"\xEF\xBF\xBDx y"}},
      {"a \u00a0b", {"a", "\u00a0b"}},  // only blank and tab separate
  };
  for (const auto& c : cases) {
    // Both entry points must agree on every row.
    EXPECT_EQ(ParseCommandLineEx(c.text), c.want) << "text [" << c.text << "]";
    EXPECT_EQ(ParseCommandLine(c.text), c.want) << "text [" << c.text << "]";
  }
}

// Guards against a fixed-size word buffer: 5000 characters must come back uncut.
TEST(ParseCommandLineTest, LongWordIsKeptWhole) {
  std::string word(5000, 'w');
  EXPECT_EQ(ParseCommandLine("/bin/echo " + word), (std::vector<std::string>{"/bin/echo", word}));
}

// A fresh temporary directory, the process's PATH saved and restored, and records of
// exec_probe read back from it. The tests here change the environment, so they launch only
// synchronously: no launch thread may be reading it meanwhile (the asynchronous launches are
// tested in utils_execcmd_launch_test.cpp).
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<test_support::ScratchDir>("utils_execcmd_test");
    ASSERT_TRUE(scratch_->ok());
    dir_ = scratch_->path();
    const char* path = std::getenv("PATH");
    had_path_ = path != nullptr;
    // Copied at once, because a later setenv may invalidate the pointer getenv returned.
    if (had_path_) saved_path_ = path;
    record_ = dir_ + "/record";
    ASSERT_EQ(::setenv("EXEC_PROBE_OUT", record_.c_str(), 1), 0);
  }
  void TearDown() override {
    ::unsetenv("EXEC_PROBE_OUT");
    // An unset PATH and an empty one are different states, so a PATH that was unset is removed
    // again rather than set to an empty string.
    if (had_path_) {
      ::setenv("PATH", saved_path_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    scratch_.reset();
  }

  std::string Path(const std::string& name) const { return scratch_->Path(name); }

  void MakeFile(const std::string& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
    // The umask may clear bits from the mode given to open, and open ignores the mode for a file
    // that already exists; chmod makes it exact.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // The probe's record as key -> value; empty when it wrote none.
  std::map<std::string, std::string> ReadRecord() const {
    std::map<std::string, std::string> rec;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      // Cut at the first equals sign, so a value may contain more of them. Lines without one are
      // skipped, and a missing file ends the loop before its first pass.
      size_t eq = line.find('=');
      if (eq != std::string::npos) rec[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return rec;
  }

  std::unique_ptr<test_support::ScratchDir> scratch_;
  std::string dir_;
  std::string record_;
  // Tells an unset PATH from an empty one, which saved_path_ alone cannot.
  bool had_path_ = false;
  std::string saved_path_;
};

// The first usable match in PATH order wins. For "tool" the search passes the missing directory
// and the 0644 file in dir1, takes the link in dir2 and never needs dir3. "prog" shows that
// execute permission is not enough, since a directory with mode 0755 has it too.
TEST_F(LaunchTest, LookPathRule) {
  // dir1 holds only things that must be passed over; dir2 the real program.
  ASSERT_EQ(::mkdir(Path("dir1").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("dir2").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("dir3").c_str(), 0755), 0);
  MakeFile(Path("dir1/tool"), 0644);                              // not executable
  ASSERT_EQ(::mkdir(Path("dir1/prog").c_str(), 0755), 0);         // a directory
  // The result must be the path of the link itself, not of the probe it leads to.
  ASSERT_EQ(::symlink(kProbe.c_str(), Path("dir2/tool").c_str()), 0);
  ASSERT_EQ(::symlink(kProbe.c_str(), Path("dir2/prog").c_str()), 0);
  ASSERT_EQ(::symlink(kProbe.c_str(), Path("dir3/tool").c_str()), 0);
  MakeFile(Path("plain"), 0644);
  ASSERT_EQ(::setenv("PATH", (Path("missing") + ":" + Path("dir1") + ":" + Path("dir2") + ":" + Path("dir3")).c_str(), 1),
            0);

  // An empty want_err means success. Words containing a slash are checked directly instead of
  // through PATH, which is why their errors name the specific cause.
  struct Case {
    std::string word;
    std::string want_path;
    std::string want_err;
  } cases[] = {
      {"tool", Path("dir2/tool"), ""},
      {"prog", Path("dir2/prog"), ""},
      {"nope", "", "exec: \"nope\": executable file not found in $PATH"},
      {"", "", "exec: \"\": executable file not found in $PATH"},
      {kProbe, kProbe, ""},
      {Path("dir1"), "", "exec: \"" + Path("dir1") + "\": not an executable regular file"},
      {Path("plain"), "", "exec: \"" + Path("plain") + "\": not an executable regular file"},
      {Path("absent"), "", "exec: \"" + Path("absent") + "\": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto [path, err] = LookPath(c.word);
    EXPECT_EQ(path, c.want_path) << c.word;
    EXPECT_EQ(err.message(), c.want_err) << c.word;
  }

  // An empty PATH entry stands for the working directory; an empty PATH finds nothing.
  ASSERT_EQ(::setenv("PATH", (Path("dir1") + ":").c_str(), 1), 0);
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  // The file dir1/tool is not executable, so the search reaches the empty entry after the trailing
  // colon and finds the link in dir3 as ./tool.
  ASSERT_EQ(::chdir(Path("dir3").c_str()), 0);
  auto [dot_path, dot_err] = LookPath("tool");
  // Restored before the result is checked, as the working directory is shared by the whole
  // process.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_FALSE(dot_err) << dot_err.message();
  EXPECT_EQ(dot_path, "./tool");
  ASSERT_EQ(::setenv("PATH", "", 1), 0);
  EXPECT_TRUE(LookPath("tool").second);
  // Even a common system program is not found, so no built-in default path is used.
  EXPECT_TRUE(LookPath("sh").second);
}

TEST_F(LaunchTest, ChildGetsWordsNullStreamsNoDescriptorsAndDefaultSignals) {
  // A stray descriptor that is not close-on-exec must still not reach the child.
  int stray = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be a standard stream and prove nothing about stray descriptors.
  ASSERT_GE(stray, 3);
  // The daemon ignores these; the child must not inherit that, nor a blocked mask.
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_pipe, old_term;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &ign, &old_term), 0);
  sigset_t block, old_mask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR2);
  ::sigaddset(&block, SIGINT);
  // Ignored signals and the blocked mask both survive exec, so the child sees defaults only if the
  // launch resets them.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // Seven words result: the program, one, an empty word from the double blank, the quoted pair
  // with its quotes, an empty word after the closing quote, the Chinese word, and U+FFFD for the
  // invalid byte.
  Command cmd = ExecCommand(kProbe + " one  \"two three\" 中文 \xff");
  Error err = cmd.Run();

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::close(stray);

  // Checked only after the parent's signal state is restored, because a failed assertion leaves
  // the test at once.
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(cmd.path, kProbe);
  auto rec = ReadRecord();
  ASSERT_FALSE(rec.empty()) << "the probe wrote no record";
  EXPECT_EQ(rec["argc"], "7");
  EXPECT_EQ(rec["argv[0]"], kProbe);
  EXPECT_EQ(rec["argv[1]"], "one");
  EXPECT_EQ(rec["argv[2]"], "");
  EXPECT_EQ(rec["argv[3]"], "\"two three\"");
  EXPECT_EQ(rec["argv[4]"], "");  // the blank after a closing quote
  EXPECT_EQ(rec["argv[5]"], "中文");
  EXPECT_EQ(rec["argv[6]"], "\xEF\xBF\xBD");
  EXPECT_EQ(rec["fds"], "0,1,2");
  EXPECT_EQ(rec["fd0"], "/dev/null r");
  EXPECT_EQ(rec["fd1"], "/dev/null w");
  EXPECT_EQ(rec["fd2"], "/dev/null w");
  EXPECT_EQ(rec["sigpipe"], "default");
  EXPECT_EQ(rec["sigterm"], "default");
  EXPECT_EQ(rec["sigint"], "default");
  EXPECT_EQ(rec["blocked"], "");
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(rec["cwd"], cwd);  // the record exists at all only because the environment was inherited
}

TEST_F(LaunchTest, ProgramFoundThroughPathKeepsItsWordAsArgvZero) {
  ASSERT_EQ(::symlink(kProbe.c_str(), Path("probe-alias").c_str()), 0);
  ASSERT_EQ(::setenv("PATH", ("/nonexistent:" + dir_).c_str(), 1), 0);
  Command cmd = ExecCommand("probe-alias x");
  // The lookup is done by ExecCommand, so the resolved path is known before Run; argv[0] still
  // carries the word as typed.
  EXPECT_EQ(cmd.path, Path("probe-alias"));
  Error err = cmd.Run();
  ASSERT_FALSE(err) << err.message();
  auto rec = ReadRecord();
  EXPECT_EQ(rec["argv[0]"], "probe-alias");
  EXPECT_EQ(rec["argv[1]"], "x");
}

TEST_F(LaunchTest, RunResults) {
  MakeFile(Path("plain"), 0644);
  // The child gets default dispositions even where the parent ignores the signal.
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_term;
  // If the child inherited this, "raise 15" would not kill it and the row expecting "signal:
  // terminated" would fail.
  ASSERT_EQ(::sigaction(SIGTERM, &ign, &old_term), 0);

  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"/bin/true", ""},
      {"/bin/false", "exit status 1"},
      {kProbe + " exit 3", "exit status 3"},
      {kProbe + " exit 255", "exit status 255"},
      {kProbe + " raise 9", "signal: killed"},
      {kProbe + " raise 15", "signal: terminated"},
      {kProbe + " raise 10", "signal: user defined signal 1"},
      {"/nonexistent/prog", "exec: \"/nonexistent/prog\": No such file or directory"},
      {"no-such-program-anywhere", "exec: \"no-such-program-anywhere\": executable file not found in $PATH"},
      {"", "exec: empty command: the text holds no words"},
      {"\"", "exec: empty command: the text holds no words"},
      {"'", "exec: empty command: the text holds no words"},
      {" /bin/true", "exec: \"\": executable file not found in $PATH"},
      {"\"\"", "exec: \"\": executable file not found in $PATH"},
      {dir_, "exec: \"" + dir_ + "\": not an executable regular file"},
      {Path("plain"), "exec: \"" + Path("plain") + "\": not an executable regular file"},
  };
  for (const auto& c : cases) {
    // ExecCommand itself reports nothing; a failed parse or lookup also surfaces as the error from
    // Run. A leading blank makes the first word empty, so " /bin/true" fails in the lookup,
    // whereas an empty text has no word to look up.
    Error err = ExecCommand(c.text).Run();
    EXPECT_EQ(err.message(), c.want) << "text [" << c.text << "]";
    EXPECT_EQ(static_cast<bool>(err), !c.want.empty()) << "text [" << c.text << "]";
  }
  ::sigaction(SIGTERM, &old_term, nullptr);
}

// The file passes the lookup, being regular and executable, and the kernel refuses it only at
// exec. That must come back as a start error, not as an exit status, and without a shell trying to
// interpret the file.
TEST_F(LaunchTest, ProgramThatCannotBeExecutedFailsAtStart) {
  // Executable bits but no format the kernel knows.
  std::string junk = Path("junk");
  {
    // The inner scope closes the stream before the launch, which flushes the content and avoids a
    // "text file busy" error from executing a file still open for writing.
    std::ofstream out(junk);
    out << "\x01\x02 not a program\n";
  }
  ASSERT_EQ(::chmod(junk.c_str(), 0755), 0);
  Error err = ExecCommand(junk).Run();
  EXPECT_EQ(err.message(), "exec: \"" + junk + "\": Exec format error");
}

}  // namespace
}  // namespace utils
