#include "internal/base/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/encoding.h"

namespace ostrel::base {

const Error ErrNotExist = Error::Sentinel("file does not exist");

Error SysError(std::string_view what, int err) {
  Error e(fmt::format("{}: {}", what, std::strerror(err)));
  return err == ENOENT ? e.Matching(ErrNotExist) : e;
}

namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};


Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("writing " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> syncDir(const std::string& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return Fail(SysError("opening " + dir, errno));
  if (::fsync(d.fd) != 0 && errno != EINVAL) return Fail(SysError("syncing " + dir, errno));
  return {};
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             const WriteOptions& opt) {
  std::string tmp;
  Fd f;
  for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
    tmp = path + ".tmp-" + HexEncode(RandomBytes(6));
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opt.mode);
    if (f.fd < 0 && errno != EEXIST) return Fail(SysError("creating " + tmp, errno));
  }
  if (f.fd < 0) return Fail(SysError("creating " + tmp, EEXIST));
  auto cleanup = [&](Error e) {
    ::close(f.release());
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The umask may have narrowed the mode at creation; set it exactly.
  if (::fchmod(f.fd, opt.mode) != 0) return cleanup(SysError("setting mode of " + tmp, errno));
  if (auto w = writeAll(f.fd, data, tmp); !w) return cleanup(w.error());
  if (opt.sync && ::fsync(f.fd) != 0) return cleanup(SysError("syncing " + tmp, errno));
  if (::close(f.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("closing " + tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("renaming " + tmp + " to " + path, err));
  }
  if (opt.sync) return syncDir(DirName(path));
  return {};
}

namespace {

// What a file that isn't a regular file is, for the error text.
std::string_view kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

Error notRegular(const std::string& path, mode_t mode) {
  return Error(fmt::format("{} is not a regular file ({})", path, kindOf(mode)));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, uint64_t max_bytes) {
  // Look before opening, so a pipe (whose open would wait for a writer) or a device is never
  // opened; and again on the descriptor, in case the path was replaced in between. O_NONBLOCK
  // keeps that open from waiting should a pipe appear there; it changes nothing for a regular
  // file.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("opening " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(path, st.st_mode));
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) return Fail(SysError("opening " + path, errno));
  if (::fstat(f.fd, &st) != 0) return Fail(SysError("examining " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(path, st.st_mode));
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return Failf("{}: file larger than {} bytes", path, max_bytes);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("reading " + path, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return Failf("{}: file larger than {} bytes", path, max_bytes);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return Fail(SysError("creating " + part, errno));
    if (pos == std::string::npos) break;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("examining " + path, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a folder", path);
  return {};
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (out != "/") out += '/';
  out += b;
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t got = 0; got < n;) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Only a kernel without getrandom (before 3.17) fails here; nothing can go on without
      // random bytes.
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace ostrel::base
