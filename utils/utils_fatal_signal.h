// Crash dumps for fatal signals.
//
// A null access, a bus error, a division by zero, an illegal instruction or an abort cannot be
// caught as an exception at a task boundary, so without help such a fault would leave nothing
// behind but the exit status. The fatal-signal handler writes a crash dump for it, named like the
// dumps of PanicHandler (utils_excep.h):
//
//   LogDir + "<program>-<pid>-<n>-<YYYYMMDD>-dump.log"   (permission bits 0660, appended to)
//
// where n is taken from the same dump counter and YYYYMMDD is the local date of the fault. The
// file holds one line naming the signal ("fatal signal SIGSEGV (Segmentation fault) code=1
// addr=0x0 tid=1234"), a "========" line, and the call stack of the faulting thread, one frame a
// line as backtrace_symbols_fd writes it. Once the file is stored whole (written, flushed and
// closed: utils_dump_file.h), standard output gets the same notice lines as a PanicHandler dump;
// if it cannot be, the three lines "存储异常文件失败: <reason>", "捕捉到的异常: ..." and
// "异常堆栈信息: ..." go to standard error instead and no part of the dump is left in the file.
//
// After the dump the handler restores the signal's default action and raises it again, so the
// process still ends with the signal (and a core file where the system keeps them). Everything
// the handler does is async-signal-safe: the file name is prepared when the handler is installed
// apart from the process id, the dump number and the date, which come from a table of the local
// zone's offsets prepared at the same time.
#ifndef UTILS_FATAL_SIGNAL_H_
#define UTILS_FATAL_SIGNAL_H_

#include "utils/utils_error.h"

namespace utils {

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, and an alternate signal
// stack for the calling thread so that a stack overflow there can still be reported. Other
// threads run the handler on their own stacks.
//
// Call once at start-up, on the main thread, before other threads start. A later call does
// nothing and returns no error. Returns the failing system call's error when the alternate stack
// or a handler cannot be installed (handlers installed before the failure stay installed).
Error InstallFatalSignalHandler();

}  // namespace utils

#endif  // UTILS_FATAL_SIGNAL_H_
