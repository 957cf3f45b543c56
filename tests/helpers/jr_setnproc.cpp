// Sets the soft RLIMIT_NPROC of another process, keeping its hard limit:
//
//   jr_setnproc PID SOFT        (SOFT "unlimited" raises it to the hard limit)
//
// Without CAP_SYS_RESOURCE only a process of the same user may change another's limits, and
// only up to the hard limit; tests run this through jr_runas as the daemon's user.
// Exit status 1 with the reason on standard error when the change fails.
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: jr_setnproc PID SOFT\n");
    return 1;
  }
  pid_t pid = static_cast<pid_t>(std::atol(argv[1]));
  struct rlimit lim {};
  if (prlimit(pid, RLIMIT_NPROC, nullptr, &lim) != 0) {
    std::fprintf(stderr, "jr_setnproc: read: %s\n", std::strerror(errno));
    return 1;
  }
  lim.rlim_cur = std::string(argv[2]) == "unlimited" ? lim.rlim_max : static_cast<rlim_t>(std::atol(argv[2]));
  if (prlimit(pid, RLIMIT_NPROC, &lim, nullptr) != 0) {
    std::fprintf(stderr, "jr_setnproc: set: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
