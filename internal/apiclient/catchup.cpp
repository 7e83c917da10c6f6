#include "internal/apiclient/catchup.h"
#include "internal/apiclient/catchup_internal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/utf8.h"
#include "internal/protocol/codec.h"

namespace ostrel::apiclient {

namespace detail {

CatchUp MakeCatchUp(protocol::CatchUpResponse answer) {
  CatchUp out;
  out.Records.reserve(answer.Records.size());
  auto malformed = answer.MalformedRecords.begin();
  for (std::size_t i = 0; i < answer.Records.size(); ++i) {
    protocol::Record& wire = answer.Records[i];
    bool whole = true;
    while (malformed != answer.MalformedRecords.end() && *malformed < i) ++malformed;
    if (malformed != answer.MalformedRecords.end() && *malformed == i) whole = false;
    if (whole) {
      if (auto rec = wire.ToRecord(); rec && (*rec)->Validate()) {
        out.Records.push_back(std::move(*rec));
        wire = protocol::Record{};  // free the wire copy as we go: answers can be large
        continue;
      }
    }
    out.Dropped.push_back(std::move(wire));
  }
  answer.Records.clear();

  out.More = answer.More;
  out.Feeds = std::move(answer.Feeds);
  return out;
}

}  // namespace detail

namespace {

// The quick reading of an answer, in one pass over the text: every record straight into its
// record::Record, and the feeds (everything at the top level but "records") cut out as they
// stand and read by the protocol's reader. It takes only what the general reading (Unmarshal,
// then MakeCatchUp) would read to the same result: an object at the top, every record an object
// of the record's own keys, each once, with text, integer and plain data values, whole and valid,
// strings of valid UTF-8 without surrogate escapes. Anything else (a record that would be
// dropped, a syntax error, a text that needs repair) gives up, and the general reading decides,
// with its own errors and its own record of what was dropped.
class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<CatchUp> Read() {
    CatchUp out;
    std::string feeds = "{";
    bool sawRecords = false;
    ws();
    if (!take('{')) return std::nullopt;
    ws();
    if (!take('}')) {
      while (true) {
        const char* keyStart = p_;
        std::string key;
        if (!string(key)) return std::nullopt;
        std::string_view rawKey(keyStart, static_cast<size_t>(p_ - keyStart));
        ws();
        if (!take(':')) return std::nullopt;
        ws();
        if (key == "records") {
          if (sawRecords || !records(out.Records)) return std::nullopt;
          sawRecords = true;
        } else {
          const char* valueStart = p_;
          if (!skip()) return std::nullopt;
          if (feeds.size() > 1) feeds += ',';
          feeds += rawKey;
          feeds += ':';
          feeds.append(valueStart, static_cast<size_t>(p_ - valueStart));
        }
        ws();
        if (take(',')) {
          ws();
          continue;
        }
        if (take('}')) break;
        return std::nullopt;
      }
    }
    ws();
    if (p_ != end_) return std::nullopt;
    feeds += '}';
    // More and the feeds, read as the general reading reads them (in their order, repeated
    // keys and all); an error there is left to the general reading, which reports it.
    auto rest = protocol::Unmarshal<protocol::CatchUpResponse>(feeds);
    if (!rest) return std::nullopt;
    out.More = rest->More;
    out.Feeds = std::move(rest->Feeds);
    return out;
  }

 private:
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A JSON string at p_, decoded into out.
  bool string(std::string& out) {
    if (!take('"')) return false;
    const char* run = p_;
    bool wide = false;  // bytes of 0x80 and above: checked as UTF-8 at the end
    while (true) {
      while (p_ != end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        wide |= c >= 0x80;
        ++p_;
      }
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        std::string_view piece(run, static_cast<size_t>(p_ - run));
        if (wide && !base::ValidUTF8(piece)) return false;
        out.append(piece);
        ++p_;
        return true;
      }
      // A backslash.
      std::string_view piece(run, static_cast<size_t>(p_ - run));
      if (wide && !base::ValidUTF8(piece)) return false;
      out.append(piece);
      wide = false;
      ++p_;
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          unsigned v = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = *p_++;
            unsigned d;
            if (h >= '0' && h <= '9') {
              d = static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
              d = static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
              d = static_cast<unsigned>(h - 'A' + 10);
            } else {
              return false;
            }
            v = v * 16 + d;
          }
          if (v >= 0xD800 && v <= 0xDFFF) return false;  // surrogates: left to the general reading
          base::AppendRune(out, static_cast<char32_t>(v));
          break;
        }
        default:
          return false;
      }
      run = p_;
    }
  }

  // Past one JSON value, with its brackets matched and its strings closed; what lies between is
  // checked when the protocol's reader reads the cut-out text.
  bool skip() {
    if (p_ == end_) return false;
    if (*p_ == '"') return skipString();
    if (*p_ != '{' && *p_ != '[') {
      const char* start = p_;
      while (p_ != end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' &&
             *p_ != '\r' && *p_ != '\t') {
        ++p_;
      }
      return p_ != start;
    }
    std::string open;
    while (p_ != end_) {
      const char c = *p_;
      if (c == '"') {
        if (!skipString()) return false;
        continue;
      }
      ++p_;
      if (c == '{' || c == '[') {
        open += c == '{' ? '}' : ']';
      } else if (c == '}' || c == ']') {
        if (open.empty() || open.back() != c) return false;
        open.pop_back();
        if (open.empty()) return true;
      }
    }
    return false;
  }
  bool skipString() {
    ++p_;
    while (p_ != end_) {
      const char c = *p_++;
      if (c == '"') return true;
      if (c == '\\') {
        if (p_ == end_) return false;
        ++p_;
      }
    }
    return false;
  }

  // A JSON number token at p_: its text, and whether it has a fraction or an exponent.
  bool number(std::string_view& text, bool& integer) {
    const char* start = p_;
    take('-');
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      const char* digits = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    text = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // An integer field (seq, t): an integer token within 64 bits.
  bool integerField(int64_t& out) {
    std::string_view text;
    bool integer = false;
    if (!number(text, integer) || !integer) return false;
    const char* first = text.data();
    const char* last = first + text.size();
    if (text[0] == '-') {
      auto [q, ec] = std::from_chars(first, last, out);
      return ec == std::errc() && q == last;
    }
    uint64_t u = 0;
    auto [q, ec] = std::from_chars(first, last, u);
    if (ec != std::errc() || q != last || u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }

  // A data number as the JSON reader gives it: an integer that fits 64 bits converted from its
  // integer, any other number from its text (a finite double).
  bool dataNumber(double& out) {
    std::string_view text;
    bool integer = false;
    if (!number(text, integer)) return false;
    const char* first = text.data();
    const char* last = first + text.size();
    if (integer) {
      if (text[0] == '-') {
        int64_t i = 0;
        if (auto [q, ec] = std::from_chars(first, last, i); ec == std::errc() && q == last) {
          out = static_cast<double>(i);
          return true;
        }
      } else {
        uint64_t u = 0;
        if (auto [q, ec] = std::from_chars(first, last, u); ec == std::errc() && q == last) {
          out = static_cast<double>(u);
          return true;
        }
      }
    }
    auto [q, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && q == last && std::isfinite(out);
  }

  // The data object, into out with one allocation of its exact size: the entries are read into
  // a vector the reader keeps for every record, then moved over.
  bool data(record::DataMap& out) {
    if (!take('{')) return false;
    ws();
    if (take('}')) return true;
    entries_.clear();
    bool inOrder = true;  // keys usually come in byte order: then there is nothing to sort
    while (true) {
      std::string key;
      if (!string(key)) return false;
      ws();
      if (!take(':')) return false;
      ws();
      if (p_ == end_) return false;
      record::PlainValue value;
      const char c = *p_;
      if (c == '"') {
        std::string s;
        if (!string(s)) return false;
        value = std::move(s);
      } else if (c == 't' && end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
        p_ += 4;
        value = true;
      } else if (c == 'f' && end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
        p_ += 5;
        value = false;
      } else {
        double d = 0;
        if (!dataNumber(d)) return false;
        value = d;
      }
      inOrder = inOrder && (entries_.empty() || entries_.back().first < key);
      entries_.emplace_back(std::move(key), std::move(value));
      ws();
      if (take(',')) {
        ws();
        continue;
      }
      if (!take('}')) return false;
      break;
    }
    if (!inOrder) {
      auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
      std::sort(entries_.begin(), entries_.end(), byKey);
      auto sameKey = [](const auto& a, const auto& b) { return a.first == b.first; };
      if (std::adjacent_find(entries_.begin(), entries_.end(), sameKey) != entries_.end())
        return false;  // a repeated key
    }
    out = record::DataMap(record::DataMap::container_type(std::make_move_iterator(entries_.begin()),
                                                          std::make_move_iterator(entries_.end())));
    return true;
  }

  bool record(record::Record& r) {
    if (!take('{')) return false;
    ws();
    if (take('}')) return valid(r);
    unsigned seen = 0;
    while (true) {
      // Keys are plain words: one with an escape is left to the general reading.
      if (!take('"')) return false;
      const char* k = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key(k, static_cast<size_t>(p_ - k));
      ++p_;
      ws();
      if (!take(':')) return false;
      ws();
      unsigned bit;
      bool ok;
      if (key == "kind") {
        bit = 1, ok = string(r.Kind);
      } else if (key == "id") {
        bit = 2, ok = string(r.ID);
      } else if (key == "origin") {
        bit = 4, ok = string(r.Origin);
      } else if (key == "seq") {
        bit = 8, ok = integerField(r.Seq);
      } else if (key == "prev") {
        bit = 16, ok = string(r.Prev);
      } else if (key == "t") {
        bit = 32, ok = integerField(r.T);
      } else if (key == "data") {
        bit = 64, ok = data(r.Data);
      } else if (key == "hash") {
        bit = 128, ok = string(r.Hash);
      } else {
        return false;
      }
      if (!ok || (seen & bit)) return false;
      seen |= bit;
      ws();
      if (take(',')) {
        ws();
        continue;
      }
      if (!take('}')) return false;
      return valid(r);
    }
  }

  // Record::Validate's test, without its message: kind and origin present, seq at least 1, the
  // ID exactly origin ":" seq.
  static bool valid(const record::Record& r) {
    if (r.Kind.empty() || r.Origin.empty() || r.Seq < 1) return false;
    char digits[24];
    auto [q, ec] = std::to_chars(digits, digits + sizeof digits, r.Seq);
    const size_t n = static_cast<size_t>(q - digits);
    std::string_view id = r.ID;
    return id.size() == r.Origin.size() + 1 + n && id.starts_with(r.Origin) &&
           id[r.Origin.size()] == ':' &&
           id.substr(r.Origin.size() + 1) == std::string_view(digits, n);
  }

  bool records(std::vector<record::RecordPtr>& out) {
    if (!take('[')) return false;
    ws();
    if (take(']')) return true;
    while (true) {
      auto r = std::make_shared<record::Record>();
      if (!record(*r)) return false;
      out.push_back(std::move(r));
      ws();
      if (take(',')) {
        ws();
        continue;
      }
      return take(']');
    }
  }

  const char* p_;
  const char* const end_;
  record::DataMap::container_type entries_;  // the data entries of the record being read
};

}  // namespace

base::Result<CatchUp> DecodeCatchUp(std::string_view body) {
  if (auto quick = QuickReader(body).Read()) return std::move(*quick);
  // The general reading takes a JSON null for an empty record, as it does in every answer. A
  // catch-up read that way would be an empty one and empty every account's entry, so a null
  // answer is refused as a list or a number is.
  if (base::TrimBlanks(body) == "null") return base::Failf("want object, got null");
  auto answer = protocol::Unmarshal<protocol::CatchUpResponse>(body);
  if (!answer) return base::Fail(std::move(answer).error());
  return detail::MakeCatchUp(std::move(*answer));
}

}  // namespace ostrel::apiclient
