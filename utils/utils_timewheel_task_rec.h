// TWTaskRec: one task on a TimeWheel.
//
// A record is shared by the wheel and by whoever runs it (the wheel's execution hook may keep it
// until the callback has run), so it is held by std::shared_ptr and lives as long as either
// holds it. A repeating task keeps one record for its whole life.
#ifndef UTILS_TIMEWHEEL_TASK_REC_H_
#define UTILS_TIMEWHEEL_TASK_REC_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "utils/utils_value.h"

namespace utils {

class TimeWheel;
class TWTaskRec;
struct DLinkNode;

// A record's place in one chain of a TWRecIndex: the next record of the chain, and the address
// of whatever points at the record (a bucket or the previous record's `next`). Both null while
// the record is not in that index. Only the index (TWRecIndex) touches them.
struct TWIndexLink {
  TWTaskRec* next = nullptr;
  TWTaskRec** pprev = nullptr;
};

// A record embedded in its owner's object, for an owner that keeps very many tasks on one wheel
// (a scheduler with one per configuration line): no allocation, no list node, no index entry.
// The wheel knows only these links; executing one calls the wheel's inline hook with it, and the
// owner finds itself from the address. The owner keeps the object alive while it is on the wheel
// and takes it off (removeInline) before it goes. Every field is the wheel loop thread's alone.
class TWInlineRec {
 public:
  // True while the record lies on a wheel. Loop thread only.
  bool onWheel() const { return linked_; }

 private:
  friend class TimeWheel;

  TWInlineRec* prev_ = nullptr;
  TWInlineRec* next_ = nullptr;
  // Revolutions left, at most INT32_MAX (some 14,000 years at a 200 ms tick): a record further
  // ahead comes round early, and its owner, who must check the time at a firing anyway, arms
  // it again. Four bytes, so that an owner's small fields fill the record's tail.
  int32_t n_ = 0;
  uint16_t slot_ = 0;    // the slot it lies in, while `linked_`
  bool linked_ = false;
};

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
  // 1 once the callback returned false. Written by the thread running DoTask, read by the loop.
  std::atomic<int32_t> breakflag{0};
  // The sender's key for the task; removal by id compares it by type and value.
  const Value id;
  // The callback: Value::Func<void()> or Value::Func<bool()>; anything else means nothing to call.
  const Value cb;
  // Run by the loop right after each execution (repeating tasks insert themselves again).
  // Loop thread only.
  std::function<void()> aftercall;

 private:
  friend class TimeWheel;

  // Revolutions left: how many more passes of its slot before the pass that executes it.
  // Loop thread only.
  int64_t n = 0;
  // The slot of the record's last insertion, for inspection. Loop thread only.
  int64_t info_idx = 0;

  // Where the wheel keeps the record while it lies in a slot (loop thread only): its slot node
  // (null while not on the wheel), its links in the wheel's id and handle indexes, and the hash
  // of its id the id index files it under. A wheel holds many thousands of records, so the
  // fields are ordered to leave no padding but the tail.
  DLinkNode* node_ = nullptr;
  TWIndexLink id_link_;
  TWIndexLink handle_link_;
  uint32_t id_hash_ = 0;
};

}  // namespace utils

#endif  // UTILS_TIMEWHEEL_TASK_REC_H_
