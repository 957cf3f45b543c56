// Tests of jobrunner-ha's pieces that need no etcd: its command line, the lease-deadline
// arithmetic, base64 as the gateway carries keys, and the watchdog that ties the daemon's life
// to the lease (run as real processes). The whole supervisor against a real etcd is tested by
// scripts/fleet-test.sh.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/helpers/test_support.h"
#include "tools/ha_etcd.h"
#include "tools/ha_lease.h"
#include "tools/ha_options.h"
#include "tools/ha_watchdog.h"

namespace {

const std::string kSupervisor = test_support::HelperPath("jobrunner-ha");
const std::string kRecorder = test_support::HelperPath("jr_fleet_recorder");

utils::Error Parse(std::vector<const char*> args, ha::HaOptions* opts) {
  args.insert(args.begin(), "jobrunner-ha");
  return ha::ParseHaArgs(static_cast<int>(args.size()), args.data(), opts);
}

TEST(HaOptionsTest, ReadsEveryOptionInBothForms) {
  ha::HaOptions opts;
  ASSERT_FALSE(Parse({"--endpoints", "http://a:2379/,https://b:2379", "--key=/fleet/x", "--ttl", "12",
                      "--daemon=/usr/bin/jobrunner", "--name", "host-1", "/etc/jobrunner/jobrunner.conf"},
                     &opts));
  EXPECT_EQ(opts.endpoints, (std::vector<std::string>{"http://a:2379", "https://b:2379"}));
  EXPECT_EQ(opts.key, "/fleet/x");
  EXPECT_EQ(opts.ttl_seconds, 12);
  EXPECT_EQ(opts.daemon, "/usr/bin/jobrunner");
  EXPECT_EQ(opts.name, "host-1");
  EXPECT_EQ(opts.config, "/etc/jobrunner/jobrunner.conf");
}

TEST(HaOptionsTest, DefaultsAndHelpWithoutConfig) {
  ha::HaOptions opts;
  ASSERT_FALSE(Parse({"c.conf"}, &opts));
  EXPECT_EQ(opts.ttl_seconds, 5);
  EXPECT_EQ(opts.endpoints, (std::vector<std::string>{"http://127.0.0.1:2379"}));
  EXPECT_FALSE(opts.key.empty());
  ha::HaOptions help;
  ASSERT_FALSE(Parse({"--ttl", "7", "-h"}, &help));
  EXPECT_TRUE(help.help);
  ha::HaOptions version;
  ASSERT_FALSE(Parse({"--version"}, &version));
  EXPECT_TRUE(version.version);
}

TEST(HaOptionsTest, RejectsBadInputWithTheReason) {
  struct Case {
    std::vector<const char*> args;
    const char* reason;  // a part of the error text
  };
  const Case cases[] = {
      {{"--ttl", "1", "c"}, "between 5 and 3600"},
      {{"--ttl", "3", "c"}, "between 5 and 3600"},  // an etcd leader election would cost the daemon
      {{"--ttl", "4", "c"}, "between 5 and 3600"},
      {{"--ttl", "3601", "c"}, "between 5 and 3600"},
      {{"--ttl", "5s", "c"}, "whole number"},
      {{"--ttl", "-5", "c"}, "whole number"},
      {{"--ttl", "", "c"}, "whole number"},
      {{"--ttl", "99999999999999999999", "c"}, "whole number"},
      {{"--key", "", "c"}, "must not be empty"},
      {{"--key", "/fleet/a b", "c"}, "blanks and control characters"},
      {{"--key", "/fleet/a\r", "c"}, "blanks and control characters"},
      {{"--endpoints", "127.0.0.1:2379", "c"}, "http:// or https://"},
      {{"--endpoints", "http://a:2379,,http://b:2379", "c"}, "http:// or https://"},
      {{"--endpoints", "http://", "c"}, "no host"},
      {{"--endpoints", "http://:2379", "c"}, "no host"},
      {{"--daemon=", "c"}, "empty path"},
      {{"--lease", "5", "c"}, "unknown option --lease"},
      {{"-t", "c"}, "unknown option -t"},
      {{"c", "--ttl"}, "--ttl needs a value"},
      {{"a.conf", "b.conf"}, "more than one CONFIG"},
      {{"--ttl", "5"}, "CONFIG missing"},
  };
  for (const Case& c : cases) {
    ha::HaOptions opts;
    utils::Error err = Parse(c.args, &opts);
    std::string shown;
    for (const char* a : c.args) shown += std::string("[") + a + "]";
    ASSERT_TRUE(err) << shown;
    EXPECT_NE(err.message().find(c.reason), std::string::npos) << shown << " -> " << err.message();
  }
}

TEST(HaLeaseTest, DeadlineCountsFromTheRenewalSentAndKeepsTheMargin) {
  const ha::LeaseTiming t = ha::TimingFor(5);
  const ha::Nanos sent = 1000 * ha::kSecond;
  // TTL 5 s: daemon dead 4 s after the last successful renewal was sent.
  EXPECT_EQ(ha::KillDeadline(sent, 5, t), sent + 4 * ha::kSecond);
  // etcd keeps the TTL it granted, which may be more than was asked.
  EXPECT_EQ(ha::KillDeadline(sent, 6, t), sent + 5 * ha::kSecond);
  // A lease etcd no longer knows: the daemon must die now.
  EXPECT_EQ(ha::KillDeadline(sent, 0, t), sent);
  EXPECT_EQ(ha::KillDeadline(sent, -1, t), sent);
  // A long TTL keeps a fifth of it as margin.
  EXPECT_EQ(ha::KillDeadline(sent, 60, ha::TimingFor(60)), sent + 48 * ha::kSecond);
}

TEST(HaLeaseTest, EveryAcceptedTTLDiesBeforeExpiryAfterRoomForRenewals) {
  for (int ttl = ha::kMinTTLSeconds; ttl <= ha::kMaxTTLSeconds; ttl++) {
    const ha::LeaseTiming t = ha::TimingFor(ttl);
    const ha::Nanos window = ha::KillDeadline(0, ttl, t);
    // Dead at least a second before etcd can let the lease go.
    ASSERT_LE(window, ttl * ha::kSecond - ha::kSecond) << "ttl " << ttl;
    // A renewal (two requests) that hangs for the whole timeout leaves room for a second one.
    ASSERT_GE(window, t.renew_every + 2 * 2 * t.request_timeout + t.retry_every) << "ttl " << ttl;
    ASSERT_GE(t.request_timeout, 100 * ha::kMillisecond) << "ttl " << ttl;
  }
}

TEST(HaBase64Test, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"/jobrunner/active", "L2pvYnJ1bm5lci9hY3RpdmU="},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(ha::Base64Encode(plain), coded);
    auto [back, err] = ha::Base64Decode(coded);
    EXPECT_FALSE(err) << coded;
    EXPECT_EQ(back, plain) << coded;
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zm=v"}) {
    EXPECT_TRUE(ha::Base64Decode(bad).second) << bad;
  }
}

// The watchdog as it runs under the supervisor: this test process plays the supervisor.
class HaWatchdogTest : public ::testing::Test {
 protected:
  // A watchdog that is gone when a deadline is sent must not kill the test.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  // Waits up to 30 s for `cond`.
  static bool WaitFor(const std::function<bool()>& cond) {
    return test_support::WaitUntil(cond, 30, std::chrono::milliseconds(10));
  }

  // The one child of the watchdog (the daemon), or -1.
  static pid_t DaemonOf(pid_t watchdog) {
    std::ifstream in("/proc/" + std::to_string(watchdog) + "/task/" + std::to_string(watchdog) + "/children");
    pid_t pid = -1;
    in >> pid;
    return in ? pid : -1;
  }

  // True when `pid` is gone or a zombie waiting for a parent that is not this test.
  static bool Dead(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  }

  static std::optional<int> WaitEnd(ha::DaemonWatch& w) {
    std::optional<int> status;
    WaitFor([&] { return (status = w.Poll()).has_value(); });
    return status;
  }
};

TEST_F(HaWatchdogTest, KillsTheDaemonWhenTheDeadlinePasses) {
  ha::DaemonWatch w(kSupervisor);
  ASSERT_FALSE(w.Start("/bin/sleep", "600", ha::BootNow() + 500 * ha::kMillisecond));
  pid_t watchdog = w.WatchdogPid();
  pid_t daemon = -1;
  // The daemon may be gone already on a slow machine; then the status below still tells.
  WaitFor([&] { return (daemon = DaemonOf(watchdog)) > 0 || w.Poll().has_value(); });
  EXPECT_EQ(WaitEnd(w), ha::kWatchDeadlinePassed);
  if (daemon > 0) {
    EXPECT_TRUE(WaitFor([&] { return Dead(daemon); }));
  }
}

TEST_F(HaWatchdogTest, ExtendedDeadlinesKeepTheDaemonRunningUntilStopped) {
  ha::DaemonWatch w(kSupervisor);
  ASSERT_FALSE(w.Start("/bin/sleep", "600", ha::BootNow() + 2 * ha::kSecond));
  pid_t daemon = -1;
  ASSERT_TRUE(WaitFor([&] { return (daemon = DaemonOf(w.WatchdogPid())) > 0; }));
  // Past the first deadline, moved on every 200 ms to 10 s ahead.
  ha::Nanos until = ha::BootNow() + 4 * ha::kSecond;
  while (ha::BootNow() < until) {
    w.Extend(ha::BootNow() + 10 * ha::kSecond);
    ASSERT_FALSE(w.Poll().has_value());
    usleep(200 * 1000);
  }
  EXPECT_FALSE(Dead(daemon));
  EXPECT_EQ(w.Stop(), ha::kWatchStopped);
  EXPECT_TRUE(WaitFor([&] { return Dead(daemon); }));
}

TEST_F(HaWatchdogTest, TheDaemonDiesWithAKilledWatchdog) {
  ha::DaemonWatch w(kSupervisor);
  ASSERT_FALSE(w.Start("/bin/sleep", "600", ha::BootNow() + 600 * ha::kSecond));
  pid_t daemon = -1;
  ASSERT_TRUE(WaitFor([&] { return (daemon = DaemonOf(w.WatchdogPid())) > 0; }));
  // The daemon must not be in its exec helper any more, or this would test the helper's death.
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream in("/proc/" + std::to_string(daemon) + "/comm");
    std::string comm;
    in >> comm;
    return comm == "sleep";
  }));
  kill(w.WatchdogPid(), SIGKILL);
  EXPECT_EQ(WaitEnd(w), 128 + SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return Dead(daemon); }));
}

TEST_F(HaWatchdogTest, ReportsADaemonThatEndsOrCannotStart) {
  struct Case {
    const char* daemon;
    int status;
  };
  for (const Case& c : {Case{"/bin/true", ha::kWatchDaemonEnded}, Case{"/nonexistent/jobrunner", ha::kWatchDaemonFailed}}) {
    ha::DaemonWatch w(kSupervisor);
    ASSERT_FALSE(w.Start(c.daemon, "x", ha::BootNow() + 600 * ha::kSecond));
    EXPECT_EQ(WaitEnd(w), c.status) << c.daemon;
  }
}

TEST_F(HaWatchdogTest, StartsNothingWhenTheDeadlineHasPassed) {
  ha::DaemonWatch w(kSupervisor);
  ASSERT_FALSE(w.Start("/bin/sleep", "600", ha::BootNow() - ha::kSecond));
  EXPECT_EQ(WaitEnd(w), ha::kWatchDeadlinePassed);
}

// The supervisor as a program, with no etcd to talk to.
class HaSupervisorTest : public HaWatchdogTest {
 protected:
  void SetUp() override {
    HaWatchdogTest::SetUp();
    scratch_ = std::make_unique<test_support::ScratchDir>("jobrunner_ha");
    ASSERT_TRUE(scratch_->ok());
    dir_ = scratch_->path();
  }
  void TearDown() override { scratch_.reset(); }

  // Starts jobrunner-ha with `args`, its standard error into `log`, JR_RECORD naming `record`.
  pid_t Start(std::vector<std::string> args, const std::string& log, const std::string& record) {
    args.insert(args.begin(), kSupervisor);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string rec = "JR_RECORD=" + record;
    std::string machine = "JR_MACHINE=test";
    char* envp[] = {rec.data(), machine.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kSupervisor.c_str(), &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The exit status of `pid` once it ends within 30 s; nothing, and `pid` killed, if it does not.
  static std::optional<int> WaitExit(pid_t pid) {
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      kill(pid, SIGKILL);
      Wait(pid);
      return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  std::unique_ptr<test_support::ScratchDir> scratch_;
  std::string dir_;
};

TEST_F(HaSupervisorTest, WithoutEtcdItWaitsLogsOnceAndNeverStartsTheDaemon) {
  const std::string log = dir_ + "/ha.log";
  const std::string record = dir_ + "/record";
  // Nothing listens on port 1; the daemon would be the recorder, which writes `record` if started.
  pid_t pid = Start({"--endpoints", "http://127.0.0.1:1,http://127.0.0.1:1/", "--daemon", kRecorder, "--ttl", "5",
                     dir_ + "/jobrunner.conf"},
                    log, record);
  ASSERT_GT(pid, 0);
  std::ofstream(dir_ + "/jobrunner.conf") << "* * * * * * /bin/true\n";
  ASSERT_TRUE(WaitFor([&] { return Read(log).find("etcd unreachable") != std::string::npos; }));
  // Several more rounds of retries (one every 0.5 s) must add no line.
  usleep(2000 * 1000);
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  std::string text = Read(log);
  EXPECT_EQ(Count(text, "etcd unreachable"), 1u) << text;
  EXPECT_NE(text.find("http://127.0.0.1:1: Couldn't connect"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(HaSupervisorTest, BadInputExitsWithStatusTwo) {
  const std::string conf = dir_ + "/jobrunner.conf";
  std::ofstream(conf) << "* * * * * * /bin/true\n";
  struct Case {
    std::vector<std::string> args;
    std::string reason;  // a part of what standard error says
  };
  const Case cases[] = {
      {{"--ttl", "0", conf}, "between 5 and 3600"},
      {{"--key", "a b", conf}, "blanks"},
      {{"--daemon", "/nonexistent/jobrunner", conf}, "not an executable file"},
      {{}, "CONFIG missing"},
      // The daemon would run nothing; refused before anything talks to etcd.
      {{"--daemon", kRecorder, dir_ + "/missing.conf"}, "missing.conf\": No such file or directory"},
      {{"--daemon", kRecorder, dir_}, "not a regular file"},
  };
  for (const Case& c : cases) {
    const std::string log = dir_ + "/usage.log";
    pid_t pid = Start(c.args, log, dir_ + "/record");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), 2) << Read(log);
    EXPECT_NE(Read(log).find("jobrunner-ha: "), std::string::npos);
    EXPECT_NE(Read(log).find(c.reason), std::string::npos) << Read(log);
  }
}

}  // namespace
