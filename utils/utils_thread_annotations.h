// Lock rules the compiler checks: macros over clang's thread-safety attributes, and the lock types
// that carry them.
//
// A field that a lock guards says so with GUARDED_BY(mu_) (or PT_GUARDED_BY for what a pointer
// points at); a function that expects the caller to hold a lock says REQUIRES(mu_), one that takes
// the lock itself says EXCLUDES(mu_). A clang build with -Wthread-safety (scripts/thread-safety.sh)
// then refuses code that touches the field without the lock. Under GCC the macros are empty.
//
// The standard mutexes carry no attributes, so guarded state uses the wrappers below:
//
//   utils::Mutex mu_;
//   int n_ GUARDED_BY(mu_) = 0;
//   void Add() EXCLUDES(mu_) { utils::MutexLock l(&mu_); n_++; }
//
// A condition variable waits on a Mutex through utils::CondVar, with the lock held as a MutexLock
// or by the caller under REQUIRES:
//
//   utils::MutexLock l(&mu_);
//   cv_.wait(&mu_, [&]() REQUIRES(mu_) { return n_ > 0; });
//
// A lambda is checked as a function of its own: one that reads guarded fields says REQUIRES.
//
// Adopting it elsewhere: include this header, turn the std::mutex into utils::Mutex, its
// lock_guard/unique_lock into MutexLock and its condition variable into CondVar, then replace
// each "guarded by" comment with GUARDED_BY and build with scripts/thread-safety.sh.
#ifndef UTILS_THREAD_ANNOTATIONS_H_
#define UTILS_THREAD_ANNOTATIONS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define UTILS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define UTILS_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks ("mutex" in the compiler's messages).
#define CAPABILITY(x) UTILS_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY UTILS_THREAD_ANNOTATION(scoped_lockable)
// On a field: read or written only while `x` is held.
#define GUARDED_BY(x) UTILS_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points at is read or written only while `x` is held.
#define PT_GUARDED_BY(x) UTILS_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: the caller holds `...` (exclusively) / at least shared.
#define REQUIRES(...) UTILS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) UTILS_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold `...` (the function takes it).
#define EXCLUDES(...) UTILS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes / releases `...` (no argument: the object itself).
#define ACQUIRE(...) UTILS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) UTILS_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) UTILS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) UTILS_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) UTILS_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns the first argument (then the lock, if not
// the object itself).
#define TRY_ACQUIRE(...) UTILS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it returns the lock `x` (so that callers' REQUIRES can name it).
#define RETURN_CAPABILITY(x) UTILS_THREAD_ANNOTATION(lock_returned(x))
// On a function: tells the analysis that `x` is held here (checked at run time by the caller).
#define ASSERT_CAPABILITY(x) UTILS_THREAD_ANNOTATION(assert_capability(x))
// On a function: not checked. Say why next to it; for code whose locking the analysis cannot
// follow (locks taken in a loop over shards, hand-over-hand).
#define NO_THREAD_SAFETY_ANALYSIS UTILS_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace utils {

// std::mutex with the lock attributes. BasicLockable, so std::condition_variable_any and
// std::unique_lock take it too. Not reentrant.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For code that must reach the standard mutex (a std::condition_variable); the analysis does
  // not follow locks taken through it.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for a scope. unlock() and lock() let go of it and take it again within the scope
// (for a spin or a call that must run unlocked); the destructor releases it only if held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    held_ = false;
    mu_->unlock();
  }
  void lock() ACQUIRE() {
    mu_->lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// std::condition_variable for a Mutex that the caller holds (by a MutexLock or under REQUIRES).
// Every wait releases the mutex while it sleeps and holds it again when it returns, as the
// standard one does. A predicate that reads guarded fields says so: [&]() REQUIRES(mu_) {...}.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

  // The analysis cannot follow the hand-over to the standard wait; the attributes say the
  // caller holds `mu` before and after, which is what the caller's code sees.
  void wait(Mutex* mu) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu->native(), std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  template <class Pred>
  void wait(Mutex* mu, Pred ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu->native(), std::adopt_lock);
    cv_.wait(l, ready);
    l.release();
  }
  // False if `timeout` passed with `ready()` still false.
  template <class Rep, class Period, class Pred>
  bool wait_for(Mutex* mu, const std::chrono::duration<Rep, Period>& timeout, Pred ready) REQUIRES(mu)
      NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu->native(), std::adopt_lock);
    bool ok = cv_.wait_for(l, timeout, ready);
    l.release();
    return ok;
  }
  // Wakes at a notification or at `deadline` (or spuriously); std::cv_status::timeout after the
  // deadline.
  template <class Clock, class Dur>
  std::cv_status wait_until(Mutex* mu, const std::chrono::time_point<Clock, Dur>& deadline) REQUIRES(mu)
      NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu->native(), std::adopt_lock);
    std::cv_status st = cv_.wait_until(l, deadline);
    l.release();
    return st;
  }

 private:
  std::condition_variable cv_;
};

// std::shared_mutex with the lock attributes: one writer or many readers.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex as its only writer for a scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~WriterLock() RELEASE() { mu_->unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds a SharedMutex as one of its readers for a scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->lock_shared(); }
  ~ReaderLock() RELEASE() { mu_->unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mu_;
};

}  // namespace utils

#endif  // UTILS_THREAD_ANNOTATIONS_H_
