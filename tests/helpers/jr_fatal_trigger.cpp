// Installs the fatal-signal handler and then commits the fault its first argument names, so tests
// can check the crash dump and the signal the process ends with. Only tests start this program;
// nothing in a configuration file can make the daemon commit these faults.
//
//   jr_fatal_trigger null|abort|divzero|trap|bus|overflow|thread|race|caught-then-null|wait|
//                    full|read-only
//
// "caught-then-null" first has PanicHandler report a caught exception, then accesses null.
// "full" does the same with the names of both dump files linked to /dev/full, a device that
// refuses every write with "No space left on device". "read-only" does the same in a working
// directory on a read-only file system without log/ (a mount namespace of its own; root only).
// "wait" installs the handler, prints "ready" and waits to be sent a signal. The file-creation
// mask is cleared first so that the dump file's permission bits are exactly the ones asked for.
// Exit status 2: unknown fault; 3: the handler could not be installed; 4: the fault did not end
// the process; 5: the full device or the read-only file system could not be set up.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/initial.h"
#include "utils/utils_excep.h"
#include "utils/utils_fatal_signal.h"
#include "utils/utils_time.h"

// The faults must reach the processor: a sanitizer's own check of the same fault would report it
// and end the process before the signal handler could run.
#if defined(__clang__)
#define JR_RAW_ACCESS __attribute__((noinline, no_sanitize("address", "undefined", "thread")))
#else
#define JR_RAW_ACCESS __attribute__((noinline, no_sanitize_address, no_sanitize_undefined, no_sanitize_thread))
#endif

extern "C" {

int* volatile jr_null_target = nullptr;
volatile int jr_zero = 0;

JR_RAW_ACCESS void jr_trigger_null_access() { *jr_null_target = 42; }

JR_RAW_ACCESS void jr_trigger_illegal_instruction() { __builtin_trap(); }

JR_RAW_ACCESS int jr_trigger_divide_by_zero(int x) { return x / jr_zero; }

JR_RAW_ACCESS int jr_trigger_stack_overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return jr_trigger_stack_overflow(depth + 1) + frame[0];
}

JR_RAW_ACCESS int jr_trigger_bus_error() {
  char path[] = "/tmp/jr_fatal_trigger.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  unlink(path);
  if (ftruncate(fd, 0) != 0) return -1;
  // Mapped beyond the end of an empty file: the first access has no page behind it.
  auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  if (p == MAP_FAILED) return -1;
  return p[0];
}

void jr_trigger_in_thread() { jr_trigger_null_access(); }

}  // extern "C"

int main(int argc, char** argv) {
  umask(0);
  std::string mode = argc > 1 ? argv[1] : "";
  if (utils::Error err = utils::InstallFatalSignalHandler()) {
    fprintf(stderr, "install: %s\n", err.message().c_str());
    return 3;
  }
  if (mode == "null") {
    jr_trigger_null_access();
  } else if (mode == "abort") {
    abort();
  } else if (mode == "divzero") {
    printf("%d\n", jr_trigger_divide_by_zero(argc));
  } else if (mode == "trap") {
    jr_trigger_illegal_instruction();
  } else if (mode == "bus") {
    printf("%d\n", jr_trigger_bus_error());
  } else if (mode == "overflow") {
    printf("%d\n", jr_trigger_stack_overflow(argc));
  } else if (mode == "thread") {
    std::thread t(jr_trigger_in_thread);
    t.join();
  } else if (mode == "race") {
    // Several threads fault at the same moment: one dump, one signal.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
      threads.emplace_back([&go] {
        while (!go.load()) {
        }
        jr_trigger_null_access();
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
  } else if (mode == "full") {
    if (mkdir(utils::LogDir.data(), 0777) != 0) return 5;
    // Today's names, and tomorrow's for a midnight that passes meanwhile.
    for (utils::Duration ahead : {utils::Duration(0), utils::Hour * 6}) {
      utils::CivilTime c = utils::Now().Add(ahead).Fields();
      char date[16];
      snprintf(date, sizeof(date), "%04d%02d%02d", static_cast<int>(c.year), c.month, c.day);
      for (int n = 1; n <= 2; n++) {
        std::string name = std::string(utils::LogDir) + "jr_fatal_trigger-" + std::to_string(getpid()) + "-" +
                           std::to_string(n) + "-" + date + "-dump.log";
        if (symlink("/dev/full", name.c_str()) != 0 && errno != EEXIST) return 5;
      }
    }
    utils::RunTaskBoundary([] { throw std::runtime_error("caught first"); });
    jr_trigger_null_access();
  } else if (mode == "read-only") {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr || unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", cwd, "tmpfs", MS_RDONLY, "size=16k") != 0 || chdir(cwd) != 0) {
      return 5;
    }
    utils::RunTaskBoundary([] { throw std::runtime_error("caught first"); });
    jr_trigger_null_access();
  } else if (mode == "caught-then-null") {
    utils::RunTaskBoundary([] { throw std::runtime_error("caught first"); });
    jr_trigger_null_access();
  } else if (mode == "wait") {
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
  } else {
    fprintf(stderr, "unknown fault %s\n", mode.c_str());
    return 2;
  }
  return 4;
}
