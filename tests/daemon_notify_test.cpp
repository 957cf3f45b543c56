// The readiness notices, driven directly: a datagram socket of the test's own stands for the
// service manager (a path in a scratch directory, or an abstract name) and reads what arrives.
#include "daemon/daemon_notify.h"

#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/helpers/test_support.h"

namespace jobrunner {
namespace {

// A datagram socket bound to `name` (a path, or "@name" for an abstract one).
class FakeManager {
 public:
  explicit FakeManager(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      a.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~FakeManager() { ::close(fd_); }
  bool bound() const { return bound_; }

  // The next datagram, or "" when none comes within 30 s.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // Whether a datagram is waiting now (everything sent before has arrived: local datagrams are
  // queued by the sendto itself).
  bool Pending() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(NotifyTest, TheManagerHearsReadyThenTheWatchdog) {
  test_support::ScratchDir dir("jr-notify");
  const std::string names[] = {dir.path() + "/notify", "@jobrunner-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    FakeManager manager(name);
    ASSERT_TRUE(manager.bound());
    Notifier n;
    ASSERT_FALSE(n.Open({name, std::chrono::seconds(30)}));
    EXPECT_TRUE(n.enabled());
    ASSERT_FALSE(n.Ready("2 schedules, next launch at 2024-03-05 07:10:30"));
    ASSERT_FALSE(n.Watchdog());
    ASSERT_FALSE(n.Stopping());
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=2 schedules, next launch at 2024-03-05 07:10:30\n");
    EXPECT_EQ(manager.Next(), "WATCHDOG=1\n");
    EXPECT_EQ(manager.Next(), "STOPPING=1\n");
  }
}

TEST(NotifyTest, AReloadCarriesTheMonotonicMoment) {
  test_support::ScratchDir dir("jr-notify");
  FakeManager manager(dir.path() + "/notify");
  Notifier n;
  ASSERT_FALSE(n.Open({dir.path() + "/notify", std::nullopt}));
  auto usec_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  };
  const uint64_t before = usec_now();
  ASSERT_FALSE(n.Reloading());
  const uint64_t after = usec_now();
  const std::string got = manager.Next();
  ASSERT_EQ(got.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << got;
  const uint64_t at = std::strtoull(got.c_str() + std::strlen("RELOADING=1\nMONOTONIC_USEC="), nullptr, 10);
  EXPECT_LE(before, at);
  EXPECT_LE(at, after);
  EXPECT_EQ(got.back(), '\n');
}

TEST(NotifyTest, WithoutTheSocketNothingHappens) {
  Notifier n;
  EXPECT_FALSE(n.Open({"", std::chrono::seconds(30)}));
  EXPECT_FALSE(n.enabled());
  EXPECT_FALSE(n.Ready("x"));
  EXPECT_FALSE(n.Watchdog());
}

TEST(NotifyTest, NoWatchdogNoticeUnlessTheManagerWatches) {
  test_support::ScratchDir dir("jr-notify");
  FakeManager manager(dir.path() + "/notify");
  Notifier n;
  ASSERT_FALSE(n.Open({dir.path() + "/notify", std::nullopt}));
  EXPECT_FALSE(n.Watchdog());
  EXPECT_FALSE(manager.Pending());
}

TEST(NotifyTest, BadAddressesAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"relative/path", "NOTIFY_SOCKET relative/path: neither an absolute path nor an abstract name (@...)"},
      {"/" + std::string(200, 'x'), "NOTIFY_SOCKET /" + std::string(200, 'x') + ": name too long"},
  };
  for (const auto& [name, want] : cases) {
    Notifier n;
    utils::Error err = n.Open({name, std::nullopt});
    EXPECT_EQ(err.message(), want);
    EXPECT_FALSE(n.enabled());
  }
}

TEST(NotifyTest, AManagerGoneIsAFailureToReport) {
  test_support::ScratchDir dir("jr-notify");
  Notifier n;
  ASSERT_FALSE(n.Open({dir.path() + "/nobody", std::nullopt}));
  utils::Error err = n.Ready("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "NOTIFY_SOCKET " + dir.path() + "/nobody: No such file or directory");
}

TEST(NotifyTest, TheEnvironmentIsTakenAndTheWatchdogMustBeOurs) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* usec;  // null: unset
    std::string pid;   // empty: unset
    std::optional<std::chrono::microseconds> want;
  };
  const Case cases[] = {
      {"30000000", "", std::chrono::seconds(30)},
      {"30000000", self, std::chrono::seconds(30)},
      {"30000000", "1", std::nullopt},
      {"30000000", "x", std::nullopt},
      {"0", "", std::nullopt},
      {"30s", "", std::nullopt},
      {nullptr, self, std::nullopt},
  };
  for (const Case& c : cases) {
    ::setenv("NOTIFY_SOCKET", "/run/notify", 1);
    if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    const NotifySettings s = TakeNotifyEnvironment();
    EXPECT_EQ(s.socket, "/run/notify");
    EXPECT_EQ(s.watchdog, c.want) << (c.usec ? c.usec : "-") << " " << c.pid;
    // Gone, so a launched job cannot speak for the daemon.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
  }
  EXPECT_EQ(TakeNotifyEnvironment().socket, "");
}

TEST(NotifyTest, AStatusIsOneLine) {
  EXPECT_EQ(OneLine("a\nb\rc\td\x1b"), "a b c d ");
  EXPECT_EQ(OneLine("中文 ok"), "中文 ok");
}

}  // namespace
}  // namespace jobrunner
