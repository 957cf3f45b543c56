// An elastic pool of worker threads that run posted functions.
//
// Each worker is a TaskWorker on a thread of its own that takes items from one shared bounded
// blocking queue and runs them one after another. The pool grows by one worker per
// CheckRunWorker call while 20 or more items wait, and shrinks back to WorkMin as soon as the
// queue is seen empty (CheckReleaseWorker), by sending surplus workers a stop marker (an empty
// item) through the same queue. The multi-group executor's model 2 drains its group channels on
// such a pool.
//
// Use: p = NewTaskPool(n); set p->WorkMin and p->WorkMax; p->RunMinWorkers(); PostTask...;
// finally p->Close(), which stops every worker and waits for them.
//
// Thread safety: PostTask, GetTaskNum, CheckRunWorker and CheckReleaseWorker may be called from
// any thread; Close from one thread (not from a worker: it waits for the workers). A worker
// failure (a failing function or a malformed item) ends that worker only; PanicHandler reports
// it.
#ifndef UTILS_TASK_POOL_H_
#define UTILS_TASK_POOL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "utils/utils_chan.h"
#include "utils/utils_thread_annotations.h"
#include "utils/utils_value.h"

namespace utils {

class TaskPool;
class TaskWorker;

// A posted function: receives the worker that runs it and the values posted with it.
using RunableProc = std::function<void(TaskWorker* worker, const ValueList& args)>;

// The queue item for `fn` and `args`: a list of two values, the function (held with
// Value::Func) and the argument list. A stop marker is an empty list.
ValueList MakeVars(RunableProc fn, ValueList args);

// One worker of a pool. Made (as a std::shared_ptr) by TaskPool::innerRunWorker; lives on its
// own thread.
class TaskWorker : public std::enable_shared_from_this<TaskWorker> {
 public:
  // Id of the worker's thread (GetCurrentRoutineID), set when the worker starts, before it runs
  // its first item. Atomic so that diagnostics may read it from any thread.
  std::atomic<uint64_t> RoutineID{0};
  // The pool whose queue the worker reads; shared, so the pool outlives its workers.
  std::shared_ptr<TaskPool> Owner;

  // Starts the worker loop on a new detached thread, which keeps the worker alive. Returns
  // false, after a report on the standard error stream, when the thread cannot be started
  // (nothing was counted then). The worker must be owned by a std::shared_ptr.
  bool Run();

 private:
  // The thread body: counts the worker in, runs items until a stop marker, counts it out.
  void loop();
};

class TaskPool : public std::enable_shared_from_this<TaskPool> {
 public:
  // Items that must wait before CheckRunWorker adds a worker.
  static constexpr int64_t kGrowThreshold = 20;

  // Use NewTaskPool.
  explicit TaskPool(int64_t max_cache);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // ---- State (atomic) ----
  std::atomic<int32_t> WorkN{0};        // workers counted (between tryAddWorker and decWorker)
  std::atomic<int32_t> WorkMin{0};      // workers to keep when the queue is empty
  std::atomic<int32_t> WorkMax{0};      // the most workers counted at once
  std::atomic<int32_t> Terminated{0};   // 1 once Close has begun
  std::atomic<int64_t> TaskPush{0};     // items put into the queue, stop markers included
  std::atomic<int64_t> TaskPop{0};      // items taken from the queue, stop markers included
  // The most items that may wait; 0 or less turns the limit and the automatic growing and
  // shrinking off (the queue is then a hand-off: PostTask waits for a worker to take the item).
  const int64_t maxCache;
  // Counts the running workers; Close waits until it is back to 0.
  WaitGroup closeW;
  // The work queue, of capacity maxCache (0 when maxCache is 0 or less).
  Chan<ValueList> taskChan;

  // Starts WorkMin - WorkN + 1 workers (21 for a fresh pool with WorkMin 20); each must still
  // pass tryAddWorker, so no more than WorkMax stay. Does nothing after Close.
  void RunMinWorkers();

  // Queues `fn` with `args`. False, queuing nothing, after Close or while maxCache items wait.
  // Waits if another thread filled the last place between the check and the put.
  bool PostTask(RunableProc fn, ValueList args);

  // Items waiting in the queue.
  int64_t GetTaskNum() const;

  // Starts one more worker if the limit is on, fewer than WorkMax are counted, 20 or more items
  // wait and the pool is not closed.
  void CheckRunWorker();

  // When the limit is on, more than WorkMin workers are counted and no item waits: sends
  // WorkN - WorkMin stop markers (read from one reading of WorkN); the first workers to take
  // them end.
  void CheckReleaseWorker();

  // Stops the pool: no more posts or workers, items still waiting are dropped unrun, and every
  // counted worker is sent a stop marker; returns once all of them have ended. A worker that
  // was starting when Close began is refused instead, so Close never waits for a worker it
  // sent no marker to. Must not be called from a worker of this pool.
  void Close();

  // Counts a starting worker. False (nothing counted) when WorkMax are already counted or the
  // pool is closed. Worker threads only.
  bool tryAddWorker();
  // Uncounts an ending worker. Worker threads only.
  void decWorker();
  // Makes a worker owned by this pool and starts it. False when its thread cannot be started.
  bool innerRunWorker();

 private:
  // Sends one stop marker; false when the queue is closed.
  bool sendMarker();

  // Orders the counting of new workers against Close: once Close has set Terminated and read
  // WorkN under it, no worker can count itself in any more.
  Mutex start_mu_;
};

// A new pool with maxCache `n` and a queue of capacity n; no workers, all counters 0.
std::shared_ptr<TaskPool> NewTaskPool(int64_t n);

}  // namespace utils

#endif  // UTILS_TASK_POOL_H_
