// SpawnHelper: the launches of one batch started on more than one thread at once.
//
// posix_spawn holds its caller until the child has called exec, and most of a launch's time is
// that wait; a burst of launches due in the same second therefore goes no faster than one exec
// after the other on one thread, however many cores stand idle. The helper threads take launches
// of the same batch while the supervisor's thread takes its own, each picking the next one not
// yet taken, so a burst starts in about the time of the longest share.
//
// The helpers sleep without a timeout between batches (an idle daemon pays nothing for them) and
// keep every signal blocked but those a fault of their own raises (SIGSEGV and the like), which
// must reach the crash handler.
//
// Thread safety: ForEach belongs to one thread at a time (the supervisor's); the helpers are the
// helper's own.
#ifndef DAEMON_DAEMON_SPAWN_HELPER_H_
#define DAEMON_DAEMON_SPAWN_HELPER_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "utils/utils_error.h"
#include "utils/utils_thread_annotations.h"

namespace jobrunner {

class SpawnHelper {
 public:
  // A helper with no threads: ForEach runs everything on its caller.
  SpawnHelper() = default;
  // Ends and joins the helper threads.
  ~SpawnHelper();
  SpawnHelper(const SpawnHelper&) = delete;
  SpawnHelper& operator=(const SpawnHelper&) = delete;

  // Starts `threads` helper threads (none for 0). Once, before the first ForEach. Fails, with
  // the threads that did start ended again, when a thread cannot be made.
  utils::Error Start(size_t threads);

  // Calls `work(i)` once for each i in [0, count), on the calling thread and on the helpers
  // together, each taking the lowest index not yet taken; returns once every call has returned.
  // `work` must not throw, and calls for different indices must not touch the same data.
  void ForEach(size_t count, const std::function<void(size_t)>& work) EXCLUDES(mu_);

  // The helper threads for a machine with `cores` processors: one fewer than the cores, at most
  // three (a burst's launches wait mostly on exec, which more threads share no better).
  static size_t ThreadsFor(unsigned cores);

 private:
  // One ForEach: what the helpers need to take part. Kept alive by whoever holds it, so a helper
  // that wakes after the batch is done finds nothing left to take and touches nothing else.
  struct Round {
    Round(size_t n, const std::function<void(size_t)>& w) : count(n), work(w) {}
    const size_t count;
    const std::function<void(size_t)> work;  // called only for an index taken before all were done
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
  };
  // Takes indices of `round` and runs them until none is left.
  static void Take(Round& round);
  void helperLoop() EXCLUDES(mu_);

  std::vector<std::thread> threads_;
  utils::Mutex mu_;
  utils::CondVar cv_;
  std::shared_ptr<Round> round_ GUARDED_BY(mu_);  // the batch under way, if any
  uint64_t generation_ GUARDED_BY(mu_) = 0;       // counts the batches handed out
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace jobrunner

#endif  // DAEMON_DAEMON_SPAWN_HELPER_H_
