// ASCII-only case handling, for protocol words (HTTP header names, keywords, event names) whose
// case never depends on the locale or on Unicode.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::base {

// The byte with A-Z lowered; every other byte as it is.
constexpr char ToLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with A-Z lowered.
std::string ToLowerASCII(std::string_view s);

// Equality ignoring the case of ASCII letters only.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace ostrel::base
