#include "internal/flock/flock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

#include "internal/base/file.h"

namespace ostrel::flock {

Unlock& Unlock::operator=(Unlock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void Unlock::Release() {
  if (!fd_) return;
  // Closing the last descriptor of the open file releases the lock too; unlocking first makes
  // the release independent of any descriptor a forked child may still share.
  while (::flock(fd_.get(), LOCK_UN) != 0 && errno == EINTR) {
  }
  fd_.reset();
}

base::Result<Unlock> Lock(const std::string& path) {
  OSTREL_RETURN_IF_ERROR(base::MakeDirs(base::DirName(path), 0700));
  // Close-on-exec: a program started while the lock is held must not keep it alive.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::SysError("opening lock file " + path, errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return base::Fail(base::SysError("locking " + path, errno));
  }
  return Unlock(std::move(fd));
}

}  // namespace ostrel::flock
