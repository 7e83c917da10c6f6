// The reader: a saved-variables file into globals, refusing anything outside the subset.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/base/ascii.h"
#include "internal/base/quote.h"
#include "internal/base/utf8.h"
#include "internal/luasv/access_internal.h"
#include "internal/luasv/arena_internal.h"
#include "internal/luasv/luasv.h"
#include "internal/luasv/strblock_internal.h"

namespace ostrel::luasv {

namespace {

enum : unsigned char { kNameStart = 1, kNameChar = 2, kHex = 8, kSkip = 16 };

constexpr std::array<unsigned char, 256> makeClasses() {
  std::array<unsigned char, 256> c{};
  for (int i = 'a'; i <= 'z'; ++i) c[i] = kNameStart | kNameChar;
  for (int i = 'A'; i <= 'Z'; ++i) c[i] = kNameStart | kNameChar;
  c['_'] = kNameStart | kNameChar;
  for (int i = '0'; i <= '9'; ++i) c[i] = kNameChar | kHex;
  for (int i = 'a'; i <= 'f'; ++i) c[i] |= kHex;
  for (int i = 'A'; i <= 'F'; ++i) c[i] |= kHex;
  for (int i : {' ', '\t', '\r', '\n', '-'}) c[i] |= kSkip;  // may start spaces or a comment
  return c;
}
constexpr std::array<unsigned char, 256> kClasses = makeClasses();

inline bool isNameStart(int c) { return c >= 0 && (kClasses[c] & kNameStart); }
inline bool isNameChar(int c) { return c >= 0 && (kClasses[c] & kNameChar); }

// Lua's 21 keywords, sorted for a binary search.
constexpr std::array<std::string_view, 21> kKeywords = {
    "and",   "break", "do",  "else", "elseif", "end",    "false", "for",  "function", "if",   "in",
    "local", "nil",   "not", "or",   "repeat", "return", "then",  "true", "until",    "while"};

bool isKeyword(std::string_view w) {
  if (w.size() < 2 || w.size() > 8 || w[0] < 'a' || w[0] > 'w') return false;
  return std::binary_search(kKeywords.begin(), kKeywords.end(), w);
}

// inf, nan or infinity in any case.
bool nonFinite(std::string_view w) {
  if (w.size() != 3 && w.size() != 8) return false;
  char low[8];
  for (size_t i = 0; i < w.size(); ++i) low[i] = static_cast<char>(w[i] | 0x20);
  std::string_view l(low, w.size());
  return l == "inf" || l == "nan" || l == "infinity";
}

// How the reader names the byte it found: "end of file", or the byte read as the code point
// of the same number, quoted as a character.
std::string describe(int c) {
  if (c < 0) return "end of file";
  return base::QuoteRune(static_cast<char32_t>(c));
}

// Inputs from this size on get blocks prepared on another thread.
constexpr size_t kPrefetchMinInput = size_t{8} << 20;

class Parser {
 public:
  Parser(std::string_view data, size_t budget, ReadDone done, void* context,
         detail::InputDonor* donor)
      : d_(reinterpret_cast<const unsigned char*>(data.data())),
        n_(data.size()),
        budget_(budget),
        done_(done),
        doneContext_(context),
        donor_(donor) {
    // A large input's entries collect in block memory from the start: no copies as the stack
    // grows, and no faults of heap memory 4 KiB at a time.
    if (useArena_) scratch_.Reserve(detail::kBlockSize);
  }
  ~Parser() {
    for (size_t i = 0; i < count_; ++i) entries()[i].~Entry();
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  base::Result<Globals> Run() {
    Globals globals;
    for (;;) {
      if (!skipSpace()) return fail();
      if (pos_ >= n_) return globals;
      std::string_view view;
      if (!readName(view)) return fail();
      std::string name(view);  // the input below pos_ may be given back while the value is read
      if (!expect('=')) return fail();
      Value v;
      if (!readValue(v)) return fail();
      globals.insert_or_assign(std::move(name), std::move(v));
    }
  }
  uint64_t line() const { return line_; }

 private:
  // Stores a value read (out holds nil, or a value read before).
  [[gnu::always_inline]] static void put(Value& out, Value&& v) {
    detail::Access::Put(out, std::move(v));
  }

  // The byte at pos_, or -1 at or past the end.
  int peek(size_t at) const { return at < n_ ? d_[at] : -1; }
  int peek() const { return peek(pos_); }

  bool error(std::string msg) {
    err_ = std::move(msg);
    return false;
  }
  std::unexpected<base::Error> fail() const {
    base::Error e("line " + std::to_string(line_) + ": " + err_);
    return base::Fail(overBudget_ ? e.Matching(ErrMemoryLimit) : e);
  }

  // What the values read so far hold: the arena's blocks (or, for a small input, the heap
  // objects), and the entries of the tables still being read. Checked after each allocation, so
  // the reader stops within one object of the budget however the file is shaped.
  size_t held() const { return arena_.Mapped() + heap_ + scratch_.capacity(); }
  bool withinBudget() {
    if (held() <= budget_) [[likely]]
      return true;
    overBudget_ = true;
    return error("reading the values takes more than " + std::to_string(budget_) +
                 " bytes of memory, the limit for a file of " + std::to_string(n_) + " bytes");
  }
  // A heap object of a small input, with the allocator's own few bytes.
  void chargeHeap(size_t bytes) {
    if (!useArena_) heap_ += bytes + 16;
  }

  [[gnu::always_inline]] bool skipSpace() {
    if (pos_ < n_) [[likely]] {
      const unsigned char c = d_[pos_];
      if (!(kClasses[c] & kSkip)) return true;  // the usual case: a token here
      // One space between tokens, as in "key = value".
      if (c == ' ' && pos_ + 1 < n_ && !(kClasses[d_[pos_ + 1]] & kSkip)) {
        ++pos_;
        return true;
      }
    }
    return skipSpaceSlow();
  }
  [[gnu::noinline]] bool skipSpaceSlow() {
#ifdef __SSE2__
    // Runs of spaces, tabs and line ends (indentation) 16 bytes at a time, counting the line
    // ends; the loop below takes over at the first other byte (a comment's "-" included).
    const __m128i sp = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), cr = _mm_set1_epi8('\r'),
                  lf = _mm_set1_epi8('\n');
    while (pos_ + 16 <= n_) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d_ + pos_));
      __m128i isLf = _mm_cmpeq_epi8(v, lf);
      __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, sp), _mm_cmpeq_epi8(v, tab)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, cr), isLf));
      unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
      unsigned lines = static_cast<unsigned>(_mm_movemask_epi8(isLf));
      const unsigned k = other ? static_cast<unsigned>(__builtin_ctz(other)) : 16;
      // Line ends are few (at most one or two per run), so they are counted one by one: the
      // baseline x86-64 target has no popcnt instruction.
      for (lines &= (1u << k) - 1; lines != 0; lines &= lines - 1) ++line_;
      pos_ += k;
      if (k == 16) continue;
      if (d_[pos_] != '-') return true;
      break;
    }
#endif
    while (pos_ < n_) {
      unsigned char c = d_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '-' && peek(pos_ + 1) == '-') {
        // "--[", any number of "=" and "[" open a long comment; any other "--" a line comment.
        if (peek(pos_ + 2) == '[') {
          size_t open = pos_ + 3;
          while (peek(open) == '=') ++open;
          if (peek(open) == '[') {
            if (!skipLongComment(open - (pos_ + 3), open + 1)) return false;
            continue;
          }
        }
        const void* lf = std::memchr(d_ + pos_ + 2, '\n', n_ - pos_ - 2);
        pos_ = lf ? static_cast<size_t>(static_cast<const unsigned char*>(lf) - d_) : n_;
      } else {
        break;
      }
    }
    return true;
  }

  // A long comment of the given level (the number of "=" between its brackets) whose text
  // starts at body: skipped up to and including its closing "]", level times "=", "]", counting
  // its line ends. The game client writes them after values it cannot save, as in
  // `nil --[[ skipped inline function ]]`. As in Lua 5.1, "[[" inside a comment of level 0 is
  // refused rather than read as nesting.
  [[gnu::noinline]] bool skipLongComment(size_t level, size_t body) {
    const uint64_t openLine = line_;
    for (size_t i = body; i < n_; ++i) {
      const unsigned char c = d_[i];
      if (c == '\n') {
        ++line_;
      } else if (c == ']') {
        size_t j = i + 1;
        while (j < n_ && d_[j] == '=') ++j;
        if (j < n_ && d_[j] == ']' && j - (i + 1) == level) {
          pos_ = j + 1;
          return true;
        }
        i = j - 1;  // the "=" run holds no bracket or line end; d_[j] is looked at next
      } else if (c == '[' && level == 0 && i + 1 < n_ && d_[i + 1] == '[') {
        return error("\"[[\" inside a \"--[[\" comment");
      }
    }
    line_ = openLine;  // the error names the line on which the comment begins
    return error("long comment not closed");
  }

  std::string_view word() {
    size_t start = pos_;
    while (pos_ < n_ && isNameChar(d_[pos_])) ++pos_;
    return {reinterpret_cast<const char*>(d_ + start), pos_ - start};
  }

  bool readName(std::string_view& name) {
    if (!isNameStart(peek())) return error("expected a variable name, found " + describe(peek()));
    name = word();
    if (isKeyword(name)) return error(base::Quote(name) + " is a Lua keyword, not a variable name");
    return true;
  }

  [[gnu::always_inline]] bool expect(char want) {
    // The usual cases first: the byte itself, or one space and the byte.
    if (pos_ + 1 < n_) [[likely]] {
      if (d_[pos_] == static_cast<unsigned char>(want)) {
        ++pos_;
        return true;
      }
      if (d_[pos_] == ' ' && d_[pos_ + 1] == static_cast<unsigned char>(want)) {
        pos_ += 2;
        return true;
      }
    }
    return expectSlow(want);
  }
  [[gnu::noinline]] bool expectSlow(char want) {
    if (!skipSpace()) return false;
    if (peek() != static_cast<unsigned char>(want))
      return error("expected " + base::QuoteRune(static_cast<char32_t>(want)) + ", found " +
                   describe(peek()));
    ++pos_;
    return true;
  }

  // After a non-finite word: skips "(" + at most 16 name characters + ")" when it is there.
  void skipNaNPayload() {
    if (peek() != '(') return;
    size_t i = pos_ + 1;
    while (i < n_ && i - (pos_ + 1) <= 16 && isNameChar(d_[i])) ++i;
    if (i - (pos_ + 1) <= 16 && peek(i) == ')') pos_ = i + 1;
  }

  [[gnu::always_inline]] bool readValue(Value& out) {
    if (!skipSpace()) return false;
    int c = peek();
    if (c == '"' || c == '\'') return readString(out);
    if (c == '-' || c == '.' || base::IsDigitASCII(c)) return readNumber(out);
    if (c == '{') return readTable(out);
    if (isNameStart(c)) {
      std::string_view w = word();
      if (w == "nil") {
        put(out, Value());
      } else if (w == "true") {
        put(out, Value(true));
      } else if (w == "false") {
        put(out, Value(false));
      } else if (nonFinite(w)) {
        skipNaNPayload();
        put(out, Value());
      } else {
        return error(base::Quote(w) + " is not a data value");
      }
      return true;
    }
    return error("expected a value, found " + describe(c));
  }

  [[gnu::always_inline]] bool readNumber(Value& out) {
    // The usual number: a plain integer of at most 15 digits, exact as a double, that no
    // fraction, exponent or name character follows. Anything else is read below.
    {
      size_t p = pos_;
      const bool neg = d_[p] == '-';
      p += neg;
      const size_t first = p;
      uint64_t u = 0;
      while (p < n_ && p - first < 16 && base::IsDigitASCII(d_[p])) u = u * 10 + (d_[p++] - '0');
      const size_t digits = p - first;
      if (digits > 0 && digits <= 15 && (p == n_ || !(isNameChar(d_[p]) || d_[p] == '.'))) {
        double v = static_cast<double>(u);
        detail::Access::PutNumber(out, neg ? -v : v);
        pos_ = p;
        return true;
      }
    }
    return readNumberSlow(out);
  }
  [[gnu::noinline]] bool readNumberSlow(Value& out) {
    size_t start = pos_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++pos_;
    }
    if (isNameStart(peek())) {
      if (!nonFinite(word())) return error("malformed number");
      skipNaNPayload();
      put(out, Value());
      return true;
    }
    if (peek() == '0' && (peek(pos_ + 1) == 'x' || peek(pos_ + 1) == 'X')) {
      pos_ += 2;
      std::string_view hex = word();
      uint64_t u = 0;
      auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), u, 16);
      if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size() || peek() == '.')
        return error("malformed hex number");
      double v = static_cast<double>(u);
      put(out, Value(neg ? -v : v));
      return true;
    }
    size_t intDigits = 0, fracDigits = 0;
    while (base::IsDigitASCII(peek())) ++pos_, ++intDigits;
    if (peek() == '.') {
      ++pos_;
      if (peek() == '#' && intDigits > 0) {  // 1.#INF, -1.#IND, 1.#QNAN
        ++pos_;
        word();
        put(out, Value());
        return true;
      }
      while (base::IsDigitASCII(peek())) ++pos_, ++fracDigits;
    }
    if (intDigits == 0 && fracDigits == 0) return error("malformed number");
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!base::IsDigitASCII(peek())) return error("malformed number exponent");
      while (base::IsDigitASCII(peek())) ++pos_;
    }
    if (isNameChar(peek()) || peek() == '.') return error("malformed number");
    if (pos_ - start == intDigits + (neg ? 1 : 0) && intDigits <= 15) {
      // A plain integer of at most 15 digits is exact as a double: no conversion routine needed.
      uint64_t u = 0;
      for (size_t i = pos_ - intDigits; i < pos_; ++i) u = u * 10 + (d_[i] - '0');
      double v = static_cast<double>(u);
      put(out, Value(neg ? -v : v));
      return true;
    }
    const char* first = reinterpret_cast<const char*>(d_ + start);
    const char* last = reinterpret_cast<const char*>(d_ + pos_);
    double v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec == std::errc::result_out_of_range) {
      // Too large gives nil; too small gives a zero of the number's sign.
      if (overflows(first, last)) {
        put(out, Value());
      } else {
        put(out, Value(neg ? -0.0 : 0.0));
      }
      return true;
    }
    if (ec != std::errc() || end != last) return error("malformed number");
    put(out, Value(v));
    return true;
  }

  // Whether a decimal text that std::from_chars found out of range is too large (rather than
  // too small): its magnitude's decimal exponent, from the digits and the exponent, is positive.
  static bool overflows(const char* p, const char* end) {
    if (p < end && *p == '-') ++p;
    int64_t lead = 0;  // position of the first non-zero digit relative to the point
    bool seen = false, point = false;
    int64_t intCount = 0, zerosAfterPoint = 0;
    for (; p < end && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        point = true;
        continue;
      }
      if (!seen && *p == '0') {
        if (point) ++zerosAfterPoint;
        continue;
      }
      if (!seen) {
        seen = true;
        lead = point ? -zerosAfterPoint : 0;
      }
      if (!point) ++intCount;
    }
    if (!seen) return false;  // zero never overflows
    int64_t exp10 = point && intCount == 0 ? lead : intCount;
    int64_t e = 0;
    bool eneg = false;
    if (p < end) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) eneg = *p++ == '-';
      for (; p < end; ++p) {
        e = e * 10 + (*p - '0');
        if (e > 1'000'000'000) break;  // far beyond any double either way
      }
    }
    return (eneg ? exp10 - e : exp10 + e) > 0;
  }

  // Moves pos_ to the first quote, backslash or LF from pos_ on (or towards the end), 16 bytes
  // at a time.
  void scanString() {
#ifdef __SSE2__
    const __m128i dq = _mm_set1_epi8('"'), sq = _mm_set1_epi8('\''), bs = _mm_set1_epi8('\\'),
                  lf = _mm_set1_epi8('\n');
    while (pos_ + 16 <= n_) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d_ + pos_));
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dq), _mm_cmpeq_epi8(v, sq)),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, bs), _mm_cmpeq_epi8(v, lf)));
      if (int mask = _mm_movemask_epi8(hit)) {
        pos_ += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        return;
      }
      pos_ += 16;
    }
#endif
  }

  [[gnu::always_inline]] bool readString(Value& out) {
#ifdef __SSE2__
    // The usual string: no escape, closed before the input's last 16 bytes. Found 16 bytes at a
    // time; a short one is cut out of the bytes loaded. Anything else is read below from the
    // start again.
    {
      const unsigned char quote = d_[pos_];
      const size_t start = pos_ + 1;
      const __m128i q = _mm_set1_epi8(static_cast<char>(quote)), bs = _mm_set1_epi8('\\'),
                    lf = _mm_set1_epi8('\n');
      for (size_t p = start; p + 16 <= n_; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d_ + p));
        unsigned hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmpeq_epi8(v, q), _mm_or_si128(_mm_cmpeq_epi8(v, bs), _mm_cmpeq_epi8(v, lf)))));
        if (!hit) continue;
        const size_t end = p + static_cast<size_t>(__builtin_ctz(hit));
        if (d_[end] != quote) break;
        const size_t size = end - start;
        if (p == start && size <= detail::Access::kInlineMax) {
          detail::Access::PutShortString(out, v, size);
          pos_ = end + 1;
          return true;
        }
        pos_ = end + 1;
        return longString(out, start, size);
      }
    }
#endif
    return readStringSlow(out);
  }
  // A string without escapes of more than kInlineMax bytes from start.
  [[gnu::noinline]] bool longString(Value& out, size_t start, size_t size) {
    put(out, detail::Access::String(
                 arenaOrNull(), std::string_view(reinterpret_cast<const char*>(d_ + start), size)));
    return chargeString(size);
  }
  [[gnu::noinline]] bool readStringSlow(Value& out) {
    const unsigned char quote = d_[pos_++];
    size_t start = pos_;
    // Fast path: no escape before the closing quote.
    for (;;) {
      scanString();
      if (pos_ >= n_) break;
      unsigned char c = d_[pos_];
      if (c == quote) {
        put(out, detail::Access::String(
                     arenaOrNull(),
                     std::string_view(reinterpret_cast<const char*>(d_ + start), pos_ - start)));
        ++pos_;
        return chargeString(pos_ - 1 - start);
      }
      if (c == '\\') break;
      if (c == '\n') return error("line break inside a string");
      ++pos_;
    }
    if (pos_ >= n_) return error("string not closed");
    buf_.assign(reinterpret_cast<const char*>(d_ + start), pos_ - start);
    while (pos_ < n_) {
      unsigned char c = d_[pos_];
      if (c == quote) {
        ++pos_;
        put(out, detail::Access::String(arenaOrNull(), buf_));
        return chargeString(buf_.size());
      }
      if (c == '\n') return error("line break inside a string");
      if (c != '\\') {
        buf_ += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      int e = peek();
      if (e < 0) return error("string not closed");
      switch (e) {
        case 'a':
          buf_ += '\a';
          break;
        case 'b':
          buf_ += '\b';
          break;
        case 'f':
          buf_ += '\f';
          break;
        case 'n':
          buf_ += '\n';
          break;
        case 'r':
          buf_ += '\r';
          break;
        case 't':
          buf_ += '\t';
          break;
        case 'v':
          buf_ += '\v';
          break;
        case '\\':
        case '"':
        case '\'':
          buf_ += static_cast<char>(e);
          break;
        case '\n':
          buf_ += '\n';
          ++line_;
          break;
        default: {
          if (!base::IsDigitASCII(e)) {
            // The byte after the backslash as the character of the same number; quoted as the
            // other messages quote a byte when it doesn't print, so a control byte never
            // reaches a terminal and a NUL never cuts the message short.
            std::string msg = "unknown escape \\";
            if (base::IsPrint(static_cast<char32_t>(e)))
              base::AppendRune(msg, static_cast<char32_t>(e));
            else
              msg += describe(e);
            return error(std::move(msg));
          }
          int v = 0;
          for (int k = 0; k < 3 && base::IsDigitASCII(peek()); ++k) v = v * 10 + (d_[pos_++] - '0');
          if (v > 255) return error("escape \\" + std::to_string(v) + " is larger than 255");
          buf_ += static_cast<char>(v);
          continue;  // pos_ already past the digits
        }
      }
      ++pos_;
    }
    return error("string not closed");
  }

  bool chargeString(size_t size) {
    if (size <= detail::Access::kInlineMax) return true;  // inline in the value
    chargeHeap(sizeof(detail::StrBlock) + size);
    return withinBudget();
  }

  [[gnu::noinline]] bool readTable(Value& out) {
    ++pos_;  // "{"
    if (depth_ + 1 > kMaxDepth)
      return error("tables nested deeper than " + std::to_string(kMaxDepth));
    ++depth_;
    struct DepthGuard {
      int& d;
      ~DepthGuard() { --d; }
    } guard{depth_};
    const size_t base = count_;
    double next = 1;
    size_t nils = 0;
    for (;;) {
      if (!skipSpace()) return false;
      int c = peek();
      if (c == '}') {
        ++pos_;
        break;
      }
      if (c < 0) return error("table not closed");
      Value key, value;
      if (c == '[') {
        ++pos_;
        // A string key, the usual kind, is read as readValue would read it, and then the usual
        // "] = " taken in one step.
        if (pos_ < n_ && d_[pos_] == '"') {
          if (!readString(key)) return false;
        } else {
          if (!readValue(key)) return false;
          if (key.IsNil() || key.IsTable())
            return error("table key must be a string, number or boolean");
        }
        if (pos_ + 4 <= n_ && std::memcmp(d_ + pos_, "] = ", 4) == 0)
          pos_ += 4;
        else if (!expect(']') || !expect('='))
          return false;
      } else {
        detail::Access::PutNumber(key, next);
        next += 1;
      }
      if (!readValue(value)) return false;
      nils += value.IsNil();
      if (!push(key, value)) return false;
      if (pos_ >= nextProgress_) [[unlikely]]
        progress();
      if (!skipSpace()) return false;
      c = peek();
      if (c == ',' || c == ';') {
        ++pos_;
        continue;
      }
      if (c == '}') {
        ++pos_;
        break;
      }
      return error("expected ',' or '}' in table, found " + describe(c));
    }
    const size_t n = count_ - base;
    const size_t used = count_ * sizeof(Table::Entry);
    count_ = base;  // Build takes the entries over
    put(out, detail::Access::Build(arenaOrNull(), entries() + base, n, nils,
                                   {scratch_.data() + used, scratch_.room() - used, &sortSpace_,
                                    &scratch_, base * sizeof(Table::Entry)}));
    chargeHeap(sizeof(Table) + (n > 0 ? 16 + n * sizeof(Table::Entry) : 0));
    return withinBudget();
  }

  detail::Arena* arenaOrNull() { return useArena_ ? &arena_ : nullptr; }

  // Every so often between entries: tells the caller (giveBack) and the donor how far the input
  // is read.
  void progress() {
    if (pos_ - doneAt_ >= kDoneStep) giveBack();
    nextProgress_ = doneAt_ + kDoneStep;
    if (donor_) {
      donor_->ReadUpTo(pos_);
      nextProgress_ = std::min(nextProgress_, pos_ + kDonateStep);
    }
  }
  static constexpr size_t kDonateStep = detail::kBlockSize / 4;
  // Tells the caller that the input below pos_ is read: everything kept from it was copied, and
  // the only view into it (a global's name) is copied before its value is read.
  void giveBack() {
    doneAt_ = pos_;
    if (done_) done_(doneContext_, pos_);
  }
  static constexpr size_t kDoneStep = size_t{4} << 20;

  // The entries of the tables being read, innermost table's last. Values are moved between
  // buffers byte for byte: a Value's bytes are all of its state.
  Table::Entry* entries() const { return reinterpret_cast<Table::Entry*>(scratch_.data()); }
  bool push(Value& key, Value& value) {
    bool grown = (count_ + 1) * sizeof(Table::Entry) > scratch_.capacity();
    if (grown) scratch_.Grow((count_ + 1) * sizeof(Table::Entry), count_ * sizeof(Table::Entry));
    detail::Access::Place(entries() + count_, key, value);
    ++count_;
    return !grown || withinBudget();
  }

  const unsigned char* d_;
  size_t n_;
  const size_t budget_;
  const ReadDone done_;
  void* const doneContext_;
  detail::InputDonor* const donor_;
  size_t doneAt_ = 0;                                       // what giveBack last reported
  size_t nextProgress_ = donor_ ? kDonateStep : kDoneStep;  // where progress looks again
  size_t heap_ = 0;  // bytes of heap objects made for a small input
  bool overBudget_ = false;
  size_t pos_ = 0;
  uint64_t line_ = 1;
  int depth_ = 0;
  std::string err_;
  std::string buf_;  // a string with escapes, while it is read
  const bool useArena_ = n_ >= detail::ArenaMinInput();
  // Large files need about twice their size in blocks; the prefetcher prepares them meanwhile.
  std::optional<detail::Prefetcher> prefetch_ =
      useArena_ && n_ >= kPrefetchMinInput
          ? std::optional<detail::Prefetcher>(std::in_place, n_ * 2 / detail::kBlockSize + 1)
          : std::nullopt;
  detail::Arena arena_{prefetch_ ? &*prefetch_ : nullptr, donor_};
  detail::ScratchBuffer scratch_;
  size_t count_ = 0;                 // entries in scratch_
  detail::ScratchBuffer sortSpace_;  // for sorting large tables that scratch_ has no room for
};

}  // namespace

bool IsValidName(std::string_view name) {
  if (name.empty() || !isNameStart(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!isNameChar(static_cast<unsigned char>(c))) return false;
  return !isKeyword(name);
}

const base::Error ErrMemoryLimit = base::Error::Sentinel("saved file needs too much memory");

size_t detail::ReadBudget(size_t inputBytes) {
  if (inputBytes > (SIZE_MAX - kBudgetBase) / kBudgetPerByte) return SIZE_MAX;
  return inputBytes * kBudgetPerByte + kBudgetBase;
}

base::Result<Globals> detail::ParseWithBudget(std::string_view data, size_t budget, ReadDone done,
                                              void* context, InputDonor* donor) {
  // Nothing thrown inside leaves the reader: the system running out of memory (or of threads
  // for the prefetcher) fails this file only.
  std::optional<Parser> p;
  auto at = [&] { return p ? "line " + std::to_string(p->line()) + ": " : std::string(); };
  try {
    p.emplace(data, budget, done, context, donor);
    return p->Run();
  } catch (const std::bad_alloc&) {
    return base::Fail(base::Error(at() + "out of memory").Matching(ErrMemoryLimit));
  } catch (const std::exception& e) {
    return base::Fail(base::Error(at() + e.what()));
  }
}

base::Result<Globals> Parse(std::string_view data) {
  return detail::ParseWithBudget(data, detail::ReadBudget(data.size()));
}

base::Result<Globals> Parse(std::string_view data, ReadDone done, void* context) {
  return detail::ParseWithBudget(data, detail::ReadBudget(data.size()), done, context);
}

base::Result<Globals> ParseOwnedInput(char* data, size_t size, size_t room) {
  detail::InputDonor donor(data, room);
  return detail::ParseWithBudget(std::string_view(data, size), detail::ReadBudget(size), nullptr,
                                 nullptr, &donor);
}

}  // namespace ostrel::luasv
