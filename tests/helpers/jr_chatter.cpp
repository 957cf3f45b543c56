// A command whose output never ends: records its launch like jr_recorder (appended to
// $JR_RECORD), then writes "chatter chatter ..." lines to standard output and standard error
// until it is killed or both streams fail. With $JR_ONCE set, only the launch that creates the
// file it names does so; every later launch exits at once without a record.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* path = std::getenv("JR_RECORD");
  if (path == nullptr) return 3;
  if (const char* once = std::getenv("JR_ONCE")) {
    int marker = open(once, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (marker < 0) return 0;
    close(marker);
  }
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::string line = std::to_string(static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  line += '\t' + std::to_string(argc);
  for (int i = 0; i < argc; i++) line += std::string("\t") + argv[i];
  line += '\n';
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 4;
  ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) return 5;
  signal(SIGPIPE, SIG_IGN);
  std::string text;
  for (int i = 0; i < 512; i++) text += "chatter chatter chatter chatter chatter chatter chatter\n";
  // A test that kills the daemon leaves this child behind: stop once the parent is gone, and in
  // any case after a minute, so no test run leaves a busy process on the machine.
  pid_t parent = getppid();
  time_t deadline = time(nullptr) + 60;
  for (;;) {
    bool out = write(1, text.data(), text.size()) > 0;
    bool err = write(2, text.data(), text.size()) > 0;
    if (!out && !err) return 0;
    if (getppid() != parent || time(nullptr) > deadline) return 0;
  }
}
