// The parser's memory, shared by the line reader (parser.cpp) and the tally (tally.cpp): the
// package's insides, seen only by its own files and tests.
//
// Everything the parser remembers about a unit sits in one map entry, each piece with its own
// time so that the sweeps expire them exactly as separate maps would; an entry whose pieces are
// all gone is removed. Times are nanoseconds since the epoch, kNone meaning "absent".
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/combatlog/lines.h"
#include "internal/combatlog/parser.h"

namespace ostrel::combatlog::detail {

inline constexpr int64_t kNone = INT64_MIN;
inline constexpr int64_t kSecond = 1000000000;

// Whether x is present and at most w nanoseconds older than t (any time after t counts).
inline bool within(int64_t t, int64_t x, int64_t w) {
  return x != kNone && static_cast<__int128>(t) - x <= w;
}
// Whether x is present and more than w nanoseconds older than t.
inline bool olderThan(int64_t t, int64_t x, int64_t w) {
  return x != kNone && static_cast<__int128>(t) - x > w;
}

inline int64_t nanos(Time t) { return t.time_since_epoch().count(); }
inline Time timeOf(int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

// Unix seconds (floored) divided by 60, truncated.
inline int64_t unixMinute(int64_t ns) {
  int64_t s = ns / kSecond;
  if (ns % kSecond < 0) s--;
  return s / 60;
}

// The last damage or kill that named a unit: who dealt it, and when.
struct HitMark {
  std::string from;
  int64_t t = kNone;
};

struct Place {
  double x = 0, y = 0;
  std::string mapID;
  int64_t t = kNone;
};

struct Attack {
  std::string attacker;
  int64_t t;
};

struct TallyFigures {
  std::string name;
  bool friendly = false;
  int64_t damage = 0;
  int64_t healing = 0;
};

// Everything the parser remembers about one unit (see the top of this file).
struct UnitEntry {
  std::string guid;
  int64_t seen = kNone;  // when the unit last appeared
  std::string name;      // as logged (with realm); "" for none
  int64_t flags = 0;
  bool hasFlags = false;
  std::string owner;         // owning player, from advanced blocks
  std::string summoned;      // the player who summoned it
  HitMark hit;               // the last damage it took
  HitMark kill;              // the last "PARTY_KILL" naming it
  Place place;               // its last logged position
  std::vector<Attack> hurt;  // enemy players' last damage to this player
  int64_t attacked = kNone;  // last damage from an enemy player (tally)
  bool classKnown = false;   // the classes map holds a class for it (a cache)
  bool inHurtList = false;
  bool inAttackedList = false;
  // The unit's tally entry last added to, valid while tallyGen matches the parser's.
  TallyFigures* tallyFig = nullptr;
  uint64_t tallyGen = 0;
  uint32_t tallyCtx = 0;
  int64_t tallyMinute = 0;

  bool empty() const {
    return seen == kNone && name.empty() && !hasFlags && owner.empty() && summoned.empty() &&
           hit.t == kNone && kill.t == kNone && place.t == kNone && hurt.empty() &&
           attacked == kNone;
  }
};

struct Bounds {
  double x0, x1, y0, y1;
  uint64_t order = 0;  // when it was last set, counted in MAP_CHANGE lines
};

// The most map IDs whose bounds the parser keeps. Real logs name far fewer; a log that names
// more loses the bounds set longest ago (except those of maps a unit's remembered position lies
// on), so the table stays bounded however long the log.
inline constexpr size_t kMaxMaps = 4096;

// The logging player and the zone of tally rows, kept once in a small table that the tally
// rows point into by index. A context lives while a row uses it (see sweepContexts).
struct TallyContext {
  std::string me, zone;
};
struct TallyContextView {
  std::string_view me, zone;
};
struct TallyContextHash {
  using is_transparent = void;
  size_t operator()(const TallyContextView& c) const {
    return StringHash{}(c.me) ^ (StringHash{}(c.zone) * 0x9e3779b97f4a7c15ULL);
  }
  size_t operator()(const TallyContext& c) const { return (*this)(TallyContextView{c.me, c.zone}); }
};
struct TallyContextEq {
  using is_transparent = void;
  static TallyContextView view(const TallyContext& c) { return {c.me, c.zone}; }
  static TallyContextView view(const TallyContextView& c) { return c; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    TallyContextView x = view(a), y = view(b);
    return x.me == y.me && x.zone == y.zone;
  }
};

struct TallyKey {
  uint32_t ctx;  // index into the contexts
  int64_t minute;
  std::string guid;
};
struct TallyKeyView {
  uint32_t ctx;
  int64_t minute;
  std::string_view guid;
};
struct TallyKeyHash {
  using is_transparent = void;
  size_t operator()(const TallyKeyView& k) const {
    return StringHash{}(k.guid) ^ (static_cast<size_t>(k.minute) * 0x9e3779b97f4a7c15ULL) ^
           (size_t{k.ctx} << 48);
  }
  size_t operator()(const TallyKey& k) const {
    return (*this)(TallyKeyView{k.ctx, k.minute, k.guid});
  }
};
struct TallyKeyEq {
  using is_transparent = void;
  static TallyKeyView view(const TallyKey& k) { return {k.ctx, k.minute, k.guid}; }
  static TallyKeyView view(const TallyKeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    TallyKeyView x = view(a), y = view(b);
    return x.minute == y.minute && x.ctx == y.ctx && x.guid == y.guid;
  }
};

// Whether a GUID is a player's.
inline bool isPlayer(std::string_view guid) { return startsWith(guid, "Player-"); }

// Whether two texts are equal, compared eight bytes at a step, the last step ending at the texts'
// ends (GUIDs are about 20 bytes, and a call into the library's memcmp costs more than the
// comparison).
inline bool sameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto word = [](const char* s) {
    uint64_t w;
    std::memcpy(&w, s, 8);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word(p + i) != word(q + i)) return false;
    }
    return word(p + n - 8) == word(q + n - 8);
  }
  if (n >= 4) {
    uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, p, 4);
    std::memcpy(&y0, q, 4);
    std::memcpy(&x1, p + n - 4, 4);
    std::memcpy(&y1, q + n - 4, 4);
    return x0 == y0 && x1 == y1;
  }
  for (size_t i = 0; i < n; i++) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// Whether two GUIDs are equal: sameText comparing the last eight bytes first, where GUIDs of one
// kind ("Player-4701-0A00....") differ.
inline bool sameGUID(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + n - 8, 8);
    std::memcpy(&y, b.data() + n - 8, 8);
    if (x != y) return false;
  }
  return sameText(a, b);
}

// The units by GUID: an open-addressing index over units that never move, so pointers to them
// stay valid until the sweep removes them. Removal happens only in bulk, in `sweep`, which then
// rebuilds the index. The last two units found are kept aside and compared first: a log names
// the same few units line after line, and a comparison costs less than the hash and the probe.
class UnitTable {
 public:
  UnitEntry* find(std::string_view guid) const {
    for (UnitEntry* u : recent_) {
      if (u != nullptr && sameGUID(u->guid, guid)) return u;
    }
    UnitEntry* u = lookUp(guid);
    if (u != nullptr) remember(u);
    return u;
  }

  UnitEntry& get(std::string_view guid) {
    if (UnitEntry* u = find(guid)) return *u;
    return add(guid);
  }

  size_t size() const { return units_.size(); }

  template <class F>
  void forEach(F&& visit) const {
    for (const auto& u : units_) visit(*u);
  }

  // Calls visit on every unit; removes those for which it returns true.
  template <class F>
  void sweep(F&& visit) {
    const size_t before = units_.size();
    std::erase_if(units_, [&](std::unique_ptr<UnitEntry>& u) { return visit(*u); });
    if (units_.size() == before && !slots_.empty()) return;  // the index is as good as new
    for (UnitEntry*& u : recent_) u = nullptr;
    size_t want = 16;
    while (want < units_.size() * 2) want *= 2;
    rebuild(want);
  }

 private:
  struct Slot {
    size_t hash = 0;
    UnitEntry* unit = nullptr;
  };

  // A new unit (parser.cpp: kept out of line, as it is rare).
  UnitEntry& add(std::string_view guid);
  UnitEntry* lookUp(std::string_view guid) const {
    if (slots_.empty()) return nullptr;
    const size_t h = StringHash{}(guid);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.unit == nullptr) return nullptr;
      if (s.hash == h && sameText(s.unit->guid, guid)) return s.unit;
    }
  }
  void remember(UnitEntry* u) const {
    recent_[recentNext_] = u;
    recentNext_ = (recentNext_ + 1) % kRecent;
  }
  void place(size_t h, UnitEntry* u) {
    size_t i = h & mask_;
    while (slots_[i].unit != nullptr) i = (i + 1) & mask_;
    slots_[i] = Slot{h, u};
  }
  void grow() { rebuild(slots_.empty() ? 64 : slots_.size() * 2); }
  void rebuild(size_t n) {
    slots_.assign(n, Slot{});
    mask_ = n - 1;
    for (const auto& u : units_) place(StringHash{}(u->guid), u.get());
  }

  static constexpr size_t kRecent = 2;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
  size_t mask_ = 0;
  std::vector<std::unique_ptr<UnitEntry>> units_;
  // Units found last, in no order; cleared whenever units are removed.
  mutable UnitEntry* recent_[kRecent] = {};
  mutable size_t recentNext_ = 0;
};

// Everything one Parser remembers, and its line step (parser.cpp) and tally steps (tally.cpp).
struct ParserState {
  std::string me;
  std::string zone;
  int64_t zoneAt = 0;
  int64_t at = 0;
  int64_t undated = 0;  // lines fed whose timestamp did not read (empty lines aside)
  // The width told by the first damage or heal line whose advanced block didn't read
  // (unreadBlockWidth): OddBlockWidth.
  std::optional<int> oddBlock;
  std::unordered_map<std::string, Bounds, StringHash, std::equal_to<>> maps;  // at most kMaxMaps
  uint64_t mapOrder = 0;
  UnitTable units;
  ClassMap classes;
  int64_t hurtSwept = kNone;
  int64_t unitsSwept = kNone;
  std::vector<UnitEntry*> hurtUnits;      // units with hurt entries (node pointers stay valid)
  std::vector<UnitEntry*> attackedUnits;  // units with an attacked mark

  // Tally.
  int64_t minute = 0;
  std::unordered_map<TallyKey, TallyFigures, TallyKeyHash, TallyKeyEq> tally;
  // The contexts by index (pointing into contextIndex's keys, which never move) and by value.
  std::vector<const TallyContext*> contexts;
  std::unordered_map<TallyContext, uint32_t, TallyContextHash, TallyContextEq> contextIndex;
  uint32_t context = 0;   // the last one used
  uint64_t tallyGen = 1;  // moves on whenever entries are removed

  // The line being read.
  Fields fields;
  // The last timestamp read in full and its time: the lines of one second share every byte of
  // it but the seconds and milliseconds (stampSec is where the seconds stand). The bytes are
  // kept padded with zeros to 32 so that a stamp is compared with them in one step; stampLen is
  // 0 while none is kept (a stamp that reads is at most 29 bytes long).
  char stampBytes[32] = {};
  size_t stampLen = 0;
  size_t stampSec = 0;
  int64_t stampAt = 0;
  int64_t stampMs = 0;  // its seconds and milliseconds as milliseconds (0 to 99,999)

  // The time of a line's stamp (parseTime), through the last one read. room: how many bytes
  // may be read from text.data() (the whole line's).
  std::optional<int64_t> stampTime(std::string_view text, size_t room);

  UnitEntry* find(std::string_view guid) { return units.find(guid); }
  UnitEntry& get(std::string_view guid) { return units.get(guid); }
  // The owning player of a pet or summon: its owner from an advanced block, else its summoner.
  std::string_view ownerOf(std::string_view guid) {
    const UnitEntry* u = find(guid);
    if (u == nullptr) return {};
    return u->owner.empty() ? std::string_view(u->summoned) : std::string_view(u->owner);
  }
  void markAttacked(UnitEntry& u, int64_t t) {
    u.attacked = t;
    if (!u.inAttackedList) {
      u.inAttackedList = true;
      attackedUnits.push_back(&u);
    }
  }

  // One line (Parser::Feed).
  std::vector<Death> feed(std::string_view line);
  // Stores a map's bounds, making room first when the table is full.
  void setMap(std::string_view id, Bounds b);

  // Tally steps (tally.cpp).
  void tallyTime(int64_t t);
  void tallyLine(std::string_view event, const Block& b, int64_t t, int64_t srcFlags,
                 int64_t dstFlags, UnitEntry* src, UnitEntry* dst);
  // u is the player's entry when the caller has it (null: looked up).
  void addTally(std::string_view guid, UnitEntry* u, int64_t lineFlags, int64_t t, int64_t damage,
                int64_t healing);
  void takeTally(bool all, const Parser::TallyTaker& to);
  uint32_t contextID();
  // Drops the contexts no tally entry uses any more and numbers the rest anew.
  void sweepContexts();
};

struct ParserAccess {
  static ParserState& of(Parser& p) { return p.state(); }
};

}  // namespace ostrel::combatlog::detail
