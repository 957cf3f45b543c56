/* The launch recorder of the soak and scale runs (bench/soak.sh, bench/scale.sh): appends
 * "<unix nanoseconds>\t<arg1>\t<arg2>\n" to the file named by $JR_RECORD in one write (O_APPEND,
 * so the lines of concurrent launches never mix). The time is taken first thing, on the same
 * clock as the daemon's. Plain C and linked statically, so that each launch costs as little as a
 * process start can. Exits non-zero when it cannot record, which the daemon then logs. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* path = getenv("JR_RECORD");
  if (path == NULL || argc < 3) return 3;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char line[256];
  int n = snprintf(line, sizeof(line), "%lld\t%s\t%s\n",
                   (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec, argv[1], argv[2]);
  if (n <= 0 || n >= (int)sizeof(line)) return 4;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 5;
  ssize_t w = write(fd, line, (size_t)n);
  close(fd);
  return w == n ? 0 : 6;
}
