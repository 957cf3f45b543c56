#include "utils/utils_cron.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "utils/utils_cron_load.h"
#include "utils/utils_excep.h"
#include "utils/utils_file.h"
#include "utils/utils_multi_group_task.h"
#include "utils/utils_runtime.h"
#include "utils/utils_strings.h"

namespace utils {

// ---- CronSchedule ----

namespace {

// The size of the line block of the schedule being made on this thread, and where its
// allocation put it: set by CronSchedule::make around its allocate_shared, for the allocator.
thread_local size_t tl_trailing_size = 0;
thread_local char* tl_trailing_at = nullptr;

// Allocates a schedule's shared block (its control block and the object) with tl_trailing_size
// bytes more after it, and says where those start in tl_trailing_at. Stateless, so that the
// control block keeps no copy of it.
template <class T>
struct TrailingBytesAllocator {
  using value_type = T;
  TrailingBytesAllocator() = default;
  template <class U>
  TrailingBytesAllocator(const TrailingBytesAllocator<U>&) {}  // NOLINT: rebinding converts
  T* allocate(size_t n) {
    const size_t own = n * sizeof(T);
    char* p = static_cast<char*>(::operator new(own + tl_trailing_size));
    tl_trailing_at = p + own;
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  template <class U>
  bool operator==(const TrailingBytesAllocator<U>&) const {
    return true;
  }
};

}  // namespace

std::shared_ptr<CronSchedule> CronSchedule::make(const OriginRef& origin, size_t line_bytes, uint8_t line_form,
                                                 char** line) {
  if (line_bytes == 0) return std::make_shared<CronSchedule>(origin);
  tl_trailing_size = line_bytes;
  auto s = std::allocate_shared<CronSchedule>(TrailingBytesAllocator<CronSchedule>(), origin);
  tl_trailing_size = 0;
  // The block is found again from the object's address alone (lineBlock), which holds as long as
  // the standard library keeps the object last in its shared block, as it does.
  if (tl_trailing_at != s->lineBlock()) throw FatalError("[Cron]任务行的存放位置与预期不符");
  s->lineForm_ = line_form;
  *line = tl_trailing_at;
  return s;
}

Cron* CronSchedule::cron() const {
  SpinLockGuard l(&mu_);
  return detached_ ? nullptr : origin_->cron.get();
}

Time CronSchedule::nextT() const {
  SpinLockGuard l(&mu_);
  return nextSec_ == kNotArmed ? Time() : Time::Unix(nextSec_, 0, dueLoc_);
}

Time CronSchedule::dueT() const {
  SpinLockGuard l(&mu_);
  return nextSec_ == kNotArmed ? Time() : Time::Unix(dueSec_, dueNsec_, dueLoc_);
}

Time CronSchedule::wheelDue(const Time& due, const Time& now, Duration lead) {
  // The wheel would move such a moment itself, with a warning meant for mistakes; a catch-up
  // is no mistake.
  return due.After(now) ? due : now.Add(lead);
}

void CronSchedule::setArmed(const Time& due, const Time& wheel_due) {
  SpinLockGuard l(&mu_);
  nextSec_ = due.Unix();
  dueSec_ = wheel_due.Unix();
  dueNsec_ = wheel_due.Nanosecond();
  dueLoc_ = wheel_due.Loc();
}

Time CronSchedule::firingBase(const Time& now, Duration delay, Duration tick) const {
  return CronFiringSearchBase(nextT(), now, delay, tick);
}

Time CronSchedule::dueFrom(const Time& base, const ZoneOffsets* around_base) const {
  // The search keeps the base's fraction of a second, which says nothing about the second it
  // finds; the wheel is armed for the start of that second, so the job launches as it begins.
  return CronLaunchSecond(exp, base, around_base);
}

Time CronSchedule::arm(const Time& now, Duration delay, Duration tick, const ZoneOffsets* around_base) {
  Time due = dueFrom(firingBase(now, delay, tick), around_base);
  Time wheel_due = wheelDue(due, now, tick);
  setArmed(due, wheel_due);
  return wheel_due;
}

void CronSchedule::copyArmed(const CronSchedule& other) {
  int64_t next_sec, due_sec;
  int32_t due_nsec;
  const Location* loc;
  {
    SpinLockGuard l(&other.mu_);
    next_sec = other.nextSec_;
    due_sec = other.dueSec_;
    due_nsec = other.dueNsec_;
    loc = other.dueLoc_;
  }
  SpinLockGuard l(&mu_);
  nextSec_ = next_sec;
  dueSec_ = due_sec;
  dueNsec_ = due_nsec;
  dueLoc_ = loc;
}

void CronSchedule::linkOnWheel(TimeWheel* wheel, const Time& due) {
  wheel->assertOnLoop();
  // Stop sets the flag before its removal reaches the loop, and the loop takes one thing at a
  // time: either the removal comes later and finds the record, or this sees the flag.
  if (terminated_.load()) return;
  wheel->insertInline(due, wheelRec());
  if (onWheel_ == nullptr) onWheel_ = shared_from_this();
}

void CronSchedule::unlinkFromWheel(TimeWheel* wheel) {
  wheel->assertOnLoop();
  wheel->removeInline(wheelRec());
  // May drop the last reference: nothing of the schedule is touched after this.
  std::shared_ptr<CronSchedule> gone = std::move(onWheel_);
}

namespace {
// The headers of a line's block: the short form's line length and command offset (2 bytes each)
// and line number (4 bytes); the long form's line length, command offset, command length and line
// number (4 bytes each).
constexpr size_t kShortLineHeader = 2 * sizeof(uint16_t) + sizeof(uint32_t);
constexpr size_t kLongLineHeader = 4 * sizeof(uint32_t);
}  // namespace

CronLine CronSchedule::line() const {
  const char* block = lineBlock();
  if (lineForm_ == kShortLine) {
    uint16_t h[2];
    uint32_t number;
    std::memcpy(h, block, sizeof(h));
    std::memcpy(&number, block + sizeof(h), sizeof(number));
    std::string_view text(block + kShortLineHeader, h[0]);
    return CronLine{text, text.substr(h[1]), number};
  }
  if (lineForm_ == kLongLine) {
    uint32_t h[4];
    std::memcpy(h, block, sizeof(h));
    const char* bytes = block + kLongLineHeader;
    return CronLine{std::string_view(bytes, h[0]), std::string_view(bytes + h[1], h[2]), h[3]};
  }
  return {};
}

std::shared_ptr<CronSchedule> CronSchedule::makeLine(const OriginRef& origin, const Cron::Line& l) {
  // Lengths fit in 32 bits: a line of 4 GiB is refused long before it gets here.
  std::string_view cmd = l.command.substr(0, UINT32_MAX / 4);
  std::string_view text = l.text.empty() ? cmd : l.text.substr(0, UINT32_MAX / 4);
  const bool cmd_ends_text = text.size() >= cmd.size() && text.substr(text.size() - cmd.size()) == cmd;
  const uint32_t number = static_cast<uint32_t>(l.number < 0 || l.number > UINT32_MAX ? 0 : l.number);
  char* block = nullptr;
  if (cmd_ends_text && text.size() <= UINT16_MAX) {
    std::shared_ptr<CronSchedule> s = make(origin, kShortLineHeader + text.size(), kShortLine, &block);
    const uint16_t h[2] = {static_cast<uint16_t>(text.size()), static_cast<uint16_t>(text.size() - cmd.size())};
    std::memcpy(block, h, sizeof(h));
    std::memcpy(block + sizeof(h), &number, sizeof(number));
    std::memcpy(block + kShortLineHeader, text.data(), text.size());
    return s;
  }
  const uint32_t h[4] = {static_cast<uint32_t>(text.size()),
                         static_cast<uint32_t>(cmd_ends_text ? text.size() - cmd.size() : text.size()),
                         static_cast<uint32_t>(cmd.size()), number};
  const size_t size = kLongLineHeader + text.size() + (cmd_ends_text ? 0 : cmd.size());
  std::shared_ptr<CronSchedule> s = make(origin, size, kLongLine, &block);
  std::memcpy(block, h, sizeof(h));
  std::memcpy(block + kLongLineHeader, text.data(), text.size());
  if (!cmd_ends_text) std::memcpy(block + kLongLineHeader + text.size(), cmd.data(), cmd.size());
  return s;
}

std::string_view CronSchedule::command() const { return line().command; }

void CronSchedule::runJob(int64_t due) {
  const Origin& o = *origin_;
  if (lineForm_ != kNoLine) {
    CronLine l = line();
    l.due_unix = due;
    if (o.lineJob) o.lineJob(l);
  } else if (o.task) {
    o.task();
  }
}

void CronSchedule::insertNext(Duration delay) {
  Cron* c = cron();
  if (c == nullptr) return;
  insertNextAt(*c, (*c->clock_)(), delay);
}

void CronSchedule::insertNextAt(Cron& c, const Time& now, Duration delay) {
  // Recorded first: the firing this arms reads it.
  Time wheel_due = arm(now, delay, c.tw->rollt);
  TimeWheel* wheel = c.tw.get();
  // A firing pays one hand-off: the loop takes the work before any tick or other command.
  c.tw->RunOnLoop([self = shared_from_this(), wheel, wheel_due] { self->linkOnWheel(wheel, wheel_due); }, false);
}

template <class ArmAgain>
void CronSchedule::fire(Cron& c, ArmAgain arm_again) {
  const Time now = (*c.clock_)();
  const Time launched = nextT();
  if (now.Before(launched)) {
    // The wheel runs a record at or after its due moment, so this happens only when the clock
    // was set back meanwhile: arm again from just past now and wait for that second.
    arm_again(now, c.tw->rollt);
    return;
  }
  // Armed from the same clock reading that judges a stall, so that the report and the arming
  // agree on whether the passed seconds are skipped.
  arm_again(now, kCronArmDelay);
  runJob(launched.Unix());
  // After the launch, which is late enough already.
  if (CronFiringStalled(launched, now)) reportStall(launched, now);
}

void CronSchedule::onRun() {
  if (terminated_.load()) return;
  Cron* c = cron();
  if (c == nullptr) return;
  fire(*c, [this, c](const Time& now, Duration delay) { insertNextAt(*c, now, delay); });
}

void CronSchedule::fireOnLoop(Cron& c) {
  TimeWheel* wheel = c.tw.get();
  wheel->assertOnLoop();
  if (terminated_.load() || cron() == nullptr) return;
  // This is the wheel's thread: the schedule goes back on the wheel directly.
  fire(c, [this, wheel](const Time& now, Duration delay) { linkOnWheel(wheel, arm(now, delay, wheel->rollt)); });
}

void CronSchedule::reportStall(const Time& launched, const Time& now) {
  // The seconds this late launch stands for: those after its own, up to the current one.
  const Time next_second = Time::Unix(now.Unix() + 1, 0, now.Loc());
  int64_t missed = CronLaunchesBetween(exp.Expand(), launched, next_second, kCronStallCountLimit + 1);
  int64_t late = now.Sub(launched) / Second;
  // A line is named by its text; other schedules by themselves.
  Value self = lineForm_ != kNoLine ? Value(std::string(line().text)) : Value(shared_from_this());
  if (missed > kCronStallCountLimit) {
    WriteStderr(Sprintf(kCronStallReportMany, self, late, kCronStallCountLimit));
  } else {
    WriteStderr(Sprintf(kCronStallReport, self, late, missed));
  }
}

void CronSchedule::Stop() {
  terminated_.store(true);
  if (Cron* c = cron()) c->StopSchedules({shared_from_this()});
}

// ---- Cron ----

Cron::Cron(Duration tick, CronSchedule::Clock clock)
    : tw(std::make_shared<TimeWheel>(tick)),
      clock_(std::make_shared<const CronSchedule::Clock>(clock ? std::move(clock) : CronSchedule::Clock(Now))) {}

std::shared_ptr<Cron> NewCron(Duration tick, CronSchedule::Clock clock) {
  std::shared_ptr<Cron> c(new Cron(tick, std::move(clock)));
  c->deferredRetry_ = std::make_shared<TWTaskRec>(0, Value("[Cron]deferred firings"), Value());
  c->tw->ConfigClock(*c->clock_);
  std::weak_ptr<Cron> weak = c;
  // The hook holds the Cron weakly: the wheel belongs to the Cron, not the other way round.
  c->tw->ConfigExecTaskFunc([weak](const std::shared_ptr<TWTaskRec>& rec) {
    if (std::shared_ptr<Cron> self = weak.lock()) self->func_ExecTask_GroupSync(rec);
  });
  c->tw->ConfigInlineExecFunc([weak](TWInlineRec* rec) {
    if (std::shared_ptr<Cron> self = weak.lock()) self->onInlineFiring(rec);
  });
  c->start();
  return c;
}

void Cron::start() {
  std::shared_ptr<TimeWheel> wheel = tw;
  std::thread([wheel] {
    NameCurrentThread("cron-wheel");
    wheel->Start();
  }).detach();
}

void Cron::Shutdown() {
  tw->Stop();
  tw->WaitFor();
}

std::pair<std::shared_ptr<CronSchedule>, Error> Cron::AddSchedule(std::string_view text, std::function<void()> job) {
  CronSchedule::OriginRef origin(new CronSchedule::Origin{shared_from_this(), std::move(job), {}});
  std::shared_ptr<CronSchedule> s = CronSchedule::make(origin, 0, CronSchedule::kNoLine, nullptr);
  CronExp exp;
  Error err = exp.ParseTextEx(text, CronParseReference((*clock_)()));
  s->exp.Assign(exp);
  if (!err) s->insertNext(kCronArmDelay);
  return {s, err};
}

void Cron::armBatch(const std::vector<std::shared_ptr<CronSchedule>>& made, size_t from, const Time& now) {
  if (from >= made.size()) return;
  Duration tick = tw->rollt;
  // Each schedule keeps the moment for the wheel (dueT), so the batch needs no list of its own.
  // A new schedule searches from now + 1 s + tick: the zone around that moment is looked up once
  // for the whole batch.
  const Time base = CronSearchBase(now, kCronArmDelay, tick);
  const ZoneOffsets around_base(base.Loc(), base.Unix());
  // Every schedule of the batch searches from the same base, so one whose expression is that of
  // the schedule before it has that one's moments: a file of many lines on one expression (a
  // common sight) pays one search for all of them.
  const CronSchedule* searched = nullptr;
  for (size_t i = from; i < made.size(); i++) {
    CronSchedule& s = *made[i];
    if (searched != nullptr && s.exp == searched->exp) {
      s.copyArmed(*searched);
    } else {
      s.arm(now, kCronArmDelay, tick, &around_base);
      searched = &s;
    }
  }
  TimeWheel* wheel = tw.get();
  // The vector of schedules outlives the hand-off: RunOnLoop returns once the work has run.
  const std::vector<std::shared_ptr<CronSchedule>>* list = &made;
  tw->RunOnLoop([wheel, list, from] {
    for (size_t i = from; i < list->size(); i++) (*list)[i]->linkOnWheel(wheel, (*list)[i]->dueT());
  });
}

template <class ExpressionAt, class MakeSchedule>
void Cron::addBatch(size_t count, ExpressionAt expression_at, MakeSchedule make_schedule, CronBatch* out) {
  const size_t from = out->schedules.size();
  out->schedules.reserve(from + count);
  Time now = (*clock_)();
  // Read in local time once: every expression of the batch replaces its "*" from this moment.
  const CivilTime reference = CronParseReference(now).Fields();
  CronExp exp;  // scratch space, reused for every expression
  bool parsed = false;  // whether `exp` holds the parse of the expression text exp.text
  for (size_t i = 0; i < count; i++) {
    std::string_view expression = expression_at(i);
    // Lines on the expression of the line before them (a common sight) take its parse: the
    // text and the reference moment are the same.
    if (!parsed || expression != exp.text) {
      parsed = false;  // a parse that throws leaves `exp` half made
      Error err = exp.ParseTextEx(expression, reference);
      parsed = !err;
      if (err) {
        out->failures.push_back({i, std::move(err)});
        continue;
      }
    }
    std::shared_ptr<CronSchedule> s = make_schedule(i);
    s->exp.Assign(exp);
    out->schedules.push_back(std::move(s));
  }
  armBatch(out->schedules, from, now);
}

CronBatch Cron::AddSchedules(std::vector<CronEntry> entries) {
  CronBatch out;
  addBatch(
      entries.size(), [&](size_t i) { return std::string_view(entries[i].expression); },
      [&](size_t i) {
        CronSchedule::OriginRef origin(new CronSchedule::Origin{shared_from_this(), std::move(entries[i].job), {}});
        return CronSchedule::make(origin, 0, CronSchedule::kNoLine, nullptr);
      },
      &out);
  return out;
}

CronBatch Cron::AddLines(const std::vector<Line>& lines, CronLineJob job) {
  const Time now = (*clock_)();
  CronLineLoad load(shared_from_this(), std::move(job), now);
  CronBatch out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (Error err = load.Add(lines[i])) out.failures.push_back({i, std::move(err)});
  }
  out.schedules = load.armAt(now);
  return out;
}

CronLineLoad Cron::StartLines(CronLineJob job) { return CronLineLoad(shared_from_this(), std::move(job), (*clock_)()); }

// ---- CronLineLoad ----

CronLineLoad::CronLineLoad(std::shared_ptr<Cron> cron, CronLineJob job, const Time& start)
    : cron_(std::move(cron)),
      origin_(new CronSchedule::Origin{cron_, {}, std::move(job)}),
      // Read in local time once: every expression of the load replaces its "*" from this moment.
      reference_(CronParseReference(start).Fields()) {}

Error CronLineLoad::Add(const CronLineToLoad& line) {
  // Lines on the expression of the line before them (a common sight) take its parse: the text
  // and the reference moment are the same.
  if (!parsed_ || line.expression != exp_.text) {
    // A parse that throws leaves `exp_` half made: no later line may take it.
    parsed_ = false;
    Error err = exp_.ParseTextEx(line.expression, reference_);
    parsed_ = !err;
    if (err) return err;
  }
  std::shared_ptr<CronSchedule> s = CronSchedule::makeLine(origin_, line);
  s->exp.Assign(exp_);
  made_.push_back(std::move(s));
  return Error();
}

std::vector<std::shared_ptr<CronSchedule>> CronLineLoad::Arm() { return armAt((*cron_->clock_)()); }

std::vector<std::shared_ptr<CronSchedule>> CronLineLoad::armAt(const Time& now) {
  cron_->armBatch(made_, 0, now);
  return std::move(made_);
}

void Cron::StopSchedules(const std::vector<std::shared_ptr<CronSchedule>>& schedules) {
  auto stopped = std::make_shared<std::vector<std::shared_ptr<CronSchedule>>>();
  stopped->reserve(schedules.size());
  for (const std::shared_ptr<CronSchedule>& s : schedules) {
    if (s == nullptr) continue;
    s->terminated_.store(true);
    bool first;
    {
      SpinLockGuard l(&s->mu_);
      first = !s->detached_;
      s->detached_ = true;
    }
    if (first) stopped->push_back(s);
  }
  if (stopped->empty()) return;
  TimeWheel* wheel = tw.get();
  tw->RunOnLoop([wheel, stopped] {
    for (const std::shared_ptr<CronSchedule>& s : *stopped) {
      s->unlinkFromWheel(wheel);
      // A firing refused while the queue was full may have put it back as a record of its own.
      wheel->removeByIDNow(Value(s));
    }
  });
  // Let go here, not when the loop drops the work at its leisure: a caller that drops its own
  // references next frees the schedules now, and a load that follows reuses their memory.
  stopped->clear();
}

void Cron::onInlineFiring(TWInlineRec* wrec) {
  tw->assertOnLoop();
  CronSchedule* raw = CronSchedule::fromWheelRec(wrec);
  std::shared_ptr<CronSchedule> s = std::move(raw->onWheel_);
  if (s == nullptr) return;
  if (raw->lineForm_ != CronSchedule::kNoLine) {
    // A line's job only hands the launch on, so its firing is handled here, without the trip
    // through the executor and back to this loop to be armed again.
    raw->fireOnLoop(*this);
    return;
  }
  // The rest of the firing's way (the executor, deferral, re-arming from the loop) is that of a
  // wheel record; the record holds the schedule until its firing has run.
  auto rec = std::make_shared<TWTaskRec>(0, Value(s), Value::Func<void()>([raw] { raw->onRun(); }));
  // As the wheel runs an ordinary record (execRecTask): the hook and the aftercall are task
  // boundaries apart, so that a refused firing's re-arming survives the hook's failure.
  RunTaskBoundary([&] { func_ExecTask_GroupSync(rec); });
  RunTaskBoundary([&] { rec->doAfterCall(); });
}

void Cron::func_ExecTask_GroupSync(const std::shared_ptr<TWTaskRec>& rec) {
  tw->assertOnLoop();
  std::shared_ptr<CronSchedule> schedule = rec->id.As<CronSchedule>();
  rec->aftercall = nullptr;
  if (rec == deferredRetry_) {
    retryArmed_ = false;
    postDeferred(true);
    armDeferredRetry(rec);
    return;
  }
  if (!checkDefaultWorkers()) {
    if (schedule != nullptr) rearmFromLoop(rec, schedule);
    throw FatalError("DefaultWorkers创建失败!!!");
  }
  bool post_now;
  {
    // While firings wait, or one of them is being posted, a new one queues behind them, so that
    // the oldest go first. Otherwise this thread takes the right to post, so that no deferred
    // firing can be posted ahead of this one while it is being posted.
    MutexLock l(&deferredMu_);
    post_now = deferred_.empty() && !posting_;
    if (post_now) {
      posting_ = true;
    } else {
      deferred_.push_back(rec);
    }
  }
  if (post_now) {
    Error err = postFiring(rec);
    bool stopped = err && DefaultMultiGroupTask()->isTerminated.load() == 1;
    {
      MutexLock l(&deferredMu_);
      posting_ = false;
      // First in line: whatever queued meanwhile came after it.
      if (err && !stopped) deferred_.push_front(rec);
    }
    if (!err) return;
    if (stopped) {
      dropStopped(rec, err, true);
      return;
    }
    // The first deferral of a burst, reported with the refusal that caused it.
    WriteStderr(Sprintf("[Cron]执行队列已满, 触发顺延投递:%s\n", err.message()));
  }
  // The firings that filled the queue may all have finished since the refusal, and then
  // nobody would post this one: try once more now.
  postDeferred(true);
  armDeferredRetry(rec);
}

void Cron::armDeferredRetry(const std::shared_ptr<TWTaskRec>& current) {
  tw->assertOnLoop();
  if (retryArmed_ || DeferredCount() == 0) return;
  retryArmed_ = true;
  std::weak_ptr<TimeWheel> wheel = tw;
  std::weak_ptr<TWTaskRec> retry = deferredRetry_;  // weak: the record may be `current` itself
  std::function<void()> before = std::move(current->aftercall);
  CronSchedule::Clock clock = *clock_;
  current->aftercall = [before = std::move(before), wheel, retry, clock] {
    if (before) before();
    std::shared_ptr<TimeWheel> w = wheel.lock();
    std::shared_ptr<TWTaskRec> r = retry.lock();
    // A tick ahead lands in a later slot, never in the one being scanned, which would hand the
    // record straight back to this hook within the same scan.
    if (w != nullptr && r != nullptr) w->insertTask(clock().Add(w->rollt), r);
  };
}

size_t Cron::DeferredCount() const {
  MutexLock l(&deferredMu_);
  return deferred_.size();
}

Error Cron::postFiring(const std::shared_ptr<TWTaskRec>& rec) {
  if (testBeforePost) testBeforePost(rec);
  auto task = std::make_shared<MultiGroupTaskRec>();
  std::weak_ptr<Cron> weak = weak_from_this();
  task->paramFunc = Value::Func<void()>([rec, weak] {
    rec->DoTask();
    // Each firing that ends makes room in the queue for one that waits.
    if (std::shared_ptr<Cron> self = weak.lock()) self->postDeferred(false);
  });
  task->Cb = onTaskFuncNoArgs;
  return DefaultMultiGroupTask()->PostTask(Value(shared_from_this()), task);
}

void Cron::postDeferred(bool on_loop) {
  std::shared_ptr<TWTaskRec> rec;
  {
    // The oldest stays first in line while it is being posted, so that nothing overtakes it.
    // Whoever is posting already will make the next attempt: the firing it posts, once run,
    // posts the next one.
    MutexLock l(&deferredMu_);
    if (deferred_.empty() || posting_) return;
    rec = deferred_.front();
    posting_ = true;
  }
  Error err = postFiring(rec);
  bool stopped = err && DefaultMultiGroupTask()->isTerminated.load() == 1;
  {
    MutexLock l(&deferredMu_);
    posting_ = false;
    // Still full: it stays first, and the firings in the queue will each post one when they end.
    if (!err || stopped) deferred_.pop_front();
  }
  if (stopped) dropStopped(rec, err, on_loop);
}

void Cron::dropStopped(const std::shared_ptr<TWTaskRec>& rec, const Error& err, bool on_loop) {
  std::shared_ptr<CronSchedule> schedule = rec->id.As<CronSchedule>();
  WriteStderr(Sprintf("[Cron]任务[%v]投递失败, 本次触发被丢弃:%s\n", rec->id, err.message()));
  if (schedule == nullptr) return;
  if (on_loop) {
    rearmFromLoop(rec, schedule);
  } else {
    schedule->insertNext(kCronArmDelay);
  }
}

void Cron::rearmFromLoop(const std::shared_ptr<TWTaskRec>& rec, const std::shared_ptr<CronSchedule>& s) {
  tw->assertOnLoop();
  if (s->terminated()) return;
  // The hook must not send commands to its own wheel, so the record goes back into a slot from
  // the aftercall, which the loop runs right after the hook. The search starts as a run of onRun
  // would have, from now + 1 s + tick; a second already past goes a tick ahead, for the reason
  // given in armDeferredRetry.
  Time wheel_due = s->arm((*clock_)(), kCronArmDelay, tw->rollt);
  std::weak_ptr<TimeWheel> wheel = tw;
  std::weak_ptr<TWTaskRec> weak_rec = rec;  // the record owns its aftercall: no cycle
  rec->aftercall = [wheel, weak_rec, wheel_due] {
    std::shared_ptr<TimeWheel> w = wheel.lock();
    std::shared_ptr<TWTaskRec> r = weak_rec.lock();
    if (w != nullptr && r != nullptr) w->insertTask(wheel_due, r);
  };
}

}  // namespace utils
