// The line frame of the addon's tagged lines: finding the tags, the bodies after them, and the
// fields' percent-decoding and integers.
#include "internal/desktop/logs/tagged_lines.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/ascii.h"

namespace ostrel::desktop::detail {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An empty string is no number here, so a lone "+" or "-" fails in parseSigned once its sign is
// removed.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), base::IsDigitASCII);
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
  size_t first = s.find('%');
  if (first == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, first));
  for (size_t i = first; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: "%4" has size 2, so 0 + 2 >= 2 fails the whole decode, while
    // "%41" passes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // With the loop's own step this passes the whole escape, so a decoded "%" is not decoded
    // again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

std::optional<int64_t> parseSigned(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only one sign was removed, so "+-5" stops here.
  if (!isDigits(s)) return std::nullopt;
  // Parsed as the magnitude so that the most negative value reads too.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // Digits beyond the uint64_t range end here with an error code.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The magnitude 2^63 is allowed only with a minus; it is returned as INT64_MIN directly
    // because int64_t has no positive 2^63 to negate.
    if (mag > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return mag == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// The result is a view into line, so it must not outlive the line's bytes.
std::optional<std::string_view> bodyAfter(std::string_view line, std::string_view tag) {
  size_t at = line.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view body = line.substr(at + tag.size());
  while (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  return body;
}

lineTags findTags(std::string_view line, size_t from) {
  lineTags t;
  // npos means absent, since 0 is a valid position for a tag.
  std::fill(std::begin(t.at), std::end(t.at), std::string_view::npos);
  int found = 0;
  const size_t tagSize = kTagR.size();
  while (found < lineTags::kinds) {
    size_t p = line.find(kTagPrefix, from);
    if (p == std::string_view::npos) break;
    from = p + 1;
    // The prefix is 12 bytes, so the kind letter is at p + 12, the version at p + 13 and the blank
    // at p + 14; the length test must come first to keep those reads inside line.
    if (line.size() - p < tagSize || line[p + 13] != '1' || line[p + 14] != ' ') continue;
    int k;
    switch (line[p + 12]) {
      case 'R':
        k = lineTags::R;
        break;
      case 'P':
        k = lineTags::P;
        break;
      case 'A':
        k = lineTags::A;
        break;
      case 'G':
        k = lineTags::G;
        break;
      case 'C':
        k = lineTags::C;
        break;
      default:
        continue;
    }
    // Repeats of a kind are not counted, so the walk stops early only once all five kinds are
    // found.
    if (t.at[k] == std::string_view::npos) {
      t.at[k] = p;
      ++found;
    }
  }
  return t;
}

std::string_view lineTags::body(std::string_view line, kind k) const {
  // Check has(k) first: npos plus 15 wraps round to 14 and would give a wrong body.
  std::string_view b = line.substr(at[k] + kTagR.size());
  while (!b.empty() && b.back() == '\r') b.remove_suffix(1);
  return b;
}

}  // namespace ostrel::desktop::detail
