#include "utils/utils_timewheel.h"

#include <sys/prctl.h>

#include <string>
#include <thread>
#include <utility>

#include "utils/utils_excep.h"
#include "utils/utils_file.h"
#include "utils/utils_runtime.h"
#include "utils/utils_strings.h"
#include "utils/utils_value_hash.h"

namespace utils {

namespace {

constexpr Duration kDefaultTick{100 * 1000 * 1000};
constexpr uint16_t kSlotCount = 1024;
// No record, or no slot bound known: larger than any tick distance.
constexpr int64_t kNoTick = INT64_MAX;
// Beyond this many revolutions behind the clock (a clock set years ahead), replaying every tick
// would keep the loop busy for long; the rest of the backlog is skipped by re-aligning.
constexpr int64_t kMaxCatchUpRevolutions = 16;
// The longest the loop sleeps while records wait: how soon a clock that was set is noticed.
constexpr Duration kLongestSleep{60LL * 1000 * 1000 * 1000};

Duration TickOrDefault(Duration tick) { return tick.count() > 0 ? tick : kDefaultTick; }

// The command's element `i` as a handle: any integer kind whose value fits in 32 bits.
bool HandleAt(const ValueList& cmd, size_t i, uint32_t* out) {
  int64_t v = 0;
  if (i >= cmd.size() || !cmd[i].ToInt64(&v)) return false;
  // Unsigned values above INT64_MAX read as negative and are refused here too.
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The waiter element: empty, or a reference to a WaitGroup. False for anything else.
bool WaiterAt(const ValueList& cmd, size_t i, std::shared_ptr<WaitGroup>* out) {
  if (i >= cmd.size()) return false;
  if (cmd[i].IsNull()) return true;
  *out = cmd[i].As<WaitGroup>();
  return *out != nullptr;
}

void Signal(const std::shared_ptr<WaitGroup>& waiter) {
  if (waiter) waiter->Done();
}

}  // namespace

TimeWheel::TimeWheel(Duration tick)
    : rollt(TickOrDefault(tick)),
      exec_task_cb(Func_ExecTask_ASync),
      clock_(Now),
      id_index_(&TWTaskRec::id_link_, RecIdHash),
      handle_index_(&TWTaskRec::handle_link_, RecHandleHash) {
  setSlotNum(kSlotCount);
}

TimeWheel::~TimeWheel() {
  // The slot lists release the nodes still linked in them; the records go with the nodes.
  id_index_.Clear();
  handle_index_.Clear();
  dropInline();
  for (auto& s : slots) {
    for (DLinkNode* n = s->head->next; n != s->tail; n = n->next) {
      if (auto rec = n->Value.As<TWTaskRec>()) rec->node_ = nullptr;
    }
  }
  slots.clear();
}

std::shared_ptr<TimeWheel> NewTW(Duration tick) { return std::make_shared<TimeWheel>(tick); }

void TimeWheel::ConfigExecTaskFunc(ExecHook hook) { exec_task_cb = std::move(hook); }

void TimeWheel::ConfigInlineExecFunc(InlineHook hook) { inline_cb_ = std::move(hook); }

void TimeWheel::ConfigClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(Now); }

void TimeWheel::setSlotNum(uint16_t count) {
  assertOnLoop();
  if (count == 0) count = 1;
  id_index_.Clear();
  handle_index_.Clear();
  dropInline();
  slots.clear();
  slotNum = count;
  inlineHeads_.assign(count, nullptr);
  slots.reserve(count);
  for (uint16_t i = 0; i < count; i++) slots.push_back(NewDlinklist());
  minN_.assign(count, kNoTick);
  slotIdx = 0;
  nearestValid_ = false;
}

// ---- The loop ----

void TimeWheel::Start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  loopThread_.store(std::this_thread::get_id());
  // The loop sleeps until a tick, the start of a second, and what it runs then is due at once:
  // the kernel's default grouping of wake-ups (50 µs) would add that much to every launch.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  activeflag.store(1);
  cw.Add(1);
  // However the loop ends (a failure propagates with EnablePanicHandler off), later senders and
  // WaitFor must not wait for a loop that is gone.
  struct Ended {
    TimeWheel* tw;
    ~Ended() {
      tw->activeflag.store(0);
      tw->cmdChan.Close();
      tw->loopThread_.store(std::thread::id());
      tw->cw.Done();
    }
  } ended{this};
  // The hooks, aftercalls and loop work are task boundaries of their own; what reaches the ones
  // below is a failure of the wheel's own steps (memory for a record, a clock that throws). A
  // boundary, like every other: reported and the loop goes on, or with EnablePanicHandler off it
  // ends the loop. Run after each step: a failure may leave a scan's flag set.
  auto end_step = [this] { scanning_ = false; };
  // The ticks fall on the grid of whole seconds already, so the loop takes commands at once: a
  // schedule added while it waited for the next second could find its first second past.
  RunTaskBoundary([&] { currentTick(clock_()); }, end_step);
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool stepped = false;
    RunTaskBoundary(
        [&] {
          catchUp();
          deadline = wakeDeadline();
          stepped = true;
        },
        end_step);
    if (!stepped) continue;
    RecvResult<ValueList> r = cmdChan.ReceiveUntil(deadline);
    if (r.status == RecvStatus::kClosed) break;
    if (r.status == RecvStatus::kTimeout) continue;
    if (r.message->empty()) break;
    RunTaskBoundary([&] { syncCmd(*r.message); }, end_step);
  }
}

void TimeWheel::Stop() { innerPushCmd(ValueList{}); }

void TimeWheel::WaitFor() { cw.Wait(); }

bool TimeWheel::innerPushCmd(ValueList cmd) { return cmdChan.Send(std::move(cmd)); }

uint32_t TimeWheel::nextHandle() {
  uint32_t h = handlecnt.fetch_add(1) + 1;
  if (h == 0) h = handlecnt.fetch_add(1) + 1;  // 0 means "not sent"; skip it on wrap-around
  return h;
}

uint32_t TimeWheel::AddTaskNextTime(const Value& id, std::function<void()> callback, const Time& due) {
  return AddTaskNextTime(id, Value::Func<void()>(std::move(callback)), due);
}

uint32_t TimeWheel::AddTaskNextTime(const Value& id, Value callback, const Time& due) {
  uint32_t h = nextHandle();
  bool taken = innerPushCmd(ValueList{Value(int32_t{kTWAddAt}), Value(h), id, std::move(callback), Value(due)});
  return taken ? h : 0;
}

uint32_t TimeWheel::AddTaskInterval(const Value& id, Value callback, Duration interval, const Value& start) {
  if (interval <= rollt) return 0;
  uint32_t h = nextHandle();
  bool taken = innerPushCmd(
      ValueList{Value(int32_t{kTWAddInterval}), Value(h), id, std::move(callback), Value(interval), start});
  return taken ? h : 0;
}

uint32_t TimeWheel::AddTaskFixInterval(const Value& id, Value callback, Duration interval) {
  if (interval < Second) return 0;
  uint32_t h = nextHandle();
  bool taken =
      innerPushCmd(ValueList{Value(int32_t{kTWAddFixInterval}), Value(h), id, std::move(callback), Value(interval)});
  return taken ? h : 0;
}

void TimeWheel::RemoveByID(const Value& id, bool wait_done) {
  std::shared_ptr<WaitGroup> wg;
  if (wait_done) {
    wg = std::make_shared<WaitGroup>();
    wg->Add(1);
  }
  bool taken = innerPushCmd(ValueList{Value(int32_t{kTWRemoveByID}), id, wg ? Value(wg) : Value()});
  if (wg && taken) wg->Wait();
}

bool TimeWheel::RunOnLoop(std::function<void()> work, bool wait_done) {
  std::shared_ptr<WaitGroup> wg;
  if (wait_done) {
    wg = std::make_shared<WaitGroup>();
    wg->Add(1);
  }
  bool taken = innerPushCmd(
      ValueList{Value(int32_t{kTWRunOnLoop}), Value::Func<void()>(std::move(work)), wg ? Value(wg) : Value()});
  if (taken && wg) wg->Wait();
  return taken;
}

void TimeWheel::RemoveByHandle(uint32_t handle, bool wait_done) {
  std::shared_ptr<WaitGroup> wg;
  if (wait_done) {
    wg = std::make_shared<WaitGroup>();
    wg->Add(1);
  }
  bool taken = innerPushCmd(ValueList{Value(int32_t{kTWRemoveByHandle}), Value(handle), wg ? Value(wg) : Value()});
  if (wg && taken) wg->Wait();
}

// ---- Commands ----

void TimeWheel::rejectCommand(const ValueList& cmd, const char* why) {
  WriteStderr(Sprintf("[TimeWheel-syncCmd]rejected command %v: %s\n", Value(cmd), why));
}

std::shared_ptr<TWTaskRec> TimeWheel::makeRecord(const ValueList& cmd) {
  uint32_t handle = 0;
  if (cmd.size() < 4 || !HandleAt(cmd, 1, &handle)) return nullptr;
  return std::make_shared<TWTaskRec>(handle, cmd[2], cmd[3]);
}

void TimeWheel::syncCmd(const ValueList& cmd) {
  assertOnLoop();
  int64_t code = 0;
  if (cmd.empty() || !cmd[0].ToInt64(&code)) {
    rejectCommand(cmd, "the first element is not an integer code");
    return;
  }
  switch (code) {
    case kTWAddAt: {
      std::shared_ptr<TWTaskRec> rec = makeRecord(cmd);
      if (rec == nullptr || cmd.size() != 5 || cmd[4].Get<Time>() == nullptr) {
        rejectCommand(cmd, "expected (0, handle, id, callback, due moment)");
        return;
      }
      insertTask(*cmd[4].Get<Time>(), rec);
      return;
    }
    case kTWAddInterval: {
      std::shared_ptr<TWTaskRec> rec = makeRecord(cmd);
      if (rec == nullptr || cmd.size() != 6 || cmd[4].Get<Duration>() == nullptr) {
        rejectCommand(cmd, "expected (1, handle, id, callback, interval, start)");
        return;
      }
      Duration interval = *cmd[4].Get<Duration>();
      // A shorter interval would put the record back into the slot being scanned, to run again
      // within the same scan.
      if (interval <= rollt) {
        rejectCommand(cmd, "the interval must be longer than one tick");
        return;
      }
      addInterval(rec, interval, cmd[5]);
      return;
    }
    case kTWAddFixInterval: {
      std::shared_ptr<TWTaskRec> rec = makeRecord(cmd);
      if (rec == nullptr || cmd.size() != 5 || cmd[4].Get<Duration>() == nullptr) {
        rejectCommand(cmd, "expected (2, handle, id, callback, interval)");
        return;
      }
      Duration interval = *cmd[4].Get<Duration>();
      if (interval < Second) {
        rejectCommand(cmd, "the interval must be at least one second");
        return;
      }
      addFixInterval(rec, interval);
      return;
    }
    case kTWRemoveByID:
      removeIndexed(cmd, true);
      return;
    case kTWRemoveByHandle:
      removeIndexed(cmd, false);
      return;
    case kTWRunOnLoop: {
      std::shared_ptr<WaitGroup> waiter;
      bool waiter_ok = WaiterAt(cmd, 2, &waiter);
      const std::function<void()>* work = cmd.size() == 3 ? cmd[1].AsFunc<void()>() : nullptr;
      // The sender waits for the waiter, so it is signalled however the work ends.
      struct Done {
        const std::shared_ptr<WaitGroup>& w;
        ~Done() { Signal(w); }
      } done{waiter};
      if (work == nullptr || !waiter_ok || !*work) {
        rejectCommand(cmd, "expected (20, work, waiter)");
        return;
      }
      RunTaskBoundary([work] { (*work)(); });
      return;
    }
    default:
      return;  // unlisted codes are ignored
  }
}

void TimeWheel::addInterval(const std::shared_ptr<TWTaskRec>& rec, Duration interval, const Value& start) {
  TWTaskRec* raw = rec.get();
  rec->aftercall = [this, raw, interval] {
    if (activeflag.load() == 1 && raw->breakflag.load() == 0) {
      insertTask(clock_().Add(interval), raw->shared_from_this());
    }
  };
  Time now = clock_();
  if (const Time* t = start.Get<Time>()) {
    Time due;
    if (TimeIsUnixZero(*t)) {
      due = now.Add(interval);
    } else if (t->After(now)) {
      due = *t;
    } else {
      due = NextTime(*t, now, interval);
    }
    insertTask(due, rec);
  } else if (const Duration* d = start.Get<Duration>()) {
    insertTask(now.Add(rollt).Add(*d), rec);
  }
  // A start of any other kind: the record is made but never inserted.
}

void TimeWheel::addFixInterval(const std::shared_ptr<TWTaskRec>& rec, Duration interval) {
  TWTaskRec* raw = rec.get();
  // Re-arm at least one second ahead: the next period start after that is a later period even
  // when the clock reads a moment before the period start that just ran (a clock set back).
  Duration ahead = rollt >= Second ? rollt : Second;
  rec->aftercall = [this, raw, interval, ahead] {
    if (activeflag.load() == 1 && raw->breakflag.load() == 0) {
      insertTask(FixintervalOffsetTime(clock_().Add(ahead), interval, 1), raw->shared_from_this());
    }
  };
  insertTask(FixintervalOffsetTime(clock_().Add(rollt), interval, 1), rec);
}

void TimeWheel::removeIndexed(const ValueList& cmd, bool by_id) {
  std::shared_ptr<WaitGroup> waiter;
  bool waiter_ok = WaiterAt(cmd, 2, &waiter);
  uint32_t handle = 0;
  bool ok = cmd.size() == 3 && waiter_ok && (by_id || HandleAt(cmd, 1, &handle));
  if (!ok) {
    rejectCommand(cmd, by_id ? "expected (10, id, waiter)" : "expected (11, handle, waiter)");
    Signal(waiter);
    return;
  }
  if (by_id) {
    removeByIDNow(cmd[1]);
  } else {
    // Collected first: detaching changes the chains (and may shrink the index).
    std::vector<TWTaskRec*> victims;
    handle_index_.ForEachInChain(HandleHash(handle), [&](TWTaskRec* r) {
      if (r->handle == handle) victims.push_back(r);
    });
    for (TWTaskRec* rec : victims) detachRecord(rec);
  }
  Signal(waiter);
}

void TimeWheel::removeByIDNow(const Value& id) {
  assertOnLoop();
  uint32_t h = IdHash(id);
  // Nearly always a single record: collected on the stack, detached after the walk (detaching
  // changes the chains and may shrink the index).
  TWTaskRec* few[4];
  size_t nfew = 0;
  std::vector<TWTaskRec*> more;
  id_index_.ForEachInChain(h, [&](TWTaskRec* r) {
    if (r->id_hash_ != h || !(r->id == id)) return;
    if (nfew < 4) {
      few[nfew++] = r;
    } else {
      more.push_back(r);
    }
  });
  for (size_t i = 0; i < nfew; i++) detachRecord(few[i]);
  for (TWTaskRec* rec : more) detachRecord(rec);
}

// ---- Slots ----

uint32_t TimeWheel::IdHash(const Value& id) { return TWMixHash64(ValueHash()(id)); }

uint32_t TimeWheel::HandleHash(uint32_t handle) { return TWMixHash32(handle); }

uint32_t TimeWheel::RecIdHash(const TWTaskRec& rec) { return rec.id_hash_; }

uint32_t TimeWheel::RecHandleHash(const TWTaskRec& rec) { return HandleHash(rec.handle); }

void TimeWheel::indexRecord(TWTaskRec* rec) {
  if (ValueSelfEqual(rec->id)) {
    rec->id_hash_ = IdHash(rec->id);
    id_index_.Insert(rec);
  }
  handle_index_.Insert(rec);
}

void TimeWheel::unindexRecord(TWTaskRec* rec) {
  id_index_.Erase(rec);
  handle_index_.Erase(rec);
}

void TimeWheel::detachRecord(TWTaskRec* rec) {
  DLinkNode* node = rec->node_;
  if (node == nullptr) return;
  unindexRecord(rec);
  rec->node_ = nullptr;
  if (node->owner != nullptr && node->owner->Remove(node)) node->release2Pool();  // drops the record
}

Time TimeWheel::currentTick(const Time& now) {
  if (tickT_.IsZero()) tickT_ = TickFloor(now, rollt);
  return tickT_;
}

void TimeWheel::insertTask(Time due, const std::shared_ptr<TWTaskRec>& rec) {
  assertOnLoop();
  TWSlotPlace place;
  try {
    Time now = clock_();
    Time tick_t = currentTick(now);
    if (!due.After(now)) {
      Time later = NextTime(now, now, rollt);
      WriteStderr(Sprintf("[时间轮]插入任务时间(%s)比当前时(%s)间更早, 自动往后到下一个时间点触发(%s)\r\n",
                             DateTimeString3(due), DateTimeString3(now), DateTimeString3(later)));
      due = tick_t;  // the next tick
    }
    place = CalcuTWSlotAtOrAfter(slotIdx, slotNum, tick_t, due, rollt);
    // Inserted by an aftercall while this very slot is being scanned: the walk reaches the record
    // later in this scan and counts that as a pass.
    if (scanning_ && place.slot == slotIdx) place.revolutions++;
    rec->n = place.revolutions;
    rec->info_idx = place.slot;
    DLinkNode* node = NewDlinknodeFromPool(Value(rec));
    size_t slot = static_cast<size_t>(place.slot);
    slots[slot]->Append(node);
    rec->node_ = node;
    indexRecord(rec.get());
    if (place.revolutions < minN_[slot]) minN_[slot] = place.revolutions;
    if (nearestValid_ && tickNo_ + place.steps < nearestTick_) nearestTick_ = tickNo_ + place.steps;
  } catch (...) {
    // Not a task boundary: a record that cannot be placed is reported on this line of its own
    // and dropped, whatever EnablePanicHandler says, and the caller (a command, an aftercall
    // mid-scan) goes on.
    std::string err = FailureText(std::current_exception());
    WriteAll(1, Sprintf("[TimeWheel-insertTask]idx:%d, nc:%d, err:%v\n", place.slot, place.revolutions, err));
  }
}

void TimeWheel::insertInline(Time due, TWInlineRec* rec) {
  assertOnLoop();
  removeInline(rec);
  Time now = clock_();
  Time tick_t = currentTick(now);
  if (!due.After(now)) due = tick_t;  // the next tick; the owners of embedded records mean it
  TWSlotPlace place = CalcuTWSlotAtOrAfter(slotIdx, slotNum, tick_t, due, rollt);
  // Linked at the head of its chain, it is not reached by a scan of that slot under way, so it
  // needs no extra revolution (compare insertTask).
  size_t slot = static_cast<size_t>(place.slot);
  const int64_t revolutions = place.revolutions < INT32_MAX ? place.revolutions : INT32_MAX;
  linkInline(rec, slot, revolutions);
  if (revolutions < minN_[slot]) minN_[slot] = revolutions;
  if (nearestValid_ && tickNo_ + place.steps < nearestTick_) nearestTick_ = tickNo_ + place.steps;
}

void TimeWheel::linkInline(TWInlineRec* rec, size_t slot, int64_t n) {
  rec->n_ = static_cast<int32_t>(n);
  rec->slot_ = static_cast<uint16_t>(slot);
  rec->prev_ = nullptr;
  rec->next_ = inlineHeads_[slot];
  if (rec->next_ != nullptr) rec->next_->prev_ = rec;
  inlineHeads_[slot] = rec;
  rec->linked_ = true;
  inlineCount_++;
}

void TimeWheel::removeInline(TWInlineRec* rec) {
  assertOnLoop();
  if (!rec->linked_) return;
  if (rec->prev_ != nullptr) {
    rec->prev_->next_ = rec->next_;
  } else {
    inlineHeads_[rec->slot_] = rec->next_;
  }
  if (rec->next_ != nullptr) rec->next_->prev_ = rec->prev_;
  rec->prev_ = rec->next_ = nullptr;
  rec->linked_ = false;
  inlineCount_--;
}

int64_t TimeWheel::scanInline(size_t slot) {
  int64_t min_left = kNoTick;
  TWInlineRec* r = inlineHeads_[slot];
  while (r != nullptr) {
    TWInlineRec* next = r->next_;
    if (r->n_ != 0) {
      r->n_--;
      if (r->n_ < min_left) min_left = r->n_;
    } else {
      removeInline(r);
      RunTaskBoundary([&] {
        if (inline_cb_) inline_cb_(r);
      });
    }
    // The hook takes nothing else off this chain (it sends no commands; it may link `r` again,
    // at the head of a chain, which this walk has passed), so `next` still holds.
    r = next;
  }
  return min_left;
}

void TimeWheel::dropInline() {
  for (TWInlineRec*& head : inlineHeads_) {
    while (head != nullptr) removeInline(head);
  }
}

void TimeWheel::tickHandler() {
  assertOnLoop();
  if (tickT_.IsZero()) tickT_ = TickFloor(clock_(), rollt).Add(-rollt);
  tickT_ = tickT_.Add(rollt);
  tickNo_++;
  slotIdx = static_cast<uint16_t>(slotIdx + 1);
  if (slotIdx >= slotNum) slotIdx = 0;
  scanAndRunTask(slots[slotIdx].get());
  if (nearestValid_ && tickNo_ >= nearestTick_) nearestValid_ = false;
}

void TimeWheel::catchUp() {
  assertOnLoop();
  Time now = clock_();
  Time tick_t = currentTick(now);
  if (now.Before(tick_t)) {
    // The clock was set back: waiting for it to reach the old grid again would hold every
    // record back by the size of the step. Re-align; records keep their distance in ticks, and
    // their owners see the early run (the cron schedules re-arm themselves for their second).
    tickT_ = TickFloor(now, rollt);
    return;
  }
  int64_t behind = now.Sub(tick_t) / rollt;
  const int64_t limit = kMaxCatchUpRevolutions * slotNum;
  for (int64_t i = 0; i < behind && i < limit; i++) tickHandler();
  if (behind > limit) tickT_ = TickFloor(now, rollt);
}

int64_t TimeWheel::nextDueTicks() {
  assertOnLoop();
  if (!nearestValid_) {
    int64_t best = kNoTick;
    for (int64_t d = 1; d <= slotNum && d < best; d++) {
      size_t s = static_cast<size_t>((slotIdx + d) % slotNum);
      if (slots[s]->cnt == 0 && inlineHeads_[s] == nullptr) continue;
      int64_t cand = minN_[s] == kNoTick ? d : d + minN_[s] * slotNum;
      if (cand < best) best = cand;
    }
    nearestTick_ = best == kNoTick ? kNoTick : tickNo_ + best;
    nearestValid_ = true;
  }
  return nearestTick_ == kNoTick ? -1 : nearestTick_ - tickNo_;
}

std::optional<std::chrono::steady_clock::time_point> TimeWheel::wakeDeadline() {
  int64_t ticks = nextDueTicks();
  if (ticks < 0) return std::nullopt;
  Time due = tickT_.Add(rollt * ticks);
  // Measured on the wheel's clock, slept on the monotonic one. A wall clock set during a sleep
  // would leave a deadline on the wall clock far off (an hour back holds every record for an
  // hour), so the sleep is relative and bounded, and catchUp sees the step when it ends.
  Duration left = due.Sub(clock_());
  if (left > kLongestSleep) left = kLongestSleep;
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(left.count());
}

void TimeWheel::scanAndRunTask(DLinklist* slot) {
  assertOnLoop();
  scanning_ = true;
  int64_t min_left = kNoTick;
  slot->RangeEx(
      [this, &min_left](int32_t, const Value& v, bool& remove) {
        std::shared_ptr<TWTaskRec> rec = v.As<TWTaskRec>();
        if (rec == nullptr) {
          remove = true;
          return true;
        }
        if (rec->n != 0) {
          rec->n--;
          if (rec->n < min_left) min_left = rec->n;
          return true;
        }
        // The record leaves the slot before it runs: its aftercall may put it back.
        unindexRecord(rec.get());
        rec->node_ = nullptr;
        execRecTask(rec);
        remove = true;
        return true;
      },
      [](DLinkNode* node) { node->release2Pool(); });
  scanning_ = false;
  if (slot == slots[slotIdx].get()) {
    // The inline hook may link a record into this very slot (a schedule armed a whole number of
    // revolutions ahead); insertInline then lowers minN_ itself, and the scan does not see it.
    minN_[slotIdx] = min_left;
    int64_t inline_left = scanInline(slotIdx);
    if (inline_left < minN_[slotIdx]) minN_[slotIdx] = inline_left;
  }
}

void TimeWheel::execRecTask(const std::shared_ptr<TWTaskRec>& rec) {
  assertOnLoop();
  // The hook and the aftercall are the owner's work: a failure of one does not keep the other
  // from running.
  RunTaskBoundary([&] {
    if (exec_task_cb) {
      exec_task_cb(rec);
    } else {
      Func_ExecTask_ASync(rec);
    }
  });
  RunTaskBoundary([&] { rec->doAfterCall(); });
}

void TimeWheel::checkAllTask(const std::function<bool(const TWTaskRec&)>& match) {
  assertOnLoop();
  for (auto& s : slots) checkSlotItemsRemove(s.get(), match);
}

void TimeWheel::checkSlotItemsRemove(DLinklist* slot, const std::function<bool(const TWTaskRec&)>& match) {
  assertOnLoop();
  slot->RangeEx(
      [this, &match](int32_t, const Value& v, bool& remove) {
        std::shared_ptr<TWTaskRec> rec = v.As<TWTaskRec>();
        if (rec != nullptr && match(*rec)) {
          unindexRecord(rec.get());
          rec->node_ = nullptr;
          remove = true;
        }
        return true;
      },
      [](DLinkNode* node) { node->release2Pool(); });
}

int64_t TimeWheel::TaskCount() const {
  assertOnLoop();
  int64_t n = 0;
  for (const auto& s : slots) n += s->cnt;
  return n + inlineCount_;
}

void TimeWheel::Func_ExecTask_ASync(const std::shared_ptr<TWTaskRec>& rec) {
  std::thread([rec] {
    NameCurrentThread("wheel-task");
    rec->DoTask();
  }).detach();
}

}  // namespace utils
