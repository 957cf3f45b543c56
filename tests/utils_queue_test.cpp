/*
 * Covers two thread-safe containers: an unbounded first-in first-out queue of single values, and a
 * list of entries that drops its oldest ones once a limit is passed. Single-threaded tests fix the
 * results, counts and removal events, including callbacks that call back into the list they came
 * from. Each container then gets a test with several threads, which joins them before checking
 * that the totals add up.
 */
#include "utils/utils_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/utils_sync_cyclelist.h"

namespace utils {
namespace {

// ---- SyncQueue ----

TEST(SyncQueueTest, FifoAndEmpty) {
  auto q = NewSyncQueue();
  // Starts with a value so that the failed Pop can be seen to clear its output instead of leaving
  // it alone.
  Value v("stale");
  EXPECT_FALSE(q->Pop(&v));
  EXPECT_TRUE(v.IsNull());

  q->Push("a");
  q->Push("b");
  q->Push(int32_t{3});
  EXPECT_EQ(q->Len(), 3);
  ASSERT_TRUE(q->Pop(&v));
  EXPECT_EQ(v, Value("a"));
  ASSERT_TRUE(q->Pop(&v));
  EXPECT_EQ(v, Value("b"));
  ASSERT_TRUE(q->Pop(&v));
  EXPECT_EQ(v, Value(int32_t{3}));
  EXPECT_FALSE(q->Pop(&v));
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(q->Len(), 0);
}

// A weak pointer tells whether an owner is left. The shared pointers are moved into the queue, so
// the test holds no reference that would keep the object alive.
TEST(SyncQueueTest, PopAndResetLetGoOfValues) {
  auto q = NewSyncQueue();
  auto obj = std::make_shared<int>(1);
  std::weak_ptr<int> weak = obj;
  q->Push(Value(std::move(obj)));
  {
    // The popped value is the last owner and goes away with this scope, before the check below.
    Value v;
    ASSERT_TRUE(q->Pop(&v));
  }
  // Neither the queue nor the pooled node keeps the popped object alive.
  EXPECT_TRUE(weak.expired());

  auto a = std::make_shared<int>(2);
  std::weak_ptr<int> wa = a;
  q->Push(Value(std::move(a)));
  q->Push("x");
  // Reset returns how many values it dropped.
  EXPECT_EQ(q->Reset(), 2);
  EXPECT_TRUE(wa.expired());
  EXPECT_EQ(q->Len(), 0);
  Value v;
  EXPECT_FALSE(q->Pop(&v));
  // Usable after a reset.
  q->Push("y");
  ASSERT_TRUE(q->Pop(&v));
  EXPECT_EQ(v, Value("y"));
  EXPECT_EQ(q->Reset(), 0);
}

// Producer p pushes p * 3000 + i, so every value is unique and names its producer: 6007 is number
// 7 from producer 2, as 6007 / 3000 = 2.
TEST(SyncQueueTest, ConcurrentProducersAndConsumersLoseNothing) {
  auto q = NewSyncQueue();
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 3000;
  std::atomic<int> done_producers{0};
  // Sized up front, and each consumer appends only to its own slot, so no lock is needed.
  std::vector<std::vector<int32_t>> seen(2);  // per consumer, in pop order
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) q->Push(int32_t{p * kPerProducer + i});
      done_producers++;
    });
  }
  for (int c = 0; c < 2; c++) {
    threads.emplace_back([&, c] {
      Value v;
      for (;;) {
        if (q->Pop(&v)) {
          seen[c].push_back(*v.Get<int32_t>());
        } else if (done_producers.load() == kProducers) {
          // A value may have been pushed between the failed Pop and the reading of the counter.
          // With all producers finished, a second empty Pop is final; returning without it could
          // lose that value.
          if (!q->Pop(&v)) return;
          seen[c].push_back(*v.Get<int32_t>());
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<int> count(kProducers * kPerProducer, 0);
  for (const auto& s : seen) {
    // Each consumer sees each producer's values in push order.
    std::vector<int32_t> last(kProducers, -1);
    for (int32_t x : s) {
      count[x]++;
      int p = x / kPerProducer;
      // The marks start at -1, so the very first value, 0, passes too.
      EXPECT_LT(last[p], x);
      last[p] = x;
    }
  }
  // A count of 0 would be a lost value, 2 one that was delivered twice.
  for (size_t i = 0; i < count.size(); i++) ASSERT_EQ(count[i], 1) << "value " << i;
}

// ---- SyncCycleList ----

// The first element of each entry, oldest first.
std::vector<Value> Firsts(const SyncCycleList& l) {
  std::vector<Value> out;
  l.Range([&](const ValueList& e) {
    // The list accepts entries without elements, for which e[0] would be out of range; they show
    // up as null.
    out.push_back(e.empty() ? Value() : e[0]);
    return true;
  });
  return out;
}

TEST(SyncCycleListTest, TrimsOldestAndReportsRemoval) {
  auto l = NewSyncCycleList();
  EXPECT_EQ(l->MaxSize(), 1024);
  l->ConfigMaxSize(2);
  std::vector<ValueList> removed;
  l->OnRemoveEvent([&](const ValueList& e) { removed.push_back(e); });
  l->Push({int32_t{1}});
  l->Push({int32_t{2}});
  l->Push({int32_t{3}});
  EXPECT_EQ(Firsts(*l), (std::vector<Value>{int32_t{2}, int32_t{3}}));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], (ValueList{int32_t{1}}));
}

// 1030 pushes overrun the limit by 6, so 0 to 5 are dropped and 6 is the oldest left.
TEST(SyncCycleListTest, DefaultLimitKeepsLatest1024) {
  auto l = NewSyncCycleList();
  for (int32_t i = 0; i < 1030; i++) l->Push({i});
  EXPECT_EQ(l->Len(), 1024);
  EXPECT_EQ(Firsts(*l).front(), Value(int32_t{6}));
}

// Pushes 1500 entries, well past the default of 1024, to show that 0 and -1 lift the limit instead
// of emptying the list.
TEST(SyncCycleListTest, NoLimitAtZeroOrBelow) {
  for (int32_t max : {0, -1}) {
    auto l = NewSyncCycleList();
    l->ConfigMaxSize(max);
    int removed = 0;
    l->OnRemoveEvent([&](const ValueList&) { removed++; });
    for (int32_t i = 0; i < 1500; i++) l->Push({i});
    EXPECT_EQ(l->Len(), 1500) << max;
    EXPECT_EQ(removed, 0) << max;
  }
}

TEST(SyncCycleListTest, LoweringTheLimitTrimsAtNextPush) {
  auto l = NewSyncCycleList();
  for (int32_t i = 1; i <= 5; i++) l->Push({i});
  l->ConfigMaxSize(2);
  // Setting the limit does not trim by itself.
  EXPECT_EQ(l->Len(), 5);
  std::vector<Value> removed;
  l->OnRemoveEvent([&](const ValueList& e) { removed.push_back(e[0]); });
  // Makes six entries against a limit of 2, so this one push must remove four, oldest first, with
  // an event for each.
  l->Push({int32_t{6}});
  EXPECT_EQ(Firsts(*l), (std::vector<Value>{int32_t{5}, int32_t{6}}));
  EXPECT_EQ(removed, (std::vector<Value>{int32_t{1}, int32_t{2}, int32_t{3}, int32_t{4}}));
}

// Taking an entry out by hand raises the same event as trimming does, and an empty list clears the
// output and returns false.
TEST(SyncCycleListTest, RemoveFirst) {
  auto l = NewSyncCycleList();
  ValueList e{"stale"};
  EXPECT_FALSE(l->RemoveFirst(&e));
  EXPECT_TRUE(e.empty());
  int events = 0;
  l->OnRemoveEvent([&](const ValueList& got) {
    events++;
    EXPECT_EQ(got, (ValueList{"a", int32_t{1}}));
  });
  l->Push({"a", int32_t{1}});
  l->Push({"b"});
  ASSERT_TRUE(l->RemoveFirst(&e));
  EXPECT_EQ(e, (ValueList{"a", int32_t{1}}));
  EXPECT_EQ(events, 1);
  EXPECT_EQ(l->Len(), 1);
}

TEST(SyncCycleListTest, RangeCounts) {
  auto l = NewSyncCycleList();
  int calls = 0;
  EXPECT_EQ(l->Range([&](const ValueList&) {
    calls++;
    return true;
  }), 0);
  EXPECT_EQ(calls, 0);

  l->Push({int32_t{1}});
  l->Push({int32_t{2}, "two"});
  // An entry without elements still counts as an entry.
  l->Push({});
  EXPECT_EQ(l->Range([](const ValueList&) { return true; }), 3);
  std::vector<size_t> sizes;
  // Range returns the number of entries visited, including the one whose callback returned false:
  // the second call stops the walk, giving 2, and the third entry is never seen.
  EXPECT_EQ(l->Range([&](const ValueList& e) {
    sizes.push_back(e.size());
    return sizes.size() < 2;
  }), 2);
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2}));
}

TEST(SyncCycleListTest, CallbacksMayUseTheSameList) {
  auto l = NewSyncCycleList();
  l->ConfigMaxSize(3);
  l->Push({int32_t{1}});
  l->Push({int32_t{2}});
  // Pushing and removing from inside the walk neither deadlocks nor changes the snapshot.
  int visited = 0;
  // With limit 3, the first visit turns 1, 2 into 1, 2, 99 and then 2, 99; the second leaves 99,
  // 99. The walk still covers the two entries it began with.
  EXPECT_EQ(l->Range([&](const ValueList&) {
    visited++;
    l->Push({int32_t{99}});
    ValueList e;
    l->RemoveFirst(&e);
    return true;
  }), 2);
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(l->Len(), 2);

  // The remove callback may read and write the list too.
  std::vector<int32_t> lens;
  // Clear must call this without holding the list's lock, or Len and LogMsg would deadlock.
  l->OnRemoveEvent([&](const ValueList& e) {
    lens.push_back(l->Len());
    if (e[0] == Value(int32_t{99})) l->LogMsg("removed %d", int32_t{99});
  });
  // Each removal adds a log entry, so a Clear that looped until the list was empty would also
  // remove those. It handles just the two entries present at the start, and the new ones stay.
  EXPECT_EQ(l->Clear(), 2);
  EXPECT_EQ(lens.size(), 2u);
  // Each 99 removed logged one entry.
  EXPECT_EQ(Firsts(*l), (std::vector<Value>{"removed 99", "removed 99"}));
}

TEST(SyncCycleListTest, ClearAndLogMsg) {
  auto l = NewSyncCycleList();
  EXPECT_EQ(l->Clear(), 0);
  // The text is stored as the entry's first element, and %d takes the 64-bit argument as readily
  // as the 32-bit ones.
  l->LogMsg("+[%d]tryBeginWork :%d (%d)", uint64_t{7}, int32_t{1}, int32_t{1});
  l->LogMsg("plain");
  EXPECT_EQ(Firsts(*l), (std::vector<Value>{"+[7]tryBeginWork :1 (1)", "plain"}));
  std::vector<Value> removed;
  l->OnRemoveEvent([&](const ValueList& e) { removed.push_back(e[0]); });
  EXPECT_EQ(l->Clear(), 2);
  EXPECT_EQ(removed, (std::vector<Value>{"+[7]tryBeginWork :1 (1)", "plain"}));
  EXPECT_EQ(l->Len(), 0);
}

TEST(SyncCycleListTest, ConcurrentPushersEndWithinTheLimit) {
  auto l = NewSyncCycleList();
  l->ConfigMaxSize(20);
  // Atomic because pushes on different threads can raise the event at the same time.
  std::atomic<int> removed{0};
  l->OnRemoveEvent([&](const ValueList&) { removed++; });
  constexpr int kThreads = 4;
  constexpr int kPushes = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int32_t i = 0; i < kPushes; i++) l->Push({int32_t{t}, i});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(l->Len(), 20);
  // 4 * 2000 = 8000 pushes with 20 kept means 7980 events: each dropped entry is reported exactly
  // once.
  EXPECT_EQ(removed.load(), kThreads * kPushes - 20);
}

}  // namespace
}  // namespace utils
