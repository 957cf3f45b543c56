#include "utils/utils_timewheel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/timewheel_test_peer.h"
#include "utils/utils_error.h"
#include "utils/utils_excep.h"
#include "utils/utils_value_hash.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

const Duration kTick = Millisecond * 200;

// Crash dumps of a test go to a directory of its own, not into the build tree.
class ScopedTempCwd {
 public:
  ScopedTempCwd() {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/tw_test.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
      dir_ = tmpl;
      fs::current_path(dir_);
    }
  }
  ~ScopedTempCwd() {
    fs::current_path(old_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

 private:
  fs::path old_, dir_;
};

// A wheel driven step by step on the test thread with a fake clock: tick k happens at
// base + k * 200 ms. The hook records each execution with the tick it happened at and keeps
// the record, the way an executor would, so that tests can run DoTask later.
class SteppedWheel : public ::testing::Test {
 protected:
  struct Fired {
    int64_t tick;
    Time at;
    std::shared_ptr<TWTaskRec> rec;
  };

  void SetUp() override {
    tw_ = NewTW(kTick);
    tw_->ConfigClock([this] { return now_; });
    tw_->ConfigExecTaskFunc([this](const std::shared_ptr<TWTaskRec>& r) { fired_.push_back({tick_, now_, r}); });
    TimeWheelTestPeer(tw_).activeflag() = 1;
  }

  // Sets the clock `offset` after the current tick (commands arrive between ticks).
  void Between(Duration offset) { now_ = base_.Add(kTick * tick_).Add(offset); }

  void Tick(int64_t count = 1) {
    for (int64_t i = 0; i < count; i++) {
      tick_++;
      now_ = base_.Add(kTick * tick_);
      tw_->tickHandler();
    }
  }

  ValueList Add(uint32_t handle, const Value& id, const Time& due) {
    return ValueList{Value(0), Value(handle), id, Value::Func<void()>([] {}), Value(due)};
  }

  std::vector<int64_t> FiredTicks(const Value& id) const {
    std::vector<int64_t> out;
    for (const Fired& f : fired_) {
      if (f.rec->id == id) out.push_back(f.tick);
    }
    return out;
  }

  // Runs DoTask of every execution recorded so far, as an executor would after the hook.
  void RunFired() {
    for (; done_ < fired_.size(); done_++) fired_[done_].rec->DoTask();
  }

  Time base_ = Time::Date(2024, 5, 1, 12, 0, 30, 0, UTC);
  Time now_ = base_;
  int64_t tick_ = 0;
  std::shared_ptr<TimeWheel> tw_;
  std::vector<Fired> fired_;
  size_t done_ = 0;
};

TEST(NewTWTest, TickAndSlots) {
  struct Case {
    Duration tick, want;
  } cases[] = {
      {Duration(0), Millisecond * 100},
      {-Millisecond, Millisecond * 100},
      {Millisecond * 200, Millisecond * 200},
  };
  for (const Case& c : cases) {
    auto tw = NewTW(c.tick);
    EXPECT_EQ(tw->rollt, c.want);
    TimeWheelTestPeer peer(tw);
    EXPECT_EQ(peer.slotNum(), 1024);
    EXPECT_EQ(peer.slots().size(), 1024u);
    EXPECT_EQ(peer.slotIdx(), 0);
    EXPECT_EQ(tw->TaskCount(), 0);
    EXPECT_EQ(peer.activeflag().load(), 0);
  }
}

// Every record runs at the first tick at or after its due moment, whatever its distance, also
// where the tick count is a multiple of the slot count. Commands come 50 ms after a tick.
TEST_F(SteppedWheel, RecordsRunAtTheFirstTickAtOrAfterTheirDueMoment) {
  struct Case {
    int64_t pre_ticks;  // where the wheel stands when the command comes
    Duration ahead;     // due moment after the clock reading of the command
    int64_t want_tick;  // ticks after the command at which it runs
  } cases[] = {
      {0, Millisecond * 100, 1},        // before the next tick's moment
      {0, Millisecond * 150, 1},        // exactly on it
      {0, Millisecond * 151, 2},
      {0, Millisecond * 2500, 13},
      {0, Millisecond * 204750, 1024},  // exactly one revolution: lands in the current slot
      {0, Millisecond * 204800, 1025},
      {0, Millisecond * 409550, 2048},  // exactly two revolutions
      {0, Millisecond * 409700, 2049},
      {1000, Millisecond * 204750, 1024},  // across the end of the ring
      {1000, Millisecond * 100, 1},
      {1023, Millisecond * 5000, 26},
  };
  uint32_t handle = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pre " << c.pre_ticks << " ahead " << c.ahead.String());
    Tick(c.pre_ticks);
    Between(Millisecond * 50);
    Time due = now_.Add(c.ahead);
    int64_t start = tick_;
    Value id = Value(static_cast<int64_t>(++handle));
    tw_->syncCmd(Add(handle, id, due));
    int64_t until = start + c.want_tick + 1030;
    while (tick_ < until) Tick();
    ASSERT_EQ(FiredTicks(id), std::vector<int64_t>{start + c.want_tick});
    const Fired& f = fired_.back();
    EXPECT_FALSE(f.at.Before(due)) << f.at.String() << " due " << due.String();
    EXPECT_TRUE(f.at.Before(due.Add(kTick))) << f.at.String() << " due " << due.String();
    EXPECT_EQ(tw_->TaskCount(), 0);
  }
}

TEST_F(SteppedWheel, PastDueRunsAtNextTickWithWarning) {
  Between(Millisecond * 50);
  testing::internal::CaptureStderr();
  tw_->syncCmd(Add(1, "past", now_.Add(-Second)));
  tw_->syncCmd(Add(2, "now", now_));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[时间轮]插入任务时间(2024-05-01 12:00:29.05)比当前时(2024-05-01 12:00:30.05)间更早, "
            "自动往后到下一个时间点触发(2024-05-01 12:00:30.25)\r\n"
            "[时间轮]插入任务时间(2024-05-01 12:00:30.05)比当前时(2024-05-01 12:00:30.05)间更早, "
            "自动往后到下一个时间点触发(2024-05-01 12:00:30.25)\r\n");
  Tick(2);
  EXPECT_EQ(FiredTicks("past"), std::vector<int64_t>{1});
  EXPECT_EQ(FiredTicks("now"), std::vector<int64_t>{1});
}

// A repeating record re-inserted by its aftercall during a scan keeps its timing, also when the
// interval is a whole number of revolutions.
TEST_F(SteppedWheel, RepeatingRecordsKeepTheirPeriod) {
  struct Case {
    Duration interval;
    std::vector<int64_t> want;
  } cases[] = {
      {Millisecond * 204800, {1, 1025, 2049}},
      {Second, {1, 6, 11, 16}},
      {Millisecond * 201, {1, 3, 5, 7}},  // just over one tick: every other tick, never twice in one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval.String());
    SetUp();
    tick_ = 0;
    fired_.clear();
    Between(Duration(0));
    tw_->syncCmd(ValueList{Value(1), Value(7u), Value("rep"), Value::Func<void()>([] {}), Value(c.interval),
                           Value(Duration(0))});
    while (tick_ < c.want.back()) Tick();
    EXPECT_EQ(FiredTicks("rep"), c.want);
    EXPECT_EQ(tw_->TaskCount(), 1);
  }
}

TEST_F(SteppedWheel, CallbackReturningFalseEndsRepetition) {
  int calls = 0;
  Between(Duration(0));
  tw_->syncCmd(ValueList{Value(1), Value(1u), Value("once"), Value::Func<bool()>([&calls] {
                           calls++;
                           return false;
                         }),
                         Value(Second), Value(Duration(0))});
  for (int i = 0; i < 20; i++) {
    Tick();
    RunFired();
  }
  // Executed once more after the callback said stop, without calling it, then gone.
  EXPECT_EQ(FiredTicks("once"), (std::vector<int64_t>{1, 6}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(tw_->TaskCount(), 0);
}

TEST_F(SteppedWheel, AlignedRepetitionFallsOnWholeMinutes) {
  Between(Millisecond * 50);  // 12:00:30.05
  tw_->syncCmd(ValueList{Value(2), Value(1u), Value("minute"), Value::Func<void()>([] {}), Value(Second * 60)});
  while (tick_ < 800) Tick();
  std::vector<Time> minutes = {Time::Date(2024, 5, 1, 12, 1, 0, 0, UTC), Time::Date(2024, 5, 1, 12, 2, 0, 0, UTC),
                               Time::Date(2024, 5, 1, 12, 3, 0, 0, UTC)};
  ASSERT_EQ(fired_.size(), minutes.size());
  // Ticks fall on whole seconds, so each minute runs at its very start.
  for (size_t i = 0; i < minutes.size(); i++) EXPECT_EQ(fired_[i].at, minutes[i]) << fired_[i].at.String();
}

TEST_F(SteppedWheel, IntervalStartKinds) {
  Between(Millisecond * 50);  // now = 12:00:30.05
  struct Case {
    const char* id;
    Value start;
    int64_t want_tick;  // -1: never inserted
  } cases[] = {
      {"unset", Value(Time()), 26},                                   // now + 5 s
      {"future", Value(now_.Add(Second * 2)), 11},                    // the start itself
      {"grid", Value(now_.Add(-Second * 7)), 16},                     // start + 10 s = now + 3 s
      {"duration", Value(Second), 7},                                 // now + tick + 1 s
      {"other", Value("not a start"), -1},
  };
  for (const Case& c : cases) {
    tw_->syncCmd(ValueList{Value(1), Value(1u), Value(c.id), Value::Func<void()>([] {}), Value(Second * 5), c.start});
  }
  EXPECT_EQ(tw_->TaskCount(), 4);
  Tick(26);
  for (const Case& c : cases) {
    std::vector<int64_t> got = FiredTicks(c.id);
    if (c.want_tick < 0) {
      EXPECT_TRUE(got.empty()) << c.id;
    } else {
      ASSERT_FALSE(got.empty()) << c.id;
      EXPECT_EQ(got[0], c.want_tick) << c.id;
    }
  }
}

TEST_F(SteppedWheel, IntervalStartOnGridPointAtNowIsMovedWithWarning) {
  Between(Millisecond * 50);
  testing::internal::CaptureStderr();
  tw_->syncCmd(ValueList{Value(1), Value(1u), Value("g"), Value::Func<void()>([] {}), Value(Second * 5),
                         Value(now_.Add(-Second * 10))});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[时间轮]插入任务时间"), std::string::npos);
  Tick();
  EXPECT_EQ(FiredTicks("g"), std::vector<int64_t>{1});
}

TEST_F(SteppedWheel, RemoveByIdAndHandle) {
  Between(Millisecond * 50);
  // "x" three times, in different slots and revolutions; "y" once; handle 9 twice.
  tw_->syncCmd(Add(1, "x", now_.Add(Second)));
  tw_->syncCmd(Add(2, "x", now_.Add(Second * 300)));
  tw_->syncCmd(Add(3, "x", now_.Add(Second * 2)));
  tw_->syncCmd(Add(4, "y", now_.Add(Second)));
  tw_->syncCmd(Add(9, "z", now_.Add(Second * 3)));
  tw_->syncCmd(Add(9, "w", now_.Add(Second * 400)));
  tw_->syncCmd(Add(5, Value(int64_t{5}), now_.Add(Second)));
  EXPECT_EQ(tw_->TaskCount(), 7);

  struct Step {
    ValueList cmd;
    int64_t want_left;
  } steps[] = {
      {ValueList{Value(10), Value("nobody"), Value()}, 7},
      {ValueList{Value(10), Value(int32_t{5}), Value()}, 7},  // int32 5 is not the int64 id 5
      {ValueList{Value(10), Value("x"), Value()}, 4},
      {ValueList{Value(11), Value(9u), Value()}, 2},
      {ValueList{Value(11), Value(12345u), Value()}, 2},
      {ValueList{Value(3), Value("y"), Value()}, 2},  // unlisted code: ignored
  };
  for (const Step& s : steps) {
    auto waiter = std::make_shared<WaitGroup>();
    waiter->Add(1);
    ValueList cmd = s.cmd;
    if (cmd[0] != Value(3)) cmd[2] = Value(waiter);
    tw_->syncCmd(cmd);
    EXPECT_EQ(tw_->TaskCount(), s.want_left) << Value(s.cmd).ToString();
    if (cmd[0] != Value(3)) {
      EXPECT_EQ(waiter->Count(), 0) << "waiter not signalled for " << Value(s.cmd).ToString();
    }
  }
  Tick(2100);
  EXPECT_TRUE(FiredTicks("x").empty());
  EXPECT_TRUE(FiredTicks("z").empty());
  EXPECT_TRUE(FiredTicks("w").empty());
  EXPECT_EQ(FiredTicks("y").size(), 1u);
  EXPECT_EQ(FiredTicks(Value(int64_t{5})).size(), 1u);
}

// A record that has been handed to the hook is no longer on the wheel; its repeating successor
// is, and removal by id finds it in its new slot.
TEST_F(SteppedWheel, RemovalFindsReinsertedRepeatingRecord) {
  Between(Duration(0));
  tw_->syncCmd(ValueList{Value(1), Value(1u), Value("rep"), Value::Func<void()>([] {}), Value(Second),
                         Value(Duration(0))});
  Tick(1);
  ASSERT_EQ(FiredTicks("rep").size(), 1u);
  EXPECT_EQ(tw_->TaskCount(), 1);
  tw_->syncCmd(ValueList{Value(10), Value("rep"), Value()});
  EXPECT_EQ(tw_->TaskCount(), 0);
  Tick(20);
  EXPECT_EQ(FiredTicks("rep").size(), 1u);
}

// Thousands of records, so that the indexes grow far past their first size and their chains
// hold several records each: removal by id and by handle takes exactly the records asked for,
// and every other record still runs once.
TEST_F(SteppedWheel, RemovalAmongManyRecords) {
  constexpr int64_t kRecords = 5000;
  constexpr int64_t kSpread = 2600;  // ticks: about two and a half revolutions
  Between(Millisecond * 50);
  for (int64_t i = 0; i < kRecords; i++) {
    tw_->syncCmd(Add(static_cast<uint32_t>(i + 1), Value(i), now_.Add(kTick * (1 + i * 7919 % kSpread))));
  }
  ASSERT_EQ(tw_->TaskCount(), kRecords);
  // Every third by id, the one after it by handle (its handle is i + 1).
  std::set<int64_t> removed;
  for (int64_t i = 0; i < kRecords; i++) {
    if (i % 3 == 0) {
      tw_->syncCmd(ValueList{Value(10), Value(i), Value()});
    } else if (i % 3 == 1) {
      tw_->syncCmd(ValueList{Value(11), Value(static_cast<uint32_t>(i + 1)), Value()});
    } else {
      continue;
    }
    removed.insert(i);
  }
  EXPECT_EQ(tw_->TaskCount(), kRecords - static_cast<int64_t>(removed.size()));
  Tick(kSpread + 2);
  std::map<int64_t, int> runs;
  for (const Fired& f : fired_) runs[*f.rec->id.Get<int64_t>()]++;
  for (int64_t i = 0; i < kRecords; i++) {
    EXPECT_EQ(runs[i], removed.count(i) ? 0 : 1) << "record " << i;
  }
  EXPECT_EQ(tw_->TaskCount(), 0);
}

// After the indexes grew to thousands of records and shrank back to a handful, the few left are
// still found by id and by handle, and the indexes grow again for new records.
TEST_F(SteppedWheel, RemovalAfterIndexesGrewAndShrank) {
  Between(Millisecond * 50);
  auto add = [&](int64_t i) {
    tw_->syncCmd(Add(static_cast<uint32_t>(i + 1), Value(i), now_.Add(kTick * (1 + i * 31 % 3000))));
  };
  for (int64_t i = 0; i < 5000; i++) add(i);
  // Leave ids 0..9, taking the others alternately by id and by handle.
  for (int64_t i = 10; i < 5000; i++) {
    tw_->syncCmd(i % 2 == 0 ? ValueList{Value(10), Value(i), Value()}
                            : ValueList{Value(11), Value(static_cast<uint32_t>(i + 1)), Value()});
  }
  ASSERT_EQ(tw_->TaskCount(), 10);
  for (int64_t i : {0, 3, 6}) tw_->syncCmd(ValueList{Value(10), Value(i), Value()});
  for (int64_t i : {1, 4}) tw_->syncCmd(ValueList{Value(11), Value(static_cast<uint32_t>(i + 1)), Value()});
  EXPECT_EQ(tw_->TaskCount(), 5);
  // Grow again, and take the newcomers away again by id.
  for (int64_t i = 10000; i < 13000; i++) add(i);
  EXPECT_EQ(tw_->TaskCount(), 3005);
  for (int64_t i = 10000; i < 13000; i++) tw_->syncCmd(ValueList{Value(10), Value(i), Value()});
  EXPECT_EQ(tw_->TaskCount(), 5);
  Tick(3100);
  std::vector<int64_t> ran;
  for (const Fired& f : fired_) ran.push_back(*f.rec->id.Get<int64_t>());
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int64_t>{2, 5, 7, 8, 9}));
}

// Two ids whose index hashes are the same 32 bits lie in one chain and look alike but for the
// id itself: removing one must leave the other.
TEST_F(SteppedWheel, IdsWithEqualHashesStayApart) {
  // The id index files an id under TWMixHash64 of its ValueHash; find two integers it confuses.
  std::map<uint32_t, int64_t> seen;
  int64_t a = -1, b = -1;
  for (int64_t i = 0; i < 4000000 && a < 0; i++) {
    auto [it, fresh] = seen.emplace(TWMixHash64(ValueHash()(Value(i))), i);
    if (!fresh) {
      a = it->second;
      b = i;
    }
  }
  ASSERT_GE(a, 0) << "no colliding pair found";
  Between(Millisecond * 50);
  tw_->syncCmd(Add(1, Value(a), now_.Add(Second)));
  tw_->syncCmd(Add(2, Value(b), now_.Add(Second)));
  tw_->syncCmd(ValueList{Value(10), Value(a), Value()});
  EXPECT_EQ(tw_->TaskCount(), 1);
  Tick(10);
  EXPECT_TRUE(FiredTicks(Value(a)).empty());
  EXPECT_EQ(FiredTicks(Value(b)).size(), 1u);
}

// Records sharing one id lie in one chain. Those that run meanwhile leave it from wherever they
// are in it; a removal by handle takes just its one record; and a removal by the shared id then
// takes all the others of that id and nothing else.
TEST_F(SteppedWheel, RecordsSharingOneId) {
  constexpr int64_t kEach = 300;
  Between(Duration(0));
  for (int64_t i = 0; i < kEach; i++) {
    // Scrambled due ticks: the runs below pick records from all over the chain.
    tw_->syncCmd(Add(static_cast<uint32_t>(i + 1), "shared", now_.Add(kTick * (1 + i * 7 % kEach))));
    tw_->syncCmd(Add(static_cast<uint32_t>(kEach + i + 1), Value(i), now_.Add(kTick * (1 + i))));
  }
  Tick(100);
  ASSERT_EQ(FiredTicks("shared").size(), 100u);
  EXPECT_EQ(tw_->TaskCount(), 2 * kEach - 200);
  // Handle 2 is the "shared" record due at tick 8, gone already; handle 16 is due at tick 106.
  tw_->syncCmd(ValueList{Value(11), Value(2u), Value()});
  EXPECT_EQ(tw_->TaskCount(), 2 * kEach - 200);
  tw_->syncCmd(ValueList{Value(11), Value(16u), Value()});
  EXPECT_EQ(tw_->TaskCount(), 2 * kEach - 201);
  tw_->syncCmd(ValueList{Value(10), Value("shared"), Value()});
  EXPECT_EQ(tw_->TaskCount(), kEach - 100);
  Tick(kEach);
  EXPECT_EQ(FiredTicks("shared").size(), 100u);
  for (int64_t i = 0; i < kEach; i++) EXPECT_EQ(FiredTicks(Value(i)).size(), 1u) << i;
  EXPECT_EQ(tw_->TaskCount(), 0);
}

// A repeating record put back by its aftercall is filed in the indexes anew each time, also
// while they grow and shrink around it, so either removal still finds it.
TEST_F(SteppedWheel, ReinsertedRecordStaysFindableWhileIndexesResize) {
  const bool by_id_cases[] = {true, false};
  for (bool by_id : by_id_cases) {
    SCOPED_TRACE(by_id ? "by id" : "by handle");
    SetUp();
    tick_ = 0;
    fired_.clear();
    Between(Duration(0));
    tw_->syncCmd(ValueList{Value(1), Value(7u), Value("rep"), Value::Func<void()>([] {}), Value(Second),
                           Value(Duration(0))});
    for (int64_t i = 0; i < 3000; i++) {
      tw_->syncCmd(Add(static_cast<uint32_t>(100 + i), Value(i), now_.Add(Second * (1000 + i))));
    }
    Tick(6);
    ASSERT_EQ(FiredTicks("rep"), (std::vector<int64_t>{1, 6}));
    for (int64_t i = 0; i < 3000; i++) tw_->syncCmd(ValueList{Value(10), Value(i), Value()});
    ASSERT_EQ(tw_->TaskCount(), 1);
    Tick(5);
    ASSERT_EQ(FiredTicks("rep"), (std::vector<int64_t>{1, 6, 11}));
    auto waiter = std::make_shared<WaitGroup>();
    waiter->Add(1);
    tw_->syncCmd(by_id ? ValueList{Value(10), Value("rep"), Value(waiter)}
                       : ValueList{Value(11), Value(7u), Value(waiter)});
    EXPECT_EQ(waiter->Count(), 0);
    EXPECT_EQ(tw_->TaskCount(), 0);
    Tick(20);
    EXPECT_EQ(FiredTicks("rep").size(), 3u);
  }
}

TEST_F(SteppedWheel, MalformedCommandsAreRejected) {
  Between(Millisecond * 50);
  auto fn = Value::Func<void()>([] {});
  Value due = Value(now_.Add(Second));
  const ValueList cases[] = {
      ValueList{},  // (as a message it ends the loop; as a command it is malformed)
      ValueList{Value("zero")},
      ValueList{Value(0), Value(1u), Value("a"), fn},
      ValueList{Value(0), Value("h"), Value("a"), fn, due},
      ValueList{Value(0), Value(-1), Value("a"), fn, due},
      ValueList{Value(0), Value(uint64_t{1} << 40), Value("a"), fn, due},
      ValueList{Value(0), Value(1u), Value("a"), fn, Value(Second)},
      ValueList{Value(0), Value(1u), Value("a"), fn, due, Value(1)},
      ValueList{Value(1), Value(1u), Value("a"), fn, Value(Second)},
      ValueList{Value(1), Value(1u), Value("a"), fn, Value("5s"), Value(Duration(0))},
      ValueList{Value(1), Value(1u), Value("a"), fn, kTick, Value(Duration(0))},  // not over a tick
      ValueList{Value(2), Value(1u), Value("a"), fn, Millisecond * 999},            // under a second
      ValueList{Value(2), Value(1u), Value("a"), fn, Duration(0)},
      ValueList{Value(10), Value("a")},
      ValueList{Value(11), Value("a"), Value()},
  };
  for (const ValueList& c : cases) {
    testing::internal::CaptureStderr();
    tw_->syncCmd(c);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[TimeWheel-syncCmd]rejected command ", 0), 0u) << Value(c).ToString() << ": " << err;
    EXPECT_EQ(tw_->TaskCount(), 0) << Value(c).ToString();
  }
  // A malformed removal still releases its sender.
  auto waiter = std::make_shared<WaitGroup>();
  waiter->Add(1);
  testing::internal::CaptureStderr();
  tw_->syncCmd(ValueList{Value(11), Value("not a handle"), Value(waiter)});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(waiter->Count(), 0);
  // So does work to run on the loop that is not callable.
  auto work_waiter = std::make_shared<WaitGroup>();
  work_waiter->Add(1);
  testing::internal::CaptureStderr();
  tw_->syncCmd(ValueList{Value(20), Value("not work"), Value(work_waiter)});
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[TimeWheel-syncCmd]rejected command ", 0), 0u);
  EXPECT_EQ(work_waiter->Count(), 0);
  // A callback that is not callable is accepted and does nothing when run.
  tw_->syncCmd(ValueList{Value(0), Value(1u), Value("inert"), Value(42), due});
  Tick(6);
  RunFired();
  EXPECT_EQ(FiredTicks("inert").size(), 1u);
}

// An embedded record runs at the tick at which an ordinary record with the same due moment runs,
// revolutions included; the nearest-tick search sees it; taking it off or placing it again
// leaves one execution at most, at its latest moment.
TEST_F(SteppedWheel, EmbeddedRecordsRunAtTheTickOfOrdinaryOnes) {
  std::map<const TWInlineRec*, std::vector<int64_t>> ran;
  tw_->ConfigInlineExecFunc([&](TWInlineRec* r) {
    EXPECT_FALSE(r->onWheel());  // off the wheel before the hook sees it
    ran[r].push_back(tick_);
  });
  const int64_t aheads_ms[] = {100, 150, 151, 2500, 204750, 204800, 409550, 409700};
  std::vector<TWInlineRec> recs(std::size(aheads_ms));
  TWInlineRec removed, moved;
  Between(Millisecond * 50);
  const int64_t start = tick_;
  for (size_t i = 0; i < recs.size(); i++) {
    Time due = now_.Add(Millisecond * aheads_ms[i]);
    tw_->syncCmd(Add(static_cast<uint32_t>(i + 1), Value(static_cast<int64_t>(i)), due));
    tw_->insertInline(due, &recs[i]);
  }
  tw_->insertInline(now_.Add(Second), &removed);
  tw_->removeInline(&removed);
  tw_->removeInline(&removed);  // not on the wheel: nothing happens
  tw_->insertInline(now_.Add(Second), &moved);
  tw_->insertInline(now_.Add(Second * 3), &moved);
  EXPECT_EQ(tw_->TaskCount(), static_cast<int64_t>(2 * recs.size() + 1));
  EXPECT_EQ(TimeWheelTestPeer(tw_).nextDueTicks(), 1);
  while (tick_ < start + 2100) Tick();
  for (size_t i = 0; i < recs.size(); i++) {
    SCOPED_TRACE(aheads_ms[i]);
    EXPECT_EQ(ran[&recs[i]], FiredTicks(Value(static_cast<int64_t>(i))));
    EXPECT_EQ(ran[&recs[i]].size(), 1u);
  }
  EXPECT_EQ(ran.count(&removed), 0u);
  EXPECT_EQ(ran[&moved], std::vector<int64_t>{start + 16});  // 3.05 s after the tick: the 16th
  EXPECT_EQ(tw_->TaskCount(), 0);
  EXPECT_EQ(TimeWheelTestPeer(tw_).nextDueTicks(), -1);
  // Alone on the wheel, a far record is what the loop would sleep for.
  tw_->insertInline(now_.Add(Millisecond * 204800), &moved);
  EXPECT_EQ(TimeWheelTestPeer(tw_).nextDueTicks(), 1024);
  tw_->removeInline(&moved);
}

// The hook may place the record it was handed again at once, also into the very slot being
// scanned (a whole number of revolutions ahead), among records that wait longer: the record runs
// at its tick, and the loop knows to wake for it then.
TEST_F(SteppedWheel, EmbeddedRecordPlacedAgainByItsHook) {
  const int64_t agains[] = {5, 1024, 2048};
  for (int64_t again : agains) {
    SCOPED_TRACE(again);
    TWInlineRec rec, far;
    std::vector<int64_t> ran;
    tw_->ConfigInlineExecFunc([&](TWInlineRec* r) {
      if (r != &rec) return;
      ran.push_back(tick_);
      if (ran.size() == 1) tw_->insertInline(now_.Add(kTick * again), r);
    });
    Between(Millisecond * 50);
    const int64_t first = tick_ + 1;
    tw_->insertInline(now_.Add(Millisecond * 100), &rec);
    tw_->insertInline(now_.Add(Millisecond * 100).Add(kTick * 4096), &far);  // same slot, later
    Tick();
    ASSERT_EQ(ran, std::vector<int64_t>{first});
    EXPECT_EQ(TimeWheelTestPeer(tw_).nextDueTicks(), again);
    while (tick_ < first + again) Tick();
    EXPECT_EQ(ran, (std::vector<int64_t>{first, first + again}));
    tw_->removeInline(&far);
  }
}

TEST_F(SteppedWheel, CheckAllTaskRemovesByPredicate) {
  Between(Millisecond * 50);
  for (uint32_t h = 1; h <= 6; h++) tw_->syncCmd(Add(h, Value(static_cast<int32_t>(h % 2)), now_.Add(Second * h * 100)));
  tw_->checkAllTask([](const TWTaskRec& r) { return r.handle > 3; });
  EXPECT_EQ(tw_->TaskCount(), 3);
  // The indexes followed: removing id 1 now takes the remaining odd handles 1 and 3 only.
  tw_->syncCmd(ValueList{Value(10), Value(1), Value()});
  EXPECT_EQ(tw_->TaskCount(), 1);
}

TEST_F(SteppedWheel, InsertFailureIsPrintedAndSkipped) {
  tw_->ConfigClock([]() -> Time { throw FatalError("clock broke"); });
  testing::internal::CaptureStdout();
  tw_->syncCmd(Add(1, "a", now_.Add(Second)));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[TimeWheel-insertTask]idx:0, nc:0, err:clock broke\n");
  EXPECT_EQ(tw_->TaskCount(), 0);
}

TEST_F(SteppedWheel, FailingHookOrAftercallDoesNotEscape) {
  ScopedTempCwd cwd;
  int32_t dumps = PanicDumpCount();
  tw_->ConfigExecTaskFunc([](const std::shared_ptr<TWTaskRec>&) { throw FatalError("hook failed"); });
  Between(Duration(0));
  tw_->syncCmd(ValueList{Value(1), Value(1u), Value("rep"), Value::Func<void()>([] {}), Value(Second),
                         Value(Duration(0))});
  testing::internal::CaptureStdout();
  Tick(1);
  // The failure was reported and the aftercall still ran: the record is back on the wheel.
  EXPECT_EQ(PanicDumpCount(), dumps + 1);
  EXPECT_EQ(tw_->TaskCount(), 1);

  auto rec = std::make_shared<TWTaskRec>(2, Value("b"), Value());
  rec->aftercall = [] { throw std::runtime_error("aftercall failed"); };
  tw_->ConfigExecTaskFunc([](const std::shared_ptr<TWTaskRec>&) {});
  EXPECT_NO_THROW(tw_->execRecTask(rec));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(PanicDumpCount(), dumps + 2);
  EXPECT_NE(out.find("hook failed\n"), std::string::npos);
  EXPECT_NE(out.find("aftercall failed\n"), std::string::npos);
}

// A wheel driven by hand that records, for each execution, the record's id and the moment of
// the tick it ran at.
struct DrivenWheel {
  explicit DrivenWheel(const Time& start) : now(start), tw(NewTW(kTick)) {
    tw->ConfigClock([this] { return now; });
    tw->ConfigExecTaskFunc(
        [this](const std::shared_ptr<TWTaskRec>& r) { runs.push_back({r->id.ToString(), peer().tickMoment()}); });
    peer().activeflag() = 1;
  }
  void Insert(const std::string& id, const Time& due) {
    tw->syncCmd(ValueList{Value(0), Value(1u), Value(id), Value::Func<void()>([] {}), Value(due)});
  }
  TimeWheelTestPeer peer() { return TimeWheelTestPeer(tw); }
  Time now;
  std::shared_ptr<TimeWheel> tw;
  std::vector<std::pair<std::string, Time>> runs;
};

// The loop sleeps until its nearest due tick (or oversleeps, on a loaded machine) and then
// processes the slots it passed: every record runs at the tick at which a wheel that took every
// tick runs it, in the same order, revolutions included.
TEST(TimeWheelCatchUpTest, SleptOverSlotsRunAsOnAWheelThatTookEveryTick) {
  const Time base = Time::Date(2024, 5, 1, 12, 0, 30, 0, UTC);
  DrivenWheel ref(base), sleeper(base);
  struct Insert {
    Duration at;     // after base
    Duration ahead;  // due moment after `at`
  };
  std::vector<Insert> inserts;
  const int64_t aheads_ms[] = {30,     150,    199,    200,    1000,   1030,   3000,   3000,  61000,
                               204750, 204800, 204950, 409600, 409700, 100000, 250000, 5000, 2999};
  for (int64_t ms : aheads_ms) inserts.push_back({Millisecond * 50, Millisecond * ms});
  // Commands that arrive while the loop sleeps, some into slots that hold records of later
  // revolutions.
  for (int64_t i = 0; i < 12; i++) {
    inserts.push_back({Millisecond * (1234 + i * 17011), Millisecond * (204800 * (i % 3) + 777 * i + 90)});
  }
  std::map<std::string, Time> due;
  size_t next_insert = 0;
  int wakes = 0;
  auto advance_ref = [&](const Time& t) {
    while (!ref.peer().tickMoment().IsZero() && !ref.peer().tickMoment().Add(kTick).After(t)) {
      ref.now = ref.peer().tickMoment().Add(kTick);
      ref.tw->tickHandler();
    }
    ref.now = t;
  };
  for (;;) {
    int64_t d = sleeper.peer().nextDueTicks();
    Time wake = d < 0 ? Time() : sleeper.peer().tickMoment().Add(kTick * d).Add(Millisecond * 3);
    // Now and then the loop wakes late: a few seconds, once more than a revolution.
    const bool late = !wake.IsZero() && wakes % 4 == 3;
    if (late) wake = wake.Add(wakes == 7 ? Second * 250 : Millisecond * 7300);
    Time insert_at = next_insert < inserts.size() ? base.Add(inserts[next_insert].at) : Time();
    if (wake.IsZero() && insert_at.IsZero()) break;
    if (!insert_at.IsZero() && (wake.IsZero() || insert_at.Before(wake))) {
      std::string id = "r" + std::to_string(next_insert);
      Time d_at = insert_at.Add(inserts[next_insert].ahead);
      due[id] = d_at;
      sleeper.now = insert_at;
      sleeper.Insert(id, d_at);
      sleeper.peer().catchUp();
      advance_ref(insert_at);
      if (ref.peer().tickMoment().IsZero()) ref.peer().catchUp();
      ref.Insert(id, d_at);
      next_insert++;
      continue;
    }
    wakes++;
    sleeper.now = wake;
    size_t before = sleeper.runs.size();
    sleeper.peer().catchUp();
    if (!late) {
      // Woken on time for the nearest due tick: something ran, all of it at that tick.
      ASSERT_GT(sleeper.runs.size(), before);
      for (size_t i = before; i < sleeper.runs.size(); i++) EXPECT_EQ(sleeper.runs[i].second, wake.Add(-Millisecond * 3));
    }
  }
  advance_ref(sleeper.now);
  ASSERT_EQ(sleeper.runs.size(), inserts.size());
  EXPECT_EQ(sleeper.runs, ref.runs);
  for (const auto& [id, at] : sleeper.runs) {
    EXPECT_FALSE(at.Before(due[id])) << id << " ran at the tick of " << at.String();
    EXPECT_TRUE(at.Before(due[id].Add(kTick))) << id << " ran at the tick of " << at.String();
  }
  EXPECT_EQ(sleeper.peer().nextDueTicks(), -1);
}

// A clock set back re-aligns the ticks to it, records keeping their distance in ticks; a backlog
// of more than 16 revolutions (a clock set far ahead) runs what falls within them, then
// re-aligns.
TEST(TimeWheelCatchUpTest, ClockStepsReAlignTheTicks) {
  const Time base = Time::Date(2024, 5, 1, 12, 0, 30, 0, UTC);
  DrivenWheel w(base.Add(Millisecond * 50));
  w.Insert("ten-ticks", base.Add(kTick * 10));
  w.now = base.Add(-Second * 3600).Add(Millisecond * 30);
  w.peer().catchUp();
  EXPECT_EQ(w.peer().tickMoment(), base.Add(-Second * 3600));
  EXPECT_EQ(w.peer().nextDueTicks(), 10);
  w.now = base.Add(-Second * 3600).Add(kTick * 10);
  w.peer().catchUp();
  ASSERT_EQ(w.runs.size(), 1u);
  EXPECT_EQ(w.runs[0].second, base.Add(-Second * 3600).Add(kTick * 10));

  DrivenWheel far(base);
  far.Insert("soon", base.Add(Second * 10));
  far.Insert("in five hours", base.Add(Second * 5 * 3600));
  far.now = base.Add(Second * 86400).Add(Millisecond * 70);
  far.peer().catchUp();
  ASSERT_EQ(far.runs.size(), 1u);
  EXPECT_EQ(far.runs[0], std::make_pair(std::string("soon"), base.Add(Second * 10)));
  EXPECT_EQ(far.peer().tickMoment(), base.Add(Second * 86400));
  EXPECT_EQ(far.peer().nextDueTicks(), 5 * 3600 * 5 - 16 * 1024);
}

TEST(TWTaskRecTest, DoTaskKinds) {
  ScopedTempCwd cwd;
  int calls = 0;
  struct Case {
    Value cb;
    int want_calls;
    int want_break;
  } cases[] = {
      {Value::Func<void()>([&calls] { calls++; }), 1, 0},
      {Value::Func<bool()>([&calls] { return ++calls > 0; }), 1, 0},
      {Value::Func<bool()>([&calls] { return ++calls < 0; }), 1, 1},
      {Value(7), 0, 0},
      {Value(), 0, 0},
      {Value::Func<void(int)>([&calls](int) { calls++; }), 0, 0},
  };
  for (const Case& c : cases) {
    calls = 0;
    TWTaskRec rec(1, Value("id"), c.cb);
    rec.DoTask();
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(rec.breakflag.load(), c.want_break);
    if (c.want_break == 1) {
      rec.DoTask();  // once stopped, nothing is called any more
      EXPECT_EQ(calls, 1);
    }
  }
  // A throwing callback is a task boundary failure: reported, not propagated.
  int32_t dumps = PanicDumpCount();
  TWTaskRec bad(1, Value("id"), Value::Func<void()>([] { throw FatalError("cb failed"); }));
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(bad.DoTask());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(PanicDumpCount(), dumps + 1);

  EXPECT_EQ(TWTaskRec(1, Value("job-1"), Value()).String(), "job-1");
  EXPECT_EQ(TWTaskRec(1, Value(ValueList{Value(1), Value("a")}), Value()).String(), "[1 a]");
}

TEST(TimeWheelTest, DefaultHookRunsTaskOnAnotherThread) {
  auto ran_on = std::make_shared<std::atomic<uint64_t>>(0);
  auto rec = std::make_shared<TWTaskRec>(1, Value("a"), Value::Func<void()>([ran_on] { *ran_on = gettid(); }));
  TimeWheel::Func_ExecTask_ASync(rec);
  for (int i = 0; i < 10000 && ran_on->load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(ran_on->load(), 0u);
  EXPECT_NE(ran_on->load(), static_cast<uint64_t>(gettid()));
}

// The whole wheel in real time: a loop thread ticking every 50 ms, tasks added and removed from
// other threads, an execution hook that fails for one task, and Stop/WaitFor.
TEST(TimeWheelTest, RealTimeLoop) {
  ScopedTempCwd cwd;
  const Duration tick = Millisecond * 50;
  auto tw = NewTW(tick);
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::vector<Time>> ran;  // guarded by mu
    std::vector<std::thread> threads;              // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  tw->ConfigExecTaskFunc([shared](const std::shared_ptr<TWTaskRec>& rec) {
    if (rec->id == Value("bad")) throw FatalError("bad task");
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->threads.emplace_back([rec] { rec->DoTask(); });
  });
  std::thread loop([tw] { tw->Start(); });
  // The loop starts at a whole second; wait for it so that no due moment below passes meanwhile.
  tw->RemoveByID(Value("warm-up"), true);

  auto record = [shared](const std::string& name) {
    return [shared, name] {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->ran[name].push_back(Now());
    };
  };
  Time now = Now();
  // The removed tasks lie an hour ahead, so that their removal cannot come too late on a loaded
  // machine; the wheel being empty at the end shows that it happened.
  struct Task {
    std::string id;
    Duration ahead;
  } tasks[] = {{"a", Millisecond * 300}, {"bad", Millisecond * 350}, {"gone", Second * 3600},
               {"gone", Second * 3601}, {"by-handle", Second * 3602}, {"b", Millisecond * 700}};
  std::map<std::string, Time> due;
  std::vector<uint32_t> handles;
  testing::internal::CaptureStdout();
  for (const Task& t : tasks) {
    due[t.id] = now.Add(t.ahead);
    handles.push_back(tw->AddTaskNextTime(Value(t.id), record(t.id), now.Add(t.ahead)));
  }
  EXPECT_EQ(handles, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  // Remove from another thread, waiting until the removal is over.
  std::thread remover([&] {
    tw->RemoveByID(Value("gone"), true);
    tw->RemoveByHandle(handles[4], true);
  });
  remover.join();

  auto count = [&](const std::string& id) {
    std::lock_guard<std::mutex> lock(shared->mu);
    return shared->ran[id].size();
  };
  for (int i = 0; i < 30000 && (count("a") == 0 || count("b") == 0); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  tw->Stop();
  tw->WaitFor();
  loop.join();
  EXPECT_EQ(tw->TaskCount(), 0);  // the loop has ended: its slots may be read here
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(TimeWheelTestPeer(tw).activeflag().load(), 0);
  EXPECT_EQ(tw->AddTaskNextTime(Value("late"), [] {}, Now().Add(Second)), 0u);  // loop gone: not sent

  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    threads.swap(shared->threads);
  }
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> lock(shared->mu);
  for (const char* id : {"a", "b"}) {
    ASSERT_EQ(shared->ran[id].size(), 1u) << id;
    Time at = shared->ran[id][0];
    // Never before its due moment ...
    EXPECT_FALSE(at.Before(due[id])) << id << " ran " << at.String();
    // ... and not late beyond what a loaded machine explains (sanitizer builds on two busy cores
    // have been seen to lag by more than two seconds).
    EXPECT_FALSE(at.After(due[id].Add(Second * 8))) << id << " ran " << at.String();
  }
  EXPECT_EQ(shared->ran["gone"].size(), 0u);
  EXPECT_EQ(shared->ran["by-handle"].size(), 0u);
  EXPECT_EQ(shared->ran["bad"].size(), 0u);
  EXPECT_NE(out.find("bad task\n"), std::string::npos) << out;
}

// The loop sleeps while nothing is due, without a time limit or until a record far ahead; a
// command wakes it and what it adds runs at its moment.
TEST(TimeWheelTest, CommandWakesASleepingLoop) {
  auto tw = NewTW(kTick);
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Time> ran;  // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  tw->ConfigExecTaskFunc([shared](const std::shared_ptr<TWTaskRec>& rec) {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->ran[rec->id.ToString()] = Now();
    shared->cv.notify_all();
  });
  std::thread loop([tw] { tw->Start(); });
  auto run_of = [&](const std::string& id) {
    std::unique_lock<std::mutex> lock(shared->mu);
    EXPECT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(30), [&] { return shared->ran.count(id) > 0; })) << id;
    return shared->ran.count(id) > 0 ? shared->ran[id] : Time();
  };
  // Nothing on the wheel: the loop waits for commands only.
  Time due1 = Now().Add(Millisecond * 300);
  EXPECT_EQ(tw->AddTaskNextTime(Value("near"), [] {}, due1), 1u);
  EXPECT_FALSE(run_of("near").Before(due1));
  // Asleep until a record an hour ahead: a nearer one added meanwhile still runs at its moment.
  tw->AddTaskNextTime(Value("far"), [] {}, Now().Add(Second * 3600));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Time due2 = Now().Add(Millisecond * 400);
  tw->AddTaskNextTime(Value("nearer"), [] {}, due2);
  EXPECT_FALSE(run_of("nearer").Before(due2));
  tw->Stop();
  tw->WaitFor();
  loop.join();
  EXPECT_EQ(tw->TaskCount(), 1);  // "far"
}

// Work handed to the loop runs on the loop's thread and is over when RunOnLoop returns; once the
// loop has ended, nothing runs and the answer is false.
TEST(TimeWheelTest, RunOnLoopRunsWorkOnTheLoopThread) {
  auto tw = NewTW(kTick);
  std::thread loop([tw] { tw->Start(); });
  std::thread::id ran_on;
  int placed = 0;
  EXPECT_TRUE(tw->RunOnLoop([&] {
    ran_on = std::this_thread::get_id();
    for (int i = 0; i < 3; i++) tw->insertTask(Now().Add(Second * 3600), std::make_shared<TWTaskRec>(0, Value(i), Value()));
    placed = static_cast<int>(tw->TaskCount());
  }));
  EXPECT_EQ(ran_on, loop.get_id());
  EXPECT_EQ(placed, 3);
  // A failing piece of work is reported and releases its sender; the loop goes on.
  ScopedTempCwd cwd;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(tw->RunOnLoop([] { throw FatalError("work failed"); }));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(tw->RunOnLoop([&] { tw->removeByIDNow(Value(1)); }));
  tw->Stop();
  tw->WaitFor();
  loop.join();
  EXPECT_EQ(tw->TaskCount(), 2);
  bool ran_after = false;
  EXPECT_FALSE(tw->RunOnLoop([&] { ran_after = true; }));
  EXPECT_FALSE(ran_after);
}

// With EnablePanicHandler off a failure is not caught on the loop either: it leaves Start, which
// first lets go of everyone who waits for the loop.
TEST(TimeWheelTest, FailureWithPanicHandlerOffEndsTheLoopAndReleasesSenders) {
  auto tw = NewTW(kTick);
  EnablePanicHandler = false;
  // The sender of the failing work is released too (its waiter is signalled however it ends).
  std::thread sender([tw] { tw->RunOnLoop([] { throw FatalError("work failed"); }); });
  EXPECT_THROW(tw->Start(), FatalError);
  EnablePanicHandler = true;
  sender.join();
  EXPECT_EQ(TimeWheelTestPeer(tw).activeflag().load(), 0);
  // A later sender is told the loop is gone instead of waiting for it.
  auto sent = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = sent->get_future();
  std::thread([tw, sent] { sent->set_value(tw->RunOnLoop([] {})); }).detach();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  tw->WaitFor();
}

// Debug builds: a loop-thread-only step called from another thread while the loop runs stops the
// process; before the loop starts and after it ends the wheel is its holder's (see the tests that
// drive a wheel step by step).
TEST(TimeWheelDeathTest, LoopThreadOnlyStepsRefuseOtherThreadsWhileTheLoopRuns) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out in release builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TWInlineRec inline_rec;
  const struct {
    const char* name;
    std::function<void(TimeWheel&)> step;
  } cases[] = {
      {"insertTask", [](TimeWheel& tw) { tw.insertTask(Now().Add(Second), std::make_shared<TWTaskRec>(0, Value(1), Value())); }},
      {"syncCmd", [](TimeWheel& tw) { tw.syncCmd(ValueList{Value(10), Value(1), Value()}); }},
      {"tickHandler", [](TimeWheel& tw) { tw.tickHandler(); }},
      {"insertInline", [&inline_rec](TimeWheel& tw) { tw.insertInline(Now().Add(Second), &inline_rec); }},
      {"TaskCount", [](TimeWheel& tw) { tw.TaskCount(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          auto tw = NewTW(kTick);
          std::thread loop([tw] { tw->Start(); });
          loop.detach();
          tw->RemoveByID(Value("warm-up"), true);  // returns once the loop runs
          c.step(*tw);
        },
        "loop-thread-only");
  }
  // The same steps on the loop's thread are accepted.
  auto tw = NewTW(kTick);
  std::thread loop([tw] { tw->Start(); });
  EXPECT_TRUE(tw->RunOnLoop([&] {
    for (const auto& c : cases) c.step(*tw);
    tw->removeInline(&inline_rec);
  }));
  tw->Stop();
  tw->WaitFor();
  loop.join();
#endif
}

TEST(TimeWheelTest, RepeatingTaskSendersRefuseShortIntervals) {
  auto tw = NewTW(Millisecond * 200);
  // Refused before anything is sent (sending would block: no loop runs).
  EXPECT_EQ(tw->AddTaskInterval(Value("a"), Value::Func<void()>([] {}), Millisecond * 200, Value(Duration(0))), 0u);
  EXPECT_EQ(tw->AddTaskInterval(Value("a"), Value::Func<void()>([] {}), Duration(0), Value(Duration(0))), 0u);
  EXPECT_EQ(tw->AddTaskFixInterval(Value("a"), Value::Func<void()>([] {}), Millisecond * 999), 0u);
  EXPECT_EQ(TimeWheelTestPeer(tw).handlecnt(), 0u);
}

TEST(TimeWheelTest, StopEndsTheLoop) {
  auto tw = NewTW(Millisecond * 20);
  std::thread loop([tw] { tw->Start(); });
  tw->Stop();  // waits for the loop to take it
  tw->WaitFor();
  loop.join();
  EXPECT_EQ(TimeWheelTestPeer(tw).activeflag().load(), 0);
  tw->Stop();  // the loop is gone: returns at once
  tw->WaitFor();
  tw->Start();  // a wheel's loop runs once
}

}  // namespace
}  // namespace utils
