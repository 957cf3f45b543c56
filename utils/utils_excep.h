// Crash reports for failures caught at task boundaries.
//
// A task boundary is every place where the library runs a body of work on behalf of others (a
// wheel task, an executor run thread, a pool worker, the patrol thread). While EnablePanicHandler
// is on, the boundary runs its body inside a catch-all that hands whatever was thrown to
// PanicHandler and then returns normally, so one failing task does not end the daemon.
//
// PanicHandler appends a report with the call stack to a crash dump file LogDir +
// "<program>-<pid>-<n>-<YYYYMMDD>-dump.log" (permission bits 0660), where n counts the dumps of
// this process from 1, and then announces it on standard output. A dump that cannot be stored
// whole (utils_dump_file.h) is not announced: standard error gets why, the failure and the call
// stack instead.
//
// Only C++ exceptions can be caught: a null access or another fault the processor traps ends the
// process as usual (with a dump of its own where utils_fatal_signal.h's handler is installed).
//
// Every function here may be called from any thread, also by several threads at once.
#ifndef UTILS_EXCEP_H_
#define UTILS_EXCEP_H_

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <string>

#include "utils/initial.h"

namespace utils {

// The text of a caught failure: what() for every std::exception (FatalError included), the text
// itself for a thrown string, and "unknown exception of type <type>" for anything else.
// Empty for a null pointer.
std::string FailureText(const std::exception_ptr& failure);

// Reports `failure` (see the top of this file) and returns; never throws. Does nothing for a
// null pointer. Once the dump file is stored whole, standard output gets "存储异常到文件:  <path>",
// "has error", the failure's text, "debug stack output:" and the call stack. If it cannot be
// stored whole, three lines go to the standard error stream instead ("存储异常文件失败: <reason>"
// with DumpFile's reason, e.g. "write log/...: No space left on device"; "捕捉到的异常: <failure>";
// "异常堆栈信息: <call stack>"), nothing to standard output, and no part of the dump is left in the
// file.
void PanicHandler(const std::exception_ptr& failure);

// The number of dumps this process has attempted so far.
int32_t PanicDumpCount();

// Takes the number of the next dump of this process: the dump counter after one atomic
// increment (1 for the first dump). Every kind of dump (caught failures here, fatal signals in
// utils_fatal_signal.h) numbers its file with it, so two dumps never share a file.
// Async-signal-safe.
int32_t NextPanicDumpNumber();

// The program name dump files carry: ExtractFileNameWithOutPathAndExt of the path the process
// was started by (the first element of its argument vector). Allocates; not for signal handlers.
std::string PanicDumpProgramName();

// Runs `fn()` as a task boundary: while EnablePanicHandler is on, anything it throws is handed to
// PanicHandler and RunTaskBoundary returns normally; while it is off, failures propagate.
template <class F>
void RunTaskBoundary(F&& fn) {
  if (!EnablePanicHandler.load()) {
    fn();
    return;
  }
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    PanicHandler(std::current_exception());
  }
}

// Runs `fn()` as a task boundary whose clean-up steps (counters, end-of-work marks) must run
// whether or not it failed, and before the failure is reported: `after()` runs first, then a
// failure of `fn` goes to PanicHandler (EnablePanicHandler on) or is thrown again (off). A
// thread's cancellation unwinds through without `after` being skipped. `after` must not throw.
template <class F, class G>
void RunTaskBoundary(F&& fn, G&& after) {
  const bool catch_all = EnablePanicHandler.load();
  std::exception_ptr failure;
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    after();
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  after();
  if (failure == nullptr) return;
  if (!catch_all) std::rethrow_exception(failure);
  PanicHandler(failure);
}

}  // namespace utils

#endif  // UTILS_EXCEP_H_
