// A dozen duels written to read like real fights of different class pairs, each kept as its log
// (testdata/NAME.log, the writer's lines) and the findings the coach gives for it
// (testdata/NAME.golden), reviewed by hand. OSTREL_UPDATE_GOLDEN=1 rewrites both files.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/coach/coach_internal.h"
#include "internal/coach/coach_testing.h"

namespace ostrel::coach {
namespace {

using testkit::Duel;
using Unit = combatlog::duelgen::Unit;
using testkit::HitOpt;

// A duel script: the writer's duel with helpers that keep each unit's health as the blows land.
struct Script : Duel {
  // A spell hit whose block describes the target, so the target's health is sampled.
  void strike(int64_t t, Unit& a, Unit& b, int64_t amount, int64_t id, const std::string& spell,
              const std::string& school = "0x1", bool crit = false) {
    // Health drops before the line is written, so the line carries what is left after the blow.
    // The floor of 1 keeps an overlong script from going to zero or below. In the rogue opener the
    // mage is down to 20 when a swing for 170 lands, and he stays at 1 from there.
    b.hp = std::max<int64_t>(1, b.hp - amount);
    log.spellDamage(t, a, b, id, spell, amount,
                    HitOpt{.crit = crit, .school = school, .describeTarget = true});
  }
  // Same bookkeeping as strike, for white hits. Health moves in the order of the calls, not of
  // their times, so reordering calls changes the health written in the lines even when the times
  // stay the same.
  void swing(int64_t t, Unit& a, Unit& b, int64_t amount) {
    b.hp = std::max<int64_t>(1, b.hp - amount);
    log.swing(t, a, b, amount, HitOpt{.describeTarget = true});
  }
  // The school is fixed at 0x20 for whatever spell is passed, and the event name marks the line as
  // a periodic tick.
  void dot(int64_t t, Unit& a, Unit& b, int64_t amount, int64_t id, const std::string& spell) {
    b.hp = std::max<int64_t>(1, b.hp - amount);
    log.spellDamage(t, a, b, id, spell, amount, HitOpt{.school = "0x20", .describeTarget = true},
                    "SPELL_PERIODIC_DAMAGE");
  }
  // The excess is worked out before health is raised, or it would be measured against the new
  // value. In druid-roots the druid has 2750 of 3500 and is healed for 1100: 350 is over and
  // health stops at 3500. The line carries the full 1100 beside the excess.
  void healed(int64_t t, Unit& u, int64_t amount, int64_t id, const std::string& spell) {
    int64_t over = std::max<int64_t>(0, u.hp + amount - u.maxHp);
    u.hp = std::min(u.maxHp, u.hp + amount);
    log.heal(t, u, u, id, spell, amount, over);
  }
  // Moves the unit without writing anything; the new place can show only in lines written after
  // the call.
  void step(Unit& u, double dx, double dy) {
    u.x += dx;
    u.y += dy;
  }
  // Both sides' positions and health, once a second over [from, to].
  void track(int64_t from, int64_t to) {
    for (int64_t t = from; t <= to; t += 1000) {
      sample(t, me);
      sample(t, them);
    }
  }
};

// One scenario. The name is both the stem of the two files in testdata and the label in failures,
// so it must be unique. The facts go to Analyse as they stand, and write fills a fresh Script with
// the log.
struct Fixture {
  std::string name;
  DuelInfo info;
  std::function<void(Script&)> write;
};

// Each node is a name, a zero-based index into trees and a rank: {"Shatter", 2, 3} is a Frost
// talent at rank 3. MaxRank is set to the same number, so the talents made here count as fully
// taken.
std::shared_ptr<talents::Loadout> talentsOf(std::array<std::string, 3> trees,
                                            std::vector<std::tuple<std::string, int, int>> nodes) {
  auto l = std::make_shared<talents::Loadout>();
  l->Trees = std::move(trees);
  for (auto& [name, tree, rank] : nodes) {
    talents::Node n;
    n.Name = name;
    n.Tree = tree;
    n.Rank = n.MaxRank = rank;
    l->Nodes.push_back(n);
  }
  return l;
}

// The first class and race belong to the player, who is me in the scripts, and the result is told
// from the player's side. Both levels default to 60; the level-gap duel overrides them.
DuelInfo facts(std::string mine, std::string myRace, std::string theirs, std::string theirRace,
               std::string result, int myLevel = 60, int theirLevel = 60) {
  DuelInfo i;
  i.MyClass = std::move(mine);
  i.MyRace = std::move(myRace);
  i.TheirClass = std::move(theirs);
  i.TheirRace = std::move(theirRace);
  i.Result = std::move(result);
  i.MyLevel = myLevel;
  i.TheirLevel = theirLevel;
  return i;
}

// Scripts share a pattern: set both health pools first, because strikes subtract from them, write
// the blows, then set endMs after the last line. Changing a number or a time changes the stored
// log and perhaps the findings, so both files must then be rewritten and read again.
std::vector<Fixture> fixtures() {
  std::vector<Fixture> v;

  // A rogue opens on a mage from stealth: Cheap Shot into Kidney Shot, the mage never recovers.
  v.push_back({"rogue-opener-stun-chain",
               [] {
                 DuelInfo i = facts("MAGE", "Gnome", "ROGUE", "Human", "lost");
                 // The opponent's talents are known in this duel, which the plain facts call
                 // leaves unset.
                 i.TheirTalents = talentsOf({"Assassination", "Combat", "Subtlety"},
                                            {{"Improved Sprint", 1, 2}});
                 return i;
               }(),
               [](Script& s) {
                 // hp and maxHp are set together so that the unit starts full. Later blows lower
                 // hp alone, and maxHp remains the ceiling for heals.
                 s.me.maxHp = s.me.hp = 2800;
                 s.them.maxHp = s.them.hp = 3400;
                 // A line ten minutes before the first blow, with the player still at full health.
                 s.sample(-600000, s.me);
                 // Stealth goes up 20 s before the fight and comes off at time 0, at the same
                 // instant as the Cheap Shot.
                 s.log.aura(-20000, "SPELL_AURA_APPLIED", s.them, s.them, 1784, "Stealth", "BUFF");
                 s.cast(0, s.them, 1833, "Cheap Shot", &s.me);
                 s.log.aura(0, "SPELL_AURA_REMOVED", s.them, s.them, 1784, "Stealth", "BUFF");
                 s.log.aura(0, "SPELL_AURA_APPLIED", s.them, s.me, 1833, "Cheap Shot");
                 s.swing(400, s.them, s.me, 180);
                 s.strike(1200, s.them, s.me, 320, 1752, "Sinister Strike");
                 s.swing(2100, s.them, s.me, 170);
                 s.strike(2900, s.them, s.me, 340, 1752, "Sinister Strike", "0x1", true);
                 s.log.aura(4000, "SPELL_AURA_REMOVED", s.them, s.me, 1833, "Cheap Shot");
                 s.cast(4300, s.them, 8643, "Kidney Shot", &s.me);
                 // Kidney Shot lands 300 ms after Cheap Shot fades. The stuns last 4 s and 5 s, so
                 // the mage is held for 9 of the first 9.3 seconds.
                 s.log.aura(4300, "SPELL_AURA_APPLIED", s.them, s.me, 8643, "Kidney Shot");
                 s.swing(4800, s.them, s.me, 190);
                 s.strike(5600, s.them, s.me, 300, 1752, "Sinister Strike");
                 s.swing(6500, s.them, s.me, 160);
                 s.strike(7400, s.them, s.me, 610, 2098, "Eviscerate", "0x1", true);
                 s.log.aura(9300, "SPELL_AURA_REMOVED", s.them, s.me, 8643, "Kidney Shot");
                 // The first thing the mage does comes 300 ms after the second stun ends. Blink
                 // takes him 20 away, and the rogue later makes up 18 of that.
                 s.cast(9600, s.me, 1953, "Blink");
                 s.step(s.me, 20, 0);
                 s.log.cast(10200, "SPELL_CAST_START", s.me, 116, "Frostbolt");
                 s.cast(11700, s.me, 116, "Frostbolt", &s.them);
                 // The bolt lands 700 ms after its cast finished, so the cast line and the damage
                 // line have different times.
                 s.strike(12400, s.me, s.them, 520, 116, "Frostbolt", "0x10");
                 s.step(s.them, 18, 0);
                 s.swing(13500, s.them, s.me, 180);
                 s.strike(14300, s.them, s.me, 330, 1752, "Sinister Strike");
                 s.strike(15200, s.me, s.them, 260, 2136, "Fire Blast", "0x4");
                 s.swing(16000, s.them, s.me, 170);
                 s.strike(16800, s.them, s.me, 120, 2098, "Eviscerate");
                 s.endMs = 17500;
               }});

  // A mage kites a warrior: Frost Nova, Frostbolts at range, the warrior rarely in reach.
  v.push_back({"mage-kiting", facts("WARRIOR", "Orc", "MAGE", "Human", "lost"), [](Script& s) {
                 s.me.maxHp = s.me.hp = 4200;
                 s.them.maxHp = s.them.hp = 2900;
                 s.sample(-600000, s.me);
                 s.them.x = s.me.x + 25;
                 // With the eight later bolts of 450 this makes 4080 of the warrior's 4200 health,
                 // so he finishes at 120 without reaching the floor.
                 s.strike(0, s.them, s.me, 480, 116, "Frostbolt", "0x10");
                 s.log.aura(0, "SPELL_AURA_APPLIED", s.them, s.me, 116, "Frostbolt");
                 // t takes the values 500, 1500, 2500 and so on, so the conditions below must name
                 // times that end in 500; a test for 20000 would not fire.
                 for (int64_t t = 500; t <= 40000; t += 1000) {
                   if (t == 8500 || t == 30500)
                     s.control(t, t + 8000, s.them, s.me, 122, "Frost Nova");
                   // Both units move by the same amount, so the gap stays at 25 while the
                   // positions change.
                   s.step(s.me, 1.2, 0);
                   s.step(s.them, 1.2, 0);
                   if (t % 5000 == 500) {
                     s.log.cast(t, "SPELL_CAST_START", s.them, 116, "Frostbolt");
                     s.cast(t + 2500 > 40000 ? 40000 : t + 2500, s.them, 116, "Frostbolt", &s.me);
                   }
                   // Each cast starts at a remainder of 500 and finishes 2500 ms later; the hit
                   // follows another 500 ms on. The cast begun at 5500 finishes at 8000 and lands
                   // at 8500.
                   if (t % 5000 == 3500) s.strike(t, s.them, s.me, 450, 116, "Frostbolt", "0x10");
                   if (t == 20500) {
                     // The warrior's one chance in reach. The mage is put 3 away for the two blows
                     // and then 22 away, before the samples below, so the samples of this pass
                     // already show the longer range.
                     s.them.x = s.me.x + 3;
                     s.swing(t, s.me, s.them, 420);
                     s.strike(t + 800, s.me, s.them, 610, 12294, "Mortal Strike");
                     s.them.x = s.me.x + 22;
                   }
                   s.sample(t, s.me);
                   s.sample(t, s.them);
                 }
                 s.endMs = 41000;
               }});

  // A warlock with Soul Link and his Voidwalker: the rogue never turns on the pet.
  v.push_back({"warlock-soul-link", facts("ROGUE", "NightElf", "WARLOCK", "Scourge", "lost"),
               [](Script& s) {
                 s.me.maxHp = s.me.hp = 3300;
                 s.them.maxHp = s.them.hp = 3600;
                 Unit pet{"Creature-0-4701-0-1-1860-0200000007", "Voidwalker", "0x1148"};
                 // The pet is tied to the warlock by guid before its first line is written.
                 pet.owner = s.them.guid;
                 s.sample(-600000, s.me);
                 s.log.summon(-90000, s.them, pet, 697, "Summon Voidwalker");
                 s.buff(-60000, -1, s.them, s.them, 25228, "Soul Link");
                 for (int64_t t = 0; t < 36000; t += 1200) {
                   // Fear runs from 13000 to 21000 ms. The swing at 12000 is the last before it
                   // and the one at 21600 the first after, which leaves out seven swings.
                   if (t < 13000 || t > 21000) {  // not while feared
                     s.swing(t, s.me, s.them, 120);
                     // Each swing of 120 is paired with a 40-point split, written with the warlock
                     // as source and the pet as target. It goes straight to the log, so neither
                     // the pet's hp nor the warlock's is changed by it.
                     s.log.spellDamage(t, s.them, pet, 25228, "Soul Link", 40,
                                       HitOpt{.school = "0x20", .describeTarget = true},
                                       "DAMAGE_SPLIT");
                   }
                   if (t % 3600 == 1200) s.dot(t + 300, s.them, s.me, 140, 172, "Corruption");
                   if (t % 6000 == 2400)
                     s.strike(t + 600, s.them, s.me, 410, 686, "Shadow Bolt", "0x20");
                 }
                 // Written after the loop although it starts earlier; the test sorts the lines by
                 // time before it builds the fight.
                 s.control(13000, 21000, s.them, s.me, 5782, "Fear");
                 s.healed(22000, s.them, 900, 7651, "Drain Life");
                 s.endMs = 36500;
               }});

  // An undead warrior breaks a warlock's Fear at once and is feared again two seconds later.
  v.push_back(
      {"trinketed-fear", facts("WARRIOR", "Scourge", "WARLOCK", "Human", "lost"), [](Script& s) {
         s.me.maxHp = s.me.hp = 4300;
         s.them.maxHp = s.them.hp = 3500;
         s.sample(-600000, s.me);
         s.swing(0, s.me, s.them, 380);
         s.strike(1500, s.me, s.them, 560, 12294, "Mortal Strike");
         s.dot(2000, s.them, s.me, 160, 172, "Corruption");
         // The aura lines are written by hand because this Fear is cut short after 400 ms. The
         // racial comes before the removal in the calls, and as both have the same time, that
         // order survives the sort.
         s.log.aura(3000, "SPELL_AURA_APPLIED", s.them, s.me, 5782, "Fear");
         s.cast(3400, s.me, 7744, "Will of the Forsaken");
         s.log.aura(3400, "SPELL_AURA_REMOVED", s.them, s.me, 5782, "Fear");
         // Two seconds after the first Fear was broken. Within these ten seconds fall four ticks
         // of 160 and three bolts of 520, 2200 damage in all, and the warrior's next swing has to
         // wait until 16000.
         s.control(5400, 15400, s.them, s.me, 5782, "Fear");
         for (int64_t t = 5000; t < 15000; t += 2000)
           s.dot(t, s.them, s.me, 160, 172, "Corruption");
         for (int64_t t = 6000; t < 15000; t += 3000)
           s.strike(t, s.them, s.me, 520, 686, "Shadow Bolt", "0x20");
         s.swing(16000, s.me, s.them, 390);
         s.strike(17000, s.them, s.me, 610, 686, "Shadow Bolt", "0x20");
         s.dot(18000, s.them, s.me, 160, 172, "Corruption");
         s.endMs = 19000;
       }});

  // A rogue lets a priest's long heals through with Kick ready.
  v.push_back(
      {"missed-interrupt", facts("ROGUE", "Human", "PRIEST", "Dwarf", "lost"), [](Script& s) {
         s.me.maxHp = s.me.hp = 3200;
         s.them.maxHp = s.them.hp = 3100;
         s.sample(-600000, s.me);
         s.swing(0, s.me, s.them, 210);
         for (int64_t t = 1000; t < 30000; t += 1500) s.swing(t, s.me, s.them, 190);
         // Three casts of 3 s each, finishing at 7000, 15000 and 24000 ms. No interrupt line falls
         // within them, and each heal lands at the moment its cast succeeds.
         for (int64_t t : {4000, 12000, 21000}) {
           s.log.cast(t, "SPELL_CAST_START", s.them, 2060, "Greater Heal");
           s.cast(t + 3000, s.them, 2060, "Greater Heal");
           s.healed(t + 3000, s.them, 1400, 2060, "Greater Heal");
         }
         for (int64_t t = 2000; t < 30000; t += 4000)
           s.strike(t, s.them, s.me, 420, 8092, "Mind Blast", "0x20");
         // Kick is used once, a second after the first heal landed and four seconds before the
         // next cast starts, so it shows that the rogue has the spell without stopping anything.
         s.cast(8000, s.me, 1766, "Kick", &s.them);
         s.endMs = 31000;
       }});

  // A frost mage with Shatter freezes a warrior and walks away without casting.
  v.push_back({"shatter-unspent",
               [] {
                 DuelInfo i = facts("MAGE", "Human", "WARRIOR", "Human", "won");
                 // Tree index 2 is Frost, the third name in the list, for both talents.
                 i.MyTalents = talentsOf({"Arcane", "Fire", "Frost"},
                                         {{"Shatter", 2, 3}, {"Ice Lance", 2, 1}});
                 i.TheirTalents =
                     talentsOf({"Arms", "Fury", "Protection"}, {{"Mortal Strike", 0, 1}});
                 return i;
               }(),
               [](Script& s) {
                 s.me.maxHp = s.me.hp = 2700;
                 s.them.maxHp = s.them.hp = 4100;
                 s.sample(-600000, s.me);
                 s.them.x = s.me.x + 4;
                 s.swing(0, s.them, s.me, 350);
                 s.strike(800, s.them, s.me, 580, 12294, "Mortal Strike");
                 s.control(1500, 9500, s.me, s.them, 122, "Frost Nova");
                 // Nine samples a side, from the start of the freeze to its end.
                 s.track(1500, 9500);
                 // The one blow the mage lands during the freeze. His next cast starts at 10000,
                 // half a second after the root has ended.
                 s.strike(2200, s.me, s.them, 400, 2136, "Fire Blast", "0x4");
                 s.log.cast(10000, "SPELL_CAST_START", s.me, 116, "Frostbolt");
                 s.cast(12500, s.me, 116, "Frostbolt", &s.them);
                 s.strike(13000, s.me, s.them, 760, 116, "Frostbolt", "0x10", true);
                 s.log.cast(13500, "SPELL_CAST_START", s.me, 133, "Fireball");
                 s.cast(16500, s.me, 133, "Fireball", &s.them);
                 s.strike(17200, s.me, s.them, 900, 133, "Fireball", "0x4");
                 // Brings the mage's damage to 4060 of 4100, so the warrior is left with 40 as the
                 // duel is won.
                 s.strike(18000, s.me, s.them, 2000, 11366, "Pyroblast", "0x4");
                 s.endMs = 19000;
               }});

  // A paladin bubbles early at full health against a rogue, then has nothing when it matters.
  v.push_back({"early-bubble", facts("PALADIN", "Dwarf", "ROGUE", "Human", "lost"), [](Script& s) {
                 s.me.maxHp = s.me.hp = 4000;
                 s.them.maxHp = s.them.hp = 3300;
                 s.sample(-600000, s.me);
                 s.swing(0, s.me, s.them, 310);
                 s.swing(1000, s.them, s.me, 210);
                 // Used after a single swing of 210, with 3790 of 4000 health left.
                 s.cast(2000, s.me, 498, "Divine Protection");
                 s.buff(2000, 10000, s.me, s.me, 498, "Divine Protection");
                 // A swing for 0 while the protection is up: it leaves a line in the log and
                 // health unchanged.
                 s.swing(3000, s.them, s.me, 0);
                 // The rogue's damage resumes half a second after the protection ends at 10000.
                 // The three loops overlap in time, and sorting interleaves their lines.
                 for (int64_t t = 10500; t < 30000; t += 1000) s.swing(t, s.them, s.me, 170);
                 for (int64_t t = 11000; t < 30000; t += 1500) s.swing(t, s.me, s.them, 140);
                 for (int64_t t = 12000; t < 30000; t += 4000)
                   s.dot(t, s.them, s.me, 110, 1943, "Rupture");
                 s.endMs = 30500;
               }});

  // A hunter lets a warrior sit in the dead zone.
  v.push_back(
      {"hunter-dead-zone", facts("HUNTER", "NightElf", "WARRIOR", "Orc", "lost"), [](Script& s) {
         s.me.maxHp = s.me.hp = 3400;
         s.them.maxHp = s.them.hp = 4400;
         s.sample(-600000, s.me);
         s.them.x = s.me.x + 30;
         // Written straight to the log as a ranged hit, so the warrior's tracked health does not
         // drop by these 240.
         s.log.spellDamage(0, s.me, s.them, 75, "Auto Shot", 240, HitOpt{.describeTarget = true},
                           "RANGE_DAMAGE");
         for (int64_t t = 500; t <= 24000; t += 500) {
           // Placed first in the pass, so the blows and samples at 3000 ms already use the new
           // distance. The warrior then stays 4 away until the end.
           if (t == 3000) s.them.x = s.me.x + 4;
           if (t % 1500 == 0) s.swing(t, s.them, s.me, 150);
           if (t % 4000 == 0) s.strike(t, s.them, s.me, 380, 12294, "Mortal Strike");
           if (t % 2000 == 0) s.strike(t, s.me, s.them, 180, 2973, "Raptor Strike");
           s.sample(t, s.me);
           s.sample(t, s.them);
         }
         s.endMs = 24500;
       }});

  // A druid roots a paladin far away and heals up; Blessing of Freedom stays on the bar.
  v.push_back(
      {"druid-roots", facts("PALADIN", "Human", "DRUID", "NightElf", "lost"), [](Script& s) {
         s.me.maxHp = s.me.hp = 4100;
         s.them.maxHp = s.them.hp = 3500;
         s.sample(-600000, s.me);
         s.swing(0, s.me, s.them, 330);
         s.strike(1000, s.me, s.them, 420, 20271, "Judgement", "0x2");
         s.them.x = s.me.x + 2;
         s.control(2000, 10000, s.them, s.me, 339, "Entangling Roots");
         for (int64_t t = 2000; t <= 10000; t += 1000) {
           // The druid moves from 2 to 22 away over the eight seconds of the root: at 6000 ms the
           // offset is 2 + 4000 / 400 = 12.
           s.them.x = s.me.x + 2 + static_cast<double>(t - 2000) / 400;
           s.sample(t, s.me);
           s.sample(t, s.them);
         }
         // The whole 3.5 s cast and its heal fit inside the root.
         s.log.cast(3000, "SPELL_CAST_START", s.them, 5185, "Healing Touch");
         s.cast(6500, s.them, 5185, "Healing Touch");
         s.healed(6500, s.them, 1100, 5185, "Healing Touch");
         s.strike(7000, s.them, s.me, 380, 5176, "Wrath", "0x8");
         s.strike(9000, s.them, s.me, 520, 2912, "Starfire", "0x40");
         // Back in reach before the paladin's swing at 11000, a second after the root ended.
         s.them.x = s.me.x + 2;
         s.swing(11000, s.me, s.them, 300);
         s.strike(12000, s.them, s.me, 500, 2912, "Starfire", "0x40");
         s.endMs = 13000;
       }});

  // A priest's shields soak a shaman's damage and a Psychic Scream sends him running.
  v.push_back(
      {"priest-shield-scream", facts("SHAMAN", "Tauren", "PRIEST", "Human", "lost"), [](Script& s) {
         s.me.maxHp = s.me.hp = 3900;
         s.them.maxHp = s.them.hp = 3000;
         s.sample(-600000, s.me);
         s.strike(0, s.me, s.them, 450, 403, "Lightning Bolt", "0x8");
         for (int64_t t : {1000, 9000, 17000}) {
           s.buff(t, t + 6000, s.them, s.them, 17, "Power Word: Shield");
           // Both absorbs fall inside the six seconds of their shield. They add up to 400 a shield
           // and 1200 over the duel, 40% of the priest's health, and they leave tracked health
           // alone.
           s.log.absorbed(t + 800, s.me, s.them, 17, "Power Word: Shield", 220);
           s.log.absorbed(t + 2400, s.me, s.them, 17, "Power Word: Shield", 180);
         }
         s.control(5000, 13000, s.them, s.me, 8122, "Psychic Scream");
         for (int64_t t = 2000; t < 24000; t += 3000)
           s.strike(t, s.them, s.me, 390, 8092, "Mind Blast", "0x20");
         s.cast(14000, s.me, 8042, "Earth Shock", &s.them);
         s.strike(14000, s.me, s.them, 300, 8042, "Earth Shock", "0x8");
         s.endMs = 25000;
       }});

  // A mage breaks his own Polymorph with a Fire Blast, under tournament rules with a potion.
  v.push_back({"polymorph-broken-tournament",
               [] {
                 DuelInfo i = facts("MAGE", "Gnome", "WARRIOR", "Orc", "won");
                 i.TournamentOn = true;
                 return i;
               }(),
               [](Script& s) {
                 s.me.maxHp = s.me.hp = 2600;
                 s.them.maxHp = s.them.hp = 4300;
                 s.sample(-600000, s.me);
                 s.log.aura(-30000, "SPELL_AURA_APPLIED", s.me, s.me, 7353, "Cozy Fire", "BUFF");
                 s.swing(0, s.them, s.me, 340);
                 // With TournamentOn set, this potion and the Cozy Fire buff from before the fight
                 // are what the tournament rule has to look at.
                 s.cast(1000, s.me, 7233, "Fire Protection Potion");
                 s.log.cast(1200, "SPELL_CAST_START", s.me, 118, "Polymorph");
                 s.cast(2700, s.me, 118, "Polymorph", &s.them);
                 s.log.aura(2700, "SPELL_AURA_APPLIED", s.me, s.them, 118, "Polymorph");
                 // This cast has no finishing line; the instant Fire Blast comes at 6800 instead.
                 s.log.cast(5000, "SPELL_CAST_START", s.me, 133, "Fireball");
                 s.cast(6800, s.me, 2136, "Fire Blast", &s.them);
                 s.strike(6800, s.me, s.them, 420, 2136, "Fire Blast", "0x4");
                 // The cast, the hit, the break and the removal share one instant. The stable sort
                 // keeps them in call order, so the break is read before the aura goes away.
                 s.log.brokenBySpell(6800, s.me, s.them, 118, "Polymorph", 2136, "Fire Blast");
                 s.log.aura(6800, "SPELL_AURA_REMOVED", s.me, s.them, 118, "Polymorph");
                 for (int64_t t = 7500; t < 20000; t += 1500) s.swing(t, s.them, s.me, 160);
                 for (int64_t t = 8000; t < 20000; t += 2500)
                   s.strike(t, s.me, s.them, 520, 116, "Frostbolt", "0x10");
                 s.strike(20000, s.me, s.them, 900, 11366, "Pyroblast", "0x4");
                 s.endMs = 21000;
               }});

  // A rogue three levels down: Gouge re-applied at once and swings into Ice Block.
  v.push_back({"rogue-level-gap-ice-block",
               facts("ROGUE", "Human", "MAGE", "Gnome", "lost", 57, 60), [](Script& s) {
                 s.me.maxHp = s.me.hp = 3000;
                 s.them.maxHp = s.them.hp = 3100;
                 s.sample(-600000, s.me);
                 s.swing(0, s.me, s.them, 150);
                 s.cast(500, s.me, 1776, "Gouge", &s.them);
                 s.control(500, 4500, s.me, s.them, 1776, "Gouge");
                 s.cast(4500, s.me, 1777, "Gouge", &s.them);
                 // The second Gouge starts at the very moment the first ends and lasts 2 s instead
                 // of 4. It has another spell id under the same name.
                 s.control(4500, 6500, s.me, s.them, 1777, "Gouge");
                 // Nine attempts from 7000 to 11800 ms. t / 600 is 11 at first, which gives a
                 // dodge, then 12, which gives a miss, and so on: three misses and six dodges.
                 for (int64_t t = 7000; t < 12000; t += 600)
                   s.missed(t, s.me, s.them, (t / 600) % 3 == 0 ? "MISS" : "DODGE");
                 s.buff(12000, 22000, s.them, s.them, 45438, "Ice Block");
                 // Six attacks between 13500 and 19500 ms, well inside the Ice Block that lasts
                 // from 12000 to 22000.
                 for (int64_t t = 13500; t < 20000; t += 1200) s.missed(t, s.me, s.them, "IMMUNE");
                 for (int64_t t = 22500; t < 30000; t += 1000) s.swing(t, s.me, s.them, 140);
                 for (int64_t t = 23000; t < 30000; t += 2500)
                   s.strike(t, s.them, s.me, 700, 116, "Frostbolt", "0x10");
                 s.endMs = 30500;
               }});
  return v;
}

// Builds the text of a golden file, so a change of wording or layout here changes every stored
// one. Scores are cut to four decimals to hide tiny floating-point differences, and a fight
// without findings still gets a line of its own.
std::string render(const Fixture& fx, const std::vector<Finding>& out) {
  std::string s =
      fmt::format("# {} {} {} against {} {} {}, {}{}\n", fx.info.MyClass, fx.info.MyRace,
                  fx.info.MyLevel, fx.info.TheirClass, fx.info.TheirRace, fx.info.TheirLevel,
                  fx.info.Result, fx.info.TournamentOn ? ", tournament rules" : "");
  if (out.empty()) s += "nothing stood out\n";
  for (size_t i = 0; i < out.size(); i++) {
    const Finding& f = out[i];
    s += fmt::format("{}. {} {:.4f}\n   {}\n", i + 1, f.Rule, f.Score, f.Text);
    if (!f.Tip.empty()) s += fmt::format("   tip: {}\n", f.Tip);
    for (const std::string& e : f.Evidence) s += fmt::format("   - {}\n", e);
  }
  return s;
}

// Binary mode keeps line endings as they are stored. A file that can't be opened gives an empty
// string, which the test relies on to notice a missing log.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Fixtures, GoldenFindings) {
  // The variable only has to exist; its value is not read, so even 0 switches to rewriting.
  bool update = std::getenv("OSTREL_UPDATE_GOLDEN") != nullptr;
  std::set<std::string> rules;
  for (const Fixture& fx : fixtures()) {
    Script s;
    fx.write(s);
    // The scripts write some lines ahead of their time; a combat log is in time order.
    std::stable_sort(s.log.lines.begin(), s.log.lines.end(),
                     [](const std::string& a, const std::string& b) {
                       // Lines of equal time keep the order in which the script wrote them. A line
                       // whose time can't be read sorts as the default time value.
                       return combatlog::LineTime(a).value_or(combatlog::Time{}) <
                              combatlog::LineTime(b).value_or(combatlog::Time{});
                     });
    // Joined after the sort, so the stored log is in time order too.
    std::string log;
    for (const std::string& l : s.log.lines) log += l + "\n";
    auto fight = s.build();
    // A failed ASSERT leaves the whole test, so later fixtures are not run; the EXPECT checks
    // below let the loop go on.
    ASSERT_TRUE(fight) << fx.name;
    std::string got = render(fx, Analyse(&*fight, fx.info));
    std::string logPath = "testdata/" + fx.name + ".log",
                goldenPath = "testdata/" + fx.name + ".golden";
    if (update) {
      // The streams create or replace files but not the testdata folder, which must exist already.
      std::ofstream(logPath, std::ios::binary) << log;
      std::ofstream(goldenPath, std::ios::binary) << got;
      continue;
    }
    std::string stored = slurp(logPath);
    ASSERT_FALSE(stored.empty()) << logPath << " is missing (the test runs in the package folder)";
    // Compared as a plain truth value, so a difference reports the fixture's name and does not
    // print two whole logs.
    EXPECT_TRUE(log == stored) << fx.name << ": the script no longer writes its stored log";
    EXPECT_EQ(got, slurp(goldenPath)) << fx.name;
    for (const Finding& f : Analyse(&*fight, fx.info)) rules.insert(f.Rule);
  }
  // When rewriting, the loop moves on before it collects rule names, so the set is empty and this
  // check has to be skipped.
  if (!update) {
    // Between them the fixtures show every family of rules.
    for (const char* r : {"opener", "controlled", "matchup", "soul-link", "fear-break",
                          "interrupts", "shatter", "defensive-timing", "range", "rooted",
                          "own-break", "tournament", "level-gap", "immune"}) {
      // The set holds the findings' own Rule values, so it may be asked for names such as
      // "matchup" that are not entries of the registry.
      EXPECT_TRUE(rules.contains(r)) << r;
    }
  }
}

}  // namespace
}  // namespace ostrel::coach
