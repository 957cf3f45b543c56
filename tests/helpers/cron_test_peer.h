// Test access to a Cron's test seam.
//
// The peer holds a plain pointer and must not outlive the Cron. Any thread, under the rule of the
// seam it reaches (see utils/utils_cron.h).
#ifndef TESTS_HELPERS_CRON_TEST_PEER_H_
#define TESTS_HELPERS_CRON_TEST_PEER_H_

#include <functional>
#include <memory>

#include "utils/utils_cron.h"

namespace utils {

class CronTestPeer {
 public:
  explicit CronTestPeer(Cron* c) : c_(c) {}
  explicit CronTestPeer(const std::shared_ptr<Cron>& c) : c_(c.get()) {}

  // Called with a firing's record right before it is posted to the executor, on the posting
  // thread. Set before the first firing.
  std::function<void(const std::shared_ptr<TWTaskRec>&)>& testBeforePost() { return c_->testBeforePost; }

 private:
  Cron* c_;
};

}  // namespace utils

#endif  // TESTS_HELPERS_CRON_TEST_PEER_H_
