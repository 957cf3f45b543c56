// The patrol task: one background thread that calls registered callbacks again and again, each
// no more often than its own minimum interval, and that also runs one-off functions handed to
// it. Every change to the list of registered items arrives as a command through a bounded
// blocking queue and is applied by the patrol thread itself, so the list needs no lock.
//
// A command is a ValueList whose first value is an integer code:
//
//   {0,  id, interval (Duration), callback (Value::Func<PatrolCbSig>), args (ValueList)}
//        add the item, or update the first item with this id (its last run time is kept)
//   {1,  id}                      remove the first item with this id
//   {10, id, callback, args}      call the callback once with the id and the arguments
//   {11, fn (Value::Func<PatrolOnceSig>), value}   call fn once with the value
//
// Other codes are ignored; an empty command is skipped. A missing value or one of the wrong type
// is a fatal error on the patrol thread.
//
// All items share one 100 ms tick: an item runs at the first tick after it was added, and then
// at the first tick at which at least its minimum interval has passed since its previous run
// ended. Callbacks run on the patrol thread one after another and may send commands, which are
// applied after the current pass.
//
// Failures: a failing callback is reported by PanicHandler, counts as a run (it waits its
// interval before the next call) and does not keep the other items from running. A failing
// one-off function or malformed command is reported and the patrol loop starts again; the items
// and the queued commands are kept (the command that failed is not retried).
//
// Thread safety: CheckStart, innerPushCmd and AddTaskOnceA1 may be called from any thread; a
// sender waits while 128 commands are waiting. A callback must not wait for a command of its own
// patrol task to be applied (the queue may be full and only its own thread empties it).
#ifndef UTILS_PATROL_H_
#define UTILS_PATROL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "utils/utils_chan.h"
#include "utils/utils_time.h"
#include "utils/utils_value.h"

namespace utils {

// A periodic callback: receives the item's id and its argument list.
using PatrolCbSig = void(const Value& id, const ValueList& args);
using patrolcb = std::function<PatrolCbSig>;
// A one-off function of command 11.
using PatrolOnceSig = void(const Value& v);

// Command codes.
inline constexpr int32_t kPatrolCmdAdd = 0;
inline constexpr int32_t kPatrolCmdRemove = 1;
inline constexpr int32_t kPatrolCmdCallOnce = 10;
inline constexpr int32_t kPatrolCmdRunOnce = 11;

// One registered item. Patrol thread only.
struct patrolItem {
  Value id;              // compared by type and value
  Duration minInterval;  // least time from the end of one run to the start of the next
  patrolcb cb;
  ValueList args;        // passed to cb on every run
  Time lastExec;         // when the last run ended; zero until the first run

  // Runs cb with id and args unless less than minInterval has passed since lastExec (a zero
  // lastExec never waits); then sets lastExec to now, also when cb fails (the failure then
  // propagates). True if cb ran.
  bool checkDo();

  // Takes minInterval, cb and args from values 2, 3 and 4 of an add command. Raises FatalError
  // when one is missing or of the wrong type (an empty callback included); the item is then
  // unchanged.
  void unpack(const ValueList& cmd);
};

class PatrolTask : public std::enable_shared_from_this<PatrolTask> {
 public:
  static constexpr size_t kCmdQueueSize = 128;
  static constexpr int64_t kTickMillis = 100;

  // Use NewPatrolTask.
  PatrolTask();
  PatrolTask(const PatrolTask&) = delete;
  PatrolTask& operator=(const PatrolTask&) = delete;

  // 0 until CheckStart has started the patrol thread, then 1 (atomic).
  std::atomic<int32_t> startFlag{0};
  // Commands for the patrol thread.
  Chan<ValueList> cmdChan{kCmdQueueSize};

  // Starts the patrol thread once (compare-and-swap of startFlag from 0 to 1). If the thread
  // cannot be started, reports on the standard error stream and clears startFlag so that a later
  // call tries again. Any thread.
  void CheckStart();

  // Queues one command; waits while 128 commands are waiting. False only after Stop.
  bool innerPushCmd(ValueList cmd);

  // Sends command 11: the patrol thread will call fn(v) once.
  bool AddTaskOnceA1(std::function<PatrolOnceSig> fn, Value v);

  // Stops the patrol thread after the command or pass in progress and waits for it to end
  // (unless called from the patrol thread itself); later commands are refused. The process-wide
  // instance is never stopped; this is for tasks with a shorter life, such as those of tests.
  void Stop();

  // The patrol loop: a 100 ms ticker whose untaken ticks are dropped; on each tick innerDo, on
  // each command innerProcessCmd. Returns only once the command queue is closed (Stop).
  // Patrol thread only.
  void innerFor();

  // Calls checkDo on every item, in list order, each as a task boundary of its own: a failing
  // item is reported and the items after it still run. Patrol thread only.
  void innerDo();

  // Applies one command (see the top of this file). Raises FatalError for a command that is not
  // a list starting with an integer, or whose values are missing or of the wrong type.
  // Patrol thread only.
  void innerProcessCmd(const ValueList& cmd);

  // The registered items, in the order they were added. Patrol thread only (or a test driving
  // an unstarted task on its own thread).
  const std::vector<std::unique_ptr<patrolItem>>& items() const { return lst; }

 private:
  // The patrol thread's body: innerFor inside the catch-all, started again after a failure.
  void body();

  // Patrol thread only.
  std::vector<std::unique_ptr<patrolItem>> lst;
  // Counts the running patrol thread, for Stop.
  WaitGroup running_;
  std::atomic<uint64_t> thread_id_{0};  // the patrol thread's id, for Stop
};

// A new, unstarted patrol task: command queue of 128, empty item list with room for 128.
std::shared_ptr<PatrolTask> NewPatrolTask();

// The process-wide patrol task, made unstarted on first use; it lives as long as the process.
PatrolTask& PatrolTaskInstance();

}  // namespace utils

#endif  // UTILS_PATROL_H_
