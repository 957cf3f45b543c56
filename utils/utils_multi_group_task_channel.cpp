/*
 * Keeps one group's waiting tasks and decides who may drain them. Push puts a record into the
 * queue and raises queue_size; a worker that gets a slot from tryBeginWork takes records through
 * Pop and gives the slot back with endWork. The moment endWork leaves there starts the idle time
 * that tryMarkCleanup measures before it closes the channel to pushes, and reset opens it for
 * another group. Admission and slots rest on atomic counters, while the mutex covers the id,
 * moments and task references.
 */
#include "utils/utils_multi_group_task_channel.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "utils/initial.h"
#include "utils/utils_json_builder.h"
#include "utils/utils_runtime.h"
#include "utils/utils_file.h"
#include "utils/utils_strings.h"

namespace utils {

namespace {

std::shared_ptr<SyncCycleList> MakeHistory() {
  // The choice is made once, at construction: a channel built outside debug mode stays without a
  // history even if the mode is switched on later, so users of entryInfo must test for null.
  if (DebugMode.load() != 1) return nullptr;
  auto l = NewSyncCycleList();
  l->ConfigMaxSize(multi_group_task_channel::kHistorySize);
  return l;
}

}  // namespace

multi_group_task_channel::multi_group_task_channel(int32_t max_queue_size)
    : max_queue_size(max_queue_size), dataQueue(NewSyncQueue()), entryInfo(MakeHistory()) {}

bool multi_group_task_channel::historyOn() const { return entryInfo != nullptr && DebugMode.load() == 1; }

std::string multi_group_task_channel::historyText() const {
  std::string out;
  if (entryInfo == nullptr) return out;
  entryInfo->Range([&out](const ValueList& e) {
    for (size_t i = 0; i < e.size(); i++) {
      if (i > 0) out += ' ';
      out += e[i].ToString();
    }
    out += "\r\n";
    return true;
  });
  return out;
}

Error multi_group_task_channel::Push(const MultiGroupTaskRecPtr& task) {
  if (state.load() != 0) {
    push_err_n.fetch_add(1);
    return Error(Sprintf("队列[%v]被标记为不可用,请重新进行压入！", id()));
  }
  // Adding before comparing reserves a place atomically, so racing pushes cannot exceed the limit
  // together. With a limit of 2 and 2 tasks waiting, n is 3 and the subtraction below restores 2.
  int32_t n = queue_size.fetch_add(1) + 1;
  if (n <= max_queue_size.load()) {
    push_cnt.fetch_add(1);
    dataQueue->Push(Value(task));
    MutexLock l(&info_mu_);
    last_push_T_ = Now();
    // This reference keeps the record alive after it has run, until a later push replaces it.
    last_push_task_ = task;
    return Error();
  }
  queue_size.fetch_sub(1);
  push_err_n.fetch_add(1);
  // Only the frames are captured here: the caller holds its group's map entry locked, and
  // formatting a stack can start a child process. The text is built when someone reads it.
  if (DebugMode.load() == 1 && task != nullptr && task->CallStack.empty()) {
    task->CallStack = CallStackText::Capture(Now());
  }
  Value gid;
  {
    MutexLock l(&info_mu_);
    last_push_fail_task_ = task;
    // The id is copied out so that the message is formatted after the lock is released.
    gid = id_;
  }
  return Error(Sprintf("队列[%v]超过堆积数量[%d]！", gid, max_queue_size.load()));
}

MultiGroupTaskRecPtr multi_group_task_channel::Pop() {
  Value v;
  if (!dataQueue->Pop(&v)) return nullptr;
  // Lowered only after the record has left the queue, while Push raises it before queuing. Between
  // resets the count is therefore never below the number of records queued.
  queue_size.fetch_sub(1);
  {
    MutexLock l(&info_mu_);
    last_pop_T_ = Now();
  }
  return v.As<MultiGroupTaskRec>();
}

bool multi_group_task_channel::tryBeginWork() {
  if (queue_size.load() == 0) return false;
  int32_t max = work_max_cnt.load();
  if (max == 0) {
    int32_t n = task_current_work_cnt.fetch_add(1) + 1;
    if (historyOn()) {
      entryInfo->LogMsg("+[%d]tryBeginWork :%d (%d)", GetCurrentRoutineID(), n, task_current_work_cnt.load());
    }
    return true;
  }
  // A cheap refusal for a full channel, which avoids an addition that must be undone.
  if (task_current_work_cnt.load() >= max) return false;
  int32_t n = task_current_work_cnt.fetch_add(1) + 1;
  if (historyOn()) {
    entryInfo->LogMsg("+[%d]tryBeginWork :%d (%d)", GetCurrentRoutineID(), n, task_current_work_cnt.load());
  }
  // The sum decides, not the earlier read. With max 1 and count 0, two threads can both pass the
  // check and get 1 and 2; the second one gives its addition back.
  if (n <= max) return true;
  // Another claim took the last slot between the check and the addition.
  task_current_work_cnt.fetch_sub(1);
  if (historyOn()) {
    entryInfo->LogMsg("-[%d]tryBeginWork fail :%d (%d)", GetCurrentRoutineID(), n, task_current_work_cnt.load());
  }
  return false;
}

bool multi_group_task_channel::endWork() {
  int32_t before = task_current_work_cnt.load();
  int32_t n = task_current_work_cnt.fetch_sub(1) - 1;
  if (historyOn()) {
    entryInfo->LogMsg("-[%d]endWork : %d -> %d (%d)", GetCurrentRoutineID(), before, n, task_current_work_cnt.load());
  }
  // Only a drop to exactly 0 restarts the idle clock. An unmatched release takes 0 to -1, leaves
  // the moment alone and reaches the report below.
  if (n == 0) set_last_activity(Now());
  if (n >= 0) return true;
  if (DebugMode.load() == 1) {
    WriteStderr(Sprintf("[BUG][%v]endWork cnt err:%d, (%d), debuginfo \n %s\r\n", id(), n,
                        task_current_work_cnt.load(), historyText()));
  } else {
    WriteStderr(Sprintf("[BUG][%v]endWork cnt err:%d, (%d)\r\n", id(), n, task_current_work_cnt.load()));
  }
  return true;
}

bool multi_group_task_channel::tryMarkCleanup(double timeout_secs) { return tryMarkCleanup(timeout_secs, Now()); }

bool multi_group_task_channel::tryMarkCleanup(double timeout_secs, const Time& now) {
  if (queue_size.load() > 0 || task_current_work_cnt.load() >= 1) return false;
  Time last = last_activity();
  if (last.IsZero()) return false;
  // Whole seconds plus the remaining nanoseconds, without the range limit of a Duration.
  double idle = static_cast<double>(now.Unix() - last.Unix()) +
                static_cast<double>(now.Nanosecond() - last.Nanosecond()) / 1e9;
  // From 10.9 s to 12.1 s the sum is 2 - 0.8 = 1.2 s idle. An idle time equal to the timeout is
  // refused.
  if (!(idle > timeout_secs)) return false;
  int32_t expected = 0;
  // The exchange lets just one of several concurrent callers win the mark.
  if (!state.compare_exchange_strong(expected, 1)) return false;
  if (queue_size.load() > 0) {
    // A push got in between the first check and the mark.
    state.store(0);
    return false;
  }
  return true;
}

bool multi_group_task_channel::needWorker() const {
  // Only a hint, since nothing is claimed: the answer may be outdated at once, and tryBeginWork
  // still decides.
  return task_current_work_cnt.load() < work_max_cnt.load() && queue_size.load() != 0;
}

void multi_group_task_channel::reset(const Value& gid) {
  state.store(0);
  task_current_work_cnt.store(0);
  push_cnt.store(0);
  // The queue itself is not emptied, so it must already be drained: popping one leftover record
  // would take this count from 0 to -1.
  queue_size.store(0);
  push_err_n.store(0);
  MutexLock l(&info_mu_);
  id_ = gid;
}

std::string multi_group_task_channel::String() const {
  JSONBuilder b;
  b.ObjectBegin();
  std::string idText = LeftStr(id().ToString(), 32);
  if (!idText.empty()) {
    b.Add("id", idText);
    b.Spliter();
  }
  // Each counter is read on its own, so the values may come from slightly different moments while
  // workers are active.
  b.AddValues({"current-work-n", task_current_work_cnt.load(), "max-allow-work-n", work_max_cnt.load(), "remain",
               queue_size.load(), "push-err-n", push_err_n.load()});
  b.ObjectEnd();
  return b.String();
}

Value multi_group_task_channel::id() const {
  MutexLock l(&info_mu_);
  return id_;
}

Time multi_group_task_channel::last_activity() const {
  MutexLock l(&info_mu_);
  return last_activity_;
}

void multi_group_task_channel::set_last_activity(const Time& t) {
  MutexLock l(&info_mu_);
  last_activity_ = t;
}

Time multi_group_task_channel::last_push_T() const {
  MutexLock l(&info_mu_);
  return last_push_T_;
}

Time multi_group_task_channel::last_pop_T() const {
  MutexLock l(&info_mu_);
  return last_pop_T_;
}

Time multi_group_task_channel::last_exec_start_T() const {
  MutexLock l(&info_mu_);
  return last_exec_start_T_;
}

void multi_group_task_channel::set_last_exec_start_T(const Time& t) {
  MutexLock l(&info_mu_);
  last_exec_start_T_ = t;
}

MultiGroupTaskRecPtr multi_group_task_channel::last_push_task() const {
  MutexLock l(&info_mu_);
  return last_push_task_;
}

MultiGroupTaskRecPtr multi_group_task_channel::last_push_fail_task() const {
  MutexLock l(&info_mu_);
  return last_push_fail_task_;
}

}  // namespace utils
