#include "utils/utils_multi_group_task_common.h"

namespace utils {

void MultiGroupTaskRec::Close() {
  CallStack.clear();
  groupID = Value();
  err = Error();
  Cb = nullptr;
  Args.clear();
}

}  // namespace utils
