#include "utils/utils_execcmd.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "utils/utils_runtime.h"
#include "utils/utils_strings.h"

namespace utils {

namespace {

Error NotFound(std::string_view word) {
  return Error("exec: " + Quote(word) + ": executable file not found in $PATH");
}

// Whether `path` names a regular file the process may execute. On failure `*err` holds the
// platform's errno of the status query, or 0 when the entry exists but is not runnable.
bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  *err = 0;
  return S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The signal's name as the run error shows it: the platform's description starting in lower
// case ("killed", "terminated", "segmentation fault").
std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr || *d == '\0') return "signal " + std::to_string(sig);
  std::string name(d);
  if (name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// Owns the spawn attributes and file actions for the duration of one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard streams on /dev/null unless `options` names descriptors for output and error,
  // every other descriptor closed, every signal at its default disposition and none blocked;
  // with own_group, a process group of the child's own. Returns 0 or an errno value.
  int Prepare(const Command::StartOptions& options) {
    const bool own_group = options.own_group;
    int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    // dup2 onto 1 and 2 clears close-on-exec on the copies; closefrom then leaves only 0, 1, 2.
    if (rc == 0) {
      rc = options.stdout_fd >= 0 ? ::posix_spawn_file_actions_adddup2(&actions_, options.stdout_fd, 1)
                                  : ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) {
      rc = options.stderr_fd >= 0 ? ::posix_spawn_file_actions_adddup2(&actions_, options.stderr_fd, 2)
           : options.stdout_fd >= 0 ? ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)
                                    : ::posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc != 0) return rc;
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    }
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr_, flags);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct LaunchRequest {
  std::string text;
  CommandFailureFunc on_failure;
};

void* LaunchMain(void* arg) {
  NameCurrentThread("launch");
  std::unique_ptr<LaunchRequest> req(static_cast<LaunchRequest*>(arg));
  try {
    Error err = ExecCommand(req->text).Run();
    if (err && req->on_failure) req->on_failure(req->text, err);
  } catch (...) {
    // A detached thread has no caller to hand this to; ending the daemon would be worse.
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> ParseCommandLineEx(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  char32_t quote = 0;
  auto emit = [&] {
    words.push_back(std::move(word));
    word.clear();
  };
  for (size_t pos = 0; pos < text.size();) {
    char32_t ch;
    pos += DecodeRune(text, pos, &ch);
    if (!quoted && (ch == U'"' || ch == U'\'')) {
      quoted = true;
      quote = ch;
      if (!words.empty()) AppendRune(word, ch);
    } else if (quoted && ch == quote) {
      if (!words.empty()) AppendRune(word, ch);
      emit();
      quoted = false;
    } else if (ch == U' ' || ch == U'\t') {
      if (quoted) {
        AppendRune(word, ch);
      } else {
        emit();
      }
    } else {
      AppendRune(word, ch);
    }
  }
  if (!word.empty()) emit();
  return words;
}

std::vector<std::string> ParseCommandLine(std::string_view text) { return ParseCommandLineEx(text); }

std::pair<std::string, Error> LookPath(std::string_view word) {
  if (word.find('/') != std::string_view::npos) {
    std::string path(word);
    int err;
    if (IsExecutableFile(path, &err)) return {path, Error()};
    if (err != 0) return {"", Error("exec: " + Quote(word) + ": " + ::strerror(err))};
    return {"", Error("exec: " + Quote(word) + ": not an executable regular file")};
  }
  if (word.empty()) return {"", NotFound(word)};
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  if (dirs.empty()) return {"", NotFound(word)};
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += word;
    int err;
    if (IsExecutableFile(candidate, &err)) return {candidate, Error()};
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {"", NotFound(word)};
}

Command ExecCommand(std::string_view text) {
  Command cmd;
  cmd.args = ParseCommandLine(text);
  if (cmd.args.empty()) {
    cmd.err = Error("exec: empty command: the text holds no words");
    return cmd;
  }
  auto [path, err] = LookPath(cmd.args[0]);
  cmd.path = std::move(path);
  cmd.err = std::move(err);
  return cmd;
}

std::pair<pid_t, Error> Command::Start(const StartOptions& options) const {
  if (err) return {-1, err};
  if (args.empty()) return {-1, Error("exec: empty command: the text holds no words")};
  // The system cuts every argument at its first NUL byte, which would run another command than
  // the one written; such a command does not run at all.
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      return {-1, Error("exec: " + Quote(args[0]) + ": argument contains a NUL byte")};
    }
  }
  if (path.empty()) return {-1, NotFound(args[0])};

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  int rc = setup.Prepare(options);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) return {-1, Error("exec: " + Quote(path) + ": " + ::strerror(rc))};
  return {pid, Error()};
}

Error ExitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + SignalName(WTERMSIG(status)));
  return Error("wait: unexpected child status " + std::to_string(status));
}

Error Command::Run() const {
  auto [pid, start_err] = Start();
  if (start_err) return start_err;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error(std::string("wait: ") + ::strerror(errno));
  return ExitStatusError(status);
}

void LaunchCommand(std::string text, CommandFailureFunc on_failure, size_t stack_size) {
  auto req = std::make_unique<LaunchRequest>(LaunchRequest{std::move(text), std::move(on_failure)});
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) rc = ::pthread_attr_setstacksize(&attr, stack_size);
    pthread_t tid;
    if (rc == 0) rc = ::pthread_create(&tid, &attr, LaunchMain, req.get());
    ::pthread_attr_destroy(&attr);
  }
  if (rc == 0) {
    req.release();  // the thread owns it now
    return;
  }
  if (req->on_failure) {
    req->on_failure(req->text, Error(std::string("cannot start launch thread: ") + ::strerror(rc)));
  }
}

}  // namespace utils
