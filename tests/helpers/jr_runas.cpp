// Starts a program as another user, optionally with a lower limit on the user's processes:
//
//   jr_runas UID GID NPROC PROGRAM [ARGS...]
//
// Drops every supplementary group, sets the group and user ids to GID and UID, sets
// RLIMIT_NPROC to NPROC (both limits; a negative NPROC leaves the limit alone) and executes
// PROGRAM. Tests run as root use it to start the daemon without root's powers, so that a file
// without read permission really cannot be read and the process limit really applies.
// Exit status 126 when a step fails, with the reason on standard error.
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "jr_runas: %s: %s\n", what, std::strerror(errno));
  return 126;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: jr_runas UID GID NPROC PROGRAM [ARGS...]\n");
    return 126;
  }
  uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  gid_t gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
  long nproc = std::strtol(argv[3], nullptr, 10);
  if (setgroups(0, nullptr) != 0) return Fail("setgroups");
  if (setgid(gid) != 0) return Fail("setgid");
  if (setuid(uid) != 0) return Fail("setuid");
  if (nproc >= 0) {
    struct rlimit lim = {static_cast<rlim_t>(nproc), static_cast<rlim_t>(nproc)};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) return Fail("setrlimit");
  }
  execv(argv[4], argv + 4);
  return Fail("execv");
}
