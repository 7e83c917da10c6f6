// The single-instance guard: an exclusive flock held for the life of the tray instance.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/platform/services.h"

namespace ostrel::platform {

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void InstanceGuard::Release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file drops the lock.
  ::close(fd_);
  fd_ = -1;
}

std::string InstanceLockPath(const std::string& dataDir) {
  std::string name = std::string(kAppName) + ".lock";
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    struct stat st{};
    if (::stat(run, &st) == 0 && S_ISDIR(st.st_mode)) return base::JoinPath(run, name);
  }
  return base::JoinPath(dataDir, name);
}

base::Result<InstanceGuard> SingleInstance(const std::string& dataDir) {
  std::string path = InstanceLockPath(dataDir);
  if (path.rfind('/') != std::string::npos)
    OSTREL_RETURN_IF_ERROR(base::MakeDirs(base::DirName(path), 0700));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::SysError("opening " + path, errno));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceGuard(fd);
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return InstanceGuard();
    return base::Fail(base::SysError("locking " + path, err));
  }
}

}  // namespace ostrel::platform
