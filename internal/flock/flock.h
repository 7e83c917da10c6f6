// Inter-process lock files. A guarded file is protected by a sibling lock file (its name with
// ".lock" appended) held with an exclusive whole-file flock(2). Every Lock opens its own
// descriptor, so the lock excludes other processes and other threads of this process alike.
// Lock files are empty, never written and never deleted.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace ostrel::flock {

// A held lock. Releasing it (by Release, or when it is destroyed) unlocks and closes the lock
// file. Move-only; a moved-from or released value holds nothing.
class Unlock {
 public:
  Unlock() = default;
  Unlock(Unlock&& other) noexcept = default;
  Unlock& operator=(Unlock&& other) noexcept;
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;
  ~Unlock() { Release(); }

  // Releases the lock; does nothing when none is held.
  void Release();
  bool Held() const { return bool(fd_); }

 private:
  friend base::Result<Unlock> Lock(const std::string& path);
  explicit Unlock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Takes the exclusive lock on the file at path (callers pass the guarded file's path + ".lock"),
// creating the file (0600) and its folder (0700) when missing, and waits without a time limit
// until the lock is granted.
base::Result<Unlock> Lock(const std::string& path);

}  // namespace ostrel::flock
