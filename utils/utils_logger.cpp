#include "utils/utils_logger.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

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

}  // namespace

constinit ILogger* const Log = &defaultLogger;

std::string getSrc(std::string_view file, uint_least32_t line) {
  if (line == 0) return "";
  return Sprintf("[%s:%.4d]", SlashBase(file), static_cast<uint32_t>(line));
}

void DefaultLogger::Formatted(std::string_view level, const LogFormat& format, std::span<const Value> args) {
  std::string message = Format(format.text(), args);
  WriteLine(level, getSrc(format.site()), message);
}

void DefaultLogger::Values(std::string_view level, const SourceSite& site, std::span<const Value> values) {
  std::string message;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) message += ' ';
    message += values[i].ToString();
  }
  WriteLine(level, getSrc(site), message);
}

void DefaultLogger::WriteLine(std::string_view level, const std::string& tag, const std::string& message) {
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
  if (line.back() != '\n') line += '\n';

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
