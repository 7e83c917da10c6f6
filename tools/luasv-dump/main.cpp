// luasv-dump: reads a saved-variables file and prints a summary, or writes it back.
//
//   luasv-dump FILE          prints "globals=N values=M" (N assigned globals, M every value in
//                            the file: the globals' values and every table entry's value,
//                            tables included; keys are not counted)
//   luasv-dump --emit FILE   writes the parsed globals back through the writer to standard output
//
// FILE "-" is standard input. The file is read into memory whole, never mapped (see load).
// A file that can't be read or parsed prints the error ("line 3: ...") on standard error and
// exits with status 1; wrong arguments exit with status 2.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/luasv/luasv.h"

namespace {

int usage() {
  std::fputs("usage: luasv-dump [--emit] FILE\n", stderr);
  return 2;
}

// The largest input read: saved files of a few hundred thousand records are under 100 MB.
constexpr uint64_t kMaxInput = uint64_t{1} << 30;

// Standard input, read whole (up to kMaxInput).
ostrel::base::Result<std::string> readStdin() {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    auto n = ostrel::base::ReadFully(0, buf, sizeof buf);
    if (!n) return ostrel::base::Fail(ostrel::base::Wrap(n.error(), "reading standard input"));
    if (*n == 0) return out;
    if (out.size() + *n > kMaxInput)
      return ostrel::base::Failf("standard input: larger than {} bytes", kMaxInput);
    out.append(buf, *n);
  }
}

// Files from this size on are read by readLarge.
constexpr uint64_t kLargeInput = uint64_t{1} << 20;

// A large file read into memory of its own, which the reader takes over (ParseOwnedInput).
struct Large {
  char* data;
  size_t size;  // the file's bytes at data
  size_t room;  // the mapping's size
};

// A large regular file read straight into fresh anonymous memory in one pass: no intermediate
// buffer, and memory asked for in huge pages at a 2 MiB boundary, so a file of several megabytes
// costs a few page faults rather than one per 4 KiB (on a busy machine those faults were a third
// of the run), and the reader can reuse the pages it has read for the values it makes.
// Nothing when the path is not such a file, or the file grew past the room taken or changed
// while it was read; the caller then reads it through base::ReadFile, which also gives the errors
// (and reads a changing file again).
std::optional<Large> readLarge(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < kLargeInput ||
      static_cast<uint64_t>(st.st_size) > kMaxInput)
    return std::nullopt;
  ostrel::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Room for the file as it is now, and some for it to grow while it is read.
  constexpr size_t kHuge = size_t{2} << 20;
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
  const ostrel::base::FileStamp before = ostrel::base::StampOf(st);
  auto read = ostrel::base::ReadFully(fd.get(), buf, room);
  const bool same = ::fstat(fd.get(), &st) == 0 && ostrel::base::StampOf(st) == before;
  fd.reset();
  const size_t got = read ? *read : 0;
  // A read error, the file outgrown the room, or changed while it was read (the copy may then
  // hold pieces of two versions): read it the usual way.
  if (!read || got == room || !same) {
    ::munmap(buf, room);
    return std::nullopt;
  }
  return Large{buf, got, room};
}

// The input's bytes, read into memory (kept until the process ends), for a file that readLarge
// does not take. Never through a mapping of the file: the game rewrites its saved files while
// other programs read them, and a mapped file that shrinks under its reader kills the reader with
// SIGBUS. A copy in memory can only be short (when the file shrank during the read), which the
// reader reports as any other malformed text.
ostrel::base::Result<std::string> load(const std::string& path) {
  if (path == "-") return readStdin();
  return ostrel::base::ReadFile(path, kMaxInput);
}

// The values of a table and of its subtables, depth first (parsed tables nest at most
// kMaxDepth deep), with no list of tables to grow: its memory would be fresh pages, which cost
// more here than the count itself.
uint64_t countTable(const ostrel::luasv::Table& t) {
  uint64_t n = t.Len();
  auto entries = t.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    // A large table's subtables lie apart in memory: ask for those a few entries ahead.
    if (i + 4 < entries.size())
      if (const auto* ahead = entries[i + 4].value.TableOrNull()) __builtin_prefetch(ahead);
    if (const auto* sub = entries[i].value.TableOrNull()) n += countTable(*sub);
  }
  return n;
}

// Every value reachable from the globals, each table counted once per place it appears.
uint64_t countValues(const ostrel::luasv::Globals& globals) {
  uint64_t n = 0;
  for (const auto& [name, v] : globals) {
    ++n;
    if (const auto* t = v.TableOrNull()) n += countTable(*t);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  bool emit = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--emit" || a == "-emit") {
      emit = true;
    } else if (path.empty() && !a.empty() && (a[0] != '-' || a == "-")) {
      path = a;
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();

  // A large file's memory goes to the reader, which reuses what it has read for the values;
  // any other input is read into a string first.
  std::string copy;
  std::optional<Large> large = path == "-" ? std::nullopt : readLarge(path);
  if (!large) {
    auto in = load(path);
    if (!in) {
      std::fprintf(stderr, "%s\n", in.error().Text().c_str());
      return 1;
    }
    copy = std::move(*in);
  }
  auto globals = large ? ostrel::luasv::ParseOwnedInput(large->data, large->size, large->room)
                       : ostrel::luasv::Parse(copy);
  if (!globals) {
    std::fprintf(stderr, "%s\n", globals.error().Text().c_str());
    return 1;
  }
  std::string out;
  if (emit) {
    auto text = ostrel::luasv::Emit(*globals);
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().Text().c_str());
      return 1;
    }
    out = std::move(*text);
  } else {
    out = "globals=" + std::to_string(globals->size()) +
          " values=" + std::to_string(countValues(*globals)) + "\n";
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "luasv-dump: writing: %s\n", std::strerror(errno));
    return 1;
  }
  // The parsed tree goes away with the process; freeing it piece by piece first would only
  // make a large file's run slower.
  std::_Exit(0);
}
