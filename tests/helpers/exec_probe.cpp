// A child for launch tests. Records what it was started with into the file named by the
// environment variable EXEC_PROBE_OUT (its standard streams are /dev/null), then acts on its
// arguments: "exit N" exits with status N, "raise N" raises signal N (and exits 0 if it lives).
//
// The record, one fact per line:
//   argc=N, then argv[i]=WORD for every argument
//   fds=0,1,2            descriptors open at start (the listing's own descriptor left out)
//   fdK=TARGET MODE      for K in 0..2: where it points and r, w or rw
//   cwd=DIR
//   sigpipe=..., sigterm=..., sigint=..., sighup=...  default, ignore or handler
//   blocked=1,2,...      blocked signals (empty when none)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

std::string Disposition(int sig) {
  struct sigaction sa;
  if (sigaction(sig, nullptr, &sa) != 0) return "unknown";
  if (sa.sa_handler == SIG_DFL) return "default";
  if (sa.sa_handler == SIG_IGN) return "ignore";
  return "handler";
}

std::string Record(int argc, char** argv) {
  std::set<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    }
    fds.erase(dirfd(d));
    closedir(d);
  }

  std::string out = "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) out += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";
  out += "fds=";
  for (int fd : fds) out += (out.back() == '=' ? "" : ",") + std::to_string(fd);
  out += "\n";
  for (int fd = 0; fd < 3; ++fd) {
    char target[PATH_MAX] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    int flags = fcntl(fd, F_GETFL);
    const char* mode = "?";
    if (flags >= 0) {
      int acc = flags & O_ACCMODE;
      mode = acc == O_RDONLY ? "r" : acc == O_WRONLY ? "w" : "rw";
    }
    out += "fd" + std::to_string(fd) + "=" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "closed") + " " +
           mode + "\n";
  }
  char cwd[PATH_MAX] = {};
  out += std::string("cwd=") + (getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "?") + "\n";
  out += "sigpipe=" + Disposition(SIGPIPE) + "\n";
  out += "sigterm=" + Disposition(SIGTERM) + "\n";
  out += "sigint=" + Disposition(SIGINT) + "\n";
  out += "sighup=" + Disposition(SIGHUP) + "\n";
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  out += "blocked=";
  bool first = true;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&blocked, sig) == 1) {
      out += (first ? "" : ",") + std::to_string(sig);
      first = false;
    }
  }
  out += "\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("EXEC_PROBE_OUT")) {
    std::string out = Record(argc, argv);
    // Write to a temporary name and rename, so a reader never sees half a record.
    std::string tmp = std::string(path) + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ssize_t ignored = write(fd, out.data(), out.size());
      (void)ignored;
      close(fd);
      rename(tmp.c_str(), path);
    }
  }
  if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "raise") == 0) {
    raise(std::atoi(argv[2]));
    return 0;
  }
  return 0;
}
