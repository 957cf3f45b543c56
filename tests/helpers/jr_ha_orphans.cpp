// A fake daemon for jobrunner-ha's process-1 tests, started as `jr_ha_orphans CONFIG`: it leaves
// orphans behind, then runs until it is killed.
//
// For each of kOrphans orphans it starts a copy of itself as a "middle", which starts a "leaf" and
// ends at once. The daemon waits for its middles, so each leaf loses its parent and is
// re-parented to the nearest child subreaper, or else to process 1 of its PID namespace. The leaf
// waits until that has happened, appends "orphan" and a line feed to the file named by JR_RECORD,
// and ends: from then on it is a zombie until its new parent reaps it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

constexpr int kOrphans = 3;

// Starts this program as `role`, passing it this process's pid.
pid_t SpawnSelf(const char* role) {
  std::string parent = std::to_string(getpid());
  char* const argv[] = {const_cast<char*>("jr_ha_orphans"), const_cast<char*>(role), parent.data(), nullptr};
  pid_t pid = -1;
  return posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// `parent` is the middle's pid, given by the middle: it may have ended before this reads getppid.
int Leaf(pid_t parent) {
  // Up to 30 s for the middle to end and the kernel to hand this process on.
  for (int i = 0; i < 30000 && getppid() == parent; i++) usleep(1000);
  if (getppid() == parent) return 3;
  const char* path = std::getenv("JR_RECORD");
  if (path == nullptr) return 4;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 5;
  ssize_t n = write(fd, "orphan\n", 7);
  close(fd);
  return n == 7 ? 0 : 6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--leaf") == 0) return Leaf(static_cast<pid_t>(std::atoi(argv[2])));
  if (argc > 1 && std::strcmp(argv[1], "--middle") == 0) return SpawnSelf("--leaf") > 0 ? 0 : 1;
  for (int i = 0; i < kOrphans; i++) {
    pid_t middle = SpawnSelf("--middle");
    if (middle < 0) return 1;
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (;;) pause();
}
