// The saved file's calling-card picks, poster shots and reports (OstrelDB.cardPicks,
// posterShots, reports). As everywhere in the saved file nothing is trusted: an entry that fails
// a check is left out without a word, a field that is out of its limits is emptied or cut.
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "internal/base/ascii.h"
#include "internal/base/number.h"
#include "internal/base/utf8.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/saved_internal.h"
#include "internal/luasv/luasv.h"

namespace ostrel::desktop::detail {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// 1 to 64 of a-z, 0-9 and "-": one card part.
bool isCardPart(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || base::IsDigitASCII(c) || c == '-';
  });
}

// A character's full name as the sections key it: at most 64 bytes holding a blank.
bool isFullName(std::string_view s) {
  return s.size() <= 64 && s.find(' ') != std::string_view::npos;
}

// Whether the text is empty or white space only (Unicode White_Space, base::IsSpace).
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Every character passes `ok` and there are 1 to max of them; never a blank text.
template <class F>
bool allRunes(std::string_view s, size_t max, F&& ok) {
  if (blank(s)) return false;
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    base::Rune r = base::DecodeRune(s, i);
    bool bad = r.r == base::kRuneError && r.width == 1;
    i += r.width;
    if (bad || !ok(r.r)) return false;
  }
  return n >= 1 && n <= max;
}

bool isVersion(std::string_view s) {
  return allRunes(s, 32, [](char32_t c) {
    return c < 128 &&
           (isAlpha(char(c)) || base::IsDigitASCII(char(c)) || c == '.' || c == '+' || c == '-');
  });
}
bool isRule(std::string_view s) {
  return allRunes(s, 64, [](char32_t c) {
    return c < 128 && (isAlpha(char(c)) || base::IsDigitASCII(char(c)) || c == '_' || c == '.' ||
                       c == ':' || c == '-');
  });
}
bool isClass(std::string_view s) {
  return allRunes(s, 16, [](char32_t c) { return c < 128 && isAlpha(char(c)); });
}
// Letters and combining marks of any script, the apostrophe, the blank and "-".
bool isSpec(std::string_view s) {
  return allRunes(s, 32, [](char32_t c) {
    if (c == '\'' || c == ' ' || c == '-') return true;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
  });
}

// who ":" word ":" digits, who being 1 to 64 characters other than ":" and digits 1 to 12 ASCII
// digits; the two parts, or false.
bool splitID(std::string_view id, std::string_view word, std::string_view& who,
             std::string_view& digits) {
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) return false;
  who = id.substr(0, colon);
  std::string_view rest = id.substr(colon + 1);
  if (!rest.starts_with(word) || rest.size() <= word.size() || rest[word.size()] != ':')
    return false;
  digits = rest.substr(word.size() + 1);
  size_t n = base::RuneCount(who);
  if (n < 1 || n > 64 || digits.empty() || digits.size() > 12) return false;
  return std::all_of(digits.begin(), digits.end(), base::IsDigitASCII);
}

bool isDuelID(std::string_view s) {
  std::string_view who, digits;
  return !blank(s) && s.size() <= 96 && splitID(s, "duel", who, digits);
}

// A number cut to a whole one; absent for NaN and values beyond 64 bits.
std::optional<int64_t> cut(double v) { return base::ToInt64Trunc(v); }

}  // namespace

std::string firstChars(std::string_view s, size_t n) {
  if (base::RuneCount(s) <= n) return std::string(s);
  std::string out;
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    base::Rune r = base::DecodeRune(s, i);
    i += r.width;
    base::AppendRune(out, r.r);
  }
  return out;
}

std::vector<std::string> lastLines(const std::vector<std::string>& lines) {
  std::vector<std::string> taken;
  size_t total = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && taken.size() < kReportLogLines; ++it) {
    std::string_view line = *it;
    if (line.size() > kReportLineBytes) {
      size_t end = kReportLineBytes;
      // Back to the start of a character: bytes 0x80 to 0xBF continue one.
      while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
      line = line.substr(0, end);
    }
    if (total + line.size() + 1 > kReportLogBytes) break;
    total += line.size() + 1;
    taken.emplace_back(line);
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

protocol::Report fitReport(protocol::Report r) {
  auto keep = [](std::string& v, bool ok) {
    if (!ok) v.clear();
  };
  r.Text = firstChars(r.Text, kReportText);
  keep(r.AddonVersion, isVersion(r.AddonVersion));
  keep(r.AppVersion, isVersion(r.AppVersion));
  r.Tip = firstChars(r.Tip.empty() ? r.Finding : r.Tip, kReportTip);
  r.Finding = firstChars(r.Finding, kReportTip);
  keep(r.DuelID, isDuelID(r.DuelID));
  keep(r.Rule, isRule(r.Rule));
  keep(r.MyClass, isClass(r.MyClass));
  keep(r.TheirClass, isClass(r.TheirClass));
  keep(r.MySpec, isSpec(r.MySpec));
  keep(r.TheirSpec, isSpec(r.TheirSpec));
  if (r.MyLevel < 1 || r.MyLevel > 100) r.MyLevel = 0;
  r.Log = lastLines(r.Log);
  return r;
}

std::pair<protocol::Report, bool> readReport(std::string_view id, const luasv::Table& t) {
  protocol::Report r;
  double at = num(t, "at"), level = num(t, "myLevel");
  r.ID = id;
  r.Kind = str(t, "kind");
  r.Text = str(t, "text");
  r.Character = str(t, "character");
  r.AddonVersion = str(t, "addonVersion");
  std::optional<int64_t> whole = cut(at);
  r.At = whole.value_or(0);
  bool valid = whole.has_value();
  if (r.Kind == "bug") {
    if (const luasv::Table* log = tableOf(t, "log")) {
      // log[1] to log[n], n being the number of entries; entries that are not strings are
      // passed over.
      for (size_t i = 1; i <= log->Len(); ++i)
        if (const luasv::Value& v = log->Get(static_cast<int64_t>(i)); v.IsString())
          r.Log.emplace_back(v.AsString());
    }
  } else if (r.Kind == "tip") {
    r.DuelID = str(t, "duelId");
    r.Rule = str(t, "rule");
    r.Tip = str(t, "tip");
    r.Finding = str(t, "finding");
    r.MyClass = str(t, "myClass");
    r.MySpec = str(t, "mySpec");
    r.TheirClass = str(t, "theirClass");
    r.TheirSpec = str(t, "theirSpec");
    std::optional<int64_t> lv = cut(level);
    r.MyLevel = lv.value_or(0);
  } else if (r.Kind != "idea") {
    valid = false;
  }
  std::string_view who, digits;
  valid = valid && splitID(id, "report", who, digits) && who == r.Character && at >= 1 &&
          static_cast<double>(r.At) == at && digits == std::to_string(r.At);
  return {fitReport(std::move(r)), valid};
}

std::vector<protocol::Report> readReports(const luasv::Table& db) {
  std::vector<protocol::Report> out;
  const luasv::Table* t = tableOf(db, "reports");
  if (!t) return out;
  for (const auto& [k, v] : *t) {
    const luasv::Table* row = v.TableOrNull();
    if (!row) continue;
    auto [r, ok] = readReport(k.IsString() ? k.AsString() : std::string_view(), *row);
    if (ok) out.push_back(std::move(r));
  }
  return out;
}

std::vector<cardPick> readCardPicks(const luasv::Table& db) {
  std::vector<cardPick> out;
  const luasv::Table* t = tableOf(db, "cardPicks");
  if (!t) return out;
  for (const auto& [k, v] : *t) {
    const luasv::Table* row = v.TableOrNull();
    if (!k.IsString() || !isFullName(k.AsString()) || !row) continue;
    std::optional<int64_t> at = cut(num(*row, "t"));
    if (!at || *at <= 0) continue;
    cardPick p;
    p.T = *at;
    p.Who = k.AsString();
    std::array<std::string*, 7> parts{&p.Card.Plate,      &p.Card.Border,   &p.Card.Emblem,
                                      &p.Card.Background, &p.Card.Stats[0], &p.Card.Stats[1],
                                      &p.Card.Stats[2]};
    static constexpr std::array<std::string_view, 7> kKeys{"p", "b", "e", "g", "s1", "s2", "s3"};
    bool ok = true;
    for (size_t i = 0; i < parts.size() && ok; ++i) {
      const luasv::Value& part = row->Get(kKeys[i]);
      ok = part.IsString() && isCardPart(part.AsString());
      if (ok) *parts[i] = part.AsString();
    }
    if (ok) out.push_back(std::move(p));
  }
  return out;
}

std::vector<posterShot> readPosterShots(const luasv::Table& db) {
  std::vector<posterShot> out;
  const luasv::Table* t = tableOf(db, "posterShots");
  if (!t) return out;
  for (const auto& [k, v] : *t) {
    const luasv::Table* row = v.TableOrNull();
    if (!row) continue;
    posterShot s;
    s.Who = str(*row, "who");
    std::optional<int64_t> at = cut(num(*row, "t"));
    s.T = at.value_or(0);
    s.L = num(*row, "l");
    s.T0 = num(*row, "top");
    s.R = num(*row, "r");
    s.B = num(*row, "b");
    // Every comparison fails for NaN, so a box with a NaN edge is never taken.
    double w = s.R - s.L, h = s.B - s.T0;
    double cx = (s.L + s.R) / 2, cy = (s.T0 + s.B) / 2;
    bool ok = s.T > 0 && isFullName(s.Who) && s.L >= 0 && s.T0 >= 0 && s.R <= 1 && s.B <= 1 &&
              h >= 0.3 && h <= 0.9 && w >= 0.12 && w <= 0.9 && cx >= 0.3 && cx <= 0.7 &&
              cy >= 0.3 && cy <= 0.7;
    if (ok) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace ostrel::desktop::detail
