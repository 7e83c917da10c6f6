#include "internal/base/ascii.h"

namespace ostrel::base {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  return true;
}

}  // namespace ostrel::base
