// TimeWheel: a hashed timing wheel that runs tasks at given moments.
//
// A ring of slots (1024), each a DLinklist of TWTaskRec, advanced one slot per tick by the wheel's
// loop (Start). A record due more than one revolution ahead carries a count of revolutions that
// each pass of its slot takes down. Only the loop's thread touches the slots: other threads send
// commands through a hand-off queue and return once the loop has taken them; the loop interprets
// commands one at a time between ticks.
//
// Ticks fall on the wall clock's grid of whole multiples of the tick (with a tick that divides
// one second, at the start of every second). The loop does not wake for ticks that have nothing
// to run: it sleeps until the nearest tick that executes a record, or until a command arrives,
// and then processes every slot it passed, in order, so each record runs at the same tick as on
// a wheel that woke at every tick. It sleeps a minute at most while records wait, so that a clock
// set meanwhile is noticed. After the clock is set back, or when the loop has fallen more than 16
// revolutions behind, the ticks are re-aligned to the clock and records keep their distance in
// ticks.
//
// Besides its TWTaskRec records, each slot holds a chain of embedded records (TWInlineRec), which
// live inside their owners' objects and cost the wheel nothing but their links: an owner with very
// many tasks (the cron scheduler) uses them, placing and removing them on the loop's thread with
// RunOnLoop, one hand-off for a whole batch. They run at the tick an ordinary record would.
//
// Executing a record means handing it to the execution hook (exec_task_cb), which by default runs
// the record's DoTask on a new thread. A record runs at the first tick at or after its due moment
// (as soon as the wall clock reaches that tick), never before it while the clock runs forward; a
// due moment already past runs at the next tick (with a warning).
//
// Typical use (the cron scheduler):
//
//   std::shared_ptr<TimeWheel> tw = NewTW(200 * Millisecond);
//   tw->ConfigExecTaskFunc([](const std::shared_ptr<TWTaskRec>& rec) { PostSomewhere(rec); });
//   std::thread([tw] { tw->Start(); }).detach();
//   uint32_t h = tw->AddTaskNextTime(id, [] { ... }, due);   // from any thread
//   tw->RemoveByID(id);                                        // from any thread
//
// Thread safety: the sending operations (AddTaskNextTime, AddTaskInterval, AddTaskFixInterval,
// RemoveByID, RemoveByHandle, RunOnLoop, innerPushCmd, Stop) and WaitFor may be called from any
// thread except the loop's own thread: the execution hook and aftercalls must not send commands to
// their own wheel, since the loop would wait for itself. The operations marked "loop thread only"
// run on the loop's thread (inside the hooks, aftercalls or work given to RunOnLoop), or while no
// loop runs (a wheel driven step by step, or one whose loop has ended); debug builds check that.
// Tests reach the loop's own steps and state through TimeWheelTestPeer
// (tests/helpers/timewheel_test_peer.h).
#ifndef UTILS_TIMEWHEEL_H_
#define UTILS_TIMEWHEEL_H_

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "utils/utils_chan.h"
#include "utils/utils_dlink.h"
#include "utils/utils_time.h"
#include "utils/utils_timewheel_index.h"
#include "utils/utils_timewheel_task_rec.h"
#include "utils/utils_value.h"

namespace utils {

// Command codes of the wheel's command queue. A command is a ValueList whose first element is
// the code (any integer kind); the other elements follow in this order:
//   0  handle (integer, fits in 32 bits), id, callback, due (Time)
//   1  handle, id, callback, interval (Duration), start (a Time, a Duration, or anything else)
//   2  handle, id, callback, interval (Duration)
//   10 id, waiter
//   11 handle, waiter
//   20 work (Value::Func<void()>), waiter: runs the work on the loop's thread
// The waiter is a Value holding std::shared_ptr<WaitGroup>, or empty: the loop calls Done on it
// once the removal is over. Any other code is ignored; a command of a listed code with missing or
// mistyped elements is rejected with a line on the standard error stream (a waiter it carries is
// still signalled, so that its sender does not wait for ever). An empty list ends the loop.
enum TWCommand : int32_t {
  kTWAddAt = 0,
  kTWAddInterval = 1,
  kTWAddFixInterval = 2,
  kTWRemoveByID = 10,
  kTWRemoveByHandle = 11,
  kTWRunOnLoop = 20,
};

class TimeWheel {
 public:
  // The execution hook: called on the loop's thread, once per execution, with the record. It
  // must have DoTask of the record run (on another thread or later) and return promptly: while
  // it runs the loop takes neither ticks nor commands.
  using ExecHook = std::function<void(const std::shared_ptr<TWTaskRec>&)>;
  // The wall clock the wheel reads; replaceable for tests.
  using Clock = utils::Clock;

  // See NewTW.
  explicit TimeWheel(Duration tick);
  // Releases the nodes of every record still on the wheel. The loop must have ended (Stop, then
  // WaitFor) or never started.
  ~TimeWheel();

  TimeWheel(const TimeWheel&) = delete;
  TimeWheel& operator=(const TimeWheel&) = delete;

  // Replaces the execution hook; an empty hook runs DoTask on a new thread. Call before Start.
  void ConfigExecTaskFunc(ExecHook hook);
  // The hook for embedded records: called on the loop's thread with a record taken off the wheel
  // because its moment has come, under the same contract as the execution hook, except that it
  // may place that same record again (insertInline) at once. Without one an embedded record is
  // simply dropped when its moment comes. Call before Start.
  using InlineHook = std::function<void(TWInlineRec*)>;
  void ConfigInlineExecFunc(InlineHook hook);

  // Replaces the clock (default: Now). Call before Start.
  void ConfigClock(Clock clock);

  // Runs the loop on the calling thread until Stop: serves commands and the ticks that have
  // records to run, sleeping in between. Returns at once if the wheel's loop has run before.
  // Sets the calling thread's timer slack to the least there is, so that it wakes at its ticks.
  // The hook, each aftercall, each piece of loop work and each step of the loop is a task
  // boundary (RunTaskBoundary): what it throws is reported with PanicHandler and the loop goes
  // on; with EnablePanicHandler off it leaves Start, which first closes the command queue.
  void Start();

  // Puts `callback` on the wheel to run at the first tick at or after `due`. Returns the
  // task's handle (1, 2, 3, ... per wheel) once the loop has taken the command; 0 if the loop
  // has ended.
  uint32_t AddTaskNextTime(const Value& id, std::function<void()> callback, const Time& due);
  // As above, with the callback already held by a Value (Value::Func<void()>, Value::Func<bool()>,
  // or a reference to a std::function of either type), so that a caller arming the same callback
  // many times allocates it once.
  uint32_t AddTaskNextTime(const Value& id, Value callback, const Time& due);

  // A repeating task: runs `callback` (Value::Func<void()> or Value::Func<bool()>; returning false
  // ends the repetition) first at a moment chosen from `start`, then `interval` after each
  // execution. `start`: a Time after now is the first due moment; a Time not set
  // (TimeIsUnixZero) means now + interval; another Time is the grid start + k * interval (the
  // first point not before now); a Duration d means now + tick + d. The interval must be longer
  // than the tick: otherwise nothing is sent and the result is 0. Otherwise returns the handle
  // once the loop has taken the command (0 if the loop has ended).
  uint32_t AddTaskInterval(const Value& id, Value callback, Duration interval, const Value& start);

  // A repeating task aligned to whole multiples of `interval` counted from the Unix epoch (every
  // whole minute for 60 s, and so on). The interval must be at least one second: otherwise
  // nothing is sent and the result is 0. Otherwise the handle, as AddTaskInterval.
  uint32_t AddTaskFixInterval(const Value& id, Value callback, Duration interval);

  // Removes every record whose id equals `id` (same type and value). Returns once the loop has
  // taken the command; with `wait_done`, once the removal is over. A callback already handed to
  // the hook runs regardless. Costs time in proportion to the records removed.
  void RemoveByID(const Value& id, bool wait_done = false);

  // Removes every record with this handle, as RemoveByID.
  void RemoveByHandle(uint32_t handle, bool wait_done = false);

  // The next task handle of this wheel (never 0), for a record made by the caller and placed
  // with insertTask from RunOnLoop. Any thread.
  uint32_t nextHandle();

  // Runs `work` on the loop's thread between ticks and returns once it has run: true, or false
  // (without running it) if the loop has ended. `work` may use the loop-thread-only operations
  // (insertTask, removeByIDNow, ...), so a caller that puts or takes many records pays one
  // hand-off for all of them. `work` is a task boundary (see Start).
  // Without `wait_done` it returns once the loop has taken the work (which it runs before
  // anything else): for work that holds nothing of the caller's.
  bool RunOnLoop(std::function<void()> work, bool wait_done = true);

  // Sends `cmd` (see TWCommand) and waits until the loop takes it. False if the loop has ended.
  bool innerPushCmd(ValueList cmd);

  // Ends the loop: sends the empty message and returns once the loop has taken it (at once if
  // the loop has already ended). Waits for the loop to start if it has not yet.
  void Stop();

  // Blocks until no loop of this wheel runs (at once if none was started).
  void WaitFor();

  // ---- Loop thread only ----

  // Debug builds: aborts unless the caller is the loop's thread or no loop runs. Nothing in
  // release builds. For owners whose own state is the loop's (the cron scheduler's hooks).
  void assertOnLoop() const {
    assert(onLoopOrIdle() && "loop-thread-only step called from another thread while the loop runs");
  }

  // Makes `count` empty slots (at least 1) and sets slotIdx to 0.
  void setSlotNum(uint16_t count);
  // Interprets one command (see TWCommand).
  void syncCmd(const ValueList& cmd);
  // Places `rec` to run at the first tick at or after `due`. A due not after now runs at the
  // next tick, with a warning on the standard error stream. On a failure the line
  // "[TimeWheel-insertTask]..." goes to standard output and the record is not inserted.
  void insertTask(Time due, const std::shared_ptr<TWTaskRec>& rec);
  // Advances one slot and scans it; the tick's moment is one tick after the previous one (the
  // first tick of a wheel is the grid point at or before the clock).
  void tickHandler();
  // Executes the records of `slot` whose revolutions have run out; counts down the others.
  void scanAndRunTask(DLinklist* slot);
  // Hands `rec` to the hook, then runs its aftercall; each is a task boundary (RunTaskBoundary).
  void execRecTask(const std::shared_ptr<TWTaskRec>& rec);
  // Places the embedded record `rec` to run at the first tick at or after `due` (moving it if it
  // lies on the wheel already), as insertTask places a record.
  void insertInline(Time due, TWInlineRec* rec);
  // Takes the embedded record `rec` off the wheel; nothing if it is not on it.
  void removeInline(TWInlineRec* rec);
  // Removes every record whose id equals `id`, as a code-10 command does.
  void removeByIDNow(const Value& id);
  // Removes every record for which `match` holds, walking all slots.
  void checkAllTask(const std::function<bool(const TWTaskRec&)>& match);
  // Removes the records of one slot for which `match` holds.
  void checkSlotItemsRemove(DLinklist* slot, const std::function<bool(const TWTaskRec&)>& match);
  // The number of records on the wheel, embedded ones included.
  int64_t TaskCount() const;

  // The default hook: runs DoTask of `rec` on a new, detached thread. Any thread.
  static void Func_ExecTask_ASync(const std::shared_ptr<TWTaskRec>& rec);

  // The tick period.
  const Duration rollt;

 private:
  // Tests reach the loop's steps and state through this class
  // (tests/helpers/timewheel_test_peer.h).
  friend class TimeWheelTestPeer;

  // True on the loop's thread, or while no loop runs.
  bool onLoopOrIdle() const {
    std::thread::id t = loopThread_.load(std::memory_order_relaxed);
    return t == std::thread::id() || t == std::this_thread::get_id();
  }

  // ---- The loop's own steps (loop thread only) ----

  // Processes, in order, every tick whose moment the clock has reached (the ticks the loop slept
  // over). A clock set back before the current tick, or a backlog of more than 16 revolutions,
  // re-aligns the ticks to the clock instead; records keep their distance in ticks.
  void catchUp();
  // Ticks from the current one to the nearest tick that executes a record; -1 when no record is
  // on the wheel. May come out early (a record removed since), never late.
  int64_t nextDueTicks();
  // The moment of the current tick; the zero moment before the first tick or insertion.
  Time tickMoment() const { return tickT_; }
  // Builds the record of an add command; null if the command is malformed.
  std::shared_ptr<TWTaskRec> makeRecord(const ValueList& cmd);
  void addInterval(const std::shared_ptr<TWTaskRec>& rec, Duration interval, const Value& start);
  void addFixInterval(const std::shared_ptr<TWTaskRec>& rec, Duration interval);
  void removeIndexed(const ValueList& cmd, bool by_id);
  // Index bookkeeping for the record placed into / taken off a slot.
  void indexRecord(TWTaskRec* rec);
  void unindexRecord(TWTaskRec* rec);
  // Takes `rec` off its slot, releasing its node and dropping it from the indexes.
  void detachRecord(TWTaskRec* rec);
  // The index keys: the hash of an id, and of a handle. RecIdHash gives the hash a record's id
  // was filed under (computed once per insertion); RecHandleHash computes it from the handle.
  static uint32_t IdHash(const Value& id);
  static uint32_t HandleHash(uint32_t handle);
  static uint32_t RecIdHash(const TWTaskRec& rec);
  static uint32_t RecHandleHash(const TWTaskRec& rec);
  void rejectCommand(const ValueList& cmd, const char* why);

  // The moment of the current tick, set on first use to the grid point at or before the clock.
  Time currentTick(const Time& now);
  // When the loop must wake for the nearest due tick (nullopt: nothing is due, wait for commands).
  std::optional<std::chrono::steady_clock::time_point> wakeDeadline();

  // Links `rec` at the head of the embedded chain of `slot`, with `n` revolutions.
  void linkInline(TWInlineRec* rec, size_t slot, int64_t n);
  // Walks the embedded chain of `slot`: executes the records due now, counts down the others.
  // Returns the least revolutions left (kNoTick-like INT64_MAX when none is left).
  int64_t scanInline(size_t slot);
  // Unlinks every embedded record (the wheel is being emptied).
  void dropInline();

  // ---- State ----

  // The last handle given out; incremented atomically by senders (nextHandle).
  std::atomic<uint32_t> handlecnt{0};
  // The number of slots, the index of the slot scanned last, and the slot lists. Loop thread only.
  uint16_t slotNum = 0;
  uint16_t slotIdx = 0;
  std::vector<std::unique_ptr<DLinklist>> slots;
  // 1 while the loop runs (repeating tasks re-arm only then). Set by Start; a test that drives
  // the wheel step by step sets it through the test peer.
  std::atomic<uint8_t> activeflag{0};
  // The thread running the loop; no thread while no loop runs. For the debug checks only.
  std::atomic<std::thread::id> loopThread_{};

  Chan<ValueList> cmdChan{0};
  InlineHook inline_cb_;  // written before Start, then read by the loop only
  // Per slot, the first embedded record, and the number of embedded records. Loop thread only.
  std::vector<TWInlineRec*> inlineHeads_;
  int64_t inlineCount_ = 0;
  ExecHook exec_task_cb;  // written before Start, then read by the loop only
  Clock clock_;           // written before Start, then read by the loop only
  // Counts running loops; WaitFor waits for zero.
  WaitGroup cw;
  std::atomic<bool> started_{false};
  // True while scanAndRunTask walks a slot (insertions then come from aftercalls). Loop thread.
  bool scanning_ = false;
  // Loop thread only: the moment of the tick at slotIdx, the ticks taken since the wheel was made,
  // and, per slot, a lower bound of its records' revolutions (exact after each scan of the slot;
  // removals may leave it low). nearestTick_ is the tick number of the nearest execution while
  // nearestValid_ holds.
  Time tickT_;
  int64_t tickNo_ = 0;
  std::vector<int64_t> minN_;
  int64_t nearestTick_ = 0;
  bool nearestValid_ = false;
  // Records currently in a slot, by id and by handle, so that removal costs in proportion to
  // one bucket chain. Records with an id not equal to itself are not in the id index: no
  // removal by id can match them. Loop thread only.
  TWRecIndex id_index_;
  TWRecIndex handle_index_;
};

// A wheel with a tick of `tick` (0 or less becomes 100 ms), 1024 empty slots and the default
// hook; the loop is not started.
std::shared_ptr<TimeWheel> NewTW(Duration tick);

}  // namespace utils

#endif  // UTILS_TIMEWHEEL_H_
