// Reading a saved file from disk for the reader. A file of a megabyte or more is read straight
// into anonymous memory of its own (huge pages where the system gives them, at a 2 MiB boundary),
// which the reader takes over and fills with the values it makes: a file of several megabytes
// then costs a few page faults rather than one per 4 KiB of the text and again of its values.
// Anything else goes through base::ReadFile, which gives the errors and reads a file that
// changed while it was read again.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/luasv/luasv.h"

namespace ostrel::luasv {

namespace {

// Files from this size on are read into memory the reader takes over.
constexpr uint64_t kLargeInput = uint64_t{1} << 20;
constexpr size_t kHuge = size_t{2} << 20;

struct largeInput {
  char* data;
  size_t size;  // the file's bytes at data
  size_t room;  // the mapping's size
};

// The file read in one pass into fresh anonymous memory; nothing when it is not a regular file
// of at least kLargeInput and at most maxBytes bytes, when it grew past the room taken, when it
// changed while it was read (the copy may then hold pieces of two versions), or on any error:
// the caller then reads it the usual way. Never through a mapping of the file: the game rewrites
// its saved files in place, and a mapped file that shrinks under its reader kills it (SIGBUS).
// The open file fd (read from its start, by pread) as readLarge reads it.
std::optional<largeInput> readLargeOpen(int fd, uint64_t maxBytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < kLargeInput ||
      static_cast<uint64_t>(st.st_size) > maxBytes)
    return std::nullopt;
  // Room for the file as it is now, and some for it to grow while it is read.
  const size_t room = (static_cast<size_t>(st.st_size) + kHuge) / kHuge * kHuge;
  void* m =
      ::mmap(nullptr, room + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return std::nullopt;
  // Keep the room from the first 2 MiB boundary on.
  const auto base = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (base + kHuge - 1) & ~(kHuge - 1);
  if (aligned > base) ::munmap(m, aligned - base);
  if (aligned + room < base + room + kHuge)
    ::munmap(reinterpret_cast<void*>(aligned + room), base + room + kHuge - (aligned + room));
  char* buf = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(buf, room, MADV_HUGEPAGE);
#endif
  const base::FileStamp before = base::StampOf(st);
  auto read = base::ReadFullyAt(fd, buf, room, 0);
  const bool same = ::fstat(fd, &st) == 0 && base::StampOf(st) == before;
  const size_t got = read ? *read : 0;
  if (!read || got == room || !same) {
    ::munmap(buf, room);
    return std::nullopt;
  }
  return largeInput{buf, got, room};
}

std::optional<largeInput> readLarge(const std::string& path, uint64_t maxBytes) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < kLargeInput ||
      static_cast<uint64_t>(st.st_size) > maxBytes)
    return std::nullopt;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  return readLargeOpen(fd.get(), maxBytes);
}

}  // namespace

base::Result<Globals> ParseFile(const std::string& path, uint64_t maxBytes) {
  if (std::optional<largeInput> large = readLarge(path, maxBytes))
    return ParseOwnedInput(large->data, large->size, large->room);
  OSTREL_ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(path, maxBytes));
  return Parse(bytes);
}

base::Result<Globals> ParseOpenFile(int fd, const std::string& path, uint64_t maxBytes) {
  if (std::optional<largeInput> large = readLargeOpen(fd, maxBytes))
    return ParseOwnedInput(large->data, large->size, large->room);
  OSTREL_ASSIGN_OR_RETURN(std::string bytes, base::ReadOpenFile(fd, path, maxBytes));
  return Parse(bytes);
}

}  // namespace ostrel::luasv
