// End-to-end tests of jobrunner-check: the binary is run on small configurations and its
// output compared whole.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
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

// The tool's environment: a fixed zone and PATH; sanitizer settings pass through so the child
// reports like we do.
std::vector<std::string> ToolEnv(const std::string& tz = "UTC") {
  std::vector<std::string> env = {"TZ=" + tz, "PATH=/bin:/usr/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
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
    std::vector<std::string> env = ToolEnv(tz);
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
    R"({"line":1,"text":"0 30 8 * * * /bin/echo hello","expression":"0 30 8 * * *","command":"/bin/echo hello","error":null,"words":["/bin/echo","hello"],"program":"/bin/echo","next":["2026-12-15 08:30:00","2026-12-16 08:30:00"],"warnings":[]})"
    "\n"
    R"({"line":3,"text":"backup.sh","expression":"","command":"backup.sh","error":"解析失败:backup.sh","words":[],"program":null,"next":[],"warnings":[]})"
    "\n"
    R"({"line":4,"text":"0 0 12 * * *","expression":"0 0 12 * * *","command":"","error":"解析失败:0 0 12 * * *","words":[],"program":null,"next":[],"warnings":[]})"
    "\n"
    R"({"line":5,"text":"0 0 12 * * * /bin/echo a  b \"c d\"","expression":"0 0 12 * * *","command":"/bin/echo a  b \"c d\"","error":null,"words":["/bin/echo","a","","b","\"c d\""],"program":"/bin/echo","next":["2026-12-15 12:00:00","2026-12-16 12:00:00"],"warnings":[]})"
    "\n"
    R"({"line":6,"text":" ","expression":"","command":"","error":"解析失败: ","words":[],"program":null,"next":[],"warnings":[]})"
    "\n"
    R"({"line":7,"text":"0 0 3 1 JAN Mon 2030 no-such-program-xyz","expression":"0 0 3 1 JAN Mon 2030","command":"no-such-program-xyz","error":null,"words":["no-such-program-xyz"],"program":null,"next":["2027-01-01 03:00:00","2027-02-01 03:00:00"],"warnings":["program not found, every launch will fail: exec: \"no-such-program-xyz\": executable file not found in $PATH","the month \"JAN\", the day of week \"Mon\" and the year \"2030\" do not affect when the line fires"]})"
    "\n"
    R"({"line":8,"text":"5 * * true","expression":"5 * *","command":"true","error":null,"words":["true"],"program":"/bin/true","next":["2026-12-15 07:00:05","2026-12-15 07:01:05"],"warnings":[]})"
    "\n"
    R"({"line":9,"text":"0 0 9 /bin/echo \u0001","expression":"0 0 9","command":"/bin/echo \u0001","error":null,"words":["/bin/echo","\u0001"],"program":"/bin/echo","next":["2026-12-15 09:00:00","2026-12-16 09:00:00"],"warnings":[]})"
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
  // The bound itself is allowed.
  std::string one = WriteFile("one.conf", "7 /bin/true\n");
  Result most = Run({"-n", "100000", "--json", "--at", "2026-12-15 07:00:00", one});
  EXPECT_EQ(most.status, 0) << most.err;
  EXPECT_NE(most.out.find("\"2027-02-22 17:39:07\"],"), std::string::npos) << "the 100000th launch closes the list";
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
      // Beyond the bound the list of launch seconds would only eat memory and time.
      {{"-n", "100001", good}, "invalid -n count \"100001\" (0 to 100000)"},
      {{"-n", "2147483647", good}, "invalid -n count \"2147483647\" (0 to 100000)"},
      {{"-n", "99999999999", good}, "invalid -n"},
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

// A file larger than the daemon loads is reported as the daemon would refuse it, from a path or
// from standard input, where only reading tells the size. The line limit counts empty lines too.
TEST_F(CheckTest, FilesBeyondTheDaemonsLimitsWouldBeRefused) {
  const std::string line = "0 0 12 * * * /bin/true";
  // The 1,000,000th line is the last the daemon takes.
  std::string most = WriteFile("most.conf", std::string(999999, '\n') + line + "\n");
  std::string more = WriteFile("more.conf", std::string(999999, '\n') + line + "\n\n");
  std::string big = dir_ + "/big.conf";
  {
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (int64_t{64} << 20) + 1), 0);  // sparse: costs no disk
    close(fd);
  }
  const std::string record_prefix = "{\"line\":1000000,\"text\":\"" + line + "\"";
  struct Case {
    std::string label;
    std::string path;
    bool from_stdin;
    int status;
    bool has_record;   // the line before the limit is still reported
    std::string err;   // after "jobrunner-check: the daemon would refuse this file: "
  } cases[] = {
      {"1,000,000 lines", most, false, 0, true, ""},
      {"1,000,000 lines on standard input", most, true, 0, true, ""},
      {"1,000,001 lines", more, false, 1, true, "\"" + more + "\" has more than 1000000 lines"},
      {"1,000,001 lines on standard input", more, true, 1, true, "standard input has more than 1000000 lines"},
      {"64 MiB and a byte", big, false, 1, false, "\"" + big + "\" is 67108865 bytes, more than the limit of 67108864"},
      {"64 MiB and a byte on standard input", big, true, 1, false,
       "standard input holds more than the limit of 67108864 bytes"},
  };
  for (const Case& c : cases) {
    Result r = c.from_stdin ? Run({"-n", "0", "--json", "-"}, "UTC", c.path) : Run({"-n", "0", "--json", c.path});
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.err;
    EXPECT_EQ(r.err, c.err.empty() ? "" : "jobrunner-check: the daemon would refuse this file: " + c.err + "\n")
        << c.label;
    EXPECT_EQ(r.out.rfind(record_prefix, 0) == 0, c.has_record) << c.label << ": " << r.out.substr(0, 200);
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
  EXPECT_NE(r.out.find("\"next\":[],\"warnings\":[]}"), std::string::npos);
}

// Whether the system starts /bin/true with `words` and the tool's environment: 0, or the error
// the start fails with.
int StartTrue(const std::vector<std::string>& words) {
  std::vector<std::string> args = words;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ToolEnv();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv.data(), envp.data());
  if (rc == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
  }
  return rc;
}

// Lines that become schedules but that the system refuses to start, whatever the program: an
// error, and exit status 1. Every verdict on sizes is held against a real start of /bin/true with
// the same words and environment, so the tool's count is the system's.
TEST_F(CheckTest, LinesThatCanNeverLaunchAreErrors) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t arg_max = static_cast<size_t>(sysconf(_SC_ARG_MAX));
  const size_t longest = 32 * page - 1;  // one argument, without its NUL
  auto words = [](size_t n, size_t len) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += " " + std::string(len, 'x');
    return s;
  };
  struct Case {
    std::string label;
    std::string command;  // words cut at single blanks
    std::string want;     // part of the error; empty when the line launches
    bool check_start;     // held against a real start
  };
  std::vector<Case> cases = {
      {"NUL byte", "/bin/true a" + std::string(1, '\0') + "b", "word 2 holds a NUL byte", false},
      {"longest argument", "/bin/true" + words(1, longest), "", true},
      {"argument one byte longer", "/bin/true" + words(1, longest + 1),
       "word 2 is " + std::to_string(longest + 1) + " bytes long, and the system takes at most " +
           std::to_string(longest) + R"( in one argument (each launch: exec: \"/bin/true\": Argument list too long))",
       true},
  };
  // The system caps the list at 6 MiB whatever the stack limit; above that sysconf says more than
  // the system takes, and the cases below would not be near the limit.
  if (arg_max <= 6 * 1024 * 1024) {
    const size_t big = 100000;
    // Two bytes a word as strings, ten with the pointers: only the pointers make it too long.
    cases.push_back({"many short words", "/bin/true" + words(arg_max / 4, 1), "words and the", true});
    cases.push_back({"long words under the limit", "/bin/true" + words((arg_max - 65536) / (big + 9), big), "", true});
    cases.push_back({"long words over the limit", "/bin/true" + words(arg_max / big + 1, big), "words and the", true});
  }
  for (const Case& c : cases) {
    std::string conf = WriteFile("args.conf", "0 0 1 " + c.command + "\n");
    Result r = Run({"--json", "-n", "0", conf});
    const bool refused = !c.want.empty();
    EXPECT_EQ(r.status, refused ? 1 : 0) << c.label << ": " << r.err;
    size_t at = r.out.find(R"("error":)");
    ASSERT_NE(at, std::string::npos) << c.label;
    if (refused) {
      const std::string head = R"("error":"every launch will fail: )";
      EXPECT_EQ(r.out.compare(at, head.size(), head), 0)
          << c.label << ": " << r.out.substr(at, 200);
      EXPECT_NE(r.out.find(c.want, at), std::string::npos) << c.label << ": " << r.out.substr(at, 300);
    } else {
      EXPECT_EQ(r.out.compare(at, 12, R"("error":null)"), 0) << c.label << ": " << r.out.substr(at, 300);
    }
    if (c.check_start) {
      std::vector<std::string> split;
      std::stringstream ss(c.command);
      for (std::string w; std::getline(ss, w, ' ');) split.push_back(w);
      EXPECT_EQ(StartTrue(split), refused ? E2BIG : 0) << c.label;
    }
  }

  // The human report shows it as an error row and counts it in the summary.
  std::string conf = WriteFile("nul.conf", "0 0 1 /bin/true a" + std::string(1, '\0') + "b\n");
  Result r = Run({"-n", "0", "--at", "2026-12-15 07:00:00", conf});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n  error       every launch will fail: word 2 holds a NUL byte"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 non-empty lines: 1 become schedules (1 of them can never launch), 0 fail (loaded at "),
            std::string::npos)
      << r.out;
}

// The "warning" rows of a human report.
std::vector<std::string> WarningRows(const std::string& out) {
  std::vector<std::string> rows;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) {
    if (line.starts_with("  warning     ")) rows.push_back(line.substr(14));
  }
  return rows;
}

// Lines that mean something other here than they seem to: pasted crontab lines, carriage returns
// that do not end a line, fields that restrict nothing. Each warning is said once, with what the
// line means here; warnings leave the exit status alone.
TEST_F(CheckTest, LinesThatSeemToMeanSomethingElseWarn) {
  const std::string crontab =
      "looks like a crontab line with five fields (minute hour day-of-month month day-of-week), but here the fields "
      "are second minute hour day-of-month month day-of-week year: ";
  struct Case {
    std::string file;
    std::vector<std::vector<std::string>> warnings;  // parts of each warning row, in order
    int status;
  };
  const Case cases[] = {
      {"17 * * * * root /bin/true\n",
       {{"program not found"},
        {crontab + "the expression is \"17 * * * *\" and the program \"root\"",
         "; for the crontab meaning write the expression \"0 17 * * * *\"",
         "; \"root\" looks like the user field of a system crontab, which this daemon does not have"}},
       0},
      {"30 2 * * * /bin/true\n",
       {{crontab + "the expression is \"30 2 * * *\" and the program \"/bin/true\"; for the crontab meaning write the "
                   "expression \"0 30 2 * * *\""}},
       0},
      {"*/5 * * * * /bin/true\n",
       {{"\"*/5\" is a step without a start, which is not valid here, so the line has no expression; for a step of 5 "
         "from 0 write \"0/5\""},
        {crontab + "the line has no expression; for the crontab meaning write the expression \"0 0/5 * * * *\""}},
       1},
      {"0 */5 * * * /bin/true\n",
       {{"program not found"},
        {"\"*/5\" is a step without a start, which is not valid here, so the expression ends before it and it "
         "becomes the program"},
        {crontab + "the expression is \"0\" and the program \"*/5\"; for the crontab meaning write the expression "
                   "\"0 0 0/5 * * *\""}},
       0},
      // A day name cuts the expression one field earlier; a day of week has no equal here.
      {"0 12 * * mon /bin/true\n", {{"program not found"}, {crontab + "the expression is \"0 12 * *\" and the program \"mon\""}}, 0},
      {"0 0 4 * * 1-5 /bin/true\n",
       {{"the day of month \"*\" stands for the day of loading here, 15, so the line fires on that day of the month "
         "only"},
        {"the day of week \"1-5\" does not affect when the line fires"}},
       0},
      {"0 0 3 1 JAN Mon 2030 /bin/true\n",
       {{"the month \"JAN\", the day of week \"Mon\" and the year \"2030\" do not affect when the line fires"}},
       0},
      // A file with carriage-return line ends is one line.
      {"0 0 1 /bin/echo a\r0 0 2 /bin/true\r",
       {{"the line holds a carriage return with text after it: lines end at line feeds only, so a file with "
         "carriage-return line ends is read as one line and its other lines never become schedules"}},
       0},
      {"0 0 1 /bin/true\r",
       {{"program not found"},
        {"the line ends in a carriage return that no line feed follows: it stays part of the command"}},
       0},
  };
  for (const Case& c : cases) {
    std::string conf = WriteFile("warn.conf", c.file);
    Result r = Run({"-n", "1", "--at", "2026-12-15 07:00:00", conf});
    EXPECT_EQ(r.status, c.status) << c.file << r.out;
    std::vector<std::string> rows = WarningRows(r.out);
    ASSERT_EQ(rows.size(), c.warnings.size()) << c.file << r.out;
    for (size_t i = 0; i < rows.size(); ++i) {
      for (const std::string& part : c.warnings[i]) EXPECT_NE(rows[i].find(part), std::string::npos) << c.file << rows[i];
    }
  }

  // Ordinary lines of this language, some with numbers and user names in their arguments: no
  // warning, no error.
  const char* const quiet[] = {
      "0 30 8 * * * /bin/true",
      "0 0 12 * * * /bin/true",
      "0 30 8 * * /bin/true",  // five fields, but hour 30 makes no crontab line
      "0/5 /bin/true",
      "5 * * /bin/true",
      "30 /bin/true",
      "* 5 /bin/true",
      "0 0 0 1 /bin/true",
      "0 0 12 1,15 /bin/true",
      "0 0/15 9-17 /bin/true",
      "0 30 2 /bin/echo 1 2 3 4 5",
      "0 0 12 * * * /bin/echo root x",
      "0 0 1 /bin/echo */5",
      "0 0 12 * * * /bin/echo a  b \"c d\"",
      "0 0 12 * * * * /bin/true",
  };
  std::string file;
  for (const char* line : quiet) file += std::string(line) + "\n";
  Result r = Run({"-n", "1", "--at", "2026-12-15 07:00:00", WriteFile("quiet.conf", file)});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(WarningRows(r.out), std::vector<std::string>()) << r.out;
  EXPECT_EQ(r.out.find("  error"), std::string::npos) << r.out;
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
