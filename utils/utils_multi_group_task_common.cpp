/*
 * Runs a task's callback inside a failure boundary, then clears most of its record.
 */
#include "utils/utils_multi_group_task_common.h"

#include "utils/utils_excep.h"

namespace utils {

void MultiGroupTaskRec::CallBack() {
  RunTaskBoundary([this] {
    Cb(*this);
    // Cb has returned by now, so Close can destroy it.
    Close();
  });
}

void MultiGroupTaskRec::Close() {
  CallStack.clear();
  groupID = Value();
  err = Error();
  Cb = nullptr;
  Args.clear();
}

}  // namespace utils
