/*
 * Turns the daemon's shared state into text: metrics in the Prometheus exposition format, a health
 * verdict, a JSON list of jobs and an HTML page. The renderers that show lines fetch the table
 * once and keep that pointer to the end, so a table swapped in meanwhile does not mix with the one
 * being shown. The counters are loaded one by one as they are written, so numbers in one answer
 * may be moments apart. Text from outside passes through the escaping function of its format
 * before it is appended.
 */
#include "daemon/daemon_status.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "daemon/daemon_control.h"
#include "utils/utils_json_builder.h"
#include "utils/utils_strings.h"

namespace jobrunner {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// A line without statistics or schedule (never so in the daemon) shows as one that never ran.
const LineStats& StatsOf(const LineEntry& e) {
  // Static, so that the reference handed back outlives the call.
  static const LineStats kNone;
  return e.stats ? *e.stats : kNone;
}

utils::Time NextLaunch(const LineEntry& e) {
  // The entry does not own its schedule: once the owners have dropped it, lock gives null and the
  // line counts as having no launch ahead, shown by the zero moment.
  std::shared_ptr<utils::CronSchedule> s = e.schedule.lock();
  return s ? s->nextT() : utils::Time();
}

utils::Time FromUnixNs(int64_t ns, const utils::Location* loc) {
  // 1500000000 ns splits into 1 s and 500000000 ns.
  return utils::Time::Unix(ns / kNsPerSecond, ns % kNsPerSecond, loc);
}

// The shortest decimal text that reads back as `v`.
std::string Number(double v) {
  // The shortest form of a double needs at most 24 characters, so 32 are enough. to_chars writes
  // no terminating zero, hence the string is built from both ends.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// 1500000000 gives 1.5. For a present-day Unix time a double resolves about a quarter of a
// microsecond, which is finer than these timestamps need.
std::string Seconds(int64_t ns) { return Number(static_cast<double>(ns) / 1e9); }

// ---- the exposition format ----

class Exposition {
 public:
  // Starts a metric family: its HELP and TYPE lines.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    // The help text goes out as it is, so it must hold no line break or backslash.
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // One sample; `labels` is the inside of the braces, already escaped (empty: no braces).
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
  }
  void Sample(std::string_view name, std::string_view labels, uint64_t value) {
    Sample(name, labels, std::to_string(value));
  }
  // A histogram's samples: cumulative buckets, +Inf, _sum and _count. The buckets are read once
  // and _count is their total, so a reader never sees the two disagree while runs end.
  template <size_t N>
  void HistogramSamples(const std::string& name, const std::string& labels, const std::array<double, N>& bounds,
                        const Histogram<N>& h) {
    const std::string sep = labels.empty() ? "" : ",";
    uint64_t cumulative = 0;
    // Runs one step past the bounds, so counts holds N + 1 entries, the last for values above
    // every bound. With bounds 1 and 5 and counts 2, 0, 3 the buckets read 2, 2 and, for +Inf, 5.
    for (size_t i = 0; i <= N; ++i) {
      cumulative += h.counts[i].load(std::memory_order_relaxed);
      const std::string le = i < N ? Number(bounds[i]) : "+Inf";
      Sample(name + "_bucket", labels + sep + "le=\"" + le + "\"", cumulative);
    }
    // Loaded apart from the buckets, so it may differ from them by runs that end in between.
    Sample(name + "_sum", labels, Seconds(h.sum_ns.load(std::memory_order_relaxed)));
    Sample(name + "_count", labels, cumulative);
  }
  // Moves the text out, so this is the last call on the object.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string LineLabels(const LineEntry& e, bool show_commands) {
  // Left without braces, since callers append further labels such as le or reason. The line number
  // keeps two lines that run the same program apart.
  std::string l = "line=\"" + std::to_string(e.number) + "\",program=\"" + EscapeLabelValue(e.program) + "\"";
  if (show_commands) l += ",command=\"" + EscapeLabelValue(e.command) + "\"";
  return l;
}

// ---- the page ----

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// "Tue 2024-03-05 07:10:00 CET", or "-" for the zero moment.
std::string PageMoment(const utils::Time& t) {
  if (t.IsZero()) return "-";
  return std::string(kWeekdays[t.Weekday()]) + " " + utils::DateTimeString(t) + " " + t.ZoneAbbreviation();
}

// How the line's last run ended, for people.
std::string ResultText(const LineStats& s) {
  // What the number means depends on last_result: an exit status after kExited, a signal number
  // after kSignaled, nothing in the other two cases.
  const int32_t status = s.last_status.load();
  std::string text;
  switch (static_cast<RunResult>(s.last_result.load())) {
    case RunResult::kNone: text = "-"; break;
    case RunResult::kExited: text = "exit " + std::to_string(status); break;
    case RunResult::kSignaled: text = SignalText(status); break;
    case RunResult::kStartFailed: text = "could not start"; break;
  }
  // Added to the last result instead of replacing it: a line whose previous run succeeded and that
  // has two children now reads "exit 0, 2 running".
  const int32_t running = s.running.load();
  if (running > 0) text += ", " + std::to_string(running) + " running";
  return text;
}

}  // namespace

namespace {
// `s` with each code point handed to `map(rune, its bytes, out)`; invalid UTF-8 arrives as
// kRuneError.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  // Advances by the bytes decoded, not by one, so a character of several bytes reaches map once.
  // The loop ends only because DecodeRune reports at least one byte.
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = utils::DecodeRune(s, i, &r);
    map(r, s.substr(i, n), out);
    i += n;
  }
  return out;
}
}  // namespace

// Escapes backslash, double quote and line feed, the three characters the exposition format
// reserves inside a label value. Invalid bytes are replaced by the encoding of kRuneError, because
// the format is UTF-8 and one stray byte could make a reader refuse the whole answer.
std::string EscapeLabelValue(std::string_view s) {
  return MapRunes(s, [](char32_t r, std::string_view bytes, std::string& out) {
    switch (r) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default:
        if (r == utils::kRuneError) {
          utils::AppendRune(out, utils::kRuneError);
        } else {
          out.append(bytes);
        }
    }
  });
}

// Works in a single pass over the input, so the ampersand of a replacement is not itself escaped
// again. Both kinds of quote are covered, which lets the result stand in a quoted attribute as
// well as in text.
std::string EscapeHtml(std::string_view s) {
  return MapRunes(s, [](char32_t r, std::string_view bytes, std::string& out) {
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control characters other than tab and line feed are replaced and not dropped, so the
        // reader sees that something stood there. Carriage return falls under this too.
        if (r == utils::kRuneError || (r < 0x20 && r != '\t' && r != '\n') || r == 0x7f) {
          utils::AppendRune(out, utils::kRuneError);
        } else {
          out.append(bytes);
        }
    }
  });
}

std::string ShortSpan(int64_t seconds) {
  // A launch whose moment has just passed gives a negative span and shows as "0s".
  if (seconds < 0) seconds = 0;
  // 93784 s splits into 1 day, 2 h, 3 min and 4 s. At most the largest unit and the one right
  // below it are shown, so that reads "1 day 2h", while 3605 s reads "1h", its 5 seconds left out.
  const int64_t days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60, secs = seconds % 60;
  auto part = [](int64_t n, const char* unit) { return std::to_string(n) + unit; };
  if (days > 0) {
    std::string out = part(days, days == 1 ? " day" : " days");
    return hours > 0 ? out + " " + part(hours, "h") : out;
  }
  if (hours > 0) return minutes > 0 ? part(hours, "h") + " " + part(minutes, "min") : part(hours, "h");
  if (minutes > 0) return secs > 0 ? part(minutes, "min") + " " + part(secs, "s") : part(minutes, "min");
  return part(secs, "s");
}

std::string StatusSummary(const LineTable* table, const utils::Time& now) {
  // Different from a loaded table without lines, which reads "0 schedules, no launch ahead".
  if (table == nullptr) return "no configuration loaded";
  utils::Time next;
  for (const LineEntry& e : table->lines) {
    const utils::Time t = NextLaunch(e);
    // Zero means no launch on both sides: as t it is passed over, as next it gives way to the
    // first real moment.
    if (!t.IsZero() && (next.IsZero() || t.Before(next))) next = t;
  }
  // Schedules may answer in a zone of their own; the earliest moment is converted to the zone of
  // now before it is printed.
  return ScheduleSummary(table->lines.size(), next.IsZero() ? next : next.In(now.Loc()));
}

std::string ScheduleSummary(size_t count, const utils::Time& next) {
  std::string out = std::to_string(count) + (count == 1 ? " schedule, " : " schedules, ");
  if (next.IsZero()) return out + "no launch ahead";
  return out + "next launch at " + utils::DateTimeString(next);
}

std::string RenderMetrics(const DaemonState& state, const StatusContext& ctx) {
  // Must live until the function returns: lines below refers into the table it holds.
  const std::shared_ptr<const LineTable> table = state.table.Get();
  const DaemonStats& d = state.stats;
  static const std::vector<LineEntry> kNoLines;
  // Both alternatives are lvalues of the same const type, so this binds without copying the table.
  // Without a table the per-line families still print their HELP and TYPE lines, with no samples
  // under them.
  const std::vector<LineEntry>& lines = table ? table->lines : kNoLines;
  Exposition x;

  x.Family("jobrunner_build_info", "gauge", "The running program's version; always 1.");
  x.Sample("jobrunner_build_info", "version=\"" + EscapeLabelValue(ctx.build.version) + "\"", uint64_t{1});
  x.Family("jobrunner_schedules_loaded", "gauge", "Schedules of the configuration in force.");
  x.Sample("jobrunner_schedules_loaded", "", static_cast<uint64_t>(lines.size()));
  x.Family("jobrunner_config_lines_refused", "gauge", "Lines of the configuration in force that did not become schedules.");
  x.Sample("jobrunner_config_lines_refused", "", static_cast<uint64_t>(table ? table->refused : 0));
  x.Family("jobrunner_config_loads_total", "counter", "Configuration loads that succeeded.");
  x.Sample("jobrunner_config_loads_total", "", d.loads.load());
  x.Family("jobrunner_config_load_failures_total", "counter",
           "Looks at a changed configuration file that could not load it.");
  x.Sample("jobrunner_config_load_failures_total", "", d.failed_loads.load());
  // Zero means that no load has happened yet; the family is then left out, since a sample of 0
  // would read as a load in 1970.
  if (const int64_t t = d.last_load_unix_ns.load(); t > 0) {
    x.Family("jobrunner_config_last_load_timestamp_seconds", "gauge", "When the configuration in force was loaded.");
    x.Sample("jobrunner_config_last_load_timestamp_seconds", "", Seconds(t));
  }
  if (const int64_t t = d.heartbeat_unix_ns.load(); t > 0) {
    x.Family("jobrunner_heartbeat_timestamp_seconds", "gauge", "When the scheduler's loop last ran the heartbeat.");
    x.Sample("jobrunner_heartbeat_timestamp_seconds", "", Seconds(t));
  }
  // This callback and the next two are optional: where one is not set, its family is absent
  // instead of showing a misleading 0.
  if (state.running_children) {
    x.Family("jobrunner_children_running", "gauge", "Children of launches running now.");
    x.Sample("jobrunner_children_running", "", static_cast<uint64_t>(state.running_children()));
  }
  if (state.deferred_firings) {
    x.Family("jobrunner_firings_deferred", "gauge", "Firings the scheduler holds back, waiting to be handled.");
    x.Sample("jobrunner_firings_deferred", "", static_cast<uint64_t>(state.deferred_firings()));
  }
  if (state.orphans_reaped) {
    x.Family("jobrunner_orphans_reaped_total", "counter", "Adopted processes that were not launches, reaped.");
    x.Sample("jobrunner_orphans_reaped_total", "", state.orphans_reaped());
  }
  x.Family("jobrunner_launch_lateness_seconds", "histogram", "How long after its due second a launch started.");
  x.HistogramSamples("jobrunner_launch_lateness_seconds", "", kLatenessBuckets, d.lateness);

  // Built once because every per-line family repeats them. The order must stay that of lines, as
  // per_line pairs the two by index.
  std::vector<std::string> labels;
  labels.reserve(lines.size());
  for (const LineEntry& e : lines) labels.push_back(LineLabels(e, ctx.show_commands));

  // Each per-line family with all its lines, as the format requires.
  auto per_line = [&](const char* name, const char* type, const char* help, auto value) {
    x.Family(name, type, help);
    for (size_t i = 0; i < lines.size(); ++i) value(name, labels[i], StatsOf(lines[i]));
  };
  per_line("jobrunner_launches_total", "counter", "Children started for the line.",
           [&](const char* n, const std::string& l, const LineStats& s) { x.Sample(n, l, s.launches.load()); });
  per_line("jobrunner_launch_failures_total", "counter",
           "Launches of the line that failed: a non-zero exit status, a signal, or no child started.",
           [&](const char* n, const std::string& l, const LineStats& s) {
             // Each kind of failure has its own counter, so the sum over reason is the line's
             // total.
             x.Sample(n, l + ",reason=\"exit_status\"", s.exit_failures.load());
             x.Sample(n, l + ",reason=\"signal\"", s.signal_failures.load());
             x.Sample(n, l + ",reason=\"start\"", s.start_failures.load());
           });
  per_line("jobrunner_firings_skipped_total", "counter", "Firings of the line not launched because a run was still going.",
           [&](const char* n, const std::string& l, const LineStats& s) { x.Sample(n, l, s.skipped.load()); });
  per_line("jobrunner_line_children_running", "gauge", "Children of the line running now.",
           [&](const char* n, const std::string& l, const LineStats& s) {
             // Clamped before the cast: -1 as an unsigned 64-bit number would show as
             // 18446744073709551615.
             x.Sample(n, l, static_cast<uint64_t>(std::max<int32_t>(0, s.running.load())));
           });
  per_line("jobrunner_line_last_start_timestamp_seconds", "gauge", "When the line's last child started.",
           [&](const char* n, const std::string& l, const LineStats& s) {
             // A line that has not started yet gets no sample, the same rule as for the last load.
             if (const int64_t t = s.last_start_unix_ns.load(); t > 0) x.Sample(n, l, Seconds(t));
           });
  per_line("jobrunner_line_last_end_timestamp_seconds", "gauge", "When the line's last run ended.",
           [&](const char* n, const std::string& l, const LineStats& s) {
             if (const int64_t t = s.last_end_unix_ns.load(); t > 0) x.Sample(n, l, Seconds(t));
           });
  per_line("jobrunner_line_last_exit_status", "gauge", "The exit status of the line's last run, if it exited.",
           [&](const char* n, const std::string& l, const LineStats& s) {
             // Written only for a run that exited, and its counterpart below only for one ended by
             // a signal, so once the last result changes kind the old sample disappears instead of
             // going stale.
             if (static_cast<RunResult>(s.last_result.load()) == RunResult::kExited) {
               x.Sample(n, l, std::to_string(s.last_status.load()));
             }
           });
  per_line("jobrunner_line_last_signal", "gauge", "The signal that ended the line's last run, if one did.",
           [&](const char* n, const std::string& l, const LineStats& s) {
             if (static_cast<RunResult>(s.last_result.load()) == RunResult::kSignaled) {
               x.Sample(n, l, std::to_string(s.last_status.load()));
             }
           });
  per_line("jobrunner_run_duration_seconds", "histogram", "How long the line's runs took, start to reaping.",
           [&](const char* n, const std::string& l, const LineStats& s) {
             // Costs each line one sample per bound and three more: +Inf, the sum and the count.
             x.HistogramSamples(n, l, kDurationBuckets, s.durations);
           });
  return x.Take();
}

HealthReport RenderHealth(const DaemonState& state, const utils::Time& now) {
  std::vector<std::string> reasons;
  const int64_t beat = state.stats.heartbeat_unix_ns.load();
  if (beat == 0) {
    reasons.push_back("the scheduler's loop has not turned yet");
  } else {
    const int64_t age_ns = now.UnixNano() - beat;
    // Compared in nanoseconds and strictly: an age exactly at the limit still passes, and so does
    // a heartbeat slightly later than now, whose age is negative. The text below drops the
    // fraction of a second.
    if (age_ns > kHeartbeatPeriodSeconds * kHeartbeatsMissedForUnhealthy * kNsPerSecond) {
      reasons.push_back("the scheduler's loop has not turned for " + std::to_string(age_ns / kNsPerSecond) + " s");
    }
  }
  // Asks whether a load has ever succeeded. A later reload that fails does not by itself make the
  // daemon unhealthy while loaded_once stays set.
  if (!state.stats.loaded_once.load()) {
    const std::shared_ptr<const std::string> why = state.stats.last_failure.Get();
    reasons.push_back(why && !why->empty() ? "no configuration loaded yet: " + *why : "no configuration loaded yet");
  }
  if (reasons.empty()) return {200, "ok\n"};
  HealthReport r{503, ""};
  // Both checks can fail together, so each reason gets a line of its own.
  for (const std::string& why : reasons) r.text += why + "\n";
  return r;
}

std::string RenderJobs(const DaemonState& state, const StatusContext& ctx) {
  const std::shared_ptr<const LineTable> table = state.table.Get();
  std::string out = "[";
  if (table) {
    bool first = true;
    for (const LineEntry& e : table->lines) {
      const LineStats& s = StatsOf(e);
      // The separator goes before each object but the first, so no comma trails. first also
      // decides the closing line break: with no lines the answer is "[]".
      out += first ? "\n" : ",\n";
      first = false;
      out += "{\"line\":" + std::to_string(e.number);
      out += ",\"expression\":" + utils::JsonString(e.expression);
      out += ",\"program\":" + utils::JsonString(e.program);
      if (ctx.show_commands) out += ",\"command\":" + utils::JsonString(e.command);
      const utils::Time next = NextLaunch(e);
      // Without a launch ahead this is a bare null, not a quoted string, so a client can test for
      // it.
      out += ",\"next_launch\":" + (next.IsZero() ? "null" : "\"" + Rfc3339(next.In(ctx.now.Loc())) + "\"");
      const int64_t last = s.last_start_unix_ns.load();
      out += ",\"last_launch\":" + (last > 0 ? "\"" + Rfc3339(FromUnixNs(last, ctx.now.Loc()), 3) + "\"" : "null");
      const int32_t status = s.last_status.load();
      // exit_status and signal appear only beside the result they belong to; a client must look at
      // last_result before it reads either.
      switch (static_cast<RunResult>(s.last_result.load())) {
        case RunResult::kNone: out += ",\"last_result\":\"none\""; break;
        case RunResult::kExited: out += ",\"last_result\":\"exited\",\"exit_status\":" + std::to_string(status); break;
        case RunResult::kSignaled: out += ",\"last_result\":\"signaled\",\"signal\":" + std::to_string(status); break;
        case RunResult::kStartFailed: out += ",\"last_result\":\"start_failed\""; break;
      }
      out += ",\"running\":" + std::to_string(std::max<int32_t>(0, s.running.load())) + "}";
    }
    if (!first) out += "\n";
  }
  return out + "]\n";
}

std::string RenderPage(const DaemonState& state, const StatusContext& ctx) {
  const std::shared_ptr<const LineTable> table = state.table.Get();
  struct Row {
    utils::Time next;
    // Points into the table held above, so the rows can be sorted without moving or copying
    // entries.
    const LineEntry* entry;
  };
  std::vector<Row> rows;
  if (table) {
    for (const LineEntry& e : table->lines) rows.push_back({NextLaunch(e).In(ctx.now.Loc()), &e});
  }
  // Soonest first, as list-timers orders; lines with no launch ahead last, in file order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    // When exactly one moment is zero, the other row goes first. Two zero moments compare as
    // equal, and the stable sort then keeps them in file order.
    if (a.next.IsZero() != b.next.IsZero()) return b.next.IsZero();
    return a.next.Before(b.next);
  });

  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"10\"><title>jobrunner</title>\n"
      "<style>body{font-family:monospace;margin:1em}table{border-collapse:collapse}"
      "th,td{text-align:left;padding:0 1.5em 0 0;white-space:nowrap}th{border-bottom:1px solid}"
      ".bad{font-weight:bold}</style></head>\n<body>\n<h1>jobrunner</h1>\n";
  // The table may be null here; StatusSummary has a text for that.
  out += "<p id=\"summary\">" + EscapeHtml(StatusSummary(table.get(), ctx.now));
  if (state.running_children) out += "; " + std::to_string(state.running_children()) + " running";
  out += "; version " + EscapeHtml(ctx.build.version) + "; shown at " + EscapeHtml(PageMoment(ctx.now)) + "</p>\n";
  const HealthReport health = RenderHealth(state, ctx.now);
  // The health text holds one line per reason; inside a paragraph the browser shows those line
  // breaks as spaces.
  if (health.status != 200) out += "<p id=\"health\" class=\"bad\">" + EscapeHtml(health.text) + "</p>\n";
  out += "<table id=\"jobs\">\n<thead><tr><th>NEXT</th><th>LEFT</th><th>LAST</th><th>RESULT</th><th>LINE</th></tr></thead>\n<tbody>\n";
  for (const Row& row : rows) {
    const LineEntry& e = *row.entry;
    const LineStats& s = StatsOf(e);
    const int64_t last = s.last_start_unix_ns.load();
    // Whole seconds, rounded toward zero: a launch 89.9 s ahead counts as 89 and reads "1min 29s".
    const std::string left = row.next.IsZero() ? "-" : ShortSpan(row.next.Sub(ctx.now).count() / kNsPerSecond);
    // Each cell is escaped as a whole after it is put together, so a command with angle brackets
    // or an ampersand shows as written and cannot break the table.
    out += "<tr><td>" + EscapeHtml(PageMoment(row.next)) + "</td><td>" + EscapeHtml(left) + "</td><td>" +
           EscapeHtml(last > 0 ? PageMoment(FromUnixNs(last, ctx.now.Loc())) : "-") + "</td><td>" +
           EscapeHtml(ResultText(s)) + "</td><td>" +
           EscapeHtml(std::to_string(e.number) + " " + (ctx.show_commands ? e.command : e.program)) + "</td></tr>\n";
  }
  out += "</tbody></table>\n";
  // Shown only when something was refused, and needed because such lines have no row above.
  if (table && table->refused > 0) {
    out += "<p id=\"refused\">" + std::to_string(table->refused) + " line(s) of the file did not become schedules.</p>\n";
  }
  return out + "</body></html>\n";
}

}  // namespace jobrunner
