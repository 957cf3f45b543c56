#include "utils/utils_cron.h"

#include <unistd.h>

#include <string>
#include <thread>

#include "utils/utils_excep.h"
#include "utils/utils_file.h"
#include "utils/utils_multi_group_task.h"
#include "utils/utils_strings.h"

namespace utils {

namespace {

// `t` cut down to the whole second.
Time CutToSecond(const Time& t) { return Time::Unix(t.Unix(), 0, t.Loc()); }

// `t` with its fraction of a second cut down to a multiple of `tick`.
Time CutToTick(const Time& t, Duration tick) {
  int64_t ns = t.Nanosecond();
  if (tick.count() > 0 && tick.count() < Second.count()) ns -= ns % tick.count();
  else ns = 0;
  return Time::Unix(t.Unix(), ns, t.Loc());
}

// How far back a late firing still searches from the second after its own.
constexpr Duration kMaxCatchUp{60 * Second.count()};

}  // namespace

// ---- CronSchedule ----

std::shared_ptr<Cron> CronSchedule::cron() const {
  std::lock_guard<SpinLock> l(mu_);
  return cron_;
}

Time CronSchedule::nextT() const {
  std::lock_guard<SpinLock> l(mu_);
  return nextSec_ == kNotArmed ? Time() : Time::Unix(nextSec_, 0, dueT_.Loc());
}

Time CronSchedule::dueT() const {
  std::lock_guard<SpinLock> l(mu_);
  return dueT_;
}

Time CronSchedule::wheelDue(const Time& due, const Time& now, Duration lead) {
  // The wheel would move such a moment itself, with a warning meant for mistakes; a catch-up
  // is no mistake.
  return due.After(now) ? due : now.Add(lead);
}

void CronSchedule::setArmed(const Time& due, const Time& wheel_due) {
  std::lock_guard<SpinLock> l(mu_);
  nextSec_ = due.Unix();
  dueT_ = wheel_due;
}

Time CronSchedule::firingBase(const Time& now, Duration delay, Duration tick) const {
  Time base = delay > Duration(0) ? now.Add(delay + tick) : now.Add(tick);
  // A firing handled 0.8 s or more after its second would search from past the second that
  // follows it, and a schedule matching that second would silently skip it. Search from that
  // second instead; when it is already past, the wheel runs it at its next tick.
  // After a long stall (a suspended machine, a clock stepped forward) replaying every missed
  // second would be a burst nobody wants, so the catch-up only reaches back a bounded time.
  Time next = nextT();
  if (!next.IsZero()) {
    Time following = next.Add(Second);
    if (CutToSecond(base).After(following) && now.Sub(following) < kMaxCatchUp) base = following;
  }
  return base;
}

Time CronSchedule::dueFrom(const Time& base, Duration tick) const {
  return CutToTick(exp.GetNextTime(base), tick);
}

void CronSchedule::insertNext(Duration delay) {
  std::shared_ptr<Cron> c = cron();
  if (c == nullptr) return;
  Time now = (*getTimeFunc)();
  Duration tick = c->tw->rollt;
  Time due = dueFrom(firingBase(now, delay, tick), tick);
  Time wheel_due = wheelDue(due, now, tick);
  std::shared_ptr<CronSchedule> self = shared_from_this();
  std::shared_ptr<std::function<void()>> callback(self, &firing_);
  c->tw->AddTaskNextTime(Value(self), Value(std::move(callback)), wheel_due);
  setArmed(due, wheel_due);
  // A Stop that ran between taking the link and the add above has already swept the wheel;
  // sweep again so that no task of a stopped schedule stays armed.
  if (terminated_.load()) c->tw->RemoveByID(Value(self));
}

void CronSchedule::onRun() {
  if (terminated_.load()) return;
  std::shared_ptr<Cron> c = cron();
  if (c == nullptr) return;
  Time now = (*getTimeFunc)();
  if (now.Before(nextT())) {
    // The wheel woke us before our whole second: arm again just past now and wait for it.
    insertNext(c->tw->rollt);
    return;
  }
  insertNext(Second);
  if (taskfn) taskfn();
}

void CronSchedule::Stop() {
  terminated_.store(true);
  std::shared_ptr<Cron> c;
  {
    std::lock_guard<SpinLock> l(mu_);
    c = std::move(cron_);
  }
  if (c == nullptr) return;
  c->tw->RemoveByID(Value(shared_from_this()));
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
  c->start();
  return c;
}

void Cron::start() {
  std::shared_ptr<TimeWheel> wheel = tw;
  std::thread([wheel] { wheel->Start(); }).detach();
}

void Cron::Shutdown() {
  tw->Stop();
  tw->WaitFor();
}

std::pair<std::shared_ptr<CronSchedule>, Error> Cron::AddSchedule(std::string_view text, std::function<void()> job) {
  auto s = std::make_shared<CronSchedule>();
  {
    std::lock_guard<SpinLock> l(s->mu_);
    s->cron_ = shared_from_this();
  }
  s->getTimeFunc = clock_;
  s->firing_ = [raw = s.get()] { raw->onRun(); };
  s->taskfn = std::move(job);
  Error err = s->exp.ParseTextEx(text, (*clock_)().Add(Second));
  if (!err) s->insertNext(Second);
  return {s, err};
}

void Cron::func_ExecTask_GroupSync(const std::shared_ptr<TWTaskRec>& rec) {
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
  bool behind_others;
  {
    std::lock_guard<std::mutex> l(deferredMu_);
    behind_others = !deferred_.empty();
  }
  // While firings wait, a new one queues behind them, so that the oldest go first.
  Error err;
  if (!behind_others) {
    err = postFiring(rec);
    if (!err) return;
    if (DefaultMultiGroupTask()->isTerminated.load() == 1) {
      dropStopped(rec, err, true);
      return;
    }
  }
  bool first;
  {
    std::lock_guard<std::mutex> l(deferredMu_);
    first = deferred_.empty();
    deferred_.push_back(rec);
  }
  if (first) WriteStderr(Sprintf("[Cron]执行队列已满, 触发顺延投递:%s\n", err.message()));
  // The firings that filled the queue may all have finished since the refusal, and then
  // nobody would post this one: try once more now.
  postDeferred(true);
  armDeferredRetry(rec);
}

void Cron::armDeferredRetry(const std::shared_ptr<TWTaskRec>& current) {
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
    // Two ticks: the wheel runs at once a record due less than one tick ahead, and from an
    // aftercall that would hand it straight back to this hook, again and again while the
    // queue stays full.
    if (w != nullptr && r != nullptr) w->insertTask(clock().Add(w->rollt * 2), r);
  };
}

size_t Cron::DeferredCount() const {
  std::lock_guard<std::mutex> l(deferredMu_);
  return deferred_.size();
}

Error Cron::postFiring(const std::shared_ptr<TWTaskRec>& rec) {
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
    std::lock_guard<std::mutex> l(deferredMu_);
    if (deferred_.empty()) return;
    rec = std::move(deferred_.front());
    deferred_.pop_front();
  }
  Error err = postFiring(rec);
  if (!err) return;
  if (DefaultMultiGroupTask()->isTerminated.load() == 1) {
    dropStopped(rec, err, on_loop);
    return;
  }
  // Still full: the firings in the queue will each post one when they end.
  std::lock_guard<std::mutex> l(deferredMu_);
  deferred_.push_front(std::move(rec));
}

void Cron::dropStopped(const std::shared_ptr<TWTaskRec>& rec, const Error& err, bool on_loop) {
  std::shared_ptr<CronSchedule> schedule = rec->id.As<CronSchedule>();
  WriteStderr(Sprintf("[Cron]任务[%v]投递失败, 本次触发被丢弃:%s\n", rec->id, err.message()));
  if (schedule == nullptr) return;
  if (on_loop) {
    rearmFromLoop(rec, schedule);
  } else {
    schedule->insertNext(Second);
  }
}

void Cron::rearmFromLoop(const std::shared_ptr<TWTaskRec>& rec, const std::shared_ptr<CronSchedule>& s) {
  if (s->terminated()) return;
  // The hook must not send commands to its own wheel, so the record goes back into a slot from
  // the aftercall, which the loop runs right after the hook. The search starts as a run of onRun
  // would have, from now + 1 s + tick.
  Duration tick = tw->rollt;
  Time now = (*clock_)();
  Time due = s->dueFrom(s->firingBase(now, Second, tick), tick);
  // Two ticks for a past second, for the reason given in armDeferredRetry.
  Time wheel_due = CronSchedule::wheelDue(due, now, tick * 2);
  s->setArmed(due, wheel_due);
  std::weak_ptr<TimeWheel> wheel = tw;
  std::weak_ptr<TWTaskRec> weak_rec = rec;  // the record owns its aftercall: no cycle
  rec->aftercall = [wheel, weak_rec, wheel_due] {
    std::shared_ptr<TimeWheel> w = wheel.lock();
    std::shared_ptr<TWTaskRec> r = weak_rec.lock();
    if (w != nullptr && r != nullptr) w->insertTask(wheel_due, r);
  };
}

}  // namespace utils
