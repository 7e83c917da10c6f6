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

// A large regular file read straight into fresh anonymous memory in one pass: no intermediate
// buffer, and memory asked for in huge pages, so a file of several megabytes costs a few page
// faults rather than one per 4 KiB (on a busy machine those faults were a third of the run).
// Nothing when the path is not such a file, or the file grew past the room taken or changed
// while it was read; the caller then reads it through base::ReadFile, which also gives the errors
// (and reads a changing file again).
std::optional<std::string_view> readLarge(const std::string& path) {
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
  void* m = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return std::nullopt;
#ifdef MADV_HUGEPAGE
  ::madvise(m, room, MADV_HUGEPAGE);
#endif
  char* buf = static_cast<char*>(m);
  const ostrel::base::FileStamp before = ostrel::base::StampOf(st);
  auto read = ostrel::base::ReadFully(fd.get(), buf, room);
  const bool same = ::fstat(fd.get(), &st) == 0 && ostrel::base::StampOf(st) == before;
  fd.reset();
  const size_t got = read ? *read : 0;
  // A read error, the file outgrown the room, or changed while it was read (the copy may then
  // hold pieces of two versions): read it the usual way.
  if (!read || got == room || !same) {
    ::munmap(m, room);
    return std::nullopt;
  }
  return std::string_view(buf, got);
}

// Gives the memory of a large input that the reader is done with back to the system, in whole
// 2 MiB steps (the input's huge pages), so the file's text and the tree read from it are not
// both held whole at once.
struct GiveBack {
  char* from = nullptr;  // the first byte not given back yet; null for an input in a string
  const char* data = nullptr;
  static void Done(void* context, size_t n) {
    auto* g = static_cast<GiveBack*>(context);
    if (!g->from) return;
    constexpr uintptr_t kStep = uintptr_t{2} << 20;
    auto* upTo = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(g->data + n) & ~(kStep - 1));
    if (upTo <= g->from) return;
    ::madvise(g->from, static_cast<size_t>(upTo - g->from), MADV_DONTNEED);
    g->from = upTo;
  }
};

// The input's bytes, read into memory (kept until the process ends). Never through a mapping of
// the file: the game rewrites its saved files while other programs read them, and a mapped file
// that shrinks under its reader kills the reader with SIGBUS. A copy in memory can only be short
// (when the file shrank during the read), which the reader reports as any other malformed text.
// A large file's memory is its own mapping, which giveBack may give back as it is read.
ostrel::base::Result<std::string_view> load(const std::string& path, std::string& copy,
                                            GiveBack& giveBack) {
  if (path == "-") {
    OSTREL_ASSIGN_OR_RETURN(copy, readStdin());
    return std::string_view(copy);
  }
  if (auto bytes = readLarge(path)) {
    giveBack.data = bytes->data();
    giveBack.from = const_cast<char*>(bytes->data());
    return *bytes;
  }
  OSTREL_ASSIGN_OR_RETURN(copy, ostrel::base::ReadFile(path, kMaxInput));
  return std::string_view(copy);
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

  std::string copy;
  GiveBack giveBack;
  auto in = load(path, copy, giveBack);
  if (!in) {
    std::fprintf(stderr, "%s\n", in.error().Text().c_str());
    return 1;
  }
  // Once parsed, the input is not looked at again (the values hold copies of its strings).
  auto globals = ostrel::luasv::Parse(*in, &GiveBack::Done, &giveBack);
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
