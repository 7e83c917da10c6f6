// Text helpers shared by every package. None depends on the process locale.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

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
// ASCII space.
bool IsPrint(char32_t r);

// Go's %q of a text: double quotes, backslash escapes, printable code points as they are,
// invalid bytes as \x.. .
std::string Quote(std::string_view s);
// Go's %q of a rune: single quotes ('a', '\'', '\x00', '\u00a0').
std::string QuoteRune(char32_t r);

// The number text: a whole number of magnitude below 1e15 as a decimal integer (negative zero as
// 0); any other finite number as the shortest decimal that reads back to the same double, in
// exponent form (1e+15, 1.2345675e+06, 2.5e-05) when its decimal exponent is below -4 or 6 and
// more, else plain (0.5, 123456.5). NaN and infinities as NaN, +Inf and -Inf.
std::string FormatNumber(double v);

// The shortest round-trip digits of a finite double as Go's strconv.FormatFloat(v, 'g', -1, 64).
std::string FormatFloatG(double v);

// A duration as Go prints it: "0s", "1.5s", "1m30s", "2h0m0s", "250ms", "1.5µs", "7ns".
std::string FormatDuration(std::chrono::nanoseconds d);

// Checked float-to-integer conversions: nothing for NaN, infinities and values outside the
// target's range. Exact requires a whole number; Trunc drops the fraction toward zero.
std::optional<int64_t> ToInt64Exact(double v);
std::optional<int64_t> ToInt64Trunc(double v);
// A whole number within [lo, hi], else nothing.
std::optional<int64_t> WholeIn(double v, int64_t lo, int64_t hi);

// Decimal integer text; nothing on any stray byte, sign where not allowed, or overflow.
std::optional<int64_t> ParseInt64(std::string_view s);
std::optional<uint64_t> ParseUint64(std::string_view s);
// A decimal text as the nearest double (accepts what strtod accepts for decimal forms, no hex,
// no inf/nan, no blanks); nothing when it is malformed.
std::optional<double> ParseDouble(std::string_view s);

// Lower-case hex, and its strict reading (even length, hex digits of either case).
std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view text);

// The four base64 variants. Readers are strict: the exact alphabet, the padding the variant
// asks for, and zero bits in the unused tail.
enum class Base64 { Std, StdRaw, URL, URLRaw };
std::string Base64Encode(std::string_view bytes, Base64 variant);
std::optional<std::string> Base64Decode(std::string_view text, Base64 variant);

// Time as RFC 3339 with milliseconds in the local zone ("2026-12-15T02:04:25.123+01:00", "Z"
// for UTC), as log lines carry it.
std::string FormatLogTime(std::chrono::system_clock::time_point t);
// Time as RFC 3339 with nanoseconds in UTC, trailing zeros dropped ("2026-12-15T01:04:25.5Z"),
// as JSON files carry it.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// Reads an RFC 3339 time (any offset, optional fraction).
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// Equality ignoring the case of ASCII letters only (HTTP header names).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Byte-wise comparison (a prefix first). std::string's own operators already compare bytes
// unsigned; this names the intent where it matters.
inline bool ByteLess(std::string_view a, std::string_view b) { return a < b; }

}  // namespace ostrel::base
