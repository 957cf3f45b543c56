#include "utils/utils_call_stack_text.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace utils {

struct CallStackText::State {
  // Set at creation; read-only afterwards.
  Time at;
  RawCallStack frames;
  bool captured = false;

  std::once_flag formatted;
  std::string text;  // written once under `formatted`, read-only afterwards
  std::atomic<bool> done{false};  // set once `text` is written
};

namespace {
const std::string& EmptyText() {
  static const std::string* empty = new std::string();
  return *empty;
}
}  // namespace

CallStackText::CallStackText(std::string text) {
  if (text.empty()) return;
  state_ = std::make_shared<State>();
  std::call_once(state_->formatted, [&] { state_->text = std::move(text); });
  state_->done.store(true);
}

CallStackText& CallStackText::operator=(std::string text) {
  *this = CallStackText(std::move(text));
  return *this;
}

__attribute__((noinline)) CallStackText CallStackText::Capture(const Time& at, int skip) {
  CallStackText t;
  t.state_ = std::make_shared<State>();
  t.state_->at = at;
  t.state_->frames = RawCallStack::Capture(skip + 1);
  t.state_->captured = true;
  return t;
}

const std::string& CallStackText::str() const {
  if (state_ == nullptr) return EmptyText();
  State& s = *state_;
  std::call_once(s.formatted, [&s] {
    if (s.captured) {
      // Built with push_back and append: GCC 12 warns, falsely, of overlapping copies when a
      // short literal starts the text ("[" + std::string, or assigning "[" and appending).
      const std::string stamp = DateTimeString(s.at);
      const std::string frames = s.frames.Format();
      s.text.reserve(stamp.size() + frames.size() + 2);
      s.text.push_back('[');
      s.text.append(stamp);
      s.text.push_back(']');
      s.text.append(frames);
    }
    s.done.store(true);
  });
  return s.text;
}

bool CallStackText::empty() const { return state_ == nullptr; }

bool CallStackText::formatted() const { return state_ == nullptr || state_->done.load(); }

}  // namespace utils
