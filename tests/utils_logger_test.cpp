#include "utils/utils_logger.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "utils/utils_strings.h"

namespace utils {
namespace {

// Read during this file's dynamic initialisation: the process-wide logger must already be there,
// whatever order the linker put the translation units in.
ILogger* const logAtStaticInit = Log;

// If `line` starts with a header of the form YYYY/MM/DD hh:mm:ss and a blank, returns true and
// the rest of the line in `*rest`.
bool SplitHeader(std::string_view line, std::string* rest) {
  constexpr std::string_view kMask = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kMask.size()) return false;
  for (size_t i = 0; i < kMask.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kMask[i] == 'd' ? !digit : line[i] != kMask[i]) return false;
  }
  *rest = std::string(line.substr(kMask.size()));
  return true;
}

Time FixedClock() { return Time::Date(2024, 3, 5, 7, 8, 9, 999999999, UTC); }

// A logger writing into an in-memory file that the test reads back.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::memfd_create("log", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  std::string Output() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof(buf), off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  int fd_ = -1;
};

TEST(GetSrcTest, CallerTagTable) {
  struct Case {
    const char* file;
    uint_least32_t line;
    const char* want;
  } cases[] = {
      {"a/b/c", 5, "[c:0005]"},
      {"a/b/c", 42, "[c:0042]"},
      {"a/b/c", 9999, "[c:9999]"},
      {"a/b/c", 10000, "[c:10000]"},
      {"a/b/c", 12345, "[c:12345]"},
      {"a/b/", 7, "[b:0007]"},
      {"///", 7, "[/:0007]"},
      {"", 7, "[.:0007]"},
      {"a\\b", 7, "[a\\b:0007]"},  // a backslash is no separator here
      {"/src/daemon/main.cpp", 1, "[main.cpp:0001]"},
      {"main.cpp", 0, ""},  // unknown place
  };
  for (const auto& c : cases) EXPECT_EQ(getSrc(c.file, c.line), c.want) << c.file << ":" << c.line;
}

TEST_F(LoggerTest, LineFormAndCallerPlace) {
  DefaultLogger logger(fd_, FixedClock);
  ILogger& log = logger;
  // The place must be this statement's, not a line inside the logger.
  log.WarnTypef("", "x=%d", 1); const int line = __LINE__;
  log.InfoTypef("STATE", "args: %v", ValueList{"./daemon", "jobs.conf"}); const int line2 = __LINE__;
  EXPECT_EQ(Output(), Sprintf("2024/03/05 07:08:09 [utils_logger_test.cpp:%.4d][warn]x=1\n"
                              "2024/03/05 07:08:09 [utils_logger_test.cpp:%.4d][info]args: [./daemon jobs.conf]\n",
                              line, line2));
}

TEST_F(LoggerTest, MessageEndings) {
  DefaultLogger logger(fd_, FixedClock);
  ILogger& log = logger;
  const std::string tag = Sprintf("2024/03/05 07:08:09 [utils_logger_test.cpp:%.4d]", __LINE__ + 1);
  log.InfoTypef("", ""); log.InfoTypef("", "ends\n"); log.InfoTypef("", "two\nlines"); log.WarnTypef("", "加载配置文件:%s", "中文.conf");
  EXPECT_EQ(Output(), tag + "[info]\n" +       // empty message: header, tags and a line feed
                          tag + "[info]ends\n" +  // no second line feed
                          tag + "[info]two\\nlines\n" +  // one entry, one line
                          tag + "[warn]加载配置文件:中文.conf\n");
}

TEST_F(LoggerTest, MessagesAreWrittenAsOneLineOfPrintableUtf8) {
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  } cases[] = {
      {"plain", "执行:/bin/true, 异常:exit status 1", "执行:/bin/true, 异常:exit status 1"},
      {"Chinese and other UTF-8 stay", "解析失败:备份 ☃ 😀 é", "解析失败:备份 ☃ 😀 é"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"ESC starting a terminal sequence", "\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"line feed inside", "two\nlines", "two\\nlines"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"one line feed at the end is the line's end", "ends\n", "ends"},
      {"a second one is not", "ends\n\n", "ends\\n"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 control (CSI)", "a\xc2\x9b" "31m", "a\\xc2\\x9b" "31m"},
      {"invalid UTF-8", "utf8 \xff\xfe \xe4\xb8 \xc0\xaf", "utf8 \\xff\\xfe \\xe4\\xb8 \\xc0\\xaf"},
      {"a surrogate is not UTF-8", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"backslashes stay", "C:\\dir \\x41", "C:\\dir \\x41"},
  };
  DefaultLogger logger(fd_, FixedClock);
  ILogger& log = logger;
  std::string want;
  for (const Case& c : cases) {
    log.WarnTypef("", "%s", c.message); const int line = __LINE__;
    want += Sprintf("2024/03/05 07:08:09 [utils_logger_test.cpp:%.4d][warn]", line) + c.written + "\n";
  }
  // Line by line, for a readable failure.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) out.push_back(text.substr(pos, end - pos));
    return out;
  };
  const std::string out = Output();
  std::vector<std::string> got_lines = lines(out), want_lines = lines(want);
  ASSERT_EQ(got_lines.size(), std::size(cases)) << out;
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got_lines[i], want_lines[i]) << cases[i].name;
  EXPECT_EQ(out, want);
}

// `n` copies of `s`.
std::string Times(int n, std::string_view s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(EscapeLogMessageTest, LongMessagesLoseTheirMiddle) {
  // The marker with a three-digit count takes 23 bytes; of what is left, the start gets three
  // parts and the end one.
  struct Case {
    const char* name;
    std::string message;
    size_t max_bytes;
    std::string want;
  } cases[] = {
      {"fits exactly", Times(100, "a"), 100, Times(100, "a")},
      // 277 bytes of room: 208 for the start, 69 for the end.
      {"one byte over", Times(150, "a") + Times(151, "b"), 300,
       Times(150, "a") + Times(58, "b") + "…[省略24字节]…" + Times(69, "b")},
      // 77 bytes of room: 58 for the start, 19 for the end; an escape is two bytes.
      {"escapes are never cut", Times(200, "\t"), 100, Times(29, "\\t") + "…[省略162字节]…" + Times(9, "\\t")},
      // The same room; a character is three bytes.
      {"characters are never cut", Times(100, "字"), 100, Times(19, "字") + "…[省略225字节]…" + Times(6, "字")},
  };
  for (const Case& c : cases) {
    std::string got = EscapeLogMessage(c.message, c.max_bytes);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), c.max_bytes) << c.name;
  }
}

TEST_F(LoggerTest, AHugeMessageGivesOneLineOfAtMostTheLimit) {
  // A failed launch of a command of 10 MB: the start and the reason at the end stay.
  DefaultLogger logger(fd_, FixedClock);
  const std::string command = "/bin/echo " + std::string(10 << 20, 'x');
  const std::string reason = "exec: \"/bin/echo\": Argument list too long";
  static_cast<ILogger&>(logger).WarnTypef("", "执行:%s, 异常:%s", command, reason); const int line = __LINE__;
  const std::string out = Output();
  EXPECT_LE(out.size(), kMaxLogLine);
  EXPECT_GT(out.size(), kMaxLogLine - 8) << "the room is used";
  const std::string head = Sprintf("2024/03/05 07:08:09 [utils_logger_test.cpp:%.4d][warn]", line);
  ASSERT_TRUE(out.starts_with(head + "执行:/bin/echo xxx")) << out.substr(0, 200);
  ASSERT_TRUE(out.ends_with("xxx, 异常:" + reason + "\n")) << out.substr(out.size() - 200);
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
  // The count says how much of the message is missing.
  const std::string shown = out.substr(head.size(), out.size() - head.size() - 1);
  const size_t open = shown.find("…[省略");
  const size_t close = shown.find("字节]…");
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << shown;
  const size_t cut = std::stoul(shown.substr(open + std::strlen("…[省略"), close - open - std::strlen("…[省略")));
  const size_t kept = open + (shown.size() - close - std::strlen("字节]…"));
  EXPECT_EQ(cut + kept, std::strlen("执行:") + command.size() + std::strlen(", 异常:") + reason.size());
}

TEST_F(LoggerTest, TypeTextNeverShows) {
  DefaultLogger logger(fd_, FixedClock);
  ILogger& log = logger;
  log.InfoTypef("STATE", "m"); log.InfoTypef("", "m");
  std::string out = Output();
  size_t half = out.size() / 2;
  EXPECT_EQ(out.substr(0, half), out.substr(half));
  EXPECT_EQ(out.find("STATE"), std::string::npos);
}

TEST_F(LoggerTest, OtherOperationsCarryTheirPlaceAndLevel) {
  DefaultLogger logger(fd_, FixedClock);
  ILogger& log = logger;
  const std::string tag = Sprintf("2024/03/05 07:08:09 [utils_logger_test.cpp:%.4d]", __LINE__ + 1);
  log.Debug("a", 1, 2.5); log.Debugf("d%d", 1); log.DebugTypef("t", "dt"); log.Err(); log.Errf("e"); log.ErrTypef("t", "et"); log.Info(std::string("s")); log.Infof("i%s", "x"); log.Warn(ValueList{1, 2}); log.Warnf("w"); log.Close();
  EXPECT_EQ(Output(), tag + "[debug]a 1 2.5\n" + tag + "[debug]d1\n" + tag + "[debug]dt\n" + tag + "[error]\n" +
                          tag + "[error]e\n" + tag + "[error]et\n" + tag + "[info]s\n" + tag + "[info]ix\n" +
                          tag + "[warn][1 2]\n" + tag + "[warn]w\n");
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  DefaultLogger logger(fd_);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const int line = __LINE__ + 5;  // the InfoTypef call below
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      const std::string payload(3000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) static_cast<ILogger&>(logger).InfoTypef("", "%d:%s", t, payload);
    });
  }
  for (auto& th : threads) th.join();

  std::string out = Output();
  const std::string tag = Sprintf("[utils_logger_test.cpp:%.4d][info]", line);
  int counts[kThreads] = {};
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line_text = out.substr(pos, end - pos);
    std::string rest;
    ASSERT_TRUE(SplitHeader(line_text, &rest)) << line_text.substr(0, 80);
    ASSERT_EQ(rest.substr(0, tag.size()), tag) << line_text.substr(0, 80);
    rest.erase(0, tag.size());
    ASSERT_GE(rest.size(), 2u);
    int t = rest[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads && rest[1] == ':') << line_text.substr(0, 80);
    EXPECT_EQ(rest.substr(2), std::string(3000 + t, static_cast<char>('a' + t)));
    ++counts[t];
    pos = end + 1;
  }
  for (int c : counts) EXPECT_EQ(c, kLines);
}

TEST_F(LoggerTest, HeaderIsTheLocalTimeOfWriting) {
  DefaultLogger logger(fd_);
  Time before = Now();
  static_cast<ILogger&>(logger).InfoTypef("", "now");
  Time after = Now();
  std::string header = Output().substr(0, 19);
  // The second may tick between the readings; the header must match one of them.
  auto form = [](const Time& t) {
    CivilTime f = t.Fields();
    return Sprintf("%.4d/%.2d/%.2d %.2d:%.2d:%.2d", f.year, f.month, f.day, f.hour, f.minute, f.second);
  };
  EXPECT_TRUE(header == form(before) || header == form(after)) << header;
}

TEST(LogTest, ProcessWideLoggerWritesToStandardError) {
  ASSERT_NE(logAtStaticInit, nullptr);
  EXPECT_EQ(logAtStaticInit, Log);

  int mem = ::memfd_create("stderr", MFD_CLOEXEC);
  ASSERT_GE(mem, 0);
  int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(mem, 2), 2);
  Log->WarnTypef("", "x=%d", 1); const int line = __LINE__;
  ::dup2(saved, 2);
  ::close(saved);

  char buf[256] = {};
  ssize_t n = ::pread(mem, buf, sizeof(buf) - 1, 0);
  ::close(mem);
  ASSERT_GT(n, 0);
  std::string out(buf, static_cast<size_t>(n));
  std::string rest;
  ASSERT_TRUE(SplitHeader(out, &rest)) << out;
  EXPECT_EQ(rest, Sprintf("[utils_logger_test.cpp:%.4d][warn]x=1\n", line));
}

TEST(LogTest, FailedWritesAreDroppedAndLoggingGoesOn) {
  // A closed descriptor: the write fails with EBADF.
  DefaultLogger closed(1000, FixedClock);
  static_cast<ILogger&>(closed).WarnTypef("", "lost %d", 1);

  // A full pipe that never blocks: the write fails with EAGAIN and the call must return.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string filler(4096, 'f');
  size_t filled = 0;
  ssize_t w;
  while ((w = ::write(fds[1], filler.data(), filler.size())) > 0) filled += static_cast<size_t>(w);
  DefaultLogger logger(fds[1], FixedClock);
  ILogger& log = logger;
  log.WarnTypef("", "lost %d", 2);

  // Drain the pipe; the next line comes through whole.
  std::string buf(filled + 4096, '\0');
  size_t drained = 0;
  while ((w = ::read(fds[0], buf.data(), buf.size())) > 0) drained += static_cast<size_t>(w);
  EXPECT_EQ(drained, filled);
  log.WarnTypef("", "kept"); const int line = __LINE__;
  w = ::read(fds[0], buf.data(), buf.size());
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_GT(w, 0);
  EXPECT_EQ(buf.substr(0, static_cast<size_t>(w)),
            Sprintf("2024/03/05 07:08:09 [utils_logger_test.cpp:%.4d][warn]kept\n", line));
}

}  // namespace
}  // namespace utils

namespace utils {
namespace {

// The JSON form of a line: the fixed members, then only the fields that are set, every text a
// valid JSON string whatever its bytes.
TEST(JsonLogLineTest, FixedMembersAndOnlyTheFieldsThatAreSet) {
  const Time when = Time::Date(2024, 3, 5, 7, 8, 9, 123456789, UTC);
  const std::string head = "{\"time\":\"2024-03-05T07:08:09.123Z\",\"level\":\"warn\",";
  const LogFields run{.event = "end", .line = 4, .program = "/bin/x", .pid = 77, .status = "exit status 3",
                      .exit_status = 3, .duration_ns = 1500000000};
  const LogFields output{.event = "output", .line = 2, .stream = "stderr"};
  struct Case {
    std::string_view caller;
    std::string_view message;
    const LogFields* fields;
    std::string want;
  } cases[] = {
      {"main.cpp:0042", "plain", nullptr, head + "\"caller\":\"main.cpp:0042\",\"message\":\"plain\"}"},
      {"", "[Cron]x", nullptr, head + "\"source\":\"library\",\"message\":\"[Cron]x\"}"},
      {"a.cpp:0001", "q\"b\\\x01", nullptr, head + "\"caller\":\"a.cpp:0001\",\"message\":\"q\\\"b\\\\\\u0001\"}"},
      {"a.cpp:0001", "done", &run,
       head + "\"caller\":\"a.cpp:0001\",\"message\":\"done\",\"event\":\"end\",\"line\":4,\"program\":\"/bin/x\","
              "\"pid\":77,\"status\":\"exit status 3\",\"exit_status\":3,\"duration_seconds\":1.500}"},
      {"a.cpp:0001", "o", &output,
       head + "\"caller\":\"a.cpp:0001\",\"message\":\"o\",\"event\":\"output\",\"line\":2,\"stream\":\"stderr\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonLogLine(when, "warn", c.caller, c.message, c.fields), c.want);
}

}  // namespace
}  // namespace utils
