#include "utils/utils_multi_group_task.h"

#include <cassert>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "utils/initial.h"
#include "utils/utils_call_stack_text.h"
#include "utils/utils_excep.h"
#include "utils/utils_file.h"
#include "utils/utils_patrol.h"
#include "utils/utils_runtime.h"
#include "utils/utils_strings.h"
#include "utils/utils_task_pool.h"

namespace utils {

namespace {

constexpr Duration kPassSleep{100 * 1000 * 1000};
// The dispatcher's first idle housekeeping comes this long after it last found work; later ones
// come once per idle timeout (plus a little, since a channel must have been idle for longer).
constexpr Duration kFirstIdlePass{1000 * 1000 * 1000};
constexpr Duration kIdlePassMargin{10 * 1000 * 1000};

// Starts `body` on a detached thread. A thread that cannot be made (the process's thread or
// process limit) is an error value here, never an exception that would end the process.
Error StartThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return Error();
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

// Seconds from `from` to `to` as whole seconds plus the remaining nanoseconds.
double SecondsBetween(const Time& from, const Time& to) {
  int64_t ns = to.Sub(from).count();
  int64_t whole = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

// The address a reference id refers to, as 0x...; other ids by their text form, which tells a
// reader more than a meaningless number would.
std::string ObjectHexAddr(const Value& id) {
  if (id.kind() == Value::Kind::kObject) return Sprintf("0x%x", static_cast<uint64_t>(id.Address()));
  return id.ToString();
}

// Records where and when a task was posted, as "[date time]<stack>". With a CallStackText field
// only the moment and the raw frames are taken now; the names are looked up if the text is
// ever read. A plain text field has to be spelled out at once.
__attribute__((noinline)) void setPostCallStack(MultiGroupTaskRec* rec) {
  if constexpr (std::is_same_v<decltype(rec->CallStack), CallStackText>) {
    rec->CallStack = CallStackText::Capture(Now(), 1);  // the stack starts at PostTask
  } else {
    rec->CallStack = Sprintf("[%s]%s", NowString(), RawCallStack::Capture(1).Format());
  }
}

const char kStoppedPostText[] = "[停止工作]不能压入任务";
const char kStoppedRunText[] = "[工作停止]请勿执行耗时操作";

std::atomic<int32_t> g_default_guard{0};
// The reference that keeps the default executor alive; published once, never dropped.
std::atomic<std::shared_ptr<MultiGroupTask>*> g_default_executor{nullptr};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and configuration

MultiGroupTask::MultiGroupTask() = default;
MultiGroupTask::~MultiGroupTask() = default;

std::shared_ptr<MultiGroupTask> NewMultiGroupTask() {
  auto t = std::make_shared<MultiGroupTask>();
  t->channel_max_queue_size.store(4096);
  t->free_channel_timeout_secs.store(120.0);
  t->config_min_work_num.store(10);
  t->config_max_work_num.store(128);
  t->config_grow_work_if_task_num.store(5);
  t->config_remove_flag = 1;
  t->WorkType.store(0);
  t->Monitor_push = std::make_shared<MonitorSpeedNTimeRec>();
  // The pool belongs to the executor, so a plain pointer outlives every call of its constructor.
  MultiGroupTask* raw = t.get();
  t->channelPool.New = [raw] { return raw->onNewChannel(); };
  return t;
}

bool checkDefaultWorkers() {
  if (g_default_executor.load() != nullptr) return true;
  int32_t expected = 0;
  if (g_default_guard.compare_exchange_strong(expected, 1)) {
    std::shared_ptr<MultiGroupTask> t = NewMultiGroupTask();
    t->ConfigMaxWork(128);
    t->ConfigMinWork(20);
    t->ConfigChannelMaxQueueSize(8192);
    t->WorkType.store(1);
    // Published only once configured, so that no post can make a channel with the plain
    // executor's queue limit. The executor lives as long as the process: the reference below
    // is never dropped.
    g_default_executor.store(new std::shared_ptr<MultiGroupTask>(t));
    t->Start();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return g_default_executor.load() != nullptr;
}

MultiGroupTask* DefaultMultiGroupTask() {
  std::shared_ptr<MultiGroupTask>* keep = g_default_executor.load();
  return keep == nullptr ? nullptr : keep->get();
}

// ---------------------------------------------------------------------------------------------
// The channel pool

MultiGroupTaskChannelPtr MultiGroupTask::onNewChannel() {
  auto ch = std::make_shared<multi_group_task_channel>(channel_max_queue_size.load());
  channelPool_newN.fetch_add(1);
  return ch;
}

void MultiGroupTask::releaseChannel(const MultiGroupTaskChannelPtr& ch) {
  int32_t n = ch->task_current_work_cnt.load();
  if (n != 0) WriteStderr(Sprintf("releaseChannel err: task_current_work_cnt(%d)", n));
  channelPool.Put(ch);
}

// ---------------------------------------------------------------------------------------------
// Posting

void MultiGroupTask::openChannel(const MultiGroupTaskChannelPtr& ch, const Value& groupId) {
  ch->reset(groupId);
  // A pooled channel still carries the limit of the group it served before; a group without a
  // limit of its own gets the default of one task at a time, not a stranger's limit.
  int32_t limit = 1;
  if (config_channel_max_work_num.Load(groupId, &limit) && limit < 0) limit = 1;
  ch->work_max_cnt.store(limit);
  channel_size.fetch_add(1);
}

Error MultiGroupTask::PostTask(const Value& groupId, const MultiGroupTaskRecPtr& rec) {
  if (isTerminated.load() == 1) return Error(kStoppedPostText);
  if (DebugMode.load() == 1) setPostCallStack(rec.get());
  rec->groupID = groupId;

  MultiGroupTaskChannelPtr taken = channelPool.Get();
  taken->set_last_activity(Now());

  // The push happens while the group's map entry is locked, so the idle cleanup (which marks
  // and removes an entry under the same lock) can never remove a channel between our finding it
  // and our task landing in it.
  MultiGroupTaskChannelPtr ch;
  Error err;
  bool loaded = channelMap.LoadOrStoreThen(groupId, taken, [&](const MultiGroupTaskChannelPtr& stored, bool was_loaded) {
    ch = stored;
    if (!was_loaded) openChannel(stored, groupId);
    Monitor_push->Delta(1);
    taskcnt.fetch_add(1);
    err = stored->Push(rec);
    if (err) {
      taskcnt.fetch_sub(1);
      pushfailcnt.fetch_add(1);
    }
  });
  if (loaded) releaseChannel(taken);
  if (err) return err;

  if (WorkType.load() != 0) {
    // A dispatcher that could not be started is tried again by the next post.
    if (started.load() == 0 && start_requested_.load() != 0 && isTerminated.load() == 0) checkStart();
    wakeDispatcher();
    return Error();
  }
  // Workers that could not be started are started by a later post.
  const bool short_of_workers = start_requested_.load() != 0 && worker_num.load() < config_min_work_num.load();
  if (FixedWorker.load() != 0) {
    if (short_of_workers) requestTopUp();
    return Error();
  }
  int32_t grow = config_grow_work_if_task_num.load();
  if (grow > 0 && taskcnt.load() > grow) {
    std::weak_ptr<MultiGroupTask> weak = weak_from_this();
    // A patrol thread that could not be started is tried again here, or the growth requests
    // would pile up until posters block on the full command queue.
    if (PatrolTaskInstance().startFlag.load() == 0) PatrolTaskInstance().CheckStart();
    PatrolTaskInstance().AddTaskOnceA1(
        [weak](const Value& v) {
          std::shared_ptr<MultiGroupTask> self = weak.lock();
          MultiGroupTaskChannelPtr c = v.As<multi_group_task_channel>();
          if (self != nullptr && c != nullptr && c->needWorker()) self->checkGrowWork();
        },
        Value(ch));
  } else if (short_of_workers) {
    requestTopUp();
  }
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Running tasks

void onTaskFuncNoArgs(MultiGroupTaskRec& rec) {
  const std::function<void()>* f = rec.paramFunc.AsFunc<void()>();
  if (f == nullptr) {
    throw FatalError(Sprintf("onTaskFuncNoArgs: paramFunc is not a function without arguments (%s)",
                             rec.paramFunc.TypeName()));
  }
  if (*f) (*f)();
}

void MultiGroupTask::doChannelWork(const MultiGroupTaskChannelPtr& ch) {
  // Draining without a claim would break the one-at-a-time promise of the group.
  assert(ch->task_current_work_cnt.load() > 0 && "draining a channel without claiming it");
  for (;;) {
    MultiGroupTaskRecPtr rec = ch->Pop();
    if (rec == nullptr) return;
    taskcnt.fetch_sub(1);
    popcnt.fetch_add(1);
    if (isTerminated.load() == 1) rec->err = Error(kStoppedRunText);
    rec->CallBack();
  }
}

// ---------------------------------------------------------------------------------------------
// Start and stop

void MultiGroupTask::Start() {
  start_requested_.store(1);
  if (WorkType.load() != 0) {
    isTerminated.store(0);
    checkStart();
    return;
  }
  PatrolTaskInstance().CheckStart();
  isTerminated.store(0);
  topUpWorkers();
}

void MultiGroupTask::Stop() {
  isTerminated.store(1);
  MutexLock l(&stop_mu_);
  stop_cv_.notify_all();
  work_cv_.notify_all();
}

void MultiGroupTask::Terminate() {
  Stop();
  {
    MutexLock l(&stop_mu_);
    stop_cv_.wait(&stop_mu_, [this] { return dispatcher_running_.load() == 0; });
  }
  closeWg.Wait();
}

void MultiGroupTask::idleSleep(Duration d) {
  MutexLock l(&stop_mu_);
  stop_cv_.wait_for(&stop_mu_, std::chrono::nanoseconds(d.count()), [this] { return isTerminated.load() != 0; });
}

// ---------------------------------------------------------------------------------------------
// The dispatcher (models 1 and 2)

bool MultiGroupTask::checkStart() {
  int32_t expected = 0;
  if (!started.compare_exchange_strong(expected, 1)) return true;
  dispatcher_running_.fetch_add(1);
  std::shared_ptr<MultiGroupTask> self = shared_from_this();
  Error e = StartThread([self] {
    NameCurrentThread("task-dispatch");
    self->dispatcher();
  });
  if (!e) return true;
  dispatcher_running_.fetch_sub(1);
  started.store(0);
  WriteStderr(Sprintf("[MultiGroupTask]cannot start the dispatcher thread, retrying with the next post: %s\n",
                      e.message()));
  return false;
}

void MultiGroupTask::wakeDispatcher() {
  post_seq_.fetch_add(1);
  // Paired with waitForWork, which announces itself before it looks at post_seq_ under the lock:
  // either it sees the new number or this sees it waiting and wakes it.
  if (dispatcher_waiting_.load()) {
    MutexLock l(&stop_mu_);
    work_cv_.notify_one();
  }
}

void MultiGroupTask::waitForWork(uint64_t seen, std::optional<Duration> timeout) {
  assertOnDispatcher();
  if (testOnDispatcherWait) testOnDispatcherWait(timeout);
  MutexLock l(&stop_mu_);
  dispatcher_waiting_.store(true);
  auto woken = [this, seen] { return isTerminated.load() != 0 || post_seq_.load() != seen; };
  if (timeout.has_value()) {
    work_cv_.wait_for(&stop_mu_, std::chrono::nanoseconds(timeout->count()), woken);
  } else {
    work_cv_.wait(&stop_mu_, woken);
  }
  dispatcher_waiting_.store(false);
}

void MultiGroupTask::assertOnDispatcher() const {
  assert(dispatcher_thread_.load() == std::this_thread::get_id() && "dispatcher-only step called elsewhere");
}

void MultiGroupTask::dispatcher() {
  dispatcher_thread_.store(std::this_thread::get_id());
  if (WorkType.load() == 2) {
    std::shared_ptr<TaskPool> pool = NewTaskPool(channel_max_queue_size.load());
    pool->WorkMin.store(config_min_work_num.load());
    pool->WorkMax.store(config_max_work_num.load());
    taskPool.store(pool);
    pool->RunMinWorkers();
  }
  // When the next idle housekeeping is due; zero while none is planned (no channels). The first
  // comes a second after channels appear, later ones once per idle timeout, busy or not.
  Time idle_due;
  while (isTerminated.load() == 0) {
    // Read before the pass: a post made after it changes the number, so the wait below returns
    // at once instead of sleeping on a task the pass did not see.
    const uint64_t seen = post_seq_.load();
    int32_t found = 0;
    bool cut_short = false;
    channelMap.Range([&](const Value&, const MultiGroupTaskChannelPtr& ch) {
      if (!ch->tryBeginWork()) return true;
      int32_t n = worker_num.fetch_add(1) + 1;
      if (n < config_max_work_num.load() && handOut(ch)) {
        found++;
        return true;
      }
      worker_num.fetch_sub(1);
      ch->endWork();
      cut_short = true;
      return false;  // the channels not visited yet wait for a later pass
    });
    if (found > 0) continue;
    // Nothing to hand out: wait for a post (or a run that ends with tasks left). Housekeeping
    // needs a timed wait only while there are channels to remove; a refused hand-out (run limit
    // reached, or no thread could be started) is tried again shortly.
    std::optional<Duration> timeout;
    if (cut_short) timeout = kPassSleep;
    const double idle_secs = free_channel_timeout_secs.load();
    if (channel_size.load() > 0 && idle_secs > 0) {
      Time now = Now();
      if (idle_due.IsZero()) {
        const Time last = lastFreeChannelTime();
        idle_due = last.IsZero() ? now.Add(kFirstIdlePass)
                                 : last.Add(Duration(static_cast<int64_t>(idle_secs * 1e9)) + kIdlePassMargin);
      }
      if (!now.Before(idle_due)) {
        doIdle();
        topUpPool();
        // The next one a whole timeout later; never sooner than a pass, should another thread's
        // housekeeping have held this one off.
        idle_due = lastFreeChannelTime().Add(Duration(static_cast<int64_t>(idle_secs * 1e9)) + kIdlePassMargin);
        if (idle_due.Before(now.Add(kPassSleep))) idle_due = now.Add(kPassSleep);
        continue;
      }
      Duration left = idle_due.Sub(now);
      if (!timeout.has_value() || left < *timeout) timeout = left;
    } else {
      idle_due = Time();
      // Model 2: pool workers that could not be started are started again while it idles.
      if (taskPool.load() != nullptr) {
        topUpPool();
        if (!timeout.has_value()) timeout = kFirstIdlePass;
      }
    }
    waitForWork(seen, timeout);
  }
  if (std::shared_ptr<TaskPool> pool = taskPool.load()) pool->Close();
  dispatcher_thread_.store(std::thread::id());
  {
    MutexLock l(&stop_mu_);
    dispatcher_running_.fetch_sub(1);
    stop_cv_.notify_all();
  }
}

bool MultiGroupTask::handOut(const MultiGroupTaskChannelPtr& ch) {
  assertOnDispatcher();
  if (WorkType.load() == 2) {
    std::shared_ptr<TaskPool> pool = taskPool.load();
    std::weak_ptr<MultiGroupTask> weak = weak_from_this();
    RunableProc run = [weak](TaskWorker* worker, const ValueList& values) {
      std::shared_ptr<MultiGroupTask> self = weak.lock();
      MultiGroupTaskChannelPtr c = values.empty() ? nullptr : values[0].As<multi_group_task_channel>();
      if (self != nullptr && c != nullptr) self->runChannel(c, worker->RoutineID.load());
    };
    bool ok = pool->PostTask(run, ValueList{Value(ch)});
    int64_t waiting = pool->GetTaskNum();
    if (waiting > 20) {
      pool->CheckRunWorker();
    } else if (waiting == 0) {
      pool->CheckReleaseWorker();
    }
    return ok;
  }
  std::shared_ptr<MultiGroupTask> self = shared_from_this();
  Error e = StartThread([self, ch] {
    NameCurrentThread("task-group");
    self->innerDoWork(ch);
  });
  if (!e) return true;
  WriteStderr(Sprintf("[MultiGroupTask]cannot start a run thread for group [%v], retrying on a later pass: %s\n",
                      ch->id(), e.message()));
  return false;
}

void MultiGroupTask::topUpPool() {
  std::shared_ptr<TaskPool> pool = taskPool.load();
  if (pool == nullptr || isTerminated.load() != 0) return;
  if (pool->WorkN.load() < pool->WorkMin.load()) pool->RunMinWorkers();
}

void MultiGroupTask::innerDoWork(const MultiGroupTaskChannelPtr& ch) {
  runChannel(ch, DebugMode.load() == 1 ? GetCurrentRoutineID() : 0);
}

void MultiGroupTask::runChannel(const MultiGroupTaskChannelPtr& ch, uint64_t routine_id) {
  closeWg.Add(1);
  RunTaskBoundary(
      [&] {
        ch->last_routine_id.store(routine_id);
        ch->set_last_exec_start_T(Now());
        doChannelWork(ch);
      },
      [&] {
        closeWg.Done();
        worker_num.fetch_sub(1);
        ch->endWork();
        // A task posted after the drain's last look found the channel still claimed; the
        // dispatcher waits for posts, so tell it the channel is free again.
        if (ch->queue_size.load() > 0 && WorkType.load() != 0) wakeDispatcher();
      });
}

// ---------------------------------------------------------------------------------------------
// Model 0 workers

bool MultiGroupTask::checkGrowWork() {
  int32_t n = worker_num.fetch_add(1) + 1;
  if (n > config_max_work_num.load()) {
    worker_num.fetch_sub(1);
    return false;
  }
  std::shared_ptr<MultiGroupTask> self = shared_from_this();
  Error e = StartThread([self] {
    NameCurrentThread("task-worker");
    self->doWorker();
  });
  if (!e) return true;
  worker_num.fetch_sub(1);
  WriteStderr(Sprintf("[MultiGroupTask]cannot start a worker thread, retrying later: %s\n", e.message()));
  return false;
}

void MultiGroupTask::topUpWorkers() {
  while (worker_num.load() < config_min_work_num.load()) {
    if (!checkGrowWork()) return;
  }
}

void MultiGroupTask::requestTopUp() {
  int32_t expected = 0;
  if (!top_up_pending_.compare_exchange_strong(expected, 1)) return;
  std::weak_ptr<MultiGroupTask> weak = weak_from_this();
  if (PatrolTaskInstance().startFlag.load() == 0) PatrolTaskInstance().CheckStart();
  PatrolTaskInstance().AddTaskOnceA1(
      [weak](const Value&) {
        std::shared_ptr<MultiGroupTask> self = weak.lock();
        if (self == nullptr) return;
        self->top_up_pending_.store(0);
        if (self->isTerminated.load() == 0) self->topUpWorkers();
      },
      Value());
}

bool MultiGroupTask::tryRetire() {
  int32_t n = worker_num.load();
  const int32_t min = config_min_work_num.load();
  while (n > min) {
    if (worker_num.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

MultiGroupTaskChannelPtr MultiGroupTask::PickChannel() {
  MultiGroupTaskChannelPtr picked;
  channelMap.Range([&picked](const Value&, const MultiGroupTaskChannelPtr& ch) {
    if (!ch->tryBeginWork()) return true;
    picked = ch;
    return false;
  });
  return picked;
}

void MultiGroupTask::doWorker() {
  const uint64_t routine_id = GetCurrentRoutineID();
  bool retired = false;
  closeWg.Add(1);
  RunTaskBoundary([&] {
    int64_t idle = 0;
    for (;;) {
      MultiGroupTaskChannelPtr ch = PickChannel();
      if (ch != nullptr) {
        ch->last_routine_id.store(routine_id);
        ch->set_last_exec_start_T(Now());
        // The claim is released even when the drain fails, or the group would stay blocked.
        struct EndWork {
          multi_group_task_channel* c;
          ~EndWork() { c->endWork(); }
        } end_work{ch.get()};
        doChannelWork(ch);
        idle = 0;
        continue;
      }
      if (isTerminated.load() == 1) break;
      idle++;
      if (idle % 10 == 0) {
        if (FixedWorker.load() == 0 && tryRetire()) {
          retired = true;
          break;
        }
        topUpWorkers();
        doIdle();
      }
      idleSleep(kPassSleep);
    }
  }, [&] {
    closeWg.Done();
    if (!retired) worker_num.fetch_sub(1);
  });
}

// ---------------------------------------------------------------------------------------------
// Idle housekeeping

void MultiGroupTask::doIdle() {
  const double timeout = free_channel_timeout_secs.load();
  if (!(timeout > 0)) return;
  int32_t expected = 0;
  if (!free_channel_flag.compare_exchange_strong(expected, 1)) return;
  const Time last = lastFreeChannelTime();
  if (last.IsZero() || SecondsBetween(last, Now()) > timeout) {
    cleanup(timeout);
    MutexLock l(&idle_mu_);
    last_free_channel_t = Now();
  }
  free_channel_flag.store(0);
}

Time MultiGroupTask::lastFreeChannelTime() const {
  MutexLock l(&idle_mu_);
  return last_free_channel_t;
}

void MultiGroupTask::cleanup(double timeout) {
  int32_t removed = 0;
  channelMap.Range([&](const Value& id, const MultiGroupTaskChannelPtr& ch) {
    // Marking and removing happen under the entry's lock, which posts to the entry also hold.
    bool gone = channelMap.DeleteIf(id, [&](const MultiGroupTaskChannelPtr& stored) {
      return stored == ch && ch->tryMarkCleanup(timeout);
    });
    if (!gone) return true;
    channel_size.fetch_sub(1);
    if (testOnChannelRemoved) testOnChannelRemoved(ch);
    int32_t left = ch->queue_size.load();
    if (left > 0) {
      std::string msg = Sprintf("[BUG][%s][%s]清理完后,队列中居然还有任务:%d\n", NowString(), ObjectHexAddr(id), left);
      warnmsg.Set(msg);
      WriteStderr(msg);
      doFatalCb(ch, Error(msg));
    }
    releaseChannel(ch);
    removed++;
    return true;
  });
  if (removed >= 1) latestcleanupmsg.Set(Sprintf("[%s]清理[%d]没有使用的通道", NowString(), removed));
}

void MultiGroupTask::doFatalCb(const MultiGroupTaskChannelPtr& ch, const Error& err) {
  for (;;) {
    MultiGroupTaskRecPtr rec = ch->Pop();
    if (rec == nullptr) return;
    taskcnt.fetch_sub(1);
    popcnt.fetch_add(1);
    if (OnFatalCallBack) {
      OnFatalCallBack(*this, rec, err);
      continue;
    }
    // Nobody to hand it to: give it back to its group so it still runs in order and alone;
    // if even that is refused, run it here with the error rather than lose it.
    if (requeue(rec)) {
      rec->err = err;
      rec->CallBack();
    }
  }
}

Error MultiGroupTask::requeue(const MultiGroupTaskRecPtr& rec) {
  if (isTerminated.load() == 1) return Error(kStoppedPostText);
  const Value groupId = rec->groupID;
  MultiGroupTaskChannelPtr taken = channelPool.Get();
  taken->set_last_activity(Now());
  Error err;
  bool loaded = channelMap.LoadOrStoreThen(groupId, taken, [&](const MultiGroupTaskChannelPtr& stored, bool was_loaded) {
    if (!was_loaded) openChannel(stored, groupId);
    taskcnt.fetch_add(1);
    err = stored->Push(rec);
    if (err) taskcnt.fetch_sub(1);
  });
  if (loaded) releaseChannel(taken);
  return err;
}

// ---------------------------------------------------------------------------------------------
// The sign record pool, made at start-up

SyncPool<MultiGroupTaskSignRec>& MultiGroupTaskSignRecPool() {
  static SyncPool<MultiGroupTaskSignRec>* pool = [] {
    auto* p = new SyncPool<MultiGroupTaskSignRec>();
    p->New = [p] {
      auto r = std::make_shared<MultiGroupTaskSignRec>();
      r->ownerPool = p;
      return r;
    };
    return p;
  }();
  return *pool;
}

namespace {
// Makes the pool while the library starts, as the other process-wide objects are.
[[maybe_unused]] const bool g_sign_pool_made = (MultiGroupTaskSignRecPool(), true);
}  // namespace

}  // namespace utils
