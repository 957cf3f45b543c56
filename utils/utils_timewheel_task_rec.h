// TWTaskRec: one task on a TimeWheel.
//
// A record is shared by the wheel and by whoever runs it (the wheel's execution hook may keep it
// until the callback has run), so it is held by std::shared_ptr and lives as long as either
// holds it. A repeating task keeps one record for its whole life.
#ifndef UTILS_TIMEWHEEL_TASK_REC_H_
#define UTILS_TIMEWHEEL_TASK_REC_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "utils/utils_value.h"

namespace utils {

class TimeWheel;
struct DLinkNode;

class TWTaskRec : public std::enable_shared_from_this<TWTaskRec> {
 public:
  TWTaskRec(uint32_t handle, Value id, Value cb);

  TWTaskRec(const TWTaskRec&) = delete;
  TWTaskRec& operator=(const TWTaskRec&) = delete;

  // Runs the callback once, on the calling thread (any thread but the wheel's loop). A task
  // boundary: while EnablePanicHandler is on, whatever the callback throws goes to PanicHandler
  // and DoTask returns normally. Does nothing once breakflag is 1. A callback of type bool()
  // that returns false sets breakflag to 1; a callback of type void() is simply called; a cb of
  // any other content does nothing.
  void DoTask();

  // Calls aftercall if it is set. Loop thread only.
  void doAfterCall();

  // The id in its default text form ("%v").
  std::string String() const;

  // The handle the sender gave the task.
  const uint32_t handle;
  // The sender's key for the task; removal by id compares it by type and value.
  const Value id;
  // Revolutions left: how many more passes of its slot before the pass that executes it.
  // Loop thread only.
  int64_t n = 0;
  // The callback: Value::Func<void()> or Value::Func<bool()>; anything else means nothing to call.
  const Value cb;
  // Run by the loop right after each execution (repeating tasks insert themselves again).
  // Loop thread only.
  std::function<void()> aftercall;
  // The slot of the record's last insertion, for inspection. Loop thread only.
  int64_t info_idx = 0;
  // 1 once the callback returned false. Written by the thread running DoTask, read by the loop.
  std::atomic<int32_t> breakflag{0};

 private:
  friend class TimeWheel;

  // Where the wheel keeps the record while it lies in a slot (loop thread only): its slot node
  // (null while not on the wheel) and its positions in the wheel's id and handle indexes.
  DLinkNode* node_ = nullptr;
  bool id_indexed_ = false;
  size_t id_pos_ = 0;
  size_t handle_pos_ = 0;
};

}  // namespace utils

#endif  // UTILS_TIMEWHEEL_TASK_REC_H_
