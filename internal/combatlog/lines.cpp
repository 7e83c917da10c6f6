// Line reading, written for speed: logs run to gigabytes, so the split scans sixty-four bytes at
// a time, the timestamp is read by hand and numbers are read without allocation.
#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "internal/base/ascii.h"
#include "internal/base/number.h"
#include "internal/combatlog/lines.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::combatlog {

using detail::endsWith;
using detail::is;
using detail::isZeroGUID;
using detail::startsWith;

namespace {

// Field [start, end) of s, which holds at least one quote character: the usual "quoted name"
// without its two quotes, else a copy without its quotes in the Fields' scratch buffer.
std::string_view quotedField(const char* s, size_t start, size_t end, size_t n,
                             std::vector<char>& scratch) {
  if (end - start >= 2 && s[start] == '"' && s[end - 1] == '"' &&
      std::memchr(s + start + 1, '"', end - start - 2) == nullptr) {
    return std::string_view(s + start + 1, end - start - 2);
  }
  // The buffer holds at most the whole text, so reserving that once keeps earlier views valid.
  if (scratch.capacity() < n) scratch.reserve(n);
  size_t from = scratch.size();
  for (size_t i = start; i < end; i++) {
    if (s[i] != '"') scratch.push_back(s[i]);
  }
  return std::string_view(scratch.data() + from, scratch.size() - from);
}

// The bits of the 64 bytes at p that hold a double quote and a comma.
inline void quotesAndCommas(const char* p, uint64_t& quotes, uint64_t& commas) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i comma = _mm_set1_epi8(',');
  uint64_t q = 0, c = 0;
  for (int k = 0; k < 4; k++) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    q |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))))
         << (16 * k);
    c |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, comma))))
         << (16 * k);
  }
  quotes = q;
  commas = c;
#else
  uint64_t q = 0, c = 0;
  for (int i = 0; i < 64; i++) {
    q |= uint64_t{p[i] == '"'} << i;
    c |= uint64_t{p[i] == ','} << i;
  }
  quotes = q;
  commas = c;
#endif
}

// The lowest set bit of x; 64 for none.
inline uint64_t firstBit(uint64_t x) {
  return x == 0 ? 64 : static_cast<uint64_t>(__builtin_ctzll(x)) & 63;
}

// How many bits x holds, as 0, 1, 2 or 3 for "three or more".
inline unsigned fewBits(uint64_t x) {
  if (x == 0) return 0;
  x &= x - 1;
  if (x == 0) return 1;
  x &= x - 1;
  return x == 0 ? 2 : 3;
}

}  // namespace

bool splitFields(std::string_view text, Fields& out) {
  // Sixty-four bytes at a step: the quote bits give, through a running XOR, which bytes lie
  // inside quotes; the commas outside them end fields. A field with no quote character is cut
  // straight from the bits; one with quotes is either the usual "quoted name" (two quotes, at
  // its ends) or copied without its quotes.
  const char* s = text.data();
  const size_t n = text.size();
  if (out.views_.size() < 128) out.views_.resize(128);
  std::string_view* next = out.views_.data();
  std::string_view* limit = next + out.views_.size();
  out.scratch_.clear();
  const char* from = s;  // where the current field starts
  uint64_t quoting = 0;  // all ones while inside quotes at the end of the last block
  unsigned carried = 0;  // quotes of the current field in earlier blocks (3: three or more)

  const char* const e = s + n;
  for (const char* base = s; base != e;) {
    const size_t i = static_cast<size_t>(base - s);
    uint64_t quotes, commas;
    if (i + 64 <= n) {
      quotesAndCommas(s + i, quotes, commas);
    } else if (n >= 64) {
      // The last bytes, read as the 64 that end the text and shifted down to start at i.
      quotesAndCommas(s + n - 64, quotes, commas);
      const unsigned shift = static_cast<unsigned>(i + 64 - n);
      quotes >>= shift;
      commas >>= shift;
    } else {
      char tail[64] = {};
      std::memcpy(tail, s + i, n - i);
      quotesAndCommas(tail, quotes, commas);
    }
    // A block holds at most 64 field ends; one more slot is kept for the last field.
    if (limit - next < 65) {
      const size_t used = static_cast<size_t>(next - out.views_.data());
      out.views_.resize(out.views_.size() * 2);
      next = out.views_.data() + used;
      limit = out.views_.data() + out.views_.size();
    }
    uint64_t inside = quotes;
    inside ^= inside << 1;
    inside ^= inside << 2;
    inside ^= inside << 4;
    inside ^= inside << 8;
    inside ^= inside << 16;
    inside ^= inside << 32;
    inside ^= quoting;
    quoting = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    commas &= ~inside;
    if ((quotes | carried) == 0) {
      // No quote in the block nor in the field running into it: every comma ends a plain field.
      while (commas != 0) {
        const char* const end = base + (static_cast<uint64_t>(__builtin_ctzll(commas)) & 63);
        *next++ = std::string_view(from, static_cast<size_t>(end - from));
        from = end + 1;
        commas &= commas - 1;
      }
    }
    // The first quote of the block not yet given to a field; 0 when the field running into the
    // block holds quotes from earlier blocks, so that it too takes the slow step.
    uint64_t nextQuote = carried != 0 ? 0 : firstBit(quotes);
    while (commas != 0) {
      const uint64_t bit = static_cast<uint64_t>(__builtin_ctzll(commas)) & 63;
      const char* const end = base + bit;
      if (bit < nextQuote) {
        *next++ = std::string_view(from, static_cast<size_t>(end - from));
      } else {
        // A field that ends at a comma outside quotes holds an even number of them.
        const uint64_t upTo = commas ^ (commas - 1);  // the bits up to this comma
        const unsigned count = carried + fewBits(quotes & upTo);
        if (count == 2 && *from == '"' && end[-1] == '"') {
          *next++ = std::string_view(from + 1, static_cast<size_t>(end - from) - 2);  // "name"
        } else {
          *next++ = quotedField(s, static_cast<size_t>(from - s), static_cast<size_t>(end - s), n,
                                out.scratch_);
        }
        quotes &= ~upTo;
        carried = 0;
        nextQuote = firstBit(quotes);
      }
      from = end + 1;
      commas &= commas - 1;
    }
    if (quotes != 0) carried = std::min(3u, carried + fewBits(quotes));
    base += std::min<size_t>(64, static_cast<size_t>(e - base));
  }
  if (quoting != 0) {
    out.n_ = 0;
    return false;
  }
  const size_t start = static_cast<size_t>(from - s);
  *next++ =
      carried != 0 ? quotedField(s, start, n, n, out.scratch_) : std::string_view(from, n - start);
  out.n_ = static_cast<size_t>(next - out.views_.data());
  return true;
}

std::optional<Fields> splitFields(std::string_view text) {
  Fields f;
  if (!splitFields(text, f)) return std::nullopt;
  return f;
}

std::optional<CutLine> cutLine(std::string_view line) {
  const char* s = line.data();
  const char* const e = s + line.size();
  const char* p = s;
#if defined(__SSE2__)
  // A stamp is some 24 bytes long, so the blanks after it lie in the first 32.
  if (line.size() >= 32) {
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const uint32_t blanks =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, blank))) |
        (static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, blank))) << 16);
    const uint32_t pairs = blanks & (blanks >> 1);  // bit i: blanks at i and i + 1, i < 31
    if (pairs != 0) {
      const size_t i = static_cast<size_t>(__builtin_ctz(pairs));
      return CutLine{line.substr(0, i), line.substr(i + 2)};
    }
    p = s + 31;  // no pair starts before byte 31
  }
#endif
  while (p < e) {
    p = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(e - p)));
    if (p == nullptr || p + 1 == e) break;
    if (p[1] == ' ') {
      const size_t i = static_cast<size_t>(p - s);
      return CutLine{line.substr(0, i), line.substr(i + 2)};
    }
    p += 2;  // p[1] is no blank, so no pair starts there
  }
  return std::nullopt;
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

namespace {

// Reads one or two digits.
inline bool digits12(const char*& p, const char* e, int& v) {
  if (p == e || !base::IsDigitASCII(*p)) return false;
  v = *p++ - '0';
  if (p != e && base::IsDigitASCII(*p)) v = v * 10 + (*p++ - '0');
  return true;
}

// Reads exactly k digits.
inline bool digitsK(const char*& p, const char* e, int k, int& v) {
  if (e - p < k) return false;
  v = 0;
  for (int i = 0; i < k; i++) {
    if (!base::IsDigitASCII(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  p += k;
  return true;
}

inline bool literal(const char*& p, const char* e, char c) {
  if (p == e || *p != c) return false;
  p++;
  return true;
}

}  // namespace

std::optional<Time> parseTime(std::string_view stamp) {
  const char* p = stamp.data();
  const char* const e = p + stamp.size();
  int month, day, year, hour, minute, second, milli;
  if (!digits12(p, e, month) || !literal(p, e, '/') || !digits12(p, e, day) ||
      !literal(p, e, '/') || !digitsK(p, e, 4, year) || !literal(p, e, ' ') ||
      !digits12(p, e, hour) || !literal(p, e, ':') || !digitsK(p, e, 2, minute) ||
      !literal(p, e, ':') || !digitsK(p, e, 2, second) || !literal(p, e, '.') ||
      !digitsK(p, e, 3, milli)) {
    return std::nullopt;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (p != e) {
    // The zone offset right after the milliseconds; no sign is east of UTC (see lines.h).
    const bool west = *p == '-';
    if (*p == '-' || *p == '+') p++;
    int oh = 0, om = 0;
    if (!digits12(p, e, oh)) return std::nullopt;
    if (p != e && (!literal(p, e, ':') || !digitsK(p, e, 2, om))) return std::nullopt;
    if (p != e) return std::nullopt;
    offset = (west ? -1 : 1) * (int64_t{oh} * 3600 + int64_t{om} * 60);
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

namespace {

// Where an event's advanced block begins (b), or 0 when it has none.
inline size_t blockPosition(std::string_view event) {
  if (startsWith(event, "SWING_")) return 9;
  if (startsWith(event, "SPELL_") || startsWith(event, "RANGE_") || startsWith(event, "DAMAGE_"))
    return 12;
  if (startsWith(event, "ENVIRONMENTAL_")) return 10;
  return 0;
}

// A decimal written with a point, as the client writes positions ("-1246.22", "0.00"): an
// optional "-", digits, ".", digits.
inline bool pointed(std::string_view s) {
  const char* p = s.data();
  const char* const e = p + s.size();
  if (p != e && *p == '-') p++;
  const char* const whole = p;
  while (p != e && base::IsDigitASCII(*p)) p++;
  if (p == whole || p == e || *p != '.') return false;
  const char* const frac = ++p;
  while (p != e && base::IsDigitASCII(*p)) p++;
  return p == e && p != frac;
}

// A decimal integer as the client writes map IDs and levels: an optional "-" and digits.
inline bool integer(std::string_view s) {
  const char* p = s.data();
  const char* const e = p + s.size();
  if (p != e && *p == '-') p++;
  if (p == e) return false;
  for (; p != e; p++) {
    if (!base::IsDigitASCII(*p)) return false;
  }
  return true;
}

// Whether X and Y stand at i and i+1: two fields with a point, followed by the map ID (an
// integer), the facing and the level (an integer). A field with a point is no integer, so X
// stands at no two places less than five fields apart.
inline bool positionAt(std::span<const std::string_view> f, size_t i) {
  return i + 4 < f.size() && pointed(f[i]) && pointed(f[i + 1]) && integer(f[i + 2]) &&
         integer(f[i + 4]);
}

// The width the block at b tells by its shape (lines.h): X at b+W-5 for the W of 16 to 19 where
// it stands (at most one: see positionAt), else at the first place after b+3 where it stands (a
// width not read); 0 when it stands nowhere. The widest is looked at first, as the target
// clients write it, and the figures before X are integers, so on the game's lines each look at a
// place where X doesn't stand ends at its first or second field; the second search is made only
// for lines that don't read.
inline size_t shapeWidth(size_t b, std::span<const std::string_view> f) {
  for (size_t w = 19; w >= 16; w--) {
    if (positionAt(f, b + w - 5)) return w;
  }
  for (size_t i = b + 4; i + 4 < f.size(); i++) {
    if (positionAt(f, i)) return i + 5 - b;
  }
  return 0;
}

// Whether a block of that width, told by its shape (0: none), reads in a line of n fields.
inline bool reads(size_t b, size_t width, size_t n) {
  return width == 0 ? n >= b + kBlockWidth : width >= 16 && width <= 19;
}

// A line's block position; 0 when the line has no GUID where its event's block would begin.
inline size_t guidBlock(std::string_view event, std::span<const std::string_view> fields) {
  // Most lines of events without a block have no GUID at b, so the shape is looked for only on
  // lines with one.
  const size_t b = blockPosition(event);
  if (b == 0 || fields.size() <= b || !isGUID(fields[b])) return 0;
  return b;
}

}  // namespace

std::optional<Block> advancedBlock(std::string_view event,
                                   std::span<const std::string_view> fields) {
  const size_t b = guidBlock(event, fields);
  if (b == 0) return std::nullopt;
  const size_t w = shapeWidth(b, fields);
  if (!reads(b, w, fields.size())) return std::nullopt;
  return Block{b, w == 0 ? size_t{kBlockWidth} : w};
}

std::optional<size_t> advancedAt(std::string_view event, std::span<const std::string_view> fields) {
  auto block = advancedBlock(event, fields);
  if (!block) return std::nullopt;
  return block->at;
}

std::optional<int> unreadBlockWidth(std::string_view event,
                                    std::span<const std::string_view> fields) {
  const size_t b = guidBlock(event, fields);
  if (b == 0) return std::nullopt;
  const size_t w = shapeWidth(b, fields);
  if (reads(b, w, fields.size())) return std::nullopt;
  return static_cast<int>(std::min<size_t>(w, INT_MAX));
}

bool isGUID(std::string_view s) {
  if (isZeroGUID(s)) return true;
  size_t i = 0;
  int dashes = 0;
#if defined(__SSE2__)
  // A GUID's first two dashes stand in its first 16 bytes.
  if (s.size() >= 16) {
    const uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data())), _mm_set1_epi8('-'))));
    if ((m & (m - 1)) != 0) return true;
    dashes = m != 0 ? 1 : 0;
    i = 16;
  }
#endif
  for (; i < s.size(); i++) {
    if (s[i] == '-' && ++dashes == 2) return true;
  }
  return false;
}

std::string_view firstName(std::string_view name) { return name.substr(0, name.find('-')); }

namespace {

// The value of each byte as a hexadecimal digit; 0xFF for none.
constexpr auto kHexDigit = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; c++) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<uint8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<uint8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<uint8_t>(c - 'A' + 10)
                                  : uint8_t{0xFF};
  }
  return t;
}();

}  // namespace

std::optional<int64_t> readFlags(std::string_view text) {
  if (startsWith(text, "0x")) text.remove_prefix(2);
  if (!text.empty() && text.size() <= 15) {
    // The usual form, "0x518": up to 15 hex digits can't overflow.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size(); i++) {
      const uint8_t d = kHexDigit[static_cast<unsigned char>(text[i])];
      if (d > 15) break;
      v = (v << 4) | d;
    }
    if (i == text.size()) return static_cast<int64_t>(v);
  }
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

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

std::optional<double> readFloat(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  // The usual form, "-8913.23": at most 15 digits are exact in a double, and so is a power of
  // ten up to 1e22, so one division gives the correctly rounded value.
  const char* p = text.data();
  const char* const e = p + text.size();
  bool neg = p != e && *p == '-';
  if (neg) p++;
  uint64_t m = 0;
  int digits = 0, frac = 0;
  while (p != e && base::IsDigitASCII(*p)) {
    m = m * 10 + static_cast<uint64_t>(*p++ - '0');
    digits++;
  }
  if (p != e && *p == '.') {
    p++;
    while (p != e && base::IsDigitASCII(*p)) {
      m = m * 10 + static_cast<uint64_t>(*p++ - '0');
      digits++;
      frac++;
    }
  }
  if (p == e && digits > 0 && digits <= 15) {
    double v = static_cast<double>(m) / kPow10[frac];
    return neg ? -v : v;
  }
  auto v = base::ParseDouble(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<int64_t> readInt(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  const char* p = text.data();
  const char* const e = p + text.size();
  bool neg = p != e && *p == '-';
  if (neg) p++;
  if (p != e && e - p <= 18) {  // no overflow possible
    int64_t v = 0;
    for (; p != e; p++) {
      if (!base::IsDigitASCII(*p)) return std::nullopt;
      v = v * 10 + (*p - '0');
    }
    return neg ? -v : v;
  }
  int64_t v = 0;
  auto [q, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || q != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

bool isDamage(std::string_view event) {
  return endsWith(event, "_DAMAGE") || is(event, "DAMAGE_SHIELD") || is(event, "DAMAGE_SPLIT");
}

bool isHeal(std::string_view event) {
  return is(event, "SPELL_HEAL") || is(event, "SPELL_PERIODIC_HEAL");
}

bool castBy(std::string_view event) {
  if (startsWith(event, "RANGE_")) return true;
  if (!startsWith(event, "SPELL_")) return false;
  std::string_view rest = event.substr(6);
  return startsWith(rest, "CAST_") || startsWith(rest, "DAMAGE") || startsWith(rest, "PERIODIC") ||
         startsWith(rest, "HEAL") || startsWith(rest, "AURA_APPLIED") ||
         startsWith(rest, "MISSED") || startsWith(rest, "ENERGIZE");
}

}  // namespace ostrel::combatlog
