/*
 * Checks the rebuilding of a duel from log lines and the questions asked of the finished model.
 * Most tests write lines into a Duel at millisecond offsets from its start, build a Fight from
 * them and compare the result; build("") leaves the opponent to be chosen from the damage. The
 * query and position tests fill a Side, a Fight or a sample list by hand instead, so that they can
 * probe the exact edges of the time ranges. The last tests guard ownership of strings, lines cut
 * short and numbers that don't read or overflow.
 */
#include <gtest/gtest.h>

#include "internal/combatlog/fight_internal.h"
#include "internal/combatlog/fight_testing.h"

namespace ostrel::combatlog {
namespace {

using namespace fighttest;

// Anchors on blows at the given offsets (ms); each is a hit by me on them.
struct AnchorCase {
  const char* name;
  std::vector<int64_t> blows;
  // Empty when the blows are too far from the start for a duel to be rebuilt.
  std::optional<int64_t> want;  // FirstBlow in ms, or no model
  int64_t sinceMs = INT64_MIN;
};

TEST(FightAnchor, Boundaries) {
  // The cases sit on both sides of each limit in anchor: 5 s and 30 s before the start, gaps of 4
  // s, and the 120 s reach. At -36, -33 and -29 s no blow is within 5 s, so the last is taken, and
  // the walk back then passes the 30 s limit. In the since case the blow at -20 s would be reached
  // by a 2 s gap, but it falls before -19 s and is filtered out first.
  const AnchorCase cases[] = {
      {"exchange from 3 s before the start", {-3000, -1000, 1000, 3000}, -3000},
      {"first blow at the start", {0, 2000}, 0},
      {"exactly 5 s before the start counts as the first", {-5000, 10000}, -5000},
      {"5.001 s before, with a later blow far off", {-5001, 10000}, 10000},
      {"a gap of exactly 4 s is walked back over", {-9000, -5000, -1000, 2000}, -9000},
      {"a gap of 4.001 s separates an earlier exchange", {-9001, -5000, 2000}, -5000},
      {"only 31 s before: nothing", {-31000}, std::nullopt},
      {"only 29 s before: anchors there", {-29000}, -29000},
      {"exactly 30 s before: anchors there", {-30000}, -30000},
      {"the last early blow walked back over short gaps", {-36000, -33000, -29000}, -36000},
      {"nothing before 120 s counts", {-121000}, std::nullopt},
      {"a blow before since does not count", {-20000, -18000}, -18000, -19000},
      {"no blows at all", {}, std::nullopt},
  };
  for (const AnchorCase& c : cases) {
    // A fresh log for each case, so blows of one case can't join an exchange in the next.
    Duel d;
    d.sinceMs = c.sinceMs;
    for (int64_t t : c.blows) d.log.spellDamage(t, d.me, d.them, 133, "Fireball", 100);
    // A cast by me that never counts as a blow.
    d.log.cast(-2000, "SPELL_CAST_SUCCESS", d.me, 1459, "Arcane Intellect");
    auto f = d.build();
    ASSERT_EQ(f.has_value(), c.want.has_value()) << c.name;
    // A case that expects no model has nothing more to compare.
    if (f) {
      EXPECT_EQ(f->FirstBlow, ms(*c.want)) << c.name;
    }
  }
}

// The search starts at the miss at -3 s, the earliest blow within 5 s of the start, and walks back
// 3 s to the Sap. Sprint lies only 2 s before that, so if casts were blows the result would be -8
// s.
TEST(FightAnchor, MissesAndControlsAreBlowsButCastsAreNot) {
  Duel d;
  d.log.cast(-8000, "SPELL_CAST_SUCCESS", d.them, 2983, "Sprint");
  d.log.aura(-6000, "SPELL_AURA_APPLIED", d.them, d.me, 2070, "Sap");  // a control: a blow
  d.log.swingMissed(-3000, d.them, d.me, "DODGE");
  d.log.swing(0, d.them, d.me, 200);
  auto f = d.build();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->FirstBlow, ms(-6000));
  // The Sap opened a span on me, and the earlier cast is only a use.
  ASSERT_EQ(f->Me.CC.size(), 1u);
  EXPECT_EQ(f->Me.CC[0].Start, ms(-6000));
  // Lines before the first blow still feed the tracked uses, which the cooldown question needs.
  ASSERT_EQ(f->Them.Used.size(), 1u);
  EXPECT_EQ(f->Them.Used[0].Spell, "Sprint");
  EXPECT_EQ(f->Them.Used[0].At, ms(-8000));
  // A control on a pet, a buff on oneself, a hit by a stranger: no blows.
  Duel e;
  // The three lines fail for different reasons: the target is a pet and not a player, source and
  // target are the same side, and the source is neither duellist.
  e.log.aura(-1000, "SPELL_AURA_APPLIED", e.me, e.pet, 118, "Polymorph");
  e.log.aura(-500, "SPELL_AURA_APPLIED", e.them, e.them, 118, "Polymorph");
  e.log.spellDamage(0, e.other, e.me, 133, "Fireball", 100);
  EXPECT_FALSE(e.build());
}

TEST(FightBuild, OpponentChoice) {
  // Two players hit me; the larger total is the opponent.
  {
    // 600 in two hits beats 500 in one, so the sum decides and not the largest hit or the first
    // one.
    Duel d;
    d.log.spellDamage(0, d.other, d.me, 133, "Fireball", 500);
    d.log.spellDamage(1000, d.them, d.me, 133, "Fireball", 300);
    d.log.spellDamage(2000, d.them, d.me, 133, "Fireball", 300);
    auto f = d.build("");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Them.GUID, d.them.guid);
  }
  // Equal totals: the smaller GUID.
  {
    // The other player strikes first here, which shows that a tie is not settled by line order.
    Duel d;
    d.log.spellDamage(0, d.other, d.me, 133, "Fireball", 300);
    d.log.spellDamage(1000, d.them, d.me, 133, "Fireball", 300);
    auto f = d.build("");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Them.GUID, d.them.guid);  // ...0F000001 < ...0F000002
  }
  // The pet's damage counts toward its owner; damage I deal to a pet does not.
  {
    // The pet's 400 beats the other player's 300 once it is credited to its owner.
    Duel d;
    d.log.swing(0, d.pet, d.me, 400);
    d.log.spellDamage(500, d.other, d.me, 133, "Fireball", 300);
    d.log.spellDamage(1000, d.me, d.pet, 133, "Fireball", 5000);
    auto f = d.build("");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Them.GUID, d.them.guid);
    // The counterpart: the pet deals only 200, so its owner would win only if my 5000 on the pet
    // were counted.
    Duel e;
    e.log.swing(0, e.pet, e.me, 200);
    e.log.spellDamage(500, e.other, e.me, 133, "Fireball", 300);
    e.log.spellDamage(1000, e.me, e.pet, 133, "Fireball", 5000);
    f = e.build("");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Them.GUID, e.other.guid);
  }
  // The first candidate has no first blow within reach: the next is taken.
  {
    // The hit at -60 s is within the 120 s reach and gives the largest total, but it is more than
    // 30 s before the start, so that player has no first blow.
    Duel d;
    d.log.spellDamage(-60000, d.other, d.me, 133, "Fireball", 9000);
    d.log.spellDamage(1000, d.them, d.me, 133, "Fireball", 100);
    auto f = d.build("");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Them.GUID, d.them.guid);
  }
  // Nobody to fight, or the opponent is me.
  {
    Duel d;
    d.log.spellDamage(0, d.me, d.me, 133, "Fireball", 100);
    EXPECT_FALSE(d.build(""));
    // Naming me outright is refused before a first blow is looked for.
    EXPECT_FALSE(d.build(d.me.guid));
  }
}

TEST(FightBuild, PetCreditAndOwnersFromAllLines) {
  Duel d;
  // An imp known only from a summon line that comes after its first hit.
  Unit imp{"Creature-0-4701-0-1-416-0200000001", "Imp", "0x1148"};
  d.log.spellDamage(1000, imp, d.me, 3110, "Firebolt", 120, HitOpt{.school = "0x4"});
  d.log.swing(2000, d.pet, d.me, 90);  // owner named in the advanced block
  d.log.summon(3000, d.them, imp);
  // My own hit must not show up among the two hits expected on their side.
  d.log.swing(4000, d.me, d.them, 150);
  auto f = d.build();
  ASSERT_TRUE(f);
  // The imp's hit is already the first blow, although its owner is named 2 s later in the log.
  EXPECT_EQ(f->FirstBlow, ms(1000));
  ASSERT_EQ(f->Them.Hits.size(), 2u);
  EXPECT_EQ(f->Them.Hits[0].Spell, "Firebolt");
  EXPECT_EQ(f->Them.Hits[0].School, 4);
  EXPECT_EQ(f->Them.Hits[1].Spell, "Melee");
  // 120 from the imp and 90 from the other pet.
  EXPECT_EQ(f->Me.Taken, 210);
  EXPECT_EQ(f->Them.FirstHit, ms(1000));
  ASSERT_GE(f->Events.size(), 2u);
  // Pet tells that the imp struck, while Mine follows its owner, who is the opponent.
  EXPECT_TRUE(f->Events[0].Pet);
  EXPECT_FALSE(f->Events[0].Mine);
}

TEST(FightBuild, ControlAloneGivesAModelNothingGivesNone) {
  Duel d;
  // A control on me fills my CC list, which is enough for the builder not to count as empty,
  // although nobody was hit.
  d.log.aura(1000, "SPELL_AURA_APPLIED", d.them, d.me, 5782, "Fear");
  auto f = d.build();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Me.HitAny);
  EXPECT_FALSE(f->Them.HitAny);
  ASSERT_EQ(f->Me.CC.size(), 1u);
  EXPECT_EQ(f->Me.CC[0].Ended, "fight end");
  // No removal line follows, so the span is closed at the end of the fight, 30 s here.
  EXPECT_EQ(f->Me.CC[0].End, ms(30000));
  // Only misses: a first blow, yet neither hit nor control, so no model.
  Duel e;
  // Misses pass the search for a first blow, so it is the later check for an empty builder that
  // refuses this duel.
  e.log.swingMissed(1000, e.them, e.me, "DODGE");
  e.log.spellMissed(2000, e.me, e.them, 133, "Fireball", "RESIST");
  EXPECT_FALSE(e.build());
  Duel empty;
  EXPECT_FALSE(empty.build());
}

// A control applied or a cast begun in the 2 s after the end, still open at the finish, ends
// where it began: no negative spans, and nothing else of the model changes.
TEST(FightBuild, SpansOpenedInTheGraceEndAtTheirStart) {
  Duel d;
  // Lines are kept up to 12 s, so the control at 11 s and the cast at 11.5 s are read although the
  // duel has ended.
  d.endMs = 10000;
  d.log.spellDamage(0, d.me, d.them, 133, "Fireball", 300);
  d.log.aura(9000, "SPELL_AURA_APPLIED", d.them, d.me, 5782, "Fear");
  d.log.aura(11000, "SPELL_AURA_APPLIED", d.me, d.them, 118, "Polymorph");
  d.log.cast(11500, "SPELL_CAST_START", d.them, 116, "Frostbolt");
  d.log.cast(9500, "SPELL_CAST_START", d.me, 133, "Fireball");
  auto f = d.build();
  ASSERT_TRUE(f);
  // The late control and cast don't lengthen the fight; a late hit does, as
  // FinishLengthSeenAndDealt shows.
  EXPECT_EQ(f->Length, ms(10000));
  ASSERT_EQ(f->Me.CC.size(), 1u);  // before the end: closed at the end
  EXPECT_EQ(f->Me.CC[0].End, ms(10000));
  ASSERT_EQ(f->Them.CC.size(), 1u);
  EXPECT_EQ(f->Them.CC[0].Start, ms(11000));
  EXPECT_EQ(f->Them.CC[0].End, ms(11000));
  EXPECT_EQ(f->Them.CC[0].Length(), 0ns);
  EXPECT_EQ(f->Them.CC[0].Ended, "fight end");
  // With no length, the span covers not even its own start.
  EXPECT_FALSE(f->Them.ControlledAt(ms(11000)));
  ASSERT_EQ(f->Them.Casts.size(), 1u);
  EXPECT_EQ(f->Them.Casts[0].Start, ms(11500));
  EXPECT_EQ(f->Them.Casts[0].End, ms(11500));
  ASSERT_EQ(f->Me.Casts.size(), 1u);
  EXPECT_EQ(f->Me.Casts[0].End, ms(10000));
  // The control's timeline entry keeps its place and ends with its span.
  int controls = 0;
  for (const Event& e : f->Events) {
    // Keeps only my Polymorph; the Fear is also a control event, but it is the opponent's.
    if (e.Kind != "control" || !e.Mine) continue;
    controls++;
    EXPECT_EQ(e.At, ms(11000));
    EXPECT_EQ(e.End, ms(11000));
    EXPECT_EQ(e.Note, "fight end");
  }
  EXPECT_EQ(controls, 1);
}

TEST(FightBuild, FinishLengthSeenAndDealt) {
  Duel d;
  d.endMs = 10000;
  // The earliest line in the log. It is no blow, but it sets how far back the log reaches, 50 s.
  d.log.cast(-50000, "SPELL_CAST_SUCCESS", d.them, 1459, "Arcane Intellect");
  d.log.spellDamage(0, d.me, d.them, 133, "Fireball", 300);
  d.log.spellDamage(1000, d.me, d.them, 116, "Frostbolt", 300, HitOpt{.crit = true});
  d.log.spellDamage(2000, d.me, d.them, 2136, "Fire Blast", 200);
  // The overkill is taken off, so this hit adds 60 and not 100.
  d.log.spellDamage(3000, d.me, d.them, 2136, "Fire Blast", 100, HitOpt{.overkill = 40});
  d.log.spellDamage(11500, d.me, d.them, 133, "Fireball", 50);  // within end + 2 s
  d.log.spellDamage(12001, d.me, d.them, 133, "Fireball", 70);  // after end + 2 s: dropped
  auto f = d.build();
  ASSERT_TRUE(f);
  // The hit at 11.5 s is the last blow and moves the end past the 10 s asked for.
  EXPECT_EQ(f->Length, ms(11500));
  EXPECT_EQ(f->Seen, ms(50000));
  ASSERT_EQ(f->Me.Dealt.size(), 3u);
  EXPECT_EQ(f->Me.Dealt[0].Spell, "Fireball");
  // 300 and the late 50; the 70 after the grace is gone.
  EXPECT_EQ(f->Me.Dealt[0].Damage, 350);
  EXPECT_EQ(f->Me.Dealt[0].Hits, 2);
  EXPECT_EQ(f->Me.Dealt[1].Spell, "Frostbolt");
  EXPECT_EQ(f->Me.Dealt[1].Crits, 1);
  EXPECT_EQ(f->Me.Dealt[2].Spell, "Fire Blast");  // 200 + 100 less 40 overkill
  EXPECT_EQ(f->Me.Dealt[2].Damage, 260);
  EXPECT_EQ(f->Me.Dealt[2].Hits, 2);
  // 350 + 300 + 260, the same sum that the other side took.
  EXPECT_EQ(f->Me.DamageDealt(), 910);
  EXPECT_EQ(f->Them.Taken, 910);
  // The hits at 1 s and 2 s, 300 + 200. The one at 3 s is left out because the end of the range is
  // excluded.
  EXPECT_EQ(f->Me.DealtBetween(ms(1000), ms(3000)), 500);

  // Equal damage: by name.
  Duel e;
  e.log.spellDamage(0, e.me, e.them, 2136, "Fire Blast", 100);
  // Dealt second but first in the list, so the name and not the line order settles equal damage.
  e.log.spellDamage(500, e.me, e.them, 133, "Arcane Shot", 100);
  f = e.build();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Me.Dealt.size(), 2u);
  EXPECT_EQ(f->Me.Dealt[0].Spell, "Arcane Shot");
  // The first line lies at the start itself, so nothing before it is known.
  EXPECT_EQ(f->Seen, ms(0));
}

TEST(FightBuild, SpanIsAtLeastOneSecond) {
  Fight f;
  f.FirstBlow = ms(4000);
  // The length is equal to the first blow, then half a second more; both would give less than the
  // minimum.
  f.Length = ms(4000);
  EXPECT_EQ(f.Span(), 1s);
  f.Length = ms(4500);
  EXPECT_EQ(f.Span(), 1s);
  f.Length = ms(9000);
  EXPECT_EQ(f.Span(), 5s);
}

TEST(FightBuild, OpenAurasAreCappedAtTheEnd) {
  Duel d;
  d.endMs = 30000;
  // Blessing of Freedom (1044) lasts at most 10 s; Bear Form (5487) has no limit; an aura not in
  // the table has none either.
  d.log.aura(5000, "SPELL_AURA_APPLIED", d.them, d.them, 1044, "Blessing of Freedom", "BUFF");
  d.log.aura(5000, "SPELL_AURA_APPLIED", d.them, d.them, 5487, "Bear Form", "BUFF");
  d.log.aura(28000, "SPELL_AURA_APPLIED", d.them, d.them, 1044000, "Renew", "BUFF");
  // The auras are no blows, so without this hit there would be no model to look at.
  d.log.spellDamage(1000, d.me, d.them, 133, "Fireball", 100);
  auto f = d.build();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Them.Auras.size(), 3u);
  // Begun at 5 s plus the 10 s limit, well before the end at 30 s.
  EXPECT_EQ(f->Them.Auras[0].End, ms(15000));
  EXPECT_EQ(f->Them.Auras[0].Ended, "inferred");
  EXPECT_EQ(f->Them.Auras[1].End, ms(30000));
  EXPECT_EQ(f->Them.Auras[1].Ended, "fight end");
  EXPECT_EQ(f->Them.Auras[2].End, ms(30000));
  EXPECT_EQ(f->Them.Auras[2].Ended, "fight end");
  // An aura without a known duration limit still gets its kind.
  EXPECT_EQ(f->Them.Auras[2].Kind, "hot");
}

CCSpan span(int64_t spell, int64_t from, int64_t to) {
  CCSpan c;
  c.SpellID = spell;
  // The spell must be in the controls table, because the result is used without a check.
  c.Control = *ControlBySpell(spell);
  c.Start = ms(from);
  c.End = ms(to);
  return c;
}

// Sets just the fields that AuraAt compares.
AuraSpan aura(const char* name, int64_t from, int64_t to) {
  AuraSpan a;
  a.Name = name;
  a.Start = ms(from);
  a.End = ms(to);
  return a;
}

TEST(FightSide, Queries) {
  Side s;
  s.Health = {{ms(1000), 80}, {ms(2000), 50}};
  EXPECT_EQ(s.HealthAt(ms(500)), 100);
  EXPECT_EQ(s.HealthAt(ms(1000)), 80);
  // A point holds until the next one, so 80 still stands 1 ms before the change to 50.
  EXPECT_EQ(s.HealthAt(ms(1999)), 80);
  EXPECT_EQ(s.HealthAt(ms(5000)), 50);
  EXPECT_EQ(s.StartHealth(ms(1000)), 100);
  // One millisecond after the point it counts as earlier, so StartHealth now sees it.
  EXPECT_EQ(s.StartHealth(ms(1001)), 80);

  // The first control is not a root and the second is, so they separate the two halves of the test
  // in ControlledAt.
  s.CC = {span(853, 1000, 4000), span(122, 5000, 9000)};
  EXPECT_TRUE(s.ControlledAt(ms(1000)));
  EXPECT_TRUE(s.ControlledAt(ms(3999)));
  EXPECT_FALSE(s.ControlledAt(ms(4000)));
  EXPECT_FALSE(s.ControlledAt(ms(6000)));  // a root never counts

  s.Used = {{ms(-20000), "Blink"}, {ms(3000), "Blink"}};
  ASSERT_TRUE(s.UsedSpell("Blink", ms(0)));
  EXPECT_EQ(s.UsedSpell("Blink", ms(0))->At, ms(3000));
  // Both uses qualify from -30 s, and the one listed first is returned.
  EXPECT_EQ(s.UsedSpell("Blink", ms(-30000))->At, ms(-20000));
  EXPECT_EQ(s.UsedSpell("Blink", ms(3001)), nullptr);
  EXPECT_EQ(s.UsedSpell("Sprint", ms(-30000)), nullptr);

  struct ReadyCase {
    const char* spell;
    int64_t cooldown, at, seen;
    Readiness want;
  };
  // The Blink rows use the uses at -20 s and 3 s set above. At 2999 ms the use at 3 s is still to
  // come, so the earlier one, 22.999 s ago, is what blocks. Sprint was never used, so its rows
  // depend on the reach of the log alone: 10 + 15 s is short of 30 s, 10 + 20 s just meets it.
  const ReadyCase ready[] = {
      {"Blink", 30000, 0, 0, Readiness::OnCooldown},  // used 20 s before
      {"Blink", 20000, 0, 0,
       Readiness::Maybe},  // 20 s ago is past the cooldown; the log doesn't reach
      {"Blink", 20000, 0, 20000, Readiness::Ready},
      {"Blink", 30000, 3000, 0, Readiness::OnCooldown},  // used at that very offset
      {"Blink", 30000, 2999, 0, Readiness::OnCooldown},  // the use at -20 s
      {"Sprint", 30000, 10000, 15000, Readiness::Maybe},
      {"Sprint", 30000, 10000, 25000, Readiness::Ready},
      {"Sprint", 30000, 10000, 20000, Readiness::Ready},  // exactly the cooldown
  };
  for (const ReadyCase& c : ready) {
    EXPECT_EQ(s.Ready(c.spell, ms(c.cooldown), ms(c.at), ms(c.seen)), c.want)
        << c.spell << " " << c.cooldown << " " << c.at << " " << c.seen;
  }

  // The spans overlap from 1.5 s to 2 s. At 2 s both cover the offset and the first listed wins; 1
  // ms later only the second is left.
  s.Auras = {aura("Evasion", 1000, 2000), aura("Evasion", 1500, 6000)};
  EXPECT_EQ(s.AuraAt("Evasion", ms(2000)), &s.Auras[0]);
  EXPECT_EQ(s.AuraAt("Evasion", ms(2001)), &s.Auras[1]);
  EXPECT_EQ(s.AuraAt("Evasion", ms(999)), nullptr);
  EXPECT_EQ(s.AuraAt("Sprint", ms(1500)), nullptr);
  EXPECT_EQ(span(853, 1000, 3500).Length(), ms(2500));
}

TEST(FightPositions, PositionAtAndNearest) {
  // The samples are 1.5 s apart, close enough to interpolate, so the result carries the asked
  // offset and not a sample's.
  const std::vector<Position> two{{ms(1000), 0, 0}, {ms(2500), 30, 60}};
  auto p = detail::positionAt(two, ms(2000));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->At, ms(2000));
  EXPECT_DOUBLE_EQ(p->X, 20);
  EXPECT_DOUBLE_EQ(p->Y, 40);

  // These are 3 s apart, too far to interpolate, so positionAt can only return a sample that lies
  // within 500 ms.
  const std::vector<Position> far{{ms(1000), 1, 1}, {ms(4000), 4, 4}};
  struct Case {
    int64_t at;
    std::optional<int64_t> want;  // the sample's offset
  };
  // Each limit is tried at exactly 500 ms and at 501 ms, before the first sample, between the two
  // and after the last. At 2.5 s both samples are 1.5 s away, and so neither is used.
  const Case cases[] = {
      {3800, 4000},         {2500, std::nullopt}, {1400, 1000},        {1500, 1000},
      {1501, std::nullopt}, {500, 1000},          {499, std::nullopt}, {4000, 4000},
      {4500, 4000},         {4501, std::nullopt}, {3500, 4000},  // 2.5 s after the earlier sample,
                                                                 // 0.5 s before the later
  };
  for (const Case& c : cases) {
    auto got = detail::positionAt(far, ms(c.at));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.at;
    if (got) {
      EXPECT_EQ(got->At, ms(*c.want)) << c.at;
    }
  }
  EXPECT_FALSE(detail::positionAt({}, ms(0)));

  // nearest: within 2 s, the earlier one on a tie.
  EXPECT_EQ(detail::nearest(far, ms(2500))->At, ms(1000));
  EXPECT_EQ(detail::nearest(far, ms(2501))->At, ms(4000));
  EXPECT_EQ(detail::nearest(far, ms(6000))->At, ms(4000));
  // 2.001 s from the closest sample, as is the next check on the other end.
  EXPECT_FALSE(detail::nearest(far, ms(6001)));
  EXPECT_FALSE(detail::nearest(far, ms(-1001)));
}

TEST(FightPositions, Distances) {
  Side a, b;
  a.Positions = {{ms(0), 0, 0}, {ms(1000), 10, 0}};
  b.Positions = {{ms(0), 0, 40}, {ms(1000), 0, 30}};
  // Halfway between the samples the sides stand at (5, 0) and (0, 35).
  auto d = PairedDistance(a, b, ms(500));
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(*d, std::hypot(5.0, 35.0));
  d = Distance(a, b, ms(1000));
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(*d, std::hypot(10.0, 30.0));
  // A side without samples gives no distance, not a distance of zero.
  EXPECT_FALSE(Distance(a, Side{}, ms(0)));
  // The last samples are 4 s old, beyond the 500 ms allowed when none follows.
  EXPECT_FALSE(PairedDistance(a, b, ms(5000)));
  // Large coordinates do not overflow.
  a.Positions = {{ms(0), 1e200, 0}};
  // Squaring 1e200 would exceed the range of a double, so a plain square root of squares would
  // give infinity.
  b.Positions = {{ms(0), -1e200, 0}};
  EXPECT_DOUBLE_EQ(*Distance(a, b, ms(0)), 2e200);
}

TEST(FightBuild, ModelOwnsItsStrings) {
  // Declared outside the block, so that the model is read after the log and its copy are gone.
  std::optional<Fight> f;
  {
    Duel d;
    d.log.aura(-1000, "SPELL_AURA_APPLIED", d.them, d.them, 1784, "Stealth", "BUFF");
    d.log.spellDamage(0, d.them, d.me, 53, "Backstab", 700);
    d.log.aura(500, "SPELL_AURA_APPLIED", d.them, d.me, 1833, "Cheap Shot");
    std::vector<std::string> copy = d.log.lines;
    f = BuildFight(std::span<const std::string>(copy), d.me.guid, "", duelgen::at(0),
                   duelgen::at(30000), Time{});
    // Overwrites the text that was read, so a view left in the model would show x's and fail the
    // comparisons below.
    for (std::string& s : copy) s.assign(s.size(), 'x');
  }
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Them.GUID, themUnit().guid);
  EXPECT_EQ(f->Them.Hits[0].Spell, "Backstab");
  EXPECT_EQ(f->Me.CC[0].By, themUnit().guid);
  // The control's name comes from the controls table, so it does not depend on the log lines.
  EXPECT_EQ(f->Me.CC[0].Control.Name, "Cheap Shot");
  EXPECT_EQ(f->Them.Auras[0].Name, "Stealth");
}

TEST(FightBuild, TruncatedLinesNeverCrash) {
  // The log mixes many kinds of event, so that cutting the lines reaches the field reads of many
  // handlers.
  Duel d;
  d.log.aura(-2000, "SPELL_AURA_APPLIED", d.them, d.them, 1784, "Stealth", "BUFF");
  d.log.cast(-100, "SPELL_CAST_START", d.me, 133, "Fireball");
  d.log.spellDamage(0, d.them, d.me, 53, "Backstab", 700, HitOpt{.crit = true});
  d.log.swing(100, d.pet, d.me, 90);
  d.log.landed(120, d.pet, d.me, 90);
  d.log.aura(500, "SPELL_AURA_APPLIED", d.them, d.me, 1833, "Cheap Shot");
  d.log.brokenBySpell(700, d.them, d.me, 1833, "Cheap Shot", 53, "Backstab");
  d.log.aura(800, "SPELL_AURA_REMOVED", d.them, d.me, 1833, "Cheap Shot");
  d.log.onSpell(900, "SPELL_INTERRUPT", d.them, d.me, 1766, "Kick", 133, "Fireball");
  d.log.onSpell(1000, "SPELL_DISPEL", d.me, d.them, 527, "Dispel Magic", 1044,
                "Blessing of Freedom");
  d.log.swingMissed(1100, d.them, d.me, "ABSORB", 30);
  d.log.spellMissed(1200, d.me, d.them, 133, "Fireball", "ABSORB", 40);
  d.log.absorbed(1300, d.them, d.me, 17, "Power Word: Shield", 55);
  d.log.heal(1400, d.me, d.me, 2061, "Flash Heal", 500, 100);
  d.log.spellDamage(1500, d.me, d.them, 1, "Soul Link", 50, {}, "DAMAGE_SPLIT");
  d.log.cast(1600, "SPELL_CAST_SUCCESS", d.me, 5134, "Flash Bomb");
  d.log.cast(1700, "SPELL_CAST_FAILED", d.me, 133, "Fireball");
  d.log.summon(1800, d.them, d.pet);
  d.log.died(1900, d.them);
  std::vector<std::string> whole = d.log.lines;
  auto full = d.build();
  // The uncut log must give a model, otherwise the cuts below would test little beyond the early
  // exits.
  ASSERT_TRUE(full);
  // Cuts one line at a time to every length from empty to whole while the others stay intact. The
  // results are dropped: the test asks only that each call returns. The empty opponent also sends
  // the cut lines through the choice of opponent.
  for (size_t which = 0; which < whole.size(); which++) {
    for (size_t len = 0; len <= whole[which].size(); len++) {
      std::vector<std::string> lines = whole;
      lines[which].resize(len);
      (void)BuildFight(std::span<const std::string>(lines), d.me.guid, "", duelgen::at(0),
                       duelgen::at(30000), Time{});
    }
  }
  // Every line cut at every length at once.
  for (size_t len = 0; len < 400; len += 3) {
    std::vector<std::string> lines = whole;
    // The smaller of the two lengths is used because resize would pad a shorter line with null
    // characters.
    for (std::string& l : lines) l.resize(std::min(l.size(), len));
    (void)BuildFight(std::span<const std::string>(lines), d.me.guid, d.them.guid, duelgen::at(0),
                     duelgen::at(30000), Time{});
  }
}

TEST(FightBuild, UnreadableFieldsCountAsZero) {
  Duel d;
  d.log.spellDamage(0, d.me, d.them, 133, "Fireball", 100);
  // Amount, overkill and health that don't read; a huge amount that saturates instead of
  // overflowing.
  std::string bad = d.log.lines.back();
  d.log.lines.push_back(bad);
  // The searched text is 9 characters long, hence the count. rfind takes its last occurrence, so
  // the amount near the end of the line is the one made unreadable.
  d.log.lines.back().replace(d.log.lines.back().rfind(",100,100,"), 9, ",x1,100,");
  d.log.spellDamage(1000, d.me, d.them, 133, "Fireball", INT64_MAX);
  d.log.spellDamage(2000, d.me, d.them, 133, "Fireball", INT64_MAX);
  auto f = d.build();
  ASSERT_TRUE(f);
  // The hit with the unreadable amount is kept as a hit of 0 and not dropped.
  ASSERT_EQ(f->Me.Hits.size(), 4u);
  EXPECT_EQ(f->Me.Hits[1].Amount, 0);
  // 100 and 0, then INT64_MAX twice: the sum reaches the limit with the first of them and stays
  // there.
  EXPECT_EQ(f->Them.Taken, INT64_MAX);
  EXPECT_EQ(f->Me.DamageDealt(), INT64_MAX);
}

}  // namespace
}  // namespace ostrel::combatlog
