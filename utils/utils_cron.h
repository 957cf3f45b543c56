// Cron schedules: cron expressions armed on a timing wheel, fired through the default executor
// (or, for configuration lines, by the wheel's own thread).
//
// A Cron owns one TimeWheel with a 200 ms tick, started on a thread of its own. Each
// CronSchedule pairs a parsed CronExp with a job. Arming a schedule computes its next fire
// moment and puts it on the wheel with the schedule itself as the task id. When the wheel
// reaches it, the Cron's execution hook posts the firing to the default grouped executor with
// the Cron as group id, so the bookkeeping of all schedules of one Cron runs one firing at a
// time, in firing order, on executor threads. A firing's onRun first re-arms the schedule for its
// following moment and then calls the job. The firings of schedules loaded as lines (AddLines,
// StartLines) skip the executor: their jobs only hand a launch on, so the wheel's loop thread
// re-arms them and calls their jobs itself, in firing order.
//
// Timing: the first fire moment is computed from the moment of AddSchedule (of a batch's one
// reading of the clock; of CronLineLoad::Arm) plus 1.2 s, each
// following one from the firing's onRun plus 1.2 s, and after an early wake from that moment plus
// 0.4 s. A firing that runs late follows the rule of utils_cron_load.h: less than 2 s late it
// skips no second (those it passed follow one by one); later than that it launches once for all
// the seconds it passed, reports how many on the standard error stream, and the schedule goes
// on at the first second still to begin, so a stall never comes back as a burst. The fire
// moment is cut down to the whole second (`nextT`) and the wheel is armed for that moment
// itself: the wheel ticks at the start of every second and runs a record at the
// first tick at or after its due moment, so the job launches just after its second begins. The
// job runs at the first firing at or after `nextT`; a firing before it (possible only when the
// clock was set back) re-arms without running the job.
//
// Thread safety: AddSchedule and Stop may be called from any thread except the wheel's own loop
// thread (they wait for the loop to take their command). onRun runs on executor threads, line
// jobs on the wheel's loop thread: a line job must be quick, must not block, and must not wait
// for anything a caller of this Cron may hold while it waits for the loop. The
// operations marked "loop thread only" run on the wheel's loop thread; debug builds check that
// (TimeWheel::assertOnLoop). Tests reach the test seam through CronTestPeer
// (tests/helpers/cron_test_peer.h).
#ifndef UTILS_CRON_H_
#define UTILS_CRON_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utils_cron_exp.h"
#include "utils/utils_cron_load.h"
#include "utils/utils_error.h"
#include "utils/utils_spinlock.h"
#include "utils/utils_thread_annotations.h"
#include "utils/utils_time.h"
#include "utils/utils_timewheel.h"

namespace utils {

class Cron;

// What the job of a schedule loaded as a line (Cron::AddLines) is told at each firing. Valid
// while the schedule lives.
struct CronLine {
  std::string_view text;     // the whole line as loaded (its command when none was given)
  std::string_view command;  // the command text
  int64_t number = 0;        // the line's number in its file, from 1; 0 when not given
  int64_t due_unix = 0;      // at a firing: the second it is due for (Unix seconds); else 0
};

// A configuration line as given to the scheduler to load (Cron::Line): its parts as cut.
struct CronLineToLoad {
  std::string_view expression;
  std::string_view command;
  std::string_view text = {};  // the whole line; empty: the command stands for it
  int64_t number = 0;          // the line's number in its file
};

// The job of a schedule loaded as a line: called with the line at each firing, on the wheel's
// loop thread, so it must hand its work on rather than do it (see the top of this file).
using CronLineJob = std::function<void(const CronLine& line)>;

// One schedule. Its wheel record is embedded in it (the private base) and, for a schedule
// loaded as a line, so is its line (in the same allocation, after the object), so that an idle
// schedule costs one allocation. A daemon holds one schedule per configuration line, possibly
// hundreds of thousands: every field below is laid out to leave no padding but the tail.
class CronSchedule : public std::enable_shared_from_this<CronSchedule>, private TWInlineRec {
  friend class CronLineLoad;

 public:
  using Clock = utils::Clock;

  // Ends the schedule: it never runs its job again (a firing already past its check may still
  // run it once), cannot be armed again, and its pending task is taken off the wheel. Returns
  // once the wheel's loop has taken the removal. Idempotent.
  void Stop() EXCLUDES(mu_);

  // The callback of the schedule's wheel task, run on an executor thread at each firing: re-arms
  // the schedule and, unless the wheel woke it before `nextT`, calls the job; a firing 2 s or
  // more late then writes the stall report (kCronStallReport of utils_cron_load.h).
  void onRun();

  // The firing of a schedule loaded as a line, on the wheel's loop thread (debug builds check),
  // for its Cron `c`: onRun, with the schedule linked on the wheel again directly and the line
  // job called on this thread.
  void fireOnLoop(Cron& c);
  // What onRun and fireOnLoop share, for the Cron `c` of a schedule not stopped: reads the clock,
  // has `arm_again(now, delay)` arm the schedule for its following moment, then runs the job
  // unless the firing came before its second (the clock was set back), and reports a stall.
  template <class ArmAgain>
  void fire(Cron& c, ArmAgain arm_again);

  // Computes the next fire moment from the clock plus `delay` (plus one tick) and arms it on the
  // wheel. Does nothing once the schedule is stopped.
  void insertNext(Duration delay) EXCLUDES(mu_);

  // The armed fire moment, cut down to the whole second; the zero moment before the first arming.
  // Any thread.
  Time nextT() const EXCLUDES(mu_);
  // The due moment last handed to the wheel; the zero moment before the first arming. Any thread.
  Time dueT() const EXCLUDES(mu_);
  bool terminated() const { return terminated_.load(); }

  // The command text of a schedule loaded as a line; empty otherwise.
  std::string_view command() const;
  // The line of a schedule loaded as a line; all empty otherwise.
  CronLine line() const;

 private:
  friend class Cron;

  // What every schedule of one batch shares: its Cron and its job (a task function, or the line
  // job called with the schedule's line). Immutable once made but for its count of holders.
  struct Origin {
    std::shared_ptr<Cron> cron;
    std::function<void()> task;
    CronLineJob lineJob;
    // The OriginRefs that hold it; the last one deletes it.
    mutable std::atomic<size_t> holders{0};
  };
  // A counted hold on an Origin made with new: a plain pointer, 8 bytes where a shared_ptr takes
  // 16 in each of hundreds of thousands of schedules.
  class OriginRef {
   public:
    explicit OriginRef(const Origin* origin) : origin_(origin) { origin_->holders.fetch_add(1, std::memory_order_relaxed); }
    OriginRef(const OriginRef& o) : OriginRef(o.origin_) {}
    OriginRef(OriginRef&& o) noexcept : origin_(o.origin_) { o.origin_ = nullptr; }
    OriginRef& operator=(const OriginRef&) = delete;
    ~OriginRef() {
      if (origin_ != nullptr && origin_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete origin_;
    }
    const Origin& operator*() const { return *origin_; }
    const Origin* operator->() const { return origin_; }

   private:
    const Origin* origin_;
  };

 public:
  // Use Cron::AddSchedule, AddSchedules or AddLines.
  explicit CronSchedule(const OriginRef& origin) : origin_(origin) {}

 private:
  // The base moment of the next fire-moment search after a firing whose clock read `now`:
  // CronFiringSearchBase with `nextT` as the last launch second.
  Time firingBase(const Time& now, Duration delay, Duration tick) const;
  // The due moment for a search base: the next fire moment cut down to the whole second.
  // `around_base`, when made for the base, spares its zone lookups (see CronExp::GetNextTime).
  Time dueFrom(const Time& base, const ZoneOffsets* around_base = nullptr) const;
  // The moment to hand the wheel for the fire moment `due`: `due` itself, or, when a catch-up
  // aims at a second already past, `now` + `lead`.
  static Time wheelDue(const Time& due, const Time& now, Duration lead);
  // Records an armed schedule: `due` is the fire moment (its second is nextT), `wheel_due` the
  // moment handed to the wheel.
  void setArmed(const Time& due, const Time& wheel_due) EXCLUDES(mu_);
  // The owning Cron; null once stopped. Valid while the schedule lives.
  Cron* cron() const EXCLUDES(mu_);

  // Computes the fire moment that follows the clock reading `now` with look-ahead `delay` on a
  // wheel ticking every `tick`, records it as armed and returns the moment to hand the wheel.
  // `around_base` as for dueFrom: a batch arms every schedule from one base.
  Time arm(const Time& now, Duration delay, Duration tick, const ZoneOffsets* around_base = nullptr)
      EXCLUDES(mu_);

  // Arms this schedule for the moments `other` is armed for (a schedule of the same batch with
  // an equal expression).
  void copyArmed(const CronSchedule& other) EXCLUDES(mu_);

  // The schedule of an embedded wheel record.
  static CronSchedule* fromWheelRec(TWInlineRec* rec) { return static_cast<CronSchedule*>(rec); }
  TWInlineRec* wheelRec() { return this; }
  // Loop thread only (debug builds check): puts the embedded record on `wheel` for `due`, unless
  // the schedule is stopped; takes it off. The wheel holds the schedule (onWheel_) while the
  // record lies there.
  void linkOnWheel(TimeWheel* wheel, const Time& due);
  void unlinkFromWheel(TimeWheel* wheel);
  // insertNext with the clock reading `now` of the caller, for the Cron `c` (this schedule's).
  void insertNextAt(Cron& c, const Time& now, Duration delay) EXCLUDES(mu_);
  // Writes the report of a firing for launch second `launched` that ran at `now` after a stall.
  void reportStall(const Time& launched, const Time& now);
  // Runs the job due at Unix second `due`: the task, or the line job with the line.
  void runJob(int64_t due);
  // Makes a schedule of `origin`; with `line_bytes` > 0, with a line block of that size right
  // after the object in its own allocation, in the form `line_form`, whose address goes to
  // `*line` for the caller to fill before anyone else sees the schedule.
  static std::shared_ptr<CronSchedule> make(const OriginRef& origin, size_t line_bytes, uint8_t line_form, char** line);
  // Makes a schedule of `origin` loaded as the line `l` (whose parts Cron::AddLines describes).
  static std::shared_ptr<CronSchedule> makeLine(const OriginRef& origin, const CronLineToLoad& l);
  // The line block of a schedule loaded as a line.
  const char* lineBlock() const { return reinterpret_cast<const char*>(this) + sizeof(CronSchedule); }

  // First, so that they fill the tail of the wheel record rather than words of their own.
  std::atomic<bool> terminated_{false};
  // A one-byte lock: there may be hundreds of thousands of schedules.
  mutable SpinLock mu_;
  // Set by the Stop that takes the schedule off its Cron; it is never armed again after.
  bool detached_ GUARDED_BY(mu_) = false;
  // The form of the line block (see lineBlock): kNoLine for a schedule not loaded as a line,
  // kShortLine or kLongLine. Set when made, read-only after.
  static constexpr uint8_t kNoLine = 0, kShortLine = 1, kLongLine = 2;
  uint8_t lineForm_ = kNoLine;
  // The armed moments: nextT in whole Unix seconds (kNotArmed before the first arming) and dueT,
  // both in the zone dueLoc_.
  int32_t dueNsec_ GUARDED_BY(mu_) = 0;

 public:
  // The parsed expression, in the compact form a scheduler of many schedules can afford.
  // Written by AddSchedule before the schedule is armed, read-only after.
  CompactCronExp exp;

 private:
  static constexpr int64_t kNotArmed = INT64_MIN;
  int64_t nextSec_ GUARDED_BY(mu_) = kNotArmed;
  int64_t dueSec_ GUARDED_BY(mu_) = 0;
  const Location* dueLoc_ GUARDED_BY(mu_) = nullptr;
  const OriginRef origin_;
  // The schedule itself while its embedded record lies on the wheel. Loop thread only.
  std::shared_ptr<CronSchedule> onWheel_;
  // A line's block follows the object in its allocation (lineBlock). Its header says where the
  // line's parts lie in the bytes that follow it: in the short form (a line under 64 KiB whose
  // command ends it) two 2-byte numbers, the line's length and where its command starts, and
  // the line number in 4 bytes; in the long form four 4-byte numbers, the line's length, where
  // its command starts and how long it is, and the line number. Then the line's bytes, and in
  // the long form the command's when it is not the end of the line.
};

// One line of a batch for Cron::AddSchedules: an expression text and its job.
struct CronEntry {
  std::string expression;
  std::function<void()> job;
};

// The outcome of Cron::AddSchedules: the armed schedules in entry order, and for each entry whose
// expression did not parse its index and the parser's message.
struct CronBatch {
  struct Failure {
    size_t index;
    Error err;
  };
  std::vector<std::shared_ptr<CronSchedule>> schedules;
  std::vector<Failure> failures;
};

// A load of configuration lines made one line at a time, as a file is read, and armed as a whole
// (Cron::StartLines): a load that never holds the file's text, only the schedules it makes. Each
// schedule keeps its line (once, in one block) and, at each firing, calls the load's job with it;
// the job is shared by the whole load, so a line costs no callable of its own.
//
// The expressions are parsed against the moment the load started (a "*" inside an item takes its
// field's value at that moment plus a second, as CronParseReference says); the schedules are
// armed from the moment Arm runs, so that the first seconds are searched from when the schedules
// can be put on the wheel, however long the reading took. Until Arm, what the load made is
// nobody's but the load's: dropping the load drops it, and none of it ever fires.
//
// One thread at a time, not the wheel's own.
class CronLineLoad {
 public:
  CronLineLoad(CronLineLoad&&) = default;

  // Parses `line.expression` and makes the line's schedule, not armed. Returns the parser's
  // message for an expression that does not parse, and then makes nothing. May throw
  // std::bad_alloc, which leaves the load as it was before the call.
  Error Add(const CronLineToLoad& line);

  // The number of schedules made so far.
  size_t size() const { return made_.size(); }

  // Arms every schedule made from the clock's reading now, with one hand-off to the wheel's
  // thread, and hands them over in the order their lines were added; the load is empty after.
  // Returns once every schedule is on the wheel (unarmed if the wheel's loop has ended).
  std::vector<std::shared_ptr<CronSchedule>> Arm();

 private:
  friend class Cron;
  CronLineLoad(std::shared_ptr<Cron> cron, CronLineJob job, const Time& start);
  // Arm, from the clock reading `now`.
  std::vector<std::shared_ptr<CronSchedule>> armAt(const Time& now);

  std::shared_ptr<Cron> cron_;
  CronSchedule::OriginRef origin_;
  CivilTime reference_;  // the parse reference's fields
  CronExp exp_;          // scratch space, reused for every expression
  bool parsed_ = false;  // whether `exp_` holds the parse of the expression text exp_.text
  std::vector<std::shared_ptr<CronSchedule>> made_;
};

class Cron : public std::enable_shared_from_this<Cron> {
  friend class CronSchedule;
  friend class CronLineLoad;

 public:
  // Use NewCron.
  Cron(Duration tick, CronSchedule::Clock clock);
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Parses `text` and arms a new schedule that calls `job` at every fire moment. The schedule
  // comes back even when the error is set; it is then not armed and never fires. The error is
  // the expression parser's message.
  std::pair<std::shared_ptr<CronSchedule>, Error> AddSchedule(std::string_view text, std::function<void()> job);

  // AddSchedule for a whole batch, with one hand-off to the wheel's thread for all of it rather
  // than one per entry: the way to load many schedules. Every entry is parsed and armed from one
  // reading of the clock, as if all were added at that moment. Entries whose expression does not
  // parse come back as failures and have no schedule. Any thread but the wheel's own; returns
  // once every schedule is on the wheel (unarmed if the wheel's loop has ended).
  CronBatch AddSchedules(std::vector<CronEntry> entries);

  // AddSchedules for configuration lines: each schedule keeps its line (once, in one block) and,
  // at each firing, calls `job` with it; `job` is shared by the whole batch, so a line costs no
  // callable of its own. Like AddSchedules, parses and arms from one reading of the clock.
  using Line = CronLineToLoad;
  CronBatch AddLines(const std::vector<Line>& lines, CronLineJob job);

  // Starts a load of configuration lines whose schedules call `job` (see CronLineLoad): the way
  // to load a file as it is read. Any thread but the wheel's own.
  CronLineLoad StartLines(CronLineJob job);

  // Stop for every schedule of `schedules` (of this Cron), with one hand-off to the wheel's
  // thread for all of them: none runs its job again once this returns (apart from a firing
  // already past its check) and none is left on the wheel. Any thread but the wheel's own.
  void StopSchedules(const std::vector<std::shared_ptr<CronSchedule>>& schedules);

  // The wheel's execution hook (wheel loop thread only; debug builds check): posts the firing to the default
  // executor with this Cron as group id. A firing refused because the group's queue is full
  // (a burst of more schedules due at once than the queue holds) is deferred, not lost: it
  // waits in this Cron, oldest first, and is posted as earlier firings of the Cron finish; the
  // first deferral of a burst is reported on the standard error stream. A firing refused
  // because the executor has stopped is reported there and the schedule is armed again for its
  // following moment.
  void func_ExecTask_GroupSync(const std::shared_ptr<TWTaskRec>& rec) EXCLUDES(deferredMu_);
  // The number of deferred firings waiting. Any thread.
  size_t DeferredCount() const EXCLUDES(deferredMu_);

  // Ends the wheel's loop and waits for it. The daemon never calls this; tests do, so that their
  // schedulers do not outlive them.
  void Shutdown();

  // The wheel, with a 200 ms tick for NewCron.
  const std::shared_ptr<TimeWheel> tw;

 private:
  friend std::shared_ptr<Cron> NewCron(Duration tick, CronSchedule::Clock clock);
  // Tests reach the test seam through this class (tests/helpers/cron_test_peer.h).
  friend class CronTestPeer;
  // Starts the wheel's loop on a thread of its own.
  void start();
  // Arms `rec` again from the loop thread for the schedule's following moment. Loop thread only.
  void rearmFromLoop(const std::shared_ptr<TWTaskRec>& rec, const std::shared_ptr<CronSchedule>& s);
  // Posts the firing of `rec` to the default executor; when it has run, the oldest deferred
  // firing (if any) is posted in turn.
  Error postFiring(const std::shared_ptr<TWTaskRec>& rec) EXCLUDES(deferredMu_);
  // Posts the oldest deferred firing, if any; puts it back first in line while the queue is
  // still full. `on_loop` tells whether the caller is the wheel's loop thread.
  void postDeferred(bool on_loop) EXCLUDES(deferredMu_);
  // Puts the retry record on the wheel for the next tick, from the aftercall of `current` (the
  // record the hook is handling), unless it is there already or nothing waits. Loop thread only.
  void armDeferredRetry(const std::shared_ptr<TWTaskRec>& current) EXCLUDES(deferredMu_);
  // The hook of embedded records (loop thread only): fires a line's schedule itself
  // (CronSchedule::fireOnLoop); hands any other schedule's firing to func_ExecTask_GroupSync as a
  // record of its own, then runs that record's aftercall.
  void onInlineFiring(TWInlineRec* rec);
  // Arms, from `now`, and puts on the wheel, with one hand-off, the schedules made[from...] that
  // a batch call made.
  void armBatch(const std::vector<std::shared_ptr<CronSchedule>>& made, size_t from, const Time& now);
  // The batch of AddSchedules: parses the `count` expressions `expression_at(i)`
  // against one reading of the clock, has `make_schedule(i)` make a schedule of this Cron with
  // its job for each one that parses, appends it to `out` (a failure goes to out->failures under
  // `i`), and arms all of them with one hand-off.
  template <class ExpressionAt, class MakeSchedule>
  void addBatch(size_t count, ExpressionAt expression_at, MakeSchedule make_schedule, CronBatch* out);
  // Reports a firing the stopped executor refused and arms its schedule again.
  void dropStopped(const std::shared_ptr<TWTaskRec>& rec, const Error& err, bool on_loop) EXCLUDES(deferredMu_);
  const std::shared_ptr<const CronSchedule::Clock> clock_;
  // Deferred firings, oldest first. At most one per schedule: a deferred schedule is not armed
  // again until its firing runs. A firing stays in the queue until it has been posted.
  mutable Mutex deferredMu_;
  std::deque<std::shared_ptr<TWTaskRec>> deferred_ GUARDED_BY(deferredMu_);
  // True while one thread posts a firing (the oldest deferred one, or a new one while none
  // waits); nobody else posts meanwhile, so firings reach the executor in firing order.
  bool posting_ GUARDED_BY(deferredMu_) = false;
  // A wheel record that, while firings wait, comes round every tick and posts the oldest, so
  // that they also move on when the queue was filled by tasks that are not this Cron's
  // firings. Made by NewCron; `retryArmed_` (loop thread only) says whether it is on the wheel.
  std::shared_ptr<TWTaskRec> deferredRetry_;
  bool retryArmed_ = false;

  // Test seam: called with a firing's record right before it is posted to the executor, on the
  // posting thread. Set before the first firing; lets a test stand in for a firing that arrives
  // while another is being posted.
  std::function<void(const std::shared_ptr<TWTaskRec>&)> testBeforePost;
};

// Makes a scheduler and starts its wheel. The daemon uses the defaults (a 200 ms tick and the
// system clock); tests may give a shorter tick or a clock of their own, which the wheel and every
// schedule of this Cron then read.
std::shared_ptr<Cron> NewCron(Duration tick = kCronTick, CronSchedule::Clock clock = nullptr);

}  // namespace utils

#endif  // UTILS_CRON_H_
