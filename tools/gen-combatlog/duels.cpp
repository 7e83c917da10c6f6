// The duel script: one action after another, each written as the lines the game logs for it
// and counted at once into the outcome.
#include "tools/gen-combatlog/duels.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/combatlog/duelgen.h"
#include "internal/combatlog/lines.h"
#include "tools/gen-combatlog/generate.h"

namespace ostrel::gencombatlog {
namespace {

using combatlog::duelgen::HitOpt;
using combatlog::duelgen::Log;
using combatlog::duelgen::Unit;

// A seeded generator, one splitmix64 step per draw, relying on unsigned wrap-around. It is the
// script's only source of chance, so a seed gives the same duel again as long as the draws keep
// their order: adding, dropping or moving one changes what the later draws give.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Both ends are included: range(300, 1500) has 1201 possible results. Needs lo <= hi, since hi =
  // lo - 1 would make the divisor zero.
  int64_t range(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
  // The draw is 0 to 99, so 0 percent never holds and 100 always does.
  bool chance(int percent) { return static_cast<int>(next() % 100) < percent; }
  // Needs a non-empty vector. The result refers into v, so v must outlive it.
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[next() % v.size()];
  }

 private:
  uint64_t s_;
};

// An id of 0 means the kit has no such spell, which is how the interrupt and heal slots are
// tested. The flags choose the lines: castTime goes through castTimed in the main loop, periodic
// never crits, and instant writes no cast line for periodic or ranged.
struct Spell {
  int64_t id = 0;
  std::string name;
  std::string school = "0x1";
  bool periodic = false;
  bool castTime = false;
  bool ranged = false;
};

struct Ctl {
  int64_t id;
  std::string name;
  int64_t ms;  // how long it lasts when it runs out
};

enum class Pet { None, Hunter, Warlock };

// The kits fill this by position, so a new or moved field must be matched in each of them. spells
// must not be empty: front() and pick() are called on it unchecked.
struct Kit {
  std::string token;
  bool melee = false;
  bool offhand = false;
  std::vector<Spell> spells;
  std::vector<Ctl> controls;
  Spell interrupt;
  Spell heal;
  Pet pet = Pet::None;
  bool stealth = false;
  bool shield = false;
};

// Built once and kept for the life of the program, because each Duellist holds a pointer into it.
// A kit is picked by index, so reordering or adding kits changes what existing seeds produce.
const std::vector<Kit>& kits() {
  static const std::vector<Kit> k = [] {
    std::vector<Kit> v;
    v.push_back({"ROGUE",
                 true,
                 true,
                 {{1752, "Sinister Strike"}, {2098, "Eviscerate"}},
                 {{1776, "Gouge", 4000}, {1833, "Cheap Shot", 4000}, {408, "Kidney Shot", 5000}},
                 {1766, "Kick"},
                 {},
                 Pet::None,
                 true,
                 false});
    v.push_back({"WARRIOR",
                 true,
                 false,
                 {{12294, "Mortal Strike"}, {78, "Heroic Strike"}},
                 {{5246, "Intimidating Shout", 8000}, {7922, "Charge Stun", 1000}},
                 {72, "Shield Bash"},
                 {},
                 Pet::None,
                 false,
                 false});
    v.push_back({"MAGE",
                 false,
                 false,
                 {{133, "Fireball", "0x4", false, true},
                  {116, "Frostbolt", "0x10", false, true},
                  {2136, "Fire Blast", "0x4"}},
                 {{118, "Polymorph", 8000}, {122, "Frost Nova", 8000}},
                 {2139, "Counterspell", "0x40"},
                 {},
                 Pet::None,
                 false,
                 false});
    v.push_back({"WARLOCK",
                 false,
                 false,
                 {{686, "Shadow Bolt", "0x20", false, true}, {172, "Corruption", "0x20", true}},
                 {{5782, "Fear", 10000}},
                 {},
                 {},
                 Pet::Warlock,
                 false,
                 false});
    v.push_back({"HUNTER",
                 false,
                 false,
                 {{75, "Auto Shot", "0x1", false, false, true}, {3044, "Arcane Shot", "0x40"}},
                 {{19503, "Scatter Shot", 4000}},
                 {},
                 {},
                 Pet::Hunter,
                 false,
                 false});
    v.push_back({"PALADIN",
                 true,
                 false,
                 {{20271, "Judgement", "0x2"}},
                 {{853, "Hammer of Justice", 3000}},
                 {},
                 {635, "Holy Light", "0x2"},
                 Pet::None,
                 false,
                 false});
    v.push_back({"PRIEST",
                 false,
                 false,
                 {{585, "Smite", "0x2", false, true},
                  {8092, "Mind Blast", "0x20", false, true},
                  {589, "Shadow Word: Pain", "0x20", true}},
                 {{8122, "Psychic Scream", 8000}},
                 {},
                 {2061, "Flash Heal", "0x2"},
                 Pet::None,
                 false,
                 true});
    return v;
  }();
  return k;
}

const std::vector<Spell>& freedoms() {
  static const std::vector<Spell> f = {{7744, "Will of the Forsaken"},
                                       {20589, "Escape Artist"},
                                       {1259718, "Will to Survive"},
                                       {1044, "Blessing of Freedom"}};
  return f;
}

// One side while the script runs. out points into the script's own outcome and kit into the static
// list. controlledUntil is the time up to which the side can't act: INT64_MIN before any control,
// INT64_MAX while a control has no end yet.
struct Duellist {
  Unit unit;
  const Kit* kit = nullptr;
  Spell freedom;
  std::optional<Unit> pet;
  SideOutcome* out = nullptr;
  bool isMe = false;
  int64_t controlledUntil = INT64_MIN;
};

// Plays one duel and keeps two accounts of it in step: the lines in log_ and the expected result
// in o_. Each action must write its lines and make the matching calls to described, act and
// countHit, or the outcome no longer fits the log. An action takes its start time and returns the
// time the next one counts from. Good for one run, since run moves both results out.
class Script {
 public:
  explicit Script(uint64_t seed) : rng_(seed) {}
  void blockWidth(int w) { log_.blockWidth = w; }

  // The order matters: makeSides sets the kits and the out pointers, prelude sets the first blow's
  // time that described and act compare with, and fight uses both. The seed given here shapes only
  // the GUIDs; the draws come from the constructor's seed.
  GeneratedDuel run(uint64_t seed) {
    makeSides(seed);
    prelude();
    fight();
    return GeneratedDuel{std::move(log_.lines), std::move(o_)};
  }

 private:
  void makeSides(uint64_t seed) {
    // The low 24 bits of the seed become six hex digits: seed 255 gives ...0A0000FF for one side
    // and ...0F0000FF for the other. Seeds that agree in those bits share their GUIDs.
    o_.me.guid = fmt::format("Player-4701-0A{:06X}", seed & 0xffffff);
    o_.them.guid = fmt::format("Player-4701-0F{:06X}", seed & 0xffffff);
    me_.unit = Unit{o_.me.guid, "Mira-Hollowmere", "0x511"};
    them_.unit = Unit{o_.them.guid, "Grub-Stonemaul", "0x548"};
    me_.isMe = true;
    me_.out = &o_.me;
    them_.out = &o_.them;
    // The sides draw independently from the same lists, so both may get the same kit or the same
    // freedom.
    for (Duellist* d : {&me_, &them_}) {
      d->kit = &rng_.pick(kits());
      d->out->cls = d->kit->token;
      d->freedom = rng_.pick(freedoms());
      d->out->freedom = d->freedom.name;
      d->unit.maxHp = rng_.range(2500, 4500);
      d->unit.hp = d->unit.maxHp;
      // Tenths of a yard-like unit from 0.0 to 40.0 on each axis, so both sides start within the
      // same 40 by 40 square.
      d->unit.x = -8900.0 + static_cast<double>(rng_.range(0, 400)) / 10;
      d->unit.y = 550.0 + static_cast<double>(rng_.range(0, 400)) / 10;
    }
    ally_ = Unit{"Player-4701-0C000001", "Tam-Stonemaul", "0x548"};
    bystander_ = Unit{"Player-4701-0B000001", "Vex-Hollowmere", "0x514"};
    creature_ = Unit{"Creature-0-4701-0-1-113-00004A1B2C", "Boar", "0xa48"};
  }

  SideOutcome& out(Duellist& d) { return *d.out; }
  Duellist& other(Duellist& d) { return &d == &me_ ? them_ : me_; }

  // A block describing the unit at t: a position sample of a side from the first blow on.
  void described(const Unit& u, int64_t t) {
    if (t < o_.firstBlowMs) return;
    // Matched by GUID, so pets and onlookers never add a sample to a side.
    if (u.guid == me_.unit.guid) o_.me.positions++;
    if (u.guid == them_.unit.guid) o_.them.positions++;
  }
  void act(Duellist& d, int64_t t) {
    SideOutcome& s = out(d);
    // The first call wins, not the earliest time, so a side's actions must be reported in time
    // order. Later calls change nothing, which lets helpers and their callers both report the same
    // action.
    if (s.acted || t < o_.firstBlowMs) return;
    s.acted = true;
    s.firstActionMs = t;
  }
  void move(Unit& u) {
    u.x += static_cast<double>(rng_.range(-30, 30)) / 10;
    u.y += static_cast<double>(rng_.range(-30, 30)) / 10;
  }
  // Health stops at 1, so nobody dies in the log: a hit of 450 on 100 health leaves 1. Only the
  // health is held back; the lines and totals keep the full amount.
  void hurt(Duellist& d, int64_t amount) { d.unit.hp = std::max<int64_t>(1, d.unit.hp - amount); }

  // Writes what comes before the fight and sets the time scale: the duel starts at 0, and the
  // first blow may fall from 4 s before that to 2 s after.
  void prelude() {
    o_.startMs = 0;
    o_.firstBlowMs = rng_.range(-4000, 2000);
    for (Duellist* d : {&me_, &them_}) {
      if (d->kit->pet == Pet::Hunter) {
        Unit p{fmt::format("Pet-0-4701-0-1-416-01{:08X}", d->isMe ? 1 : 2), "Fang",
               d->isMe ? "0x1111" : "0x1148"};
        p.owner = d->unit.guid;
        d->pet = p;
        // A hunter's pet is known by its owner from its own advanced blocks.
        log_.cast(-70000, "SPELL_CAST_SUCCESS", p, 2649, "Growl");
      } else if (d->kit->pet == Pet::Warlock) {
        Unit p{fmt::format("Creature-0-4701-0-1-416-02{:08X}", d->isMe ? 1 : 2), "Imp",
               d->isMe ? "0x1111" : "0x1148"};
        // No owner is set on this pet: the summon line below is what ties it to its warlock.
        d->pet = p;
        log_.summon(-60000, d->unit, p);
      }
    }
    // A buff long before the duel: not a blow, not tracked.
    int64_t buffs[2] = {rng_.range(-50000, -35000), rng_.range(-34000, -20000)};
    log_.cast(buffs[0], "SPELL_CAST_SUCCESS", me_.unit, 1459, "Arcane Intellect");
    log_.cast(buffs[1], "SPELL_CAST_SUCCESS", them_.unit, 1459, "Arcane Intellect");
    // Only the other side can open from stealth, and the 50 percent draw is made only if its kit
    // has stealth.
    opener_ = them_.kit->stealth && rng_.chance(50);
    if (opener_)
      log_.aura(-15000, "SPELL_AURA_APPLIED", them_.unit, them_.unit, 1784, "Stealth", "BUFF");
    // 3 s before the start or the first blow, whichever is earlier: a first blow at -4000 puts it
    // at -7000, one at 2000 puts it at -3000.
    log_.cast(std::min<int64_t>(o_.firstBlowMs, 0) - 3000, "SPELL_CAST_SUCCESS", me_.unit, 7266,
              "Duel", &them_.unit);
  }

  // Plays the opening, then random actions until someone is low, time is up or a control is left
  // open, and last settles the end and the winner.
  void fight() {
    int64_t t = o_.firstBlowMs;
    if (opener_) {
      // Cheap Shot from stealth: the rogue's first action, and the first blow.
      log_.cast(t, "SPELL_CAST_SUCCESS", them_.unit, 1833, "Cheap Shot", &me_.unit);
      described(them_.unit, t);
      act(them_, t);
      log_.aura(t, "SPELL_AURA_REMOVED", them_.unit, them_.unit, 1784, "Stealth", "BUFF");
      o_.them.fromStealth = true;
      o_.them.auras.push_back(AuraOutcome{"Stealth", -15000, t, "removed"});
      // The cast line is already written above, so control must not write a second one.
      t = control(them_, me_, Ctl{1833, "Cheap Shot", 4000}, t, /*withCast=*/false);
    } else {
      Duellist& a = rng_.chance(50) ? me_ : them_;
      // The opening must hit at firstBlowMs itself. A spell with a cast time would land seconds
      // later, so firstInstant is used instead of a random pick.
      t = a.kit->melee ? melee(a, t) : instant(a, firstInstant(a), t);
    }
    // Set when the duel ends with a control still on; that control's end can be filled in only
    // once the duel's end is known.
    SideOutcome* openVictim = nullptr;
    for (int step = 0; step < 400; step++) {
      t += rng_.range(300, 1500);
      // Stops once a side is below 15 percent health, in whole numbers: 300 of 2500 gives 30000 <
      // 37500. The health floor of 1 is well below that, so a beaten side does end the fight.
      if (me_.unit.hp * 100 < me_.unit.maxHp * 15 || them_.unit.hp * 100 < them_.unit.maxHp * 15)
        break;
      // Checked between actions only, so the last action may run past this limit.
      if (t > 100000) break;
      if (rng_.chance(10)) {
        noise(t);
        // The noise has a second line at t + 5; this keeps the next action after it.
        t += 10;
      }
      Duellist& a = rng_.chance(50) ? me_ : them_;
      Duellist& b = other(a);
      const Kit& k = *a.kit;
      // One roll picks the action from the bands below. When a band's condition fails, the roll
      // falls to the next one that fits: a warrior rolling 10 has no heal and so plays a miss.
      // Changing a band or a condition therefore shifts the odds of those after it.
      int r = static_cast<int>(rng_.range(0, 99));
      if (r < 8 && !k.controls.empty() && b.controlledUntil < t) {
        // Near the end, a control may stay on until the duel ends.
        if (step > 20 && rng_.chance(15)) {
          // No cast line is written here, and the loop ends at once so that this stays the last
          // entry in the victim's controls.
          applyControl(a, b, rng_.pick(k.controls), t);
          openVictim = &out(b);
          break;
        }
        t = control(a, b, rng_.pick(k.controls), t, true);
      } else if (r < 14 && k.heal.id && a.unit.hp * 100 < a.unit.maxHp * 70) {
        t = heal(a, t);
      } else if (r < 20) {
        t = miss(a, b, t);
      } else if (r < 26 && a.pet) {
        t = petHit(a, b, t);
      } else if (r < 29 && b.pet) {
        t = hitPet(a, b, t);
      } else if (r < 32 && b.kit->shield && !a.kit->spells.front().periodic) {
        t = absorbed(a, b, t);
      } else if (r < 34) {
        t = banned(a, b, t);
      } else if (k.melee && r < 65) {
        t = melee(a, t);
      } else {
        const Spell& s = rng_.pick(k.spells);
        t = s.castTime ? castTimed(a, s, t) : instant(a, s, t);
      }
    }
    o_.endMs = t + rng_.range(200, 1500);
    o_.lengthMs = o_.endMs - o_.startMs;
    // back() is the open control, because nothing was added after the loop was left.
    if (openVictim) openVictim->cc.back().endMs = o_.lengthMs;
    // Compares the shares of health left by cross-multiplying, without rounding. With 400 of 2500
    // against 600 of 4500, 1800000 >= 1500000 makes "me" the winner despite the lower number. A
    // tie also goes to "me".
    o_.winner = me_.unit.hp * them_.unit.maxHp >= them_.unit.hp * me_.unit.maxHp ? "me" : "them";
  }

  // The first spell with neither a cast time nor ticks. The warlock's and priest's kits have none,
  // so they get their front spell, which instant then writes without a cast start.
  const Spell& firstInstant(Duellist& a) {
    for (const Spell& s : a.kit->spells) {
      if (!s.castTime && !s.periodic) return s;
    }
    return a.kit->spells.front();
  }

  // A spell hit without a cast time (periodic ticks have no cast line).
  int64_t instant(Duellist& a, const Spell& s, int64_t t) {
    Duellist& b = other(a);
    if (!s.periodic && !s.ranged) {
      log_.cast(t, "SPELL_CAST_SUCCESS", a.unit, s.id, s.name, &b.unit);
      described(a.unit, t);
    }
    act(a, t);
    spellHit(a, b, s, t);
    return t;
  }

  // The damage line and its bookkeeping, shared by instant and castTimed. A crit is only flagged:
  // the amount is drawn from the same range either way.
  void spellHit(Duellist& a, Duellist& b, const Spell& s, int64_t t) {
    int64_t amount = rng_.range(s.periodic ? 40 : 150, s.periodic ? 120 : 450);
    bool crit = !s.periodic && rng_.chance(20);
    hurt(b, amount);
    bool target = rng_.chance(50);
    std::string event = s.periodic ? "SPELL_PERIODIC_DAMAGE"
                        : s.ranged ? "RANGE_DAMAGE"
                                   : "SPELL_DAMAGE";
    log_.spellDamage(t, a.unit, b.unit, s.id, s.name, amount,
                     HitOpt{.crit = crit, .school = s.school, .describeTarget = target}, event);
    // Must follow the describeTarget choice above, or the position sample would be counted for the
    // wrong side.
    described(target ? b.unit : a.unit, t);
    countHit(a, b, s.name, amount, crit);
    act(a, t);
  }

  void countHit(Duellist& a, Duellist& b, const std::string& spell, int64_t amount, bool crit) {
    out(a).hits++;
    out(a).dealt[spell] += amount;
    if (crit) out(a).crits[spell]++;
    out(b).taken += amount;
  }

  // Interrupted, failed or finished. If the opponent has no interrupt, its 20 percent falls to the
  // failure branch: 30 percent fail instead of 10. Starting a cast is not counted as an action, so
  // an interrupted or failed cast never sets the caster's first action.
  int64_t castTimed(Duellist& a, const Spell& s, int64_t t) {
    Duellist& b = other(a);
    log_.cast(t, "SPELL_CAST_START", a.unit, s.id, s.name);
    CastOutcome c{t, t, s.name, false, false};
    int r = static_cast<int>(rng_.range(0, 99));
    if (r < 20 && b.kit->interrupt.id && b.controlledUntil < t) {
      t += rng_.range(300, 1200);
      log_.cast(t, "SPELL_CAST_SUCCESS", b.unit, b.kit->interrupt.id, b.kit->interrupt.name,
                &a.unit);
      described(b.unit, t);
      act(b, t);
      log_.onSpell(t, "SPELL_INTERRUPT", b.unit, a.unit, b.kit->interrupt.id, b.kit->interrupt.name,
                   s.id, s.name);
      out(b).interrupts++;
      c.interrupted = true;
    } else if (r < 30) {
      t += rng_.range(200, 900);
      log_.cast(t, "SPELL_CAST_FAILED", a.unit, s.id, s.name);
      out(a).failed++;
    } else {
      t += rng_.range(1500, 3000);
      log_.cast(t, "SPELL_CAST_SUCCESS", a.unit, s.id, s.name, &b.unit);
      described(a.unit, t);
      act(a, t);
      c.done = true;
      spellHit(a, b, s, t);
    }
    c.endMs = t;
    out(a).casts.push_back(c);
    return t;
  }

  // A melee swing and its echo; the other duellist may swing in between, and a second weapon may
  // swing with the first.
  int64_t melee(Duellist& a, int64_t t) {
    Duellist& b = other(a);
    struct Swing {
      Duellist* src;
      Duellist* dst;
      int64_t amount;
    };
    // Swings are collected first so that their echoes can be written after all of them, in the
    // same order.
    std::vector<Swing> swings;
    auto swing = [&](Duellist& x, int64_t at) {
      Duellist& y = other(x);
      int64_t amount = rng_.range(80, 250);
      bool crit = rng_.chance(15);
      hurt(y, amount);
      log_.swing(at, x.unit, y.unit, amount, HitOpt{.crit = crit});
      described(x.unit, at);
      countHit(x, y, "Melee", amount, crit);
      act(x, at);
      swings.push_back({&x, &y, amount});
    };
    swing(a, t);
    if (a.kit->offhand && rng_.chance(50)) swing(a, t);
    // The check keeps a controlled opponent from striking back, which matters when control calls
    // this for the controller.
    if (b.kit->melee && b.controlledUntil < t && rng_.chance(40)) swing(b, t + rng_.range(0, 8));
    // The latest swing is at t + 8, so echoes begin after it. With at most three swings, each
    // adding up to 8 ms, the last echo is at t + 34.
    int64_t at = t + 10;
    for (const Swing& s : swings) {
      at += rng_.range(0, 8);  // every echo within 50 ms of its swing
      log_.landed(at, s.src->unit, s.dst->unit, s.amount);
      described(s.dst->unit, at);
    }
    move(a.unit);
    return at;
  }

  int64_t miss(Duellist& a, Duellist& b, int64_t t) {
    static const std::vector<std::string> types = {"DODGE", "PARRY", "MISS", "RESIST"};
    // A kit without melee always takes the resisted spell; a melee kit does so in 40 percent of
    // cases.
    if (a.kit->melee && rng_.chance(60)) {
      log_.swingMissed(t, a.unit, b.unit, rng_.pick(types));
    } else {
      const Spell& s = a.kit->spells.front();
      log_.spellMissed(t, a.unit, b.unit, s.id, s.name, "RESIST");
    }
    out(a).missed++;
    act(a, t);
    return t;
  }

  // The owner gets the credit: hits, damage and even the first action are counted for the
  // duellist, under "Melee" or "Firebolt".
  int64_t petHit(Duellist& a, Duellist& b, int64_t t) {
    Unit& pet = *a.pet;
    int64_t amount = rng_.range(40, 140);
    hurt(b, amount);
    if (a.kit->pet == Pet::Hunter) {
      int64_t echo = t + rng_.range(5, 30);
      log_.swing(t, pet, b.unit, amount);
      log_.landed(echo, pet, b.unit, amount);
      described(b.unit, echo);
      countHit(a, b, "Melee", amount, false);
      act(a, t);
      // The echo comes up to 30 ms after the swing, so time moves past it.
      return t + 30;
    }
    log_.spellDamage(t, pet, b.unit, 3110, "Firebolt", amount, HitOpt{.school = "0x4"});
    countHit(a, b, "Firebolt", amount, false);
    act(a, t);
    return t;
  }

  int64_t hitPet(Duellist& a, Duellist& b, int64_t t) {
    const Spell& s = a.kit->spells.front();
    int64_t amount = rng_.range(100, 300);
    log_.cast(t, "SPELL_CAST_SUCCESS", a.unit, s.id, s.name, &*b.pet);
    described(a.unit, t);
    act(a, t);
    log_.spellDamage(t, a.unit, *b.pet, s.id, s.name, amount, HitOpt{.school = s.school},
                     s.ranged ? "RANGE_DAMAGE" : "SPELL_DAMAGE");
    described(a.unit, t);
    // Damage to a pet has its own total. It is not a hit, not part of dealt or taken, and costs
    // the duellist no health.
    out(b).petTaken += amount;
    return t;
  }

  // The defender shields first and the blow follows 300 to 900 ms later. It counts as a miss for
  // the attacker and as absorbed for the defender; no health changes.
  int64_t absorbed(Duellist& a, Duellist& b, int64_t t) {
    log_.cast(t, "SPELL_CAST_SUCCESS", b.unit, 17, "Power Word: Shield", &b.unit);
    described(b.unit, t);
    act(b, t);
    log_.aura(t, "SPELL_AURA_APPLIED", b.unit, b.unit, 17, "Power Word: Shield", "BUFF");
    t += rng_.range(300, 900);
    const Spell& s = a.kit->spells.front();
    int64_t amount = rng_.range(100, 300);
    log_.spellMissed(t, a.unit, b.unit, s.id, s.name, "ABSORB", amount);
    log_.absorbed(t, a.unit, b.unit, 17, "Power Word: Shield", amount);
    out(a).missed++;
    act(a, t);
    out(b).absorbed["Power Word: Shield"] += amount;
    return t;
  }

  // Counted apart from the controls: no entry in cc and no change to controlledUntil. Time jumps
  // to the aura's removal, 2300 ms after the cast, so no other action falls in between.
  int64_t banned(Duellist& a, Duellist& b, int64_t t) {
    log_.cast(t, "SPELL_CAST_SUCCESS", a.unit, 5134, "Flash Bomb", &b.unit);
    described(a.unit, t);
    act(a, t);
    t += 300;
    log_.aura(t, "SPELL_AURA_APPLIED", a.unit, b.unit, 5134, "Flash Bomb");
    log_.aura(t + 2000, "SPELL_AURA_REMOVED", a.unit, b.unit, 5134, "Flash Bomb");
    out(a).banned++;
    return t + 2000;
  }

  int64_t heal(Duellist& a, int64_t t) {
    const Spell& s = a.kit->heal;
    int64_t amount = rng_.range(300, 900);
    int64_t room = a.unit.maxHp - a.unit.hp;
    // The part beyond full health. At 1700 of 2500 a heal of 900 has room for 800, so 100 is over:
    // the line carries 900 and 100, the outcome counts 800.
    int64_t over = std::max<int64_t>(0, amount - room);
    a.unit.hp += amount - over;
    log_.cast(t, "SPELL_CAST_SUCCESS", a.unit, s.id, s.name, &a.unit);
    described(a.unit, t);
    act(a, t);
    log_.heal(t, a.unit, a.unit, s.id, s.name, amount, over);
    described(a.unit, t);
    out(a).healed += amount - over;
    return t;
  }

  // Applies the control (with its cast line when told) and returns the span's start.
  int64_t applyControl(Duellist& a, Duellist& b, const Ctl& c, int64_t t) {
    log_.aura(t, "SPELL_AURA_APPLIED", a.unit, b.unit, c.id, c.name);
    act(a, t);
    // The end and the reason are provisional. control overwrites both; a control left open keeps
    // "fight end" and gets its end time from fight.
    out(b).cc.push_back(ControlOutcome{c.id, c.name, t, t, "fight end", "", ""});
    b.controlledUntil = INT64_MAX;
    return t;
  }

  // A control from its application to its end, with the controller acting meanwhile.
  int64_t control(Duellist& a, Duellist& b, const Ctl& c, int64_t t, bool withCast) {
    if (withCast) {
      log_.cast(t, "SPELL_CAST_SUCCESS", a.unit, c.id, c.name, &b.unit);
      described(a.unit, t);
      act(a, t);
    }
    applyControl(a, b, c, t);
    // A reference into a vector: nothing may be added to the victim's controls while it is in use.
    // The attacks made below don't add any.
    ControlOutcome& co = out(b).cc.back();
    // Between half and all of the full length, so Gouge holds for 2000 to 4000 ms. The same end is
    // used whichever way the control ends.
    int64_t end = t + rng_.range(c.ms / 2, c.ms);
    b.controlledUntil = end;
    // The controller keeps going while the control lasts.
    int64_t at = t;
    // An attack begins only while more than 2500 ms remain, and moves time by at most 1034 ms
    // including echoes. These attacks therefore finish well before the freeing cast or breaking
    // hit in the last 450 ms. A control of 2500 ms or less gets none.
    while (at + 1500 < end - 1000) {
      at += rng_.range(500, 1000);
      if (a.kit->melee && rng_.chance(50)) {
        at = melee(a, at);
      } else {
        const Spell& s = firstInstant(a);
        at = instant(a, s, at);
      }
    }
    // How it ends: 25 percent freed, 20 broken, 10 dispelled, and the other 45 expired.
    int r = static_cast<int>(rng_.range(0, 99));
    if (r < 25) {
      // At most 450 ms, while the shortest control, half of Charge Stun, lasts 500: the freeing
      // cast still comes after the aura is applied.
      int64_t before = rng_.range(50, 450);
      log_.cast(end - before, "SPELL_CAST_SUCCESS", b.unit, b.freedom.id, b.freedom.name);
      described(b.unit, end - before);
      act(b, end - before);
      out(b).freedomUses++;
      co.ended = "freed";
      co.freedBy = b.freedom.name;
      log_.aura(end, "SPELL_AURA_REMOVED", a.unit, b.unit, c.id, c.name);
    } else if (r < 45) {
      // Damage breaks it: a spell's, or a melee swing's.
      int64_t hitAt = end - 100;
      if (a.kit->melee && rng_.chance(50)) {
        melee(a, hitAt);
        log_.aura(end - 1, "SPELL_AURA_BROKEN", a.unit, b.unit, c.id, c.name);
        co.brokenBy = "Melee";
      } else {
        const Spell& s = firstInstant(a);
        instant(a, s, hitAt);
        log_.brokenBySpell(end - 1, a.unit, b.unit, c.id, c.name, s.id, s.name);
        co.brokenBy = s.name;
      }
      log_.aura(end, "SPELL_AURA_REMOVED", a.unit, b.unit, c.id, c.name);
      co.ended = "broken";
    } else if (r < 55) {
      // The dispel comes from a third player, so it counts as an action of neither duellist.
      log_.onSpell(end, "SPELL_DISPEL", ally_, b.unit, 527, "Dispel Magic", c.id, c.name);
      log_.aura(end, "SPELL_AURA_REMOVED", a.unit, b.unit, c.id, c.name);
      co.ended = "dispelled";
    } else {
      log_.aura(end, "SPELL_AURA_REMOVED", a.unit, b.unit, c.id, c.name);
      co.ended = "expired";
    }
    co.endMs = end;
    return end;
  }

  // Someone else's fight nearby: nothing of it belongs to the duel.
  void noise(int64_t t) {
    log_.spellDamage(t, bystander_, creature_, 585, "Smite", rng_.range(50, 200),
                     HitOpt{.school = "0x2"});
    log_.swing(t + 5, creature_, bystander_, rng_.range(10, 40));
  }

  Rng rng_;
  Log log_;
  DuelOutcome o_;
  Duellist me_, them_;
  Unit ally_, bystander_, creature_;
  bool opener_ = false;
};

}  // namespace

// The width must be set before run, as lines are written from its first step on.
GeneratedDuel GenerateDuel(uint64_t seed, int blockWidth) {
  Script script(seed);
  script.blockWidth(blockWidth);
  return script.run(seed);
}

// Rewrites the time stamps for another UTC offset. A line that can't be cut or whose stamp can't
// be read is kept as it is, so the result has the same number of lines in the same order.
std::vector<std::string> LinesAt(const std::vector<std::string>& lines, int utcOffsetMinutes) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) {
    auto cut = combatlog::cutLine(line);
    auto at = cut ? combatlog::parseTime(cut->stamp) : std::nullopt;
    out.push_back(at ? StampText(base::UnixMillis(*at), utcOffsetMinutes) + "  " +
                           std::string(cut->rest)
                     : line);
  }
  return out;
}

// A readable summary, not a full dump: crits, absorbs, auras, position counts and freedoms used
// are left out, so outcomes that differ only in those read the same.
std::string DescribeOutcome(const DuelOutcome& o) {
  std::string s =
      fmt::format("duel: start {} ms, first blow {} ms, end {} ms, length {} ms, winner {}\n",
                  o.startMs, o.firstBlowMs, o.endMs, o.lengthMs, o.winner);
  for (const SideOutcome* side : {&o.me, &o.them}) {
    const SideOutcome& x = *side;
    s += fmt::format(
        "{} {} {}: hits {}, taken {}, missed {}, failed {}, interrupts {}, healed {}, pet taken "
        "{}, "
        "banned {}, from stealth {}, first action {}\n",
        side == &o.me ? "me" : "them", x.guid, x.cls, x.hits, x.taken, x.missed, x.failed,
        x.interrupts, x.healed, x.petTaken, x.banned, x.fromStealth,
        x.acted ? fmt::format("{} ms", x.firstActionMs) : "none");
    for (const auto& [spell, dmg] : x.dealt) s += fmt::format("  dealt {}: {}\n", spell, dmg);
    for (const ControlOutcome& c : x.cc) {
      // The cause is added only when there is one: "broken by Melee", "freed with Escape Artist",
      // but plain "expired".
      s += fmt::format("  control {} {} from {} to {} ms: {}{}{}\n", c.spellID, c.name, c.startMs,
                       c.endMs, c.ended, c.brokenBy.empty() ? "" : " by " + c.brokenBy,
                       c.freedBy.empty() ? "" : " with " + c.freedBy);
    }
    for (const CastOutcome& c : x.casts) {
      s += fmt::format("  cast {} from {} to {} ms{}{}\n", c.spell, c.startMs, c.endMs,
                       c.done ? ", done" : "", c.interrupted ? ", interrupted" : "");
    }
  }
  return s;
}

}  // namespace ostrel::gencombatlog
