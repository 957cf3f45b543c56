#include "daemon/daemon_spawn_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace jobrunner {
namespace {

// Every index is worked once, and ForEach returns only after every call has: for any number of
// helper threads and of items, and over many rounds in a row (a helper that wakes after a round
// is done must take nothing from it or from the next).
TEST(SpawnHelperTest, EveryIndexOnceBeforeForEachReturns) {
  for (size_t threads : {0u, 1u, 3u}) {
    SpawnHelper helper;
    ASSERT_FALSE(helper.Start(threads));
    for (size_t count : {0u, 1u, 2u, 7u, 1000u}) {
      for (int round = 0; round < 50; ++round) {
        auto runs = std::make_unique<std::atomic<int>[]>(count);
        helper.ForEach(count, [&](size_t i) {
          if (i % 97 == 3) std::this_thread::sleep_for(std::chrono::microseconds(50));
          runs[i].fetch_add(1);
        });
        for (size_t i = 0; i < count; ++i) {
          ASSERT_EQ(runs[i].load(), 1) << threads << " threads, " << count << " items, round " << round << ", index " << i;
        }
      }
    }
  }
}

// With a helper thread, the items of one batch are worked on two threads at once: the first item
// waits until another thread has worked one. Without helpers the caller works every item.
TEST(SpawnHelperTest, ItemsAreSharedWithTheHelpers) {
  SpawnHelper helper;
  ASSERT_FALSE(helper.Start(1));
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  std::atomic<bool> waited_in_vain{false};
  helper.ForEach(4, [&](size_t i) {
    if (std::this_thread::get_id() != caller) elsewhere.store(true);
    if (i != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!elsewhere.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        waited_in_vain.store(true);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(elsewhere.load());
  EXPECT_FALSE(waited_in_vain.load());

  SpawnHelper alone;
  ASSERT_FALSE(alone.Start(0));
  bool all_here = true;
  alone.ForEach(10, [&](size_t) { all_here = all_here && std::this_thread::get_id() == caller; });
  EXPECT_TRUE(all_here);
}

TEST(SpawnHelperTest, ThreadsForTheMachine) {
  const struct {
    unsigned cores;
    size_t threads;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {4, 3}, {64, 3}};
  for (const auto& c : cases) EXPECT_EQ(SpawnHelper::ThreadsFor(c.cores), c.threads) << c.cores;
}

}  // namespace
}  // namespace jobrunner
