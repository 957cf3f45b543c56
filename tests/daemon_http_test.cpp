// The status listener over real sockets on an ephemeral loopback port: each endpoint against a
// known state, the bounds (a silent client, a trickling one, an over-sized head, a full queue),
// close-on-exec sockets, and threads and descriptors back to their count after many clients.
#include "daemon/daemon_http.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/helpers/test_support.h"

extern char** environ;

namespace jobrunner {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

constexpr int64_t kNs = 1000000000;
const utils::Time kNow = utils::Time::Unix(1709622489, 0, utils::UTC);
constexpr auto kGenerous = seconds(30);

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the server closes the connection (or kGenerous passes: then `closed` stays false).
std::string ReadToEnd(int fd, bool* closed = nullptr) {
  std::string out;
  const auto deadline = SteadyClock::now() + kGenerous;
  if (closed) *closed = false;
  while (SteadyClock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

Reply Parse(const std::string& raw) {
  Reply r;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

Reply Request(int port, const std::string& method, const std::string& path) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  Reply r = Parse(ReadToEnd(fd));
  ::close(fd);
  return r;
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
// Descriptors open in this process (not counting the one that reads the list).
size_t OpenDescriptors() { return CountEntries("/proc/self/fd") - 1; }
size_t Threads() { return CountEntries("/proc/self/task"); }

// A state of one line whose command holds a secret, with a fresh heartbeat and a load.
class HttpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<LineTable>();
    LineEntry e;
    e.number = 4;
    e.expression = "0 0 12";
    e.program = "backup";
    e.command = "backup --password=hunter2";
    e.text = e.expression + " " + e.command;
    e.stats = std::make_shared<LineStats>();
    e.stats->launches = 6;
    table->lines.push_back(e);
    state_.table.Set(table);
    state_.stats.loaded_once = true;
    state_.stats.heartbeat_unix_ns = kNow.UnixNano() - kNs;
  }

  void Start(bool show_commands = false, StatusServerLimits limits = {}) {
    utils::Error err =
        server_.Start("127.0.0.1:0", &state_, show_commands, {"1.2.3", "20240305000000"}, [] { return kNow; }, limits);
    ASSERT_FALSE(err) << err.message();
    ASSERT_GT(server_.port(), 0);
  }

  DaemonState state_;
  StatusServer server_;
};

TEST_F(HttpFixture, EachEndpointAnswersFromTheState) {
  Start();
  const int port = server_.port();

  Reply metrics = Request(port, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << metrics.head;
  EXPECT_NE(metrics.body.find("\njobrunner_launches_total{line=\"4\",program=\"backup\"} 6\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("jobrunner_build_info{version=\"1.2.3\"} 1\n"), std::string::npos);

  Reply health = Request(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  state_.stats.heartbeat_unix_ns = kNow.UnixNano() - 100 * kNs;
  health = Request(port, "GET", "/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "the scheduler's loop has not turned for 100 s\n");

  Reply jobs = Request(port, "GET", "/jobs");
  EXPECT_EQ(jobs.status, 200);
  EXPECT_NE(jobs.head.find("Content-Type: application/json"), std::string::npos);
  nlohmann::json parsed = nlohmann::json::parse(jobs.body);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["line"], 4);

  Reply page = Request(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  EXPECT_NE(page.body.find("<td>4 backup</td>"), std::string::npos) << page.body;

  Reply head = Request(port, "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    Reply r = Request(port, method, "/");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_NE(r.head.find("Allow: GET, HEAD"), std::string::npos) << method;
  }
  EXPECT_EQ(Request(port, "GET", "/nothing-here").status, 404);
}

TEST_F(HttpFixture, ArgumentsNeverAppearWithoutTheFlag) {
  for (bool show : {false, true}) {
    StatusServer server;
    ASSERT_FALSE(server.Start("127.0.0.1:0", &state_, show, {"1", "1"}, [] { return kNow; }));
    for (const char* path : {"/", "/jobs", "/metrics"}) {
      Reply r = Request(server.port(), "GET", path);
      ASSERT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.body.find("hunter2") != std::string::npos, show) << path;
    }
  }
}

TEST_F(HttpFixture, ABindFailureIsAnError) {
  Start();
  StatusServer second;
  const std::string taken = "127.0.0.1:" + std::to_string(server_.port());
  utils::Error err = second.Start(taken, &state_, false, {}, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot listen on " + taken + ": Address already in use");
  EXPECT_EQ(second.port(), 0);
  EXPECT_TRUE(second.Start("no-such-host.invalid:80", &state_, false, {}, nullptr));
}

// A client that connects and sends nothing holds one worker until the read timeout; the others
// serve meanwhile, and it is dropped.
TEST_F(HttpFixture, ASilentClientIsDroppedAndOthersAreServed) {
  StatusServerLimits limits;
  limits.read_timeout = milliseconds(1500);
  Start(false, limits);
  const int silent = Connect(server_.port());
  ASSERT_GE(silent, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Request(server_.port(), "GET", "/health").status, 200);
  bool closed = false;
  ReadToEnd(silent, &closed);
  EXPECT_TRUE(closed) << "the silent client was never dropped";
  ::close(silent);
}

// Bytes that keep coming, each within any per-read timeout, still cannot stretch a request's head
// past its deadline.
TEST_F(HttpFixture, ATricklingClientIsDroppedAtTheRequestDeadline) {
  StatusServerLimits limits;
  limits.read_timeout = milliseconds(1000);
  Start(false, limits);
  const int fd = Connect(server_.port());
  ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\n"));
  bool ended = false;  // the server answered (400) or closed
  const auto until = SteadyClock::now() + kGenerous;
  while (!ended && SteadyClock::now() < until) {
    if (!SendAll(fd, "X:y\r\n")) {
      ended = true;  // reset
      break;
    }
    pollfd p{fd, POLLIN, 0};
    ended = ::poll(&p, 1, 200) > 0;
  }
  EXPECT_TRUE(ended) << "the trickling client was served for 30 s";
  ::close(fd);
  EXPECT_EQ(Request(server_.port(), "GET", "/health").status, 200);
}

TEST_F(HttpFixture, AnOversizedRequestIsRefusedAndTheServerLives) {
  Start();
  const std::string requests[] = {
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n",
      "GET / HTTP/1.1\r\n" + [] {
        std::string many;
        for (int i = 0; i < 2000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
        return many;
      }() + "\r\n",
  };
  for (const std::string& req : requests) {
    const int fd = Connect(server_.port());
    SendAll(fd, req);  // the server may close before taking it all
    Reply r = Parse(ReadToEnd(fd));
    ::close(fd);
    EXPECT_TRUE(r.status == 400 || r.status == 413 || r.status == 414 || r.status == 431) << r.status;
    EXPECT_EQ(Request(server_.port(), "GET", "/health").status, 200);
  }
}

// With every worker busy and the queue full, a further connection is closed at once instead of
// waiting (or piling up) behind the slow ones.
TEST_F(HttpFixture, AFullQueueClosesNewConnectionsAtOnce) {
  StatusServerLimits limits;
  limits.threads = 1;
  limits.queue = 1;
  limits.read_timeout = seconds(120);  // the silent ones hold on for the whole test
  Start(false, limits);
  const int busy = Connect(server_.port());
  ASSERT_GE(busy, 0);
  // The worker takes `busy` off the queue before `queued` can sit there alone.
  std::this_thread::sleep_for(milliseconds(200));
  const int queued = Connect(server_.port());
  std::vector<int> refused;
  bool any_closed = false;
  for (int i = 0; i < 5 && !any_closed; ++i) {
    const int fd = Connect(server_.port());
    refused.push_back(fd);
    bool closed = false;
    ReadToEnd(fd, &closed);
    any_closed = closed;
  }
  EXPECT_TRUE(any_closed) << "connections past the queue were left waiting";
  for (int fd : refused) ::close(fd);
  server_.Stop();  // ends the silent connections now, not after their 120 s
  bool closed = false;
  ReadToEnd(busy, &closed);
  EXPECT_TRUE(closed);
  ::close(busy);
  ::close(queued);
}

// Every socket of the process, the listener's included, is close-on-exec while it serves.
TEST_F(HttpFixture, EverySocketIsCloseOnExec) {
  StatusServerLimits limits;
  limits.keep_alive = seconds(120);
  Start(false, limits);
  const int held = Connect(server_.port());  // a connection the server holds while we look
  ASSERT_GE(held, 0);
  ASSERT_TRUE(SendAll(held, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));  // keep-alive: stays open
  pollfd answered{held, POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 30000), 1);  // the server has accepted it and keeps it
  // Read through /proc, not by calls on the descriptors, which belong to the server's threads.
  int sockets = 0;
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string name = e->d_name;
    if (::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof(target) - 1) <= 0) continue;
    if (std::string(target).rfind("socket:", 0) != 0) continue;
    ++sockets;
    std::ifstream info("/proc/self/fdinfo/" + name);
    std::string key;
    unsigned long flags = 0;
    while (info >> key) {
      if (key == "flags:") info >> std::oct >> flags;
    }
    EXPECT_TRUE(flags & O_CLOEXEC) << "socket " << name << " is inherited by children";
  }
  ::closedir(d);
  EXPECT_GE(sockets, 3);  // ours, the listener's and the accepted one
  ::close(held);
}

TEST_F(HttpFixture, ThreadsAndDescriptorsReturnAfterAHundredClients) {
  StatusServerLimits limits;
  limits.read_timeout = milliseconds(1000);
  limits.keep_alive = milliseconds(500);
  Start(false, limits);
  const size_t fds = OpenDescriptors();
  const size_t threads = Threads();
  for (int i = 0; i < 100; ++i) {
    const int fd = Connect(server_.port());
    ASSERT_GE(fd, 0);
    switch (i % 4) {
      case 0:  // a whole exchange
        SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ReadToEnd(fd);
        break;
      case 1:  // keep-alive, then gone without a word
        SendAll(fd, "GET /jobs HTTP/1.1\r\nHost: x\r\n\r\n");
        break;
      case 2:  // half a request
        SendAll(fd, "GET /he");
        break;
      case 3:  // nothing at all
        break;
    }
    ::close(fd);
  }
  // The server lets go of each connection as it notices the client's end or its timeouts pass.
  const auto until = SteadyClock::now() + kGenerous;
  while (OpenDescriptors() > fds && SteadyClock::now() < until) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(Request(server_.port(), "GET", "/health").status, 200);
}

// The page in a real browser: headless Chromium loads it and dumps the DOM it built, whose table
// must hold the rows, with markup in a program's name shown as text, not obeyed. Runs only where
// JOBRUNNER_BROWSER names the browser (scripts/browser-check.sh installs Chromium and sets it);
// skipped, saying why, where the browser cannot start.
TEST_F(HttpFixture, ABrowserShowsThePageTable) {
  const char* browser = std::getenv("JOBRUNNER_BROWSER");
  if (browser == nullptr || *browser == '\0') GTEST_SKIP() << "JOBRUNNER_BROWSER not set (scripts/browser-check.sh)";
  {
    auto table = std::make_shared<LineTable>(*state_.table.Get());
    LineEntry odd = table->lines[0];
    odd.number = 9;
    odd.program = "x<b>bold</b>";
    odd.stats = std::make_shared<LineStats>();
    table->lines.push_back(odd);
    state_.table.Set(table);
  }
  Start();
  test_support::ScratchDir dir("jr-browser");
  const std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/";
  const std::string profile = "--user-data-dir=" + dir.path() + "/profile";
  std::vector<const char*> argv = {browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                   "--no-first-run", profile.c_str(), "--dump-dom", url.c_str(), nullptr};
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string err_path = dir.path() + "/stderr";
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, browser, &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    GTEST_SKIP() << browser << " cannot be started: " << std::strerror(rc);
  }
  // A browser takes its time on a loaded machine: a minute, then it is ended.
  std::string dom;
  const auto until = SteadyClock::now() + seconds(60);
  bool ended = false;
  while (!ended && SteadyClock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[8192];
    const ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n <= 0) ended = true;
    else dom.append(buf, static_cast<size_t>(n));
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  if (dom.find("<html") == std::string::npos) {
    std::string err;
    if (FILE* f = std::fopen(err_path.c_str(), "r")) {
      char buf[2048];
      err.assign(buf, std::fread(buf, 1, sizeof(buf), f));
      std::fclose(f);
    }
    GTEST_SKIP() << browser << " did not render the page here (status " << status << "): " << err;
  }
  EXPECT_NE(dom.find("<th>NEXT</th><th>LEFT</th><th>LAST</th><th>RESULT</th><th>LINE</th>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>4 backup</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>9 x&lt;b&gt;bold&lt;/b&gt;</td>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<b>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("hunter2"), std::string::npos);
  size_t rows = 0;
  for (size_t at = dom.find("<tr><td>"); at != std::string::npos; at = dom.find("<tr><td>", at + 1)) ++rows;
  EXPECT_EQ(rows, 2u) << dom;
}

}  // namespace
}  // namespace jobrunner
