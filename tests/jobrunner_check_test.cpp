// End-to-end tests of jobrunner-check: the binary is run on small configurations and its
// output compared whole.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/helpers/daemon_test_support.h"
#include "tests/helpers/test_support.h"

namespace {

const std::string kTool = test_support::HelperPath("jobrunner-check");
const std::string kRunAs = test_support::HelperPath("jr_runas");

struct Result {
  int status = -1;  // exit status
  std::string out;
  std::string err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<test_support::ScratchDir>("jobrunner_check");
    ASSERT_TRUE(scratch_->ok());
    dir_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Runs the tool with `args` in zone `tz` and PATH=/bin:/usr/bin; standard input comes from
  // `stdin_path` (or /dev/null).
  Result Run(const std::vector<std::string>& args, const std::string& tz = "UTC",
             const std::string& stdin_path = "/dev/null") {
    std::string out_path = dir_ + "/stdout";
    std::string err_path = dir_ + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_s = run_as_;
    argv_s.push_back(kTool);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A fixed zone and PATH; sanitizer settings pass through so the child reports like we do.
    std::vector<std::string> env = {"TZ=" + tz, "PATH=/bin:/usr/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    Result r;
    int rc = posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadAll(out_path);
    r.err = ReadAll(err_path);
    return r;
  }

  // Makes later runs start the tool as user `uid` with group `gid` (through jr_runas; root only).
  void RunAs(uid_t uid, gid_t gid) {
    run_as_ = {kRunAs, std::to_string(uid), std::to_string(gid), "-1"};
  }

  std::unique_ptr<test_support::ScratchDir> scratch_;
  std::string dir_;
  std::vector<std::string> run_as_;  // the program and arguments that start the tool, if any
};

// Good lines, each way a line fails, empty words and kept quotes, a program that is not found,
// a "*" that vanishes at the end, and a control character.
const char* const kConfigLines[] = {
    "0 30 8 * * * /bin/echo hello",
    "",
    "backup.sh",
    "0 0 12 * * *",
    "0 0 12 * * * /bin/echo a  b \"c d\"",
    " ",
    "0 0 3 1 JAN Mon 2030 no-such-program-xyz",
    "5 * * true",
    "0 0 9 /bin/echo \x01",
};

const char* const kWantJson =
    R"({"line":1,"text":"0 30 8 * * * /bin/echo hello","expression":"0 30 8 * * *","command":"/bin/echo hello","error":null,"words":["/bin/echo","hello"],"program":"/bin/echo","next":["2026-12-15 08:30:00","2026-12-16 08:30:00"]})"
    "\n"
    R"({"line":3,"text":"backup.sh","expression":"","command":"backup.sh","error":"解析失败:backup.sh","words":[],"program":null,"next":[]})"
    "\n"
    R"({"line":4,"text":"0 0 12 * * *","expression":"0 0 12 * * *","command":"","error":"解析失败:0 0 12 * * *","words":[],"program":null,"next":[]})"
    "\n"
    R"({"line":5,"text":"0 0 12 * * * /bin/echo a  b \"c d\"","expression":"0 0 12 * * *","command":"/bin/echo a  b \"c d\"","error":null,"words":["/bin/echo","a","","b","\"c d\""],"program":"/bin/echo","next":["2026-12-15 12:00:00","2026-12-16 12:00:00"]})"
    "\n"
    R"({"line":6,"text":" ","expression":"","command":"","error":"解析失败: ","words":[],"program":null,"next":[]})"
    "\n"
    R"({"line":7,"text":"0 0 3 1 JAN Mon 2030 no-such-program-xyz","expression":"0 0 3 1 JAN Mon 2030","command":"no-such-program-xyz","error":null,"words":["no-such-program-xyz"],"program":null,"next":["2027-01-01 03:00:00","2027-02-01 03:00:00"]})"
    "\n"
    R"({"line":8,"text":"5 * * true","expression":"5 * *","command":"true","error":null,"words":["true"],"program":"/bin/true","next":["2026-12-15 07:00:05","2026-12-15 07:01:05"]})"
    "\n"
    R"({"line":9,"text":"0 0 9 /bin/echo \u0001","expression":"0 0 9","command":"/bin/echo \u0001","error":null,"words":["/bin/echo","\u0001"],"program":"/bin/echo","next":["2026-12-15 09:00:00","2026-12-16 09:00:00"]})"
    "\n";

std::string Joined(const char* eol) {
  std::string s;
  for (const char* line : kConfigLines) s += std::string(line) + eol;
  return s;
}

TEST_F(CheckTest, JsonRecordsOfEveryKind) {
  std::string conf = WriteFile("jobs.conf", Joined("\n"));
  Result r = Run({"--at", "2026-12-15 07:00:00", "-n", "2", "--json", conf});
  EXPECT_EQ(r.status, 1) << r.err;  // at least one line fails
  EXPECT_EQ(r.out, kWantJson);
  EXPECT_EQ(r.err, "");
}

TEST_F(CheckTest, CrlfFileAndStandardInputReadLikeTheDaemon) {
  std::string crlf = WriteFile("crlf.conf", Joined("\r\n"));
  Result file = Run({"--json", "-n", "2", "--at", "2026-12-15 07:00:00", crlf});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.out, kWantJson);

  Result in = Run({"--json", "-n", "2", "--at", "2026-12-15 07:00:00", "-"}, "UTC", crlf);
  EXPECT_EQ(in.status, 1);
  EXPECT_EQ(in.out, kWantJson);
}

TEST_F(CheckTest, ExitStatuses) {
  std::string good = WriteFile("good.conf", "0 30 8 * * * /bin/true\n\n5 /bin/true\n");
  EXPECT_EQ(Run({good}).status, 0);
  EXPECT_EQ(Run({"-n", "0", "--json", good}).status, 0);
  std::string empty = WriteFile("empty.conf", "");
  Result none = Run({"--json", empty});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");

  struct Case {
    std::vector<std::string> args;
    const char* err_part;
  } usage[] = {
      {{}, "CONFIG missing"},
      {{good, good}, "more than one CONFIG"},
      {{"--at", "yesterday", good}, "invalid --at"},
      {{"--at", "2026-02-30 07:00:00", good}, "invalid --at"},
      {{"-n", "-1", good}, "invalid -n"},
      {{"-n", "x", good}, "invalid -n"},
      {{"-n"}, "-n needs a value"},
      {{"--verbose", good}, "unknown option --verbose"},
      {{dir_ + "/missing.conf"}, "cannot read"},
      {{dir_}, "cannot read"},
  };
  for (const auto& c : usage) {
    Result r = Run(c.args);
    EXPECT_EQ(r.status, 2) << c.err_part;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    if (std::string(c.err_part) != "cannot read") {
      EXPECT_NE(r.err.find("usage: jobrunner-check"), std::string::npos) << r.err;
    }
  }
}

TEST_F(CheckTest, LaunchSecondsFollowTheDaemonsTiming) {
  std::string conf = WriteFile("t.conf",
                               "0 30 2 * * * /bin/true\n"  // wall-clock hours across the change
                               "30 /bin/true\n");
  // Loaded at 01:59:59.5: the first launch is computed from 02:00:00.7.
  Result r = Run({"--json", "-n", "3", "--at", "2024-03-30 01:59:59.5", conf}, "Europe/Berlin");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("next":["2024-03-30 02:30:00","2024-03-31 03:30:00","2024-04-01 02:30:00"])"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"("next":["2024-03-30 02:00:30","2024-03-30 02:01:30","2024-03-30 02:02:30"])"),
            std::string::npos)
      << r.out;

  // A "*" is the field's value one second after loading: second 59 here, not 58.
  std::string star = WriteFile("star.conf", "* 5 /bin/true\n");
  Result r2 = Run({"--json", "-n", "2", "--at", "2026-12-15 07:00:58.9", star}, "UTC");
  EXPECT_NE(r2.out.find(R"("next":["2026-12-15 07:05:59","2026-12-15 08:05:59"])"), std::string::npos) << r2.out;
}

TEST_F(CheckTest, HumanReport) {
  std::string conf = WriteFile("h.conf",
                               "0 30 8 * * * /bin/echo a  \"b c\"\n"
                               "nonsense here\n"
                               "0 0 1 no-such-program-xyz\n");
  Result r = Run({"--at", "2026-12-15 07:00:00", "-n", "2", conf});
  EXPECT_EQ(r.status, 1);
  const char* want =
      "line 1: 0 30 8 * * * /bin/echo a  \"b c\"\n"
      "  expression  0 30 8 * * *\n"
      "  command     /bin/echo a  \"b c\"\n"
      "  words       \"/bin/echo\" \"a\" \"\" \"\\\"b c\\\"\"\n"
      "  program     /bin/echo\n"
      "  next        2026-12-15 08:30:00\n"
      "              2026-12-16 08:30:00\n"
      "\n"
      "line 2: nonsense here\n"
      "  expression  (none)\n"
      "  command     nonsense here\n"
      "  error       解析失败:nonsense here\n"
      "\n"
      "line 3: 0 0 1 no-such-program-xyz\n"
      "  expression  0 0 1\n"
      "  command     no-such-program-xyz\n"
      "  words       \"no-such-program-xyz\"\n"
      "  warning     program not found, every launch will fail: exec: \"no-such-program-xyz\": executable file "
      "not found in $PATH\n"
      "  next        2026-12-16 01:00:00\n"
      "              2026-12-17 01:00:00\n"
      "\n"
      "3 non-empty lines: 2 become schedules, 1 fail (loaded at 2026-12-15 07:00:00)\n";
  EXPECT_EQ(r.out, want);
}

TEST_F(CheckTest, LongLineIsOneRecord) {
  std::string arg(10000, 'x');
  std::string conf = WriteFile("long.conf", "0 0 1 /bin/echo " + arg + "\n");
  Result r = Run({"--json", "-n", "0", conf});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"words\":[\"/bin/echo\",\"" + arg + "\"]"), std::string::npos);
  EXPECT_NE(r.out.find("\"next\":[]}"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(CheckTest, VersionAndHelp) {
  for (const char* arg : {"-V", "--version"}) {
    Result r = Run({arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_TRUE(daemon_test::IsVersionLine(r.out, "jobrunner-check", JOBRUNNER_VERSION)) << arg << ": " << r.out;
    EXPECT_EQ(r.err, "") << arg;
  }
  Result help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: jobrunner-check", 0), 0u) << help.out;
  // After "--" every argument is the file, options included.
  std::string conf = WriteFile("--json", "0 0 12 * * * /bin/true\n");
  Result r = Run({"-n", "0", "--", conf});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Run({"--", conf, "--json"}).status, 2);
}

// A file the daemon would refuse because someone else could write it.
struct TrustCase {
  uid_t owner;
  gid_t group;
  mode_t mode;
  std::string want_err;  // after the quoted path; empty when the file is trusted
};

constexpr uid_t kUser = 41001;
constexpr uid_t kOtherUser = 41003;
constexpr gid_t kGroup = 41002;

class TrustTest : public CheckTest {
 protected:
  void Check(const TrustCase& c, const std::string& who) {
    std::string path = WriteFile("trust.conf", "0 0 12 * * * /bin/true\n");
    ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    Result r = Run({"-n", "0", "--json", path});
    std::string label = who + ", owner " + std::to_string(c.owner) + ", group " + std::to_string(c.group);
    if (c.want_err.empty()) {
      EXPECT_EQ(r.status, 0) << label << ": " << r.err;
      EXPECT_EQ(r.err, "") << label;
      EXPECT_NE(r.out, "") << label;
    } else {
      EXPECT_EQ(r.status, 1) << label;
      EXPECT_EQ(r.err, "jobrunner-check: the daemon would refuse this file: \"" + path + "\"" + c.want_err + "\n")
          << label;
      EXPECT_EQ(r.out, "") << label << ": nothing of a refused file is shown";
    }
    // Standard input has no owner or mode to check.
    Result in = Run({"-n", "0", "--json", "-"}, "UTC", path);
    EXPECT_EQ(in.status, 0) << label << ": " << in.err;
  }
};

TEST_F(TrustTest, AsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files other owners";
  const TrustCase cases[] = {
      {0, 0, 0644, ""},
      {0, 0, 0664, ""},
      {0, kGroup, 0644, ""},
      {0, 0, 0666, " is writable by others (owner root, group root, mode 0666): run chmod o-w on it"},
      {0, kGroup, 0664,
       " is writable by its group 41002, which is not ours (root) (owner root, group 41002, mode 0664): run chmod "
       "g-w on it"},
      {kUser, 0, 0644, " is not owned by root (owner 41001, group root, mode 0644): run chown root on it"},
      {kUser, kGroup, 0676,
       " is not owned by root and is writable by its group 41002 and by others (owner 41001, group 41002, mode "
       "0676): run chown root and chmod go-w on it"},
  };
  for (const TrustCase& c : cases) Check(c, "root");
}

TEST_F(TrustTest, AsAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the tool as another user and give the files owners";
  // The user must reach the files.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  RunAs(kUser, kUser);
  const TrustCase cases[] = {
      {0, 0, 0644, ""},
      {kUser, kUser, 0664, ""},
      {kUser, kGroup, 0644, ""},
      {kUser, kUser, 0646, " is writable by others (owner 41001, group 41001, mode 0646): run chmod o-w on it"},
      {0, 0, 0664,
       " is writable by its group root, which is not ours (41001) (owner root, group root, mode 0664): run chmod "
       "g-w on it"},
      {kOtherUser, kUser, 0644,
       " is owned by neither root nor 41001 (owner 41003, group 41001, mode 0644): run chown 41001 on it"},
  };
  for (const TrustCase& c : cases) Check(c, "user 41001");
}

}  // namespace
