// Records one launch of a fleet: appends "<machine> <unix nanoseconds>" and a line feed to the file
// named by JR_RECORD, in one O_APPEND write, so that several machines can share one record.
// The machine is the value of JR_MACHINE, which each machine's daemon passes on to its children.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  const char* path = std::getenv("JR_RECORD");
  const char* machine = std::getenv("JR_MACHINE");
  if (path == nullptr || machine == nullptr) return 3;
  std::string line = std::string(machine) + " " +
                     std::to_string(static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec) + "\n";
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 4;
  ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  return n == static_cast<ssize_t>(line.size()) ? 0 : 5;
}
