/* The machine's floor for a launch at a whole second, to read the daemon's launch figures
 * against: one thread sleeps to the whole second on CLOCK_REALTIME and posix_spawns PROGRAM at
 * once (with the arguments TAG and a counter), the way the daemon is asked to. No scheduler,
 * queue or second thread is involved, so nothing launches sooner after the second here.
 *   launch_floor PROGRAM TAG ROUNDS COUNT STRIDE
 * ROUNDS rounds, one every STRIDE seconds from the next whole second (a multiple of STRIDE);
 * each launches COUNT children back to back and reaps them before the next round. COUNT 1 and
 * STRIDE 1 is the every-second floor; COUNT 200 the floor of 200 launches due at once. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: launch_floor PROGRAM TAG ROUNDS COUNT STRIDE\n");
    return 2;
  }
  const char* program = argv[1];
  int rounds = atoi(argv[3]), count = atoi(argv[4]), stride = atoi(argv[5]);
  if (rounds < 1 || count < 1 || stride < 1) return 2;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  long next = (now.tv_sec / stride + 1) * stride;
  long launched = 0;
  for (int r = 0; r < rounds; r++, next += stride) {
    struct timespec at = {next, 0};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, NULL) != 0) {
    }
    for (int i = 0; i < count; i++) {
      char counter[32];
      snprintf(counter, sizeof(counter), "%ld", launched++);
      char* args[] = {(char*)program, argv[2], counter, NULL};
      pid_t pid;
      posix_spawn(&pid, program, NULL, NULL, args, environ);
    }
    while (wait(NULL) > 0) {
    }
  }
  return 0;
}
