// Tests of jobrunner-ha's sharing mode: the assignment rule (stable, balanced, moving only what a
// join or a leave must), the order in which a member takes and gives lines up against a store in
// memory (never two members running one line, whatever the interleaving), the daemon's load
// summary as the real daemon writes it, the atomic write of the daemon's file, and the options.
// The whole fleet against a real etcd is tested by scripts/fleet-share-test.sh.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/helpers/test_support.h"
#include "tools/ha_options.h"
#include "tools/ha_share_assign.h"
#include "tools/ha_share_daemon.h"
#include "tools/ha_share_member.h"
#include "tools/ha_share_store.h"

extern char** environ;

namespace {

const std::string kDaemon = test_support::HelperPath("jobrunner");

std::vector<ha::SharedLine> Lines(int n) {
  std::string text;
  for (int i = 0; i < n; i++) text += "0-59 /usr/local/bin/job-" + std::to_string(i) + " --part " + std::to_string(i % 7) + "\n";
  return ha::SplitSharedLines(text);
}

std::vector<std::string> Hosts(std::initializer_list<int> ids) {
  std::vector<std::string> v;
  for (int i : ids) v.push_back("web-" + std::to_string(i) + ".example.net");
  return v;
}

TEST(HaShareAssignTest, SplitsTheFileIntoDistinctNonEmptyLines) {
  auto lines = ha::SplitSharedLines("0 a\n\n1 b\n0 a\n* c");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "0 a");
  EXPECT_EQ(lines[0].copies, 2);
  EXPECT_EQ(lines[1].text, "1 b");
  EXPECT_EQ(lines[2].text, "* c");  // the last line needs no line feed
  EXPECT_EQ(lines[0].key, ha::LineKey("0 a"));
  EXPECT_NE(lines[0].key, lines[1].key);
  EXPECT_EQ(lines[0].key.size(), 16u);
}

TEST(HaShareAssignTest, EveryMemberComputesTheSameBalancedAssignment) {
  const auto lines = Lines(300);
  for (const auto& members : {Hosts({1, 2, 3}), Hosts({1, 2, 3, 4}), Hosts({1, 2, 3, 4, 5}), Hosts({2, 5, 9})}) {
    std::vector<std::string> reversed(members.rbegin(), members.rend());
    std::map<std::string, int> count = ha::LinesPerMember(lines, members);
    int total = 0, busiest = 0;
    for (const auto& [m, n] : count) {
      total += n;
      busiest = std::max(busiest, n);
    }
    EXPECT_EQ(total, 300);
    const double mean = 300.0 / static_cast<double>(members.size());
    EXPECT_LE(busiest, 1.3 * mean) << members.size() << " members";
    for (const auto& l : lines) {
      // The order in which a member read the names does not matter.
      ASSERT_EQ(ha::OwnerOf(l.key, members), ha::OwnerOf(l.key, reversed));
    }
  }
  EXPECT_EQ(ha::OwnerOf("0123456789abcdef", {}), "");
}

TEST(HaShareAssignTest, AJoinOrALeaveMovesOnlyTheLinesItMust) {
  struct Case {
    std::vector<std::string> before, after;
  };
  const Case cases[] = {
      {Hosts({1, 2, 3}), Hosts({1, 2, 3, 4})},     // a join
      {Hosts({1, 2, 3, 4}), Hosts({1, 2, 3, 4, 5})},
      {Hosts({1, 2, 3, 4}), Hosts({1, 2, 4})},     // a leave
      {Hosts({1, 2, 3, 4, 5}), Hosts({1, 3, 4, 5})},
      {Hosts({1, 2}), Hosts({2})},
  };
  const auto lines = Lines(300);
  for (const Case& c : cases) {
    std::set<std::string> joined, left;
    for (const auto& m : c.after) if (std::count(c.before.begin(), c.before.end(), m) == 0) joined.insert(m);
    for (const auto& m : c.before) if (std::count(c.after.begin(), c.after.end(), m) == 0) left.insert(m);
    int moved = 0;
    for (const auto& l : lines) {
      std::string was = ha::OwnerOf(l.key, c.before), now = ha::OwnerOf(l.key, c.after);
      if (was == now) continue;
      moved++;
      // A line moves only to the member that joined, or away from the member that left.
      EXPECT_TRUE(joined.count(now) != 0 || left.count(was) != 0) << l.text << ": " << was << " -> " << now;
    }
    const size_t n = std::max(c.before.size(), c.after.size());
    EXPECT_LE(moved, 1.3 * 300.0 / static_cast<double>(n)) << c.before.size() << " -> " << c.after.size();
    EXPECT_GT(moved, 0);
  }
}

// etcd's keys and leases as far as a sharing member uses them, with every change logged.
class FakeStore : public ha::ShareStore {
 public:
  int64_t Grant() {
    leases_.insert(++next_lease_);
    return next_lease_;
  }
  // Revokes `id`, deleting its keys, as etcd does when a lease is revoked or runs out.
  void Revoke(int64_t id) {
    leases_.erase(id);
    for (auto it = keys_.begin(); it != keys_.end();) {
      if (it->second.lease == id) {
        log_.push_back("expire " + it->first);
        it = keys_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void Join(const std::string& name, int64_t lease) { keys_["/f/members/" + name] = ha::KeyHolder{true, lease, name}; }

  std::pair<ha::KeyHolder, utils::Error> CreateIfAbsent(std::string_view key, std::string_view value, int64_t id) override {
    if (leases_.count(id) == 0) return {{}, utils::Error("etcd refused: requested lease not found")};
    auto it = keys_.find(std::string(key));
    if (it != keys_.end()) return {it->second, utils::Error()};
    log_.push_back("create " + std::string(key) + " " + std::string(value));
    ha::KeyHolder h{true, id, std::string(value)};
    keys_[std::string(key)] = h;
    return {h, utils::Error()};
  }
  std::pair<bool, utils::Error> DeleteIfLease(std::string_view key, int64_t id) override {
    auto it = keys_.find(std::string(key));
    if (it == keys_.end() || it->second.lease != id) return {false, utils::Error()};
    log_.push_back("delete " + std::string(key) + " " + it->second.value);
    keys_.erase(it);
    return {true, utils::Error()};
  }
  std::pair<ha::KeyRange, utils::Error> RangePrefix(std::string_view prefix) override {
    ha::KeyRange r;
    for (const auto& [k, h] : keys_) {
      if (k.starts_with(prefix)) r.keys.push_back(ha::KeyEntry{k, h});
    }
    return {r, utils::Error()};
  }

  std::vector<std::string> log_;
  std::map<std::string, ha::KeyHolder> keys_;

 private:
  std::set<int64_t> leases_;
  int64_t next_lease_ = 0;
};

// The lines a member's daemon may launch: those of its loaded file and of a file written but
// not yet confirmed (the daemon may have loaded it already).
std::set<std::string> MayLaunch(const ha::ShareMember& m, const std::set<std::string>& pending) {
  std::set<std::string> s = m.Running();
  s.insert(pending.begin(), pending.end());
  return s;
}

std::set<std::string> KeysOfText(const std::string& text) {
  std::set<std::string> keys;
  for (const auto& l : ha::SplitSharedLines(text)) keys.insert(l.key);
  return keys;
}

TEST(HaShareMemberTest, ALineIsHandedOverOnlyAfterTheDaemonConfirmedALoadWithoutIt) {
  FakeStore store;
  const auto lines = Lines(30);
  ha::ShareMember a(&store, "/f", "a"), b(&store, "/f", "b");
  a.SetLines(lines);
  b.SetLines(lines);
  int64_t la = store.Grant(), lb = store.Grant();
  store.Join("a", la);
  ha::ShareRound r = a.Round(la);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.taken, 30);
  ASSERT_TRUE(r.write);
  EXPECT_EQ(r.file_lines, 30);
  a.Confirmed();

  store.Join("b", lb);
  const std::vector<std::string> moving = ha::KeysOf(lines, {"a", "b"}, "b");
  ASSERT_FALSE(moving.empty());
  // b may take nothing while a holds the keys.
  r = b.Round(lb);
  EXPECT_EQ(r.taken, 0);
  EXPECT_FALSE(r.write);
  // a writes its file without them but keeps the keys: its daemon may still launch them.
  store.log_.clear();
  r = a.Round(la);
  ASSERT_TRUE(r.write);
  EXPECT_EQ(r.given_up, 0);
  EXPECT_EQ(r.file_lines, 30 - static_cast<int>(moving.size()));
  for (const auto& k : moving) EXPECT_EQ(KeysOfText(r.file_text).count(k), 0u);
  EXPECT_TRUE(store.log_.empty());
  EXPECT_EQ(b.Round(lb).taken, 0);
  // Confirmed: now the keys go, and b takes them.
  a.Confirmed();
  r = a.Round(la);
  EXPECT_EQ(r.given_up, static_cast<int>(moving.size()));
  EXPECT_FALSE(r.write);
  r = b.Round(lb);
  EXPECT_EQ(r.taken, static_cast<int>(moving.size()));
  ASSERT_TRUE(r.write);
  EXPECT_EQ(KeysOfText(r.file_text), std::set<std::string>(moving.begin(), moving.end()));
}

TEST(HaShareMemberTest, AMemberWhoseKeysWentWithItsLeaseSaysSoAndOneWithoutAMemberKeyTakesNothing) {
  FakeStore store;
  const auto lines = Lines(10);
  ha::ShareMember a(&store, "/f", "a");
  a.SetLines(lines);
  int64_t la = store.Grant();
  // Not (yet) a member: nothing taken.
  ha::ShareRound r = a.Round(la);
  EXPECT_EQ(r.taken, 0);
  EXPECT_FALSE(r.write);
  store.Join("a", la);
  ASSERT_EQ(a.Round(la).taken, 10);
  a.Confirmed();
  store.Revoke(la);
  r = a.Round(la);
  EXPECT_TRUE(r.lost);
  EXPECT_TRUE(r.err);
}

TEST(HaShareMemberTest, ALineDroppedFromTheFileIsGivenUpAfterTheDaemonConfirmed) {
  FakeStore store;
  ha::ShareMember a(&store, "/f", "a");
  int64_t la = store.Grant();
  store.Join("a", la);
  a.SetLines(ha::SplitSharedLines("0 x\n1 y\n"));
  a.Round(la);
  a.Confirmed();
  a.SetLines(ha::SplitSharedLines("0 x\n0 x\n"));  // y dropped, x doubled
  ha::ShareRound r = a.Round(la);
  ASSERT_TRUE(r.write);
  EXPECT_EQ(r.file_text, "0 x\n0 x\n");
  EXPECT_EQ(r.given_up, 0);
  a.Confirmed();
  EXPECT_EQ(a.Round(la).given_up, 1);
  EXPECT_EQ(store.keys_.count("/f/lines/" + ha::LineKey("1 y")), 0u);
}

// Members join, crash, leave and come back in a random order of steps; after every step no line
// may be launchable by two daemons, and once the fleet is quiet every line runs exactly once,
// where the rule says.
TEST(HaShareMemberTest, NoInterleavingLetsTwoDaemonsRunOneLine) {
  const auto lines = Lines(40);
  for (unsigned seed = 1; seed <= 40; seed++) {
    std::mt19937 rng(seed);
    FakeStore store;
    struct Node {
      std::unique_ptr<ha::ShareMember> member;
      int64_t lease = 0;
      bool alive = false;
      std::optional<std::set<std::string>> pending;  // a written file's keys
    };
    const std::vector<std::string> names{"a", "b", "c", "d"};
    std::map<std::string, Node> nodes;
    auto start = [&](const std::string& n) {
      Node& node = nodes[n];
      node.member = std::make_unique<ha::ShareMember>(&store, "/f", n);
      node.member->SetLines(lines);
      node.lease = store.Grant();
      store.Join(n, node.lease);
      node.alive = true;
      node.pending.reset();
    };
    // A crash, a cut-off or a stop: the daemon dies (the watchdog sees to it before the lease can
    // run out), then the lease goes with every key.
    auto stop = [&](const std::string& n) {
      Node& node = nodes[n];
      node.alive = false;
      node.member->DaemonGone();
      store.Revoke(node.lease);
    };
    auto step = [&](Node& node) {
      if (!node.alive) return;
      if (node.pending) {
        node.member->Confirmed();
        node.pending.reset();
        return;
      }
      ha::ShareRound r = node.member->Round(node.lease);
      ASSERT_FALSE(r.lost);
      if (r.write) node.pending = KeysOfText(r.file_text);
    };
    auto check = [&] {
      std::map<std::string, int> runners;
      for (auto& [n, node] : nodes) {
        if (!node.alive) continue;
        for (const auto& k : MayLaunch(*node.member, node.pending.value_or(std::set<std::string>{}))) runners[k]++;
      }
      for (const auto& [k, count] : runners) ASSERT_LE(count, 1) << "line " << k << ", seed " << seed;
    };
    start("a");
    start("b");
    for (int i = 0; i < 400; i++) {
      const std::string& n = names[rng() % names.size()];
      unsigned what = rng() % 20;
      if (what == 0) {
        if (nodes[n].alive) stop(n);
        else start(n);
      } else {
        step(nodes[n]);
      }
      check();
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Quiet: every live member takes its turns until nothing changes.
    std::vector<std::string> live;
    for (auto& [n, node] : nodes) if (node.alive) live.push_back(n);
    if (live.empty()) continue;
    for (int i = 0; i < 8; i++) {
      for (auto& n : live) step(nodes[n]);
      check();
    }
    for (const auto& l : lines) {
      std::string owner = ha::OwnerOf(l.key, live);
      for (auto& n : live) {
        EXPECT_EQ(nodes[n].member->Running().count(l.key), n == owner ? 1u : 0u) << l.text << " seed " << seed;
      }
    }
  }
}

TEST(HaShareDaemonTest, OnlyTheDaemonsOwnSummaryConfirmsALoad) {
  struct Case {
    const char* line;
    std::optional<int> lines;
  };
  const Case cases[] = {
      {"2026/01/02 03:04:05 [daemon_control.cpp:0173][info]配置文件已加载:3个任务, 1行无法使用", 4},
      {"2026/01/02 03:04:05 [daemon_control.cpp:0173][info]配置文件已加载:0个任务, 0行无法使用", 0},
      {"2026/01/02 03:04:05 [daemon_control.cpp:0223][info]配置文件发送改变, 重载配置文件", std::nullopt},
      // A job that prints the words is logged as its output, not as a load.
      {"2026/01/02 03:04:05 [daemon_child_supervisor.cpp:0368][info]第2行 echo(pid 7) stdout:配置文件已加载:3个任务, 0行无法使用",
       std::nullopt},
      {"2026/01/02 03:04:05 [daemon_control.cpp:0173][info]配置文件已加载:3个任务, 0行无法使用 and more", std::nullopt},
      {"2026/01/02 03:04:05 [daemon_control.cpp:0173][info]配置文件已加载:x个任务, 0行无法使用", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ha::LoadSummaryLines(c.line), c.lines) << c.line;
}

// The daemon itself, with its log in a file: its summary reads as the lines it was given.
TEST(HaShareDaemonTest, TheRealDaemonsSummaryCountsTheLinesWritten) {
  test_support::ScratchDir dir("ha_share_summary");
  ASSERT_TRUE(dir.ok());
  int64_t mtime = 0;
  // Two lines that load and one that does not cut.
  ASSERT_FALSE(ha::WriteFileAtomically(dir.Path("conf"), "0 0 0 1 1 ? /bin/true\n\n0 0 0 1 1 ? /bin/false\nnonsense\n", &mtime));
  int log = ::open(dir.Path("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  std::string conf = dir.Path("conf");
  char* argv[] = {const_cast<char*>(kDaemon.c_str()), conf.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, kDaemon.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  std::optional<int> seen;
  bool found = test_support::WaitUntil([&] {
    std::ifstream in(dir.Path("log"));
    std::string line;
    while (std::getline(in, line)) {
      if (auto n = ha::LoadSummaryLines(line)) seen = n;
    }
    return seen.has_value();
  }, test_support::kEventDeadlineSeconds, std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(*seen, 3);
}

TEST(HaShareDaemonTest, TheDaemonsFileIsReplacedWholePrivateAndWithANewTime) {
  test_support::ScratchDir dir("ha_share_write");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Path("conf");
  int64_t mtime = 0;
  ASSERT_FALSE(ha::WriteFileAtomically(path, "0 a\n", &mtime));
  ::chmod(path.c_str(), 0666);  // as if an earlier run had left it wider
  const int64_t first = mtime;
  ASSERT_FALSE(ha::WriteFileAtomically(path, "0 b\n", &mtime));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_GT(mtime, first);  // even within one tick of the file system's clock
  EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, mtime);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "0 b\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_TRUE(ha::WriteFileAtomically(dir.Path("missing/conf"), "", &mtime));
}

TEST(HaShareDaemonTest, TheLogIsCutIntoLinesWhateverTheReads) {
  ha::LineBuffer b;
  EXPECT_TRUE(b.Add("abc").empty());
  EXPECT_EQ(b.Add("d\ne\n\nf"), (std::vector<std::string>{"abcd", "e", ""}));
  EXPECT_EQ(b.Rest(), "f");
  std::string huge(ha::LineBuffer::kMaxLine + 10, 'x');
  auto pieces = b.Add(huge + "\n");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), ha::LineBuffer::kMaxLine);
}

utils::Error Parse(std::vector<const char*> args, ha::HaOptions* opts) {
  args.insert(args.begin(), "jobrunner-ha");
  return ha::ParseHaArgs(static_cast<int>(args.size()), args.data(), opts);
}

TEST(HaShareOptionsTest, ShareTakesAPrefixAndAStateDirectory) {
  ha::HaOptions plain;
  ASSERT_FALSE(Parse({"c"}, &plain));
  EXPECT_FALSE(plain.share);
  EXPECT_EQ(plain.key, "/jobrunner/active");
  ha::HaOptions share;
  ASSERT_FALSE(Parse({"--share", "c"}, &share));
  EXPECT_TRUE(share.share);
  EXPECT_EQ(share.key, ha::kShareKey);
  ha::HaOptions given;
  ASSERT_FALSE(Parse({"--key", "/fleet/x/", "--share", "--state-dir=/var/lib/x", "c"}, &given));
  EXPECT_EQ(given.key, "/fleet/x");
  EXPECT_EQ(given.state_dir, "/var/lib/x");
  struct Case {
    std::vector<const char*> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"--state-dir", "/x", "c"}, "only with --share"},
      {{"--share", "--state-dir=", "c"}, "empty path"},
      {{"--share", "--name", "a/b", "c"}, "no slash"},
  };
  for (const Case& c : cases) {
    ha::HaOptions opts;
    utils::Error err = Parse(c.args, &opts);
    ASSERT_TRUE(err) << c.reason;
    EXPECT_NE(err.message().find(c.reason), std::string::npos) << err.message();
  }
}

}  // namespace
