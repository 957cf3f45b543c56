#include "utils/utils_patrol.h"

#include <unistd.h>

#include <cerrno>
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

[[noreturn]] void Malformed(const ValueList& cmd) {
  throw FatalError(Sprintf("[PatrolTask]malformed command: %v", Value(cmd)));
}

}  // namespace

// ---- patrolItem ----

bool patrolItem::checkDo() {
  if (!lastExec.IsZero() && Now().Sub(lastExec) < minInterval) return false;
  // A failing callback ends its run too: it waits its interval like any other, rather than
  // being called (and reported) again at every tick.
  struct StampOnExit {
    Time& t;
    ~StampOnExit() { t = Now(); }
  } stamp{lastExec};
  cb(id, args);
  return true;
}

void patrolItem::unpack(const ValueList& cmd) {
  const Duration* interval = cmd.size() > 2 ? cmd[2].Get<Duration>() : nullptr;
  const patrolcb* fn = cmd.size() > 3 ? cmd[3].AsFunc<PatrolCbSig>() : nullptr;
  const ValueList* a = cmd.size() > 4 ? cmd[4].List() : nullptr;
  if (interval == nullptr || fn == nullptr || !*fn || a == nullptr) Malformed(cmd);
  minInterval = *interval;
  cb = *fn;
  args = *a;
}

// ---- PatrolTask ----

PatrolTask::PatrolTask() { lst.reserve(kCmdQueueSize); }

std::shared_ptr<PatrolTask> NewPatrolTask() { return std::make_shared<PatrolTask>(); }

PatrolTask& PatrolTaskInstance() {
  // Never destroyed: its thread may run until the process ends.
  static PatrolTask* instance = new PatrolTask;
  return *instance;
}

void PatrolTask::CheckStart() {
  int32_t expected = 0;
  if (!startFlag.compare_exchange_strong(expected, 1)) return;
  running_.Add(1);
  try {
    // A task owned by a std::shared_ptr is kept alive by its thread; the process-wide instance
    // is never destroyed.
    std::shared_ptr<PatrolTask> keep = weak_from_this().lock();
    std::thread([this, keep] { body(); }).detach();
  } catch (const std::system_error& e) {
    running_.Done();
    startFlag.store(0);
    WriteStderr(Sprintf("[PatrolTask]cannot start the patrol thread: %s\n", e.what()));
  }
}

void PatrolTask::body() {
  NameCurrentThread("patrol");
  thread_id_.store(GetCurrentRoutineID());
  for (;;) {
    bool ended = false;
    RunTaskBoundary([&] {
      innerFor();
      ended = true;
    });
    // After a failure (already reported) the loop starts again, so that commands keep being
    // taken and senders do not wait for ever; items and queued commands are kept.
    if (ended || cmdChan.Closed()) break;
  }
  running_.Done();
}

void PatrolTask::Stop() {
  cmdChan.Close();
  if (thread_id_.load() != GetCurrentRoutineID()) running_.Wait();
}

bool PatrolTask::innerPushCmd(ValueList cmd) { return cmdChan.Send(std::move(cmd)); }

bool PatrolTask::AddTaskOnceA1(std::function<PatrolOnceSig> fn, Value v) {
  return innerPushCmd(ValueList{int32_t{kPatrolCmdRunOnce}, Value::Func<PatrolOnceSig>(std::move(fn)), std::move(v)});
}

void PatrolTask::innerFor() {
  Ticker ticker(Duration(kTickMillis * 1000000));
  for (;;) {
    RecvResult<ValueList> r = cmdChan.ReceiveOrTick(ticker);
    switch (r.status) {
      case RecvStatus::kTick:
        innerDo();
        break;
      case RecvStatus::kMessage:
        if (!r.message->empty()) innerProcessCmd(*r.message);
        break;
      default:
        return;  // closed
    }
  }
}

void PatrolTask::innerDo() {
  // Each item is a task boundary of its own, so that one failing item does not keep the items
  // after it from running.
  for (size_t i = 0; i < lst.size(); i++) RunTaskBoundary([&] { lst[i]->checkDo(); });
}

void PatrolTask::innerProcessCmd(const ValueList& cmd) {
  int64_t code;
  if (cmd.empty() || !cmd[0].ToInt64(&code)) Malformed(cmd);
  switch (code) {
    case kPatrolCmdAdd: {
      if (cmd.size() < 2) Malformed(cmd);
      for (auto& item : lst) {
        if (item->id == cmd[1]) {
          item->unpack(cmd);
          return;
        }
      }
      auto item = std::make_unique<patrolItem>();
      item->id = cmd[1];
      item->unpack(cmd);
      lst.push_back(std::move(item));
      return;
    }
    case kPatrolCmdRemove: {
      if (cmd.size() < 2) Malformed(cmd);
      for (auto it = lst.begin(); it != lst.end(); ++it) {
        if ((*it)->id == cmd[1]) {
          lst.erase(it);
          return;
        }
      }
      return;
    }
    case kPatrolCmdCallOnce: {
      const patrolcb* fn = cmd.size() > 2 ? cmd[2].AsFunc<PatrolCbSig>() : nullptr;
      const ValueList* args = cmd.size() > 3 ? cmd[3].List() : nullptr;
      if (fn == nullptr || args == nullptr) Malformed(cmd);
      (*fn)(cmd[1], *args);
      return;
    }
    case kPatrolCmdRunOnce: {
      const std::function<PatrolOnceSig>* fn = cmd.size() > 1 ? cmd[1].AsFunc<PatrolOnceSig>() : nullptr;
      if (fn == nullptr || cmd.size() < 3) Malformed(cmd);
      (*fn)(cmd[2]);
      return;
    }
    default:
      return;
  }
}

}  // namespace utils
