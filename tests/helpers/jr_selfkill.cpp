// Ends itself with the signal named by its first argument's number (default SIGKILL), so tests
// can see how a launch reports a child killed by a signal.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
  int sig = argc > 1 ? std::atoi(argv[1]) : SIGKILL;
  kill(getpid(), sig);
  pause();
  return 0;
}
