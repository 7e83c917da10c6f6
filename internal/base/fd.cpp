#include "internal/base/fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/file.h"

namespace ostrel::base {

Error ErrnoError(int err) {
  Error e = Error(std::strerror(err)).WithPayload(Errno{err});
  return err == ENOENT ? e.Matching(ErrNotExist) : e;
}

void UniqueFd::reset(int fd) noexcept {
  // close(2) releases the descriptor even when it fails (EINTR included on Linux), so it is
  // never made again: a second close could hit a descriptor another thread just opened.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::Close() {
  int fd = release();
  if (fd < 0 || ::close(fd) == 0) return {};
  return Fail(ErrnoError(errno));
}

namespace {

// Calls step(done) until it has given n bytes in all, 0 (the end) or an error; a call cut
// short by a signal is made again.
template <class Step>
Result<size_t> fully(size_t n, Step&& step) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = step(done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

Result<void> allWritten(Result<size_t> r, size_t want) {
  if (!r) return Fail(r.error());
  if (*r < want) return Fail(ErrnoError(EIO));  // a write that took nothing
  return {};
}

}  // namespace

Result<size_t> ReadFully(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  return fully(n, [&](size_t done) { return ::read(fd, p + done, n - done); });
}

Result<size_t> ReadFullyAt(int fd, void* buf, size_t n, int64_t offset) {
  char* p = static_cast<char*>(buf);
  return fully(n, [&](size_t done) {
    return ::pread(fd, p + done, n - done, static_cast<off_t>(offset + int64_t(done)));
  });
}

Result<void> WriteFully(int fd, std::string_view data) {
  return allWritten(
      fully(data.size(),
            [&](size_t done) { return ::write(fd, data.data() + done, data.size() - done); }),
      data.size());
}

Result<void> WriteFullyAt(int fd, std::string_view data, int64_t offset) {
  return allWritten(fully(data.size(),
                          [&](size_t done) {
                            return ::pwrite(fd, data.data() + done, data.size() - done,
                                            static_cast<off_t>(offset + int64_t(done)));
                          }),
                    data.size());
}

}  // namespace ostrel::base
