/*
 * Writes small duel logs line by line, builds a fight from each and checks the timeline events
 * that come out. Most tests pass a lambda to a shared helper, which adds an opening blow, builds
 * the fight and hands back the events behind that blow, so index 0 is the first line under test
 * that made an event. The echo tests build their own duel, because they change a unit's health
 * between log lines and the writer must see each value in turn.
 */
#include <functional>

#include <gtest/gtest.h>

#include "internal/combatlog/fight_testing.h"

namespace ostrel::combatlog {
namespace {

using namespace fighttest;

// The events after the first blow's (my Fireball at 0 ms).
std::vector<Event> after(const std::function<void(Duel&)>& add) {
  Duel d;
  // The summon teaches the builder whose pet this is. A miss line has its miss type right after
  // the nine base fields, with no block to name an owner, so without this the pet's dodged swing
  // would belong to neither side.
  d.log.summon(-100000, d.them, d.pet, 883, "Call Pet");
  d.log.spellDamage(0, d.me, d.them, 133, "Fireball", 100);
  add(d);
  auto f = d.build();
  // EXPECT and not ASSERT, since a fatal assertion needs a void function. On failure the empty
  // result trips the caller's size check before it indexes anything.
  EXPECT_TRUE(f);
  if (!f || f->Events.empty()) return {};
  EXPECT_EQ(f->Events[0].Kind, "hit");
  return std::vector<Event>(f->Events.begin() + 1, f->Events.end());
}

TEST(FightTimeline, Heals) {
  auto ev = after([](Duel& d) {
    d.log.heal(1000, d.me, d.me, 2061, "Flash Heal", 500, 200);
    d.log.heal(2000, d.me, d.me, 2061, "Flash Heal", 500, 500);  // all overheal: none
    // An overheal of -1 counts as 0, so the full 90 remains; subtracting it as it stands would
    // give 91.
    d.log.heal(3000, d.them, d.them, 774, "Rejuvenation", 90, -1, true);
    d.log.heal(4000, d.other, d.me, 2061, "Flash Heal", 500);  // a stranger's heal: none
  });
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Kind, "heal");
  EXPECT_EQ(ev[0].Amount, 300);
  EXPECT_EQ(ev[0].Spell, "Flash Heal");
  EXPECT_EQ(ev[0].SpellID, 2061);
  EXPECT_FALSE(ev[0].Tick);
  EXPECT_TRUE(ev[0].Mine);
  // Heals never set Health, so it keeps its default of 0; the -1 for "no reading" is given to
  // hits.
  EXPECT_EQ(ev[0].Health, 0);
  EXPECT_EQ(ev[1].Amount, 90);
  EXPECT_TRUE(ev[1].Tick);
  EXPECT_FALSE(ev[1].Mine);
}

TEST(FightTimeline, Misses) {
  auto ev = after([](Duel& d) {
    d.log.swingMissed(1000, d.pet, d.me, "DODGE");
    d.log.spellMissed(2000, d.them, d.me, 1752, "Sinister Strike", "ABSORB", 1200);
    d.log.spellMissed(3000, d.them, d.me, 1752, "Sinister Strike", "PARRY");
    // A swing has its miss type in field 9 and the absorbed amount in field 11; spell misses have
    // them in 12 and 14.
    d.log.swingMissed(4000, d.me, d.them, "ABSORB", 75);
    d.log.spellMissed(5000, d.me, d.them, 172, "Corruption", "RESIST", 0, "SPELL_PERIODIC_MISSED");
    d.log.swingMissed(6000, d.me, d.me, "MISS");  // at oneself: none
  });
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0].Kind, "miss");
  EXPECT_TRUE(ev[0].Pet);
  EXPECT_FALSE(ev[0].Mine);
  EXPECT_EQ(ev[0].SpellID, 6603);
  EXPECT_EQ(ev[0].Spell, "Melee");
  EXPECT_EQ(ev[0].Note, "DODGE");
  EXPECT_EQ(ev[1].Note, "ABSORB");
  EXPECT_EQ(ev[1].Amount, 1200);
  EXPECT_EQ(ev[1].SpellID, 1752);
  EXPECT_FALSE(ev[1].Pet);
  EXPECT_EQ(ev[2].Note, "PARRY");
  EXPECT_EQ(ev[2].Amount, 0);
  EXPECT_EQ(ev[3].Amount, 75);
  EXPECT_TRUE(ev[3].Mine);
  EXPECT_EQ(ev[4].Note, "RESIST");
  EXPECT_EQ(ev[4].Spell, "Corruption");
}

TEST(FightTimeline, CastsInterruptsDispelsDeaths) {
  auto ev = after([](Duel& d) {
    d.log.cast(1000, "SPELL_CAST_START", d.pet, 6358, "Seduction");  // a pet's start: none
    d.log.cast(1500, "SPELL_CAST_START", d.me, 116, "Frostbolt");
    d.log.onSpell(2000, "SPELL_INTERRUPT", d.them, d.me, 1766, "Kick", 116, "Frostbolt");
    d.log.cast(2500, "SPELL_CAST_SUCCESS", d.pet, 17253, "Bite");  // a pet's cast: none
    d.log.cast(3000, "SPELL_CAST_SUCCESS", d.them, 1856, "Vanish");
    d.log.onSpell(3500, "SPELL_DISPEL", d.me, d.them, 527, "Dispel Magic", 1044,
                  "Blessing of Freedom");
    // A stolen buff shares the "dispel" kind; only the spell tells them apart.
    d.log.onSpell(3600, "SPELL_STOLEN", d.me, d.them, 30449, "Spellsteal", 10060, "Power Infusion");
    d.log.died(4000, d.them);
  });
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0].Kind, "start");
  EXPECT_EQ(ev[0].Spell, "Frostbolt");
  EXPECT_EQ(ev[0].SpellID, 116);
  EXPECT_EQ(ev[1].Kind, "interrupt");
  EXPECT_FALSE(ev[1].Mine);
  EXPECT_EQ(ev[1].Spell, "Kick");
  EXPECT_EQ(ev[1].OtherID, 116);
  EXPECT_EQ(ev[1].Other, "Frostbolt");
  EXPECT_EQ(ev[2].Kind, "cast");
  EXPECT_EQ(ev[2].Spell, "Vanish");
  EXPECT_EQ(ev[3].Kind, "dispel");
  EXPECT_EQ(ev[3].OtherID, 1044);
  EXPECT_EQ(ev[3].Other, "Blessing of Freedom");
  EXPECT_EQ(ev[4].Kind, "dispel");
  EXPECT_EQ(ev[4].Other, "Power Infusion");
  EXPECT_EQ(ev[5].Kind, "died");
  // A death is recorded for the unit that died, not for its killer.
  EXPECT_FALSE(ev[5].Mine);
  EXPECT_EQ(ev[5].At, ms(4000));
}

TEST(FightTimeline, HitHealthFromTheSameOffset) {
  // A spell hit whose block describes the target reads the target's health at once.
  auto ev = after([](Duel& d) {
    d.them.hp = 1500;
    d.log.spellDamage(1000, d.me, d.them, 116, "Frostbolt", 100, HitOpt{.describeTarget = true});
    // The target's newest health point is still the one at 1000 ms, and a hit takes a reading only
    // from its own offset.
    d.log.spellDamage(2000, d.me, d.them, 116, "Frostbolt", 100);  // describes me: no reading
  });
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_DOUBLE_EQ(ev[0].Health, 50);
  EXPECT_DOUBLE_EQ(ev[1].Health, -1);
}

TEST(FightTimeline, MeleeHealthFromTheEcho) {
  struct Case {
    const char* name;
    int64_t echoAfter;
    int64_t hpAtEcho;
    double want;
  };
  const Case cases[] = {
      {"echo 20 ms later with a new reading", 20, 2400, 80},
      {"echo 60 ms later: no echo", 60, 2400, -1},
      {"echo whose percent equals the previous point's", 20, 3000, -1},
  };
  for (const Case& c : cases) {
    Duel d;
    // The target's last point is 100 % from an earlier line that described it.
    d.log.spellDamage(0, d.me, d.them, 116, "Frostbolt", 1, HitOpt{.describeTarget = true});
    d.log.swing(12000, d.me, d.them, 300);
    d.them.hp = c.hpAtEcho;
    d.log.landed(12000 + c.echoAfter, d.me, d.them, 300);
    auto f = d.build();
    ASSERT_TRUE(f) << c.name;
    ASSERT_GE(f->Events.size(), 2u) << c.name;
    const Event& hit = f->Events[1];
    // The hit keeps the swing's time; the echo only fills in its health.
    EXPECT_EQ(hit.At, ms(12000)) << c.name;
    EXPECT_EQ(hit.SpellID, 6603) << c.name;
    EXPECT_DOUBLE_EQ(hit.Health, c.want) << c.name;
  }
}

TEST(FightTimeline, PetMeleeEchoFillsThePetsHit) {
  Duel d;
  d.log.spellDamage(0, d.me, d.them, 133, "Fireball", 100);
  d.log.swing(1000, d.pet, d.me, 90);
  // Both swings share time, target and side, so amount and source pair each echo with its swing,
  // and the Pet flag must match too.
  d.log.swing(1000, d.them, d.me, 200);
  d.me.hp = 2910;
  d.log.landed(1010, d.pet, d.me, 90);
  d.me.hp = 2710;
  d.log.landed(1015, d.them, d.me, 200);
  auto f = d.build();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Events.size(), 3u);
  EXPECT_TRUE(f->Events[1].Pet);
  EXPECT_DOUBLE_EQ(f->Events[1].Health, 97);
  EXPECT_FALSE(f->Events[2].Pet);
  // 2710 of 3000 is 90.33, kept to one decimal.
  EXPECT_DOUBLE_EQ(f->Events[2].Health, 90.3);
}

}  // namespace
}  // namespace ostrel::combatlog
