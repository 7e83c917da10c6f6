// Byte encodings in text: hex and percent-escapes. (Base64, which uses libsodium, is
// internal/base/base64.)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::base {

// Lower-case hex, and its strict reading (even length, hex digits of either case).
std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view text);
// The value of one hex digit of either case, or -1.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding: "%XX" (hex digits of either case) as the byte, and "+" as a blank when
// plus_is_blank (form and query values); nothing on a malformed escape, whose offset goes to
// *bad_at when given.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_blank = false,
                                         size_t* bad_at = nullptr);

}  // namespace ostrel::base
