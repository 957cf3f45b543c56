// Call stacks and thread identities, for diagnostics (crash dumps, executor work histories).
//
// Capturing a stack is cheap (frame addresses only); turning it into text is expensive and done
// only when the text is wanted. The executor can therefore capture a RawCallStack for every task
// it posts in debug mode and format the few that it ever shows.
//
// Every function here may be called from any thread.
#ifndef UTILS_RUNTIME_H_
#define UTILS_RUNTIME_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// The return addresses of a thread's stack at one moment, innermost first.
class RawCallStack {
 public:
  // The most frames a capture keeps; deeper stacks are cut at the outer end.
  static constexpr int kMaxFrames = 64;

  RawCallStack() = default;

  // Captures the calling thread's stack. The frame of Capture itself is left out, and so are the
  // `skip` frames above it (a helper that captures on behalf of its caller passes 1).
  static RawCallStack Capture(int skip = 0);

  // The stack as text, one entry per frame (inlined calls get entries of their own):
  //
  //   #0  utils::Foo(int)
  //           at /src/utils/foo.cpp:42
  //   #1  main
  //           at /src/daemon/main.cpp:10
  //
  // Function names are demangled. Source positions come from the program's debug information
  // when the addr2line tool is installed; otherwise, and for code without debug information, an
  // entry shows the object file and offset ("in /usr/lib/libc.so.6+0x271ca"). Resolving a new
  // address may start a child process; results are cached for the life of the process, so
  // formatting a stack whose frames were seen before is cheap. Empty text for an empty stack.
  std::string Format() const;

  const std::vector<void*>& frames() const { return frames_; }
  bool empty() const { return frames_.empty(); }

 private:
  std::vector<void*> frames_;
};

// The calling thread's stack as text (RawCallStack::Capture followed by Format), starting at the
// caller of GetCallStack.
std::string GetCallStack();

// The kernel's id of the calling thread; 0 if it cannot be read. Labels work in diagnostics only.
uint64_t GetCurrentRoutineID();

// Names the calling thread as ps, top and /proc/<pid>/task/<tid>/comm show it, so an operator can
// tell the threads apart. The kernel keeps 15 bytes: a longer name is cut there. Called by a
// thread the library or the daemon started, first thing; never on a caller's own thread.
void NameCurrentThread(std::string_view name);

}  // namespace utils

#endif  // UTILS_RUNTIME_H_
