// Tests of jobrunner-ha's pieces: its command line, the lease-deadline arithmetic, base64 as the
// gateway carries keys, the watchdog that ties the daemon's life to the lease (run as real
// processes), and the supervisor as a program against a fake etcd, a silent one and none, also
// as process 1 of a PID namespace. The whole supervisor against a real etcd is tested by
// scripts/fleet-test.sh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/test_support.h"
#include "tools/ha_etcd.h"
#include "tools/ha_lease.h"
#include "tools/ha_options.h"
#include "tools/ha_watchdog.h"
#include "utils/utils_thread_annotations.h"

namespace {

const std::string kSupervisor = test_support::HelperPath("jobrunner-ha");
const std::string kRecorder = test_support::HelperPath("jr_fleet_recorder");
const std::string kOrphanMaker = test_support::HelperPath("jr_ha_orphans");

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

TEST(HaLeaseTest, ALostLeaseIsGivenBackUntilItHasSurelyExpired) {
  const ha::Nanos s = ha::kSecond;
  const ha::Nanos allow = ha::kLeaderChangeAllowance;
  struct Case {
    ha::Nanos alive_at, unanswered_at;
    int64_t ttl;
    ha::Nanos until;
  };
  const Case cases[] = {
      // Every attempt answered (refused by a leader): TTL after the last renewal's answer.
      {100 * s, 0, 5, 105 * s + allow},
      {100 * s, 0, 60, 160 * s + allow},
      // An unanswered attempt after it: a leader elected since may have restarted the TTL.
      {100 * s, 103 * s, 5, 108 * s + allow},
      {100 * s, 400 * s, 5, 405 * s + allow},
      // An unanswered attempt before the renewal answered counts for nothing.
      {100 * s, 90 * s, 5, 105 * s + allow},
      // etcd said the lease is gone: nothing to wait for.
      {100 * s, 103 * s, 0, 100 * s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ha::GiveBackUntil(c.alive_at, c.unanswered_at, c.ttl), c.until)
        << c.alive_at / s << " " << c.unanswered_at / s << " " << c.ttl;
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

// A fake etcd: the five calls of its v3 HTTP/JSON gateway that the supervisor makes, on
// 127.0.0.1 and a port of the kernel's choosing, served one connection at a time by a thread of
// its own. Leases never run out by themselves. While leaderless, every request is answered as a
// cluster without a leader answers it (503, "etcdserver: no leader").
class FakeEtcd {
 public:
  FakeEtcd() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeEtcd() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  // Empty when the fake could not be set up.
  const std::string& Url() const { return url_; }
  void SetLeaderless(bool on) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    leaderless_ = on;
  }
  // Requests for `path` so far, answered or not.
  int Calls(const std::string& path) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    return calls_[path];
  }
  // The lease holding the key, or 0 when nobody holds it.
  int64_t KeyLease() EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    return key_lease_;
  }
  // Leases that were revoked.
  std::vector<int64_t> Revoked() EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    return revoked_;
  }

 private:
  using json = nlohmann::json;

  void Serve() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string request;
      if (ReadRequest(conn, &request)) {
        auto [status, body] = Answer(request);
        std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
        (void)!send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(conn);
    }
  }

  // Reads one request (headers and a body of Content-Length bytes), giving up after 10 s.
  static bool ReadRequest(int conn, std::string* request) {
    char buf[4096];
    for (;;) {
      size_t end = request->find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        std::string head = request->substr(0, end);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (size_t at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
        if (request->size() >= end + 4 + length) return true;
      }
      pollfd p {conn, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      ssize_t n = recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      request->append(buf, static_cast<size_t>(n));
    }
  }

  std::pair<int, std::string> Answer(const std::string& request) EXCLUDES(mu_) {
    size_t sp = request.find(' ');
    std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    json in = json::parse(request.substr(request.find("\r\n\r\n") + 4), nullptr, false);
    utils::MutexLock l(&mu_);
    calls_[path]++;
    if (leaderless_) return {503, json{{"error", "etcdserver: no leader"}, {"code", 14}, {"message", "etcdserver: no leader"}}.dump()};
    auto id_of = [&](const char* field) { return std::stoll(in.value(field, std::string("0"))); };
    json kv = {{"key", ha::Base64Encode(key_)}, {"value", ha::Base64Encode(value_)}, {"lease", std::to_string(key_lease_)}};
    if (path == "/v3/kv/range") {
      if (key_lease_ == 0) return {200, json{{"count", "0"}}.dump()};
      return {200, json{{"kvs", json::array({kv})}, {"count", "1"}}.dump()};
    }
    if (path == "/v3/lease/grant") {
      int64_t id = next_lease_++;
      leases_[id] = id_of("TTL");
      return {200, json{{"ID", std::to_string(id)}, {"TTL", std::to_string(leases_[id])}}.dump()};
    }
    if (path == "/v3/kv/txn") {
      if (key_lease_ != 0) {
        return {200, json{{"succeeded", false}, {"responses", json::array({{{"response_range", {{"kvs", json::array({kv})}}}}})}}.dump()};
      }
      const json& put = in["success"][0]["request_put"];
      key_lease_ = std::stoll(put["lease"].get<std::string>());
      key_ = ha::Base64Decode(put["key"].get<std::string>()).first;
      value_ = ha::Base64Decode(put["value"].get<std::string>()).first;
      return {200, json{{"succeeded", true}}.dump()};
    }
    if (path == "/v3/lease/keepalive") {
      int64_t id = id_of("ID");
      json result = {{"ID", std::to_string(id)}};
      if (leases_.count(id) != 0) result["TTL"] = std::to_string(leases_[id]);
      return {200, json{{"result", result}}.dump()};
    }
    if (path == "/v3/lease/revoke") {
      int64_t id = id_of("ID");
      if (leases_.erase(id) == 0) {
        const char* text = "etcdserver: requested lease not found";
        return {404, json{{"error", text}, {"code", 5}, {"message", text}}.dump()};
      }
      revoked_.push_back(id);
      if (key_lease_ == id) key_lease_ = 0;
      return {200, "{}"};
    }
    return {404, json{{"error", "unknown call"}}.dump()};
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::string url_;
  std::thread thread_;
  utils::Mutex mu_;
  bool leaderless_ GUARDED_BY(mu_) = false;
  std::map<std::string, int> calls_ GUARDED_BY(mu_);
  std::map<int64_t, int64_t> leases_ GUARDED_BY(mu_);  // lease -> TTL
  int64_t next_lease_ GUARDED_BY(mu_) = 7001;
  int64_t key_lease_ GUARDED_BY(mu_) = 0;  // 0: no key
  std::string key_ GUARDED_BY(mu_);
  std::string value_ GUARDED_BY(mu_);
  std::vector<int64_t> revoked_ GUARDED_BY(mu_);
};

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

TEST_F(HaSupervisorTest, AStopEndsARequestThatEtcdNeverAnswers) {
  // A listener that never answers: connections are made by the kernel, requests go unanswered.
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string conf = dir_ + "/jobrunner.conf";
  std::ofstream(conf) << "* * * * * * /bin/true\n";
  const std::string log = dir_ + "/ha.log";
  // With a TTL of an hour one request may wait 6 minutes before it times out.
  pid_t pid = Start({"--endpoints", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "--ttl", "3600",
                     "--daemon", kRecorder, conf},
                    log, dir_ + "/record");
  ASSERT_GT(pid, 0);
  // The supervisor's first request is under way once its connection is taken.
  pollfd p {silent, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  int conn = accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0) << Read(log);
  EXPECT_NE(Read(log).find("stopped; this machine was not active"), std::string::npos) << Read(log);
  close(conn);
  close(silent);
}

TEST_F(HaSupervisorTest, ALeaseLostWhileEtcdHasNoLeaderIsGivenBackOnceItHasOne) {
  FakeEtcd etcd;
  ASSERT_FALSE(etcd.Url().empty());
  const std::string conf = dir_ + "/jobrunner.conf";
  std::ofstream(conf) << "* * * * * * /bin/true\n";
  const std::string log = dir_ + "/ha.log";
  pid_t pid = Start({"--endpoints", etcd.Url(), "--ttl", "5", "--daemon", kOrphanMaker, "--name", "m1", conf}, log,
                    dir_ + "/record");
  ASSERT_GT(pid, 0);
  int64_t lease = 0;
  ASSERT_TRUE(WaitFor([&] { return (lease = etcd.KeyLease()) != 0; })) << Read(log);
  // No renewal succeeds, so the daemon dies at the deadline; the revoke that follows fails too.
  etcd.SetLeaderless(true);
  ASSERT_TRUE(WaitFor([&] { return Read(log).find("lost") != std::string::npos; })) << Read(log);
  // The loss is logged before the first revoke is sent: wait for that one.
  ASSERT_TRUE(WaitFor([&] { return etcd.Calls("/v3/lease/revoke") >= 1; })) << Read(log);
  const int revokes = etcd.Calls("/v3/lease/revoke");
  // Tried again while etcd stays without a leader...
  EXPECT_TRUE(WaitFor([&] { return etcd.Calls("/v3/lease/revoke") >= revokes + 2; })) << Read(log);
  // ... and given back once it has one, long before the lease would run out.
  etcd.SetLeaderless(false);
  EXPECT_TRUE(WaitFor([&] {
    std::vector<int64_t> revoked = etcd.Revoked();
    return std::find(revoked.begin(), revoked.end(), lease) != revoked.end();
  })) << Read(log);
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0) << Read(log);
  std::string text = Read(log);
  EXPECT_NE(text.find("cannot give lease " + std::to_string(lease) + " back"), std::string::npos) << text;
  EXPECT_NE(text.find("lease " + std::to_string(lease) + " given back"), std::string::npos) << text;
}

// jobrunner-ha as process 1 of a new PID namespace, as in a container, made with unshare(1).
class HaProcessOneTest : public HaSupervisorTest {
 protected:
  void SetUp() override {
    HaSupervisorTest::SetUp();
    pid_t probe = Spawn({"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/bin/true"}, "/dev/null");
    if (probe < 0 || Wait(probe) != 0) GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here";
  }

  // Starts `args` (looked up in PATH) with standard error into `log` and the test's environment
  // plus JR_RECORD.
  pid_t Spawn(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string rec = "JR_RECORD=" + dir_ + "/record";
    std::string path = std::string("PATH=") + (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
    char* envp[] = {rec.data(), path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  // The children of `pid` (as this test's namespace numbers them), zombies included.
  static std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t c; in >> c;) out.push_back(c);
    return out;
  }
};

TEST_F(HaProcessOneTest, ReapsEveryOrphanAndStillStopsOnSigterm) {
  FakeEtcd etcd;
  ASSERT_FALSE(etcd.Url().empty());
  const std::string conf = dir_ + "/jobrunner.conf";
  std::ofstream(conf) << "* * * * * * /bin/true\n";
  const std::string log = dir_ + "/ha.log";
  pid_t unshare = Spawn({"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", kSupervisor, "--endpoints",
                         etcd.Url(), "--daemon", kOrphanMaker, "--name", "pod-1", conf},
                        log);
  ASSERT_GT(unshare, 0);
  // The supervisor, process 1 inside, as this test sees it.
  pid_t ha = -1;
  ASSERT_TRUE(WaitFor([&] {
    std::vector<pid_t> c = ChildrenOf(unshare);
    if (c.empty()) return false;
    std::ifstream in("/proc/" + std::to_string(c[0]) + "/comm");
    std::string comm;
    in >> comm;
    ha = c[0];
    return comm == "jobrunner-ha";
  })) << Read(log);
  ASSERT_TRUE(WaitFor([&] { return etcd.KeyLease() != 0; })) << Read(log);
  const int64_t lease = etcd.KeyLease();
  // Each orphan writes its line once it has become the supervisor's child, then ends. Once all
  // three have, the supervisor's only child must be its watchdog: an orphan that still runs or
  // that nobody reaped would be listed beside it.
  ASSERT_TRUE(WaitFor([&] { return Count(Read(dir_ + "/record"), "orphan") == 3; })) << Read(log);
  EXPECT_TRUE(WaitFor([&] { return ChildrenOf(ha).size() == 1; }))
      << ChildrenOf(ha).size() << " children\n" << Read(log);
  // The watchdog's status still reaches the supervisor: TERM kills the daemon, gives the lease
  // back and ends process 1 with status 0.
  kill(ha, SIGTERM);
  EXPECT_EQ(WaitExit(unshare), 0) << Read(log);
  std::vector<int64_t> revoked = etcd.Revoked();
  EXPECT_NE(std::find(revoked.begin(), revoked.end(), lease), revoked.end()) << Read(log);
  EXPECT_NE(Read(log).find("stopped: daemon killed, lease released"), std::string::npos) << Read(log);
}

}  // namespace
