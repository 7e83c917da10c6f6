// The four base64 variants, by libsodium. A library of its own (ostrel_base64), so that programs
// that never meet base64 don't link libsodium.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::base {

// Readers are strict: the exact alphabet, the padding the variant asks for, and zero bits in the
// unused tail.
enum class Base64 { Std, StdRaw, URL, URLRaw };
std::string Base64Encode(std::string_view bytes, Base64 variant);
std::optional<std::string> Base64Decode(std::string_view text, Base64 variant);

}  // namespace ostrel::base
