// A test helper: runs the rest of a scope in the local zone named by `tz` (set through TZ),
// restoring the previous TZ at the end of the scope. Not for tests that run threads reading the
// local zone while the scope ends.
#ifndef TESTS_HELPERS_SCOPED_TZ_H_
#define TESTS_HELPERS_SCOPED_TZ_H_

#include <cstdlib>
#include <ctime>
#include <string>

namespace utils {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace utils

#endif  // TESTS_HELPERS_SCOPED_TZ_H_
