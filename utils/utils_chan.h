// Small blocking primitives shared by the wheel, the executor, the task pool and the patrol task:
//
//   Chan<T>    a blocking queue with a capacity. Capacity 0 is a hand-off: Send returns only
//              once a receiver has taken the message. Capacity N is bounded: Send waits while N
//              messages wait to be taken.
//   Ticker     a periodic tick source whose untaken ticks do not pile up. It has no thread of its
//              own: a receiver asks Chan::ReceiveOrTick for "a message or a tick, whichever comes
//              first", and the tick is read off the clock inside that call.
//   WaitGroup  a counter that threads can wait on until it drops to zero (completion signals,
//              counts of running loops or workers).
//
// Example, a loop that serves commands and ticks every 100 ms:
//
//   Chan<ValueList> cmds(128);
//   Ticker ticker(100 * Millisecond);
//   for (;;) {
//     RecvResult<ValueList> r = cmds.ReceiveOrTick(ticker);
//     if (r.status == RecvStatus::kTick) OnTick();
//     else if (r.status == RecvStatus::kMessage) OnCommand(*r.message);
//     else break;  // kClosed
//   }
//
// Every operation of all three classes may be called from any thread.
#ifndef UTILS_CHAN_H_
#define UTILS_CHAN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "utils/utils_thread_annotations.h"
#include "utils/utils_time.h"

namespace utils {

// A periodic tick source. Ticks fall on the grid start + k * period (k = 1, 2, ...), where start
// is the moment the Ticker was made, on the monotonic clock. At most one tick is pending: a
// receiver that comes late gets a single tick, and the next tick after it falls on the next grid
// point, so a slow receiver is never flooded with a backlog of ticks.
//
// One receiver at a time should take ticks (the loop that owns the ticker); Stop may be called
// from any thread.
class Ticker {
 public:
  // A period of zero or less is raised to one millisecond.
  explicit Ticker(Duration period);
  // For tests: a ticker whose grid starts at `start_nanos` on the monotonic clock.
  Ticker(Duration period, int64_t start_nanos);

  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Duration period() const { return Duration(period_); }

  // No tick is delivered after Stop returns.
  void Stop() { stopped_.store(true); }
  bool Stopped() const { return stopped_.load(); }

  // The monotonic time of the pending or next tick, in nanoseconds.
  int64_t NextTickNanos() const { return next_.load(); }

  // If a tick is pending at monotonic time `now_nanos` (and the ticker is not stopped), takes it
  // and returns true; the next tick is then the first grid point after `now_nanos`. Otherwise
  // returns false and changes nothing.
  bool TakeDue(int64_t now_nanos);

  // The monotonic clock in nanoseconds, the time base of every Ticker.
  static int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  const int64_t period_;
  const int64_t start_;
  std::atomic<int64_t> next_;
  std::atomic<bool> stopped_{false};
};

enum class RecvStatus {
  kMessage,  // a message was taken
  kTick,     // the ticker's pending tick was taken
  kClosed,   // the channel is closed and holds no more messages
  kTimeout,  // ReceiveFor's time ran out
};

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::kClosed;
  std::optional<T> message;  // set for kMessage only
};

// A blocking queue of T with a fixed capacity (see the top of this file).
//
// A thread about to block (a receiver finding no message, a hand-off sender whose message is not
// taken yet) first waits up to about 20 microseconds without sleeping, yielding its core after
// a few rounds; only then does it sleep on a condition variable.
//
// Closing: after Close, Send fails at once (returns false) and senders blocked in Send return
// false; their messages are withdrawn. Messages already accepted by a bounded channel can still
// be received; once none is left, receives report kClosed (or nullopt). A hand-off channel holds
// no accepted messages, so its receivers see kClosed at once.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}

  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t capacity() const { return cap_; }

  // Capacity 0: queues `msg` and waits until a receiver has taken it. Capacity N: waits while N
  // messages are waiting, then queues `msg` and returns. Returns false, with the message not
  // delivered, when the channel is or becomes closed before that.
  bool Send(T msg);

  // Waits for a message and takes it; nullopt once the channel is closed and empty.
  std::optional<T> Receive();

  // Takes a message if one is waiting; nullopt otherwise (also when closed).
  std::optional<T> TryReceive();

  // Like Receive, but gives up after `timeout` with kTimeout.
  RecvResult<T> ReceiveFor(Duration timeout);

  // Like ReceiveFor, but gives up at `deadline` on the monotonic clock with kTimeout, and first
  // spins briefly as Receive does; no deadline waits for a message as long as it takes.
  RecvResult<T> ReceiveUntil(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Waits until a message is waiting or `ticker` has a pending tick, and takes one of them: the
  // tick when both are ready, so a stream of messages cannot hold the ticks back. A stopped
  // ticker never ticks; then this is Receive. kClosed once the channel is closed and empty.
  RecvResult<T> ReceiveOrTick(Ticker& ticker);

  // Closes the channel and wakes every waiting sender and receiver. Idempotent.
  void Close();
  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return closed_;
  }

  // Messages waiting to be taken (for a hand-off channel: senders waiting for a receiver).
  size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return buf_.size();
  }

 private:
  // Takes the front message. Requires buf_ not empty.
  T PopLocked() REQUIRES(mu_);

  // Waits briefly without sleeping until `ready()` holds; false if it did not in time. A hand-off
  // costs two thread wake-ups when both sides sleep; when the other side answers within a few
  // microseconds (a busy loop taking commands), spinning first saves both.
  template <class Pred>
  static bool SpinUntil(Pred ready);

  // Copies of buf_.size(), taken_ and closed_ for SpinUntil, which reads them without the lock.
  // Written under mu_; every decision is taken again under mu_ after the spin.
  void PublishLocked() REQUIRES(mu_) {
    size_a_.store(buf_.size(), std::memory_order_release);
    taken_a_.store(taken_, std::memory_order_release);
    closed_a_.store(closed_, std::memory_order_release);
  }

  const size_t cap_;
  std::atomic<size_t> size_a_{0};
  std::atomic<uint64_t> taken_a_{0};
  std::atomic<bool> closed_a_{false};
  mutable Mutex mu_;
  CondVar recv_cv_;  // messages arrived, or closed
  CondVar send_cv_;  // a message was taken, or closed
  std::deque<T> buf_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Hand-off bookkeeping: the sequence numbers of sent and taken messages, and the taken count
  // at the moment of closing (messages numbered from there on were withdrawn).
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  uint64_t closed_taken_ GUARDED_BY(mu_) = 0;
  int recv_waiting_ GUARDED_BY(mu_) = 0;
  int send_waiting_ GUARDED_BY(mu_) = 0;
};

// A counter that threads wait on until it is zero: Add before starting work, Done when it ends,
// Wait to block until every started piece has ended.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds `n` (may be negative) to the counter; wakes the waiters when it reaches zero or below.
  void Add(int64_t n);
  void Done() { Add(-1); }
  // Blocks until the counter is zero or below.
  void Wait();
  // Like Wait, but gives up after `timeout`; true when the counter reached zero.
  bool WaitFor(Duration timeout);
  int64_t Count() const { return count_.load(); }

 private:
  Mutex mu_;
  CondVar cv_;
  std::atomic<int64_t> count_{0};  // changed under mu_, read without it
};

// ---- Chan implementation ----

template <class T>
template <class Pred>
bool Chan<T>::SpinUntil(Pred ready) {
  constexpr int64_t kSpinNanos = 20 * 1000;
  int64_t deadline = 0;
  for (int i = 0;; i++) {
    if (ready()) return true;
    if (i < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    // Past the first few rounds, give the core away: the other side may be waiting for it.
    int64_t now = Ticker::SteadyNanos();
    if (deadline == 0) deadline = now + kSpinNanos;
    if (now >= deadline) return false;
    std::this_thread::yield();
  }
}

template <class T>
T Chan<T>::PopLocked() {
  T m = std::move(buf_.front());
  buf_.pop_front();
  taken_++;
  PublishLocked();
  if (send_waiting_ > 0) {
    // Hand-off senders each wait for their own message, so all of them must look.
    if (cap_ == 0) {
      send_cv_.notify_all();
    } else {
      send_cv_.notify_one();
    }
  }
  return m;
}

template <class T>
bool Chan<T>::Send(T msg) {
  MutexLock lock(&mu_);
  if (cap_ == 0) {
    if (closed_) return false;
    uint64_t seq = sent_++;
    buf_.push_back(std::move(msg));
    PublishLocked();
    if (recv_waiting_ > 0) recv_cv_.notify_one();
    if (taken_ <= seq) {
      lock.unlock();
      SpinUntil([&] { return taken_a_.load(std::memory_order_acquire) > seq || closed_a_.load(); });
      lock.lock();
    }
    send_waiting_++;
    send_cv_.wait(&mu_, [&]() REQUIRES(mu_) { return taken_ > seq || closed_; });
    send_waiting_--;
    // Taken before the close, or withdrawn by it (the taken count stops growing at a close).
    return seq < taken_;
  }
  send_waiting_++;
  send_cv_.wait(&mu_, [&]() REQUIRES(mu_) { return buf_.size() < cap_ || closed_; });
  send_waiting_--;
  if (closed_) return false;
  sent_++;
  buf_.push_back(std::move(msg));
  PublishLocked();
  if (recv_waiting_ > 0) recv_cv_.notify_one();
  return true;
}

template <class T>
std::optional<T> Chan<T>::Receive() {
  MutexLock lock(&mu_);
  if (buf_.empty() && !closed_) {
    lock.unlock();
    SpinUntil([&] { return size_a_.load(std::memory_order_acquire) > 0 || closed_a_.load(); });
    lock.lock();
  }
  recv_waiting_++;
  recv_cv_.wait(&mu_, [&]() REQUIRES(mu_) { return !buf_.empty() || closed_; });
  recv_waiting_--;
  if (buf_.empty()) return std::nullopt;
  return PopLocked();
}

template <class T>
std::optional<T> Chan<T>::TryReceive() {
  MutexLock lock(&mu_);
  if (buf_.empty()) return std::nullopt;
  return PopLocked();
}

template <class T>
RecvResult<T> Chan<T>::ReceiveFor(Duration timeout) {
  MutexLock lock(&mu_);
  recv_waiting_++;
  bool ready = recv_cv_.wait_for(&mu_, std::chrono::nanoseconds(timeout.count()),
                                 [&]() REQUIRES(mu_) { return !buf_.empty() || closed_; });
  recv_waiting_--;
  RecvResult<T> r;
  if (!buf_.empty()) {
    r.status = RecvStatus::kMessage;
    r.message = PopLocked();
  } else {
    r.status = ready ? RecvStatus::kClosed : RecvStatus::kTimeout;
  }
  return r;
}

template <class T>
RecvResult<T> Chan<T>::ReceiveUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
  MutexLock lock(&mu_);
  if (buf_.empty() && !closed_) {
    // A hand-off sender is answered within microseconds when it arrives during the spin.
    lock.unlock();
    SpinUntil([&] { return size_a_.load(std::memory_order_acquire) > 0 || closed_a_.load(); });
    lock.lock();
  }
  recv_waiting_++;
  bool ready = true;
  if (deadline.has_value()) {
    while (buf_.empty() && !closed_) {
      if (recv_cv_.wait_until(&mu_, *deadline) == std::cv_status::timeout) {
        ready = !buf_.empty() || closed_;
        break;
      }
    }
  } else {
    recv_cv_.wait(&mu_, [&]() REQUIRES(mu_) { return !buf_.empty() || closed_; });
  }
  recv_waiting_--;
  RecvResult<T> r;
  if (!buf_.empty()) {
    r.status = RecvStatus::kMessage;
    r.message = PopLocked();
  } else {
    r.status = ready ? RecvStatus::kClosed : RecvStatus::kTimeout;
  }
  return r;
}

template <class T>
RecvResult<T> Chan<T>::ReceiveOrTick(Ticker& ticker) {
  MutexLock lock(&mu_);
  RecvResult<T> r;
  bool spun = false;
  for (;;) {
    if (!ticker.Stopped() && ticker.TakeDue(Ticker::SteadyNanos())) {
      r.status = RecvStatus::kTick;
      return r;
    }
    if (!buf_.empty()) {
      r.status = RecvStatus::kMessage;
      r.message = PopLocked();
      return r;
    }
    if (closed_) {
      r.status = RecvStatus::kClosed;
      return r;
    }
    if (!spun) {
      spun = true;
      lock.unlock();
      SpinUntil([&] { return size_a_.load(std::memory_order_acquire) > 0 || closed_a_.load(); });
      lock.lock();
      continue;
    }
    recv_waiting_++;
    if (ticker.Stopped()) {
      recv_cv_.wait(&mu_);
    } else {
      std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(ticker.NextTickNanos())};
      recv_cv_.wait_until(&mu_, deadline);
    }
    recv_waiting_--;
  }
}

template <class T>
void Chan<T>::Close() {
  MutexLock lock(&mu_);
  if (closed_) return;
  closed_ = true;
  closed_taken_ = taken_;
  // Messages of hand-off senders still waiting are withdrawn: their Send reports failure.
  if (cap_ == 0) buf_.clear();
  PublishLocked();
  recv_cv_.notify_all();
  send_cv_.notify_all();
}

}  // namespace utils

#endif  // UTILS_CHAN_H_
