// ASCII-only character tests and case handling, for protocol words (HTTP header names, keywords,
// event names) and numbers in texts from outside, which never depend on the locale or on Unicode.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::base {

// Whether c is one of the ten ASCII digits 0 to 9 (never a locale's or Unicode's other digits).
// Takes an int so that a byte (char or unsigned char) and a reader's -1 for "no more input" both
// test as they are: a negative value is no digit.
constexpr bool IsDigitASCII(int c) { return c >= '0' && c <= '9'; }

// The byte with A-Z lowered; every other byte as it is.
constexpr char ToLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with A-Z lowered.
std::string ToLowerASCII(std::string_view s);

// Equality ignoring the case of ASCII letters only.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s without the ASCII blanks and line ends at either end: space, tab, CR and LF (JSON's white
// space); a view into s. Every other byte stays, other ASCII control characters included.
std::string_view TrimBlanks(std::string_view s);

}  // namespace ostrel::base
