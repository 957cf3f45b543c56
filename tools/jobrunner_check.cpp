// jobrunner-check: shows what the daemon would make of a configuration file, without running
// anything.
//
//   jobrunner-check [--at "YYYY-MM-DD hh:mm:ss[.fraction]"] [-n N] [--json] [--] CONFIG
//   jobrunner-check -h|--help | -V|--version
//
// CONFIG is read exactly as the daemon reads it (same line reader; "-" is standard input). For
// every non-empty line the report gives the cut into expression and command, the error the
// daemon would log for the line, the command's word list, the program file it resolves to, and
// the next N seconds at which the daemon would launch the command if the file were loaded at
// the moment given by --at (local time; default now). Every rule comes from the library
// functions the daemon itself calls; this file only arranges their results.
//
// A file the daemon would refuse because someone else could write it (its owner or mode) is
// reported in one line on standard error, with what to change, as the daemon would log it.
//
// Exit status: 0 when every non-empty line becomes a schedule, 1 when at least one does not or
// the file would be refused, 2 for a usage error or a file that cannot be read.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/utils_cron_exp.h"
#include "utils/utils_cron_load.h"
#include "utils/utils_error.h"
#include "utils/utils_execcmd.h"
#include "utils/utils_file.h"
#include "utils/utils_json_builder.h"
#include "utils/utils_strings.h"
#include "utils/utils_time.h"

#ifndef JOBRUNNER_VERSION
#define JOBRUNNER_VERSION "0.0.0"
#endif
#ifndef JOBRUNNER_BUILD_TIME
#define JOBRUNNER_BUILD_TIME "00000000000000"
#endif

namespace {

constexpr const char* kUsage =
    "usage: jobrunner-check [--at \"YYYY-MM-DD hh:mm:ss[.fraction]\"] [-n N] [--json] [--] CONFIG\n"
    "       jobrunner-check -h|--help | -V|--version\n"
    "  CONFIG  configuration file, or - for standard input\n"
    "  --at    local moment at which the file is taken to be loaded (default: now)\n"
    "  -n      launch seconds shown per schedule (default: 5; 0 allowed)\n"
    "  --json  one JSON object per non-empty line\n";

struct Options {
  utils::Time at;
  int launches = 5;
  bool json = false;
  std::string config;
};

// The local moment of an --at text, with or without a fraction of a second.
bool ParseAt(std::string_view text, utils::Time* out) {
  // StrToTimeDef answers a failure with its default; two different defaults tell a failure
  // apart from a text that names one of them.
  const utils::Time a = utils::Time::Unix(0, 0, utils::UTC);
  const utils::Time b = utils::Time::Unix(1, 0, utils::UTC);
  for (std::string_view layout : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%f"}) {
    utils::Time t1 = utils::StrToTimeDef(text, layout, utils::Local(), a);
    utils::Time t2 = utils::StrToTimeDef(text, layout, utils::Local(), b);
    if (t1 == t2) {
      *out = t1;
      return true;
    }
  }
  return false;
}

// A count of launches: decimal digits only, at most a 32-bit number.
bool ParseCount(std::string_view text, int* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int32_t v = utils::StrToIntDef(text, -1);
  if (v < 0) return false;
  *out = v;
  return true;
}

// Reads the command line into `opts`; on a usage error returns its text.
std::string ParseArgs(int argc, char** argv, Options* opts, bool* help, bool* version) {
  bool have_at = false;
  bool have_config = false;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (options_end || arg == "--") {
      if (!options_end) {
        options_end = true;
        continue;
      }
      if (have_config) return "more than one CONFIG given";
      opts->config = std::string(arg);
      have_config = true;
      continue;
    }
    std::string_view value;
    bool has_value = false;
    if (arg == "--at" || arg == "-n") {
      if (i + 1 >= argc) return std::string(arg) + " needs a value";
      value = argv[++i];
      has_value = true;
    } else if (arg.starts_with("--at=")) {
      value = arg.substr(5);
      arg = "--at";
      has_value = true;
    }
    if (arg == "-h" || arg == "--help") {
      *help = true;
      return "";
    } else if (arg == "-V" || arg == "--version") {
      *version = true;
      return "";
    } else if (arg == "--json") {
      opts->json = true;
    } else if (arg == "--at" && has_value) {
      if (!ParseAt(value, &opts->at)) return "invalid --at moment \"" + std::string(value) + "\"";
      have_at = true;
    } else if (arg == "-n" && has_value) {
      if (!ParseCount(value, &opts->launches)) return "invalid -n count \"" + std::string(value) + "\"";
    } else if (arg.size() > 1 && arg[0] == '-') {
      return "unknown option " + std::string(arg);
    } else {
      if (have_config) return "more than one CONFIG given";
      opts->config = std::string(arg);
      have_config = true;
    }
  }
  if (!have_config) return "CONFIG missing";
  if (!have_at) opts->at = utils::Now();
  return "";
}

// What the daemon makes of one non-empty line.
struct LineReport {
  int64_t line = 0;          // 1-based, empty lines counted
  std::string text;          // the line as the daemon sees it
  std::string expression;    // SplitCronExp's cut
  std::string command;
  bool failed = false;
  std::string error;         // the daemon's log message for the line when failed
  std::vector<std::string> words;
  bool program_found = false;
  std::string program;       // absolute path when found
  std::string program_error; // why the launch would not find the program
  std::vector<utils::Time> next;
};

// `path` made absolute against the working directory (the daemon's lookup may give a relative
// path, for a word with "/" or an empty PATH entry).
std::string Absolute(std::string path) {
  if (!path.empty() && path[0] == '/') return path;
  while (path.starts_with("./")) path.erase(0, 2);
  std::vector<char> buf(4096);
  if (getcwd(buf.data(), buf.size()) == nullptr) return path;
  std::string cwd(buf.data());
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + path;
}

LineReport CheckLine(int64_t line_no, std::string_view bytes, const Options& opts) {
  LineReport r;
  r.line = line_no;
  r.text = std::string(bytes);
  utils::CronLineParts parts = utils::SplitCronExp(r.text, opts.at.Day());
  r.expression = parts.expression;
  r.command = parts.command;
  if (parts.expression.empty() || parts.command.empty()) {
    r.failed = true;
    r.error = utils::Sprintf(utils::kCronLineCutFailed, r.text);
    return r;
  }
  // Parsed and armed as the daemon's scheduler parses and arms a line loaded at opts.at.
  utils::CronExp exp;
  if (utils::Error err = exp.ParseTextEx(parts.expression, utils::CronParseReference(opts.at))) {
    r.failed = true;
    r.error = utils::Sprintf(utils::kCronLineAddFailed, r.text, err.message());
    return r;
  }
  utils::Command cmd = utils::ExecCommand(parts.command);
  r.words = cmd.args;
  if (cmd.err) {
    r.program_error = cmd.err.message();
  } else {
    r.program_found = true;
    r.program = Absolute(cmd.path);
  }
  r.next = utils::CronLaunchSeconds(exp, opts.at, opts.launches);
  return r;
}

// A JSON string. EscapeJsonStrSimple escapes the seven usual characters; the other control
// characters, which JSON forbids raw in a string, are written as \u00XX here.
std::string JsonString(std::string_view s) {
  std::string escaped = utils::EscapeJsonStrSimple(s);
  std::string out = "\"";
  out.reserve(escaped.size() + 2);
  for (char ch : escaped) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", u);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string JsonRecord(const LineReport& r) {
  std::string out = "{\"line\":" + utils::ToJSONValString(utils::Value(r.line));
  out += ",\"text\":" + JsonString(r.text);
  out += ",\"expression\":" + JsonString(r.expression);
  out += ",\"command\":" + JsonString(r.command);
  out += ",\"error\":" + (r.failed ? JsonString(r.error) : utils::ToJSONValString(utils::Value()));
  out += ",\"words\":[";
  for (size_t i = 0; i < r.words.size(); ++i) out += (i ? "," : "") + JsonString(r.words[i]);
  out += "],\"program\":" + (r.program_found ? JsonString(r.program) : utils::ToJSONValString(utils::Value()));
  out += ",\"next\":[";
  for (size_t i = 0; i < r.next.size(); ++i) out += (i ? "," : "") + JsonString(utils::DateTimeString(r.next[i]));
  out += "]}\n";
  return out;
}

// The human form: a header line, then one labelled row per fact, labels in one column.
std::string HumanRecord(const LineReport& r) {
  auto row = [](std::string_view label, std::string_view value) {
    std::string s = "  ";
    s += label;
    s.append(label.size() < 12 ? 12 - label.size() : 1, ' ');
    s += value;
    s += '\n';
    return s;
  };
  std::string out = utils::Sprintf("line %d: %s\n", r.line, r.text);
  out += row("expression", r.expression.empty() ? "(none)" : r.expression);
  out += row("command", r.command.empty() ? "(none)" : r.command);
  if (r.failed) {
    out += row("error", r.error);
    return out;
  }
  // Quoted, so empty words and the quote characters kept in later words show.
  std::string words;
  for (const std::string& w : r.words) {
    if (!words.empty()) words += ' ';
    words += utils::Quote(w);
  }
  out += row("words", words.empty() ? "(none)" : words);
  if (r.program_found) {
    out += row("program", r.program);
  } else {
    out += row("warning", "program not found, every launch will fail: " + r.program_error);
  }
  for (size_t i = 0; i < r.next.size(); ++i) out += row(i == 0 ? "next" : "", utils::DateTimeString(r.next[i]));
  return out;
}

void Write(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  bool help = false;
  bool version = false;
  std::string usage_error = ParseArgs(argc, argv, &opts, &help, &version);
  if (help) {
    Write(kUsage);
    return 0;
  }
  if (version) {
    Write(utils::Sprintf("jobrunner-check %s (built %s)\n", JOBRUNNER_VERSION, JOBRUNNER_BUILD_TIME));
    return 0;
  }
  if (!usage_error.empty()) {
    std::fprintf(stderr, "jobrunner-check: %s\n%s", usage_error.c_str(), kUsage);
    return 2;
  }

  int64_t lines = 0;
  int64_t failed = 0;
  auto handler = [&](int64_t line_no, std::string_view bytes) {
    if (bytes.empty()) return true;  // skipped, but counted in the line numbers
    LineReport r = CheckLine(line_no + 1, bytes, opts);
    ++lines;
    if (r.failed) ++failed;
    if (opts.json) {
      Write(JsonRecord(r));
    } else {
      if (lines > 1) Write("\n");
      Write(HumanRecord(r));
    }
    return true;
  };
  // Standard input has no owner or mode the daemon would look at.
  utils::TrustedRead read;
  if (opts.config == "-") {
    std::tie(read.count, read.err) = utils::ReadPerLine(STDIN_FILENO, handler);
  } else {
    read = utils::ReadTrustedFileLine(opts.config, handler);
  }
  std::fflush(stdout);
  if (read.refused) {
    std::fprintf(stderr, "jobrunner-check: the daemon would refuse this file: %s\n", read.refused.message().c_str());
    return 1;
  }
  if (const utils::Error& err = read.err) {
    std::fprintf(stderr, "jobrunner-check: cannot read %s: %s\n", opts.config.c_str(), err.message().c_str());
    return 2;
  }
  if (!opts.json) {
    if (lines > 0) Write("\n");
    Write(utils::Sprintf("%d non-empty lines: %d become schedules, %d fail (loaded at %s)\n", lines, lines - failed,
                         failed, utils::DateTimeString3(opts.at)));
    std::fflush(stdout);
  }
  return failed > 0 ? 1 : 0;
}
