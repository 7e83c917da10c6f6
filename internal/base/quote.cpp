/*
 * Renders text and single code points as quoted, escaped strings. Quote decodes its input and
 * passes valid code points to appendEscapedRune, writing invalid bytes itself; QuoteRune uses the
 * same helper with the other quote mark.
 */
#include "internal/base/quote.h"

#include "internal/base/utf8.h"

namespace ostrel::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  // Tested before IsPrint, or a printable quote mark would be copied bare and seem to end the
  // text.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    out += kHex[r >> 4];
    out += kHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    // Takes four bits at a time from the top, so U+00A0 gives 00a0 with its leading zeros.
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // A real U+FFFD is wider than one byte and goes to the other branch.
    if (r.r == kRuneError && r.width == 1) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      appendEscapedRune(out, r.r, '"');
    }
    i += r.width;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  // Surrogates and values past the Unicode range have no valid UTF-8 form, so they are replaced
  // before escaping.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace ostrel::base
