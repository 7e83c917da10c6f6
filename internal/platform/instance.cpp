// The single-instance guard: an exclusive flock held for the life of the tray instance.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/file.h"
#include "internal/platform/services.h"

namespace ostrel::platform {

namespace {

// The record a holder writes into the lock file: "<pid>\n<data folder>\n".
inline constexpr size_t kRecordMax = 64 * 1024;

std::string absoluteDir(const std::string& dir) {
  if (dir.empty() || dir[0] == '/') return dir;
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return dir;
  cwd.resize(std::strlen(cwd.c_str()));
  return base::JoinPath(cwd, dir);
}

void writeRecord(int fd, const std::string& dataDir) {
  std::string rec = std::to_string(::getpid()) + "\n" + absoluteDir(dataDir) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  std::string_view rest = rec;
  off_t at = 0;
  while (!rest.empty()) {
    ssize_t n = ::pwrite(fd, rest.data(), rest.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(size_t(n));
    at += n;
  }
}

InstanceHolder readRecord(int fd) {
  std::string buf(kRecordMax, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  buf.resize(got);
  InstanceHolder h;
  size_t nl = buf.find('\n');
  if (nl == std::string::npos || !buf.ends_with('\n') || nl + 1 >= buf.size() - 1) return h;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(buf.data(), buf.data() + nl, pid);
  if (ec != std::errc() || end != buf.data() + nl || pid <= 0 || pid > INT32_MAX) return h;
  std::string dir = buf.substr(nl + 1, buf.size() - nl - 2);
  if (dir.empty() || dir[0] != '/') return h;
  h.pid = pid_t(pid);
  h.dataDir = std::move(dir);
  return h;
}

}  // namespace

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
    holder_ = std::move(o.holder_);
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
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      writeRecord(fd, dataDir);
      return InstanceGuard(fd);
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) {
      InstanceHolder holder = readRecord(fd);
      ::close(fd);
      return InstanceGuard(std::move(holder));
    }
    ::close(fd);
    return base::Fail(base::SysError("locking " + path, err));
  }
}

}  // namespace ostrel::platform
