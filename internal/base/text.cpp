/*
 * Turns raw bytes, code points, numbers, durations and times into text and, for several of them,
 * back again. The UTF-8 decoder sits under validation, counting and quoting; validation and
 * quoting tell a broken byte from a real U+FFFD by the width it reports. Number formatting takes
 * the shortest digits that read back to the same double and then picks plain or exponent layout.
 * The parsing functions return an empty optional for input they refuse, so a caller has to test
 * the result before using it.
 */
#include "internal/base/text.h"

#include <sodium.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace ostrel::base {

// The lead byte fixes the length, and the range allowed for the second byte shuts out overlong
// forms and surrogates. A failure takes one byte, so a caller that adds width still moves on and
// tries the next byte as a new start.
Rune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t left = s.size() - pos;
  auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII. C3 A9 gives 3 <<
  // 6 | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 2) return {kRuneError, 1};
    unsigned char c1 = b(1);
    // After E0 a second byte below A0 would encode a value under U+0800, which fits in two bytes;
    // after ED one above 9F would encode a surrogate, U+D800 to U+DFFF.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (c1 & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 2) return {kRuneError, 1};
    unsigned char c1 = b(1);
    // F0 needs at least 90 so that the value reaches U+10000, and F4 at most 8F so that it stays
    // within U+10FFFF.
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
    // U+FFFD written properly as EF BF BD has width 3 and is valid; only width 1 marks a broken
    // sequence.
    if (r.r == kRuneError && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // The replacement comes before the length is chosen, so what is appended is valid UTF-8 and a
  // surrogate ends up as the three bytes EF BF BD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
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

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Checked before the cast, since UChar32 is signed and a large char32_t would turn negative.
  if (r > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    // Separators, controls, format characters, private use and unassigned code points end here.
    // U+00A0 is a space separator, so quoting escapes it.
    default:
      return false;
  }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  // The quote and the backslash are printable, so they have to be caught before the IsPrint test
  // or they would go out bare.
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
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    out += kHex[r >> 4];
    out += kHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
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
    // A broken byte is shown by its own value, FF as \xff, which keeps it apart from a real U+FFFD
    // in the text.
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
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero |v|: v = 0.d1d2... x
// 10^(exp+1), i.e. exp is the exponent of the first digit.
struct Digits {
  std::string digits;
  int exp;
};

// Without a precision argument to_chars writes the fewest digits that read back to the same
// double. 1234567.5 gives 1.2345675e+06, hence digits 12345675 and exp 6.
Digits shortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  size_t e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  d.exp = exp;
  return d;
}

// NaN, the infinities and zero are dealt with first because shortestDigits needs a finite,
// non-zero value. An exponent from -4 up to eprec - 1 gets the plain layout, any other the
// exponent form.
std::string layoutG(double v, int eprec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  Digits d = shortestDigits(v);
  std::string out;
  if (std::signbit(v)) out += '-';
  if (d.exp < -4 || d.exp >= eprec) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += d.exp < 0 ? '-' : '+';
    int a = std::abs(d.exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (d.exp < 0) {
    out += "0.";
    // 0.00025 has digits 25 and exp -4, so three zeros go between the point and the digits.
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
    return out;
  }
  // exp + 1 digits stand before the point. 1200 has digits 12 and exp 3, so two zeros are added;
  // 123456.5 has exp 5 and is cut after six digits.
  size_t int_len = static_cast<size_t>(d.exp) + 1;
  if (d.digits.size() <= int_len) {
    out += d.digits;
    out.append(int_len - d.digits.size(), '0');
  } else {
    out.append(d.digits, 0, int_len);
    out += '.';
    out.append(d.digits, int_len);
  }
  return out;
}

}  // namespace

std::string FormatFloatG(double v) { return layoutG(v, 6); }

std::string FormatNumber(double v) {
  // Below 1e15 the cast to int64_t is in range and the integer is written out in full: 1000000
  // stays 1000000, where FormatFloatG gives 1e+06.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<int64_t>(v));  // negative zero becomes 0
  }
  return layoutG(v, 6);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work in unsigned so the most negative duration doesn't overflow.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  auto fraction = [](uint64_t v, int prec, std::string& s) {
    // Appends v / 10^prec with its fraction, trailing zeros dropped.
    std::string frac;
    bool print = false;
    // Digits come off the low end, and nothing is kept until the first non-zero one. With prec 3,
    // 1500 drops two zeros, keeps 5 and leaves v = 1, giving 1.5.
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    s += std::to_string(v);
    if (!frac.empty()) {
      s += '.';
      s += frac;
    }
  };
  if (u < 1'000'000'000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      fraction(u, 3, out);
      out += "µs";
    } else {
      fraction(u, 6, out);
      out += "ms";
    }
  } else {
    // The seconds stay in nanoseconds so that their fraction goes with them. 90 s splits into 1
    // minute and 30000000000 ns, which prints as 1m30s.
    uint64_t secs_ns = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    std::string sec;
    fraction(secs_ns, 9, sec);
    sec += 's';
    if (mins == 0) {
      out = sec;
    } else {
      uint64_t h = mins / 60;
      uint64_t m = mins % 60;
      if (h > 0) out = std::to_string(h) + "h";
      out += std::to_string(m) + "m" + sec;
    }
  }
  return neg ? "-" + out : out;
}

// The lower bound is accepted and the upper one refused: -2^63 fits in int64_t, 2^63 doesn't.
std::optional<int64_t> ToInt64Trunc(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::optional<int64_t> ToInt64Exact(double v) {
  if (!std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
  return ToInt64Trunc(v);
}

// Both bounds are inclusive, and lo above hi accepts nothing.
std::optional<int64_t> WholeIn(double v, int64_t lo, int64_t hi) {
  auto i = ToInt64Exact(v);
  if (!i || *i < lo || *i > hi) return std::nullopt;
  return i;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first byte it can't use and still reports success, so 12x is refused
  // only by the check that p reached the end.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUint64(std::string_view s) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Tested before the range error, for which from_chars also puts p past the whole number, so
  // 1e999x is refused here.
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone on range errors; give the infinity or the zero the text means.
    bool neg = s[0] == '-';
    size_t e = s.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    v = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (std::isnan(v)) return std::nullopt;
  if (std::isinf(v)) {
    // from_chars accepts "inf"/"infinity"; only overflowed decimals may give an infinity.
    char c = s[s[0] == '-' ? 1 : 0];
    if (c < '0' || c > '9') {
      if (c != '.') return std::nullopt;
    }
  }
  return v;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: with a signed char, a byte from 80 up would shift to a negative
  // index into kHex.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    // -1 marks a character that isn't a hex digit and must be caught before the two halves are
    // joined. 4a gives 4 << 4 | 10 = 0x4A.
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {
int sodiumVariant(Base64 v) {
  switch (v) {
    case Base64::Std: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::StdRaw: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::URL: return sodium_base64_VARIANT_URLSAFE;
    case Base64::URLRaw: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}
}  // namespace

std::string Base64Encode(std::string_view bytes, Base64 variant) {
  int v = sodiumVariant(variant);
  // The length sodium reports includes a terminating NUL. Three bytes give 5, and the resize below
  // cuts that to the 4 characters of text.
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), v);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64 variant) {
  // Upper bound on the decoded size: each full group of four characters gives at most three bytes,
  // and a shorter tail at most two.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // The null ignore list means no character is skipped. Because end is passed, sodium reports
  // where it stopped instead of failing on leftover text, so end has to be compared.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodiumVariant(variant)) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

namespace {

std::string twoDigits(int v) {
  char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

std::string dateTime(const std::tm& tm) {
  return std::to_string(tm.tm_year + 1900) + "-" + twoDigits(tm.tm_mon + 1) + "-" +
         twoDigits(tm.tm_mday) + "T" + twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" +
         twoDigits(tm.tm_sec);
}

// Floor division of a time point into whole seconds and the nanoseconds past them.
std::pair<std::time_t, int64_t> split(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t r = ns % 1'000'000'000;
  // Keeps the remainder in 0 to 999999999, which the fraction code of both writers relies on.
  // -1500000000 ns becomes -2 s and 500000000 ns.
  if (r < 0) {
    r += 1'000'000'000;
    --s;
  }
  return {static_cast<std::time_t>(s), r};
}

}  // namespace

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  auto [secs, ns] = split(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = dateTime(tm);
  int ms = static_cast<int>(ns / 1'000'000);
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += twoDigits(ms % 100);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    // The sign is already written, so the hours and minutes are taken from the magnitude: -12600
    // gives -03:30.
    off = std::labs(off);
    out += twoDigits(static_cast<int>(off / 3600)) + ":" + twoDigits(static_cast<int>(off / 60 % 60));
  }
  return out;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  auto [secs, ns] = split(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = dateTime(tm);
  if (ns) {
    std::string frac = std::to_string(ns);
    frac.insert(frac.begin(), 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  out += 'Z';
  return out;
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    // A field that runs past the end gives nothing, so once all six are read the first 19 bytes
    // exist and the separator tests below stay in bounds.
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto year = num(0, 4), mon = num(5, 2), day = num(8, 2), hh = num(11, 2), mm = num(14, 2),
       ss = num(17, 2);
  if (!year || !mon || !day || !hh || !mm || !ss || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (*mon < 1 || *mon > 12 || *day < 1 || *day > 31 || *hh > 23 || *mm > 59 || *ss > 60)
    return std::nullopt;
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || pos + 6 != s.size() || s[pos + 3] != ':') return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *mon - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hh;
  tm.tm_min = *mm;
  tm.tm_sec = *ss;
  int64_t secs = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262); a time outside that can't be
  // held and is refused rather than overflowing.
  constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  // The limit is one second short of the full range, which leaves room for the nanoseconds added
  // below.
  if (secs < -kMaxSecs || secs > kMaxSecs) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(ns)));
}

}  // namespace ostrel::base
