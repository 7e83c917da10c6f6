// libFuzzer target for the saved-variables reader. Any input must give values or an error with
// a line number; values must survive a write and a second read unchanged, and reading into
// blocks (as large files are read) must give the same result as reading on the heap.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/luasv/arena_internal.h"
#include "internal/luasv/luasv.h"

namespace {

void check(const uint8_t* data, size_t size) {
  using namespace ostrel::luasv;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto g = Parse(in);
  ostrel::luasv::detail::SetArenaMinInput(0);
  auto inBlocks = Parse(in);
  ostrel::luasv::detail::SetArenaMinInput(ostrel::luasv::detail::kArenaMinInput);
  if (g.has_value() != inBlocks.has_value() || (g && *g != *inBlocks) ||
      (!g && g.error().Text() != inBlocks.error().Text())) {
    std::fprintf(stderr, "reading into blocks differs\n");
    std::abort();
  }
  inBlocks = {};
  if (!g) {
    if (g.error().Text().rfind("line ", 0) != 0) {
      std::fprintf(stderr, "error without a line: %s\n", g.error().Text().c_str());
      std::abort();
    }
    return;
  }
  auto text = Emit(*g);
  if (!text) {
    std::fprintf(stderr, "parsed values can't be written: %s\n", text.error().Text().c_str());
    std::abort();
  }
  auto back = Parse(*text);
  if (!back) {
    std::fprintf(stderr, "written text can't be read: %s\n", back.error().Text().c_str());
    std::abort();
  }
  if (*back != *g) {
    std::fprintf(stderr, "values changed on the way back\n");
    std::abort();
  }
  auto again = Emit(*back);
  if (!again || *again != *text) {
    std::fprintf(stderr, "second write differs\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(data, size);
  if (ostrel::luasv::detail::LiveBlocks() != 0) {
    std::fprintf(stderr, "blocks left mapped after the values are gone\n");
    std::abort();
  }
  return 0;
}
