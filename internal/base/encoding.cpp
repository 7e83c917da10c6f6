/*
 * Turns bytes into lower-case hex and back, and undoes percent-escapes; both decoders give up at
 * the first bad digit.
 */
#include "internal/base/encoding.h"

namespace ostrel::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte of 0x80 or more gives an index within kHex, not a negative one: 0xAF
  // gives 10 and 15, "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank, size_t* bad_at) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie within s: in "a%4", i is 1 and 3 < 3 fails, so lo is -1 and *bad_at
      // becomes 1.
      int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = hi >= 0 ? HexDigit(s[i + 2]) : -1;
      if (lo < 0) {
        if (bad_at) *bad_at = i;
        return std::nullopt;
      }
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += plus_is_blank && c == '+' ? ' ' : c;
    }
  }
  return out;
}

}  // namespace ostrel::base
