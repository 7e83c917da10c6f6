/*
 * Keeps the tables of zones and instances, cleans zone names and decides whether a reported name
 * counts as known. The constant arrays are the source, and each accessor turns them into a map or
 * set on its first call, some by way of another accessor. These containers are never freed, so the
 * references handed out stay valid until the process ends. KnownZone draws it all together: exact
 * names first, then PlainZone as a filter, then the map ID or the key made by undergroundKey.
 */
#include <array>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "internal/base/utf8.h"
#include "internal/stats/stats.h"
#include "internal/stats/tables.h"

namespace ostrel::stats {

namespace {

struct zoneRow {
  int ID;
  std::string_view Name;
};

// The game's map ("uiMap") IDs of the zones. The continent maps 1414 and 1415 are not zones;
// "Zephras Isle" has two maps.
constexpr zoneRow kZoneNames[] = {
    {1411, "Durotar"},
    {1412, "Mulgore"},
    {1413, "The Barrens"},
    {1416, "Alterac Mountains"},
    {1417, "Arathi Highlands"},
    {1418, "Badlands"},
    {1419, "Blasted Lands"},
    {1420, "Tirisfal Glades"},
    {1421, "Silverpine Forest"},
    {1422, "Western Plaguelands"},
    {1423, "Eastern Plaguelands"},
    {1424, "Hillsbrad Foothills"},
    {1425, "The Hinterlands"},
    {1426, "Dun Morogh"},
    {1427, "Searing Gorge"},
    {1428, "Burning Steppes"},
    {1429, "Elwynn Forest"},
    {1430, "Deadwind Pass"},
    {1431, "Duskwood"},
    {1432, "Loch Modan"},
    {1433, "Redridge Mountains"},
    {1434, "Stranglethorn Vale"},
    {1435, "Swamp of Sorrows"},
    {1436, "Westfall"},
    {1437, "Wetlands"},
    {1438, "Teldrassil"},
    {1439, "Darkshore"},
    {1440, "Ashenvale"},
    {1441, "Thousand Needles"},
    {1442, "Stonetalon Mountains"},
    {1443, "Desolace"},
    {1444, "Feralas"},
    {1445, "Dustwallow Marsh"},
    {1446, "Tanaris"},
    {1447, "Azshara"},
    {1448, "Felwood"},
    {1449, "Un'Goro Crater"},
    {1450, "Moonglade"},
    {1451, "Silithus"},
    {1452, "Winterspring"},
    {1453, "Stormwind City"},
    {1454, "Orgrimmar"},
    {1455, "Ironforge"},
    {1456, "Thunder Bluff"},
    {1457, "Darnassus"},
    {1458, "Undercity"},
    {2482, "Mount Hyjal"},
    {2521, "Zephras Isle"},
    {2548, "Riverglades"},
    {2652, "Shen'dralas"},
    {2665, "Zephras Isle"},
};

// Zone names in other client languages, to the English name.
constexpr std::array<std::string_view, 2> kZoneAliases[] = {
    {"\xd0\xa1\xd0\xb5\xd1\x80\xd0\xb5\xd0\xb1\xd1\x80\xd1\x8f\xd0\xbd\xd1\x8b\xd0\xb9 "
     "\xd0\xb1\xd0\xbe\xd1\x80",  // Серебряный бор
     "Silverpine Forest"},
};

// Rows with a single zone leave the second view empty, and instanceZones skips it.
struct instanceRow {
  std::string_view Key;
  std::array<std::string_view, 2> Zones;  // "" when there is one
};

// Dungeons and raids, by undergroundKey, with the zones that hold their entrance.
constexpr instanceRow kInstanceZones[] = {
    {"deadmines", {"Westfall"}},
    {"wailingcaverns", {"The Barrens"}},
    {"razorfenkraul", {"The Barrens"}},
    {"razorfendowns", {"The Barrens"}},
    {"blackfathomdeeps", {"Ashenvale"}},
    {"ragefirechasm", {"Orgrimmar"}},
    {"stockade", {"Stormwind City"}},
    {"stormwindstockade", {"Stormwind City"}},
    {"gnomeregan", {"Dun Morogh"}},
    {"shadowfangkeep", {"Silverpine Forest"}},
    {"scarletmonastery", {"Tirisfal Glades"}},
    {"uldaman", {"Badlands"}},
    {"maraudon", {"Desolace"}},
    {"zulfarrak", {"Tanaris"}},
    {"sunkentemple", {"Swamp of Sorrows"}},
    {"templeofatalhakkar", {"Swamp of Sorrows"}},
    {"diremaul", {"Feralas"}},
    {"scholomance", {"Western Plaguelands"}},
    {"stratholme", {"Eastern Plaguelands"}},
    {"blackrockdepths", {"Burning Steppes", "Searing Gorge"}},
    {"blackrockspire", {"Burning Steppes", "Searing Gorge"}},
    {"moltencore", {"Burning Steppes", "Searing Gorge"}},
    {"blackwinglair", {"Burning Steppes", "Searing Gorge"}},
    {"onyxiaslair", {"Dustwallow Marsh"}},
    {"zulgurub", {"Stranglethorn Vale"}},
    {"ruinsofahnqiraj", {"Silithus"}},
    {"ahnqiraj", {"Silithus"}},
    {"templeofahnqiraj", {"Silithus"}},
    {"naxxramas", {"Eastern Plaguelands"}},
    {"ruinsoflordaeron", {"Undercity"}},
};

// Instance and battleground names filed under their undergroundKey besides kInstanceZones.
constexpr std::string_view kMoreInstances[] = {
    "Lower Blackrock Spire", "Upper Blackrock Spire", "Ahn'Qiraj Temple",
    "Warsong Gulch",         "Arathi Basin",          "Alterac Valley",
};

// Uses the Unicode White_Space property, so a no-break space or a line separator counts as well as
// the ASCII blanks, while U+200B does not.
bool whiteSpace(char32_t r) {
  return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE);
}

}  // namespace

// A function-local static is initialised once even if several threads make the first call
// together. The accessors below use the same pattern.
const std::map<int, std::string>& zoneNames() {
  static const auto* m = [] {
    auto* out = new std::map<int, std::string>;
    for (const zoneRow& r : kZoneNames) out->emplace(r.ID, std::string(r.Name));
    return out;
  }();
  return *m;
}

const std::map<std::string, std::vector<std::string>>& instanceZones() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, std::vector<std::string>>;
    for (const instanceRow& r : kInstanceZones) {
      // Rows that share a key would have their zones joined in one list, in table order.
      auto& zones = (*out)[std::string(r.Key)];
      for (std::string_view z : r.Zones)
        if (!z.empty()) zones.emplace_back(z);
    }
    return out;
  }();
  return *m;
}

// The keys of kInstanceZones go in as written, so they must already have the form that
// undergroundKey gives; a key with a capital or a blank would never match in KnownZone. The extra
// names are converted here.
const std::set<std::string>& instanceKeys() {
  static const auto* s = [] {
    auto* out = new std::set<std::string>;
    for (const auto& [key, zones] : instanceZones()) out->insert(key);
    for (std::string_view name : kMoreInstances) out->insert(undergroundKey(name));
    return out;
  }();
  return *s;
}

const std::map<std::string, int>& zoneIDs() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, int>;
    // Assignment lets the last ID win. IDs are visited in ascending order, so "Zephras Isle",
    // listed as 2521 and 2665, ends up with 2665.
    for (const auto& [id, name] : zoneNames()) (*out)[name] = id;
    return out;
  }();
  return *m;
}

// One name fewer than there are IDs, because the set merges the two maps of "Zephras Isle".
const std::set<std::string>& knownZoneNames() {
  static const auto* s = [] {
    auto* out = new std::set<std::string>;
    for (const auto& [id, name] : zoneNames()) out->insert(name);
    return out;
  }();
  return *s;
}

const std::map<std::string, std::string>& zoneAliases() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, std::string>;
    for (const auto& r : kZoneAliases) out->emplace(std::string(r[0]), std::string(r[1]));
    return out;
  }();
  return *m;
}

// An unknown ID gives an empty string, so callers can pass any number.
std::string ZoneName(int mapID) {
  const auto& m = zoneNames();
  auto it = m.find(mapID);
  return it == m.end() ? std::string() : it->second;
}

// Composes the text to NFC, trims it and turns each run of white space into one blank. Composing
// matters for PlainZone, which takes a precomposed é but refuses an e followed by a combining
// accent.
std::string NormalizeZone(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Invalid UTF-8 becomes U+FFFD here.
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  std::string text;
  // If ICU can't supply the normaliser or the call fails, the text goes on uncomposed and still
  // gets its blanks cleaned.
  if (U_SUCCESS(status)) {
    icu::UnicodeString n = nfc->normalize(u, status);
    if (U_SUCCESS(status)) u = n;
  }
  u.toUTF8String(text);

  std::string out;
  bool pendingBlank = false;
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    if (whiteSpace(r.r)) {
      // A blank is only noted here and is written when the next visible character arrives. Leading
      // blanks are dropped because out is still empty, trailing ones because nothing follows: "
      // Stormwind\tCity\n" becomes "Stormwind City".
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out += ' ';
      pendingBlank = false;
      out.append(text, i, r.width);
    }
    i += r.width;
  }
  return out;
}

// True when the text holds only letters, decimal digits, apostrophes, blanks and hyphens. Empty
// text passes, which is why KnownZone rejects it beforehand.
bool PlainZone(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::DecodeRune(s, i);
    // The width tells a broken byte from a properly encoded U+FFFD, which is three bytes wide and
    // fails the letter test below instead.
    if (r.r == base::kRuneError && r.width == 1) return false;  // invalid UTF-8
    const auto c = static_cast<UChar32>(r.r);
    // Letters and decimal digits of any script pass. Other white space, such as a tab, does not.
    if (!(r.r == '\'' || r.r == ' ' || r.r == '-' || u_isalpha(c) || u_isdigit(c))) return false;
    i += r.width;
  }
  return true;
}

// Reduces a name to lower-case ASCII letters and digits, so spelling variants meet in one key:
// "Zul'Farrak" gives "zulfarrak". The prefix is case-sensitive and includes its blank, so "the
// deadmines" gives "thedeadmines" and "Theramore" keeps its start.
std::string undergroundKey(std::string_view name) {
  if (name.starts_with("The ")) name.remove_prefix(4);
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const base::Rune r = base::DecodeRune(name, i);
    i += r.width;
    // Simple (one-to-one) lower-casing, as the game's own tools do it: a letter outside ASCII
    // that lower-cases into ASCII (the Kelvin sign) counts as that ASCII letter.
    const UChar32 lower = u_tolower(static_cast<UChar32>(r.r));
    // Everything else is dropped, including letters that stay outside ASCII: "Café 42" gives
    // "caf42", and a wholly Cyrillic name gives an empty key.
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9'))
      out += static_cast<char>(lower);
  }
  return out;
}

bool KnownZone(std::string_view name, int mapID) {
  if (name.empty()) return false;
  const std::string n(name);
  // An exact name or alias is accepted whatever the map ID, before the character check.
  if (knownZoneNames().contains(n) || zoneAliases().contains(n)) return true;
  if (!PlainZone(name)) return false;
  // A known map ID vouches for a plain name that no table lists: "Goldshire" passes with 1429 but
  // not with 0, where only the instance keys are left to match.
  if (zoneNames().contains(mapID)) return true;
  return instanceKeys().contains(undergroundKey(name));
}

}  // namespace ostrel::stats
