// libFuzzer target: the input is a piece of a combat log, fed line by line to one parser and
// to the line readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/combatlog/combatlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::combatlog;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Parser p;
  Fields f;
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    p.Feed(line);
    if (auto cut = cutLine(line); cut && splitFields(cut->rest, f) && !f.empty())
      advancedAt(f[0], f);
    p.TakeTally();
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  p.FlushTally();
  (void)ParseAssists(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
