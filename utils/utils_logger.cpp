#include "utils/utils_logger.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "utils/utils_file.h"
#include "utils/utils_json_builder.h"
#include "utils/utils_strings.h"
#include "utils/utils_thread_annotations.h"

namespace utils {

namespace {

// Serialises the assembly and writing of lines across every DefaultLogger of the process.
constinit Mutex logMu;

constinit DefaultLogger defaultLogger;

constexpr std::string_view kDebug = "[debug]";
constexpr std::string_view kError = "[error]";
constexpr std::string_view kInfo = "[info]";
constexpr std::string_view kWarn = "[warn]";

// The last element of `file` with "/" as the only separator.
std::string_view SlashBase(std::string_view file) {
  if (file.empty()) return ".";
  while (!file.empty() && file.back() == '/') file.remove_suffix(1);
  if (file.empty()) return "/";
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return file;
}

// What one character of a message becomes in the log: `in` bytes of the message give `out`
// bytes of the line.
struct Unit {
  size_t in;
  size_t out;
};

// The unit starting at s[pos] (pos < s.size()).
Unit UnitAt(std::string_view s, size_t pos) {
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c == '\n' || c == '\r' || c == '\t') return {1, 2};
  if (c < 0x20 || c == 0x7f) return {1, 4};
  if (c < 0x80) return {1, 1};
  char32_t rune;
  size_t w = DecodeRune(s, pos, &rune);
  if (rune == kRuneError && w == 1) return {1, 4};  // not UTF-8: \xNN
  if (rune >= 0x80 && rune <= 0x9f) return {w, 4 * w};  // a C1 control: its bytes as \xNN
  return {w, w};
}

// Appends the unit at s[pos] as the log shows it.
void AppendUnit(std::string& out, std::string_view s, size_t pos, Unit u) {
  if (u.in == u.out) {
    out.append(s.substr(pos, u.in));
    return;
  }
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < u.in; ++i) {
      const unsigned char b = static_cast<unsigned char>(s[pos + i]);
      const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      out.append(esc, sizeof(esc));
    }
  }
}

// What stands for the `bytes` bytes of a message that were left out.
std::string CutMarker(size_t bytes) { return "…[省略" + std::to_string(bytes) + "字节]…"; }

// The length of the header "YYYY/MM/DD hh:mm:ss ".
constexpr size_t kHeaderSize = 20;
// The least room a message gets, so that a long caller tag cannot leave nothing of it.
constexpr size_t kMinMessageRoom = 256;

// `message` escaped and bounded for a line with the caller tag `tag` and the level tag `level`.
// Done by the calling thread before it takes the lock: a long message costs its own thread only.
std::string LineMessage(std::string_view level, const std::string& tag, std::string_view message) {
  const size_t fixed = kHeaderSize + tag.size() + level.size() + 1;
  const size_t room = fixed + kMinMessageRoom < kMaxLogLine ? kMaxLogLine - fixed : kMinMessageRoom;
  return EscapeLogMessage(message, room);
}

}  // namespace

constinit ILogger* const Log = &defaultLogger;

std::string EscapeLogMessage(std::string_view message, size_t max_bytes) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  size_t total = 0;  // the escaped length of the whole message
  for (size_t pos = 0; pos < message.size();) {
    Unit u = UnitAt(message, pos);
    total += u.out;
    pos += u.in;
  }
  std::string out;
  if (total <= max_bytes) {
    out.reserve(total);
    for (size_t pos = 0; pos < message.size();) {
      Unit u = UnitAt(message, pos);
      AppendUnit(out, message, pos, u);
      pos += u.in;
    }
    return out;
  }
  // Room for the marker with the longest count it can hold; the rest goes three parts to the
  // start, one to the end.
  const size_t marker_room = CutMarker(message.size()).size();
  const size_t room = max_bytes > marker_room ? max_bytes - marker_room : 0;
  const size_t head_room = room - room / 4;
  const size_t tail_room = room / 4;
  size_t pos = 0;
  size_t head_out = 0;
  while (pos < message.size()) {
    Unit u = UnitAt(message, pos);
    if (head_out + u.out > head_room) break;
    AppendUnit(out, message, pos, u);
    head_out += u.out;
    pos += u.in;
  }
  const size_t head_end = pos;
  // The tail starts at the first character from which the rest fits in its room.
  size_t rest = total - head_out;
  while (pos < message.size() && rest > tail_room) {
    Unit u = UnitAt(message, pos);
    rest -= u.out;
    pos += u.in;
  }
  out += CutMarker(pos - head_end);
  while (pos < message.size()) {
    Unit u = UnitAt(message, pos);
    AppendUnit(out, message, pos, u);
    pos += u.in;
  }
  return out;
}

std::string getSrc(std::string_view file, uint_least32_t line) {
  if (line == 0) return "";
  return Sprintf("[%s:%.4d]", SlashBase(file), static_cast<uint32_t>(line));
}

void DefaultLogger::Formatted(std::string_view level, const LogFormat& format, std::span<const Value> args) {
  std::string tag = getSrc(format.site());
  WriteLine(level, tag, LineMessage(level, tag, Format(format.text(), args)));
}

void DefaultLogger::Values(std::string_view level, const SourceSite& site, std::span<const Value> values) {
  std::string message;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) message += ' ';
    message += values[i].ToString();
  }
  std::string tag = getSrc(site);
  WriteLine(level, tag, LineMessage(level, tag, message));
}

namespace {
// Set once in main before the first thread; read plainly afterwards.
LogLineForm lineForm = LogLineForm::kText;
// The fields of the innermost LogFieldsScope of each thread.
thread_local const LogFields* threadFields = nullptr;

// "[info]" -> "info".
std::string_view LevelName(std::string_view tag) {
  if (tag.size() >= 2 && tag.front() == '[' && tag.back() == ']') return tag.substr(1, tag.size() - 2);
  return tag;
}

// The library's diagnostics in the JSON form: each line of `text` one object.
void JsonStderr(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) continue;
    out += JsonLogLine(Now(), "warn", "", EscapeLogMessage(line, kMaxLogLine - 256), nullptr);
    out += '\n';
  }
  if (!out.empty()) WriteAll(2, out);
}
}  // namespace

void SetLogLineForm(LogLineForm form) {
  lineForm = form;
  SetStderrRewriter(form == LogLineForm::kJson ? &JsonStderr : nullptr);
}

LogLineForm GetLogLineForm() { return lineForm; }

LogFieldsScope::LogFieldsScope(const LogFields& fields) : previous_(threadFields) { threadFields = &fields; }
LogFieldsScope::~LogFieldsScope() { threadFields = previous_; }

std::string JsonLogLine(const Time& when, std::string_view level, std::string_view caller, std::string_view message,
                        const LogFields* fields) {
  std::string out = "{\"time\":\"" + Rfc3339(when, 3) + "\",\"level\":" + JsonString(level);
  if (caller.empty()) {
    out += ",\"source\":\"library\"";
  } else {
    out += ",\"caller\":" + JsonString(caller);
  }
  out += ",\"message\":" + JsonString(message);
  if (fields != nullptr) {
    const LogFields& f = *fields;
    if (!f.event.empty()) out += ",\"event\":" + JsonString(f.event);
    if (f.line > 0) out += ",\"line\":" + std::to_string(f.line);
    if (!f.program.empty()) out += ",\"program\":" + JsonString(f.program);
    if (f.pid > 0) out += ",\"pid\":" + std::to_string(f.pid);
    if (!f.stream.empty()) out += ",\"stream\":" + JsonString(f.stream);
    if (!f.status.empty()) out += ",\"status\":" + JsonString(f.status);
    if (f.exit_status >= 0) out += ",\"exit_status\":" + std::to_string(f.exit_status);
    if (f.duration_ns >= 0) {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%.3f", static_cast<double>(f.duration_ns) / 1e9);
      out += ",\"duration_seconds\":" + std::string(buf);
    }
  }
  out += '}';
  return out;
}

void DefaultLogger::WriteLine(std::string_view level, const std::string& tag, const std::string& message) {
  if (lineForm == LogLineForm::kJson) {
    // "[main.cpp:0042]" -> "main.cpp:0042"
    std::string_view caller = tag;
    if (caller.size() >= 2) caller = caller.substr(1, caller.size() - 2);
    std::string line = JsonLogLine(clock_ != nullptr ? clock_() : Now(), LevelName(level), caller, message,
                                   threadFields);
    line += '\n';
    MutexLock lock(&logMu);
    WriteAll(fd_, line);
    return;
  }
  MutexLock lock(&logMu);
  CivilTime f = (clock_ != nullptr ? clock_() : Now()).Fields();
  char header[64];
  int n = std::snprintf(header, sizeof(header), "%04lld/%02d/%02d %02d:%02d:%02d ",
                        static_cast<long long>(f.year), f.month, f.day, f.hour, f.minute, f.second);
  std::string line;
  line.reserve(static_cast<size_t>(n) + tag.size() + level.size() + message.size() + 1);
  line.append(header, static_cast<size_t>(n));
  line += tag;
  line += level;
  line += message;
  line += '\n';

  // One write normally carries the whole line; a short write (a full pipe, a signal) is
  // continued while the lock is still held so that no other line can get in between.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the stream is gone or full of errors: drop the line
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void DefaultLogger::DoDebug(const SourceSite& site, std::span<const Value> values) {
  Values(kDebug, site, values);
}
void DefaultLogger::DoDebugTypef(std::string_view, const LogFormat& format, std::span<const Value> args) {
  Formatted(kDebug, format, args);
}
void DefaultLogger::DoDebugf(const LogFormat& format, std::span<const Value> args) {
  Formatted(kDebug, format, args);
}
void DefaultLogger::DoErr(const SourceSite& site, std::span<const Value> values) {
  Values(kError, site, values);
}
void DefaultLogger::DoErrTypef(std::string_view, const LogFormat& format, std::span<const Value> args) {
  Formatted(kError, format, args);
}
void DefaultLogger::DoErrf(const LogFormat& format, std::span<const Value> args) {
  Formatted(kError, format, args);
}
void DefaultLogger::DoInfo(const SourceSite& site, std::span<const Value> values) {
  Values(kInfo, site, values);
}
void DefaultLogger::DoInfoTypef(std::string_view, const LogFormat& format, std::span<const Value> args) {
  Formatted(kInfo, format, args);
}
void DefaultLogger::DoInfof(const LogFormat& format, std::span<const Value> args) {
  Formatted(kInfo, format, args);
}
void DefaultLogger::DoWarn(const SourceSite& site, std::span<const Value> values) {
  Values(kWarn, site, values);
}
void DefaultLogger::DoWarnTypef(std::string_view, const LogFormat& format, std::span<const Value> args) {
  Formatted(kWarn, format, args);
}
void DefaultLogger::DoWarnf(const LogFormat& format, std::span<const Value> args) {
  Formatted(kWarn, format, args);
}

}  // namespace utils
