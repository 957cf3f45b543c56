// Command texts: cutting them into words, finding the program, and running it as a child process.
//
// A command text is cut into words by the library's own quoting rules (no shell is involved);
// the first word is the program and the rest are its arguments. The child gets exactly those
// words as its argument list, inherits the environment and the working directory, has its
// standard streams on /dev/null, no other descriptor, default dispositions for every signal and
// an empty signal mask.
//
// Error texts of a failed run:
//   exec: empty command: the text holds no words
//   exec: "NAME": executable file not found in $PATH     (also for an empty first word)
//   exec: "PATH": <platform text, e.g. No such file or directory>
//   exec: "PATH": not an executable regular file
//   exec: "NAME": argument contains a NUL byte             (a word holds a NUL; nothing runs)
//   exec: "PATH": <platform text of the process start, e.g. Resource temporarily unavailable>
//   exit status N
//   signal: NAME                                           (e.g. killed, terminated)
//   wait: <platform text>
//   cannot start launch thread: <platform text>            (LaunchCommand only)
//
// Every function may be called from any thread.
#ifndef UTILS_EXECCMD_H_
#define UTILS_EXECCMD_H_

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utils_error.h"

namespace utils {

// Cuts `text` into words. The text is decoded from UTF-8 first; a byte that is not valid UTF-8
// becomes U+FFFD in the words. Outside quotes every blank or tab ends a word, even an empty one,
// so two blanks yield an empty word between them. A double or single quote opens a quote that
// only the same character closes; inside it blanks and tabs belong to the word, and the closing
// quote ends the word (even an empty one). Quote characters are dropped while no word has been
// emitted yet (within the program word) and kept in every later word. At the end, the word
// being built is emitted unless it is empty; an open quote is left open.
std::vector<std::string> ParseCommandLineEx(std::string_view text);

// The same as ParseCommandLineEx.
std::vector<std::string> ParseCommandLine(std::string_view text);

// The file that running program word `word` starts, by the launch's own rule: a word containing
// "/" is a path (relative to the working directory) and is taken as it is; any other word is
// looked up in the directories of the PATH environment variable, in order (an empty entry is the
// working directory), and the first candidate that is an executable regular file wins. An unset
// or empty PATH finds nothing. Returns the path and no error, or an empty path and the error text
// that a run would give.
std::pair<std::string, Error> LookPath(std::string_view word);

// A child process described but not started.
struct Command {
  // The program file as LookPath found it; empty when `err` is set.
  std::string path;
  // The child's argument list: the words as cut, the first one exactly as written.
  std::vector<std::string> args;
  // Why the command cannot start (no words, program not found), checked by Run.
  Error err;

  // Starts the child, waits until it has ended (the calling thread blocks that long) and returns
  // no error for exit status 0, otherwise the failure (see the texts above). Interrupted waits
  // are retried. Waits for this child only.
  Error Run() const;

  // How Start sets the child up beyond what Run does.
  struct StartOptions {
    // The child leads a process group of its own (its pgid is its pid), so that it and
    // everything it starts can be signalled together.
    bool own_group = false;
    // Descriptors that become the child's standard output and error instead of /dev/null (-1:
    // /dev/null). They become 1 and 2 before every descriptor from 3 up is closed, so the child
    // still sees nothing else; the caller closes its own copies after the start.
    int stdout_fd = -1;
    int stderr_fd = -1;
  };

  // Starts the child as Run does but returns at once with its pid, without waiting: the caller
  // owes it a wait (ChildReaper). On failure returns -1 and the error text a run would give;
  // nothing was started then.
  std::pair<pid_t, Error> Start(const StartOptions& options) const;
  std::pair<pid_t, Error> Start() const { return Start(StartOptions{}); }
};

// The text a run gives for a child that ended with wait status `status`: no error for exit
// status 0, otherwise "exit status N" or "signal: NAME".
Error ExitStatusError(int status);

// Cuts `text` with ParseCommandLine and resolves the program word with LookPath. Starts nothing.
Command ExecCommand(std::string_view text);

// Receives the command text and the failure of a launch.
using CommandFailureFunc = std::function<void(const std::string& text, const Error& err)>;

// The stack of a launch thread: it only spawns and waits, so thousands of concurrent children
// stay cheap. Sanitizer builds need more room for their instrumented frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kLaunchStackSize = 512 * 1024;
#else
inline constexpr size_t kLaunchStackSize = 64 * 1024;
#endif

// Runs ExecCommand(text).Run() on a new detached thread with a stack of `stack_size` bytes and
// returns at once. If the run fails, that thread calls `on_failure(text, error)`; a successful
// run calls nothing. If the thread cannot be created (the platform refuses, or `stack_size` is
// unusable), `on_failure` is called on the calling thread with "cannot start launch thread: ..."
// before LaunchCommand returns. `on_failure` must not throw; an exception escaping it is
// swallowed rather than ending the process.
void LaunchCommand(std::string text, CommandFailureFunc on_failure, size_t stack_size = kLaunchStackSize);

}  // namespace utils

#endif  // UTILS_EXECCMD_H_
