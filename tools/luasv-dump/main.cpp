// luasv-dump: reads a saved-variables file and prints a summary, or writes it back.
//
//   luasv-dump FILE          prints "globals=N values=M" (N assigned globals, M every value in
//                            the file: the globals' values and every table entry's value,
//                            tables included; keys are not counted)
//   luasv-dump --emit FILE   writes the parsed globals back through the writer to standard output
//
// A file that can't be read or parsed prints the error ("line 3: ...") on standard error and
// exits with status 1; wrong arguments exit with status 2.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/luasv/luasv.h"

namespace {

int usage() {
  std::fputs("usage: luasv-dump [--emit] FILE\n", stderr);
  return 2;
}

// The file's bytes: a regular file is mapped (read in one go, not copied), anything else read.
struct Input {
  std::string copy;
  std::string_view bytes;
};

ostrel::base::Result<void> load(const std::string& path, Input& in) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (m != MAP_FAILED) {
        ::close(fd);
        in.bytes = {static_cast<const char*>(m), static_cast<size_t>(st.st_size)};
        return {};
      }
    }
    ::close(fd);
  }
  auto data = ostrel::base::ReadFile(path);
  if (!data) return ostrel::base::Fail(data.error());
  in.copy = std::move(*data);
  in.bytes = in.copy;
  return {};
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
  if (path == "-") path = "/dev/stdin";

  Input in;
  if (auto r = load(path, in); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  auto globals = ostrel::luasv::Parse(in.bytes);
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
