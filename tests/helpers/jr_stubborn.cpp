// A command that will not be stopped politely: ignores SIGTERM, records its launch like
// jr_recorder ("<unix nanoseconds>\t<argc>\t<arg0>\t<arg1>..." appended to $JR_RECORD) and then
// sleeps for $JR_SLEEP_MS milliseconds (default 5000).
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  signal(SIGTERM, SIG_IGN);
  const char* path = std::getenv("JR_RECORD");
  if (path == nullptr) return 3;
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
  const char* ms = std::getenv("JR_SLEEP_MS");
  long left = ms != nullptr ? std::atol(ms) : 5000;
  struct timespec req = {left / 1000, (left % 1000) * 1000000L};
  while (nanosleep(&req, &req) != 0) {
  }
  return 0;
}
