// Line reading, written for speed: logs run to gigabytes, so the split scans sixteen bytes at a
// time, the timestamp is read by hand and numbers are read without allocation.
#include <charconv>
#include <cmath>

#include "internal/base/text.h"
#include "internal/combatlog/lines.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::combatlog {

bool splitFields(std::string_view text, Fields& out) {
  out.views_.clear();
  out.scratch_.clear();
  const char* s = text.data();
  const size_t n = text.size();
  size_t start = 0;
  bool quoting = false;
  size_t quotes = 0;  // quote characters in the current field

  auto emit = [&](size_t end) {
    if (quotes == 0) {
      out.views_.emplace_back(s + start, end - start);
    } else if (quotes == 2 && s[start] == '"' && s[end - 1] == '"') {
      out.views_.emplace_back(s + start + 1, end - start - 2);  // the usual "quoted name"
    } else {
      // Quotes inside the field: copy it without them. The buffer holds at most the whole
      // text, so reserving that once keeps earlier views valid.
      if (out.scratch_.capacity() < n) out.scratch_.reserve(n);
      size_t from = out.scratch_.size();
      for (size_t i = start; i < end; i++) {
        if (s[i] != '"') out.scratch_.push_back(s[i]);
      }
      out.views_.emplace_back(out.scratch_.data() + from, out.scratch_.size() - from);
    }
  };
  auto handle = [&](size_t i) {
    if (s[i] == '"') {
      quoting = !quoting;
      quotes++;
    } else if (!quoting) {  // a comma
      emit(i);
      start = i + 1;
      quotes = 0;
    }
  };

  size_t i = 0;
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i quote = _mm_set1_epi8('"');
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote))));
    while (mask != 0) {
      handle(i + static_cast<size_t>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; i++) {
    if (s[i] == ',' || s[i] == '"') handle(i);
  }
  if (quoting) {
    out.views_.clear();
    return false;
  }
  emit(n);
  return true;
}

std::optional<Fields> splitFields(std::string_view text) {
  Fields f;
  if (!splitFields(text, f)) return std::nullopt;
  return f;
}

std::optional<CutLine> cutLine(std::string_view line) {
  size_t i = line.find("  ");
  if (i == std::string_view::npos) return std::nullopt;
  return CutLine{line.substr(0, i), line.substr(i + 2)};
}

namespace {

// Days from 1970-01-01 to the first of the given month (1 to 12) of the proleptic Gregorian
// calendar.
int64_t daysFromCivil(int64_t y, int64_t m) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::optional<Time> parseTime(std::string_view stamp) {
  const char* p = stamp.data();
  const char* const e = p + stamp.size();
  // Reads min to max digits (as many as there are, up to max).
  auto digits = [&](int min, int max, int& v) {
    int k = 0;
    v = 0;
    while (k < max && p < e && *p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      p++;
      k++;
    }
    return k >= min;
  };
  auto lit = [&](char c) {
    if (p < e && *p == c) {
      p++;
      return true;
    }
    return false;
  };
  int month, day, year, hour, minute, second, milli;
  if (!digits(1, 2, month) || !lit('/') || !digits(1, 2, day) || !lit('/') || !digits(4, 4, year) ||
      !lit(' ') || !digits(1, 2, hour) || !lit(':') || !digits(2, 2, minute) || !lit(':') ||
      !digits(2, 2, second) || !lit('.') || !digits(3, 3, milli)) {
    return std::nullopt;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (p < e) {
    char sign = *p++;
    if (sign != '+' && sign != '-') return std::nullopt;
    int oh = 0, om = 0;
    if (!digits(1, 2, oh)) return std::nullopt;
    if (p < e && (!lit(':') || !digits(2, 2, om))) return std::nullopt;
    if (p != e) return std::nullopt;
    offset = (sign == '-' ? -1 : 1) * (int64_t{oh} * 3600 + int64_t{om} * 60);
  }
  // Carry the month into the year, then add days and clock values linearly, so that values
  // beyond the calendar roll over.
  int64_t m0 = month - 1;
  int64_t y = year + floorDiv(m0, 12);
  m0 -= floorDiv(m0, 12) * 12;
  int64_t days = daysFromCivil(y, m0 + 1) + (day - 1);
  int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  __int128 ns = static_cast<__int128>(secs) * 1000000000 + static_cast<__int128>(milli) * 1000000;
  if (ns < INT64_MIN || ns > INT64_MAX) return std::nullopt;
  return Time(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

std::optional<Time> LineTime(std::string_view line) {
  auto cut = cutLine(line);
  if (!cut) return std::nullopt;
  return parseTime(cut->stamp);
}

std::optional<size_t> advancedAt(std::string_view event, std::span<const std::string_view> fields) {
  size_t prefix;
  if (event.starts_with("SWING_")) {
    prefix = 0;
  } else if (event.starts_with("SPELL_") || event.starts_with("RANGE_") || event.starts_with("DAMAGE_")) {
    prefix = 3;
  } else if (event.starts_with("ENVIRONMENTAL_")) {
    prefix = 1;
  } else {
    return std::nullopt;
  }
  size_t b = prefix + 9;
  if (fields.size() < prefix + 28 || !isGUID(fields[b])) return std::nullopt;
  return b;
}

bool isGUID(std::string_view s) {
  if (s == kZeroGUID) return true;
  size_t first = s.find('-');
  return first != std::string_view::npos && s.find('-', first + 1) != std::string_view::npos;
}

std::string_view firstName(std::string_view name) { return name.substr(0, name.find('-')); }

std::optional<int64_t> readFlags(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  if (neg) {
    if (v > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

int64_t parseFlags(std::string_view text) { return readFlags(text).value_or(0); }

std::optional<double> readFloat(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  auto v = base::ParseDouble(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<int64_t> readInt(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

bool isDamage(std::string_view event) {
  return event.ends_with("_DAMAGE") || event == "DAMAGE_SHIELD" || event == "DAMAGE_SPLIT";
}

bool castBy(std::string_view event) {
  if (event.starts_with("RANGE_")) return true;
  if (!event.starts_with("SPELL_")) return false;
  std::string_view rest = event.substr(6);
  return rest.starts_with("CAST_") || rest.starts_with("DAMAGE") || rest.starts_with("PERIODIC") ||
         rest.starts_with("HEAL") || rest.starts_with("AURA_APPLIED") || rest.starts_with("MISSED") ||
         rest.starts_with("ENERGIZE");
}

}  // namespace ostrel::combatlog
