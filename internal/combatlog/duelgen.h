// A writer of duel lines in the game's combat-log format, with every figure under the caller's
// control (health, position, amounts, flags): test support for the fight-model and coach tests
// and the duel mode of the combat-log generator; the library does not use it. Header only, so that
// both can include it without linking anything. Times are milliseconds after 5/18/2026 21:00:00.000
// UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrel::combatlog::duelgen {

inline const std::string kZero = "0000000000000000";

// The base time's Unix milliseconds (2026-05-18T21:00:00Z).
inline constexpr int64_t kBaseUnixMs = 1779138000000;

// A unit as the lines show it, with the figures its advanced block reports.
struct Unit {
  std::string guid;
  std::string name = "nil";  // with realm for players
  std::string flags = "0x548";
  std::string owner = kZero;  // a pet's or summon's owner, named in its advanced blocks
  int64_t hp = 3000;
  int64_t maxHp = 3000;
  double x = -8913.2;
  double y = 554.6;
  std::string map = "1429";
};

inline std::string stamp(int64_t ms) {
  // Negative times lie on the day before; keep the clock text valid for both.
  int64_t day = 0;
  while (ms < 0) {
    ms += 86400000;
    day--;
  }
  int64_t s = ms / 1000;
  int64_t h = 21 + s / 3600;
  int64_t d = 18 + day + h / 24;
  h %= 24;
  return fmt::format("5/{}/2026 {}:{:02}:{:02}.{:03}", d, h, s / 60 % 60, s % 60, ms % 1000);
}

inline std::string quoted(const std::string& s) { return s == "nil" ? s : "\"" + s + "\""; }

// Hit options.
struct HitOpt {
  int64_t overkill = -1;
  bool crit = false;
  std::string school = "0x1";
  // Which unit the advanced block describes: the source (default) or the target.
  bool describeTarget = false;
};

class Log {
 public:
  std::vector<std::string> lines;
  // The width of the advanced blocks: 19, 18 (whose spell damage ends with the damage-type word
  // "ST", as the classic-era client writes it), 17 or 16; a narrower block lacks zeros of its
  // middle.
  int blockWidth = 19;

  // SWING_DAMAGE (or SWING_DAMAGE_LANDED, whose block describes the target).
  void swing(int64_t ms, const Unit& src, const Unit& dst, int64_t amount, HitOpt o = {},
             const std::string& event = "SWING_DAMAGE") {
    if (event == "SWING_DAMAGE_LANDED") o.describeTarget = true;
    std::vector<std::string> f{event};
    units(f, src, dst);
    block(f, o.describeTarget ? dst : src);
    damageValues(f, amount, o, "1");
    put(ms, f);
  }
  void landed(int64_t ms, const Unit& src, const Unit& dst, int64_t amount, HitOpt o = {}) {
    swing(ms, src, dst, amount, o, "SWING_DAMAGE_LANDED");
  }

  // A spell damage event: SPELL_DAMAGE, SPELL_PERIODIC_DAMAGE, RANGE_DAMAGE, DAMAGE_SHIELD or
  // DAMAGE_SPLIT.
  void spellDamage(int64_t ms, const Unit& src, const Unit& dst, int64_t id,
                   const std::string& spell, int64_t amount, HitOpt o = {},
                   const std::string& event = "SPELL_DAMAGE") {
    std::vector<std::string> f{event};
    units(f, src, dst);
    f.insert(f.end(), {std::to_string(id), quoted(spell), o.school});
    block(f, o.describeTarget ? dst : src);
    damageValues(f, amount, o, o.school);
    if (blockWidth == 18) f.push_back("ST");
    put(ms, f);
  }

  void heal(int64_t ms, const Unit& src, const Unit& dst, int64_t id, const std::string& spell,
            int64_t amount, int64_t over = 0, bool periodic = false) {
    std::vector<std::string> f{periodic ? "SPELL_PERIODIC_HEAL" : "SPELL_HEAL"};
    units(f, src, dst);
    f.insert(f.end(), {std::to_string(id), quoted(spell), "0x2"});
    block(f, dst);
    f.insert(f.end(),
             {std::to_string(amount), std::to_string(amount), std::to_string(over), "0", "nil"});
    put(ms, f);
  }

  // An aura event: SPELL_AURA_APPLIED, _REFRESH, _REMOVED or _BROKEN.
  void aura(int64_t ms, const std::string& event, const Unit& src, const Unit& dst, int64_t id,
            const std::string& spell, const std::string& type = "DEBUFF") {
    std::vector<std::string> f{event};
    units(f, src, dst);
    f.insert(f.end(), {std::to_string(id), quoted(spell), "0x1", type});
    put(ms, f);
  }
  // SPELL_AURA_BROKEN_SPELL: the aura was broken by the damage of another spell.
  void brokenBySpell(int64_t ms, const Unit& src, const Unit& dst, int64_t id,
                     const std::string& spell, int64_t byID, const std::string& by) {
    std::vector<std::string> f{"SPELL_AURA_BROKEN_SPELL"};
    units(f, src, dst);
    f.insert(f.end(), {std::to_string(id), quoted(spell), "0x1", std::to_string(byID), quoted(by),
                       "0x4", "DEBUFF"});
    put(ms, f);
  }

  // SPELL_CAST_START, SPELL_CAST_SUCCESS (with the caster's advanced block) or SPELL_CAST_FAILED.
  void cast(int64_t ms, const std::string& event, const Unit& src, int64_t id,
            const std::string& spell, const Unit* dst = nullptr) {
    Unit none{kZero, "nil", "0x80000000"};
    std::vector<std::string> f{event};
    units(f, src, dst ? *dst : none);
    f.insert(f.end(), {std::to_string(id), quoted(spell), "0x1"});
    if (event == "SPELL_CAST_SUCCESS") {
      block(f, src);
    } else if (event == "SPELL_CAST_FAILED") {
      f.push_back("\"Interrupted\"");
    }
    put(ms, f);
  }

  // SPELL_INTERRUPT, SPELL_DISPEL or SPELL_STOLEN: a spell acting on another spell or aura.
  void onSpell(int64_t ms, const std::string& event, const Unit& src, const Unit& dst, int64_t id,
               const std::string& spell, int64_t otherID, const std::string& other) {
    std::vector<std::string> f{event};
    units(f, src, dst);
    f.insert(f.end(), {std::to_string(id), quoted(spell), "0x1", std::to_string(otherID),
                       quoted(other), "0x1"});
    if (event != "SPELL_INTERRUPT") f.push_back("DEBUFF");
    put(ms, f);
  }

  void swingMissed(int64_t ms, const Unit& src, const Unit& dst, const std::string& type,
                   int64_t absorbed = 0) {
    std::vector<std::string> f{"SWING_MISSED"};
    units(f, src, dst);
    f.insert(f.end(), {type, "0"});
    if (type == "ABSORB") f.push_back(std::to_string(absorbed));
    put(ms, f);
  }
  void spellMissed(int64_t ms, const Unit& src, const Unit& dst, int64_t id,
                   const std::string& spell, const std::string& type, int64_t absorbed = 0,
                   const std::string& event = "SPELL_MISSED") {
    std::vector<std::string> f{event};
    units(f, src, dst);
    f.insert(f.end(), {std::to_string(id), quoted(spell), "0x10", type, "0"});
    if (type == "ABSORB") f.insert(f.end(), {std::to_string(absorbed), std::to_string(absorbed)});
    put(ms, f);
  }

  // SPELL_ABSORBED of a melee swing: the absorber's unit, spell and the amount it took.
  void absorbed(int64_t ms, const Unit& src, const Unit& dst, int64_t id, const std::string& spell,
                int64_t amount) {
    std::vector<std::string> f{"SPELL_ABSORBED"};
    units(f, src, dst);
    f.insert(f.end(),
             {dst.guid, quoted(dst.name), dst.flags, "0x0", std::to_string(id), quoted(spell),
              "0x2", std::to_string(amount), std::to_string(amount), "nil"});
    put(ms, f);
  }

  void summon(int64_t ms, const Unit& src, const Unit& pet, int64_t id = 688,
              const std::string& spell = "Summon Imp") {
    std::vector<std::string> f{"SPELL_SUMMON"};
    units(f, src, pet);
    f.insert(f.end(), {std::to_string(id), quoted(spell), "0x20"});
    put(ms, f);
  }

  void died(int64_t ms, const Unit& victim) {
    Unit none{kZero, "nil", "0x80000000"};
    std::vector<std::string> f{"UNIT_DIED"};
    units(f, none, victim);
    f.push_back("0");
    put(ms, f);
  }

  void raw(int64_t ms, const std::string& fields) { lines.push_back(stamp(ms) + "  " + fields); }

 private:
  static void units(std::vector<std::string>& f, const Unit& src, const Unit& dst) {
    for (const Unit* u : {&src, &dst}) {
      f.push_back(u->guid);
      f.push_back(quoted(u->name));
      f.push_back(u->flags);
      f.push_back("0x0");
    }
  }
  void block(std::vector<std::string>& f, const Unit& u) const {
    f.push_back(u.guid);
    f.push_back(u.owner);
    f.push_back(std::to_string(u.hp));
    f.push_back(std::to_string(u.maxHp));
    for (int i = 0; i < blockWidth - 9; i++) f.push_back("0");
    f.push_back(fmt::format("{:.2f}", u.x));
    f.push_back(fmt::format("{:.2f}", u.y));
    f.push_back(u.map);
    f.push_back("1.5708");
    f.push_back("60");
  }
  static void damageValues(std::vector<std::string>& f, int64_t amount, const HitOpt& o,
                           const std::string& school) {
    f.insert(f.end(), {std::to_string(amount), std::to_string(amount), std::to_string(o.overkill),
                       school, "0", "0", "0", o.crit ? "1" : "nil", "nil", "nil"});
  }
  void put(int64_t ms, const std::vector<std::string>& f) {
    std::string s = stamp(ms) + "  ";
    for (size_t i = 0; i < f.size(); i++) {
      if (i) s += ',';
      s += f[i];
    }
    lines.push_back(std::move(s));
  }
};

// The instant of a writer time.
inline std::chrono::system_clock::time_point at(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(kBaseUnixMs + ms));
}

}  // namespace ostrel::combatlog::duelgen
