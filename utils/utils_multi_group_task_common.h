// The task record that the multi-group executor queues in its group channels.
#ifndef UTILS_MULTI_GROUP_TASK_COMMON_H_
#define UTILS_MULTI_GROUP_TASK_COMMON_H_

#include <functional>
#include <memory>
#include <string>

#include "utils/utils_call_stack_text.h"
#include "utils/utils_error.h"
#include "utils/utils_value.h"

namespace utils {

struct MultiGroupTaskRec;

// Runs a task: receives the record being run.
using MultiGroupTaskCb = std::function<void(MultiGroupTaskRec&)>;

// One posted task. The poster makes it (as a std::shared_ptr, shared with the channel's queue
// and its diagnostics) and fills in `paramFunc` and `Cb` (and `Args` if its callback uses them);
// posting fills in `groupID` and, in debug mode, `CallStack`. A record is run once.
//
// Thread safety: a record is written by its poster before it is queued and by the one worker
// that takes it afterwards; the queue's lock orders the two.
struct MultiGroupTaskRec {
  // The group id, set by posting.
  Value groupID;
  // Set by the worker before the callback when the executor is stopped; empty otherwise.
  Error err;
  // Free for the poster's use; carried, never read by the executor.
  ValueList Args;
  // The work itself, interpreted by `Cb`.
  Value paramFunc;
  // Called by CallBack to run the task.
  MultiGroupTaskCb Cb;
  // In debug mode: where and when the task was posted (or, for a refused push, the stack of the
  // push that failed).
  CallStackText CallStack;

  // Runs the task: calls `Cb` with this record, then Close. This is a task boundary: while
  // EnablePanicHandler is on, a failure raised by `Cb` (an unset `Cb` included) is handed to
  // PanicHandler and CallBack returns normally, leaving the record uncleared for diagnosis.
  // Called by the one worker that took the record.
  void CallBack();

  // Clears the record after its run: `CallStack` becomes empty, `groupID`, `err` and `Cb` unset,
  // `Args` an empty list. `paramFunc` is kept.
  void Close();
};

// Records are shared between the poster, the channel's queue and its diagnostics.
using MultiGroupTaskRecPtr = std::shared_ptr<MultiGroupTaskRec>;

}  // namespace utils

#endif  // UTILS_MULTI_GROUP_TASK_COMMON_H_
