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

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/platform/services.h"

namespace ostrel::platform {

namespace {

// The record a holder writes into the lock file: "<pid>\n<data folder>\n".
inline constexpr size_t kRecordMax = 64 * 1024;

std::string absoluteDir(const std::string& dir) {
  // A relative folder is also returned unchanged when getcwd fails; readRecord then rejects the
  // record, as it accepts absolute folders only.
  if (dir.empty() || dir[0] == '/') return dir;
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return dir;
  cwd.resize(std::strlen(cwd.c_str()));
  return base::JoinPath(cwd, dir);
}

// Call with the lock held. The file is emptied first so that a shorter record leaves no tail of an
// older one. Failures are ignored: the lock is what counts, and a reader then finds no usable
// record.
void writeRecord(int fd, const std::string& dataDir) {
  std::string rec = std::to_string(::getpid()) + "\n" + absoluteDir(dataDir) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  (void)base::WriteFullyAt(fd, rec, 0);
}

// Runs without the lock, so the holder may be midway through writing; an incomplete or malformed
// record gives a default InstanceHolder.
InstanceHolder readRecord(int fd) {
  std::string buf(kRecordMax, '\0');
  auto got = base::ReadFullyAt(fd, buf.data(), buf.size(), 0);
  buf.resize(got ? *got : 0);
  InstanceHolder h;
  size_t nl = buf.find('\n');
  // For "12\n/d\n" the size is 6 and nl is 2, so the folder is the 2 characters from index 3.
  // "12\n\n" has no folder and is rejected.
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
  // Without this test, assigning a guard to itself would release its own lock.
  if (this != &o) {
    Release();
    fd_ = std::move(o.fd_);
    holder_ = std::move(o.holder_);
  }
  return *this;
}

void InstanceGuard::Release() {
  // Closing the only descriptor of the open file drops the lock.
  fd_.reset();
}

std::string PrivateRuntimeDir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || run[0] != '/') return {};
  // lstat: a link to a private folder is refused too, since whoever owns the link chooses where
  // it points.
  struct stat st{};
  if (::lstat(run, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700) return {};
  return run;
}

// In the runtime folder the lock is shared by all data folders of the user; in the fallback each
// data folder has its own.
std::string InstanceLockPath(const std::string& dataDir) {
  std::string name = std::string(kAppName) + ".lock";
  if (std::string run = PrivateRuntimeDir(); !run.empty()) return base::JoinPath(run, name);
  return base::JoinPath(dataDir, name);
}

base::Result<InstanceGuard> SingleInstance(const std::string& dataDir) {
  std::string path = InstanceLockPath(dataDir);
  if (path.rfind('/') != std::string::npos)
    OSTREL_RETURN_IF_ERROR(base::MakeDirs(base::DirName(path), 0700));
  // No O_TRUNC: it would wipe a running holder's record before the lock is tried. O_CLOEXEC
  // matters because a started program that inherited the descriptor would keep the lock after this
  // process ends.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Fail(base::SysError("opening " + path, errno));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      writeRecord(fd.get(), dataDir);
      return InstanceGuard(std::move(fd));
    }
    int err = errno;
    if (err == EINTR) continue;
    // Held elsewhere is a success that carries the holder's record. Closing fd on return leaves
    // the other's lock alone, since flock belongs to the open file.
    if (err == EWOULDBLOCK) return InstanceGuard(readRecord(fd.get()));
    return base::Fail(base::SysError("locking " + path, err));
  }
}

}  // namespace ostrel::platform
