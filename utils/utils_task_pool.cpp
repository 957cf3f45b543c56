#include "utils/utils_task_pool.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/utils_error.h"
#include "utils/utils_excep.h"
#include "utils/utils_runtime.h"
#include "utils/utils_file.h"
#include "utils/utils_strings.h"

namespace utils {

namespace {

using RunableSig = void(TaskWorker*, const ValueList&);

}  // namespace

ValueList MakeVars(RunableProc fn, ValueList args) {
  return ValueList{Value::Func<RunableSig>(std::move(fn)), Value(std::move(args))};
}

// ---- TaskWorker ----

bool TaskWorker::Run() {
  // The thread keeps its worker (and through it the pool) alive until it ends.
  std::shared_ptr<TaskWorker> self = shared_from_this();
  try {
    std::thread([self] { self->loop(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    WriteStderr(Sprintf("[TaskPool]cannot start a worker thread: %s\n", e.what()));
    return false;
  }
}

void TaskWorker::loop() {
  NameCurrentThread("pool-worker");
  TaskPool* pool = Owner.get();
  bool counted = false;
  RunTaskBoundary(
      [this, pool, &counted] {
        if (!pool->tryAddWorker()) return;
        counted = true;
        RoutineID.store(GetCurrentRoutineID());
        for (;;) {
          std::optional<ValueList> item = pool->taskChan.Receive();
          if (!item.has_value()) return;  // queue closed: nothing more will come
          pool->TaskPop.fetch_add(1);
          if (item->empty()) return;  // stop marker
          if (pool->Terminated.load() != 0) continue;
          const std::function<RunableSig>* fn = item->size() == 2 ? (*item)[0].AsFunc<RunableSig>() : nullptr;
          const ValueList* args = item->size() == 2 ? (*item)[1].List() : nullptr;
          if (fn == nullptr || args == nullptr) {
            throw FatalError(Sprintf("[TaskPool]malformed task item: %v", Value(*item)));
          }
          (*fn)(this, *args);
        }
      },
      // Uncounts the worker on every way out, before the boundary reports a failure.
      [pool, &counted] {
        if (counted) pool->decWorker();
      });
}

// ---- TaskPool ----

TaskPool::TaskPool(int64_t max_cache)
    : maxCache(max_cache), taskChan(max_cache > 0 ? static_cast<size_t>(max_cache) : 0) {}

std::shared_ptr<TaskPool> NewTaskPool(int64_t n) { return std::make_shared<TaskPool>(n); }

bool TaskPool::innerRunWorker() {
  auto w = std::make_shared<TaskWorker>();
  w->Owner = shared_from_this();
  return w->Run();
}

bool TaskPool::tryAddWorker() {
  MutexLock l(&start_mu_);
  if (Terminated.load() != 0) return false;
  int32_t n = WorkN.fetch_add(1) + 1;
  if (n > WorkMax.load()) {
    WorkN.fetch_sub(1);
    return false;
  }
  closeW.Add(1);
  return true;
}

void TaskPool::decWorker() {
  int32_t n = WorkN.fetch_sub(1) - 1;
  closeW.Done();
  // The last worker of a closed pool: nobody will take from the queue any more. Closing it wakes
  // a Close (or a PostTask) still waiting to put into it, e.g. for a marker meant for a worker
  // that ended by a failure instead.
  if (n == 0 && Terminated.load() != 0) taskChan.Close();
}

void TaskPool::RunMinWorkers() {
  for (int32_t i = WorkN.load(); i <= WorkMin.load(); i++) {
    if (Terminated.load() != 1) innerRunWorker();
  }
}

int64_t TaskPool::GetTaskNum() const { return static_cast<int64_t>(taskChan.Size()); }

bool TaskPool::PostTask(RunableProc fn, ValueList args) {
  if (Terminated.load() == 1) return false;
  if (maxCache > 0 && GetTaskNum() >= maxCache) return false;
  // Counted before the put so that TaskPush never trails the TaskPop of a worker that takes the
  // item at once.
  TaskPush.fetch_add(1);
  if (taskChan.Send(MakeVars(std::move(fn), std::move(args)))) return true;
  TaskPush.fetch_sub(1);  // the pool was closed meanwhile
  return false;
}

void TaskPool::CheckRunWorker() {
  if (maxCache <= 0) return;
  if (WorkN.load() >= WorkMax.load()) return;
  if (GetTaskNum() < kGrowThreshold) return;
  if (Terminated.load() == 1) return;
  innerRunWorker();
}

bool TaskPool::sendMarker() {
  TaskPush.fetch_add(1);
  if (taskChan.Send(ValueList{})) return true;
  TaskPush.fetch_sub(1);
  return false;
}

void TaskPool::CheckReleaseWorker() {
  if (maxCache < 1) return;
  if (WorkMin.load() >= WorkN.load()) return;
  if (GetTaskNum() > 0) return;
  int32_t n = WorkN.load() - WorkMin.load();
  for (int32_t i = 0; i < n; i++) {
    if (!sendMarker()) return;
  }
}

void TaskPool::Close() {
  int32_t n;
  {
    MutexLock l(&start_mu_);
    Terminated.store(1);
    n = WorkN.load();
  }
  for (int32_t i = 0; i < n; i++) {
    // Fails only once the last worker has ended and closed the queue.
    if (!sendMarker()) break;
  }
  closeW.Wait();
  // Every worker has ended: wake any poster still waiting for room, and refuse later puts.
  taskChan.Close();
}

}  // namespace utils
