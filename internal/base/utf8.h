// UTF-8: decoding and encoding code points, validity, and which code points print or are white
// space.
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

// Whether r is printable: a letter, mark, number, punctuation or symbol (the general categories
// L, M, N, P and S), or the ASCII space. Read from a table built from ICU's general categories
// (printable.inc), so that quoting needs no ICU at run time.
bool IsPrint(char32_t r);

// Whether r is Unicode white space (the White_Space property): U+0009 to U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Trimming with it
// takes off these code points and nothing else (U+200B, the zero-width space, stays).
bool IsSpace(char32_t r);

// s without the white space (IsSpace) at either end; a view into s. An invalid byte is never
// white space, so it stays.
std::string_view TrimSpace(std::string_view s);

}  // namespace ostrel::base
