// The names under which clang's thread-safety analysis knows the App's engine and coach locks,
// and the only ways those two mutexes are taken.
#pragma once

#include "internal/base/mutex.h"

namespace ostrel::desktop::detail {

// The names under which the analysis knows an App's engineMu and coach.mu. It names a lock by the
// expression that reaches it, and the fields these mutexes guard lie in the accounts too, which
// can't reach their App's mutex; so every such field, the App's and the accounts', is guarded by
// one of these capabilities, and engineLock and coachLock, the only ways the two mutexes are
// taken, take the capability with the App's mutex. The analysis can't tell one App's from
// another's: the program makes one App, and no code works on one App's accounts under another's
// lock.
inline base::Capability theEngine;
inline base::Capability theCoach ACQUIRED_AFTER(theEngine);

// Holds an App's engineMu (and so theEngine) for its scope.
class SCOPED_CAPABILITY engineLock {
 public:
  explicit engineLock(base::Mutex& engineMu) ACQUIRE(theEngine) NO_THREAD_SAFETY_ANALYSIS
      : mu_(engineMu) {
    mu_.Lock();
  }
  ~engineLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }
  engineLock(const engineLock&) = delete;
  engineLock& operator=(const engineLock&) = delete;

 private:
  base::Mutex& mu_;
};

// Holds an App's coach.mu (and so theCoach) for its scope.
class SCOPED_CAPABILITY coachLock {
 public:
  explicit coachLock(base::Mutex& coachMu) ACQUIRE(theCoach) NO_THREAD_SAFETY_ANALYSIS
      : mu_(coachMu) {
    mu_.Lock();
  }
  ~coachLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }
  coachLock(const coachLock&) = delete;
  coachLock& operator=(const coachLock&) = delete;

 private:
  base::Mutex& mu_;
};

}  // namespace ostrel::desktop::detail
