// Lock annotations checked at compile time, and the mutex types that carry them.
//
// Under clang the MW_ macros expand to its thread-safety attributes, so that
// `-Wthread-safety` proves that every member marked MW_GUARDED_BY(mu_) is touched only
// with mu_ held and that every function marked MW_REQUIRES(mu_) is called only so; under
// g++ they expand to nothing. scripts/check-thread-safety runs that analysis over src/
// (CI does, right after the first build).
//
// std::mutex carries no annotations, so a guarded member sits beside a mw::Mutex, taken
// with a mw::MutexLock (or, for a std::shared_mutex's readers and writer, a
// mw::SharedMutex with mw::ReaderMutexLock and mw::MutexLock).
//
// Condition variables: a MutexLock has lock() and unlock(), so it is what a
// std::condition_variable_any waits with: `cv.wait(lock, pred)`. The analysis then keeps
// seeing the lock as held across the wait (which is so: the wait takes it again before it
// returns), and the guarded members stay checked before and after it. A predicate is a
// function of its own to the analysis, so it says what it needs:
// `[this]() MW_REQUIRES(mu_) { return !queue_.empty(); }`. (Handing the std::mutex inside
// to a std::unique_lock for a std::condition_variable would hide the lock from the
// analysis in exactly the code that waits.) condition_variable_any costs one more
// internal lock per wait and notify, nothing next to what the waiting threads do.
//
// A helper that releases the lock for a while (an insert, a system call) is marked
// MW_REQUIRES(mu_) and calls mu_.unlock() and mu_.lock() itself; it must hold the lock
// again when it returns, which the analysis checks.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define MW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MW_THREAD_ANNOTATION(x)
#endif

#define MW_CAPABILITY(x) MW_THREAD_ANNOTATION(capability(x))
#define MW_SCOPED_CAPABILITY MW_THREAD_ANNOTATION(scoped_lockable)
#define MW_GUARDED_BY(x) MW_THREAD_ANNOTATION(guarded_by(x))
#define MW_PT_GUARDED_BY(x) MW_THREAD_ANNOTATION(pt_guarded_by(x))
#define MW_REQUIRES(...) MW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MW_REQUIRES_SHARED(...) MW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define MW_ACQUIRE(...) MW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MW_ACQUIRE_SHARED(...) MW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define MW_RELEASE(...) MW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define MW_RELEASE_SHARED(...) MW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define MW_RELEASE_GENERIC(...) MW_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define MW_TRY_ACQUIRE(...) MW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define MW_EXCLUDES(...) MW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define MW_RETURN_CAPABILITY(x) MW_THREAD_ANNOTATION(lock_returned(x))
#define MW_NO_THREAD_SAFETY_ANALYSIS MW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace mw {

// A std::mutex the analysis knows.
class MW_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() MW_ACQUIRE() { mu_.lock(); }
  void unlock() MW_RELEASE() { mu_.unlock(); }
  bool try_lock() MW_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// A std::shared_mutex the analysis knows: exclusive for a MutexLock, shared for a
// ReaderMutexLock.
class MW_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() MW_ACQUIRE() { mu_.lock(); }
  void unlock() MW_RELEASE() { mu_.unlock(); }
  void lock_shared() MW_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() MW_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex (or a SharedMutex exclusively) for its scope. unlock() and lock() let go
// of it for a while and take it again; a condition_variable_any waits with it.
class MW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) MW_ACQUIRE(mu) : mu_(&mu) { mu.lock(); }
  explicit MutexLock(SharedMutex& mu) MW_ACQUIRE(mu) : shared_(&mu) { mu.lock(); }
  ~MutexLock() MW_RELEASE() {
    if (held_) unlockMutex();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() MW_ACQUIRE() {
    if (mu_ != nullptr) {
      mu_->lock();
    } else {
      shared_->lock();
    }
    held_ = true;
  }
  void unlock() MW_RELEASE() {
    held_ = false;
    unlockMutex();
  }

 private:
  void unlockMutex() MW_NO_THREAD_SAFETY_ANALYSIS {
    if (mu_ != nullptr) {
      mu_->unlock();
    } else {
      shared_->unlock();
    }
  }

  Mutex* mu_ = nullptr;
  SharedMutex* shared_ = nullptr;
  bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class MW_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) MW_ACQUIRE_SHARED(mu) : mu_(mu) { mu.lock_shared(); }
  ~ReaderMutexLock() MW_RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace mw
