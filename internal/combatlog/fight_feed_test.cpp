/*
 * Scripts small duels as log lines, builds each into a Fight and checks the fields that the
 * per-line rules fill. Most tests go through duel(), which opens every log with the pet's summon
 * and a blow at 0 ms, so a case lists only the lines that matter and its times are offsets from
 * that blow. Tests about stealth openers or about time before the first blow fill a Duel
 * themselves, since the fixed blow would spoil them. The result is an optional, so each test
 * asserts it before reading it.
 */
#include <functional>

#include <gtest/gtest.h>

#include "internal/combatlog/fight_testing.h"

namespace ostrel::combatlog {
namespace {

using namespace fighttest;

// A duel whose first blow is my Fireball at 0 ms; the case adds the rest.
std::optional<Fight> duel(const std::function<void(Duel&)>& add, int64_t endMs = 30000) {
  // endMs is where whatever is still open gets its end, so cases that leave a cast or a control
  // running expect 30000.
  Duel d;
  d.endMs = endMs;
  d.log.summon(-100000, d.them, d.pet, 883, "Call Pet");  // how the log tells the pet's owner
  // This blow sets the start of the fight proper. A case line with a negative time therefore goes
  // through the pre-fight path, where cast starts, heals and controls are not recorded.
  d.log.spellDamage(0, d.me, d.them, 133, "Fireball", 100);
  add(d);
  return d.build();
}

// One expected entry of Me.Casts, with times in milliseconds from the duel's start. An entry that
// is neither done nor interrupted was cut short by another line or was still open at the end.
struct CastWant {
  int64_t start, end;
  const char* spell;
  bool done, interrupted;
};

// Walks one open cast through each way it can close: its own success, another spell's success, a
// new start, an interrupt, a failure of the same spell and the end of the fight.
TEST(FightFeed, CastLifecycle) {
  struct Case {
    const char* name;
    std::function<void(Duel&)> add;
    std::vector<CastWant> want;
    // Counts failed lines, not failed casts: a failure of another spell raises it too, although
    // the open cast goes on.
    int failed = 0;
  };
  const Case cases[] = {
      {"start then success of the same spell",
       [](Duel& d) {
         d.log.cast(1000, "SPELL_CAST_START", d.me, 133, "Fireball");
         d.log.cast(3500, "SPELL_CAST_SUCCESS", d.me, 133, "Fireball");
       },
       {{1000, 3500, "Fireball", true, false}}},
      {"start then success of another spell",
       [](Duel& d) {
         d.log.cast(1000, "SPELL_CAST_START", d.me, 133, "Fireball");
         d.log.cast(2000, "SPELL_CAST_SUCCESS", d.me, 122, "Frost Nova");
       },
       {{1000, 2000, "Fireball", false, false}}},
      {"two starts in a row; the second still open at the end",
       [](Duel& d) {
         d.log.cast(1000, "SPELL_CAST_START", d.me, 133, "Fireball");
         // The second start closes the first cast at 2000 without Done, then runs on to endMs
         // itself.
         d.log.cast(2000, "SPELL_CAST_START", d.me, 116, "Frostbolt");
       },
       {{1000, 2000, "Fireball", false, false}, {2000, 30000, "Frostbolt", false, false}}},
      {"interrupted by the opponent",
       [](Duel& d) {
         d.log.cast(1000, "SPELL_CAST_START", d.me, 133, "Fireball");
         // Kick (1766) is the interrupting spell and Fireball (133) the one it stopped. The open
         // cast takes its end from this line, and no name comparison is made.
         d.log.onSpell(1500, "SPELL_INTERRUPT", d.them, d.me, 1766, "Kick", 133, "Fireball");
       },
       {{1000, 1500, "Fireball", false, true}}},
      {"failed, same spell",
       [](Duel& d) {
         d.log.cast(1000, "SPELL_CAST_START", d.me, 133, "Fireball");
         d.log.cast(1200, "SPELL_CAST_FAILED", d.me, 133, "Fireball");
       },
       {{1000, 1200, "Fireball", false, false}},
       1},
      {"failed, another spell: the cast stays open",
       [](Duel& d) {
         d.log.cast(1000, "SPELL_CAST_START", d.me, 133, "Fireball");
         // The open cast is Fireball, so this line only raises Failed and the end stays at 30000.
         d.log.cast(1200, "SPELL_CAST_FAILED", d.me, 122, "Frost Nova");
       },
       {{1000, 30000, "Fireball", false, false}},
       1},
      {"a start before the first blow is no cast",
       [](Duel& d) { d.log.cast(-1000, "SPELL_CAST_START", d.me, 133, "Fireball"); },
       {}},
  };
  for (const Case& c : cases) {
    auto f = duel(c.add);
    ASSERT_TRUE(f) << c.name;
    // Asserted rather than expected, because the loop below indexes Casts by the wanted count.
    ASSERT_EQ(f->Me.Casts.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); i++) {
      const Cast& got = f->Me.Casts[i];
      const CastWant& w = c.want[i];
      EXPECT_EQ(got.Start, ms(w.start)) << c.name;
      EXPECT_EQ(got.End, ms(w.end)) << c.name;
      EXPECT_EQ(got.Spell, w.spell) << c.name;
      EXPECT_EQ(got.Done, w.done) << c.name;
      EXPECT_EQ(got.Interrupted, w.interrupted) << c.name;
    }
    EXPECT_EQ(f->Me.Failed, c.failed) << c.name;
  }
}

// An interrupt is recorded whether or not a cast was open, and a pet's interrupt belongs to its
// owner. Cast entries are stricter: only the duellist's own start opens one.
TEST(FightFeed, InterruptsOfPetsAndWithoutCasts) {
  auto f = duel([](Duel& d) {
    d.log.onSpell(1000, "SPELL_INTERRUPT", d.them, d.me, 1766, "Kick", 133,
                  "Fireball");                                       // nothing open
    // Must not show up in Them.Casts, although the pet's source resolves to that side.
    d.log.cast(2000, "SPELL_CAST_START", d.pet, 6358, "Seduction");  // a pet's start
    d.log.onSpell(2500, "SPELL_INTERRUPT", d.pet, d.me, 19647, "Spell Lock", 116, "Frostbolt");
  });
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Me.Casts.empty());
  EXPECT_TRUE(f->Them.Casts.empty());
  // Both count: the Kick with nothing open and the pet's Spell Lock.
  ASSERT_EQ(f->Them.Interrupts.size(), 2u);
  EXPECT_EQ(f->Them.Interrupts[0].Spell, "Kick");
  EXPECT_EQ(f->Them.Interrupts[0].Interrupted, "Fireball");
  EXPECT_EQ(f->Them.Interrupts[1].At, ms(2500));
  EXPECT_EQ(f->Them.Interrupts[1].Spell, "Spell Lock");
}

// Lines added after a control at 1000 ms, and how its span must end. An empty freedBy or brokenBy
// means that the field must stay empty, not that it goes unchecked.
struct EndCase {
  const char* name;
  std::function<void(Duel&)> add;
  const char* ended;
  int64_t end;
  const char* freedBy = "";
  const char* brokenBy = "";
};

// Pins the order of the end words, broken before freed before expired, and the edge of the freedom
// window. The cases share one span, so only the lines after it decide the outcome.
TEST(FightFeed, ControlEndWords) {
  // Hammer of Justice on me at 1 s.
  const EndCase cases[] = {
      {"removed",
       [](Duel& d) {
         d.log.aura(4000, "SPELL_AURA_REMOVED", d.them, d.me, 853, "Hammer of Justice");
       },
       "expired", 4000},
      {"freed 0.4 s after Will of the Forsaken",
       [](Duel& d) {
         d.log.cast(3600, "SPELL_CAST_SUCCESS", d.me, 7744, "Will of the Forsaken");
         d.log.aura(4000, "SPELL_AURA_REMOVED", d.them, d.me, 853, "Hammer of Justice");
       },
       "freed", 4000, "Will of the Forsaken"},
      {"freed exactly 0.5 s after",
       [](Duel& d) {
         // 4000 - 3500 is exactly 500 ms, and the limit is inclusive.
         d.log.cast(3500, "SPELL_CAST_SUCCESS", d.me, 7744, "Will of the Forsaken");
         d.log.aura(4000, "SPELL_AURA_REMOVED", d.them, d.me, 853, "Hammer of Justice");
       },
       "freed", 4000, "Will of the Forsaken"},
      {"0.6 s after the freedom effect: expired",
       [](Duel& d) {
         // 600 ms is past the limit, so FreedBy must stay empty as well.
         d.log.cast(3400, "SPELL_CAST_SUCCESS", d.me, 7744, "Will of the Forsaken");
         d.log.aura(4000, "SPELL_AURA_REMOVED", d.them, d.me, 853, "Hammer of Justice");
       },
       "expired", 4000},
      {"a freedom effect of the other side frees nothing",
       [](Duel& d) {
         // The last freedom effect is kept per side, so a cast by them cannot explain the end of a
         // control on me.
         d.log.cast(3900, "SPELL_CAST_SUCCESS", d.them, 1044, "Blessing of Freedom");
         d.log.aura(4000, "SPELL_AURA_REMOVED", d.them, d.me, 853, "Hammer of Justice");
       },
       "expired", 4000},
      {"broken by a pet's melee, then removed",
       [](Duel& d) {
         // The break at 2000 only marks the span; the removal at 2100 gives it its end. The pet is
         // the breaker on the line, yet Breaker must name its owner.
         d.log.aura(2000, "SPELL_AURA_BROKEN", d.pet, d.me, 853, "Hammer of Justice");
         d.log.aura(2100, "SPELL_AURA_REMOVED", d.them, d.me, 853, "Hammer of Justice");
       },
       "broken", 2100, "", "Melee"},
      {"broken by a spell, then removed even right after a freedom effect",
       [](Duel& d) {
         d.log.brokenBySpell(2000, d.them, d.me, 853, "Hammer of Justice", 133, "Fireball");
         // Only 50 ms before the removal, so it would count as freed if the broken mark were not
         // tested first.
         d.log.cast(2050, "SPELL_CAST_SUCCESS", d.me, 7744, "Will of the Forsaken");
         d.log.aura(2100, "SPELL_AURA_REMOVED", d.them, d.me, 853, "Hammer of Justice");
       },
       "broken", 2100, "", "Fireball"},
      {"broken and never removed",
       [](Duel& d) {
         // With no removal the span stays open to the end, but it still names the spell that broke
         // it.
         d.log.brokenBySpell(2000, d.them, d.me, 853, "Hammer of Justice", 133, "Fireball");
       },
       "fight end", 30000, "", "Fireball"},
      {"dispelled by an ally",
       [](Duel& d) {
         // The dispeller is neither duellist, which does not matter: only the target has to be a
         // side. The removal at the same millisecond must not turn "dispelled" into "expired".
         d.log.onSpell(2500, "SPELL_DISPEL", d.other, d.me, 527, "Dispel Magic", 853,
                       "Hammer of Justice");
         d.log.aura(2500, "SPELL_AURA_REMOVED", d.them, d.me, 853, "Hammer of Justice");
       },
       "dispelled", 2500},
      {"still on at the end", [](Duel&) {}, "fight end", 30000},
  };
  for (const EndCase& c : cases) {
    auto f = duel([&](Duel& d) {
      d.log.aura(1000, "SPELL_AURA_APPLIED", d.them, d.me, 853, "Hammer of Justice");
      c.add(d);
    });
    ASSERT_TRUE(f) << c.name;
    ASSERT_EQ(f->Me.CC.size(), 1u) << c.name;
    const CCSpan& s = f->Me.CC[0];
    EXPECT_EQ(s.Ended, c.ended) << c.name;
    EXPECT_EQ(s.Start, ms(1000)) << c.name;
    EXPECT_EQ(s.End, ms(c.end)) << c.name;
    EXPECT_EQ(s.FreedBy, c.freedBy) << c.name;
    EXPECT_EQ(s.BrokenBy, c.brokenBy) << c.name;
    // Whenever something broke the control the breaker is their side, pet included; otherwise the
    // field must be empty.
    EXPECT_EQ(s.Breaker, std::string_view(c.brokenBy).empty() ? "" : themUnit().guid) << c.name;
    EXPECT_EQ(s.By, themUnit().guid) << c.name;
    EXPECT_EQ(s.Control.Name, "Hammer of Justice") << c.name;
    EXPECT_EQ(s.Control.Kind, "stun") << c.name;
    // The control's timeline event carries the same end.
    const Event* ev = nullptr;
    // Each case holds a single control, so the last match is the only one.
    for (const Event& e : f->Events) {
      if (e.Kind == "control") ev = &e;
    }
    ASSERT_NE(ev, nullptr) << c.name;
    EXPECT_FALSE(ev->Mine);
    EXPECT_EQ(ev->At, ms(1000));
    EXPECT_EQ(ev->SpellID, 853);
    EXPECT_EQ(ev->End, ms(c.end)) << c.name;
    EXPECT_EQ(ev->Note, c.ended) << c.name;
    EXPECT_EQ(ev->Other, c.brokenBy) << c.name;
    // A span covers its start but not its end: for 1000 to 4000, the instant 1000 is controlled
    // and 4000 is not.
    EXPECT_TRUE(f->Me.ControlledAt(ms(1000))) << c.name;
    EXPECT_FALSE(f->Me.ControlledAt(ms(c.end))) << c.name;
  }
}

// A refresh splits a control in two: Fear from 1000 to 3000 and again from 3000 to 7000. The first
// part ends as "expired", just as a real removal would.
TEST(FightFeed, ControlReappliedWhileOpen) {
  auto f = duel([](Duel& d) {
    d.log.aura(1000, "SPELL_AURA_APPLIED", d.them, d.me, 5782, "Fear");
    d.log.aura(3000, "SPELL_AURA_REFRESH", d.them, d.me, 5782, "Fear");
    d.log.aura(7000, "SPELL_AURA_REMOVED", d.them, d.me, 5782, "Fear");
    // A control by a stranger opens a span without an event or a first action; one on oneself too.
    d.log.aura(9000, "SPELL_AURA_APPLIED", d.other, d.them, 118, "Polymorph");
    // Source and target are the same duellist, so a span opens, but there is neither a timeline
    // event nor an action.
    d.log.aura(9500, "SPELL_AURA_APPLIED", d.them, d.them, 2637, "Hibernate");
  });
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Me.CC.size(), 2u);
  EXPECT_EQ(f->Me.CC[0].Ended, "expired");
  EXPECT_EQ(f->Me.CC[0].End, ms(3000));
  EXPECT_EQ(f->Me.CC[1].Start, ms(3000));
  EXPECT_EQ(f->Me.CC[1].End, ms(7000));
  EXPECT_EQ(f->Me.CC[1].Ended, "expired");
  ASSERT_EQ(f->Them.CC.size(), 2u);
  // The span names whoever cast the control, even a stranger to the duel.
  EXPECT_EQ(f->Them.CC[0].By, otherUnit().guid);
  EXPECT_EQ(f->Them.CC[0].Ended, "fight end");
  int controls = 0;
  for (const Event& e : f->Events) controls += e.Kind == "control";
  // The application and the refresh of Fear give one event each; the two controls on them give
  // none.
  EXPECT_EQ(controls, 2);
  // Fear is their first action. The blow at 0 was mine and does not count for them.
  EXPECT_EQ(f->Them.FirstAction, ms(1000));
}

// Controls on a pet are only counted, and only when the other duellist's side cast them. Controls
// by a pet are full spans credited to the owner, with the event flagged as the pet's.
TEST(FightFeed, PetControls) {
  auto f = duel([](Duel& d) {
    d.log.aura(1000, "SPELL_AURA_APPLIED", d.me, d.pet, 118, "Polymorph");
    d.log.aura(1500, "SPELL_AURA_APPLIED", d.other, d.pet, 118, "Polymorph");  // no side of mine
    d.log.aura(2000, "SPELL_AURA_APPLIED", d.pet, d.me, 6358, "Seduction");
  });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Them.PetCC, 1);
  // The Polymorph landed on the pet, so the owner must not appear controlled.
  EXPECT_TRUE(f->Them.CC.empty());
  ASSERT_EQ(f->Me.CC.size(), 1u);
  EXPECT_EQ(f->Me.CC[0].By, themUnit().guid);
  // Seduction at 2000 is the last line of the duel, so its event must close the timeline.
  const Event& ev = f->Events.back();
  EXPECT_EQ(ev.Kind, "control");
  EXPECT_TRUE(ev.Pet);
  EXPECT_FALSE(ev.Mine);
}

// Each block fills its own Duel, because duel() would add a blow by me at 0 ms and the opener
// would no longer be theirs.
TEST(FightFeed, StealthOpeners) {
  // Stealth before the first blow, never removed: the rogue's first hit is from stealth.
  {
    Duel d;
    d.log.aura(-10000, "SPELL_AURA_APPLIED", d.them, d.them, 1784, "Stealth", "BUFF");
    d.log.spellDamage(0, d.them, d.me, 1752, "Sinister Strike", 200);
    auto f = d.build();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->Them.FromStealth);
    EXPECT_EQ(f->Them.FirstAction, ms(0));
    EXPECT_FALSE(f->Them.Found);
    // Being hit is not acting, so my side has no first action at all.
    EXPECT_FALSE(f->Me.Acted);
  }
  // Its removal came before the hit.
  {
    Duel d;
    d.log.aura(-10000, "SPELL_AURA_APPLIED", d.them, d.them, 1784, "Stealth", "BUFF");
    // This line lies before the first blow, so the pre-fight path has to clear the stealth flag;
    // otherwise the hit at 0 would count as an opener.
    d.log.aura(-5000, "SPELL_AURA_REMOVED", d.them, d.them, 1784, "Stealth", "BUFF");
    d.log.spellDamage(0, d.them, d.me, 1752, "Sinister Strike", 200);
    auto f = d.build();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->Them.FromStealth);
  }
  // A Sap three seconds before the start is the first blow and opens a span; the rogue's
  // Cheap Shot then counts from stealth, since Sap does not leave it.
  {
    Duel d;
    d.log.aura(-20000, "SPELL_AURA_APPLIED", d.them, d.them, 1784, "Stealth", "BUFF");
    // The cast and its aura share one instant. The aura must open a span, so the fight has to
    // begin at -3000 and not at 0.
    d.log.cast(-3000, "SPELL_CAST_SUCCESS", d.them, 6770, "Sap", &d.me);
    d.log.aura(-3000, "SPELL_AURA_APPLIED", d.them, d.me, 6770, "Sap");
    d.log.aura(-200, "SPELL_AURA_REMOVED", d.them, d.me, 6770, "Sap");
    d.log.aura(0, "SPELL_AURA_APPLIED", d.them, d.me, 1833, "Cheap Shot");
    auto f = d.build();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->FirstBlow, ms(-3000));
    ASSERT_EQ(f->Me.CC.size(), 2u);
    EXPECT_EQ(f->Me.CC[0].Control.Name, "Sap");
    EXPECT_EQ(f->Me.CC[0].End, ms(-200));
    EXPECT_EQ(f->Me.CC[0].Ended, "expired");
    EXPECT_TRUE(f->Them.FromStealth);
    EXPECT_EQ(f->Them.FirstAction, ms(-3000));  // the Sap's cast is its first action
    ASSERT_EQ(f->Them.Auras.size(), 1u);
    EXPECT_EQ(f->Them.Auras[0].Ended, "fight end");  // still open: Sap keeps stealth
  }
  // Found: I break the rogue's stealth before it acts.
  {
    Duel d;
    d.log.aura(-10000, "SPELL_AURA_APPLIED", d.them, d.them, 1784, "Stealth", "BUFF");
    d.log.spellDamage(0, d.me, d.them, 2136, "Fire Blast", 100);
    // Comes 10 ms after my blow and before anything they do, which is what Found requires.
    d.log.brokenBySpell(10, d.me, d.them, 1784, "Stealth", 2136, "Fire Blast");
    // By now the break has cleared stealth, so the hit makes no opener.
    d.log.spellDamage(1000, d.them, d.me, 1752, "Sinister Strike", 200);
    auto f = d.build();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->Them.Found);
    EXPECT_FALSE(f->Them.FromStealth);
    ASSERT_EQ(f->Them.Auras.size(), 1u);
    EXPECT_EQ(f->Them.Auras[0].Ended, "broken");
    EXPECT_EQ(f->Them.Auras[0].End, ms(10));
  }
}

// One use of an item can write several lines, so lines of the same item within two seconds of the
// recorded use are one use. The limit itself still belongs to it: 3000 - 1000 is exactly 2 s and
// gives one.
TEST(FightFeed, BannedItemsOncePerTwoSeconds) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, const char*>> lines;  // time, event
    size_t want;
  };
  // In the second case the gap to the recorded use is 3800 - 1000 = 2800 ms. The aura line at 1300
  // was dropped and does not move the mark.
  const Case cases[] = {
      {"cast then its aura 0.3 s later",
       {{1000, "SPELL_CAST_SUCCESS"}, {1300, "SPELL_AURA_APPLIED"}},
       1},
      {"again 2.5 s later",
       {{1000, "SPELL_CAST_SUCCESS"}, {1300, "SPELL_AURA_APPLIED"}, {3800, "SPELL_CAST_SUCCESS"}},
       2},
      {"again exactly 2 s later", {{1000, "SPELL_CAST_SUCCESS"}, {3000, "SPELL_CAST_SUCCESS"}}, 1},
      {"a removal is no use", {{1000, "SPELL_AURA_REMOVED"}}, 0},
  };
  for (const Case& c : cases) {
    auto f = duel([&](Duel& d) {
      for (const auto& [t, event] : c.lines) {
        if (std::string_view(event) == "SPELL_CAST_SUCCESS") {
          d.log.cast(t, event, d.them, 7242, "Shadow Protection");
        } else {
          d.log.aura(t, event, d.them, d.them, 7242, "Shadow Protection", "BUFF");
        }
      }
    });
    ASSERT_TRUE(f) << c.name;
    ASSERT_EQ(f->Them.Banned.size(), c.want) << c.name;
    // A case that expects no use has no first entry to look at.
    if (c.want) {
      EXPECT_EQ(f->Them.Banned[0].Item, "Shadow Protection Potion") << c.name;
      EXPECT_EQ(f->Them.Banned[0].Spell, "Shadow Protection") << c.name;
      // The use keeps the time of its first line; later lines of the same use do not shift it.
      EXPECT_EQ(f->Them.Banned[0].At, ms(c.lines[0].first)) << c.name;
    }
  }
  // Another item within the two seconds is a use of its own; a pet's use counts for its owner.
  auto f = duel([](Duel& d) {
    d.log.cast(1000, "SPELL_CAST_SUCCESS", d.them, 7242, "Shadow Protection");
    // Only 500 ms after the potion, but a different item, so the time limit does not apply. The
    // source is the pet and the entry goes to its owner.
    d.log.spellDamage(1500, d.pet, d.me, 13241, "Goblin Sapper Charge", 400);
  });
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Them.Banned.size(), 2u);
  EXPECT_EQ(f->Them.Banned[1].Item, "Goblin Sapper Charge");
}

// Heals count by who receives them, whoever cast them. Absorbs and misses need the other
// duellist's side as source, so the stranger's lines test the difference.
TEST(FightFeed, HealsAbsorbsMissesAndDeath) {
  auto f = duel([](Duel& d) {
    d.log.heal(-1000, d.other, d.me, 2061, "Flash Heal",
               900);  // before the first blow: not counted
    d.log.heal(1000, d.other, d.me, 2061, "Flash Heal", 900, 300);
    d.log.heal(1500, d.me, d.me, 2061, "Flash Heal", 500, 700);  // all overheal: 0
    // An overheal of -1 takes nothing off, so the full 100 counts.
    d.log.heal(2000, d.me, d.me, 139, "Renew", 100, -1, true);
    d.log.absorbed(2500, d.them, d.me, 17, "Power Word: Shield", 55);
    // Adds to the line before under the same shield name: 55 + 45 = 100.
    d.log.absorbed(2600, d.them, d.me, 17, "Power Word: Shield", 45);
    d.log.absorbed(2700, d.other, d.me, 17, "Power Word: Shield", 1000);  // not by the other side
    d.log.swingMissed(3000, d.them, d.me, "PARRY");
    d.log.swingMissed(3100, d.pet, d.me, "DODGE");
    d.log.spellMissed(3200, d.them, d.me, 1752, "Sinister Strike", "ABSORB", 80);
    // Written raw to get a line that stops after the two units, with no miss type. It must still
    // count as a miss.
    d.log.raw(3300, "SWING_MISSED," + d.them.guid + ",\"Grub\",0x548,0x0," + d.me.guid +
                        ",\"Mira\",0x511,0x0");
    d.log.died(4000, d.me);
  });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Me.Healed, 600 + 0 + 100);
  ASSERT_EQ(f->Me.Absorbed.size(), 1u);
  EXPECT_EQ(f->Me.Absorbed.at("Power Word: Shield"), 100);
  EXPECT_EQ(f->Them.Missed, 4);
  ASSERT_EQ(f->Them.Misses.size(), 4u);
  EXPECT_EQ(f->Them.Misses[0].Type, "PARRY");
  EXPECT_EQ(f->Them.Misses[0].Spell, "Melee");
  EXPECT_EQ(f->Them.Misses[0].SpellID, 0);
  // Swings carry no school field and get 1 by default; the spell miss below takes its school from
  // the line.
  EXPECT_EQ(f->Them.Misses[0].School, 1);
  EXPECT_EQ(f->Them.Misses[1].Type, "DODGE");
  EXPECT_EQ(f->Them.Misses[2].Spell, "Sinister Strike");
  EXPECT_EQ(f->Them.Misses[2].SpellID, 1752);
  EXPECT_EQ(f->Them.Misses[2].Type, "ABSORB");
  EXPECT_EQ(f->Them.Misses[2].School, 0x10);
  EXPECT_EQ(f->Them.Misses[3].Type, "");  // nine fields: no miss type
  // A miss counts as an action. The absorbed hits at 2500 and 2600 do not, or this would be 2500.
  EXPECT_EQ(f->Them.FirstAction, ms(3000));
  EXPECT_TRUE(f->Me.Died);
  EXPECT_FALSE(f->Them.Died);
  const Event& died = f->Events.back();
  EXPECT_EQ(died.Kind, "died");
  EXPECT_TRUE(died.Mine);
  EXPECT_EQ(died.At, ms(4000));
}

// Four records with different reach: Used goes back before the fight, the timeline starts with the
// duel, and Actions and FirstAction start with the first blow.
TEST(FightFeed, UsesActionsAndFirstActions) {
  Duel d;
  d.log.cast(-130000, "SPELL_CAST_SUCCESS", d.me, 20589,
             "Escape Artist");  // beyond the blow window: still a use
  d.log.cast(-60000, "SPELL_CAST_SUCCESS", d.me, 1953, "Blink");
  d.log.cast(-30000, "SPELL_CAST_SUCCESS", d.me, 133, "Fireball");  // not tracked
  d.log.cast(-1000, "SPELL_CAST_SUCCESS", d.me, 1459, "Arcane Intellect");
  // Falls between the duel's start and the first blow, so it reaches the timeline but neither
  // Actions nor Used.
  d.log.cast(500, "SPELL_CAST_SUCCESS", d.me, 1459, "Arcane Intellect");  // before the first blow
  d.log.spellDamage(1000, d.them, d.me, 1752, "Sinister Strike", 100);
  d.log.cast(2000, "SPELL_CAST_SUCCESS", d.me, 122, "Frost Nova");
  d.log.aura(2000, "SPELL_AURA_APPLIED", d.me, d.them, 122, "Frost Nova");
  d.log.cast(3000, "SPELL_CAST_SUCCESS", d.me, 7744, "Will of the Forsaken");
  // Would be a tracked use if a duellist cast it; a pet's cast enters neither side's Used.
  d.log.cast(4000, "SPELL_CAST_SUCCESS", d.pet, 1953, "Blink");  // a pet's cast is not mine
  d.log.cast(5000, "SPELL_CAST_SUCCESS", d.them, 1856, "Vanish");
  auto f = d.build();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->FirstBlow, ms(1000));
  ASSERT_EQ(f->Me.Used.size(), 4u);
  EXPECT_EQ(f->Me.Used[0].Spell, "Escape Artist");
  EXPECT_EQ(f->Me.Used[0].At, ms(-130000));
  EXPECT_EQ(f->Me.Used[1].Spell, "Blink");
  EXPECT_EQ(f->Me.Used[1].At, ms(-60000));
  EXPECT_EQ(f->Me.Used[2].Spell, "Frost Nova");
  EXPECT_EQ(f->Me.Used[3].Spell, "Will of the Forsaken");
  ASSERT_EQ(f->Them.Used.size(), 1u);
  EXPECT_EQ(f->Them.Used[0].Spell, "Vanish");
  // 2000 appears twice because Frost Nova's cast and its aura each add an entry. The cast at 500
  // is missing, as it came before the first blow.
  EXPECT_EQ(f->Me.Actions, (std::vector<Offset>{ms(2000), ms(2000), ms(3000)}));
  EXPECT_EQ(f->Me.FirstAction, ms(2000));
  EXPECT_EQ(f->Them.FirstAction, ms(1000));
  // Casts after the start but before the first blow are on the timeline; earlier ones are not.
  ASSERT_GE(f->Events.size(), 1u);
  EXPECT_EQ(f->Events[0].Kind, "cast");
  EXPECT_EQ(f->Events[0].At, ms(500));
  EXPECT_EQ(f->Events[0].Spell, "Arcane Intellect");
  EXPECT_EQ(f->Events[0].SpellID, 1459);
  EXPECT_TRUE(f->Events[0].Mine);
}

}  // namespace
}  // namespace ostrel::combatlog
