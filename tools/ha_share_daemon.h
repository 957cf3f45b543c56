// The sharing supervisor's two ways of talking to its daemon: the file it writes the daemon's
// lines to, and the daemon's log, read from a pipe, which says when the daemon has loaded it.
//
// The daemon logs one summary line after every successful load of its file:
//   配置文件已加载:<N>个任务, <M>行无法使用
// where N + M is the number of non-empty lines it read. The supervisor writes one file at a time
// and takes the next summary whose N + M is the file's number of lines as the confirmation that
// the daemon runs exactly that file: a daemon that has not logged it may still launch the lines
// the file left out.
//
// Pure functions and one small buffer; any thread.
#ifndef TOOLS_HA_SHARE_DAEMON_H_
#define TOOLS_HA_SHARE_DAEMON_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utils_error.h"

namespace ha {

// The text the daemon's load summary starts with (its format is "配置文件已加载:%d个任务, %d行无法使用"),
// and the level mark of an information line in the daemon's text log, which the summary follows:
//   2025/01/02 03:04:05 [daemon_control.cpp:0173][info]配置文件已加载:3个任务, 0行无法使用
// The supervisor starts the daemon as `jobrunner FILE`, so its log is in that text form.
extern const char* const kLoadSummaryMark;
extern const char* const kInfoMark;

// N + M of a daemon log line that is a load summary; nothing for any other line, also for a
// line that holds the summary's words elsewhere (a job's output logged by the daemon).
std::optional<int> LoadSummaryLines(std::string_view log_line);

// Replaces the file at `path` with `text` so that a reader sees the old file or the new one,
// never a part: a temporary file beside it (mode 0600, owned by this process's user, which is
// the daemon's, since the daemon refuses a file others may write), written, flushed to disk,
// renamed over `path`, and the directory flushed. The daemon reloads when the file's
// modification time changes, so the new file's time is set past `*last_mtime_ns` (the time the
// previous write set, updated here): two writes within one tick of the file system's coarse
// clock would otherwise look alike. Fails naming the step and the reason.
utils::Error WriteFileAtomically(const std::string& path, std::string_view text, int64_t* last_mtime_ns);

// Cuts a byte stream (the daemon's standard error) into lines.
class LineBuffer {
 public:
  // Adds `bytes`; returns the lines completed by them, without their line feeds. A line longer
  // than kMaxLine is handed out in pieces of that size, so a runaway line cannot grow the buffer.
  std::vector<std::string> Add(std::string_view bytes);
  // What is left after the stream ended (a last line without its line feed), emptied.
  std::string Rest();

  static constexpr size_t kMaxLine = 64 * 1024;

 private:
  std::string partial_;
};

}  // namespace ha

#endif  // TOOLS_HA_SHARE_DAEMON_H_
