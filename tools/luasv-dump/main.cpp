// luasv-dump: reads a saved-variables file and prints a summary, or writes it back.
//
//   luasv-dump FILE          prints "globals=N values=M" (N assigned globals, M every value in
//                            the file: the globals' values and every table entry's value,
//                            tables included; keys are not counted)
//   luasv-dump --emit FILE   writes the parsed globals back through the writer to standard output
//
// FILE "-" is standard input. The file is read into memory whole, never mapped (luasv::ParseFile).
// A file that can't be read or parsed prints the error ("line 3: ...") on standard error and
// exits with status 1; wrong arguments exit with status 2.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"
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

  // A file goes to the reader through luasv::ParseFile (a large one in memory the reader takes
  // over, never a mapping of the file); standard input is read into a string first.
  ostrel::base::Result<ostrel::luasv::Globals> globals;
  if (path == "-") {
    auto in = readStdin();
    if (!in) {
      std::fprintf(stderr, "%s\n", in.error().Text().c_str());
      return 1;
    }
    globals = ostrel::luasv::Parse(*in);
  } else {
    globals = ostrel::luasv::ParseFile(path, kMaxInput);
  }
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
