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
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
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
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ostrel::base::Fail(ostrel::base::SysError("reading standard input", errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > kMaxInput)
      return ostrel::base::Failf("standard input: larger than {} bytes", kMaxInput);
    out.append(buf, static_cast<size_t>(n));
  }
}

// The file's bytes, read into memory. Never through a mapping: the game rewrites its saved files
// while other programs read them, and a mapped file that shrinks under its reader kills the
// reader with SIGBUS. A copy in memory can only be short (when the file shrank during the read),
// which the reader reports as any other malformed text.
ostrel::base::Result<std::string> load(const std::string& path) {
  if (path == "-") return readStdin();
  return ostrel::base::ReadFile(path, kMaxInput);
}

// Every value reachable from the globals, each table counted once per place it appears.
uint64_t countValues(const ostrel::luasv::Globals& globals) {
  uint64_t n = 0;
  std::vector<const ostrel::luasv::Table*> stack;
  for (const auto& [name, v] : globals) {
    ++n;
    if (const auto* t = v.TableOrNull()) stack.push_back(t);
  }
  while (!stack.empty()) {
    const auto* t = stack.back();
    stack.pop_back();
    n += t->Len();
    for (const auto& e : *t)
      if (const auto* sub = e.value.TableOrNull()) stack.push_back(sub);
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

  auto in = load(path);
  if (!in) {
    std::fprintf(stderr, "%s\n", in.error().Text().c_str());
    return 1;
  }
  auto globals = ostrel::luasv::Parse(*in);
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
    out = "globals=" + std::to_string(globals->size()) + " values=" + std::to_string(countValues(*globals)) + "\n";
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "luasv-dump: writing: %s\n", std::strerror(errno));
    return 1;
  }
  // The parsed tree goes away with the process; freeing it piece by piece first would only
  // make a large file's run slower.
  std::_Exit(0);
}
