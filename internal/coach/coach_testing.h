// Hand-written duels for the coach's tests (not part of the library): a duel line writer with
// two duellists and the few line shapes the rules' tests need, built into a fight model the
// way the program builds one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/coach/coach_internal.h"
#include "internal/combatlog/duelgen.h"
#include "internal/combatlog/fight.h"

namespace ostrel::coach::testkit {

using namespace std::chrono_literals;
using combatlog::duelgen::HitOpt;
using combatlog::duelgen::Unit;

inline Unit meUnit() { return Unit{"Player-4701-0A1B2C3D", "Mira-Hollowmere", "0x511"}; }
inline Unit themUnit() { return Unit{"Player-4701-0F000001", "Grub-Stonemaul", "0x548"}; }

inline combatlog::Offset ms(int64_t v) { return std::chrono::milliseconds(v); }

struct Duel {
  Unit me = meUnit();
  Unit them = themUnit();
  combatlog::duelgen::Log log;
  int64_t startMs = 0;
  int64_t endMs = 30000;

  std::optional<combatlog::Fight> build() const {
    return combatlog::BuildFight(std::span<const std::string>(log.lines), me.guid, them.guid,
                                 combatlog::duelgen::at(startMs), combatlog::duelgen::at(endMs),
                                 combatlog::Time{});
  }

  // A health and position sample of the unit and nothing else (an energize line carries the
  // unit's advanced block but no action, blow or aura).
  void sample(int64_t t, const Unit& u) {
    log.raw(t, fmt::format(
                   "SPELL_PERIODIC_ENERGIZE,{0},\"{1}\",{2},0x0,{0},\"{1}\",{2},0x0,29166,"
                   "\"Innervate\",0x8,"
                   "{0},{3},{4},{5},0,0,0,0,0,0,0,0,0,0,{6:.2f},{7:.2f},{8},1.5708,60,10,10,0,0",
                   u.guid, u.name, u.flags, u.owner, u.hp, u.maxHp, u.x, u.y, u.map));
  }
  // Sets the unit's health and writes a sample of it.
  void health(int64_t t, Unit& u, int64_t hp) {
    u.hp = hp;
    sample(t, u);
  }
  // A spell hit of a on b, the block describing a.
  void hit(int64_t t, const Unit& a, const Unit& b, int64_t amount, int64_t id = 133,
           const std::string& spell = "Fireball", const std::string& event = "SPELL_DAMAGE",
           HitOpt o = {}) {
    if (o.school == "0x1" && event != "SWING_DAMAGE") o.school = "0x4";
    log.spellDamage(t, a, b, id, spell, amount, o, event);
  }
  void tick(int64_t t, const Unit& a, const Unit& b, int64_t amount, int64_t id,
            const std::string& spell) {
    log.spellDamage(t, a, b, id, spell, amount, HitOpt{.school = "0x20"}, "SPELL_PERIODIC_DAMAGE");
  }
  void melee(int64_t t, const Unit& a, const Unit& b, int64_t amount) {
    log.swing(t, a, b, amount);
  }
  // A control of src on dst from `from` to `to`, ended as "expired" (removed), "broken" (by a
  // melee hit of the breaker's unit at `to`) or left open ("open").
  void control(int64_t from, int64_t to, const Unit& src, const Unit& dst, int64_t id,
               const std::string& name, const std::string& ended = "expired") {
    log.aura(from, "SPELL_AURA_APPLIED", src, dst, id, name);
    if (ended == "open") return;
    if (ended == "broken") log.aura(to, "SPELL_AURA_BROKEN", src, dst, id, name);
    log.aura(to, "SPELL_AURA_REMOVED", src, dst, id, name);
  }
  void buff(int64_t from, int64_t to, const Unit& src, const Unit& dst, int64_t id,
            const std::string& name, const std::string& endEvent = "SPELL_AURA_REMOVED") {
    log.aura(from, "SPELL_AURA_APPLIED", src, dst, id, name, "BUFF");
    if (to >= from) log.aura(to, endEvent, src, dst, id, name, "BUFF");
  }
  void cast(int64_t t, const Unit& u, int64_t id, const std::string& spell,
            const Unit* target = nullptr) {
    log.cast(t, "SPELL_CAST_SUCCESS", u, id, spell, target);
  }
  // A cast with a cast time: its start line and, unless interrupted, its success line.
  void castTimed(int64_t from, int64_t to, const Unit& u, int64_t id, const std::string& spell,
                 bool done = true) {
    log.cast(from, "SPELL_CAST_START", u, id, spell);
    if (done) log.cast(to, "SPELL_CAST_SUCCESS", u, id, spell);
  }
  void missed(int64_t t, const Unit& a, const Unit& b, const std::string& type, int64_t id = 0,
              const std::string& spell = "") {
    if (id == 0) {
      log.swingMissed(t, a, b, type);
    } else {
      log.spellMissed(t, a, b, id, spell, type);
    }
  }
};

inline DuelInfo info(std::string mine = "", std::string theirs = "") {
  DuelInfo i;
  i.MyClass = std::move(mine);
  i.TheirClass = std::move(theirs);
  return i;
}

}  // namespace ostrel::coach::testkit
