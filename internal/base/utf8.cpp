/*
 * Decodes and encodes UTF-8, checks it, and classifies code points as printable or white space.
 * Decoding doesn't stop at a broken sequence: it comes back as U+FFFD with width 1, so a loop over
 * a text can step by the reported width. Printability is looked up by binary search in a constant
 * table, white space in a fixed list.
 */
#include "internal/base/utf8.h"

#include <algorithm>
#include <iterator>

namespace ostrel::base {

Rune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t left = s.size() - pos;
  auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 2) return {kRuneError, 1};
    unsigned char c1 = b(1);
    // E0 with a second byte below A0 would be an overlong form, ED with one above 9F a surrogate.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (c1 & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 2) return {kRuneError, 1};
    unsigned char c1 = b(1);
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (c1 & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.r == kRuneError && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // The top four bits go into the lead byte and six into each of the next two: U+20AC gives E2
    // 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).width;
  return n;
}

namespace {

struct Range {
  char32_t lo, hi;
};

// Both ends of a range are inclusive. The search in IsPrint needs the ranges in ascending order
// and without overlap.
constexpr Range kPrintable[] = {
#include "internal/base/printable.inc"
};

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const Range* end = std::end(kPrintable);
  // Finds the first range that starts above r, so only the one before it can hold r. At the
  // beginning of the table there is none, and r isn't printable.
  const Range* it = std::upper_bound(std::begin(kPrintable), end, r,
                                     [](char32_t v, const Range& g) { return v < g.lo; });
  return it != std::begin(kPrintable) && r <= (it - 1)->hi;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    // A lone byte 85 or A0 decodes as U+FFFD, not as U+0085 or U+00A0, so it isn't trimmed.
    Rune r = DecodeRune(s, start);
    if (!IsSpace(r.r)) break;
    start += r.width;
  }
  size_t end = start;  // just past the last code point that is not white space
  // Inner white space is passed over without moving end: in "  a b " start is 2 and end stops at
  // 5, giving "a b". Text of white space alone leaves start at the size, so the view is empty.
  for (size_t pos = start; pos < s.size();) {
    Rune r = DecodeRune(s, pos);
    pos += r.width;
    if (!IsSpace(r.r)) end = pos;
  }
  return s.substr(start, end - start);
}

}  // namespace ostrel::base
