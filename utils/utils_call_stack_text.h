// CallStackText: a text that may be "where and when something happened", captured cheaply now
// and spelled out only when someone reads it.
//
// In debug mode the executor records, for every posted task, the moment and the posting
// thread's call stack as "[YYYY-MM-DD hh:mm:ss]<stack>". Turning frame addresses into function
// names and source positions costs tens of microseconds (and, the first time an address is
// seen, a child process), while capturing the addresses costs about a microsecond. A
// CallStackText made with Capture keeps the moment and the raw frames and builds the text on
// its first read; afterwards it behaves as the plain text it stands for.
//
// It reads and writes like a std::string where a task record needs it: assign a text, compare
// with one, test empty(), clear(), convert to std::string, print to a stream.
//
// Thread safety: a CallStackText may be read from several threads at once (the first reads
// format it once, under a lock of its own); writing it while others read it is a data race,
// as for a std::string. Copies share the captured state.
#ifndef UTILS_CALL_STACK_TEXT_H_
#define UTILS_CALL_STACK_TEXT_H_

#include <memory>
#include <ostream>
#include <string>

#include "utils/utils_runtime.h"
#include "utils/utils_time.h"

namespace utils {

class CallStackText {
 public:
  CallStackText() = default;
  CallStackText(std::string text);  // NOLINT: reads like the text it stands for
  CallStackText(const char* text) : CallStackText(std::string(text)) {}
  CallStackText& operator=(std::string text);
  CallStackText& operator=(const char* text) { return *this = std::string(text); }

  // The calling thread's stack (without this function's frame and the `skip` frames above it)
  // and `at`; reads as "[" + DateTimeString(at) + "]" + the stack's text.
  static CallStackText Capture(const Time& at, int skip = 0);

  // The text, formatted on the first call.
  const std::string& str() const;
  operator const std::string&() const { return str(); }  // NOLINT: drop-in for a text field

  // True for the empty text. Cheap: a captured stack is never empty, so no formatting happens.
  bool empty() const;

  // True once the text exists: always for an assigned text, and for a captured stack after its
  // first read. Lets callers (and tests) check that a capture stayed cheap. Any thread.
  bool formatted() const;
  void clear() { *this = CallStackText(); }

  friend bool operator==(const CallStackText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const CallStackText& a, const char* b) { return a.str() == b; }
  friend bool operator==(const CallStackText& a, const CallStackText& b) { return a.str() == b.str(); }
  friend std::ostream& operator<<(std::ostream& os, const CallStackText& t) { return os << t.str(); }

 private:
  struct State;
  std::shared_ptr<State> state_;  // null for the empty text
};

}  // namespace utils

#endif  // UTILS_CALL_STACK_TEXT_H_
