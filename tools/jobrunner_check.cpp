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
// A line that becomes a schedule but whose every launch the system would refuse (a NUL byte in a
// word, an argument or a whole argument list too long to start a program with) is reported as an
// error. Lines whose meaning is likely not the one intended get warnings: a program that is not
// found, a carriage return inside a line, a pasted crontab line (five fields, a user field, a
// step without a start), a "*" in the day of month, and a month, day of week or year, which never
// affect when a line fires. Warnings do not change the exit status.
//
// A file the daemon would refuse because someone else could write it (its owner or mode) is
// reported in one line on standard error, with what to change, as the daemon would log it; so is
// one it would refuse for its size (more bytes or lines than the daemon loads), standard input
// included, after the records of the lines before the limit.
//
// Exit status: 0 when every non-empty line becomes a schedule that can launch, 1 when at least
// one does not or can never launch, or the file would be refused, 2 for a usage error or a file
// that cannot be read.
#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/daemon_config_load.h"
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

// The most launch seconds shown per line. A day of launches every second fits; more only costs
// memory and time (every record is built whole before it is written).
constexpr int kMaxLaunches = 100000;

constexpr const char* kUsage =
    "usage: jobrunner-check [--at \"YYYY-MM-DD hh:mm:ss[.fraction]\"] [-n N] [--json] [--] CONFIG\n"
    "       jobrunner-check -h|--help | -V|--version\n"
    "  CONFIG  configuration file, or - for standard input\n"
    "  --at    local moment at which the file is taken to be loaded (default: now)\n"
    "  -n      launch seconds shown per schedule (default: 5; 0 to 100000)\n"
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

// A count of launches: decimal digits only, at most kMaxLaunches.
bool ParseCount(std::string_view text, int* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int32_t v = utils::StrToIntDef(text, -1);
  if (v < 0 || v > kMaxLaunches) return false;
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
      if (!ParseCount(value, &opts->launches)) {
        return utils::Sprintf("invalid -n count \"%s\" (0 to %d)", std::string(value), kMaxLaunches);
      }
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
  bool failed = false;       // the line does not become a schedule
  bool never_launches = false;  // it does, but the system refuses every launch of it
  std::string error;         // failed: the daemon's log message for the line; never_launches: why
  std::vector<std::string> words;
  bool program_found = false;
  std::string program;       // absolute path when found
  std::string program_error; // why the launch would not find the program
  std::vector<std::string> warnings;  // besides a program not found, in the order shown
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

// Why the system refuses to start a program from file `file` with `words` as its argument list
// and this process's environment; empty when it does not. A word holding a NUL byte would be cut
// there, so the launch itself refuses it. Otherwise the system copies the file name, every word
// and every environment string, each with its terminating NUL, and one pointer per word and
// environment string, onto the new program's stack: it refuses a single string longer than 32
// pages and a whole that takes more than sysconf(_SC_ARG_MAX) bytes. The daemon's environment
// is not this one; the difference matters only for lists within a few kilobytes of the limit.
std::string LaunchRefusal(const std::vector<std::string>& words, const std::string& file) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].find('\0') != std::string::npos) {
      return utils::Sprintf("word %d holds a NUL byte, which would cut the argument short, so no launch starts it",
                            static_cast<int64_t>(i + 1));
    }
  }
  const long page = sysconf(_SC_PAGESIZE);
  const long arg_max = sysconf(_SC_ARG_MAX);
  const std::string too_long = file.empty() ? "" : " (each launch: exec: " + utils::Quote(file) + ": " + strerror(E2BIG) + ")";
  if (page > 0) {
    const size_t max_string = static_cast<size_t>(page) * 32;  // with its NUL
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i].size() + 1 > max_string) {
        return utils::Sprintf("word %d is %d bytes long, and the system takes at most %d in one argument%s",
                              static_cast<int64_t>(i + 1), static_cast<int64_t>(words[i].size()),
                              static_cast<int64_t>(max_string - 1), too_long);
      }
    }
  }
  if (arg_max > 0) {
    size_t total = (file.empty() && !words.empty() ? words[0].size() : file.size()) + 1;
    size_t strings = 0;
    for (const std::string& w : words) total += w.size() + 1;
    for (char** e = environ; *e != nullptr; ++e, ++strings) total += std::strlen(*e) + 1;
    total += (words.size() + strings) * sizeof(char*);
    if (total > static_cast<size_t>(arg_max)) {
      return utils::Sprintf(
          "the file name, the %d words and the %d environment strings take %d bytes with their pointers, and the "
          "system takes at most %d to start a program%s",
          static_cast<int64_t>(words.size()), static_cast<int64_t>(strings), static_cast<int64_t>(total),
          static_cast<int64_t>(arg_max), too_long);
    }
  }
  return "";
}

// The blank-separated items of `text` (blanks and tabs; empty items skipped), at most `limit`.
std::vector<std::string_view> Items(std::string_view text, size_t limit) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (out.size() < limit) {
    pos = text.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// One field of a classic five-field crontab line: its bounds and, for month and day of week,
// the three-letter names it takes (name i stands for value min + i).
struct CrontabField {
  int min;
  int max;
  std::vector<std::string_view> names;
};

const std::array<CrontabField, 5>& CrontabFields() {
  static const std::array<CrontabField, 5> fields = {{
      {0, 59, {}},  // minute
      {0, 23, {}},  // hour
      {1, 31, {}},  // day of month
      {1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}},
      {0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}},  // 0 and 7 are Sunday
  }};
  return fields;
}

// Whether `value` is a number within the field's bounds or one of its names.
bool CrontabValue(std::string_view value, const CrontabField& f) {
  if (AllDigits(value)) {
    if (value.size() > 2) return false;
    int v = utils::StrToIntDef(value, -1);
    return v >= f.min && v <= f.max;
  }
  if (value.size() != 3) return false;
  std::string lower;
  for (char ch : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string_view name : f.names) {
    if (lower == name) return true;
  }
  return false;
}

// Whether `item` is valid as field `f` of a classic crontab line: a comma list of "*" or a value
// or a range "a-b", each with an optional step "/n".
bool CrontabItem(std::string_view item, const CrontabField& f) {
  if (item.empty()) return false;
  for (;;) {
    size_t comma = item.find(',');
    std::string_view part = item.substr(0, comma);
    std::string_view range = part;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      range = part.substr(0, slash);
      std::string_view step = part.substr(slash + 1);
      if (!AllDigits(step) || utils::StrToIntDef(step, 0) < 1) return false;
    }
    if (range != "*") {
      size_t dash = range.find('-');
      if (!CrontabValue(range.substr(0, dash), f)) return false;
      if (dash != std::string_view::npos && !CrontabValue(range.substr(dash + 1), f)) return false;
    }
    if (comma == std::string_view::npos) return true;
    item.remove_prefix(comma + 1);
  }
}

// Whether `name` names a user of this system.
bool IsUserName(std::string_view name) {
  std::string n(name);
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  return ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

// The expression that a crontab line's five fields `c` ask for in this language, or empty when
// it has no plain equivalent: a seconds field of 0 in front, a step "*/n" written "0/n". Only the
// forms that fire at the same moments here: a field here is moved to its next allowed value
// without resetting the fields below it, and a "*" before the trailing ones is a single value,
// so a minute other than one number goes only with every hour of every day, a day of month only
// with one minute and one hour; the month and day of week must ask for nothing (they never
// restrict a line here).
std::string CrontabEquivalent(const std::vector<std::string_view>& c, const utils::Time& at) {
  auto plain = [](std::string_view f) {  // a number, a list or a range
    return !f.empty() && f.find_first_not_of("0123456789,-") == std::string_view::npos;
  };
  auto stepped = [](std::string_view f) { return f.starts_with("*/"); };
  std::string_view minute = c[0], hour = c[1], day = c[2];
  if (c[3] != "*" || c[4] != "*") return "";
  if (day != "*" && !(AllDigits(day) && AllDigits(minute) && AllDigits(hour))) return "";
  if (hour != "*" && !plain(hour) && !stepped(hour)) return "";
  if (!AllDigits(minute) && !(hour == "*" && day == "*" && (minute == "*" || plain(minute) || stepped(minute)))) {
    return "";
  }
  std::string text = "0";
  for (std::string_view f : c) {
    std::string field(f);
    if (stepped(field)) field.replace(0, 1, "0");
    text += " " + field;
  }
  // Only what the daemon itself takes whole.
  if (utils::SplitCronExp(text + " x", at.Day()).expression != text) return "";
  utils::CronExp exp;
  if (exp.ParseTextEx(text, utils::CronParseReference(at))) return "";
  return text;
}

// Warnings for a line that looks like a pasted crontab line, which means something else here.
void CrontabWarnings(const LineReport& r, const Options& opts, std::vector<std::string>* out) {
  const size_t fields = Items(r.expression, 8).size();
  std::vector<std::string_view> cut = Items(r.command, 1);
  const std::string_view first = cut.empty() ? std::string_view() : cut[0];
  const std::string here = r.expression.empty()
                               ? std::string("the line has no expression")
                               : "the expression is " + utils::Quote(r.expression) + " and the program " +
                                     utils::Quote(r.words.empty() ? first : std::string_view(r.words[0]));

  // A step over every value: the language wants its start.
  if (first.starts_with("*/") && AllDigits(first.substr(2))) {
    out->push_back(utils::Quote(first) + " is a step without a start, which is not valid here, so " +
                   (r.expression.empty() ? std::string("the line has no expression")
                                         : "the expression ends before it and it becomes the program") +
                   "; for a step of " + std::string(first.substr(2)) + " from 0 write " +
                   utils::Quote("0/" + std::string(first.substr(2))));
  }

  // Five crontab fields and then a command, which the cut does not read as a sixth field.
  std::vector<std::string_view> items = Items(r.text, 7);
  if (items.size() < 6 || fields > 5) return;
  for (size_t i = 0; i < 5; ++i) {
    if (!CrontabItem(items[i], CrontabFields()[i])) return;
  }
  std::string w = "looks like a crontab line with five fields (minute hour day-of-month month day-of-week), but "
                  "here the fields are second minute hour day-of-month month day-of-week year: " + here;
  std::vector<std::string_view> five(items.begin(), items.begin() + 5);
  if (std::string eq = CrontabEquivalent(five, opts.at); !eq.empty()) {
    w += "; for the crontab meaning write the expression " + utils::Quote(eq);
  }
  // A system crontab names the user to run as before the command.
  if (items.size() >= 7 && IsUserName(items[5]) && utils::LookPath(items[5]).second) {
    w += "; " + utils::Quote(items[5]) +
         " looks like the user field of a system crontab, which this daemon does not have: commands run as "
         "the daemon's user";
  }
  out->push_back(w);
}

// Warnings for fields that do not do here what they seem to: a "*" in the day of month (the day of
// loading, so the line fires on one day a month) and the month, day of week and year, which
// never affect when a line fires.
void FieldWarnings(const LineReport& r, const utils::CronExp& exp, std::vector<std::string>* out) {
  std::vector<std::string_view> items = Items(r.expression, 7);
  if (items.size() > 3 && !exp.dayofmonth.empty() && items[3].find('*') != std::string_view::npos) {
    if (items[3] == "*") {
      out->push_back("the day of month \"*\" stands for the day of loading here, " + exp.dayofmonth +
                     ", so the line fires on that day of the month only");
    } else {
      out->push_back("the day of month " + utils::Quote(items[3]) + " is read as " + utils::Quote(exp.dayofmonth) +
                     ": a \"*\" stands for the day of loading here");
    }
  }
  const char* const names[] = {"the month", "the day of week", "the year"};
  std::vector<std::string> ignored;
  for (size_t i = 4; i < items.size(); ++i) {
    if (items[i] != "*") ignored.push_back(std::string(names[i - 4]) + " " + utils::Quote(items[i]));
  }
  if (ignored.empty()) return;
  std::string list;
  for (size_t i = 0; i < ignored.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == ignored.size() ? " and " : ", ") + ignored[i];
  }
  out->push_back(list + (ignored.size() == 1 ? " does" : " do") + " not affect when the line fires");
}

// A carriage return the line reader left in the line: only one right before a line feed ends a line.
void CarriageReturnWarning(const LineReport& r, std::vector<std::string>* out) {
  size_t cr = r.text.find('\r');
  if (cr == std::string::npos) return;
  if (cr + 1 < r.text.size()) {
    out->push_back("the line holds a carriage return with text after it: lines end at line feeds only, so a file "
                   "with carriage-return line ends is read as one line and its other lines never become schedules");
  } else {
    out->push_back("the line ends in a carriage return that no line feed follows: it stays part of the command");
  }
}

LineReport CheckLine(int64_t line_no, std::string_view bytes, const Options& opts) {
  LineReport r;
  r.line = line_no;
  r.text = std::string(bytes);
  utils::CronLineParts parts = utils::SplitCronExp(r.text, opts.at.Day());
  r.expression = parts.expression;
  r.command = parts.command;
  CarriageReturnWarning(r, &r.warnings);
  if (parts.expression.empty() || parts.command.empty()) {
    r.failed = true;
    r.error = utils::Sprintf(utils::kCronLineCutFailed, r.text);
    CrontabWarnings(r, opts, &r.warnings);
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
  if (std::string why = LaunchRefusal(cmd.args, cmd.path); !why.empty()) {
    r.never_launches = true;
    r.error = "every launch will fail: " + why;
  }
  CrontabWarnings(r, opts, &r.warnings);
  FieldWarnings(r, exp, &r.warnings);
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

std::string ProgramWarning(const LineReport& r) {
  return "program not found, every launch will fail: " + r.program_error;
}

std::string JsonRecord(const LineReport& r) {
  std::string out = "{\"line\":" + utils::ToJSONValString(utils::Value(r.line));
  out += ",\"text\":" + JsonString(r.text);
  out += ",\"expression\":" + JsonString(r.expression);
  out += ",\"command\":" + JsonString(r.command);
  out += ",\"error\":" + (r.error.empty() ? utils::ToJSONValString(utils::Value()) : JsonString(r.error));
  out += ",\"words\":[";
  // Appended piece by piece: GCC 12 warns, falsely, of overlapping copies in `"," + std::string`.
  for (size_t i = 0; i < r.words.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonString(r.words[i]);
  }
  out += "],\"program\":" + (r.program_found ? JsonString(r.program) : utils::ToJSONValString(utils::Value()));
  out += ",\"next\":[";
  for (size_t i = 0; i < r.next.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonString(utils::DateTimeString(r.next[i]));
  }
  out += "],\"warnings\":[";
  std::vector<std::string> warnings = r.warnings;
  if (!r.failed && !r.program_found) warnings.insert(warnings.begin(), ProgramWarning(r));
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonString(warnings[i]);
  }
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
    for (const std::string& w : r.warnings) out += row("warning", w);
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
    out += row("warning", ProgramWarning(r));
  }
  if (r.never_launches) out += row("error", r.error);
  for (const std::string& w : r.warnings) out += row("warning", w);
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
  int64_t never_launch = 0;
  // `number` counts from 1, the empty lines included; only non-empty lines come here.
  auto check = [&](int64_t number, std::string_view bytes) {
    LineReport r = CheckLine(number, bytes, opts);
    ++lines;
    if (r.failed) ++failed;
    if (r.never_launches) ++never_launch;
    if (opts.json) {
      Write(JsonRecord(r));
    } else {
      if (lines > 1) Write("\n");
      Write(HumanRecord(r));
    }
  };
  utils::TrustedRead read;
  if (opts.config == "-") {
    // Standard input has no owner or mode the daemon would look at, but the daemon's limits on a
    // file's size still say whether it could be loaded.
    bool over = false;
    bool too_many = false;
    std::tie(read.count, read.err) = utils::ReadPerLine(
        STDIN_FILENO,
        [&](int64_t n, std::string_view bytes) {
          if (n >= jobrunner::kMaxConfigLines) {
            too_many = true;
            return false;
          }
          if (!bytes.empty()) check(n + 1, bytes);
          return true;
        },
        jobrunner::kMaxConfigBytes, &over);
    if (over) {
      read.too_large = utils::Error(
          utils::Sprintf("standard input holds more than the limit of %d bytes", jobrunner::kMaxConfigBytes));
    } else if (too_many) {
      read.too_large =
          utils::Error(utils::Sprintf("standard input has more than %d lines", jobrunner::kMaxConfigLines));
    }
  } else {
    read = jobrunner::ReadConfigLines(opts.config, check);
  }
  std::fflush(stdout);
  if (read.refused) {
    std::fprintf(stderr, "jobrunner-check: the daemon would refuse this file: %s\n", read.refused.message().c_str());
    return 1;
  }
  if (read.too_large) {
    std::fprintf(stderr, "jobrunner-check: the daemon would refuse this file: %s\n",
                 read.too_large.message().c_str());
    return 1;
  }
  if (const utils::Error& err = read.err) {
    std::fprintf(stderr, "jobrunner-check: cannot read %s: %s\n", opts.config.c_str(), err.message().c_str());
    return 2;
  }
  if (!opts.json) {
    if (lines > 0) Write("\n");
    std::string never = never_launch > 0 ? utils::Sprintf(" (%d of them can never launch)", never_launch) : "";
    Write(utils::Sprintf("%d non-empty lines: %d become schedules%s, %d fail (loaded at %s)\n", lines,
                         lines - failed, never, failed, utils::DateTimeString3(opts.at)));
    std::fflush(stdout);
  }
  return failed > 0 || never_launch > 0 ? 1 : 0;
}
