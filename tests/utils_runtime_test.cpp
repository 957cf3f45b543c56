/*
 * Checks the runtime helpers for call stacks, thread ids and thread names. Marker functions that
 * cannot be inlined give the stack tests known frames to look for, and short-lived threads show
 * what belongs to the calling thread alone.
 */
#include "utils/utils_runtime.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace utils {
namespace {

__attribute__((noinline)) std::string StackMarkerInner() {
  std::string s = GetCallStack();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return s;
}

__attribute__((noinline)) std::string StackMarkerOuter() {
  std::string s = StackMarkerInner();
  asm volatile("" ::: "memory");
  return s;
}

// Returns the raw frames unformatted, so that the test can turn them into text later, when this
// function has already returned.
__attribute__((noinline)) RawCallStack CaptureMarker() {
  RawCallStack s = RawCallStack::Capture();
  asm volatile("" ::: "memory");
  return s;
}

// The addition after the inner call and the barrier keep every level as a real frame.
__attribute__((noinline)) int Recurse(int depth, RawCallStack* out) {
  if (depth == 0) {
    *out = RawCallStack::Capture();
    return 0;
  }
  int r = Recurse(depth - 1, out) + 1;
  asm volatile("" ::: "memory");
  return r;
}

TEST(RuntimeTest, CallStackNamesFunctionsAndPositions) {
  std::string s = StackMarkerOuter();
  // The innermost entry is the caller of GetCallStack, not GetCallStack itself.
  EXPECT_EQ(s.rfind("#0  utils::(anonymous namespace)::StackMarkerInner", 0), 0u) << s;
  size_t inner = s.find("StackMarkerInner()");
  size_t outer = s.find("StackMarkerOuter()");
  EXPECT_NE(inner, std::string::npos) << s;
  EXPECT_NE(outer, std::string::npos) << s;
  // Frames are listed from the innermost outwards.
  EXPECT_LT(inner, outer) << s;
  EXPECT_NE(s.find("at " TEST_SOURCE_DIR "/tests/utils_runtime_test.cpp:"), std::string::npos) << s;
}

TEST(RuntimeTest, RawStackFormatsLaterOnAnotherThread) {
  RawCallStack raw = CaptureMarker();
  ASSERT_FALSE(raw.empty());
  std::string here = raw.Format();
  std::string there;
  std::thread t([&] { there = raw.Format(); });
  t.join();
  EXPECT_EQ(here, there);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(here.rfind("#0  utils::(anonymous namespace)::CaptureMarker()", 0), 0u) << here;
  EXPECT_EQ(RawCallStack().Format(), "");
}

TEST(RuntimeTest, DeepStackIsCut) {
  RawCallStack raw;
  // Depth 100 down to 0 puts 101 frames of Recurse on the stack, more than a capture keeps.
  Recurse(100, &raw);
  EXPECT_EQ(raw.frames().size(), static_cast<size_t>(RawCallStack::kMaxFrames));
}

TEST(RuntimeTest, RoutineIdIsTheThreadId) {
  uint64_t mine = GetCurrentRoutineID();
  EXPECT_EQ(mine, static_cast<uint64_t>(gettid()));
  // On Linux the main thread's id equals the process id.
  EXPECT_EQ(mine, static_cast<uint64_t>(getpid()));  // the test runs on the main thread
  uint64_t other = 0;
  std::thread t([&] { other = GetCurrentRoutineID(); });
  t.join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

// A name the kernel would refuse whole (over 15 bytes) is cut, not dropped; only the calling
// thread is named.
TEST(RuntimeTest, ThreadNamesAreCutToWhatTheKernelKeeps) {
  // 15 bytes of name plus the terminating zero.
  char main_name[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, main_name), 0);
  const struct {
    const char* given;
    const char* kept;
  } cases[] = {
      {"cron-wheel", "cron-wheel"},
      {"fifteen-bytes-x", "fifteen-bytes-x"},
      {"a-name-longer-than-the-kernel-keeps", "a-name-longer-t"},
  };
  for (const auto& c : cases) {
    char got[16] = {};
    std::thread t([&] {
      NameCurrentThread(c.given);
      // Reads the name of the calling thread, so it has to run inside the new thread.
      prctl(PR_GET_NAME, got);
    });
    t.join();
    EXPECT_STREQ(got, c.kept) << c.given;
  }
  char after[16] = {};
  ASSERT_EQ(prctl(PR_GET_NAME, after), 0);
  EXPECT_STREQ(after, main_name);
}

}  // namespace
}  // namespace utils
