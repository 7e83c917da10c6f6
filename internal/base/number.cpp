#include "internal/base/number.h"

#include <charconv>
#include <cmath>

namespace ostrel::base {

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero |v|: v = 0.d1d2... x
// 10^(exp+1), i.e. exp is the exponent of the first digit.
struct Digits {
  std::string digits;
  int exp;
};

Digits shortestDigits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  size_t e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  d.exp = exp;
  return d;
}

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
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
    return out;
  }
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

// Whether a decimal text that std::from_chars found out of range is too large rather than too
// small. from_chars finds a text out of range exactly when its value rounds to zero or past the
// largest double, so the sign of the decimal exponent of its first non-zero digit (from where
// that digit stands and the exponent) tells which, whatever the exponent's own sign.
bool overflows(std::string_view s) {
  size_t i = s[0] == '-' ? 1 : 0;
  int64_t intDigits = 0;        // digits before the point from the first non-zero one on
  int64_t zerosAfterPoint = 0;  // zeros right after the point before any non-zero digit
  bool point = false, nonZero = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      point = true;
    } else if (nonZero) {
      intDigits += !point;
    } else if (s[i] != '0') {
      nonZero = true;
      intDigits += !point;
    } else if (point) {
      ++zerosAfterPoint;
    }
  }
  if (!nonZero) return false;  // zero never overflows
  // The first non-zero digit stands for 10^lead.
  int64_t lead = intDigits > 0 ? intDigits - 1 : -(zerosAfterPoint + 1);
  int64_t exp = 0;
  if (i < s.size()) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size() && exp < 1'000'000'000; ++i) exp = exp * 10 + (s[i] - '0');
    if (neg) exp = -exp;  // beyond a billion either way, only its sign matters
  }
  return lead + exp > 0;
}

}  // namespace

std::string FormatFloatG(double v) { return layoutG(v, 6); }

std::string FormatNumber(double v) {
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
  uint64_t u =
      neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  auto fraction = [](uint64_t v, int prec, std::string& s) {
    // Appends v / 10^prec with its fraction, trailing zeros dropped.
    std::string frac;
    bool print = false;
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

std::optional<int64_t> WholeIn(double v, int64_t lo, int64_t hi) {
  auto i = ToInt64Exact(v);
  if (!i || *i < lo || *i > hi) return std::nullopt;
  return i;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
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
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone on range errors; give the infinity or the zero the text means,
    // as strtod does.
    bool neg = s[0] == '-';
    v = overflows(s) ? (neg ? -HUGE_VAL : HUGE_VAL) : (neg ? -0.0 : 0.0);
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

}  // namespace ostrel::base
