// The group channel: the queued tasks of one group of the multi-group executor, and the count of
// workers draining it.
//
// What the executor promises about a group rests on this class: tasks are taken in the order in
// which they were pushed, and at most `work_max_cnt` workers hold a work slot at once. A channel
// refuses tasks when its queue is full or when it has been marked for removal, and it keeps
// diagnostics: time stamps, counters and, in debug mode, a history of its last 20 work
// accounting steps.
//
// Calling order: a worker calls tryBeginWork; if that gives true it Pops and runs records until
// Pop gives none, then calls endWork exactly once. Whoever claimed a slot and cannot hand the
// channel to a worker calls endWork itself. reset is for the executor's posting path, on a
// channel no other thread can have claimed; tryMarkCleanup is for its idle housekeeping.
//
// Thread safety: every operation may be called from any thread at once. Work claims are
// lock-free counter steps; the id, the moments and the task references are guarded by a small
// internal mutex; the queue and the history carry their own locks. No lock is held while a task
// runs (the channel never runs tasks).
#ifndef UTILS_MULTI_GROUP_TASK_CHANNEL_H_
#define UTILS_MULTI_GROUP_TASK_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "utils/utils_error.h"
#include "utils/utils_multi_group_task_common.h"
#include "utils/utils_queue.h"
#include "utils/utils_sync_cyclelist.h"
#include "utils/utils_thread_annotations.h"
#include "utils/utils_time.h"
#include "utils/utils_value.h"

namespace utils {

class multi_group_task_channel {
 public:
  // The most history entries a channel keeps.
  static constexpr int32_t kHistorySize = 20;

  // An open channel for no group yet: counters 0, `work_max_cnt` 1, queue limit
  // `max_queue_size`, an empty queue, zero moments. When DebugMode is 1 at this moment the
  // channel keeps a work history (`entryInfo`); otherwise it has none.
  explicit multi_group_task_channel(int32_t max_queue_size);

  multi_group_task_channel(const multi_group_task_channel&) = delete;
  multi_group_task_channel& operator=(const multi_group_task_channel&) = delete;

  // ---- Counters (atomic) ----
  std::atomic<int32_t> state{0};                  // 0 open; 1 marked for removal
  std::atomic<int32_t> task_current_work_cnt{0};  // work slots claimed and not yet released
  std::atomic<int32_t> work_max_cnt{1};           // the most slots at once; 0 means no limit
  std::atomic<uint32_t> push_cnt{0};              // accepted pushes since reset (wraps)
  std::atomic<int32_t> queue_size{0};             // pushed and not yet popped
  std::atomic<int32_t> max_queue_size{0};         // the most tasks that may wait
  std::atomic<int32_t> push_err_n{0};             // refused pushes since reset
  std::atomic<uint64_t> last_routine_id{0};       // thread that last began draining (executor)

  // The queue of task records, oldest first. Owned by the channel; use Push and Pop.
  const std::shared_ptr<SyncQueue> dataQueue;
  // The work history in debug mode (one text per entry, the latest 20); null otherwise.
  const std::shared_ptr<SyncCycleList> entryInfo;

  // Queues `task` (not null) at the tail. Refuses with "队列[%v]被标记为不可用,请重新进行压入！"
  // when the channel is marked for removal, and with "队列[%v]超过堆积数量[%d]！" when
  // `max_queue_size` tasks already wait; a refused task is not queued. In debug mode a task
  // refused for a full queue whose CallStack is empty gets the pushing thread's call stack.
  Error Push(const MultiGroupTaskRecPtr& task);

  // Takes the task at the head, or returns null (changing nothing) when the queue is empty.
  MultiGroupTaskRecPtr Pop();

  // Claims one work slot, only if tasks are queued and a slot is free (check, add, verify: a
  // claim that loses the race for the last slot undoes its own addition). True when claimed.
  bool tryBeginWork();

  // Releases one work slot; when the count drops to 0, `last_activity` becomes now. A release
  // without a matching claim leaves the count negative and writes a "[BUG]" report line to the
  // standard error stream. Always returns true.
  bool endWork();

  // Marks an idle, empty channel for removal: true only when nothing is queued, nobody works on
  // it, it has been idle strictly longer than `timeout_secs` since `last_activity` (a zero
  // `last_activity` never counts as idle), and this call switched `state` from 0 to 1 without a
  // push getting in. A marked channel refuses pushes until `reset`.
  bool tryMarkCleanup(double timeout_secs);
  // The same, with the current moment given.
  bool tryMarkCleanup(double timeout_secs, const Time& now);

  // True when tasks are queued and a work slot is free; always false with `work_max_cnt` 0.
  bool needWorker() const;

  // Prepares a pooled channel for the group `id`: opens it and sets the work count, the push
  // count, the queue count and the refusal count to 0. Keeps the work limit, the queue limit, the
  // queue, the moments, the task references and the history.
  void reset(const Value& id);

  // The status as JSON text, e.g.
  // {"id":"g1","current-work-n":1,"max-allow-work-n":1,"remain":3,"push-err-n":0}.
  // The id shows its first 32 characters (%v form) and is left out when that text is empty.
  std::string String() const;

  // ---- Diagnostic fields (guarded by info_mu_; these take it) ----
  // The group id.
  Value id() const;
  // When the work count last dropped to 0, or when the executor took the channel for a post.
  Time last_activity() const;
  void set_last_activity(const Time& t);
  // When the last accepted push and the last pop happened.
  Time last_push_T() const;
  Time last_pop_T() const;
  // When a worker last began draining the channel (written by the executor).
  Time last_exec_start_T() const;
  void set_last_exec_start_T(const Time& t);
  // The last accepted task, and the last task refused for a full queue.
  MultiGroupTaskRecPtr last_push_task() const;
  MultiGroupTaskRecPtr last_push_fail_task() const;

 private:
  // True when work accounting steps are to be written to the history: debug mode is on and
  // the channel keeps one. Checked before the line's values are gathered (the thread id costs
  // a system call).
  bool historyOn() const;
  // Every history entry, oldest first, each followed by "\r\n".
  std::string historyText() const;

  mutable Mutex info_mu_;
  Value id_ GUARDED_BY(info_mu_);
  Time last_activity_ GUARDED_BY(info_mu_);
  Time last_push_T_ GUARDED_BY(info_mu_);
  Time last_pop_T_ GUARDED_BY(info_mu_);
  Time last_exec_start_T_ GUARDED_BY(info_mu_);
  MultiGroupTaskRecPtr last_push_task_ GUARDED_BY(info_mu_);
  MultiGroupTaskRecPtr last_push_fail_task_ GUARDED_BY(info_mu_);
};

}  // namespace utils

#endif  // UTILS_MULTI_GROUP_TASK_CHANNEL_H_
