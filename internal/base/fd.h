// Descriptors: UniqueFd, the one owner of a file descriptor, and reads and writes that finish
// what they are asked for (a call cut short by a signal is made again, a short transfer goes on
// where it stopped).
//
//   base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));  // the flags stay the caller's
//   if (!fd) return Fail(SysError("opening " + path, errno));
//   auto got = base::ReadFullyAt(fd.get(), buf, sizeof buf, 0);
//   if (!got) return Fail(Wrap(got.error(), "reading {}", path));
//
// Cost: one system call per transfer, more only when the kernel transfers less than asked.
// Errors: the system's text for the failed call's errno ("Input/output error"), matching
// ErrNotExist for ENOENT and carrying the number as an Errno payload (`As<Errno>`); callers wrap
// it with what they were doing. A write that transfers nothing fails with EIO.
// Threads: a UniqueFd is a value like any other; the helpers run on any thread (two at once on
// one descriptor only with the positioned calls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace ostrel::base {

// The errno of a failed system call, as the payload of the helpers' errors.
struct Errno {
  int value = 0;
};

// An error for errno err: its system text alone, the number as payload.
Error ErrnoError(int err);

// Owns a descriptor and closes it when destroyed. Move-only; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the one held (its error ignored) and holds fd instead.
  void reset(int fd = -1) noexcept;
  // Closes now and reports close's failure (the last error of a write may show only there).
  // Nothing held: succeeds. The descriptor is given up in every case.
  Result<void> Close();

 private:
  int fd_ = -1;
};

// Reads from fd's position until n bytes arrived or the end of the input. Gives the bytes read:
// fewer than n only at the end.
Result<size_t> ReadFully(int fd, void* buf, size_t n);
// The same from offset on (pread: the descriptor's position stays).
Result<size_t> ReadFullyAt(int fd, void* buf, size_t n, int64_t offset);
// Writes every byte of data at fd's position.
Result<void> WriteFully(int fd, std::string_view data);
// Writes every byte of data from offset on (pwrite).
Result<void> WriteFullyAt(int fd, std::string_view data, int64_t offset);

}  // namespace ostrel::base
