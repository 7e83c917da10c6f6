// Byte encodings in text: hex. (Base64, which uses libsodium, is internal/base/base64.)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::base {

// Lower-case hex, and its strict reading (even length, hex digits of either case).
std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace ostrel::base
