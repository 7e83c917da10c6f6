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

// The two roles, each naming its capability for roleLock. The analysis can't see through a
// template argument that is the capability itself (it reports "cannot resolve lock expression"),
// but it does follow a call to a function that states the capability it returns.
struct engineRole {
  static base::Capability& held() RETURN_CAPABILITY(theEngine) { return theEngine; }
};
struct coachRole {
  static base::Capability& held() RETURN_CAPABILITY(theCoach) { return theCoach; }
};

// Holds the given mutex, and so its role's capability, for its scope.
template <class Role>
class SCOPED_CAPABILITY roleLock {
 public:
  explicit roleLock(base::Mutex& mu) ACQUIRE(Role::held()) NO_THREAD_SAFETY_ANALYSIS : mu_(mu) {
    mu_.Lock();
  }
  ~roleLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }
  roleLock(const roleLock&) = delete;
  roleLock& operator=(const roleLock&) = delete;

 private:
  base::Mutex& mu_;
};

// Holds an App's engineMu (and so theEngine) for its scope.
using engineLock = roleLock<engineRole>;
// Holds an App's coach.mu (and so theCoach) for its scope.
using coachLock = roleLock<coachRole>;

}  // namespace ostrel::desktop::detail
