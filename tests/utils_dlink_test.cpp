#include "utils/utils_dlink.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace utils {
namespace {

// Checks the list's invariants: walking forward and backward passes exactly cnt nodes, in the
// same order, each owned by the list; returns the values in order.
std::vector<std::string> Walk(const DLinklist& l) {
  std::vector<std::string> fwd;
  const DLinkNode* n = l.head->next;
  const DLinkNode* prev = l.head;
  while (n != l.tail) {
    EXPECT_EQ(n->pre, prev);
    EXPECT_EQ(n->owner, &l);
    EXPECT_EQ(n->tag, 0);
    fwd.push_back(n->Value.ToString());
    prev = n;
    n = n->next;
  }
  EXPECT_EQ(l.tail->pre, prev);
  EXPECT_EQ(static_cast<int32_t>(fwd.size()), l.cnt);
  std::vector<std::string> back;
  for (const DLinkNode* b = l.tail->pre; b != l.head; b = b->pre) back.push_back(b->Value.ToString());
  EXPECT_EQ(std::vector<std::string>(back.rbegin(), back.rend()), fwd);
  return fwd;
}

// A list that appends pooled nodes and releases whatever is still linked when it ends.
class ListFixture : public ::testing::Test {
 protected:
  DLinkNode* Add(const std::string& v) {
    DLinkNode* n = NewDlinknodeFromPool(Value(v));
    list_->Append(n);
    return n;
  }
  std::unique_ptr<DLinklist> list_ = NewDlinklist();
};

TEST_F(ListFixture, NewListIsEmpty) {
  EXPECT_EQ(list_->cnt, 0);
  EXPECT_EQ(list_->head->next, list_->tail);
  EXPECT_EQ(list_->tail->pre, list_->head);
  EXPECT_EQ(list_->cursor, list_->head);
  EXPECT_EQ(list_->head->tag, 255);
  EXPECT_EQ(list_->tail->tag, 254);
  EXPECT_EQ(list_->head->Value, Value("fixHead"));
  EXPECT_EQ(list_->tail->Value, Value("fixTail"));
  EXPECT_EQ(list_->head->poolflag.load(), 0);
  EXPECT_EQ(list_->RemoveFirst(), nullptr);
  EXPECT_TRUE(list_->List().empty());
  int calls = 0;
  EXPECT_EQ(list_->RangeEx([&](int32_t, const Value&, bool&) { return ++calls > 0; }, nullptr), 0);
  EXPECT_EQ(calls, 0);
}

TEST_F(ListFixture, AppendKeepsOrderAndOwner) {
  Add("a");
  Add("b");
  DLinkNode* c = Add("c");
  EXPECT_EQ(Walk(*list_), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c->poolflag.load(), 1);
  ValueList vals = list_->List();
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_EQ(vals[1], Value("b"));
}

TEST_F(ListFixture, RemoveRefusals) {
  DLinkNode* a = Add("a");
  Add("b");
  auto other = NewDlinklist();
  DLinkNode* foreign = NewDlinknodeFromPool(Value("x"));
  other->Append(foreign);

  EXPECT_FALSE(list_->Remove(list_->head));
  EXPECT_FALSE(list_->Remove(list_->tail));
  EXPECT_FALSE(list_->Remove(foreign));
  EXPECT_TRUE(list_->Remove(a));
  EXPECT_EQ(a->pre, nullptr);
  EXPECT_EQ(a->next, nullptr);
  EXPECT_EQ(a->owner, list_.get());  // removal keeps the owner
  EXPECT_EQ(a->Value, Value("a"));   // ... and the value
  EXPECT_FALSE(list_->Remove(a));    // already removed
  EXPECT_EQ(Walk(*list_), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Walk(*other), (std::vector<std::string>{"x"}));
  a->release2Pool();

  // An empty list refuses even a node whose links look valid.
  auto empty = NewDlinklist();
  EXPECT_FALSE(empty->Remove(foreign));
  EXPECT_EQ(Walk(*other), (std::vector<std::string>{"x"}));
}

TEST_F(ListFixture, RemovingNodeUnderCursorMovesIt) {
  DLinkNode* a = Add("a");
  DLinkNode* b = Add("b");
  list_->FetchNext();
  EXPECT_EQ(list_->cursor, a);
  EXPECT_TRUE(list_->Remove(a));
  EXPECT_EQ(list_->cursor, b);
  EXPECT_TRUE(list_->Remove(b));
  EXPECT_EQ(list_->cursor, list_->tail);
  list_->FetchNext();  // stays on the tail sentinel
  EXPECT_EQ(list_->cursor, list_->tail);
  a->release2Pool();
  b->release2Pool();
}

TEST_F(ListFixture, RemoveFirst) {
  Add("a");
  Add("b");
  DLinkNode* n = list_->RemoveFirst();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Value, Value("a"));
  EXPECT_EQ(n->poolflag.load(), 1);  // not released
  EXPECT_EQ(Walk(*list_), (std::vector<std::string>{"b"}));
  n->release2Pool();
}

TEST_F(ListFixture, RangeExRemovesFlaggedNodes) {
  for (const char* v : {"A", "B", "C"}) Add(v);
  std::vector<std::string> removed;
  int32_t r = list_->RangeEx(
      [](int32_t, const Value& v, bool& rm) {
        rm = v == Value("B");
        return true;
      },
      [&](DLinkNode* n) {
        removed.push_back(n->Value.ToString());
        n->release2Pool();
      });
  EXPECT_EQ(r, 3);
  EXPECT_EQ(removed, (std::vector<std::string>{"B"}));
  EXPECT_EQ(Walk(*list_), (std::vector<std::string>{"A", "C"}));
}

TEST_F(ListFixture, RangeExStopReturnsIndexOfStoppingNode) {
  struct Case {
    int stop_at;
    bool remove_it;
    int32_t want;
    std::vector<std::string> left;
  } cases[] = {
      {0, false, 0, {"A", "B", "C"}},
      {0, true, 0, {"B", "C"}},
      {1, true, 1, {"A", "C"}},
      {2, false, 2, {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    auto l = NewDlinklist();
    for (const char* v : {"A", "B", "C"}) l->Append(NewDlinknodeFromPool(Value(v)));
    std::vector<int32_t> seen;
    int32_t r = l->RangeEx(
        [&](int32_t idx, const Value&, bool& rm) {
          seen.push_back(idx);
          if (idx == c.stop_at) {
            rm = c.remove_it;
            return false;
          }
          return true;
        },
        [](DLinkNode* n) { n->release2Pool(); });
    EXPECT_EQ(r, c.want) << "stop at " << c.stop_at;
    EXPECT_EQ(static_cast<int>(seen.size()), c.stop_at + 1);
    EXPECT_EQ(Walk(*l), c.left);
  }
}

TEST_F(ListFixture, RangeExVisitsNodesAppendedDuringWalk) {
  Add("A");
  Add("B");
  std::vector<std::string> seen;
  int32_t r = list_->RangeEx(
      [&](int32_t, const Value& v, bool& rm) {
        seen.push_back(v.ToString());
        if (v == Value("A")) Add("late");
        rm = v == Value("late");  // the appended node can itself be removed by the walk
        return true;
      },
      [](DLinkNode* n) { n->release2Pool(); });
  EXPECT_EQ(r, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "late"}));
  EXPECT_EQ(Walk(*list_), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ListFixture, RangeExWhereFnRemovesAnotherNode) {
  Add("A");
  DLinkNode* b = Add("B");
  Add("C");
  std::vector<std::string> seen;
  list_->RangeEx(
      [&](int32_t, const Value& v, bool&) {
        seen.push_back(v.ToString());
        if (v == Value("A")) {
          EXPECT_TRUE(list_->Remove(b));
        }
        return true;
      },
      nullptr);
  b->release2Pool();
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(Walk(*list_), (std::vector<std::string>{"A", "C"}));
}

TEST(DlinkPoolTest, ReleaseIsIdempotentAndSentinelsStayOut) {
  DLinkNode* n = NewDlinknodeFromPool(Value("first"));
  EXPECT_EQ(n->poolflag.load(), 1);
  size_t before = GetDlinkPoolStats().free_nodes;
  n->release2Pool();
  EXPECT_EQ(n->poolflag.load(), 2);
  n->release2Pool();
  EXPECT_EQ(GetDlinkPoolStats().free_nodes, before + 1);

  auto l = NewDlinklist();
  l->head->release2Pool();
  l->tail->release2Pool();
  EXPECT_EQ(l->head->poolflag.load(), 0);
  EXPECT_EQ(GetDlinkPoolStats().free_nodes, before + 1);

  // The pool hands the node back out with the new value and poolflag 1.
  DLinkNode* again = NewDlinknodeFromPool(Value(42));
  EXPECT_EQ(again, n);
  EXPECT_EQ(again->poolflag.load(), 1);
  EXPECT_EQ(again->Value, Value(42));
  again->release2Pool();
}

// With the pool full, a released node must still enter it (and an older one leave), so that a
// second release of it finds poolflag 2 instead of freed memory.
TEST(DlinkPoolTest, ReleasedTwiceEntersThePoolOnceAtTheCap) {
  // Empty the pool and fill it to the cap with nodes of this test.
  std::vector<DLinkNode*> taken;
  taken.reserve(kDlinkPoolMaxFree + 1);
  for (size_t i = 0; i < kDlinkPoolMaxFree + 1; i++) taken.push_back(NewDlinknodeFromPool(Value()));
  DLinkNode* last = taken.back();
  taken.pop_back();
  for (DLinkNode* n : taken) n->release2Pool();
  ASSERT_EQ(GetDlinkPoolStats().free_nodes, kDlinkPoolMaxFree);

  last->release2Pool();
  EXPECT_EQ(last->poolflag.load(), 2);
  last->release2Pool();  // reads freed memory if the first release deleted the node
  EXPECT_EQ(GetDlinkPoolStats().free_nodes, kDlinkPoolMaxFree);
  // It lies in the pool once: the next take hands it out, the one after that another node.
  DLinkNode* a = NewDlinknodeFromPool(Value(1));
  DLinkNode* b = NewDlinknodeFromPool(Value(2));
  EXPECT_EQ(a, last);
  EXPECT_NE(b, last);
  a->release2Pool();
  b->release2Pool();
}

TEST(DlinkPoolTest, ReleasedNodeDropsItsPayload) {
  auto payload = std::make_shared<int>(7);
  DLinkNode* n = NewDlinknodeFromPool(Value(payload));
  EXPECT_EQ(payload.use_count(), 2);
  n->release2Pool();
  EXPECT_EQ(payload.use_count(), 1);
}

TEST(DlinkPoolTest, DestroyedListReturnsLinkedNodes) {
  auto payload = std::make_shared<int>(1);
  DlinkPoolStats before = GetDlinkPoolStats();
  {
    auto l = NewDlinklist();
    for (int i = 0; i < 3; i++) l->Append(NewDlinknodeFromPool(Value(payload)));
  }
  // Every node taken (whether reused or newly made) is back in the pool.
  DlinkPoolStats after = GetDlinkPoolStats();
  EXPECT_EQ(after.free_nodes, before.free_nodes + (after.made - before.made));
  EXPECT_EQ(payload.use_count(), 1);
}

// Two threads release the same nodes at once: each node must enter the pool once, so taking
// twice as many nodes afterwards never yields one node twice.
TEST(DlinkPoolTest, ConcurrentDoubleReleaseEntersPoolOnce) {
  for (int round = 0; round < 200; round++) {
    std::vector<DLinkNode*> batch;
    for (int i = 0; i < 16; i++) batch.push_back(NewDlinknodeFromPool(Value(i)));
    auto release_all = [&batch] {
      for (DLinkNode* n : batch) n->release2Pool();
    };
    std::thread a(release_all), b(release_all);
    a.join();
    b.join();
    std::vector<DLinkNode*> taken;
    for (int i = 0; i < 32; i++) taken.push_back(NewDlinknodeFromPool(Value()));
    std::set<DLinkNode*> uniq(taken.begin(), taken.end());
    ASSERT_EQ(uniq.size(), taken.size()) << "round " << round;
    for (DLinkNode* n : taken) n->release2Pool();
  }
}

// Threads taking and releasing at once each keep their node to themselves while they hold it.
TEST(DlinkPoolTest, ConcurrentTakeAndRelease) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      std::vector<DLinkNode*> held;
      for (int i = 0; i < 5000; i++) {
        held.push_back(NewDlinknodeFromPool(Value(t * 100000 + i)));
        if (held.size() == 4) {
          for (size_t k = 0; k < held.size(); k++) {
            EXPECT_EQ(held[k]->Value, Value(t * 100000 + i - 3 + static_cast<int>(k)));
            held[k]->release2Pool();
          }
          held.clear();
        }
      }
      for (DLinkNode* n : held) n->release2Pool();
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace utils
