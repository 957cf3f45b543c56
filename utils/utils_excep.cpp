/*
 * Turns an exception caught elsewhere into a crash dump file and a console report. PanicHandler
 * first gathers the text, program name, date, process id and a fresh dump number, builds the path
 * from them, and then writes through a DumpFile. Only the result of Finish decides between the
 * success report on descriptor 1 and the failure report on descriptor 2. The dump counter and the
 * cached program path are the state shared between threads.
 */
#include "utils/utils_excep.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "utils/utils_dump_file.h"
#include "utils/utils_file.h"
#include "utils/utils_runtime.h"
#include "utils/utils_time.h"

namespace utils {

namespace {

std::atomic<int32_t> dump_counter{0};

// The first element of the argument vector the process was started with.
const std::string& ProgramPath() {
  // Initialised once, even with several threads calling; a failed open leaves an empty path cached
  // for the life of the process.
  static const std::string path = [] {
    std::string first;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return first;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf, static_cast<size_t>(n));
      // Each argument in cmdline ends with a NUL. Without one in this chunk, substr(0, npos) takes
      // it whole and the loop reads on, so a path over 4096 bytes is joined from several reads.
      size_t nul = chunk.find('\0');
      first.append(chunk.substr(0, nul));
      if (nul != std::string_view::npos) break;
    }
    close(fd);
    return first;
  }();
  return path;
}

void WriteLine(int fd, std::string_view a, std::string_view b) {
  std::string line;
  line.reserve(a.size() + b.size() + 2);
  line.append(a);
  line.push_back(' ');
  line.append(b);
  line.push_back('\n');
  WriteAll(fd, line);
}

}  // namespace

// Rethrows the stored exception so that the catch clauses can sort it by type.
std::string FailureText(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s == nullptr ? "" : s;
  } catch (...) {
    std::type_info* t = abi::__cxa_current_exception_type();
    std::string name = "?";
    if (t != nullptr) {
      int status = 0;
      char* d = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
      // A failed demangle falls back to the mangled name. The demangled text is malloc'ed, hence
      // the free, which accepts null.
      name = (status == 0 && d != nullptr) ? d : t->name();
      std::free(d);
    }
    return "unknown exception of type " + name;
  }
}

int32_t PanicDumpCount() { return dump_counter.load(); }

int32_t NextPanicDumpNumber() {
  static_assert(std::atomic<int32_t>::is_always_lock_free, "the counter is taken in signal handlers");
  // fetch_add returns the value before the increment: the first call gets 0 and returns 1.
  return dump_counter.fetch_add(1) + 1;
}

std::string PanicDumpProgramName() { return ExtractFileNameWithOutPathAndExt(ProgramPath()); }

void PanicHandler(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::string text = FailureText(failure);
    std::string name = PanicDumpProgramName();
    CivilTime now = Now().Fields();
    int pid = static_cast<int>(getpid());
    // Taken before the file is opened, so a dump that fails still uses up its number.
    int32_t n = NextPanicDumpNumber();
    char date[32];
    std::snprintf(date, sizeof(date), "%04lld%02d%02d", static_cast<long long>(now.year), now.month, now.day);
    const std::string dir(LogDir);
    std::string path = dir + name + "-" + std::to_string(pid) + "-" + std::to_string(n) + "-" + date + "-dump.log";

    // The file is written, flushed and closed before anything is announced: a dump that is not
    // stored whole (a full disk, a read-only directory) is reported as failed, with the reason.
    DumpFile file;
    // A failed Open needs no branch of its own: Finish then returns false too.
    if (file.Open(dir.c_str(), path.c_str())) {
      file.Write(text + "\r\n");
      file.Write("========\r\n");
      file.Write(GetCallStack());
    }
    if (!file.Finish()) {
      char reason[8192];
      file.Reason(reason, sizeof(reason));
      WriteLine(2, "存储异常文件失败:", reason);
      WriteLine(2, "捕捉到的异常:", text);
      WriteLine(2, "异常堆栈信息:", GetCallStack());
      return;
    }
    WriteLine(1, "存储异常到文件: ", path);
    WriteAll(1, "has error\n");
    WriteAll(1, text + "\n");
    WriteAll(1, "debug stack output:\n");
    WriteAll(1, GetCallStack() + "\n");
  } catch (...) {
    // Reporting must never throw out of a task boundary (for instance when memory runs out).
  }
}

}  // namespace utils
