// A quick reading of a state file as this program writes it. Every save and load of an account
// reads the whole "sent" map, which grows with every item ever sent; the general JSON reader
// takes most of that time building each key and mark a character at a time. Text laid out byte
// for byte as encode writes it is read here straight into the State. The first byte that differs
// from that layout (other whitespace, another key order, a key this reader does not expect, a
// number that is not a plain 64-bit integer, a syntax error) makes this reading give up, and the
// general reader reads the text from its start: its results and its error texts stay the only
// ones.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/state/state_internal.h"

namespace ostrel::state::detail {

namespace {

// The bytes below 0x80 that a JSON string holds as they are: all but the control characters, the
// quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Whether the eight bytes at p are all plain ASCII: none with its high bit set, below 0x20, a
// quote or a backslash (the usual bit tricks on a 64-bit word; they never miss such a byte).
bool plainAscii8(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  auto below = [](uint64_t x, unsigned char n) { return (x - kOnes * n) & ~x & kHighs; };
  auto has = [&](uint64_t x, unsigned char c) { return below(x ^ (kOnes * c), 1); };
  uint64_t x;
  std::memcpy(&x, p, 8);
  return ((x & kHighs) | below(x, 0x20) | has(x, '"') | has(x, '\\')) == 0;
}

// Reads the text from its start. Each step gives false where the text is not as expected; the
// caller then gives up the whole reading, so a step may leave the position anywhere up to the
// end (never past it).
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  // Steps over s when the text goes on with it.
  bool lit(std::string_view s) {
    if (t_.substr(p_, s.size()) != s) return false;
    p_ += s.size();
    return true;
  }
  // Steps over sep, then the key between quotes and ": ", when the text goes on with them all;
  // else stays where it was. The keys are plain letters (see StateKeys), written as they are.
  bool field(std::string_view sep, std::string_view key) {
    const size_t from = p_;
    if (lit(sep) && lit("\"") && lit(key) && lit("\": ")) return true;
    p_ = from;
    return false;
  }
  bool atEnd() const { return p_ == t_.size(); }
  bool at(char c) const { return p_ < t_.size() && t_[p_] == c; }

  // A JSON string's value: a view of the text when it holds no escape, else decoded into buf.
  bool str(std::string_view& out, std::string& buf) {
    if (!lit("\"")) return false;
    const size_t start = p_;
    plainRun();
    if (lit("\"")) {
      out = t_.substr(start, p_ - 1 - start);
      return true;
    }
    buf.assign(t_, start, p_ - start);
    while (at('\\')) {
      if (!escape(buf)) return false;
      const size_t from = p_;
      plainRun();
      buf.append(t_, from, p_ - from);
    }
    if (!lit("\"")) return false;  // a control character, ill-formed UTF-8 or the end
    out = buf;
    return true;
  }

  // An integer as the writer writes one: an optional minus and digits without a leading zero,
  // within the signed 64-bit range.
  bool int64(int64_t& out) {
    const size_t start = p_;
    if (at('-')) ++p_;
    const size_t digits = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    if (p_ == digits || (t_[digits] == '0' && p_ - digits > 1)) return false;
    auto [end, ec] = std::from_chars(t_.data() + start, t_.data() + p_, out);
    return ec == std::errc() && end == t_.data() + p_;
  }

  bool boolean(bool& out) {
    if (lit("true")) {
      out = true;
      return true;
    }
    out = false;
    return lit("false");
  }

  // The text of the object or array starting here, up to its matching bracket. Brackets are
  // counted outside strings; whether the text is JSON is left to the caller's parser.
  bool span(std::string_view& out) {
    const size_t start = p_;
    int depth = 0;
    while (p_ < t_.size()) {
      const char c = t_[p_++];
      if (c == '"') {
        while (p_ < t_.size() && t_[p_] != '"') p_ += t_[p_] == '\\' && p_ + 1 < t_.size() ? 2 : 1;
        if (p_ >= t_.size()) return false;
        ++p_;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        out = t_.substr(start, p_ - start);
        return true;
      }
    }
    return false;
  }

  // An object as the writer indents it: "{}", or each entry on a line of its own after inner,
  // then close. entry(key) reads the value after the key's ": ".
  template <class Entry>
  bool object(std::string_view inner, std::string_view close, Entry&& entry) {
    if (!lit("{")) return false;
    if (lit("}")) return true;
    do {
      std::string_view key;
      if (!lit(inner) || !str(key, keyBuf_) || !lit(": ") || !entry(key)) return false;
    } while (lit(","));
    return lit(close);
  }

  // Scratch room for a decoded value, beside the map key's.
  std::string valBuf;

 private:
  // Steps over bytes that a JSON string holds as they are.
  void plainRun() {
    while (p_ < t_.size()) {
      if (t_.size() - p_ >= 8 && plainAscii8(t_.data() + p_)) {
        p_ += 8;
        continue;
      }
      auto c = static_cast<unsigned char>(t_[p_]);
      if (c < 0x80) {
        if (!kPlain[c]) return;
        ++p_;
      } else {
        // The well-formed sequences the JSON reader accepts: no overlong forms, surrogates or
        // code points past U+10FFFF (a U+FFFD written out is 3 bytes wide).
        const base::Rune r = base::DecodeRune(t_, p_);
        if (r.r == base::kRuneError && r.width == 1) return;
        p_ += r.width;
      }
    }
  }

  // Four hex digits, or -1.
  int hex4() {
    if (t_.size() - p_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[p_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // One escape at the backslash, decoded as the JSON reader does; a surrogate must be the high
  // half of a pair whose low half follows as the next escape.
  bool escape(std::string& buf) {
    if (t_.size() - p_ < 2) return false;
    const char c = t_[p_ + 1];
    p_ += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        buf += c;
        return true;
      case 'b':
        buf += '\b';
        return true;
      case 'f':
        buf += '\f';
        return true;
      case 'n':
        buf += '\n';
        return true;
      case 'r':
        buf += '\r';
        return true;
      case 't':
        buf += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    int cp = hex4();
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!lit("\\u")) return false;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    base::AppendRune(buf, static_cast<char32_t>(cp));
    return true;
  }

  std::string_view t_;
  size_t p_ = 0;
  std::string keyBuf_;
};

// The fields in the writer's order; each one that may be left out is read only when its key
// comes next.
bool readState(Reader& r, State& s, SentEntries* sent) {
  const StateKeys& k = kStateKeys;
  std::string_view v;
  std::string& buf = r.valBuf;
  if (!r.lit("{\n  ")) return false;
  if (r.field("", k.installId)) {
    if (!r.str(v, buf) || !r.lit(",\n  ")) return false;
    s.InstallID = v;
  }
  if (!r.field("", k.keyRegistered) || !r.boolean(s.KeyRegistered)) return false;
  if (r.field(",\n  ", k.trustedCheckpoint)) {
    if (!r.str(v, buf)) return false;
    s.TrustedCheckpoint = v;
  }
  if (!r.field(",\n  ", k.lastUpload) || !r.str(v, buf)) return false;
  auto time = parseTime(v);
  if (!time) return false;
  s.LastUpload = *time;

  if (!r.field(",\n  ", k.sent)) return false;
  bool ok = r.object("\n    ", "\n  }", [&](std::string_view key) {
    std::string_view mark;
    if (!r.str(mark, buf)) return false;
    if (sent)
      sent->Add(key, mark);
    else
      s.Sent.insert_or_assign(s.Sent.end(), std::string(key), std::string(mark));
    return true;
  });
  if (!ok) return false;

  if (r.field(",\n  ", k.addonSeedAt) && !r.int64(s.AddonSeedAt)) return false;
  if (r.field(",\n  ", k.guildRosters)) {
    const RosterKeys& rk = kRosterKeys;
    ok = r.object("\n    ", "\n  }", [&](std::string_view guid) {
      SentRoster roster;
      if (!r.lit("{") || !r.field("\n      ", rk.report)) return false;
      if (!r.lit("null")) {
        // The report's own text goes through the reader the general path copies it with, so
        // the copy and any refusal (a report nested too deep) are that reader's.
        std::string_view report;
        if (!r.at('{') || !r.span(report)) return false;
        base::JsonWriter w(false);
        if (copyJson(report, w)) return false;
        roster.Report = w.Take();
      }
      if (!r.field(",\n      ", rk.sentAt) || !r.int64(roster.SentAt) || !r.lit("\n    }"))
        return false;
      s.GuildRosters.insert_or_assign(std::string(guid), std::move(roster));
      return true;
    });
    if (!ok) return false;
  }
  if (r.field(",\n  ", k.combatTally)) {
    const TallyKeys& tk = kTallyKeys;
    ok = r.object("\n    ", "\n  }", [&](std::string_view log) {
      TallyMark mark;
      // A negative offset or read, in the order the general reader meets them: such a mark is
      // dropped as that reader drops it (any other fault is a layout this reading gives up on).
      std::string fault;
      auto place = [&](std::string_view field, int64_t v) {
        if (v < 0 && fault.empty()) fault = negativeText(field, v);
      };
      std::string_view head;
      if (!r.lit("{") || !r.field("\n      ", tk.head) || !r.str(head, buf) ||
          !r.field(",\n      ", tk.offset) || !r.int64(mark.Offset) ||
          !r.field(",\n      ", tk.flushed) || !r.boolean(mark.Flushed))
        return false;
      mark.Head = head;
      place(tk.offset, mark.Offset);
      // Files of earlier versions have no "row" and no "read"; "cut" only a mark set back has.
      std::string_view row;
      if (r.field(",\n      ", tk.row)) {
        if (!r.str(row, buf)) return false;
        mark.Row = row;
      }
      if (!r.field(",\n      ", tk.at) || !r.int64(mark.At)) return false;
      if (r.field(",\n      ", tk.read) && !r.int64(mark.Read)) return false;
      place(tk.read, mark.Read);
      if (r.field(",\n      ", tk.cut) && !r.int64(mark.Cut)) return false;
      place(tk.cut, mark.Cut);
      if (r.field(",\n      ", tk.written) && !r.int64(mark.Written)) return false;
      place(tk.written, mark.Written);
      if (r.field(",\n      ", tk.flushes)) {
        if (!r.lit("[")) return false;
        if (!r.lit("]")) {
          do {
            int64_t at = 0;
            if (!r.lit("\n        ") || !r.int64(at)) return false;
            place(tk.flushes, at);
            mark.Flushes.push_back(at);
          } while (r.lit(","));
          if (!r.lit("\n      ]")) return false;
        }
      }
      // The log's name may be held in the key buffer, which the keys of "apart" reuse.
      std::string name(log);
      if (r.field(",\n      ", tk.apart)) {
        const bool spots = r.object("\n        ", "\n      }", [&](std::string_view guid) {
          TallySpot spot;
          if (!r.lit("{") || !r.field("\n          ", tk.offset) || !r.int64(spot.Offset) ||
              !r.field(",\n          ", tk.flushed) || !r.boolean(spot.Flushed))
            return false;
          place(tk.offset, spot.Offset);
          if (r.field(",\n          ", tk.row)) {
            if (!r.str(row, buf)) return false;
            spot.Row = row;
          }
          if (!r.lit("\n        }")) return false;
          mark.Apart.insert_or_assign(std::string(guid), std::move(spot));
          return true;
        });
        if (!spots) return false;
      }
      if (!r.lit("\n    }")) return false;
      if (fault.empty())
        keepTallyMark(s, std::move(name), std::move(mark));
      else
        dropTallyMark(s, std::move(name), std::move(fault));
      return true;
    });
    if (!ok) return false;
  }
  if (r.field(",\n  ", k.tallyWatermark)) {
    int64_t at = 0;
    // One below zero is no time a log was written: the general reader says what it counts as.
    if (!r.int64(at) || at < 0) return false;
    s.TallyWatermark = at;
  }
  return r.lit("\n}") && r.atEnd();
}

}  // namespace

bool decodeStateFast(std::string_view text, State& out, SentEntries* sent) {
  // Read into copies, so that a reading given up leaves both as they were (the callers pass a
  // fresh state and no entries: the copies cost nothing).
  State s = out;
  SentEntries entries;
  if (sent) entries = *sent;
  Reader r(text);
  if (!readState(r, s, sent ? &entries : nullptr)) return false;
  out = std::move(s);
  if (sent) *sent = std::move(entries);
  return true;
}

base::Result<void> decodeState(std::string_view text, State& out, SentEntries* sent) {
  if (decodeStateFast(text, out, sent)) return {};
  return decodeStateGeneral(text, out, sent);
}

}  // namespace ostrel::state::detail
