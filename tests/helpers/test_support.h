// Scaffolding shared by the library's unit tests: scratch directories, waiting for an event with
// a generous deadline, a scoped time zone, and the paths of the helper programs. Header only; the
// helper programs in this directory do not use it.
//
// Every piece here is for the test's main thread unless it says otherwise.
#ifndef TESTS_HELPERS_TEST_SUPPORT_H_
#define TESTS_HELPERS_TEST_SUPPORT_H_

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace test_support {

// How long a test waits for something that should happen at once: long enough for a loaded
// machine or a sanitizer build, short enough that a real fault still ends the test.
inline constexpr int kEventDeadlineSeconds = 30;

// Polls `pred` every `poll` (2 ms unless a costly check asks for fewer looks) until it holds or
// `seconds` have passed; true as soon as it holds. `pred` runs on the calling thread; whatever it
// reads from other threads must be atomic or locked.
inline bool WaitUntil(const std::function<bool()>& pred, int seconds = kEventDeadlineSeconds,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when this ends.
// `prefix` names the test that made it, for whoever finds one left behind by a crash. path() is
// empty if the directory could not be made; tests check ok().
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A scratch directory that is the working directory while this lives: crash dumps (written under
// the relative log directory) and other relative files land there, not in the build tree. The
// previous working directory comes back at the end. Changes the whole process's directory, so
// no other thread may rely on it meanwhile.
class InScratchDir {
 public:
  explicit InScratchDir(const std::string& prefix) : dir_(prefix) {
    std::error_code ec;
    old_ = std::filesystem::current_path(ec);
    if (dir_.ok()) std::filesystem::current_path(dir_.path(), ec);
    ok_ = dir_.ok() && !ec;
  }
  ~InScratchDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  InScratchDir(const InScratchDir&) = delete;
  InScratchDir& operator=(const InScratchDir&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  std::filesystem::path old_;
  bool ok_ = false;
};

// Sets TZ (and tzset) while this lives and restores the previous value at the end.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

#ifdef TEST_HELPER_DIR
// The path of a program built from this directory (or of the daemon and its tools), by name.
inline std::string HelperPath(const std::string& name) { return std::string(TEST_HELPER_DIR) + "/" + name; }
#endif

}  // namespace test_support

#endif  // TESTS_HELPERS_TEST_SUPPORT_H_
