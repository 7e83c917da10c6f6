// A mutex whose lock rules the compiler checks. clang's thread-safety analysis
// (-Wthread-safety) reads the attributes below: a field marked GUARDED_BY(mu) may be read or
// written only with mu held, a function marked REQUIRES(mu) may be called only with mu held, one
// marked EXCLUDES(mu) only without it, and ACQUIRED_AFTER(a) on a mutex states that it is taken
// after a, never before (the analysis checks that order only with -Wthread-safety-beta). With
// g++ the attributes expand to nothing and Mutex is a plain std::mutex.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bump() EXCLUDES(mu_) { base::MutexLock l(mu_); ++count_; }
//
// MutexLock holds a Mutex for its scope; UniqueLock may also release it early and take it again,
// and CondVar waits with one. A wait's condition is tested by the caller, in a loop, with the
// lock held (so the analysis sees each guarded read under its lock):
//
//   base::UniqueLock l(mu_);
//   while (!ready_) cv_.Wait(l);
// The analysis works on names as written: a capability reached through two different expressions
// (a.mu and b->mu) counts as two. Capability, below, is a name for such a rule that has no lock
// of its own (a role that a thread takes with some Mutex); it costs nothing at run time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define OSTREL_TSA(x) __attribute__((x))
#else
#define OSTREL_TSA(x)
#endif

#define CAPABILITY(x) OSTREL_TSA(capability(x))
#define SCOPED_CAPABILITY OSTREL_TSA(scoped_lockable)
#define GUARDED_BY(x) OSTREL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) OSTREL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) OSTREL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OSTREL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) OSTREL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) OSTREL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OSTREL_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OSTREL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) OSTREL_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) OSTREL_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) OSTREL_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS OSTREL_TSA(no_thread_safety_analysis)

namespace ostrel::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // The same under the standard names, so that std::lock_guard and std::unique_lock take it too
  // (tests do). The analysis does not see those as holding it: code it checks uses MutexLock.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// A rule with no lock of its own (see the top of this file): Acquire and Release only tell the
// analysis; they do nothing at run time.
class CAPABILITY("role") Capability {
 public:
  void Acquire() const ACQUIRE() {}
  void Release() const RELEASE() {}
  // Tells the analysis that the calling thread holds it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
};

// Holds the mutex from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A MutexLock that may be released before the end of its scope and taken again.
class CondVar;

class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~UniqueLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for Mutex. Each wait releases the lock (which must be held) while it
// sleeps and holds it again when it returns; it may also return without a notification, so the
// caller tests its condition again.
class CondVar {
 public:
  void Wait(UniqueLock& l) { cv_.wait(l.mu_); }
  // False once the deadline has passed (the lock is held again either way).
  template <class Clock, class Duration>
  bool WaitUntil(UniqueLock& l, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(l.mu_, deadline) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace ostrel::base
