// Records one launch: appends "<unix nanoseconds>\t<argc>\t<arg0>\t<arg1>..." and a line feed to
// the file named by the environment variable JR_RECORD, in one write. Tabs, line feeds and
// backslashes inside arguments are written as \t, \n and \\ so every launch stays one line.
// With JR_SLEEP_MS set, sleeps that long afterwards (a long-running command).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* path = std::getenv("JR_RECORD");
  if (path == nullptr) return 3;
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::string line = std::to_string(static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  line += '\t';
  line += std::to_string(argc);
  for (int i = 0; i < argc; i++) {
    line += '\t';
    for (const char* p = argv[i]; *p; p++) {
      if (*p == '\t') line += "\\t";
      else if (*p == '\n') line += "\\n";
      else if (*p == '\\') line += "\\\\";
      else line += *p;
    }
  }
  line += '\n';
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 4;
  ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  if (n != static_cast<ssize_t>(line.size())) return 5;
  if (const char* ms = std::getenv("JR_SLEEP_MS")) usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
  return 0;
}
