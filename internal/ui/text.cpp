// The page's small text functions (times as the page words them, UTF-8 repair) and the parsing of
// queries and urlencoded form bodies. Times are shown in the local time zone; nothing here depends
// on the process locale.

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/number.h"
#include "internal/base/utf8.h"
#include "internal/ui/ui_internal.h"

namespace ostrel::ui::detail {

namespace {

// Words times for the page, repairs UTF-8, and decodes and encodes urlencoded pairs. The time
// functions share one conversion to local time and take the current time as an argument where they
// need it, so none reads the clock. parseQuery keeps pairs in input order, which Values::Get
// relies on to return the first of a repeated key. queryEscape writes text that parseQuery reads
// back.
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm localTm(base::WallTime t) {
  // Floor, not truncation, keeps times before the epoch in their own second: -0.5 s becomes -1,
  // not 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string monthDayTime(base::WallTime t) {
  std::tm tm = localTm(t);
  return fmt::format("{} {} {:02d}:{:02d}", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string hourMinute(base::WallTime t) {
  std::tm tm = localTm(t);
  return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

// A default WallTime stands for a time that is not set, and a future time gives "just now" because
// its seconds are negative. The rounded value picks the wording: 3599.4 s gives "59 min ago",
// while 3599.6 s becomes 3600 and gives the date.
std::string ago(base::WallTime t, base::WallTime now) {
  if (t == base::WallTime{}) return "not yet";
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(now - t).count();
  // To the nearest whole second, halves away from zero.
  int64_t secs = ns / 1000000000;
  // The remainder has the sign of ns, hence the two checks: -1.6 s splits into -1 and -600000000
  // and ends as -2.
  int64_t rem = ns % 1000000000;
  if (rem >= 500000000) ++secs;
  if (rem <= -500000000) --secs;
  if (secs < 60) return "just now";
  if (secs >= 3600) return monthDayTime(t);
  return fmt::format("{} min ago", secs / 60);
}

std::string played(base::WallTime t, base::WallTime now) {
  std::tm a = localTm(t), b = localTm(now);
  // tm_yday repeats every year, so the year must match too.
  if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday) return "played today";
  return fmt::format("played {} {}", kMonths[a.tm_mon % 12], a.tm_mday);
}

std::string join(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += sep;
    out += texts[i];
  }
  return out;
}

std::string validUTF8(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    // Width 1 marks a broken byte; a genuine U+FFFD in the input is three bytes wide and is copied
    // like other text.
    if (r.r == base::kRuneError && r.width == 1)
      base::AppendRune(out, base::kRuneError);
    else
      out.append(s.substr(i, r.width));
    i += r.width;
  }
  return out;
}

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return "";
}

bool Values::Has(std::string_view key) const {
  for (const auto& [k, v] : pairs)
    if (k == key) return true;
  return false;
}

Values parseQuery(std::string_view q) {
  Values out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // The last part has no "&". Without the npos case, amp + 1 would wrap to 0 and the loop would
    // never end.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    // Splitting comes before decoding, so an escaped %26 or %3D stays part of its key or value.
    // Without "=", the whole part is the key and the value is empty.
    auto key = base::PercentDecode(part.substr(0, eq), true);
    auto value = base::PercentDecode(
        eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    if (!key || !value) continue;
    out.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 0x7F: 0xC3 gives "%C3".
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  return base::ParseInt64(s);
}

bool validSiteOrigin(std::string_view s) {
  std::string_view rest;
  if (s.starts_with("https://"))
    rest = s.substr(8);
  else if (s.starts_with("http://"))
    rest = s.substr(7);
  else
    return false;
  if (rest.empty()) return false;
  // The origin goes into the page's security header, so only host characters pass: letters,
  // digits, ".", "-", a ":" port and the brackets of an IPv6 address.
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  // ":8080" has only allowed characters but no host.
  return rest[0] != ':';
}

}  // namespace ostrel::ui::detail
