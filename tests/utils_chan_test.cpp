#include "utils/utils_chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/helpers/test_support.h"

namespace utils {
namespace {

using std::chrono::milliseconds;

// Up to 30 s, for the sanitizer builds on a loaded machine.
template <class F>
bool Eventually(F cond) {
  return test_support::WaitUntil(cond);
}

TEST(TickerTest, PendingTickDoesNotPileUp) {
  Ticker t(Duration(100), 0);
  struct Step {
    int64_t now;
    bool want_tick;
    int64_t want_next;
  } steps[] = {
      {50, false, 100},   // before the first grid point
      {100, true, 200},   // exactly on it
      {150, false, 200},  // taken already
      {450, true, 500},   // late: one tick for 200, 300 and 400, then the next grid point
      {450, false, 500},
      {499, false, 500},
      {1000, true, 1100},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(t.TakeDue(s.now), s.want_tick) << "now " << s.now;
    EXPECT_EQ(t.NextTickNanos(), s.want_next) << "now " << s.now;
  }
  t.Stop();
  EXPECT_FALSE(t.TakeDue(1 << 30));
}

TEST(TickerTest, NonPositivePeriodIsRaised) {
  EXPECT_EQ(Ticker(Duration(0), 0).period(), Millisecond);
  EXPECT_EQ(Ticker(-Second, 0).period(), Millisecond);
  EXPECT_EQ(Ticker(Millisecond * 200, 0).period(), Millisecond * 200);
}

TEST(ChanTest, HandOffSendWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::atomic<bool> ok{false};
  std::thread sender([&] {
    ok = ch.Send(7);
    sent = true;
  });
  ASSERT_TRUE(Eventually([&] { return ch.Size() == 1; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(sent.load()) << "a hand-off send returned before anyone received";
  std::optional<int> got = ch.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  sender.join();
  EXPECT_TRUE(ok.load());
}

TEST(ChanTest, BoundedSendWaitsWhileFull) {
  Chan<std::string> ch(2);
  EXPECT_TRUE(ch.Send("a"));
  EXPECT_TRUE(ch.Send("b"));
  EXPECT_EQ(ch.Size(), 2u);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send("c"));
    sent = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(sent.load()) << "a send into a full channel returned";
  EXPECT_EQ(ch.Receive(), "a");
  ASSERT_TRUE(Eventually([&] { return sent.load(); }));
  sender.join();
  EXPECT_EQ(ch.Receive(), "b");
  EXPECT_EQ(ch.TryReceive(), "c");
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChanTest, CloseWakesWaitersAndRefusesSends) {
  {
    // A receiver blocked on an empty channel wakes at the close.
    Chan<int> ch(0);
    std::thread receiver([&] { EXPECT_EQ(ch.Receive(), std::nullopt); });
    std::this_thread::sleep_for(milliseconds(20));
    ch.Close();
    receiver.join();
    EXPECT_FALSE(ch.Send(2));
    EXPECT_EQ(ch.ReceiveFor(Millisecond).status, RecvStatus::kClosed);
  }
  {
    // A hand-off sender that nobody serves is withdrawn by the close.
    Chan<int> ch(0);
    std::atomic<int> send_result{-1};
    std::thread sender([&] { send_result = ch.Send(1) ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return ch.Size() == 1; }));
    ch.Close();
    sender.join();
    EXPECT_EQ(send_result.load(), 0);
    EXPECT_EQ(ch.Receive(), std::nullopt);
  }
  {
    // A bounded channel still delivers what it accepted before the close.
    Chan<int> ch(4);
    EXPECT_TRUE(ch.Send(1));
    EXPECT_TRUE(ch.Send(2));
    ch.Close();
    EXPECT_FALSE(ch.Send(3));
    EXPECT_EQ(ch.Receive(), 1);
    EXPECT_EQ(ch.ReceiveFor(Second).message, 2);
    EXPECT_EQ(ch.Receive(), std::nullopt);
  }
}

TEST(ChanTest, ReceiveForTimesOut) {
  Chan<int> ch(1);
  RecvResult<int> r = ch.ReceiveFor(Millisecond * 20);
  EXPECT_EQ(r.status, RecvStatus::kTimeout);
  EXPECT_FALSE(r.message.has_value());
  ch.Send(5);
  r = ch.ReceiveFor(Millisecond * 20);
  EXPECT_EQ(r.status, RecvStatus::kMessage);
  EXPECT_EQ(r.message, 5);
}

// Several hand-off senders at once: every message is delivered exactly once, in each sender's
// order.
TEST(ChanTest, ManyHandOffSenders) {
  Chan<int> ch(0);
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; i++) EXPECT_TRUE(ch.Send(s * kEach + i));
    });
  }
  std::vector<int> last(kSenders, -1);
  std::set<int> seen;
  for (int i = 0; i < kSenders * kEach; i++) {
    std::optional<int> m = ch.Receive();
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(seen.insert(*m).second);
    int s = *m / kEach;
    EXPECT_GT(*m, last[s]);
    last[s] = *m;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChanTest, ReceiveOrTickDeliversBoth) {
  Chan<int> ch(8);
  Ticker ticker(Millisecond * 20);
  // A late receiver gets one tick, not a backlog: the next tick lies after the moment it asked.
  std::this_thread::sleep_for(milliseconds(110));
  const int64_t asked = Ticker::SteadyNanos();
  EXPECT_EQ(ch.ReceiveOrTick(ticker).status, RecvStatus::kTick);
  EXPECT_GT(ticker.NextTickNanos(), asked);

  // Messages arrive while waiting for the next tick.
  std::thread sender([&] { ch.Send(42); });
  int ticks = 0;
  bool got_message = false;
  while (!got_message) {
    RecvResult<int> r = ch.ReceiveOrTick(ticker);
    if (r.status == RecvStatus::kTick) {
      ticks++;
    } else {
      ASSERT_EQ(r.status, RecvStatus::kMessage);
      EXPECT_EQ(r.message, 42);
      got_message = true;
    }
  }
  sender.join();

  // The ticker keeps ticking, and never faster than its period: over any stretch of time a 20 ms
  // ticker gives at most one tick per period plus one. (How many it gives on a loaded machine is
  // the scheduler's business, so the test waits for three instead of counting over a window.)
  int64_t start = Ticker::SteadyNanos();
  ticks = 0;
  while (ticks < 3 && Ticker::SteadyNanos() - start < int64_t{30} * 1000 * 1000 * 1000) {
    if (ch.ReceiveOrTick(ticker).status == RecvStatus::kTick) ticks++;
  }
  const int64_t elapsed = Ticker::SteadyNanos() - start;
  EXPECT_EQ(ticks, 3);
  EXPECT_LE(ticks, elapsed / (20 * 1000 * 1000) + 1);

  // A stopped ticker never ticks; closing ends the wait.
  ticker.Stop();
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(60));
    ch.Close();
  });
  EXPECT_EQ(ch.ReceiveOrTick(ticker).status, RecvStatus::kClosed);
  closer.join();
}

TEST(WaitGroupTest, WaitUntilZero) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(Millisecond));  // zero from the start
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(Millisecond * 20));
  std::thread a([&] { wg.Done(); });
  std::thread b([&] { wg.Done(); });
  wg.Wait();
  EXPECT_EQ(wg.Count(), 0);
  a.join();
  b.join();
}

}  // namespace
}  // namespace utils
