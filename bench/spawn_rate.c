/* The machine's own ceiling for launching processes, to read the daemon's launch figures
 * against: THREADS threads each posix_spawn PROGRAM (with the arguments "rate" and a counter)
 * and wait for it, for SECONDS seconds; prints "<launches per second> <launches> <seconds>".
 * No daemon, executor or wheel is involved, so this is as fast as this kernel starts that
 * program. Usage: spawn_rate PROGRAM THREADS SECONDS */
#include <pthread.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static const char* program;
static double deadline;
static atomic_long launches;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void* launcher(void* arg) {
  (void)arg;
  char counter[32];
  while (now() < deadline) {
    snprintf(counter, sizeof(counter), "%ld", atomic_load(&launches));
    char* argv[] = {(char*)program, "rate", counter, NULL};
    pid_t pid;
    if (posix_spawn(&pid, program, NULL, NULL, argv, environ) != 0) continue;
    int status;
    if (waitpid(pid, &status, 0) == pid) atomic_fetch_add(&launches, 1);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: spawn_rate PROGRAM THREADS SECONDS\n");
    return 2;
  }
  program = argv[1];
  int threads = atoi(argv[2]);
  double seconds = atof(argv[3]);
  if (threads < 1 || threads > 256 || seconds <= 0) return 2;
  pthread_t tids[256];
  double start = now();
  deadline = start + seconds;
  for (int i = 0; i < threads; i++) pthread_create(&tids[i], NULL, launcher, NULL);
  for (int i = 0; i < threads; i++) pthread_join(tids[i], NULL);
  double took = now() - start;
  long n = atomic_load(&launches);
  printf("%.0f %ld %.2f\n", (double)n / took, n, took);
  return 0;
}
