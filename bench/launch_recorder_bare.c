/* The launch recorder of bench/soak_recorder.c without the C library, for x86-64 Linux: the same
 * line ("<unix nanoseconds>\t<arg1>\t<arg2>\n", appended to $JR_RECORD in one write), from a
 * program whose start costs only the kernel's exec. A static C library starts by asking the CPU
 * about its caches, which a virtual machine answers slowly, so the libc recorder's own start can
 * cost more than the daemon's whole launch; this one shows the daemon's share. Build with
 * cc -O2 -static -nostdlib -fno-stack-protector -fno-builtin. */
#if !defined(__x86_64__) || !defined(__linux__)
#error "x86-64 Linux only; use soak_recorder.c elsewhere"
#endif

typedef unsigned long u64;

static long sys3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

enum { kWrite = 1, kOpen = 2, kClose = 3, kClockGettime = 228, kExitGroup = 231 };
enum { kOWronly = 01, kOCreat = 0100, kOAppend = 02000, kOCloexec = 02000000 };

static __attribute__((noreturn)) void quit(int status) {
  for (;;) sys3(kExitGroup, status, 0, 0);
}

static int starts_with(const char* s, const char* prefix) {
  while (*prefix != '\0') {
    if (*s++ != *prefix++) return 0;
  }
  return 1;
}

static char* put_text(char* out, const char* end, const char* s) {
  while (*s != '\0') {
    if (out == end) quit(4);
    *out++ = *s++;
  }
  return out;
}

static char* put_number(char* out, const char* end, u64 v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) {
    if (out == end) quit(4);
    *out++ = digits[--n];
  }
  return out;
}

__attribute__((used)) void recorder_main(long* stack) {
  struct {
    long sec, nsec;
  } ts;
  sys3(kClockGettime, 0 /* CLOCK_REALTIME */, (long)&ts, 0);  // first thing, as the libc recorder
  long argc = stack[0];
  char** argv = (char**)(stack + 1);
  char** envp = argv + argc + 1;
  const char* path = 0;
  for (char** e = envp; *e != 0; e++) {
    if (starts_with(*e, "JR_RECORD=")) path = *e + 10;
  }
  if (path == 0 || argc < 3) quit(3);
  char line[256];
  const char* end = line + sizeof(line);
  char* p = put_number(line, end, (u64)ts.sec * 1000000000ULL + (u64)ts.nsec);
  p = put_text(p, end, "\t");
  p = put_text(p, end, argv[1]);
  p = put_text(p, end, "\t");
  p = put_text(p, end, argv[2]);
  p = put_text(p, end, "\n");
  long fd = sys3(kOpen, (long)path, kOWronly | kOCreat | kOAppend | kOCloexec, 0644);
  if (fd < 0) quit(5);
  long w = sys3(kWrite, fd, (long)line, p - line);
  sys3(kClose, fd, 0, 0);
  quit(w == p - line ? 0 : 6);
}

__asm__(
    ".text\n"
    ".globl _start\n"
    "_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call recorder_main\n"
    "  hlt\n");
