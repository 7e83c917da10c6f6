// Builders of combat-log lines for tests and benchmarks (test support, header only, not part of
// the library; other packages' tests may use it too). Times are milliseconds after
// 5/18/2026 21:00:00.000 UTC.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ostrel::combatlog::testlines {

// One side of an event, which units() writes as four fields: these three and a constant "0x0". A
// Who with kZero as its guid and "nil" as its name stands for no unit, as the source in
// environmental() and died().
struct Who {
  std::string guid;
  std::string name;  // as logged, with realm; "nil" for none
  std::string flags;
};

// Sixteen zeros, written wherever a line has a GUID field but no unit to name: the default owner
// in Adv, and the absent source of a fall or a death.
inline const std::string kZero = "0000000000000000";

// Flags as the game writes them.
inline const std::string kMeFlags = "0x511";     // the logging player
inline const std::string kAllyFlags = "0x514";   // a friendly player
inline const std::string kEnemyFlags = "0x548";  // a hostile player
inline const std::string kEnemyPetFlags = "0x1148";
inline const std::string kAllyPetFlags = "0x1114";
inline const std::string kCreatureFlags = "0xa48";

// Splits ms by integer division: 3723004 gives s = 3723, so "5/18/2026 22:02:03.004". The date is
// fixed and the hour is not wrapped, so ms must stay from 0 to 10799999; from three hours on the
// hour would read 24 or more.
inline std::string stamp(int64_t ms) {
  int64_t s = ms / 1000;
  return fmt::format("5/18/2026 {}:{:02}:{:02}.{:03}", 21 + s / 3600, s / 60 % 60, s % 60,
                     ms % 1000);
}

// The base time's Unix milliseconds (2026-05-18T21:00:00Z).
inline constexpr int64_t kBaseUnixMs = 1779138000000;

// Puts commas between fields and escapes nothing, so a comma inside a name would shift every field
// after it. An empty list gives an empty string.
inline std::string join(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) out += ',';
    out += fields[i];
  }
  return out;
}

// The builders that return a whole line end here, so the two spaces between stamp and event name
// are set in this one place. relabel() and the table hold only the fields text, without a stamp.
inline std::string line(int64_t ms, const std::vector<std::string>& fields) {
  return stamp(ms) + "  " + join(fields);
}

// "nil" stays bare because it marks a missing name; any other text, even an empty one, gets
// quotes. Quotes inside s are not escaped.
inline std::string quoted(const std::string& s) { return s == "nil" ? s : "\"" + s + "\""; }

// Appends eight fields, the source's four and then the destination's. Callers have put the event
// name at index 0, so the source takes 1 to 4 and the destination 5 to 8, the same places
// relabel() overwrites.
inline void units(std::vector<std::string>& f, const Who& src, const Who& dst) {
  for (const Who* w : {&src, &dst}) {
    f.push_back(w->guid);
    f.push_back(quoted(w->name));
    f.push_back(w->flags);
    f.push_back("0x0");
  }
}

// The advanced block: the unit it describes, its owner and its position.
struct Adv {
  // Adv{} therefore describes the source with no owner. To describe the target, its GUID must be
  // given here, as environmental() does.
  std::string unit;  // "" for the source
  std::string owner = kZero;
  std::string x = "-8913.23";
  std::string y = "554.63";
  std::string map = "1429";
};

// Appends 19 fields: unit, owner, two health figures, ten zeros, x, y, map, facing and level. That
// matches the widest layout in realLines(), so a change in the count moves the values that follow
// the block.
inline void block(std::vector<std::string>& f, const Adv& a, const Who& src) {
  f.push_back(a.unit.empty() ? src.guid : a.unit);
  f.push_back(a.owner);
  f.push_back("3000");
  f.push_back("3000");
  // These ten only fill the places between health and position; with them x lands at offset 14 of
  // the block and the level at 18.
  for (int i = 0; i < 10; i++) f.push_back("0");
  f.push_back(a.x);
  f.push_back(a.y);
  f.push_back(a.map);
  f.push_back("1.5708");
  f.push_back("60");
}

// SPELL_DAMAGE (or another spell event) with the advanced block and damage values.
inline std::string spellDamage(int64_t ms, const Who& src, const Who& dst, int64_t amount,
                               int64_t over = -1, const std::string& spell = "Fireball",
                               const Adv& adv = {}, const std::string& event = "SPELL_DAMAGE") {
  // The order of the appends is the layout: event at 0, units at 1 to 8, spell at 9 to 11, block
  // at 12 to 30, values from 31. The spell ID stays 133 whatever name is passed.
  std::vector<std::string> f{event};
  units(f, src, dst);
  f.insert(f.end(), {"133", quoted(spell), "0x4"});
  block(f, adv, src);
  // The amount is written twice, then over as given, so the default goes into the line as -1. The
  // eighth value, the critical mark, is "nil", so these builders make no critical hits.
  f.insert(f.end(), {std::to_string(amount), std::to_string(amount), std::to_string(over), "4", "0",
                     "0", "0", "nil", "nil", "nil"});
  return line(ms, f);
}

inline std::string swingDamage(int64_t ms, const Who& src, const Who& dst, int64_t amount,
                               int64_t over = -1, const Adv& adv = {}) {
  // A swing has no spell fields, so the block starts at index 9 instead of 12 and the values at 28
  // instead of 31.
  std::vector<std::string> f{"SWING_DAMAGE"};
  units(f, src, dst);
  block(f, adv, src);
  f.insert(f.end(), {std::to_string(amount), std::to_string(amount), std::to_string(over), "1", "0",
                     "0", "0", "nil", "nil", "nil"});
  return line(ms, f);
}

inline std::string heal(int64_t ms, const Who& src, const Who& dst, int64_t amount,
                        int64_t over = 0, const std::string& spell = "Flash Heal",
                        const std::string& event = "SPELL_HEAL") {
  std::vector<std::string> f{event};
  units(f, src, dst);
  f.insert(f.end(), {"2061", quoted(spell), "0x2"});
  // The block describes the healer, not the one healed, and the caller cannot change that, since
  // heal() takes no Adv.
  block(f, Adv{}, src);
  // A heal has five values where damage has ten, and its last one is the critical mark. Over
  // defaults to 0 here, not to -1 as for damage.
  f.insert(f.end(),
           {std::to_string(amount), std::to_string(amount), std::to_string(over), "0", "nil"});
  return line(ms, f);
}

inline std::string environmental(int64_t ms, const Who& dst, int64_t amount) {
  // No unit causes a fall, so the source is the nil unit; quoted() leaves its name bare.
  Who none{kZero, "nil", "0x80000000"};
  std::vector<std::string> f{"ENVIRONMENTAL_DAMAGE"};
  units(f, none, dst);
  // The kind of damage is a single field in place of the three spell fields, so here the block
  // starts at index 10.
  f.push_back("Falling");
  // The unit is given because an empty one would fall back to the source, which is kZero here. The
  // other members of Adv keep their defaults.
  block(f, Adv{dst.guid}, none);
  f.insert(f.end(), {std::to_string(amount), std::to_string(amount), "-1", "1", "0", "0", "0",
                     "nil", "nil", "nil"});
  return line(ms, f);
}

// A spell event without the advanced block (a cast, an aura).
inline std::string spellEvent(int64_t ms, const std::string& event, const Who& src, const Who& dst,
                              const std::string& spell, const std::string& spellID = "100") {
  // The line ends after the spell's three fields, 12 in all, so an event that needs more values
  // after them cannot be built here.
  std::vector<std::string> f{event};
  units(f, src, dst);
  f.insert(f.end(), {spellID, quoted(spell), "0x1"});
  return line(ms, f);
}

// The new pet goes in the destination's place and its summoner in the source's; swapping the
// arguments would reverse who owns whom.
inline std::string summon(int64_t ms, const Who& src, const Who& pet) {
  return spellEvent(ms, "SPELL_SUMMON", src, pet, "Summon Imp", "688");
}

inline std::string partyKill(int64_t ms, const Who& src, const Who& dst) {
  // Ten fields: the event, both units and a closing "0". No block follows, so the line carries no
  // health or position.
  std::vector<std::string> f{"PARTY_KILL"};
  units(f, src, dst);
  f.push_back("0");
  return line(ms, f);
}

// The victim is the destination and the source is the nil unit, so the line does not say who
// killed it; partyKill() names a killer.
inline std::string died(int64_t ms, const Who& victim) {
  Who none{kZero, "nil", "0x80000000"};
  std::vector<std::string> f{"UNIT_DIED"};
  units(f, none, victim);
  f.push_back("0");
  return line(ms, f);
}

// Has no unit fields: the id and the quoted name follow the event name directly.
inline std::string zoneChange(int64_t ms, const std::string& zone, const std::string& id = "1429") {
  return line(ms, {"ZONE_CHANGE", id, quoted(zone), "0"});
}

// The bounds are strings so that they reach the line exactly as the test spells them, both x
// values before both y values. The map's name is "Elwynn" for any id.
inline std::string mapChange(int64_t ms, const std::string& id, const std::string& x0,
                             const std::string& x1, const std::string& y0, const std::string& y1) {
  return line(ms, {"MAP_CHANGE", id, "\"Elwynn\"", x0, x1, y0, y1});
}

inline std::string version(int64_t ms) {
  // The fields run in pairs of name and value, and the first name also serves as the event name.
  return line(ms, {"COMBAT_LOG_VERSION", "22", "ADVANCED_LOG_ENABLED", "1", "BUILD_VERSION",
                   "1.15.8", "PROJECT_ID", "2"});
}

// Lines the game wrote, one of each layout of the advanced block (its fields after the stamp),
// with what their blocks and the values after them hold; the heals, and the kinds of damage not
// among those lines, are built on the lines' blocks with other values after them.
struct RealLine {
  // A label for the row, naming its layout and kind of event.
  std::string what;
  // The layouts differ in the middle of the block. Unit, owner and the two health figures are its
  // first four fields, while x, y, map, facing and level are its last five, so the position is
  // found from the end: x is at b+W-5, which is 26 for b = 12 and W = 19.
  int width;  // the block's
  std::string fields;
  // The index of the block's first field, counting the event name as 0: 12 after a spell's three
  // fields, 9 for a swing.
  size_t at;  // b
  std::string unit, owner;
  int64_t hp, maxHp;
  std::string x, y, map;
  // The fields at b+W and b+W+2. In the first row these are 31 and 33, holding 138691 and -1; the
  // 138690 between them is not kept here.
  int64_t amount, over;
  // Heals hold false here even when their own last field is 1, as in the row "17 fields, critical
  // heal".
  bool crit;  // the critical mark of damage, b+W+7
};

// The table is built on the first call and lives until the program ends, so pointers and
// references to its rows stay valid. A new row must keep its expected values in step with its
// fields text, and its names free of commas, because the helpers below split on each comma.
inline const std::vector<RealLine>& realLines() {
  static const std::vector<RealLine> lines = {
      {"19 fields, spell damage with a damage-type word (retail, 2025)", 19,
       "SPELL_DAMAGE,Player-11-0E932E68,\"Caster-Realm-US\",0x511,0x80000010,Player-11-0E8D6834,"
       "\"Target-Realm-US\",0x548,0x80000000,373464,\"Crystal Shard\",0x2,Player-11-0E8D6834,"
       "0000000000000000,17342793,17481484,135469,16207,64136,3358,0,0,2,93,100,0,3537.07,5565.92,"
       "0,4.6177,715,138691,138690,-1,2,0,0,0,nil,nil,nil,ST",
       12, "Player-11-0E8D6834", kZero, 17342793, 17481484, "3537.07", "5565.92", "0", 138691, -1,
       false},
      {"19 fields, heal", 19,
       "SPELL_HEAL,Player-11-0E932E68,\"Caster-Realm-US\",0x511,0x80000010,Player-11-0E8D6834,"
       "\"Target-Realm-US\",0x548,0x80000000,373464,\"Crystal Shard\",0x2,Player-11-0E8D6834,"
       "0000000000000000,17342793,17481484,135469,16207,64136,3358,0,0,2,93,100,0,3537.07,5565.92,"
       "0,4.6177,715,20000,20000,5000,0,nil",
       12, "Player-11-0E8D6834", kZero, 17342793, 17481484, "3537.07", "5565.92", "0", 20000, 5000,
       false},
      {"18 fields, periodic damage with a damage-type word (classic era 1.15.5)", 18,
       "SPELL_PERIODIC_DAMAGE,Creature-0-5252-1-28-3397-0000FDE07A,\"Kolkar Bloodcharger\",0xa48,"
       "0x0,Player-5233-035BBDEF,\"Warlock-Realm-EU\",0x518,0x0,172,\"Corruption\",0x20,"
       "Player-5233-035BBDEF,0000000000000000,26,100,0,0,0,0,0,-1,0,0,0,-1246.22,-2878.28,1413,"
       "0.0657,6,10,10,-1,32,0,0,0,nil,nil,nil,ST",
       12, "Player-5233-035BBDEF", kZero, 26, 100, "-1246.22", "-2878.28", "1413", 10, -1, false},
      {"18 fields, melee swing", 18,
       "SWING_DAMAGE,Player-5233-0189014E,\"Warrior-Realm-EU\",0x511,0x0,"
       "Creature-0-5252-1-44-15620-00007E36E7,\"Hive'Regal Hunter-Killer\",0x10a48,0x0,"
       "Player-5233-0189014E,0000000000000000,100,100,0,0,0,0,0,-1,0,0,0,-7554.76,701.38,1451,"
       "3.4902,85,93,150,-1,1,0,0,0,nil,1,nil",
       9, "Player-5233-0189014E", kZero, 100, 100, "-7554.76", "701.38", "1451", 93, -1, false},
      {"18 fields, periodic heal", 18,
       "SPELL_PERIODIC_HEAL,Player-5233-035BBDEF,\"Warlock-Realm-EU\",0x511,0x0,"
       "Player-5233-035BBDEF,\"Warlock-Realm-EU\",0x511,0x0,172,\"Corruption\",0x20,"
       "Player-5233-035BBDEF,0000000000000000,26,100,0,0,0,0,0,-1,0,0,0,-1246.22,-2878.28,1413,"
       "0.0657,6,40,40,12,0,nil",
       12, "Player-5233-035BBDEF", kZero, 26, 100, "-1246.22", "-2878.28", "1413", 40, 12, false},
      {"17 fields, critical spell damage (retail 11.0.2, 2024)", 17,
       "SPELL_DAMAGE,Creature-0-2085-1-18869-221177-0000268FBE,\"Ancestor\",0x2118,0x0,"
       "Creature-0-2085-1-18869-31146-0000236A06,\"Raider's Training Dummy\",0xa28,0x0,447419,"
       "\"Lava Burst\",0x4,0000000000000000,0000000000000000,0,0,0,0,0,0,-1,0,0,0,0.00,0.00,0,"
       "0.0000,0,155193,72452,-1,4,0,0,0,1,nil,nil",
       12, kZero, kZero, 0, 0, "0.00", "0.00", "0", 155193, -1, true},
      {"17 fields, critical heal", 17,
       "SPELL_HEAL,Creature-0-2085-1-18869-221177-0000268FBE,\"Ancestor\",0x2118,0x0,"
       "Creature-0-2085-1-18869-31146-0000236A06,\"Raider's Training Dummy\",0xa28,0x0,447419,"
       "\"Lava Burst\",0x4,0000000000000000,0000000000000000,0,0,0,0,0,0,-1,0,0,0,0.00,0.00,0,"
       "0.0000,0,7000,7000,900,0,1",
       12, kZero, kZero, 0, 0, "0.00", "0.00", "0", 7000, 900, false},
      {"19 fields, melee swing", 19,
       "SWING_DAMAGE,Player-11-0E932E68,\"Caster-Realm-US\",0x511,0x80000010,"
       "Player-11-0E8D6834,\"Target-Realm-US\",0x548,0x80000000,Player-11-0E8D6834,"
       "0000000000000000,17342793,17481484,135469,16207,64136,3358,0,0,2,93,100,0,3537.07,"
       "5565.92,0,4.6177,715,93,150,-1,1,0,0,0,nil,1,nil",
       9, "Player-11-0E8D6834", kZero, 17342793, 17481484, "3537.07", "5565.92", "0", 93, -1,
       false},
      {"19 fields, periodic damage", 19,
       "SPELL_PERIODIC_DAMAGE,Player-11-0E932E68,\"Caster-Realm-US\",0x511,0x80000010,"
       "Player-11-0E8D6834,\"Target-Realm-US\",0x548,0x80000000,373464,\"Crystal Shard\",0x2,"
       "Player-11-0E8D6834,0000000000000000,17342793,17481484,135469,16207,64136,3358,0,0,2,"
       "93,100,0,3537.07,5565.92,0,4.6177,715,1200,1200,300,32,0,0,0,1,nil,nil,ST",
       12, "Player-11-0E8D6834", kZero, 17342793, 17481484, "3537.07", "5565.92", "0", 1200, 300,
       true},
      {"17 fields, critical melee swing", 17,
       "SWING_DAMAGE,Creature-0-2085-1-18869-221177-0000268FBE,\"Ancestor\",0x2118,0x0,"
       "Creature-0-2085-1-18869-31146-0000236A06,\"Raider's Training Dummy\",0xa28,0x0,"
       "0000000000000000,0000000000000000,0,0,0,0,0,0,-1,0,0,0,0.00,0.00,0,0.0000,0,840,840,"
       "-1,1,0,0,0,1,nil,nil",
       9, kZero, kZero, 0, 0, "0.00", "0.00", "0", 840, -1, true},
      {"17 fields, periodic damage", 17,
       "SPELL_PERIODIC_DAMAGE,Creature-0-2085-1-18869-221177-0000268FBE,\"Ancestor\",0x2118,"
       "0x0,Creature-0-2085-1-18869-31146-0000236A06,\"Raider's Training Dummy\",0xa28,0x0,"
       "447419,\"Lava Burst\",0x4,0000000000000000,0000000000000000,0,0,0,0,0,0,-1,0,0,0,0.00,"
       "0.00,0,0.0000,0,310,300,20,4,0,0,0,nil,nil,nil",
       12, kZero, kZero, 0, 0, "0.00", "0.00", "0", 310, 20, false},
      {"16 fields, spell damage (a 2024 client with dated stamps)", 16,
       "SPELL_DAMAGE,Player-4385-0484B3F4,\"Taelun-Pagle\",0x548,0x0,Player-4647-02E3FB4A,"
       "\"Memec\u00f3in-Grobbulus\",0x512,0x0,51460,\"Necrosis\",0x20,Player-4647-02E3FB4A,"
       "0000000000000000,97,100,89,2292,6355,0,15342,16543,0,6266.95,243.30,0,2.8785,215,86,86,-1,"
       "32,0,0,0,nil,nil,nil",
       12, "Player-4647-02E3FB4A", kZero, 97, 100, "6266.95", "243.30", "0", 86, -1, false},
      {"16 fields, heal", 16,
       "SPELL_HEAL,Player-4385-0484B3F4,\"Taelun-Pagle\",0x548,0x0,Player-4647-02E3FB4A,"
       "\"Memec\u00f3in-Grobbulus\",0x512,0x0,51460,\"Necrosis\",0x20,Player-4647-02E3FB4A,"
       "0000000000000000,97,100,89,2292,6355,0,15342,16543,0,6266.95,243.30,0,2.8785,215,3000,"
       "3000,1200,0,nil",
       12, "Player-4647-02E3FB4A", kZero, 97, 100, "6266.95", "243.30", "0", 3000, 1200, false},
  };
  return lines;
}

// The real lines of one layout: its heal, and its kinds of damage.
struct LayoutLines {
  // Points into the table of realLines(), as the damage pointers do; null when no row has the
  // width asked for.
  const RealLine* heal = nullptr;
  std::vector<const RealLine*> damage;
};
// Keeps the table's order: for 19 the damage is the spell, the swing and the periodic row. A width
// not in the table gives a null heal and no damage.
inline LayoutLines realLinesOf(int width) {
  LayoutLines out;
  for (const RealLine& l : realLines()) {
    if (l.width != width) continue;
    const std::string_view event = std::string_view(l.fields).substr(0, l.fields.find(','));
    // Whatever is not one of these two events counts as damage, so a row of some third kind would
    // land there. With two heals of one width the later would replace the earlier; the table has
    // one for each width.
    if (event == "SPELL_HEAL" || event == "SPELL_PERIODIC_HEAL") {
      out.heal = &l;
    } else {
      out.damage.push_back(&l);
    }
  }
  return out;
}

// The fields text without its last k fields (a line cut short at a field's end).
inline std::string cutFields(const std::string& fields, int k) {
  size_t end = fields.size();
  // Each turn moves end to the comma before the last kept field; starting at end - 1 skips the
  // comma found the turn before. "a,b,c" with k = 2 goes from 5 to 3 to 1 and gives "a". k must be
  // smaller than the number of fields, or no comma is left and the whole text comes back.
  for (int i = 0; i < k; i++) end = fields.rfind(',', end - 1);
  return fields.substr(0, end);
}

// How many fields a fields text of the table holds (their names hold no comma).
inline size_t fieldCount(const std::string& fields) {
  return static_cast<size_t>(std::count(fields.begin(), fields.end(), ',')) + 1;
}

// A real line's fields text (or one relabelled from it) cut short inside its block: its last two
// fields, the facing and the level, and all that follows them gone.
inline std::string cutInBlock(const RealLine& l, const std::string& fields) {
  // Keeps at + width - 2 fields. The first row has 42, of which 12 + 19 - 2 = 29 stay and 13 go,
  // so the text ends with the map. The given text must have the layout of l, because the
  // subtraction is unsigned and a shorter text would wrap it.
  return cutFields(fields, int(fieldCount(fields) - (l.at + size_t(l.width) - 2)));
}

// A real line between other units: the source and the destination, and the unit its block
// describes with that unit's owner; its spell, the block's figures and the values stay.
inline std::string relabel(const RealLine& l, const Who& src, const Who& dst,
                           const std::string& unit, const std::string& owner = kZero) {
  std::vector<std::string> f;  // the names in the table hold no comma
  // The field is stored before the test for the end, so the last one, which no comma follows, is
  // kept too.
  for (size_t from = 0;;) {
    size_t comma = l.fields.find(',', from);
    f.push_back(l.fields.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  const std::vector<std::string> who = {src.guid, quoted(src.name), src.flags,
                                        dst.guid, quoted(dst.name), dst.flags};
  // Only GUID, name and flags change: indices 1 to 3 and 5 to 7. The fourth field of each unit, at
  // 4 and 8, stays as the real line has it.
  for (size_t i = 0; i < 3; i++) {
    f[1 + i] = who[i];
    f[5 + i] = who[3 + i];
  }
  // The unit is written as given; unlike in block(), an empty string does not stand for the
  // source. Fields are replaced in place, so at and width of l still fit the result, and
  // cutInBlock() can take it.
  f[l.at] = unit;
  f[l.at + 1] = owner;
  return join(f);
}

}  // namespace ostrel::combatlog::testlines
