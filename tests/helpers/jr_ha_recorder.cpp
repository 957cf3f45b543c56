// Records one launch of a line in a sharing fleet: appends "<unix second> <line id> <machine>"
// and a line feed to the file named by JR_RECORD, in one O_APPEND write, so that every machine's
// launches land in one record. The line id is the first argument; the machine is the value of
// JR_MACHINE, which each machine's daemon passes on to its children.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  const char* path = std::getenv("JR_RECORD");
  const char* machine = std::getenv("JR_MACHINE");
  if (path == nullptr || machine == nullptr || argc < 2) return 3;
  std::string line = std::to_string(static_cast<long long>(ts.tv_sec)) + " " + argv[1] + " " + machine + "\n";
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 4;
  ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  return n == static_cast<ssize_t>(line.size()) ? 0 : 5;
}
