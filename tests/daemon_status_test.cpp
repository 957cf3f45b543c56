// The status renderings against states built by hand: the exposition format's structure and
// escapes, /health's rule at its edges, /jobs as JSON a parser accepts whatever the bytes, the
// page's escaping, and arguments kept out of every form unless asked for.
#include "daemon/daemon_status.h"

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/helpers/test_support.h"
#include "utils/utils_cron.h"

namespace jobrunner {
namespace {

using utils::Time;

constexpr int64_t kNs = 1000000000;

// 2024-03-05 07:08:09 UTC, the moment of every request here.
const Time kNow = Time::Unix(1709622489, 0, utils::UTC);

// A state with two lines: a plain one that ran and exited 3, and one whose program and command
// hold every byte that needs escaping somewhere, which never ran. The scheduler's loop is ended,
// so the schedules only say their next launch.
class StatusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cron_ = utils::NewCron(utils::kCronTick, [] { return kNow; });
    cron_->Shutdown();
    auto table = std::make_shared<LineTable>();
    table->lines.push_back(Entry(3, "0 0 12", "backup", "backup --password=hunter2"));
    table->lines.push_back(Entry(7, "30 10", kOdd, kOdd + " --token=s3cret"));
    table->refused = 1;
    table->loaded_unix_ns = kNow.UnixNano() - 60 * kNs;
    for (size_t i = 0; i < table->lines.size(); ++i) table->by_text[table->lines[i].text] = i;

    LineStats& s = *table->lines[0].stats;
    s.launches = 4;
    s.exit_failures = 1;
    s.signal_failures = 2;
    s.start_failures = 0;
    s.skipped = 5;
    s.running = 1;
    s.last_start_unix_ns = kNow.UnixNano() - 2 * kNs - 500000000;  // 07:08:06.5
    s.last_end_unix_ns = kNow.UnixNano() - 1 * kNs;
    s.last_result = static_cast<int32_t>(RunResult::kExited);
    s.last_status = 3;
    for (int64_t ns : {5000000LL, 200000000LL, 200000000LL, 7000000000LL}) s.durations.Observe(kDurationBuckets, ns);

    state_.table.Set(table);
    state_.stats.loads = 2;
    state_.stats.failed_loads = 1;
    state_.stats.last_load_unix_ns = table->loaded_unix_ns;
    state_.stats.loaded_once = true;
    state_.stats.heartbeat_unix_ns = kNow.UnixNano() - 3 * kNs;
    state_.stats.lateness.Observe(kLatenessBuckets, 1500000);
    state_.running_children = [] { return size_t{1}; };
    state_.orphans_reaped = [] { return uint64_t{9}; };
    state_.deferred_firings = [] { return size_t{0}; };
  }
  void TearDown() override {
    for (const LineEntry& e : state_.table.Get()->lines) {
      if (std::shared_ptr<utils::CronSchedule> s = e.schedule.lock()) s->Stop();
    }
  }

  LineEntry Entry(int64_t number, const std::string& expression, const std::string& program,
                  const std::string& command) {
    LineEntry e;
    e.number = number;
    e.expression = expression;
    e.program = program;
    e.command = command;
    e.text = expression + " " + command;
    e.stats = std::make_shared<LineStats>();
    auto [schedule, err] = cron_->AddSchedule(expression, [] {});
    EXPECT_FALSE(err) << err.message();
    e.schedule = schedule;
    schedules_.push_back(schedule);  // the table only looks at them
    return e;
  }

  StatusContext Ctx(bool show_commands = false) { return StatusContext{kNow, show_commands, {"1.2.3", "20240305000000"}}; }

  // Quote, backslash, line feed, markup, an ESC, a NUL and a byte that is not UTF-8.
  const std::string kOdd = std::string("we\"ird\\<b>&\n\x1b\xff", 14) + std::string("\0x", 2);
  test_support::ScopedTZ tz_{"UTC"};
  std::shared_ptr<utils::Cron> cron_;
  std::vector<std::shared_ptr<utils::CronSchedule>> schedules_;  // what the load holds in the daemon
  DaemonState state_;
};

// The exposition format's structure: each family's HELP and TYPE once, before its samples, and
// its samples together; every sample a name, optional labels and a number.
TEST_F(StatusFixture, MetricsFollowTheExpositionFormat) {
  const std::string text = RenderMetrics(state_, Ctx());
  std::istringstream in(text);
  std::string row;
  std::map<std::string, std::string> types;
  std::set<std::string> finished;
  std::string current;
  while (std::getline(in, row)) {
    ASSERT_FALSE(row.empty());
    if (row.rfind("# HELP ", 0) == 0) continue;
    if (row.rfind("# TYPE ", 0) == 0) {
      std::istringstream t(row.substr(7));
      std::string name, type;
      t >> name >> type;
      EXPECT_TRUE(types.emplace(name, type).second) << "family declared twice: " << name;
      if (!current.empty()) finished.insert(current);
      current = name;
      continue;
    }
    const size_t name_end = row.find_first_of("{ ");
    ASSERT_NE(name_end, std::string::npos) << row;
    std::string name = row.substr(0, name_end);
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string base = name.substr(0, name.size() - std::min(name.size(), std::strlen(suffix)));
      if (name.size() > std::strlen(suffix) && name.ends_with(suffix) && types.count(base) &&
          types[base] == "histogram") {
        name = base;
      }
    }
    EXPECT_EQ(name, current) << "sample outside its family: " << row;
    EXPECT_EQ(finished.count(name), 0u) << row;
    const std::string value = row.substr(row.rfind(' ') + 1);
    EXPECT_NO_THROW((void)std::stod(value)) << row;
  }
  EXPECT_EQ(types["jobrunner_launches_total"], "counter");
  EXPECT_EQ(types["jobrunner_run_duration_seconds"], "histogram");
  EXPECT_EQ(types["jobrunner_launch_lateness_seconds"], "histogram");
  EXPECT_EQ(types["jobrunner_children_running"], "gauge");
}

TEST_F(StatusFixture, MetricsSayWhatTheStateHolds) {
  const std::string text = RenderMetrics(state_, Ctx());
  const std::string l3 = "line=\"3\",program=\"backup\"";
  for (const std::string& want : {
           std::string("jobrunner_build_info{version=\"1.2.3\"} 1"),
           std::string("jobrunner_schedules_loaded 2"),
           std::string("jobrunner_config_lines_refused 1"),
           std::string("jobrunner_config_loads_total 2"),
           std::string("jobrunner_config_load_failures_total 1"),
           std::string("jobrunner_config_last_load_timestamp_seconds 1709622429"),
           std::string("jobrunner_heartbeat_timestamp_seconds 1709622486"),
           std::string("jobrunner_children_running 1"),
           std::string("jobrunner_firings_deferred 0"),
           std::string("jobrunner_orphans_reaped_total 9"),
           "jobrunner_launches_total{" + l3 + "} 4",
           "jobrunner_launch_failures_total{" + l3 + ",reason=\"exit_status\"} 1",
           "jobrunner_launch_failures_total{" + l3 + ",reason=\"signal\"} 2",
           "jobrunner_launch_failures_total{" + l3 + ",reason=\"start\"} 0",
           "jobrunner_firings_skipped_total{" + l3 + "} 5",
           "jobrunner_line_children_running{" + l3 + "} 1",
           "jobrunner_line_last_start_timestamp_seconds{" + l3 + "} 1709622486.5",
           "jobrunner_line_last_end_timestamp_seconds{" + l3 + "} 1709622488",
           "jobrunner_line_last_exit_status{" + l3 + "} 3",
           // Cumulative buckets: 5 ms in 0.01, two of 0.2 s by 0.5, 7 s by 10, all by +Inf.
           "jobrunner_run_duration_seconds_bucket{" + l3 + ",le=\"0.01\"} 1",
           "jobrunner_run_duration_seconds_bucket{" + l3 + ",le=\"0.1\"} 1",
           "jobrunner_run_duration_seconds_bucket{" + l3 + ",le=\"0.5\"} 3",
           "jobrunner_run_duration_seconds_bucket{" + l3 + ",le=\"5\"} 3",
           "jobrunner_run_duration_seconds_bucket{" + l3 + ",le=\"10\"} 4",
           "jobrunner_run_duration_seconds_bucket{" + l3 + ",le=\"+Inf\"} 4",
           "jobrunner_run_duration_seconds_sum{" + l3 + "} 7.405",
           "jobrunner_run_duration_seconds_count{" + l3 + "} 4",
           std::string("jobrunner_launch_lateness_seconds_bucket{le=\"0.001\"} 0"),
           std::string("jobrunner_launch_lateness_seconds_bucket{le=\"0.002\"} 1"),
           std::string("jobrunner_launch_lateness_seconds_count 1"),
       }) {
    EXPECT_NE(text.find("\n" + want + "\n"), std::string::npos) << "missing: " << want << "\n" << text;
  }
  // A line that never ran has no last moments or status.
  EXPECT_EQ(text.find("jobrunner_line_last_start_timestamp_seconds{line=\"7\""), std::string::npos);
  EXPECT_EQ(text.find("jobrunner_line_last_exit_status{line=\"7\""), std::string::npos);
}

TEST_F(StatusFixture, MetricsEscapeLabelValues) {
  const std::string text = RenderMetrics(state_, Ctx());
  EXPECT_NE(text.find("jobrunner_launches_total{line=\"7\",program=\"we\\\"ird\\\\<b>&\\n\x1b\xEF\xBF\xBD" +
                      std::string("\0x", 2) + "\"} 0\n"),
            std::string::npos)
      << text;
}

// Arguments may be secrets: no form shows them unless the operator asked.
TEST_F(StatusFixture, ArgumentsAppearOnlyWhenCommandsAreShown) {
  using Render = std::string (*)(const DaemonState&, const StatusContext&);
  for (Render render : {&RenderMetrics, &RenderJobs, &RenderPage}) {
    EXPECT_EQ(render(state_, Ctx(false)).find("hunter2"), std::string::npos);
    EXPECT_EQ(render(state_, Ctx(false)).find("s3cret"), std::string::npos);
    EXPECT_NE(render(state_, Ctx(true)).find("hunter2"), std::string::npos);
  }
  EXPECT_NE(RenderMetrics(state_, Ctx(true)).find(",command=\"backup --password=hunter2\"}"), std::string::npos);
}

TEST_F(StatusFixture, JobsAreJsonEvenWithOddBytes) {
  for (bool show : {false, true}) {
    const std::string text = RenderJobs(state_, Ctx(show));
    nlohmann::json jobs;
    ASSERT_NO_THROW(jobs = nlohmann::json::parse(text)) << text;
    ASSERT_TRUE(jobs.is_array());
    ASSERT_EQ(jobs.size(), 2u);
    const auto& a = jobs[0];
    EXPECT_EQ(a["line"], 3);
    EXPECT_EQ(a["expression"], "0 0 12");
    EXPECT_EQ(a["program"], "backup");
    EXPECT_EQ(a.contains("command"), show);
    EXPECT_EQ(a["next_launch"], "2024-03-05T12:00:00Z");
    EXPECT_EQ(a["last_launch"], "2024-03-05T07:08:06.500Z");
    EXPECT_EQ(a["last_result"], "exited");
    EXPECT_EQ(a["exit_status"], 3);
    EXPECT_EQ(a["running"], 1);
    const auto& b = jobs[1];
    EXPECT_EQ(b["program"], std::string("we\"ird\\<b>&\n\x1b\xEF\xBF\xBD", 16) + std::string("\0x", 2));
    EXPECT_EQ(b["next_launch"], "2024-03-05T07:10:30Z");
    EXPECT_TRUE(b["last_launch"].is_null());
    EXPECT_EQ(b["last_result"], "none");
    EXPECT_FALSE(b.contains("exit_status"));
  }
}

TEST_F(StatusFixture, JobsOfNoLoadAreAnEmptyArray) {
  DaemonState empty;
  EXPECT_EQ(nlohmann::json::parse(RenderJobs(empty, Ctx())), nlohmann::json::array());
}

TEST_F(StatusFixture, PageIsTheTableEscapedWithNothingFromElsewhere) {
  const std::string page = RenderPage(state_, Ctx());
  for (const char* banned : {"<script", "src=", "href=", "<link", "<form", "<b>", "\x1b", "http://", "https://"}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }
  EXPECT_NE(page.find("<th>NEXT</th><th>LEFT</th><th>LAST</th><th>RESULT</th><th>LINE</th>"), std::string::npos);
  // Soonest first: line 7 at 07:10:30 comes before line 3 at noon.
  const std::string row7 =
      "<tr><td>Tue 2024-03-05 07:10:30 UTC</td><td>2min 21s</td><td>-</td><td>-</td><td>7 we&quot;ird\\&lt;b&gt;&amp;\n"
      "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx</td></tr>";
  const std::string row3 =
      "<tr><td>Tue 2024-03-05 12:00:00 UTC</td><td>4h 51min</td><td>Tue 2024-03-05 07:08:06 UTC</td>"
      "<td>exit 3, 1 running</td><td>3 backup</td></tr>";
  ASSERT_NE(page.find(row7), std::string::npos) << page;
  ASSERT_NE(page.find(row3), std::string::npos) << page;
  EXPECT_LT(page.find(row7), page.find(row3));
}

TEST(StatusHealthTest, HealthyOnlyWithAFreshHeartbeatAndALoad) {
  struct Case {
    const char* name;
    int64_t heartbeat_age_ns;  // -1: never written
    bool loaded;
    const char* failure;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"fresh and loaded", 3 * kNs, true, "", 200, "ok\n"},
      {"exactly three periods", 3 * kHeartbeatPeriodSeconds * kNs, true, "", 200, "ok\n"},
      {"just past three periods", 3 * kHeartbeatPeriodSeconds * kNs + 1, true, "", 503,
       "the scheduler's loop has not turned for " + std::to_string(3 * kHeartbeatPeriodSeconds) + " s\n"},
      {"long stuck", 125 * kNs, true, "", 503, "the scheduler's loop has not turned for 125 s\n"},
      {"heartbeat ahead of the clock", -5 * kNs, true, "", 200, "ok\n"},
      {"never turned", -1, true, "", 503, "the scheduler's loop has not turned yet\n"},
      {"never loaded", 1 * kNs, false, "配置文件不存在", 503, "no configuration loaded yet: 配置文件不存在\n"},
      {"never loaded, no failure yet", 1 * kNs, false, "", 503, "no configuration loaded yet\n"},
      {"both", 60 * kNs, false, "x", 503, "the scheduler's loop has not turned for 60 s\nno configuration loaded yet: x\n"},
  };
  for (const Case& c : cases) {
    DaemonState state;
    state.stats.heartbeat_unix_ns = c.heartbeat_age_ns == -1 ? 0 : kNow.UnixNano() - c.heartbeat_age_ns;
    state.stats.loaded_once = c.loaded;
    state.stats.last_failure.Set(std::make_shared<const std::string>(c.failure));
    const HealthReport r = RenderHealth(state, kNow);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
}

TEST(StatusTextTest, LabelValuesAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tkept", "tab\tkept"},
      {"中文", "中文"},
      {"bad\xc3", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeLabelValue(in), want) << in;
}

TEST(StatusTextTest, HtmlIsEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a&b \"c\"", "a&amp;b &quot;c&quot;"},
      {"esc\x1b[31m", "esc\xEF\xBF\xBD[31m"},
      {std::string("nul\0", 4), "nul\xEF\xBF\xBD"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"中文", "中文"},
      {"\xff", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeHtml(in), want) << in;
}

TEST(StatusTextTest, MomentsAreRfc3339WithTheirZone) {
  struct Case {
    Time t;
    int digits;
    const char* want;
  };
  const Case cases[] = {
      {Time::Unix(1709622489, 0, utils::UTC), 0, "2024-03-05T07:08:09Z"},
      {Time::Unix(1709622489, 123456789, utils::UTC), 3, "2024-03-05T07:08:09.123Z"},
      {Time::Unix(1709622489, 5, utils::UTC), 9, "2024-03-05T07:08:09.000000005Z"},
      {Time::Unix(1709622489, 0, utils::FixedZone("CET", 3600)), 0, "2024-03-05T08:08:09+01:00"},
      {Time::Unix(1709622489, 0, utils::FixedZone("NST", -(3 * 3600 + 1800))), 0, "2024-03-05T03:38:09-03:30"},
      {Time::Unix(1709622489, 0, utils::FixedZone("GMT", 0)), 0, "2024-03-05T07:08:09+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rfc3339(c.t, c.digits), c.want);
}

TEST(StatusTextTest, SpansReadAsListTimersShowsThem) {
  const std::pair<int64_t, const char*> cases[] = {
      {-4, "0s"},          {0, "0s"},         {59, "59s"},          {60, "1min"},
      {243, "4min 3s"},    {3600, "1h"},      {7500, "2h 5min"},    {86400, "1 day"},
      {86400 + 7200, "1 day 2h"}, {3 * 86400 + 59, "3 days"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(ShortSpan(s), want) << s;
}

TEST_F(StatusFixture, SummaryNamesTheCountAndTheNextLaunch) {
  EXPECT_EQ(StatusSummary(state_.table.Get().get(), kNow), "2 schedules, next launch at 2024-03-05 07:10:30");
  EXPECT_EQ(StatusSummary(nullptr, kNow), "no configuration loaded");
  LineTable none;
  EXPECT_EQ(StatusSummary(&none, kNow), "0 schedules, no launch ahead");
}

}  // namespace
}  // namespace jobrunner
