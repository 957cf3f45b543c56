#include "utils/utils_fatal_signal.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "utils/initial.h"
#include "utils/utils_dump_file.h"
#include "utils/utils_excep.h"
#include "utils/utils_file.h"
#include "utils/utils_time.h"

namespace utils {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr size_t kMaxPath = 4096;
constexpr size_t kAltStackSize = 128 * 1024;

// How long a thread that faults while another thread is writing its dump waits for that thread
// to end the process before it ends the process itself.
constexpr int kWaitForOtherDumpMs = 10 * 1000;

// A span of time from `from` (Unix seconds) on during which the local zone is `offset` seconds
// east of UTC.
struct OffsetSpan {
  int64_t from;
  int offset;
};
constexpr int kMaxSpans = 64;
// How far ahead the local zone's changes are looked up at installation; after that the last
// offset found is used.
constexpr int64_t kSpanHorizonDays = 3 * 366;

// Written by InstallFatalSignalHandler before any handler is installed, read-only afterwards.
std::string dump_dir;                  // LogDir
std::string dump_prefix;               // LogDir + program name + "-"
OffsetSpan offset_spans[kMaxSpans];    // ascending `from`; the first one starts at the dawn of time
int offset_span_count = 0;
alignas(64) char alt_stack[kAltStackSize];
// The call stack's text, rendered once for the file and the standard stream. Only the thread
// that holds dumping_tid touches it.
char frames_text[256 * 1024];

std::atomic<bool> installed{false};
// The kernel id of the thread writing a dump; 0 while none is.
std::atomic<pid_t> dumping_tid{0};

// A fixed-size text buffer that never allocates; what does not fit is cut off.
template <size_t N>
class FixedText {
 public:
  void Add(std::string_view s) {
    size_t n = std::min(s.size(), N - 1 - len_);
    memcpy(buf_ + len_, s.data(), n);
    len_ += n;
    buf_[len_] = '\0';
  }
  void AddDec(int64_t v) {
    char digits[24];
    int i = sizeof(digits);
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
      digits[--i] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) digits[--i] = '-';
    Add(std::string_view(digits + i, sizeof(digits) - i));
  }
  // Decimal, zero-padded to `width` digits.
  void AddDecWidth(int64_t v, int width) {
    FixedText<24> t;
    t.AddDec(v);
    for (int i = static_cast<int>(t.view().size()); i < width; i++) Add("0");
    Add(t.view());
  }
  void AddHex(uintptr_t v) {
    char digits[2 * sizeof(uintptr_t)];
    int i = sizeof(digits);
    do {
      digits[--i] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    Add("0x");
    Add(std::string_view(digits + i, sizeof(digits) - i));
  }
  std::string_view view() const { return std::string_view(buf_, len_); }
  const char* c_str() const { return buf_; }

 private:
  char buf_[N] = {};
  size_t len_ = 0;
};

const char* OrQuestionMark(const char* s) { return s == nullptr ? "?" : s; }

// The local date of Unix second `unix` as YYYYMMDD, from the prepared offset table.
FixedText<16> LocalDate(int64_t unix) {
  int offset = offset_spans[0].offset;
  for (int i = 1; i < offset_span_count && offset_spans[i].from <= unix; i++) offset = offset_spans[i].offset;
  int64_t local = unix + offset;
  int64_t days = local / 86400 - (local % 86400 < 0 ? 1 : 0);
  // Civil date from a day count (days since 1970-01-01), proleptic Gregorian.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  FixedText<16> out;
  out.AddDecWidth(year, 4);
  out.AddDecWidth(month, 2);
  out.AddDecWidth(day, 2);
  return out;
}

// Restores the default action of `sig` and raises it, so the process ends with that signal.
[[noreturn]] void DieWith(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // Only reached if the signal could not end the process.
  _exit(128 + sig);
}

// The text backtrace_symbols_fd writes for `frames`, rendered through a memory file into
// frames_text; its length, or -1 when no memory file could be made.
ssize_t RenderFrames(void* const* frames, int nframes) {
  int mem = memfd_create("dump-frames", MFD_CLOEXEC);
  if (mem < 0) return -1;
  backtrace_symbols_fd(frames, nframes, mem);
  size_t len = 0;
  while (len < sizeof(frames_text)) {
    ssize_t n = pread(mem, frames_text + len, sizeof(frames_text) - len, static_cast<off_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  close(mem);
  return static_cast<ssize_t>(len);
}

// Writes the frames' text to `fd`: the rendered text, or the frames themselves when none is.
void WriteFrames(int fd, ssize_t rendered, void* const* frames, int nframes) {
  if (rendered >= 0) {
    WriteAll(fd, std::string_view(frames_text, static_cast<size_t>(rendered)));
  } else {
    backtrace_symbols_fd(frames, nframes, fd);
  }
}

// Not inlined, so that the stack it records starts exactly two frames (this one and the
// handler's) above the signal frame.
__attribute__((noinline)) void WriteDump(int sig, const siginfo_t* info, pid_t tid) {
  FixedText<512> text;
  text.Add("fatal signal SIG");
  text.Add(OrQuestionMark(sigabbrev_np(sig)));
  text.Add(" (");
  text.Add(OrQuestionMark(sigdescr_np(sig)));
  text.Add(") code=");
  text.AddDec(info != nullptr ? info->si_code : 0);
  // A positive code means the kernel raised the signal for a fault at a known address.
  if (info != nullptr && info->si_code > 0 && sig != SIGABRT) {
    text.Add(" addr=");
    text.AddHex(reinterpret_cast<uintptr_t>(info->si_addr));
  }
  text.Add(" tid=");
  text.AddDec(tid);

  void* all_frames[kMaxFrames + 2];
  int captured = backtrace(all_frames, kMaxFrames + 2);
  void** frames = all_frames + std::min(captured, 2);
  int nframes = captured - std::min(captured, 2);
  ssize_t rendered = RenderFrames(frames, nframes);

  int32_t n = NextPanicDumpNumber();
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  FixedText<kMaxPath> path;
  path.Add(dump_prefix);
  path.AddDec(getpid());
  path.Add("-");
  path.AddDec(n);
  path.Add("-");
  path.Add(LocalDate(now.tv_sec).view());
  path.Add("-dump.log");

  // The file first and completely, flushed and closed: a standard output that blocks must not
  // cost the dump, and a dump that is not stored whole is reported as failed, with the reason.
  DumpFile file;
  if (file.Open(dump_dir.c_str(), path.c_str())) {
    FixedText<520> file_head;
    file_head.Add(text.view());
    file_head.Add("\r\n========\r\n");
    file.Write(file_head.view());
    if (rendered >= 0) {
      file.Write(std::string_view(frames_text, static_cast<size_t>(rendered)));
    } else if (file.fd() >= 0) {
      // No memory file to render into: straight to the file, whose write errors backtrace_symbols_fd
      // keeps to itself but leaves in errno.
      errno = 0;
      backtrace_symbols_fd(frames, nframes, file.fd());
      if (errno != 0) file.WriteFailed(errno);
    }
  }
  if (!file.Finish()) {
    // One write for the three lines, so that log lines of other threads cannot come between.
    FixedText<kMaxPath + 1024> lines;
    lines.Add("存储异常文件失败: ");
    char reason[kMaxPath + 256];
    lines.Add(std::string_view(reason, file.Reason(reason, sizeof(reason))));
    lines.Add("\n捕捉到的异常: ");
    lines.Add(text.view());
    lines.Add("\n异常堆栈信息: ");
    WriteAll(2, lines.view());
    WriteFrames(2, rendered, frames, nframes);
    return;
  }

  FixedText<kMaxPath + 1024> report;
  report.Add("存储异常到文件:  ");
  report.Add(path.view());
  report.Add("\nhas error\n");
  report.Add(text.view());
  report.Add("\ndebug stack output:\n");
  WriteAll(1, report.view());
  WriteFrames(1, rendered, frames, nframes);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  pid_t tid = gettid();
  pid_t none = 0;
  if (!dumping_tid.compare_exchange_strong(none, tid)) {
    if (none != tid) {
      // Another thread is writing the dump and is about to end the process.
      struct timespec pause_ts = {0, 10 * 1000 * 1000};
      for (int waited = 0; waited < kWaitForOtherDumpMs; waited += 10) nanosleep(&pause_ts, nullptr);
    }
    DieWith(sig);
  }
  WriteDump(sig, info, tid);
  DieWith(sig);
}

// Fills the offset table with the local zone's offsets from now to kSpanHorizonDays ahead.
void PrepareOffsets() {
  const Location* local = Local();
  int64_t t = time(nullptr);
  int offset = local->OffsetAt(t);
  offset_spans[0] = {std::numeric_limits<int64_t>::min(), offset};
  offset_span_count = 1;
  for (int64_t day = 0; day < kSpanHorizonDays && offset_span_count < kMaxSpans; day++) {
    int64_t next = t + 86400;
    int next_offset = local->OffsetAt(next);
    if (next_offset != offset) {
      // The first second of the new offset lies in (t, next].
      int64_t lo = t;
      int64_t hi = next;
      while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        if (local->OffsetAt(mid) == offset) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      offset_spans[offset_span_count++] = {hi, local->OffsetAt(hi)};
      offset = next_offset;
    }
    t = next;
  }
}

void PrepareNames() {
  dump_dir = std::string(LogDir);
  dump_prefix = dump_dir + PanicDumpProgramName() + "-";
}

Error ErrnoText(const char* what, int err) { return Error(std::string(what) + ": " + strerror(err)); }

}  // namespace

Error InstallFatalSignalHandler() {
  bool expected = false;
  if (!installed.compare_exchange_strong(expected, true)) return Error();
  PrepareNames();
  PrepareOffsets();
  // The first backtrace loads the unwinder, which allocates; never let that happen in a handler.
  void* warm[2];
  backtrace(warm, 2);

  stack_t ss;
  memset(&ss, 0, sizeof(ss));
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof(alt_stack);
  if (sigaltstack(&ss, nullptr) != 0) return ErrnoText("sigaltstack", errno);

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaddset(&sa.sa_mask, sig);
  // A write to a closed pipe while reporting must not end the process with the wrong signal.
  sigaddset(&sa.sa_mask, SIGPIPE);
  for (int sig : kFatalSignals) {
    if (sigaction(sig, &sa, nullptr) != 0) return ErrnoText("sigaction", errno);
  }
  return Error();
}

}  // namespace utils
