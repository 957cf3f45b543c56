// The multi-group task executor.
//
// Callers post tasks under a group id. Tasks of one group are taken in posting order and no more
// of them run at once than the group's work limit allows (one unless configured otherwise);
// tasks of different groups run side by side on separate threads. Posting never runs a task on
// the caller's thread: the task waits in its group's channel until a worker drains it.
//
// Worker models (`WorkType`):
//   0  long-lived worker threads that scan the channels themselves; more are added through the
//      process-wide patrol task while tasks pile up, and idle ones above the minimum retire;
//   1  one dispatcher thread that claims ready channels and starts a short-lived thread per
//      claimed channel (the default executor);
//   2  one dispatcher thread that hands claimed channels to the workers of a TaskPool.
// A group's channel that stays idle longer than `free_channel_timeout_secs` is removed by the
// idle housekeeping and returned to the channel pool.
//
// A thread that cannot be started (process or thread limit reached) never ends the process: the
// claim or count it was made for is released, the failure is reported on the standard error
// stream, and the work is tried again on a later pass.
//
// Thread safety: PostTask may be called from any thread. The Config* setters, `WorkType`,
// `FixedWorker`, `free_channel_timeout_secs`, `config_channel_max_work_num` and
// `OnFatalCallBack` are set before Start. Counters and worker steps are private to the
// executor's own threads; tests reach them through MultiGroupTaskTestPeer. Callbacks must not call Terminate on their own
// executor (it would wait for itself).
#ifndef UTILS_MULTI_GROUP_TASK_H_
#define UTILS_MULTI_GROUP_TASK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "utils/utils_chan.h"
#include "utils/utils_concurrent_map.h"
#include "utils/utils_error.h"
#include "utils/utils_multi_group_task_channel.h"
#include "utils/utils_multi_group_task_common.h"
#include "utils/utils_sync_pool.h"
#include "utils/utils_thread_annotations.h"
#include "utils/utils_time.h"
#include "utils/utils_value.h"

namespace utils {

class TaskPool;
class TaskWorker;

// Counts posts (or anything else) for a speed monitor. Only Delta is used by the executor.
struct MonitorSpeedNTimeRec {
  std::atomic<int64_t> CurrN{0};
  std::atomic<int64_t> LastN{0};
  std::atomic<int64_t> LastSpeed{0};
  std::string Id;  // set before sharing

  // Adds n to CurrN. Any thread.
  void Delta(int64_t n) { CurrN.fetch_add(n); }
};

// A text that one thread writes and others read.
class SyncText {
 public:
  std::string Get() const EXCLUDES(mu_) {
    MutexLock l(&mu_);
    return s_;
  }
  void Set(std::string s) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    s_ = std::move(s);
  }

 private:
  mutable Mutex mu_;
  std::string s_ GUARDED_BY(mu_);
};

class MultiGroupTask;
using MultiGroupTaskRecPtr = std::shared_ptr<MultiGroupTaskRec>;
using MultiGroupTaskChannelPtr = std::shared_ptr<multi_group_task_channel>;

// Receives the tasks found in a channel that was being removed, with the error that says so.
using MultiGroupTaskFatalCb = std::function<void(MultiGroupTask&, const MultiGroupTaskRecPtr&, const Error&)>;

class MultiGroupTask : public std::enable_shared_from_this<MultiGroupTask> {
 public:
  // Use NewMultiGroupTask: the workers need a shared reference to their executor.
  MultiGroupTask();
  ~MultiGroupTask();
  MultiGroupTask(const MultiGroupTask&) = delete;
  MultiGroupTask& operator=(const MultiGroupTask&) = delete;

  // 1 while stopped; Start sets 0. Read by posters (and by the cron scheduler to tell a stopped
  // executor from a full queue).
  std::atomic<int32_t> isTerminated{0};

  // ---- Configuration (set before Start) ----
  std::string Id;                    // the executor's name; not read by the executor
  std::atomic<uint8_t> WorkType{0};  // worker model 0, 1 or 2
  std::atomic<uint8_t> FixedWorker{0};  // not 0: model 0 workers neither grow nor retire
  // Per-group work limit, applied when the group's channel is made (a negative entry means 1).
  ConcurrentMap<Value, int32_t, ValueHash> config_channel_max_work_num;
  // Seconds a channel must stay idle before it is removed; 0 or less: never.
  std::atomic<double> free_channel_timeout_secs{0};
  // Receives tasks found in a channel being removed. Unset: each such task is handed back to a
  // live channel of its group, or, when that is refused, run here with its `err` set.
  MultiGroupTaskFatalCb OnFatalCallBack;

  // ---- Configuration setters (before Start) ----
  void ConfigMaxWork(int32_t n) { config_max_work_num.store(n); }
  void ConfigMinWork(int32_t n) { config_min_work_num.store(n); }
  // Reaches only channels made afterwards.
  void ConfigChannelMaxQueueSize(int32_t n) { channel_max_queue_size.store(n); }

  // Starts the workers of the configured model and clears isTerminated. Model 0 requires
  // config_min_work_num <= config_max_work_num. Any thread; safe to call more than once.
  void Start();

  // Queues `rec` for the group `groupId`. Fills in the record's groupID and, in debug mode, its
  // CallStack. Returns "[停止工作]不能压入任务" when the executor is stopped, or the channel's
  // refusal (channel being removed, or its queue full); a refused task is not queued and will
  // never run. Any thread.
  Error PostTask(const Value& groupId, const MultiGroupTaskRecPtr& rec);

  // Tasks accepted into channels and not yet taken out (a snapshot). Any thread.
  int32_t QueuedTaskCount() const { return taskcnt.load(); }

  // Stops taking posts and ends the dispatcher and the model 0 workers at their next pass.
  // Drains still running set `err` to "[工作停止]请勿执行耗时操作" on the tasks they take.
  void Stop() EXCLUDES(stop_mu_);
  // Stop, then wait until the dispatcher and every worker body have ended. Not from a task.
  // Tasks still queued then stay queued and never run; an executor is not restarted.
  void Terminate() EXCLUDES(stop_mu_);

  // ---- The channel pool ----
  // The pool's constructor: a new channel with the current queue limit. Any thread.
  MultiGroupTaskChannelPtr onNewChannel();
  // Puts a channel back into the pool, complaining on stderr when it still counts workers.
  // Any thread.
  void releaseChannel(const MultiGroupTaskChannelPtr& ch);

 private:
  // Tests reach the counters, the worker steps and the test seams through this class
  // (tests/helpers/multi_group_task_test_peer.h).
  friend class MultiGroupTaskTestPeer;
  friend std::shared_ptr<MultiGroupTask> NewMultiGroupTask();

  // ---- Worker steps; called by the executor's own threads ----
  // Starts the dispatcher thread once in the executor's life. Returns false when the thread
  // could not be started; `started` is then cleared so that a later post tries again.
  bool checkStart();
  // Body of a model 1 run thread: drains `ch`, then releases its claim and run count.
  void innerDoWork(const MultiGroupTaskChannelPtr& ch);
  // Model 0: starts one more worker within config_max_work_num. Returns whether one started.
  bool checkGrowWork();
  // Body of a model 0 worker thread.
  void doWorker();
  // Model 0: the first channel whose work slot could be claimed, or null.
  MultiGroupTaskChannelPtr PickChannel();
  // Runs the tasks of a claimed channel until its queue is empty. Only the thread holding the
  // channel's claim (debug builds check that a claim is held).
  void doChannelWork(const MultiGroupTaskChannelPtr& ch);
  // Idle housekeeping: cleanup at most once per idle timeout, one pass at a time.
  void doIdle() EXCLUDES(idle_mu_);
  // Removes the channels idle for longer than `timeout` seconds. Only inside doIdle's pass.
  void cleanup(double timeout);
  // Hands the tasks left in a removed channel to OnFatalCallBack (see OnFatalCallBack).
  void doFatalCb(const MultiGroupTaskChannelPtr& ch, const Error& err);
  // When the last cleanup pass ran; zero before the first. Any thread.
  Time lastFreeChannelTime() const EXCLUDES(idle_mu_);

  void dispatcher();
  // Wakes the dispatcher if it waits for work. Any thread.
  void wakeDispatcher() EXCLUDES(stop_mu_);
  // Dispatcher thread: waits until a post or a run's end has called wakeDispatcher since the
  // dispatcher read `seen` from post_seq_, until Stop, or until `timeout` has passed.
  void waitForWork(uint64_t seen, std::optional<Duration> timeout) EXCLUDES(stop_mu_);
  // Prepares a channel just stored in channelMap for `groupId`. Called with the entry locked.
  void openChannel(const MultiGroupTaskChannelPtr& ch, const Value& groupId);
  // Dispatcher thread: starts a run of the claimed channel `ch`; false if none could start.
  bool handOut(const MultiGroupTaskChannelPtr& ch);
  // A channel run on the current thread (models 1 and 2).
  void runChannel(const MultiGroupTaskChannelPtr& ch, uint64_t routine_id);
  // Starts threads until worker_num reaches config_min_work_num or a start fails.
  void topUpWorkers();
  // Model 0: asks the patrol thread to top the workers up, at most one request at a time.
  void requestTopUp();
  // Model 0: uncounts the calling worker if that leaves at least config_min_work_num.
  bool tryRetire();
  // Model 2: restarts pool workers that could not be started before.
  void topUpPool();
  // Queues a task again under its group (used for tasks found in a removed channel).
  Error requeue(const MultiGroupTaskRecPtr& rec);
  // Waits up to `d` or until Stop.
  void idleSleep(Duration d) EXCLUDES(stop_mu_);
  // Debug builds: the calling thread is the dispatcher. Nothing in release builds.
  void assertOnDispatcher() const;

  // ---- State and counters (atomic) ----
  std::atomic<int32_t> worker_num{0};         // model 0: worker threads; 1 and 2: unfinished runs
  std::atomic<int32_t> taskcnt{0};            // tasks accepted into channels, not yet taken out
  std::atomic<int32_t> popcnt{0};             // tasks taken out of channels
  std::atomic<int32_t> pushfailcnt{0};        // posts a channel refused
  std::atomic<int32_t> free_channel_flag{0};  // 1 while an idle housekeeping pass runs
  std::atomic<int32_t> channel_size{0};       // channels in channelMap
  std::atomic<int32_t> started{0};            // 1 once the dispatcher thread has been started
  std::atomic<int32_t> channelPool_newN{0};   // channels made by the pool's constructor
  // The pool of model 2; made by the dispatcher thread, absent before and in other models.
  std::atomic<std::shared_ptr<TaskPool>> taskPool;

  // ---- Configuration kept by the setters and NewMultiGroupTask ----
  std::shared_ptr<MonitorSpeedNTimeRec> Monitor_push;  // counts posts that reached a channel
  ConcurrentMap<Value, Value, ValueHash> signMap;       // not used by the executor
  ConcurrentMap<Value, Value, ValueHash> signGroupMap;  // not used by the executor
  int64_t config_remove_flag = 0;                       // not read by the executor
  // Model 0: a post asks for another worker once taskcnt exceeds this; 0 or less: never.
  std::atomic<int32_t> config_grow_work_if_task_num{0};
  std::atomic<int32_t> config_max_work_num{0};  // the most workers or channel runs
  std::atomic<int32_t> config_min_work_num{0};  // the fewest workers (models 0 and 2)
  std::atomic<int32_t> channel_max_queue_size{0};  // queue limit of channels made from now on

  // ---- Workers and channels ----
  WaitGroup closeWg;  // running worker bodies
  // The live channels, one per group id.
  ConcurrentMap<Value, MultiGroupTaskChannelPtr, ValueHash> channelMap;
  // Idle channels; its constructor is onNewChannel.
  SyncPool<multi_group_task_channel> channelPool;
  SyncText latestcleanupmsg;  // summary of the last cleanup that removed channels
  SyncText warnmsg;           // the cleanup's last report about tasks in a removed channel
  // Only one housekeeping pass runs at a time (free_channel_flag); the lock lets the dispatcher
  // read the moment of the last one while a model 0 worker's pass may be writing it.
  mutable Mutex idle_mu_;
  Time last_free_channel_t GUARDED_BY(idle_mu_);

  // Test seam: called by the dispatcher (models 1 and 2) on its own thread right before it waits
  // for work, with the longest it will wait (nullopt: until a post or Stop). Set before Start.
  std::function<void(std::optional<Duration>)> testOnDispatcherWait;
  // Test seam: called by cleanup right after a channel left the map, before it is checked for
  // tasks that got in; lets a test stand in for a post racing with the removal.
  std::function<void(const MultiGroupTaskChannelPtr&)> testOnChannelRemoved;

  std::atomic<int32_t> start_requested_{0};  // Start has run: failed thread starts may be retried
  std::atomic<int32_t> dispatcher_running_{0};
  std::atomic<int32_t> top_up_pending_{0};
  std::atomic<std::thread::id> dispatcher_thread_{};  // the running dispatcher, for debug checks
  // Sleeps of the dispatcher and the model 0 workers wait on it. The flags they wait for are
  // atomics; the lock only makes a wake-up and the check before a sleep exclusive.
  Mutex stop_mu_;
  CondVar stop_cv_;  // signalled by Stop and when the dispatcher ends
  CondVar work_cv_;  // signalled by wakeDispatcher and Stop
  std::atomic<uint64_t> post_seq_{0};            // counts wakeDispatcher calls
  std::atomic<bool> dispatcher_waiting_{false};  // the dispatcher is in waitForWork
};

// A new executor with the defaults: queue limit 4096, idle timeout 120 s, 10 to 128 workers,
// growth above 5 queued tasks, model 0, not started.
std::shared_ptr<MultiGroupTask> NewMultiGroupTask();

// Makes and starts the process-wide default executor once (model 1, queue limit 8192, 20 to 128
// workers), even when many threads call at once. Returns true if the default executor exists.
// A caller that loses the race waits 100 ms once for the winner to publish it.
bool checkDefaultWorkers();
// The default executor, or nullptr before checkDefaultWorkers has made it. It lives as long as
// the process.
MultiGroupTask* DefaultMultiGroupTask();

// A ready-made `Cb`: runs the record's paramFunc, which must hold a function without arguments
// (Value::Func<void()>); an empty held function is skipped. Anything else, an unset paramFunc
// included, raises FatalError (caught by CallBack's catch-all).
void onTaskFuncNoArgs(MultiGroupTaskRec& rec);

// An entry of the process-wide sign record pool, which the library makes at start-up.
struct MultiGroupTaskSignRec {
  Value id;
  Value groupid;
  std::function<void(const ValueList&)> cb;
  SyncPool<MultiGroupTaskSignRec>* ownerPool = nullptr;
  std::atomic<int32_t> releaseflag{0};
};

// The process-wide pool of sign records; its constructor makes an empty record.
SyncPool<MultiGroupTaskSignRec>& MultiGroupTaskSignRecPool();

}  // namespace utils

#endif  // UTILS_MULTI_GROUP_TASK_H_
