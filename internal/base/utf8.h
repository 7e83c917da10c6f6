// UTF-8: decoding and encoding code points, validity, and which code points print.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// One code point decoded from `s` at `pos`. Invalid UTF-8 (a stray byte, an overlong form, a
// surrogate, a value above U+10FFFF, a truncated sequence) decodes as U+FFFD of width 1.
struct Rune {
  char32_t r;
  size_t width;  // bytes taken, at least 1 (0 only at the end of s)
};
Rune DecodeRune(std::string_view s, size_t pos = 0);
bool ValidUTF8(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for a surrogate or a value above U+10FFFF).
void AppendRune(std::string& out, char32_t r);
// Count of code points, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Whether r is printable as Go sees it: a letter, mark, number, punctuation or symbol, or the
// ASCII space. Read from a table built from ICU's general categories (printable.inc), so that
// quoting needs no ICU at run time.
bool IsPrint(char32_t r);

}  // namespace ostrel::base
