// Test access to a time wheel's private loop steps and state.
//
// Tests write TimeWheelTestPeer(tw).catchUp() where the wheel's loop would call catchUp; the peer
// holds a plain pointer and must not outlive the wheel. Loop thread only, like the steps and
// state it reaches: on the loop's thread (inside RunOnLoop), or on a wheel whose loop is not
// running (driven step by step by the test); debug builds check that.
#ifndef TESTS_HELPERS_TIMEWHEEL_TEST_PEER_H_
#define TESTS_HELPERS_TIMEWHEEL_TEST_PEER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "utils/utils_timewheel.h"

namespace utils {

class TimeWheelTestPeer {
 public:
  explicit TimeWheelTestPeer(TimeWheel* tw) : tw_(tw) {}
  explicit TimeWheelTestPeer(const std::shared_ptr<TimeWheel>& tw) : tw_(tw.get()) {}

  // ---- State ----
  uint16_t slotNum() const { return tw_->slotNum; }
  uint16_t slotIdx() const { return tw_->slotIdx; }
  const std::vector<std::unique_ptr<DLinklist>>& slots() const { return tw_->slots; }
  // A test that drives the wheel step by step sets it to 1, so that repeating tasks re-arm.
  std::atomic<uint8_t>& activeflag() { return tw_->activeflag; }
  // Any thread.
  uint32_t handlecnt() const { return tw_->handlecnt.load(); }

  // ---- The loop's steps (the caller stands in for the loop) ----
  void catchUp() { tw_->catchUp(); }
  int64_t nextDueTicks() { return tw_->nextDueTicks(); }
  Time tickMoment() const {
    tw_->assertOnLoop();
    return tw_->tickMoment();
  }

 private:
  TimeWheel* tw_;
};

}  // namespace utils

#endif  // TESTS_HELPERS_TIMEWHEEL_TEST_PEER_H_
