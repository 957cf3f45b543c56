// The daemon's logger: the ILogger interface, its one implementation DefaultLogger, and the
// process-wide Log through which every caller logs.
//
// Each entry is one line: the local date and time, a tag naming the source file and line of the
// statement that logged, a level tag and the message, as in
//   2024/03/05 07:08:09 [main.cpp:0042][info]x=1
// A message is written as EscapeLogMessage makes it: one line, no control bytes, valid UTF-8, and
// short enough that the whole line fits in kMaxLogLine bytes, however long or strange the text
// it quotes (a command line, a configuration line) may be.
// The calling statement's place is captured where the call is written, by the implicit
// conversion of the format text (or of the first value) to LogFormat (LogFirstValue), so
//   Log->WarnTypef("", "x=%d", 1);
// names the caller's file and line, never a line inside the logger.
//
// Thread safety: every operation may be called from any thread at any time, also during static
// initialisation and destruction (Log and its DefaultLogger are constant-initialised and never
// destroyed). Logging never reports a failure and never throws apart from running out of memory.
#ifndef UTILS_LOGGER_H_
#define UTILS_LOGGER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/utils_time.h"
#include "utils/utils_value.h"

namespace utils {

// The place of a statement: its source file and line. SourceSite::current() as a default argument
// names the caller's statement. (std::source_location would do, but the standard library's
// version needs a compiler builtin that clang 14 lacks.)
class SourceSite {
 public:
  static constexpr SourceSite current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return SourceSite(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr uint_least32_t line() const { return line_; }

 private:
  constexpr SourceSite(const char* file, int line) : file_(file), line_(static_cast<uint_least32_t>(line)) {}
  const char* file_;
  uint_least32_t line_;
};

// A printf-style format text together with the place of the statement that wrote it.
// Made implicitly from a text at the call site; keeps a view of the text, so it must not outlive
// the full expression it was made in.
class LogFormat {
 public:
  LogFormat(const char* text, SourceSite site = SourceSite::current())
      : text_(text), site_(site) {}
  LogFormat(std::string_view text, SourceSite site = SourceSite::current())
      : text_(text), site_(site) {}
  LogFormat(const std::string& text, SourceSite site = SourceSite::current())
      : text_(text), site_(site) {}

  std::string_view text() const { return text_; }
  const SourceSite& site() const { return site_; }

 private:
  std::string_view text_;
  SourceSite site_;
};

// The first value of a values operation (Info, Warn, ...) together with the place of the
// statement that logged it. Made implicitly from anything a Value can be made from.
class LogFirstValue {
 public:
  template <class T>
  LogFirstValue(const T& v, SourceSite site = SourceSite::current()) : value_(v), site_(site) {}

  const Value& value() const { return value_; }
  const SourceSite& site() const { return site_; }

 private:
  Value value_;
  SourceSite site_;
};

// A logger. Callers use the public operations; an implementation overrides the protected
// hooks, one per operation, which receive the caller's place and the arguments as values.
//
// The ...Typef operations take a classifying type text, a format and its arguments; the ...f
// operations a format and its arguments; the operations named after a level alone take values
// that are printed one after another. The type text is accepted and never written.
class ILogger {
 public:
  void Close() { DoClose(); }

  void Debug(SourceSite site = SourceSite::current()) { DoDebug(site, {}); }
  template <class... Args>
  void Debug(LogFirstValue first, const Args&... rest) {
    const Value values[] = {first.value(), Value(rest)...};
    DoDebug(first.site(), values);
  }
  template <class... Args>
  void DebugTypef(std::string_view type, LogFormat format, const Args&... args) {
    WithArgs([&](std::span<const Value> a) { DoDebugTypef(type, format, a); }, args...);
  }
  template <class... Args>
  void Debugf(LogFormat format, const Args&... args) {
    WithArgs([&](std::span<const Value> a) { DoDebugf(format, a); }, args...);
  }

  void Err(SourceSite site = SourceSite::current()) { DoErr(site, {}); }
  template <class... Args>
  void Err(LogFirstValue first, const Args&... rest) {
    const Value values[] = {first.value(), Value(rest)...};
    DoErr(first.site(), values);
  }
  template <class... Args>
  void ErrTypef(std::string_view type, LogFormat format, const Args&... args) {
    WithArgs([&](std::span<const Value> a) { DoErrTypef(type, format, a); }, args...);
  }
  template <class... Args>
  void Errf(LogFormat format, const Args&... args) {
    WithArgs([&](std::span<const Value> a) { DoErrf(format, a); }, args...);
  }

  void Info(SourceSite site = SourceSite::current()) { DoInfo(site, {}); }
  template <class... Args>
  void Info(LogFirstValue first, const Args&... rest) {
    const Value values[] = {first.value(), Value(rest)...};
    DoInfo(first.site(), values);
  }
  template <class... Args>
  void InfoTypef(std::string_view type, LogFormat format, const Args&... args) {
    WithArgs([&](std::span<const Value> a) { DoInfoTypef(type, format, a); }, args...);
  }
  template <class... Args>
  void Infof(LogFormat format, const Args&... args) {
    WithArgs([&](std::span<const Value> a) { DoInfof(format, a); }, args...);
  }

  void Warn(SourceSite site = SourceSite::current()) { DoWarn(site, {}); }
  template <class... Args>
  void Warn(LogFirstValue first, const Args&... rest) {
    const Value values[] = {first.value(), Value(rest)...};
    DoWarn(first.site(), values);
  }
  template <class... Args>
  void WarnTypef(std::string_view type, LogFormat format, const Args&... args) {
    WithArgs([&](std::span<const Value> a) { DoWarnTypef(type, format, a); }, args...);
  }
  template <class... Args>
  void Warnf(LogFormat format, const Args&... args) {
    WithArgs([&](std::span<const Value> a) { DoWarnf(format, a); }, args...);
  }

 protected:
  constexpr ILogger() = default;
  // Loggers are never destroyed through this interface. Not virtual, so that a logger without
  // state stays trivially destructible and usable until the very end of the process.
  ~ILogger() = default;

  virtual void DoClose() = 0;
  virtual void DoDebug(const SourceSite& site, std::span<const Value> values) = 0;
  virtual void DoDebugTypef(std::string_view type, const LogFormat& format, std::span<const Value> args) = 0;
  virtual void DoDebugf(const LogFormat& format, std::span<const Value> args) = 0;
  virtual void DoErr(const SourceSite& site, std::span<const Value> values) = 0;
  virtual void DoErrTypef(std::string_view type, const LogFormat& format, std::span<const Value> args) = 0;
  virtual void DoErrf(const LogFormat& format, std::span<const Value> args) = 0;
  virtual void DoInfo(const SourceSite& site, std::span<const Value> values) = 0;
  virtual void DoInfoTypef(std::string_view type, const LogFormat& format, std::span<const Value> args) = 0;
  virtual void DoInfof(const LogFormat& format, std::span<const Value> args) = 0;
  virtual void DoWarn(const SourceSite& site, std::span<const Value> values) = 0;
  virtual void DoWarnTypef(std::string_view type, const LogFormat& format, std::span<const Value> args) = 0;
  virtual void DoWarnf(const LogFormat& format, std::span<const Value> args) = 0;

 private:
  template <class F, class... Args>
  static void WithArgs(F&& f, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      f(std::span<const Value>());
    } else {
      const Value values[] = {Value(args)...};
      f(std::span<const Value>(values));
    }
  }
};

// The logger of the process: writes each entry as one line to a file descriptor (standard error
// unless told otherwise) with a single write under a process-wide lock, so lines of concurrent
// callers never interleave. A failed write is ignored. Level tags: "[debug]", "[error]",
// "[info]", "[warn]". The values operations print the values' %v forms separated by blanks.
// Close does nothing: the descriptor is not the logger's to close.
class DefaultLogger final : public ILogger {
 public:
  // The source of the moment that stamps each line; Now() when null. A plain function pointer,
  // not a utils::Clock: a std::function cannot be built in a constant expression, and Log must be
  // constant-initialised so that it works during static initialisation and destruction.
  using ClockFnPtr = Time (*)();

  // Logs to standard error, stamped with the current local time.
  constexpr DefaultLogger() = default;
  // Logs to `fd`, stamped with `clock`'s moment read in that moment's own zone. For tests and
  // tools; the process-wide Log uses the defaults.
  constexpr explicit DefaultLogger(int fd, ClockFnPtr clock = nullptr) : fd_(fd), clock_(clock) {}

 protected:
  void DoClose() override {}
  void DoDebug(const SourceSite& site, std::span<const Value> values) override;
  void DoDebugTypef(std::string_view type, const LogFormat& format, std::span<const Value> args) override;
  void DoDebugf(const LogFormat& format, std::span<const Value> args) override;
  void DoErr(const SourceSite& site, std::span<const Value> values) override;
  void DoErrTypef(std::string_view type, const LogFormat& format, std::span<const Value> args) override;
  void DoErrf(const LogFormat& format, std::span<const Value> args) override;
  void DoInfo(const SourceSite& site, std::span<const Value> values) override;
  void DoInfoTypef(std::string_view type, const LogFormat& format, std::span<const Value> args) override;
  void DoInfof(const LogFormat& format, std::span<const Value> args) override;
  void DoWarn(const SourceSite& site, std::span<const Value> values) override;
  void DoWarnTypef(std::string_view type, const LogFormat& format, std::span<const Value> args) override;
  void DoWarnf(const LogFormat& format, std::span<const Value> args) override;

 private:
  void Formatted(std::string_view level, const LogFormat& format, std::span<const Value> args);
  void Values(std::string_view level, const SourceSite& site, std::span<const Value> values);
  // Writes one entry: header, caller tag, level tag, the message (already escaped and bounded
  // by EscapeLogMessage, so that the line fits in kMaxLogLine) and a line feed.
  void WriteLine(std::string_view level, const std::string& tag, const std::string& message);

  const int fd_ = 2;
  const ClockFnPtr clock_ = nullptr;
};

// The longest line the logger writes, line feed included. A line of at most this size is written
// to a pipe in one piece (PIPE_BUF), so lines of several processes sharing the stream never mix,
// and a command of megabytes that fails every second cannot fill the disk with its text.
inline constexpr size_t kMaxLogLine = 4096;

// `message` as one log line's message of at most `max_bytes` bytes. Control bytes become \n,
// \r, \t or \xNN (a log line is one line, so line feeds inside a message are escaped too, and
// an escape sequence cannot reach the terminal of whoever reads the log), and so do the C1
// controls U+0080 to U+009F and every byte that is not part of valid UTF-8; other text, Chinese
// included, stays as it is. A backslash stays as it is, so that a quoted command reads as it was
// written. One line feed at the very end is taken as the line's end and dropped.
//
// When the escaped text is longer than `max_bytes`, its middle is left out and replaced by
// "…[省略N字节]…", N being the number of the message's own bytes left out; the start (what failed)
// and the end (usually why) stay. Never cuts inside a character or an escape. Any thread.
std::string EscapeLogMessage(std::string_view message, size_t max_bytes);

// The form of every line the process logs: Log's entries and, through WriteStderr, the library's
// own diagnostics.
enum class LogLineForm {
  kText,  // 2024/03/05 07:08:09 [main.cpp:0042][info]message
  kJson,  // {"time":"2024-03-05T07:08:09.123+01:00","level":"info","caller":"main.cpp:0042","message":"..."}
};

// Sets the form of the process's log lines. In the JSON form every line is one object: "time"
// (RFC 3339 with the zone, to the millisecond), "level" ("info", "warn", ...), "caller" (the
// source place; absent for the library's own lines, which say "source":"library"), "message"
// (escaped and bounded as in the text form) and the fields of the LogFieldsScope in force on
// the logging thread. Main, once, before the first thread starts; read plainly afterwards.
void SetLogLineForm(LogLineForm form);
LogLineForm GetLogLineForm();

// What a log entry is about, for the JSON form (the text form's message says it in words). Empty
// or zero fields are left out.
struct LogFields {
  std::string_view event = {};    // "start", "end", "failure", "output", "skip", ...
  int64_t line = 0;          // the configuration line's number
  std::string_view program = {};
  int64_t pid = 0;
  std::string_view stream = {};  // "stdout" or "stderr"
  std::string_view status = {};  // how a run ended: "exit status 3", "signal: killed"
  int64_t exit_status = -1;  // its exit status, when it exited
  int64_t duration_ns = -1;  // how long it ran
};

// Attaches `fields` to every entry that the calling thread logs while this lives (the innermost
// scope wins). `fields` must outlive the scope. Any thread.
class LogFieldsScope {
 public:
  explicit LogFieldsScope(const LogFields& fields);
  ~LogFieldsScope();
  LogFieldsScope(const LogFieldsScope&) = delete;
  LogFieldsScope& operator=(const LogFieldsScope&) = delete;

 private:
  const LogFields* previous_;
};

// One log line in the JSON form (without its line feed). `caller` empty: a library line.
std::string JsonLogLine(const Time& when, std::string_view level, std::string_view caller, std::string_view message,
                        const LogFields* fields);

// The process-wide logger, a DefaultLogger on standard error. Set before any code runs and never
// changed.
extern ILogger* const Log;

// The caller tag "[base:line]" for a statement on line `line` of file `file`: the file's base name
// with only "/" as separator ("." for an empty path, "/" for a path of slashes only) and the line
// with at least four digits, zero-padded. Line 0 stands for an unknown place and gives the empty
// text.
std::string getSrc(std::string_view file, uint_least32_t line);
inline std::string getSrc(const SourceSite& site) { return getSrc(site.file_name(), site.line()); }

}  // namespace utils

#endif  // UTILS_LOGGER_H_
