/*
 * Writes real configuration files into a scratch directory and reads them back through
 * ReadConfigLines, which hands each non-empty line with its number to a callback. The callbacks
 * pass the bytes to CutConfigLine, and the tests check what was cut, or collect the lines in a
 * ConfigText and replay them. The last test puts files at and just past the limits on lines and
 * bytes and checks the message in too_large.
 */
#include "daemon/daemon_config_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/helpers/test_support.h"

namespace jobrunner {
namespace {

class ConfigLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.ok()); }

  // Writes `text` to the configuration file, mode 0644, and gives it `size` bytes when that is
  // larger (the rest a hole of zeros that costs no disk).
  void Write(const std::string& text, off_t size = 0) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (size > static_cast<off_t>(text.size())) {
      ASSERT_EQ(::ftruncate(fd, size), 0);
    }
    ::close(fd);
    // The mode given to open is narrowed by the umask and ignored for a file that already exists,
    // so it is set again here to be exactly 0644.
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  }

  test_support::ScratchDir scratch_{"daemon_config_load_test"};
  // Must stay declared after scratch_, whose Path it calls: members are initialized in declaration
  // order.
  const std::string path_ = scratch_.Path("jobs.conf");
};

// Every non-empty line comes in file order, cut where it cuts (its fields spaced evenly in the
// expression), whole where it does not.
TEST_F(ConfigLoadTest, LinesAreCutAndHandedOverInFileOrder) {
  Write("0-59 /bin/true a\n\n0 30  8 /bin/echo b\r\nnot a schedule\n# comment\n");
  struct Seen {
    int64_t number;
    bool cut;
    std::string line, expression, command;
  };
  // Holds owned copies, because the one tidied buffer is passed to every CutConfigLine call.
  std::vector<Seen> seen;
  std::string tidied;
  auto cut = [&](int64_t number, std::string_view bytes) {
    const ConfigLine l = CutConfigLine(number, bytes, 14, &tidied);
    utils::CronLineToLoad given = l.ForCron();
    EXPECT_EQ(given.text, l.text);
    EXPECT_EQ(given.number, l.number);
    seen.push_back({l.number, l.cut(), std::string(l.text), std::string(given.expression), std::string(given.command)});
  };
  utils::TrustedRead read = ReadConfigLines(path_, cut);
  ASSERT_FALSE(read.err || read.refused || read.too_large);
  // Kept whole and gone through afterwards, the lines come out the same.
  const std::vector<Seen> as_read = std::move(seen);
  // A moved-from vector has unspecified contents; clearing it lets the same callback fill it again
  // from empty.
  seen.clear();
  ConfigText text;
  text.Reserve(path_);
  read = ReadConfigLines(path_, [&text](int64_t number, std::string_view bytes) { text.Add(number, bytes); });
  ASSERT_FALSE(read.err || read.refused || read.too_large);
  text.ForEach(cut);
  ASSERT_EQ(seen.size(), as_read.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].number, as_read[i].number);
    EXPECT_EQ(seen[i].line, as_read[i].line);
    EXPECT_EQ(seen[i].expression, as_read[i].expression);
  }
  const Seen want[] = {
      {1, true, "0-59 /bin/true a", "0-59", "/bin/true a"},
      {3, true, "0 30  8 /bin/echo b", "0 30 8", "/bin/echo b"},
      {4, false, "not a schedule", "", ""},
      {5, false, "# comment", "", ""},
  };
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(seen[i].number, want[i].number);
    EXPECT_EQ(seen[i].cut, want[i].cut) << want[i].line;
    EXPECT_EQ(seen[i].line, want[i].line);
    if (!seen[i].cut) continue;
    EXPECT_EQ(seen[i].expression, want[i].expression);
    EXPECT_EQ(seen[i].command, want[i].command);
  }
}

TEST_F(ConfigLoadTest, AFileOverTheLimitsIsRefusedWhole) {
  const std::string line = "0-59 /bin/true\n";
  struct Case {
    const char* name;
    // Run only when the case's turn comes, since all cases overwrite the same file.
    std::function<void()> write;
    std::string too_large;  // empty: loads
  } cases[] = {
      {"the most lines", [&] { Write(std::string(kMaxConfigLines - 1, '\n') + line); }, ""},
      {"one line more", [&] { Write(std::string(kMaxConfigLines, '\n') + line); },
       "\"" + path_ + "\" has more than 1000000 lines"},
      {"a line feed after the last line adds no line", [&] { Write(line + std::string(kMaxConfigLines - 1, '\n')); },
       ""},
      {"one byte over the size", [&] { Write(line, kMaxConfigBytes + 1); },
       "\"" + path_ + "\" is 67108865 bytes, more than the limit of 67108864"},
  };
  for (const Case& c : cases) {
    c.write();
    int cut = 0, other = 0;
    std::string tidied;
    utils::TrustedRead read = ReadConfigLines(path_, [&](int64_t number, std::string_view bytes) {
      (CutConfigLine(number, bytes, 1, &tidied).cut() ? cut : other)++;
    });
    EXPECT_FALSE(read.err) << c.name << ": " << read.err.message();
    EXPECT_FALSE(read.refused) << c.name << ": " << read.refused.message();
    EXPECT_EQ(read.too_large.message(), c.too_large) << c.name;
    if (c.too_large.empty()) {
      EXPECT_EQ(cut, 1) << c.name;
      // The 999,999 empty lines never reach the callback, so they count in neither total.
      EXPECT_EQ(other, 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace jobrunner
