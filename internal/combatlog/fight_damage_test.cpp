#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "internal/combatlog/fight_testing.h"
#include "internal/combatlog/testlines.h"

namespace ostrel::combatlog {
namespace {

using namespace fighttest;

int countKind(const Fight& f, std::string_view kind, bool mine) {
  int n = 0;
  for (const Event& e : f.Events) n += e.Kind == kind && e.Mine == mine;
  return n;
}

TEST(FightDamage, MeleeEchoWithin50ms) {
  struct Case {
    int64_t echoAfter;
    size_t hits;
  };
  for (Case c : {Case{30, 1}, Case{50, 1}, Case{51, 2}, Case{80, 2}}) {
    Duel d;
    d.log.swing(1000, d.me, d.them, 250);
    d.them.hp = 2000;
    d.log.landed(1000 + c.echoAfter, d.me, d.them, 250);
    auto f = d.build();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Me.Hits.size(), c.hits) << c.echoAfter;
    EXPECT_EQ(f->Them.Taken, static_cast<int64_t>(250 * c.hits)) << c.echoAfter;
    EXPECT_EQ(countKind(*f, "hit", true), static_cast<int>(c.hits)) << c.echoAfter;
    // The landed line describes the target: its health fills the swing's event when it is the echo.
    EXPECT_DOUBLE_EQ(f->Events[0].Health, c.hits == 1 ? 66.7 : -1) << c.echoAfter;
  }
  // A landed line that is no echo and has no amount counts nothing.
  Duel d;
  d.log.swing(1000, d.me, d.them, 250);
  d.log.landed(1500, d.me, d.them, 0);
  auto f = d.build();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Me.Hits.size(), 1u);
}

// Both duellists swing at once, or one swings with two weapons: each landed line must be matched
// with its own swing, not only with the latest swing of anyone.
TEST(FightDamage, MeleeEchoOfInterleavedSwings) {
  Duel d;
  d.log.swing(1000, d.me, d.them, 100);
  d.log.swing(1010, d.them, d.me, 200);
  d.them.hp = 2900;
  d.log.landed(1030, d.me, d.them, 100);
  d.me.hp = 2800;
  d.log.landed(1040, d.them, d.me, 200);
  auto f = d.build();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Me.Hits.size(), 1u);
  EXPECT_EQ(f->Them.Hits.size(), 1u);
  EXPECT_EQ(f->Them.Taken, 100);
  EXPECT_EQ(f->Me.Taken, 200);
  ASSERT_EQ(f->Events.size(), 2u);
  EXPECT_DOUBLE_EQ(f->Events[0].Health, 96.7);
  EXPECT_DOUBLE_EQ(f->Events[1].Health, 93.3);
}

TEST(FightDamage, MeleeEchoOfAnOffHand) {
  Duel d;
  d.log.swing(1000, d.them, d.me, 120);  // main hand
  d.log.swing(1000, d.them, d.me, 60);   // off hand
  d.me.hp = 2880;
  d.log.landed(1020, d.them, d.me, 120);
  d.me.hp = 2820;
  d.log.landed(1025, d.them, d.me, 60);
  auto f = d.build();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Them.Hits.size(), 2u);
  EXPECT_EQ(f->Me.Taken, 180);
  ASSERT_EQ(f->Events.size(), 2u);
  // Each hit takes the health its own echo reports.
  EXPECT_DOUBLE_EQ(f->Events[0].Health, 96);
  EXPECT_DOUBLE_EQ(f->Events[1].Health, 94);
  // Two swings of the same amount have two echoes; a third landed line is a hit of its own.
  Duel e;
  e.log.swing(1000, e.them, e.me, 50);
  e.log.swing(1005, e.them, e.me, 50);
  e.log.landed(1020, e.them, e.me, 50);
  e.log.landed(1021, e.them, e.me, 50);
  e.log.landed(1022, e.them, e.me, 50);
  f = e.build();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Them.Hits.size(), 3u);
}

TEST(FightDamage, PetSwingEchoes) {
  Duel d;
  d.log.spellDamage(0, d.me, d.them, 133, "Fireball", 100);
  d.log.swing(1000, d.me, d.pet, 300);
  d.log.swing(1005, d.pet, d.me, 40);
  d.log.landed(1010, d.me, d.pet, 300);
  d.log.landed(1015, d.pet, d.me, 40);
  // Main and off hand on the pet.
  d.log.swing(2000, d.me, d.pet, 300);
  d.log.swing(2000, d.me, d.pet, 150);
  d.log.landed(2020, d.me, d.pet, 300);
  d.log.landed(2025, d.me, d.pet, 150);
  auto f = d.build();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Them.PetTaken, 300 + 300 + 150);
  EXPECT_EQ(f->Them.Hits.size(), 1u);
  EXPECT_EQ(f->Me.Taken, 40);
}

TEST(FightDamage, AmountsCritsAndSchools) {
  Duel d;
  d.log.spellDamage(0, d.me, d.them, 133, "Fireball", 500,
                    HitOpt{.overkill = -1, .crit = true, .school = "0x4"});
  d.log.spellDamage(1000, d.me, d.them, 133, "Fireball", 500, HitOpt{.overkill = 200});
  d.log.spellDamage(2000, d.me, d.them, 172, "Corruption", 80, HitOpt{.school = "20"},
                    "SPELL_PERIODIC_DAMAGE");
  d.log.spellDamage(3000, d.them, d.me, 26364, "Lightning Shield", 90, HitOpt{.school = "zz"},
                    "DAMAGE_SHIELD");
  d.log.spellDamage(4000, d.me, d.them, 75, "Auto Shot", 150, {}, "RANGE_DAMAGE");
  d.log.swing(5000, d.them, d.me, 120, HitOpt{.crit = true});
  // A critical mark other than "1" is no critical.
  d.log.spellDamage(6000, d.me, d.them, 133, "Fireball", 10);
  std::string& last = d.log.lines.back();
  last.replace(last.rfind(",nil,nil,nil"), 4, ",true");
  auto f = d.build();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Me.Hits.size(), 5u);
  const Hit& h0 = f->Me.Hits[0];
  EXPECT_EQ(h0.Amount, 500);
  EXPECT_TRUE(h0.Crit);
  EXPECT_EQ(h0.School, 4);
  EXPECT_FALSE(h0.Periodic);
  EXPECT_EQ(f->Me.Hits[1].Amount, 300);
  EXPECT_FALSE(f->Me.Hits[1].Crit);
  EXPECT_TRUE(f->Me.Hits[2].Periodic);
  EXPECT_EQ(f->Me.Hits[2].School, 0x20);
  EXPECT_EQ(f->Me.Hits[3].Spell, "Auto Shot");
  EXPECT_FALSE(f->Me.Hits[4].Crit);
  ASSERT_EQ(f->Them.Hits.size(), 2u);
  EXPECT_EQ(f->Them.Hits[0].School, 0);  // unreadable
  EXPECT_EQ(f->Them.Hits[1].Spell, "Melee");
  EXPECT_EQ(f->Them.Hits[1].School, 1);
  EXPECT_TRUE(f->Them.Hits[1].Crit);
  EXPECT_EQ(f->Them.Taken, 500 + 300 + 80 + 150 + 10);
  EXPECT_EQ(f->Me.FirstHit, ms(0));
  EXPECT_EQ(f->Them.FirstHit, ms(3000));
  EXPECT_EQ(f->Length, ms(30000));
  // Ticks on the timeline: periodic damage and damage shields.
  std::vector<std::string> kinds;
  for (const Event& e : f->Events) kinds.push_back(e.Kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"hit", "hit", "tick", "tick", "hit", "hit", "hit"}));
  EXPECT_EQ(f->Events[5].SpellID, 6603);
  EXPECT_EQ(f->Events[5].Spell, "Melee");
  EXPECT_EQ(f->Events[0].SpellID, 133);
  EXPECT_TRUE(f->Events[0].Crit);
}

TEST(FightDamage, HealthPoints) {
  struct Case {
    const char* hp;
    const char* max;
    std::optional<double> pct;
  };
  const Case cases[] = {
      {"4321", "10000", 43.2},      {"1", "3", 33.3},         {"2", "3", 66.7},
      {"5", "1000", 0.5},           {"0", "100", 0},          {"100", "100", 100},
      {"101", "100", std::nullopt}, {"1", "0", std::nullopt}, {"x", "100", std::nullopt},
      {"1", "", std::nullopt},      {"-5", "100", -5},
  };
  for (const Case& c : cases) {
    Duel d;
    d.log.spellDamage(0, d.me, d.them, 133, "Fireball", 100);
    std::string& l = d.log.lines.back();
    // The block describes me: replace my health pair.
    std::string pair = "," + d.me.guid + ",0000000000000000,3000,3000,";
    size_t at = l.find(pair);
    ASSERT_NE(at, std::string::npos);
    l.replace(at, pair.size(), "," + d.me.guid + ",0000000000000000," + c.hp + "," + c.max + ",");
    auto f = d.build();
    ASSERT_TRUE(f);
    if (c.pct) {
      ASSERT_EQ(f->Me.Health.size(), 1u) << c.hp << "/" << c.max;
      EXPECT_DOUBLE_EQ(f->Me.Health[0].Pct, *c.pct) << c.hp << "/" << c.max;
    } else {
      EXPECT_TRUE(f->Me.Health.empty()) << c.hp << "/" << c.max;
      EXPECT_EQ(f->Me.MaxHealth, 0);
    }
  }
  // A point only when the percent changes; the largest maximum; a position on every block.
  Duel d;
  d.me.maxHp = 4000;
  d.me.hp = 4000;
  d.log.spellDamage(0, d.me, d.them, 133, "Fireball", 100);
  d.log.spellDamage(1000, d.me, d.them, 133, "Fireball", 100);
  d.me.hp = 2000;
  d.me.x = 10;
  d.log.spellDamage(2000, d.me, d.them, 133, "Fireball", 100);
  d.me.maxHp = 3000;
  d.me.hp = 1500;
  d.log.spellDamage(3000, d.me, d.them, 133, "Fireball", 100);
  d.me.hp = 1000;
  d.log.cast(-5000, "SPELL_CAST_SUCCESS", d.me, 1459, "Arcane Intellect");  // before the first blow
  auto f = d.build();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Me.Health.size(), 2u);
  EXPECT_EQ(f->Me.Health[0].At, ms(0));
  EXPECT_DOUBLE_EQ(f->Me.Health[0].Pct, 100);
  EXPECT_EQ(f->Me.Health[1].At, ms(2000));
  EXPECT_DOUBLE_EQ(f->Me.Health[1].Pct, 50);
  EXPECT_EQ(f->Me.MaxHealth, 4000);
  ASSERT_EQ(f->Me.Positions.size(), 4u);
  EXPECT_DOUBLE_EQ(f->Me.Positions[1].X, -8913.2);
  EXPECT_DOUBLE_EQ(f->Me.Positions[1].Y, 554.6);
  EXPECT_DOUBLE_EQ(f->Me.Positions[2].X, 10);
  EXPECT_TRUE(f->Them.Positions.empty());
  EXPECT_DOUBLE_EQ(f->Me.StartHealth(f->FirstBlow), 100);
  EXPECT_DOUBLE_EQ(f->Me.HealthAt(ms(2500)), 50);
}

TEST(FightDamage, StealthInferredAtTheStrike) {
  for (bool removal : {false, true}) {
    Duel d;
    d.log.aura(0, "SPELL_AURA_APPLIED", d.them, d.them, 1784, "Stealth", "BUFF");
    d.log.cast(5000, "SPELL_CAST_SUCCESS", d.them, 6770, "Sap", &d.me);
    d.log.aura(5000, "SPELL_AURA_APPLIED", d.them, d.me, 6770, "Sap");
    d.log.spellDamage(8000, d.them, d.me, 1752, "Sinister Strike", 200);
    if (removal) d.log.aura(9000, "SPELL_AURA_REMOVED", d.them, d.them, 1784, "Stealth", "BUFF");
    auto f = d.build();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Them.Auras.size(), 1u);
    const AuraSpan& a = f->Them.Auras[0];
    EXPECT_EQ(a.Kind, "stealth");
    EXPECT_EQ(a.SpellID, 1784);
    EXPECT_EQ(a.By, themUnit().guid);
    EXPECT_EQ(a.Start, ms(0));
    EXPECT_EQ(a.End, ms(removal ? 9000 : 8000));
    EXPECT_EQ(a.Ended, removal ? "removed" : "inferred");
    EXPECT_TRUE(f->Them.FromStealth);
  }
  // Prowl 0.1 s before the druid's first swing stays open; 0.3 s before, the swing ends it.
  for (int64_t before : {100, 300}) {
    Duel d;
    d.log.aura(1000 - before, "SPELL_AURA_APPLIED", d.them, d.them, 5215, "Prowl", "BUFF");
    d.log.swing(1000, d.them, d.me, 90);
    auto f = d.build();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Them.Auras.size(), 1u);
    EXPECT_EQ(f->Them.Auras[0].Ended, before == 100 ? "fight end" : "inferred") << before;
    EXPECT_EQ(f->Them.Auras[0].End, ms(before == 100 ? 30000 : 1000)) << before;
  }
  // A new application after an inferred end opens a fresh span.
  Duel d;
  d.log.aura(0, "SPELL_AURA_APPLIED", d.them, d.them, 1784, "Stealth", "BUFF");
  d.log.swing(1000, d.them, d.me, 90);
  d.log.aura(2000, "SPELL_AURA_APPLIED", d.them, d.them, 1856, "Vanish", "BUFF");
  d.log.aura(2000, "SPELL_AURA_APPLIED", d.them, d.them, 1784, "Stealth", "BUFF");
  d.log.aura(5000, "SPELL_AURA_REMOVED", d.them, d.them, 1784, "Stealth", "BUFF");
  auto f = d.build();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Them.Auras.size(), 3u);
  EXPECT_EQ(f->Them.Auras[0].End, ms(1000));
  EXPECT_EQ(f->Them.Auras[0].Ended, "inferred");
  EXPECT_EQ(f->Them.Auras[1].Name, "Vanish");
  EXPECT_EQ(f->Them.Auras[2].Start, ms(2000));
  EXPECT_EQ(f->Them.Auras[2].End, ms(5000));
  EXPECT_EQ(f->Them.Auras[2].Ended, "removed");
}

TEST(FightDamage, WatchedAuras) {
  Duel d;
  d.log.spellDamage(0, d.me, d.them, 133, "Fireball", 100);
  d.log.aura(1000, "SPELL_AURA_REFRESH", d.them, d.them, 5277, "Evasion",
             "BUFF");  // never seen applied
  d.log.aura(2000, "SPELL_AURA_APPLIED", d.them, d.them, 5277, "Evasion", "BUFF");  // already open
  d.log.aura(4000, "SPELL_AURA_REMOVED", d.them, d.them, 5277, "Evasion", "BUFF");
  d.log.aura(5000, "SPELL_AURA_APPLIED", d.me, d.them, 1715, "Hamstring");
  d.log.aura(6000, "SPELL_AURA_BROKEN", d.me, d.them, 1715, "Hamstring");
  d.log.aura(7000, "SPELL_AURA_REMOVED", d.me, d.them, 1715, "Hamstring");  // already ended
  d.log.aura(8000, "SPELL_AURA_APPLIED", d.them, d.them, 99999, "Fireball", "BUFF");  // not watched
  d.log.aura(9000, "SPELL_AURA_REMOVED", d.them, d.pet, 5277, "Evasion", "BUFF");     // not a side
  auto f = d.build();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Them.Auras.size(), 2u);
  EXPECT_EQ(f->Them.Auras[0].Name, "Evasion");
  EXPECT_EQ(f->Them.Auras[0].Kind, "dodge");
  EXPECT_EQ(f->Them.Auras[0].Start, ms(1000));
  EXPECT_EQ(f->Them.Auras[0].End, ms(4000));
  EXPECT_EQ(f->Them.Auras[0].Ended, "removed");
  EXPECT_EQ(f->Them.Auras[1].Kind, "snare");
  EXPECT_EQ(f->Them.Auras[1].By, meUnit().guid);
  EXPECT_EQ(f->Them.Auras[1].End, ms(6000));
  EXPECT_EQ(f->Them.Auras[1].Ended, "broken");
  EXPECT_EQ(f->Them.AuraAt("Evasion", ms(4000)), &f->Them.Auras[0]);
  EXPECT_EQ(f->Them.AuraAt("Evasion", ms(4001)), nullptr);
}

TEST(FightDamage, SplitAndPetDamage) {
  Duel d;
  Unit imp{"Creature-0-4701-0-1-416-0200000001", "Imp", "0x1148"};
  d.log.summon(-10000, d.them, imp);
  d.log.spellDamage(0, d.me, d.them, 133, "Fireball", 600);
  d.log.spellDamage(0, d.them, imp, 19028, "Soul Link", 120, {}, "DAMAGE_SPLIT");
  d.log.spellDamage(1000, d.me, imp, 133, "Fireball", 500, HitOpt{.overkill = 100});
  d.log.spellDamage(2000, d.me, imp, 19028, "Soul Link", 77, {},
                    "DAMAGE_SPLIT");  // not theirs to split
  d.log.spellDamage(3000, d.them, d.me, 19028, "Soul Link", 33, {}, "DAMAGE_SPLIT");
  auto f = d.build();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Them.Split, 120);
  EXPECT_EQ(f->Them.PetTaken, 400);
  EXPECT_EQ(f->Me.Split, 0);
  EXPECT_EQ(f->Me.PetTaken, 0);
  // A split line between the duellists is a hit without a spell name and without an event.
  ASSERT_EQ(f->Them.Hits.size(), 1u);
  EXPECT_EQ(f->Them.Hits[0].Spell, "");
  EXPECT_EQ(f->Me.Taken, 33);
  for (const Event& e : f->Events) EXPECT_TRUE(e.Mine);
}

// The real lines of each layout in a duel: the fight model reads the hits' amounts and crits,
// the sides' positions and health from the block's two ends and a pet's owner from a cast line
// that came before any damage or heal line; a hit cut short inside its block adds nothing.
TEST(FightDamage, ReadsEachLayoutOfTheAdvancedBlock) {
  using testlines::RealLine;
  const auto who = [](const Unit& u) { return testlines::Who{u.guid, u.name, u.flags}; };
  for (int width : {19, 18, 17, 16}) {
    const auto [heal, damage] = testlines::realLinesOf(width);
    ASSERT_TRUE(heal);
    for (const RealLine* d : damage) {
      SCOPED_TRACE(d->what);
      Duel duel;
      const auto me = who(duel.me), them = who(duel.them), pet = who(duel.pet);
      // The pet's cast: the heal line's fields through its block, whose owner field names them.
      std::string cast = testlines::relabel(*heal, pet, pet, duel.pet.guid, duel.them.guid);
      cast = testlines::cutFields(cast, 5);
      cast.replace(0, cast.find(','), "SPELL_CAST_SUCCESS");
      duel.log.raw(500, cast);
      duel.log.raw(1000, testlines::relabel(*d, me, them, duel.them.guid));
      duel.log.raw(2000, testlines::relabel(*heal, them, them, duel.them.guid));
      duel.log.raw(3000, testlines::relabel(*d, pet, me, duel.me.guid));  // the block: the target
      duel.log.raw(4000,
                   testlines::cutInBlock(*d, testlines::relabel(*d, me, them, duel.them.guid)));
      auto f = duel.build();
      ASSERT_TRUE(f);

      const int64_t hit = d->amount - std::max<int64_t>(0, d->over);
      ASSERT_EQ(f->Me.Hits.size(), 1u);
      EXPECT_EQ(f->Me.Hits[0].Amount, hit);
      EXPECT_EQ(f->Me.Hits[0].Crit, d->crit);
      ASSERT_EQ(f->Them.Hits.size(), 1u);  // the pet's, through the owner its cast named
      EXPECT_EQ(f->Them.Hits[0].Amount, hit);
      EXPECT_EQ(f->Them.Taken, hit);
      EXPECT_EQ(f->Them.Healed, heal->amount - std::max<int64_t>(0, heal->over));

      auto pos = [](const RealLine& l) { return std::pair(*readFloat(l.x), *readFloat(l.y)); };
      std::vector<std::pair<double, double>> themAt, meAt;
      for (const Position& p : f->Them.Positions) themAt.emplace_back(p.X, p.Y);
      for (const Position& p : f->Me.Positions) meAt.emplace_back(p.X, p.Y);
      EXPECT_EQ(themAt, (std::vector{pos(*d), pos(*heal)}));
      EXPECT_EQ(meAt, (std::vector{pos(*d)}));
      EXPECT_EQ(f->Them.MaxHealth, std::max(d->maxHp, heal->maxHp));
      if (d->maxHp > 0) {
        ASSERT_FALSE(f->Them.Health.empty());
        EXPECT_DOUBLE_EQ(f->Them.Health[0].Pct,
                         std::round(double(d->hp) * 1000 / double(d->maxHp)) / 10);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::combatlog
