// Installs the fatal-signal handler and then commits the fault its first argument names, so tests
// can check the crash dump and the signal the process ends with. Only tests start this program;
// nothing in a configuration file can make the daemon commit these faults.
//
//   jr_fatal_trigger null|abort|divzero|trap|bus|overflow|thread|race|caught-then-null|wait
//
// "caught-then-null" first has PanicHandler report a caught exception, then accesses null.
// "wait" installs the handler, prints "ready" and waits to be sent a signal. The file-creation
// mask is cleared first so that the dump file's permission bits are exactly the ones asked for.
// Exit status 2: unknown fault; 3: the handler could not be installed; 4: the fault did not end
// the process.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/utils_excep.h"
#include "utils/utils_fatal_signal.h"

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
