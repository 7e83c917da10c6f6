// The parser's line step: units, owners, positions, hits, kills, who hurt whom, deaths, and the
// sweeps that bound its memory on a long log.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/ascii.h"
#include "internal/combatlog/parser_internal.h"
#include "internal/combatlog/tables.h"
#include "internal/stats/stats.h"

namespace ostrel::combatlog {
namespace detail {
namespace {

// Times are in nanoseconds. A PARTY_KILL mark names the killer for three seconds; after that the
// last hit does, if it is at most about ten seconds old.
constexpr int64_t kKillWindow = 3 * kSecond;
constexpr int64_t kHitWindow = 10 * kSecond;
constexpr int64_t kHurtWindow = 15 * kSecond;
constexpr int64_t kPlaceWindow = 15 * kSecond;
// The sweeps only free memory. death checks the windows itself, so an entry that has expired but
// was not yet swept does not count.
constexpr int64_t kHurtSweepEvery = 15 * kSecond;
constexpr int64_t kUnitSweepEvery = 300 * kSecond;
constexpr int64_t kUnitForget = 3600 * kSecond;
constexpr size_t kMaxAssists = 10;

// Whether the text is "UNKNOWN AREA" in any letter case (the Kelvin sign folds to k too).
bool isPlaceholderZone(std::string_view s) {
  constexpr std::string_view want = "unknown area";
  size_t j = 0;
  // i counts bytes and j matched letters, since the Kelvin sign takes three bytes for one letter.
  // A longer text is refused before want[j] is read past its end, and a shorter one by the
  // comparison of j at the end.
  for (size_t i = 0; i < s.size(); j++) {
    if (j == want.size()) return false;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xE2 && s.substr(i, 3) == "\u212A") {  // KELVIN SIGN
      if (want[j] != 'k') return false;
      i += 3;
      continue;
    }
    if (base::ToLowerASCII(static_cast<char>(c)) != want[j]) return false;
    i++;
  }
  return j == want.size();
}

// The map position of a world position: the horizontal percentage from the world Y
// coordinate and the vertical one from X, one decimal, halves going up.
bool mapPercent(const Bounds& b, double x, double y, double& px, double& py) {
  if (b.x0 == b.x1 || b.y0 == b.y1) return false;
  // The share of the way from one edge to the other, which works whichever edge has the larger
  // coordinate: with y0 = 100 and y1 = 0, y = 25 gives 0.75.
  double u = (b.y0 - y) / (b.y0 - b.y1);
  double v = (b.x0 - x) / (b.x0 - b.x1);
  // Written so that a NaN (from overflowing differences) fails too.
  if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1)) return false;
  // Tenths of a percent are rounded and then scaled: 0.0625 gives 62.5 + 0.5 = 63, hence 6.3.
  // Truncating rounds down here because u and v are not negative.
  px = std::trunc(u * 1000 + 0.5) / 10;
  py = std::trunc(v * 1000 + 0.5) / 10;
  return true;
}

// Remembers a unit seen in a line; returns its entry (null for no unit).
UnitEntry* learn(ParserState& s, std::string_view guid, std::string_view name,
                 std::optional<int64_t> flags) {
  if (guid.empty() || isZeroGUID(guid)) return nullptr;
  UnitEntry& u = s.get(guid);
  u.seen = s.at;
  // An empty name or "nil" keeps the name known before, just as unreadable flags below keep the
  // earlier flags.
  if (!name.empty() && !is(name, "nil") && !sameText(u.name, name)) u.name.assign(name);
  if (!flags) return &u;
  u.flags = *flags;
  u.hasFlags = true;
  if ((*flags & kFlagMine) && (*flags & kFlagPlayer) && isPlayer(guid) && !sameText(s.me, guid))
    s.me.assign(guid);
  return &u;
}

void hurtSweep(ParserState& s, int64_t t) {
  // Two 64-bit times can lie further apart than 64 bits hold, so the difference is taken in 128.
  // When stamps jump back it is negative, and no sweep runs until the log passes the last sweep
  // again.
  if (s.hurtSwept != kNone && static_cast<__int128>(t) - s.hurtSwept < kHurtSweepEvery) return;
  s.hurtSwept = t;
  // hurtUnits holds plain pointers to entries, and inHurtList must say exactly whether an entry is
  // in it, because unitSweep relies on the flag.
  std::erase_if(s.hurtUnits, [&](UnitEntry* u) {
    std::erase_if(u->hurt, [&](const Attack& a) { return olderThan(t, a.t, kHurtWindow); });
    if (!u->hurt.empty()) return false;
    u->hurt.shrink_to_fit();
    u->inHurtList = false;
    return true;
  });
}

void unitSweep(ParserState& s, int64_t t) {
  if (s.unitsSwept != kNone && static_cast<__int128>(t) - s.unitsSwept < kUnitSweepEvery) return;
  s.unitsSwept = t;
  s.units.sweep([&](UnitEntry& u) {
    if (olderThan(t, u.seen, kUnitForget)) {
      u.seen = kNone;
      // Swapping with an empty string gives the buffer back, where clear() may keep it. Classes
      // are stored apart from the units and outlive this.
      std::string().swap(u.name);
      u.flags = 0;
      u.hasFlags = false;
      std::string().swap(u.owner);
      std::string().swap(u.summoned);
    }
    if (olderThan(t, u.hit.t, kHitWindow)) u.hit = HitMark{};
    if (olderThan(t, u.kill.t, kKillWindow)) u.kill = HitMark{};
    if (olderThan(t, u.place.t, kPlaceWindow)) u.place = Place{};
    // An entry may go only when nothing is left in it and no list holds it; otherwise a pointer in
    // hurtUnits would dangle.
    return u.empty() && !u.inHurtList && !u.inAttackedList;
  });
}

// victim is dest's entry, src source's (null when source names no unit).
void noteHurt(ParserState& s, std::string_view source, UnitEntry* src, std::string_view dest,
              UnitEntry& victim, int64_t srcFlags, int64_t dstFlags, int64_t t) {
  if (!isPlayer(dest) || !opposite(srcFlags, dstFlags)) return;
  std::string_view attacker = source;
  // A hit by a pet or another creature counts for the player behind it: its owner if known,
  // otherwise its summoner. Without such a player the hit is not noted.
  if (!isPlayer(source)) {
    if (src != nullptr) {
      attacker =
          src->owner.empty() ? std::string_view(src->summoned) : std::string_view(src->owner);
    } else {
      attacker = s.ownerOf(source);
    }
  }
  if (!isPlayer(attacker)) return;
  // One entry per attacker with the time of the latest hit, so the list grows with the number of
  // attackers and not of hits.
  for (Attack& a : victim.hurt) {
    if (sameText(a.attacker, attacker)) {
      a.t = t;
      return;
    }
  }
  victim.hurt.push_back(Attack{std::string(attacker), t});
  if (!victim.inHurtList) {
    victim.inHurtList = true;
    s.hurtUnits.push_back(&victim);
  }
}

std::string classOf(const ParserState& s, const std::string& guid) {
  auto it = s.classes.find(guid);
  return it == s.classes.end() ? std::string() : it->second;
}

std::string bareName(ParserState& s, std::string_view guid) {
  const UnitEntry* u = s.find(guid);
  return u ? std::string(firstName(u->name)) : std::string();
}

}  // namespace

UnitEntry& UnitTable::add(std::string_view guid) {
  // Keeps at least half of the slots free and must run before place: with 16 slots the eighth unit
  // still fits, and the ninth makes the table grow. The GUID is not looked up here, so the caller
  // must know it is absent.
  if ((units_.size() + 1) * 2 > slots_.size()) grow();
  // Each entry has its own allocation, so pointers to it stay valid when units_ grows.
  units_.push_back(std::make_unique<UnitEntry>());
  UnitEntry* u = units_.back().get();
  u->guid.assign(guid);
  place(StringHash{}(guid), u);
  remember(u);
  return *u;
}

void ParserState::setMap(std::string_view id, Bounds b) {
  b.order = ++mapOrder;
  if (auto it = maps.find(id); it != maps.end()) {
    it->second = b;
    return;
  }
  if (maps.size() >= kMaxMaps) {
    // Keep the maps that remembered positions lie on, and of the others the latest set, so that
    // half the table is free again.
    std::unordered_set<std::string_view, StringHash, std::equal_to<>> used;
    units.forEach([&](const UnitEntry& u) {
      if (u.place.t != kNone) used.insert(u.place.mapID);
    });
    std::vector<std::pair<uint64_t, std::string_view>> others;
    for (const auto& [mapID, bounds] : maps) {
      if (!used.contains(mapID)) others.emplace_back(bounds.order, mapID);
    }
    // If kMaxMaps were 100 with 30 maps in use, 20 of the other 70 would stay, making 50. With
    // half or more in use none of the others stays, and the test keeps the unsigned subtraction
    // from wrapping.
    const size_t keep = kMaxMaps / 2 > maps.size() - others.size()
                            ? kMaxMaps / 2 - (maps.size() - others.size())
                            : 0;
    if (others.size() > keep) {
      std::nth_element(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(keep),
                       others.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
      // The names are copied because the views in others point at keys that erase destroys.
      std::vector<std::string> drop;
      for (size_t i = keep; i < others.size(); i++) drop.emplace_back(others[i].second);
      for (const std::string& mapID : drop) maps.erase(mapID);
    }
  }
  maps.emplace(std::string(id), b);
}

namespace {

std::optional<Death> death(ParserState& s, std::string_view victimGUID, int64_t t) {
  if (!isPlayer(victimGUID)) return std::nullopt;
  std::string victim(victimGUID);
  std::string killer;
  std::vector<Attack> hurt;
  int64_t victimFlags = 0;
  if (UnitEntry* v = s.find(victim)) {
    if (within(t, v->kill.t, kKillWindow)) {
      killer = v->kill.from;
    } else if (within(t, v->hit.t, kHitWindow)) {
      killer = v->hit.from;
    }
    // The marks are used up even if no death is reported below, so a second UNIT_DIED cannot be
    // credited to the same hits.
    v->kill = HitMark{};
    v->hit = HitMark{};
    hurt = std::move(v->hurt);
    v->hurt.clear();
    victimFlags = v->hasFlags ? v->flags : 0;
  }

  int64_t killerFlags = 0;
  if (const UnitEntry* k = s.find(killer)) {
    killerFlags = k->hasFlags ? k->flags : 0;
    // A pet's kill goes to its owner; the pet's flags stand in for the owner's while those are
    // unknown.
    if (!k->owner.empty()) {
      std::string owner = k->owner;
      const UnitEntry* o = s.find(owner);
      if (o && o->hasFlags) killerFlags = o->flags;
      killer = std::move(owner);
    }
  }
  // Both sides need a reaction flag before they are compared, since missing flags read as 0 and
  // would pass for "not friendly".
  if (!isPlayer(killer) || !(victimFlags & kFlagReaction) || !(killerFlags & kFlagReaction) ||
      (victimFlags & kFlagFriendly) == (killerFlags & kFlagFriendly)) {
    return std::nullopt;
  }

  Death d;
  d.T = timeOf(t);
  d.Victim = victim;
  d.VictimName = bareName(s, victim);
  d.Killer = killer;
  d.KillerName = bareName(s, killer);
  d.VictimFriendly = (victimFlags & kFlagFriendly) != 0;
  d.KillerFriendly = (killerFlags & kFlagFriendly) != 0;
  d.Me = s.me;
  d.Zone = s.zone;
  d.VictimClass = classOf(s, victim);
  d.KillerClass = classOf(s, killer);

  std::erase_if(
      hurt, [&](const Attack& a) { return a.attacker == killer || !within(t, a.t, kHurtWindow); });
  // Latest first, so the cut to kMaxAssists drops the oldest; equal times go by GUID to keep the
  // order fixed.
  std::sort(hurt.begin(), hurt.end(), [](const Attack& a, const Attack& b) {
    return a.t != b.t ? a.t > b.t : a.attacker < b.attacker;
  });
  if (hurt.size() > kMaxAssists) hurt.resize(kMaxAssists);
  for (Attack& a : hurt) {
    std::string name = bareName(s, a.attacker);
    d.Assists.push_back(Assist{std::move(a.attacker), std::move(name)});
  }

  // The victim's place is preferred, and the killer's is tried when that is too old, on a map
  // without bounds or outside them.
  for (const std::string* g : {&victim, &killer}) {
    const UnitEntry* u = s.find(*g);
    if (!u || !within(t, u->place.t, kPlaceWindow)) continue;
    auto b = s.maps.find(u->place.mapID);
    if (b == s.maps.end()) continue;
    if (mapPercent(b->second, u->place.x, u->place.y, d.X, d.Y)) {
      d.HasPos = true;
      break;
    }
  }
  if (!d.HasPos) d.X = d.Y = 0;
  return d;
}

}  // namespace

// Reads a stamp by its difference from the last one parsed, when only seconds and milliseconds
// changed. With 05.123 kept, 07.500 is 7500 - 5123 = 2377 ms later. room is how many bytes can be
// read from text.data() on, which may be more than the stamp has.
std::optional<int64_t> ParserState::stampTime(std::string_view text, size_t room) {
  // "S1.mmm" at stampSec: two digits, a point, three digits; everything around them as before.
  const size_t k = stampSec;
  const size_t m = text.size();
  bool same = false;
  if (stampLen != 0 && m == stampLen) {
#if defined(__SSE2__)
    if (room >= 32) {
      const auto* p = reinterpret_cast<const __m128i*>(text.data());
      const auto* q = reinterpret_cast<const __m128i*>(stampBytes);
      // Bit i is set when byte i equals the kept stamp's. Bytes after the stamp are compared too,
      // but the mask below ignores them.
      const uint32_t equal =
          static_cast<uint32_t>(
              _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p), _mm_loadu_si128(q)))) |
          (static_cast<uint32_t>(
               _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + 1), _mm_loadu_si128(q + 1))))
           << 16);
      // Every byte of the stamp but the two digits of the seconds and the three of the
      // milliseconds (k + 2 is the point, which stands in the kept stamp too).
      const uint32_t want =
          (m == 32 ? ~uint32_t{0} : (uint32_t{1} << m) - 1) & ~(uint32_t{0x3b} << k);
      same = (equal & want) == want;
    } else
#endif
    {
      const std::string_view last(stampBytes, stampLen);
      same = sameText(text.substr(0, k), last.substr(0, k)) && text[k + 2] == '.' &&
             sameText(text.substr(k + 6), last.substr(k + 6));
    }
  }
  if (same) {
    const char* d = text.data() + k;
    const unsigned d0 = static_cast<unsigned char>(d[0]) - '0';
    const unsigned d1 = static_cast<unsigned char>(d[1]) - '0';
    const unsigned d3 = static_cast<unsigned char>(d[3]) - '0';
    const unsigned d4 = static_cast<unsigned char>(d[4]) - '0';
    const unsigned d5 = static_cast<unsigned char>(d[5]) - '0';
    // The subtraction is unsigned, so characters below '0' become large and fail as well. A stamp
    // with another character there goes to parseTime.
    if ((d0 < 10) & (d1 < 10) & (d3 < 10) & (d4 < 10) & (d5 < 10)) {
      // The time is linear in the seconds and milliseconds (parseTime adds them last).
      const int64_t ms = int64_t{d0} * 10000 + d1 * 1000 + d3 * 100 + d4 * 10 + d5;
      int64_t ns;
      if (__builtin_add_overflow(stampAt, (ms - stampMs) * 1000000, &ns)) return std::nullopt;
      return ns;
    }
  }
  auto when = parseTime(text);
  // A refused stamp leaves the kept one as it was, so the next good line can still use it.
  if (!when) return std::nullopt;
  // A stamp that reads has its seconds just before its first point.
  const size_t point = text.find('.');
  if (point != std::string_view::npos && point >= 2 && point + 4 <= m &&
      m <= sizeof stampBytes) {  // always so
    std::memset(stampBytes, 0, sizeof stampBytes);
    std::memcpy(stampBytes, text.data(), m);
    stampLen = m;
    stampSec = point - 2;
    stampAt = nanos(*when);
    const char* d = text.data() + stampSec;
    stampMs = int64_t{d[0] - '0'} * 10000 + (d[1] - '0') * 1000 + (d[3] - '0') * 100 +
              (d[4] - '0') * 10 + (d[5] - '0');
  }
  return nanos(*when);
}

std::vector<Death> ParserState::feed(std::string_view line) {
  ParserState& s = *this;
  auto cut = cutLine(line);
  if (!cut) {
    if (!line.empty()) s.undated++;
    return {};
  }
  auto when = stampTime(cut->stamp, line.size());
  if (!when) {
    s.undated++;
    return {};
  }
  const int64_t t = *when;
  s.at = t;
  s.tallyTime(t);
  // The sweeps run before any entry is looked up, because they may free entries that src and dst
  // would point to.
  hurtSweep(s, t);
  unitSweep(s, t);

  Fields& f = s.fields;
  if (!splitFields(cut->rest, f)) return {};
  const std::string_view event = f[0];
  const size_t n = f.size();

  if (is(event, "ZONE_CHANGE")) {
    if (n > 2 && !f[2].empty() && !isPlaceholderZone(f[2])) {
      s.zone.assign(f[2]);
      s.zoneAt = t;
    }
    return {};
  }
  if (is(event, "COMBAT_LOG_VERSION")) {
    s.zone.clear();
    s.zoneAt = 0;
    return {};
  }
  if (is(event, "MAP_CHANGE")) {
    if (n > 6) {
      auto x0 = readFloat(f[3]), x1 = readFloat(f[4]), y0 = readFloat(f[5]), y1 = readFloat(f[6]);
      if (x0 && x1 && y0 && y1) s.setMap(f[1], Bounds{*x0, *x1, *y0, *y1});
    }
    // The map's name only fills a gap: a zone from ZONE_CHANGE stays, and COMBAT_LOG_VERSION above
    // opens the gap again.
    if (n > 1 && s.zone.empty()) {
      auto id = readInt(f[1]);
      if (id && *id >= INT32_MIN && *id <= INT32_MAX) {
        std::string name = stats::ZoneName(static_cast<int>(*id));
        if (!name.empty()) {
          s.zone = std::move(name);
          s.zoneAt = t;
        }
      }
    }
    return {};
  }
  if (n < 9) return {};

  const std::string_view source = f[1], dest = f[5];
  const std::optional<int64_t> srcRead = readFlags(f[3]), dstRead = readFlags(f[7]);
  const int64_t srcFlags = srcRead.value_or(0), dstFlags = dstRead.value_or(0);
  UnitEntry* src = learn(s, source, f[2], srcRead);
  UnitEntry* dst = learn(s, dest, f[6], dstRead);
  // The entry of a GUID, reusing the two just looked up (a view of the same field needs no
  // comparison).
  auto same = [](std::string_view a, std::string_view b) {
    return (a.data() == b.data() && a.size() == b.size()) || sameText(a, b);
  };
  auto unitFor = [&](std::string_view guid) -> UnitEntry& {
    if (src && same(guid, source)) return *src;
    if (dst && same(guid, dest)) return *dst;
    return s.get(guid);
  };

  // f[10] is read as the spell whose class is looked up. Once a class is found, classKnown spares
  // the lookup on later lines, and a class already stored is not replaced.
  if (n >= 11 && src && !src->classKnown && isPlayer(source) && castBy(event)) {
    std::string_view cls = spellClass(f[10]);
    if (!cls.empty()) {
      auto it = s.classes.find(source);
      if (it == s.classes.end()) {
        s.classes.emplace(std::string(source), std::string(cls));
      } else if (it->second.empty()) {
        it->second.assign(cls);
      }
      src->classKnown = true;
    }
  }

  auto b = advancedBlock(event, f);
  // Kept for the damage and heal lines, whose tally it costs (a spell's SPELL_ABSORBED line has
  // its absorber's GUID where a block would begin, and never has one).
  if (!b && !s.oddBlock && (isDamage(event) || isHeal(event)))
    s.oddBlock = unreadBlockWidth(event, f);
  if (b) {
    const std::string_view unit = f[b->unit()], owner = f[b->owner()];
    // Comes before noteHurt, so a pet's first hit already counts for its owner. Both are marked as
    // seen, which keeps an owner in memory who acts only through the pet.
    if (isPlayer(owner) && owner != unit) {
      UnitEntry& pet = unitFor(unit);
      if (pet.owner != owner) pet.owner.assign(owner);
      pet.seen = t;
      unitFor(owner).seen = t;
    }
    if (!isZeroGUID(unit)) {
      auto x = readFloat(f[b->x()]);
      auto y = x ? readFloat(f[b->y()]) : std::nullopt;
      if (x && y) {
        Place& p = unitFor(unit).place;
        p.x = *x;
        p.y = *y;
        if (p.mapID != f[b->mapID()]) p.mapID.assign(f[b->mapID()]);
        p.t = t;
      }
    }
    // A damage line that ends before its overkill field leaves no hit mark.
    if (n > b->over() && isDamage(event)) {
      UnitEntry& victim = unitFor(dest);
      HitMark& h = victim.hit;
      if (h.from != source) h.from.assign(source);
      h.t = t;
      noteHurt(s, source, src, dest, victim, srcFlags, dstFlags, t);
    }
    s.tallyLine(event, *b, t, srcFlags, dstFlags, src, dst);
  }

  if (is(event, "PARTY_KILL")) {
    HitMark& k = unitFor(dest).kill;
    k.from.assign(source);
    k.t = t;
  } else if (is(event, "SPELL_SUMMON")) {
    if (isPlayer(source) && !dest.empty() && !isZeroGUID(dest))
      unitFor(dest).summoned.assign(source);
  } else if (is(event, "UNIT_DIED")) {
    if (auto d = death(s, dest, t)) {
      std::vector<Death> out;
      out.push_back(std::move(*d));
      return out;
    }
  }
  return {};
}

}  // namespace detail

Parser::Parser() = default;
// Defined here, where ParserState is complete, as destroying it requires.
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

// The state is made on first use. The const getters answer with empty values before that, and a
// parser that was moved from starts afresh.
detail::ParserState& Parser::state() {
  if (!s_) s_ = std::make_unique<detail::ParserState>();
  return *s_;
}

std::string Parser::Me() const { return s_ ? s_->me : std::string(); }

std::pair<std::string, Time> Parser::Zone() const {
  if (!s_) return {std::string(), Time()};
  return {s_->zone, detail::timeOf(s_->zoneAt)};
}

Time Parser::At() const { return s_ ? detail::timeOf(s_->at) : Time(); }

int64_t Parser::Undated() const { return s_ ? s_->undated : 0; }

std::optional<int> Parser::OddBlockWidth() const { return s_ ? s_->oddBlock : std::nullopt; }

const ClassMap& Parser::Classes() { return state().classes; }

std::vector<Death> Parser::Feed(std::string_view line) { return state().feed(line); }

std::string FormatAssists(const std::vector<Assist>& assists) {
  std::string out;
  bool first = true;
  for (const Assist& a : assists) {
    // A GUID or name holding a separator would break the form GUID=Name;GUID=Name, so that assist
    // is left out.
    auto bad = [](std::string_view s) { return s.find_first_of("=;") != std::string_view::npos; };
    if (bad(a.GUID) || bad(a.Name)) continue;
    if (!first) out += ';';
    first = false;
    out += a.GUID;
    out += '=';
    out += a.Name;
  }
  return out;
}

std::vector<Assist> ParseAssists(std::string_view text) {
  std::vector<Assist> out;
  while (true) {
    size_t semi = text.find(';');
    std::string_view piece = text.substr(0, semi);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view guid = piece.substr(0, eq), name = piece.substr(eq + 1);
      // Pieces without "=", without a player GUID or without a name are skipped and the rest still
      // read: "Player-1-A=Bob;x=Y" gives Bob alone.
      if (guid.starts_with("Player-") && !name.empty())
        out.push_back(Assist{std::string(guid), std::string(name)});
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace ostrel::combatlog
