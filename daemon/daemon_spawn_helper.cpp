/*
 * Spreads a batch's indices over the calling thread and a fixed set of threads through one atomic
 * counter. Each batch is a reference-counted object published under the mutex with a new
 * generation number; the caller works on it too, then waits for its completion count.
 */
#include "daemon/daemon_spawn_helper.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <exception>
#include <string>

#include "utils/utils_runtime.h"

namespace jobrunner {

// 0 or 1 core gives 0 threads, 2 give 1, 4 or more give 3.
size_t SpawnHelper::ThreadsFor(unsigned cores) { return cores <= 1 ? 0 : std::min<size_t>(cores - 1, 3); }

SpawnHelper::~SpawnHelper() {
  {
    utils::MutexLock l(&mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

utils::Error SpawnHelper::Start(size_t threads) {
  // Made with every signal blocked, which the threads keep, but those a fault raises in the
  // thread itself: blocked, the kernel would end the process without the crash handler's dump.
  sigset_t blocked, old;
  ::sigfillset(&blocked);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) ::sigdelset(&blocked, sig);
  ::pthread_sigmask(SIG_SETMASK, &blocked, &old);
  utils::Error err;
  try {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { helperLoop(); });
  } catch (const std::exception& e) {
    err = utils::Error(std::string("cannot start a spawn helper thread: ") + e.what());
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err) {
    {
      utils::MutexLock l(&mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    // Emptied so that ForEach falls back to its caller and the destructor does not join these
    // threads again.
    threads_.clear();
    utils::MutexLock l(&mu_);
    stopping_ = false;
  }
  return err;
}

void SpawnHelper::Take(Round& round) {
  for (;;) {
    const size_t i = round.next.fetch_add(1);
    if (i >= round.count) return;
    round.work(i);
    // With count 3, only the call whose fetch_add returned 2 wakes the waiting caller.
    if (round.done.fetch_add(1) + 1 == round.count) round.done.notify_all();
  }
}

void SpawnHelper::ForEach(size_t count, const std::function<void(size_t)>& work) {
  if (threads_.empty() || count < 2) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  auto round = std::make_shared<Round>(count, work);
  {
    utils::MutexLock l(&mu_);
    round_ = round;
    generation_++;
  }
  cv_.notify_all();
  Take(*round);
  // The others may still be in the last calls they took.
  for (size_t done = round->done.load(); done < count; done = round->done.load()) round->done.wait(done);
  utils::MutexLock l(&mu_);
  // From here a helper that wakes late sees no round and sleeps on.
  if (round_ == round) round_.reset();
}

void SpawnHelper::helperLoop() {
  utils::NameCurrentThread("spawn-helper");
  uint64_t seen = 0;
  for (;;) {
    std::shared_ptr<Round> round;
    {
      utils::MutexLock l(&mu_);
      cv_.wait(&mu_, [&]() REQUIRES(mu_) { return stopping_ || (round_ != nullptr && generation_ != seen); });
      if (stopping_) return;
      // Without this the helper would take the same finished round again and again while round_ is
      // still set.
      seen = generation_;
      round = round_;
    }
    Take(*round);
  }
}

}  // namespace jobrunner
