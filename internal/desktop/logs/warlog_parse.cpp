// The guild-war lines' fields: the text tests, a query's items, and the parsers of a complete
// action (kind A), roster (kind G) and sighting (kind C), each checking every field.
#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/desktop/logs/warlog.h"
#include "internal/desktop/savedfile_internal.h"

namespace ostrel::desktop {
namespace detail {
namespace {

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
// A byte of a UTF-8 letter fails every range here, whether char is signed or not, so marks and
// action ids hold ASCII only.
bool isAlnumASCII(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 48 bytes with no control character, no DEL and no "|".
bool isGuildText(std::string_view s, size_t min = 1, size_t max = 48) {
  // The limits count bytes, not letters, so a name in a multi-byte script reaches 48 sooner.
  if (s.size() < min || s.size() > max) return false;
  // The loop reads unsigned char because a signed one would make UTF-8 bytes negative, hence below
  // 32, and refuse every accented name.
  for (unsigned char c : s)
    if (c < 32 || c == 127 || c == '|') return false;
  return true;
}

// The values of a joined query.
struct reader {
  // Borrowed, so the query must outlive the reader.
  const query& q;

  // A missing key gives nothing, and so does a value percentDecode can't decode. Callers refuse
  // the line in both cases.
  std::optional<std::string> text(std::string_view key) const {
    auto it = q.find(key);
    if (it == q.end()) return std::nullopt;
    return percentDecode(it->second);
  }
  // Both bounds are inclusive, and a number out of range is refused, not clamped.
  std::optional<int64_t> integer(std::string_view key, int64_t lo, int64_t hi) const {
    auto t = text(key);
    if (!t) return std::nullopt;
    auto v = parseSigned(*t);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
  }
  // Splits the raw value at commas first and decodes each item after, so a comma written as %2C
  // stays inside its item. A missing key is refused unless absentOK, while a key with an empty
  // value is an empty list in either case.
  template <class Check>
  std::optional<std::vector<std::string>> list(std::string_view key, size_t most, bool absentOK,
                                               Check check) const {
    auto it = q.find(key);
    if (it == q.end()) {
      if (!absentOK) return std::nullopt;
      return std::vector<std::string>{};
    }
    std::vector<std::string> out;
    std::string_view raw = it->second;
    // Without this return the loop would see one empty item, which the checks refuse, and
    // "roster=" could not mean an empty roster.
    if (raw.empty()) return out;
    while (true) {
      size_t comma = raw.find(',');
      // Tested before an item is added: a list of exactly `most` items passes and the next comma's
      // item refuses the whole list.
      if (out.size() == most) return std::nullopt;
      // After the last comma substr takes the rest. A trailing comma therefore leaves an empty
      // item, which goes to check like the others.
      auto item = percentDecode(raw.substr(0, comma));
      if (!item || !check(*item)) return std::nullopt;
      out.push_back(std::move(*item));
      if (comma == std::string_view::npos) break;
      raw.remove_prefix(comma + 1);
    }
    return out;
  }
  std::optional<bool> flag(std::string_view key) const {
    auto t = text(key);
    // An empty optional equals no string, so a missing key falls through to nothing, as does any
    // text other than 1 and 0.
    if (t == "1") return true;
    if (t == "0") return false;
    return std::nullopt;
  }
};

// Highest value taken for t, start and at; the lowest is 1.
constexpr int64_t kMaxTime = 10'000'000'000;
// Up to 2^53 a double holds every whole number exactly.
constexpr int64_t kMaxWar = int64_t(1) << 53;

}  // namespace

// The mark and the text after it, for kinds A, G and C.
std::optional<std::pair<std::string_view, std::string_view>> lineAfter(std::string_view body) {
  if (body.size() > kWarBodyMax) return std::nullopt;
  size_t blank = body.find(' ');
  // A body that is only a mark, with no blank after it, is refused; "M1 " passes with an empty
  // text.
  if (blank == std::string_view::npos || blank == 0 || blank > 40) return std::nullopt;
  std::string_view mark = body.substr(0, blank);
  for (char c : mark)
    if (!isAlnumASCII(c)) return std::nullopt;
  // Both views point into body and are valid only as long as its characters are.
  return std::pair{mark, body.substr(blank + 1)};
}

bool isWarGUID(std::string_view s) {
  constexpr std::string_view p = "Player-";
  if (!s.starts_with(p)) return false;
  s.remove_prefix(p.size());
  // For "Player-1-0A1B" the rest is "1-0A1B": the dash is at 1, the digits are "1" and the hex
  // part is "0A1B". A further dash would land in the hex part and fail there.
  size_t dash = s.find('-');
  if (dash == std::string_view::npos || dash < 1 || dash > 6) return false;
  for (size_t i = 0; i < dash; ++i)
    if (!base::IsDigitASCII(s[i])) return false;
  std::string_view hex = s.substr(dash + 1);
  if (hex.empty() || hex.size() > 16) return false;
  for (char c : hex)
    if (!isUpperHex(c)) return false;
  return true;
}

bool isActionID(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!isAlnumASCII(c) && c != ':' && c != '_' && c != '-') return false;
  return true;
}

bool isRaceWord(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || base::IsDigitASCII(c) || c == '-')) return false;
  return true;
}

// One bad item refuses the whole query. An empty text or a trailing "&" leaves an empty item
// without "=", so both are refused too. Values stay encoded because the lists in them must still
// be split at their commas.
std::optional<query> parseQuery(std::string_view s) {
  query q;
  while (true) {
    size_t amp = s.find('&');
    std::string_view item = s.substr(0, amp);
    // Only the first "=" splits, so a value may hold more of them, and "ranks=" gives an empty
    // value.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    // emplace leaves a held key alone and reports false, which is how a key given twice is found.
    if (!q.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))).second)
      return std::nullopt;
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return q;
}

// Checks the fields common to all actions, then those of the word, which must match exactly in
// lower case. Keys that the word doesn't use are ignored.
std::optional<warAction> buildWarAction(std::string_view word, const query& q) {
  reader r{q};
  auto id = r.text("id");
  auto t = r.integer("t", 1, kMaxTime);
  auto guid = r.text("guid");
  if (!id || !isActionID(*id) || !t || !guid || !isWarGUID(*guid)) return std::nullopt;
  auto isGUID = [](const std::string& s) { return isWarGUID(s); };
  // Req holds a default value here; each accepted word sets its own request before a is returned.
  warAction a{*id, std::string(word), *t, *guid, {}};
  if (word == "declare") {
    auto bg = r.text("battlegroup"), rs = r.text("ruleset");
    auto start = r.integer("start", 1, kMaxTime);
    auto stake = r.integer("stake", 0, 1'000'000);
    if (!bg || !isRaceWord(*bg) || !rs || !isRaceWord(*rs) || !start || !stake) return std::nullopt;
    a.Req = protocol::DeclareRequest{*guid, protocol::RaceKey{*bg, *rs, *start}, *stake};
    return a;
  }
  if (word == "tax") {
    auto pct = r.integer("percent", 0, 100);
    if (!pct) return std::nullopt;
    a.Req = protocol::TaxRequest{*guid, *pct};
    return a;
  }
  if (word == "officers") {
    // Only single digits pass, so "02" is refused. The key must be present but may be empty, which
    // gives no ranks; add and leaveOut may be missing.
    auto ranks = r.list("ranks", 10, false, [](const std::string& s) {
      return s.size() == 1 && base::IsDigitASCII(s[0]);
    });
    auto add = r.list("add", 50, true, isGUID);
    auto leave = r.list("leaveOut", 50, true, isGUID);
    if (!ranks || !add || !leave) return std::nullopt;
    protocol::OfficersRequest req{*guid, {}, std::move(*add), std::move(*leave)};
    // The check above left one digit in each item, so the subtraction gives 0 to 9.
    for (const std::string& s : *ranks) req.Ranks.push_back(s[0] - '0');
    a.Req = std::move(req);
    return a;
  }
  // The words handled above carry no war; the ones below need it. An unknown word also gets here
  // and is refused, at the latest by the last else.
  auto war = r.integer("war", 1, kMaxWar);
  if (!war) return std::nullopt;
  if (word == "time") {
    auto start = r.integer("start", 1, kMaxTime);
    if (!start) return std::nullopt;
    a.Req = protocol::TimeRequest{*guid, *war, *start};
  } else if (word == "roster") {
    // The roster must be given, even if empty, while a missing standby counts as empty.
    auto roster = r.list("roster", 40, false, isGUID);
    auto standby = r.list("standby", 80, true, isGUID);
    if (!roster || !standby) return std::nullopt;
    a.Req = protocol::RosterRequest{*guid, *war, std::move(*roster), std::move(*standby)};
  } else if (word == "signup") {
    auto in = r.flag("in");
    if (!in) return std::nullopt;
    a.Req = protocol::SignupRequest{*guid, *war, *in};
  } else if (word == "allies") {
    auto guild = r.text("guild");
    auto invite = r.flag("invite");
    // Runs on the decoded name, so a "|" written as %7C is refused as well.
    if (!guild || !isGuildText(*guild) || !invite) return std::nullopt;
    a.Req = protocol::AlliesRequest{*guid, *war, *guild, *invite};
  } else if (word == "answer") {
    auto accept = r.flag("accept");
    if (!accept) return std::nullopt;
    a.Req = protocol::AnswerRequest{*guid, *war, *accept};
  } else {
    return std::nullopt;
  }
  return a;
}

std::optional<protocol::GuildRosterReport> buildRosterReport(const query& q) {
  reader r{q};
  auto reporter = r.text("reporter");
  auto at = r.integer("at", 1, kMaxTime);
  auto realm = r.integer("realm", 1, 1'000'000'000);
  auto guild = r.text("guild");
  if (!reporter || !isWarGUID(*reporter) || !at || !realm || !guild) return std::nullopt;
  // The realm must be the one in the reporter's GUID. The closing dash matters: without it realm 1
  // would also match "Player-12-...".
  if (!reporter->starts_with("Player-" + std::to_string(*realm) + "-")) return std::nullopt;
  protocol::GuildRosterReport rep;
  rep.Reporter = *reporter;
  rep.RealmID = *realm;
  rep.SeenAt = *at;
  // An empty guild reports a character in no guild, so leader, ranks and members are not read. A
  // missing guild key was refused above.
  if (guild->empty()) return rep;

  auto leader = r.text("leader");
  if (!isGuildText(*guild) || !leader || !isWarGUID(*leader)) return std::nullopt;
  // An item is the invite flag followed by the name: "1Boss" is a rank named Boss that can invite.
  // The limits of 2 and 33 include the flag, so the name has 1 to 32 bytes. For an empty item s[0]
  // is the terminating null, which fails the first test.
  auto ranks = r.list("ranks", 10, false, [](const std::string& s) {
    return (s[0] == '0' || s[0] == '1') && isGuildText(s, 2, 33);
  });
  // An item is a GUID, a dot and one digit of rank. In "Player-1-0A1B.1" the dot must be the last
  // byte but one, so ".10" is refused.
  auto members = r.list("members", 1000, false, [](const std::string& s) {
    size_t dot = s.rfind('.');
    return dot != std::string::npos && dot + 2 == s.size() && base::IsDigitASCII(s[dot + 1]) &&
           isWarGUID(std::string_view(s).substr(0, dot));
  });
  if (!ranks || ranks->empty() || !members) return std::nullopt;
  rep.Guild = *guild;
  rep.Leader = *leader;
  for (size_t i = 0; i < ranks->size(); ++i) {
    const std::string& s = (*ranks)[i];
    // A rank's number is its place in the list, starting at 0.
    rep.Ranks.push_back({int64_t(i), s.substr(1), s[0] == '1'});
  }
  bool reporterIn = false, leaderIn = false;
  for (const std::string& s : *members) {
    size_t dot = s.rfind('.');
    protocol::GuildRosterEntry e{s.substr(0, dot), s[dot + 1] - '0'};
    if (e.GUID == rep.Reporter) reporterIn = true;
    // The leader counts only with rank 0, the reporter with any rank. One member of rank 0 may be
    // both. An empty member list fails here, as neither is found.
    if (e.GUID == rep.Leader && e.Rank == 0) leaderIn = true;
    rep.Members.push_back(std::move(e));
  }
  if (!reporterIn || !leaderIn) return std::nullopt;
  return rep;
}

std::optional<warSight> parseWarSight(std::string_view line) {
  auto body = bodyAfter(line, kTagC);
  if (!body) return std::nullopt;
  return parseWarSightBody(*body);
}

// Expects exactly seven fields after the mark. The first four are kind, war, GUID and at; a census
// goes on with two counts and the layer, a witness with the point, the layer and the GUIDs seen.
// The fields are used as written, without percent-decoding.
std::optional<warSight> parseWarSightBody(std::string_view body) {
  auto after = lineAfter(body);
  if (!after) return std::nullopt;
  std::vector<std::string_view> f;
  std::string_view text = after->second;
  while (true) {
    size_t blank = text.find(' ');
    f.push_back(text.substr(0, blank));
    // Stops at the eighth field, so a long text isn't split to its end. Two blanks in a row make
    // an empty field, which counts.
    if (f.size() > 7) return std::nullopt;
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  if (f.size() != 7) return std::nullopt;
  auto war = parseSigned(f[1]);
  auto at = parseSigned(f[3]);
  if (!war || *war < 1 || !isWarGUID(f[2]) || !at || *at < 1 || *at > kMaxTime) return std::nullopt;
  auto layer = [](std::string_view s) -> std::optional<std::string> {
    // A lone "-" means no layer and is stored as an empty string.
    if (s == "-") return std::string();
    if (!isLayer(s)) return std::nullopt;
    return std::string(s);
  };
  warSight out{std::string(after->first), std::nullopt, std::nullopt};
  if (f[0] == "census") {
    auto h = parseSigned(f[4]), a = parseSigned(f[5]);
    auto l = layer(f[6]);
    if (!h || *h < 0 || *h > 1000 || !a || *a < 0 || *a > 1000 || !l) return std::nullopt;
    out.census = protocol::WarCensus{*war, std::string(f[2]), *at, *h, *a, std::move(*l)};
    return out;
  }
  if (f[0] == "witness") {
    auto l = layer(f[5]);
    if (!isPointID(f[4]) || !l) return std::nullopt;
    protocol::WarWitness w{*war, std::string(f[2]), *at, std::string(f[4]), {}, std::move(*l)};
    if (f[6] != "-") {
      std::string_view seen = f[6];
      while (true) {
        size_t comma = seen.find(',');
        std::string_view g = seen.substr(0, comma);
        // Tested before adding, so 80 GUIDs pass and the 81st refuses the line.
        if (w.Seen.size() == kMaxSeen || !isWarGUID(g)) return std::nullopt;
        w.Seen.emplace_back(g);
        if (comma == std::string_view::npos) break;
        seen.remove_prefix(comma + 1);
      }
    }
    out.witness = std::move(w);
    return out;
  }
  return std::nullopt;
}

namespace {

// war ":" GUID ":" at, built in one allocation.
std::string sightKey(int64_t war, std::string_view guid, int64_t at, size_t extra) {
  // An int64_t takes at most 20 characters with its sign, so to_chars can't run out of room and
  // its error needs no check.
  char num[2][24];
  auto w = std::to_chars(num[0], num[0] + 24, war).ptr;
  auto a = std::to_chars(num[1], num[1] + 24, at).ptr;
  std::string k;
  // The 2 is for the two colons; extra is room for what the caller appends.
  k.reserve(size_t(w - num[0]) + guid.size() + size_t(a - num[1]) + 2 + extra);
  k.append(num[0], w).append(1, ':').append(guid).append(1, ':').append(num[1], a);
  return k;
}

}  // namespace

// Counts and layer are not in the key, so a second census with the same war, GUID and at replaces
// the first.
std::string censusKey(const protocol::WarCensus& c) { return sightKey(c.War, c.GUID, c.At, 0); }

std::string witnessKey(const protocol::WarWitness& w) {
  // The point is part of the key, as in "5:Player-1-0A1B:100:gate-1", so sightings of two points
  // at the same moment are both kept. The GUIDs seen are left out, so a repeated line replaces the
  // list.
  std::string k = sightKey(w.War, w.GUID, w.At, 1 + w.Point.size());
  k.append(1, ':').append(w.Point);
  return k;
}
}  // namespace detail
}  // namespace ostrel::desktop
