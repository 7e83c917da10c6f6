#include "internal/flock/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"

namespace ostrel::flock {

Unlock& Unlock::operator=(Unlock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Unlock::Release() {
  if (fd_ < 0) return;
  // Closing the last descriptor of the open file releases the lock too; unlocking first makes
  // the release independent of any descriptor a forked child may still share.
  while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
  ::close(fd_);
  fd_ = -1;
}

base::Result<Unlock> Lock(const std::string& path) {
  OSTREL_RETURN_IF_ERROR(base::MakeDirs(base::DirName(path), 0700));
  // Close-on-exec: a program started while the lock is held must not keep it alive.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::SysError("opening lock file " + path, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return base::Fail(base::SysError("locking " + path, err));
  }
  return Unlock(fd);
}

}  // namespace ostrel::flock
