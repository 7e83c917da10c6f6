/*
 * Tests the rules on unused answers, interrupts, racials and defensive timing against scripted
 * duels. Each test writes events at millisecond offsets into a Duel, builds the fight and passes
 * it to one rule with a DuelInfo, mostly from lost(). How far the log reaches back matters
 * throughout: a sample at kLongAgo lets cooldowns read as ready, and without it the rules can
 * merely say "maybe". Most cases come in pairs on either side of a limit. The percentages rest on
 * the test player's 3000 health.
 */
#include <gtest/gtest.h>

#include "internal/coach/coach_internal.h"
#include "internal/coach/coach_testing.h"

namespace ostrel::coach {
namespace {

using namespace detail;
using testkit::Duel;

// A log that reaches this far back before the duel, so cooldowns read as ready.
constexpr int64_t kLongAgo = -1'300'000;

// Builds the usual setting, a lost duel against a warrior at level 60. Tests then change the race,
// result or talents on the returned copy.
DuelInfo lost(std::string cls, int level = 60) {
  DuelInfo i = testkit::info(std::move(cls), "WARRIOR");
  i.MyLevel = level;
  i.Result = "lost";
  return i;
}

// ---- unused

TEST(Unused, NeedsALossAndAClass) {
  Duel d;
  // Without this early sample the log would begin at the duel, and the names below would come with
  // a cooldown remark in the evidence.
  d.sample(kLongAgo, d.me);
  d.melee(0, d.them, d.me, 10);
  auto f = d.build();
  DuelInfo won = lost("ROGUE");
  won.Result = "won";
  // Everything but the result or the class stays the same, so each of these two conditions is
  // shown to silence the rule by itself.
  EXPECT_FALSE(UnusedAnswers(*f, won));
  EXPECT_FALSE(UnusedAnswers(*f, lost("")));
  auto out = UnusedAnswers(*f, lost("ROGUE"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Text, "You lost with Gouge, Evasion, Sprint and Vanish never used.");
  // Four names give 0.4 + 4 * 0.1. Kick is not among them, because interrupts are left out of this
  // rule.
  EXPECT_DOUBLE_EQ(out->Score, 0.8);
  EXPECT_EQ(out->Tip,
            "Use a defensive or an escape before you fall below half, while it can still turn the "
            "fight.");
  // The single blow of 10 keeps health well above 35% and 50%, and the log reaches far enough
  // back, so no remark applies.
  EXPECT_TRUE(out->Evidence.empty());
  // Below its level an ability is not weighed.
  out = UnusedAnswers(*f, lost("ROGUE", 21));
  EXPECT_EQ(out->Text, "You lost with Gouge, Evasion and Sprint never used.");
}

TEST(Unused, ScoreCapsAtFiveNames) {
  Duel d;
  d.sample(kLongAgo, d.me);
  d.melee(0, d.them, d.me, 10);
  auto f = d.build();
  DuelInfo i = lost("ROGUE");
  i.MyRace = "Dwarf";  // Stoneform breaks no control: weighed here
  auto out = UnusedAnswers(*f, i);
  EXPECT_EQ(out->Text, "You lost with Gouge, Evasion, Sprint, Vanish and Stoneform never used.");
  // Five names reach 0.9 exactly; the sixth name added below must leave the score where it is.
  EXPECT_DOUBLE_EQ(out->Score, 0.9);
  // The names come in the order the rule collects them: class abilities, then talents, then the
  // racial. That is why Ghostly Strike lands before Stoneform.
  auto l = std::make_shared<talents::Loadout>();
  talents::Node n;
  n.Name = "Ghostly Strike";
  l->Nodes.push_back(n);
  i.MyTalents = l;
  out = UnusedAnswers(*f, i);
  EXPECT_EQ(
      out->Text,
      "You lost with Gouge, Evasion, Sprint, Vanish, Ghostly Strike and Stoneform never used.");
  EXPECT_DOUBLE_EQ(out->Score, 0.9);
  i.MyRace = "Human";  // Will to Survive breaks stuns: the racial rule's business
  out = UnusedAnswers(*f, i);
  EXPECT_EQ(out->Text,
            "You lost with Gouge, Evasion, Sprint, Vanish and Ghostly Strike never used.");
}

TEST(Unused, QuestAbilitiesAndUsesBeforeTheDuel) {
  Duel d;
  d.sample(kLongAgo, d.me);
  d.melee(0, d.them, d.me, 10);
  auto f = d.build();
  EXPECT_EQ(UnusedAnswers(*f, lost("WARRIOR"))->Text,
            "You lost with Hamstring, Retaliation and Intimidating Shout never used.");
  // Works on a copy, so the base duel stays free of Berserker Rage. The use 40 s before the first
  // blow proves the quest ability is owned, and its 30 s cooldown has run out by the start, so it
  // joins the list.
  Duel before = d;
  before.cast(-40000, before.me, 18499, "Berserker Rage");
  EXPECT_EQ(
      UnusedAnswers(*before.build(), lost("WARRIOR"))->Text,
      "You lost with Hamstring, Retaliation, Intimidating Shout and Berserker Rage never used.");
  Duel recent = d;
  recent.cast(-10000, recent.me, 18499, "Berserker Rage");  // still on its 30 s cooldown
  EXPECT_EQ(UnusedAnswers(*recent.build(), lost("WARRIOR"))->Text,
            "You lost with Hamstring, Retaliation and Intimidating Shout never used.");
}

TEST(Unused, ForbearanceLocksTheOthersOut) {
  // The duel ends at 90 s. A cast 50 s before that is at 40 s and still locks Blessing of
  // Protection; one 60 s before is at 30 s and the lock has just run out. Divine Protection itself
  // was used, so it is missing from both lists.
  for (int64_t back : {50000, 60000}) {
    Duel d;
    d.endMs = 90000;
    d.sample(kLongAgo, d.me);
    d.melee(0, d.them, d.me, 10);
    d.cast(90000 - back, d.me, 498, "Divine Protection");
    auto out = UnusedAnswers(*d.build(), lost("PALADIN"));
    ASSERT_TRUE(out);
    EXPECT_EQ(
        out->Text,
        back == 50000
            ? "You lost with Hammer of Justice, Lay on Hands and Blessing of Freedom never used."
            : "You lost with Hammer of Justice, Blessing of Protection, Lay on Hands and Blessing "
              "of "
              "Freedom never used.");
  }
}

TEST(Unused, NoPotionAndTheLogsReach) {
  // Of 3000 health, 1047 is 34.9% and 1050 is 35.0%, the two sides of the limit for the potion
  // remark.
  for (int64_t hp : {1047, 1050}) {
    Duel d;
    d.sample(kLongAgo, d.me);
    d.melee(0, d.them, d.me, 10);
    // Using Fear leaves the warlock with no unused answer to name, so the potion sentence has to
    // stand alone as the headline with its 0.35.
    d.cast(1000, d.me, 5782, "Fear", &d.them);
    d.health(2000, d.me, hp);
    auto out = UnusedAnswers(*d.build(), lost("WARLOCK"));
    if (hp == 1050) {
      EXPECT_FALSE(out);  // 35.0%
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Text, "You lost without using a healing potion, healthstone or bandage.");
    EXPECT_DOUBLE_EQ(out->Score, 0.35);
    EXPECT_EQ(out->Evidence, (std::vector<std::string>{
                                 "no healing potion, healthstone or bandage used (if you carried "
                                 "one)",
                                 "you fell below half health at 0:02"}));
  }
  // A log that starts at the duel can't tell whether the answers were on cooldown.
  Duel d;
  // There is no early sample here, so the readiness of all four abilities is uncertain. Class
  // abilities are still reported then, with the doubt put into the evidence.
  d.melee(0, d.them, d.me, 10);
  auto out = UnusedAnswers(*d.build(), lost("ROGUE"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Evidence, (std::vector<std::string>{
                               "the log goes back only 0.0 s before the duel: Gouge, Evasion, "
                               "Sprint and Vanish may have been on cooldown"}));
}

// ---- interrupts

struct KickCase {
  const char* name;
  int64_t castMs = 2000;
  int64_t kickAt = -100000;  // my Kick, before the duel unless told
  bool stunned = false;
  double yards = -1;  // their distance; -1: no positions
  std::vector<std::string> evidence = {};
  double score = -1;  // -1: no finding
  const char* text = "";
};

// Each case has one enemy cast starting at 1 s, and varies its length, the Kick, a stun or the
// distance. A target 8 yd away still counts as in reach although the text gives Kick's reach as 5
// yd, while 20 yd doesn't.
TEST(Interrupts, Table) {
  KickCase cases[] = {
      {.name = "in reach",
       .evidence = {"Frostbolt at 0:01 (2.0 s cast)"},
       .score = 0.7,
       .text = "Their cast went through while Kick was ready and they were in reach."},
      {.name = "0.9 s cast", .castMs = 900},
      {.name = "on cooldown",
       .kickAt = 2700 - 4000,
       .evidence = {},
       .score = 0.2,
       .text = "You used Kick 1 times and cut off 0 casts."},
      {.name = "stunned", .stunned = true},
      {.name = "out of reach",
       .yards = 20,
       .evidence = {"Frostbolt at 0:01, 20 yd away"},
       .score = 0.45,
       .text =
           "Their cast went through out of Kick's reach (5 yd): Frostbolt at 0:01, 20 yd away."},
      {.name = "just in reach",
       .yards = 8,
       .evidence = {"Frostbolt at 0:01 (2.0 s cast)"},
       .score = 0.7,
       .text = "Their cast went through while Kick was ready and they were in reach."},
  };
  for (const KickCase& c : cases) {
    Duel d;
    d.melee(0, d.me, d.them, 10);
    // The default of -100000 writes no Kick at all. Other values are offsets from the cast's start
    // at 1 s: 2700 - 4000 is -1300, which puts the Kick 0.3 s before the duel, so it is still on
    // cooldown during the cast.
    if (c.kickAt > -100000) d.cast(1000 + c.kickAt, d.me, 1766, "Kick", &d.them);
    // The stun from 1 s to 4 s covers the whole cast from 1 s to 3 s, so the player had no moment
    // to act.
    if (c.stunned) d.control(1000, 4000, d.them, d.me, 853, "Hammer of Justice");
    if (c.yards >= 0) {
      // Both sides are sampled at 2.7 s, inside the 2 s cast, so the distance is known while a
      // Kick could still have stopped it. Without positions the rule assumes they were in reach,
      // as the first case shows.
      d.them.x = d.me.x + c.yards;
      d.sample(2700, d.me);
      d.sample(2700, d.them);
    }
    d.castTimed(1000, 1000 + c.castMs, d.them, 116, "Frostbolt");
    auto out = Interrupts(*d.build(), lost("ROGUE"));
    if (c.score < 0) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    EXPECT_DOUBLE_EQ(out->Score, c.score) << c.name;
    EXPECT_EQ(out->Text, c.text) << c.name;
    EXPECT_EQ(out->Evidence, c.evidence) << c.name;
  }
}

TEST(Interrupts, ManyAndTheirCount) {
  Duel d;
  d.melee(0, d.me, d.them, 10);
  // This Kick is a minute old when the duel starts, so it is ready again for the casts, yet it
  // still appears in the "used 1 times" evidence.
  d.cast(-60000, d.me, 1766, "Kick", &d.them);
  d.castTimed(1000, 3000, d.them, 116, "Frostbolt");
  d.castTimed(4000, 6500, d.them, 133, "Fireball");
  d.control(7000, 11000, d.them, d.me, 853, "Hammer of Justice");
  d.castTimed(8000, 10000, d.them, 116, "Frostbolt");
  auto out = Interrupts(*d.build(), lost("ROGUE"));
  ASSERT_TRUE(out);
  EXPECT_DOUBLE_EQ(out->Score, 0.85);
  EXPECT_EQ(out->Text,
            "2 of their casts went through while Kick was ready and they were in reach.");
  EXPECT_EQ(out->Tip, "Save Kick for their heals and long casts.");
  EXPECT_EQ(out->Evidence,
            (std::vector<std::string>{
                "Frostbolt at 0:01 (2.0 s cast)", "Fireball at 0:04 (2.5 s cast)",
                "Frostbolt at 0:08 (2.0 s cast)", "Kick used 1 times, 0 casts cut off"}));
  EXPECT_FALSE(Interrupts(*d.build(), lost("WARLOCK")));    // no interrupt of their own
  EXPECT_FALSE(Interrupts(*d.build(), lost("ROGUE", 11)));  // Kick comes at 12
}

// ---- racial

struct RacialCase {
  // A case without a score expects no finding. The fear starts at 1 s, and useAt counts from
  // there.
  const char* name;
  int64_t fearMs = 1500;
  int64_t useAt = -1;  // offset of my Will of the Forsaken into the fear
  bool frees = false;  // the fear ends right after the use
  // A reach of 0 skips the early sample, so the log begins with the duel and the racial's
  // readiness can't be known.
  int64_t reach = kLongAgo;
  double score = -1;
  const char* text = "";
};

// Pairs the cases around two limits: a fear of 1.5 s is reported and one of 1.4 s is not, and a
// use 0.5 s into the fear is an answer while one at 0.6 s comes too late.
TEST(Racial, Table) {
  RacialCase cases[] = {
      {.name = "1.5 s",
       .score = 0.6,
       .text = "Fear held you 1.5 s with Will of the Forsaken ready."},
      {.name = "1.4 s", .fearMs = 1400},
      {.name = "a short log",
       .reach = 0,
       .score = 0.4,
       .text = "Fear held you 1.5 s and Will of the Forsaken went unused."},
      {.name = "answered 0.5 s in", .fearMs = 4000, .useAt = 500},
      {.name = "answered 0.6 s in",
       .fearMs = 4000,
       .useAt = 600,
       .score = 0.6,
       .text = "Fear held you 4.0 s with Will of the Forsaken ready."},
      {.name = "freed by it", .fearMs = 4000, .useAt = 3800, .frees = true},
  };
  for (const RacialCase& c : cases) {
    Duel d;
    if (c.reach < 0) d.sample(c.reach, d.me);
    d.melee(0, d.them, d.me, 10);
    // Applies and removes the aura by hand, so the removal can be placed relative to the racial.
    d.log.aura(1000, "SPELL_AURA_APPLIED", d.them, d.me, 5782, "Fear");
    if (c.useAt >= 0) d.cast(1000 + c.useAt, d.me, 7744, "Will of the Forsaken");
    // In the freed case the racial is used at 4.8 s and the fear ends at 4.9 s, so the racial
    // ended it. In the other cases the fear runs its full length even if the racial was used.
    d.log.aura(c.frees ? 1000 + c.useAt + 100 : 1000 + c.fearMs, "SPELL_AURA_REMOVED", d.them, d.me,
               5782, "Fear");
    DuelInfo i = lost("MAGE");
    i.MyRace = "Scourge";
    auto out = RacialUnused(*d.build(), i);
    if (c.score < 0) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->Score, c.score) << c.name;
    EXPECT_EQ(out->Text, c.text) << c.name;
    EXPECT_EQ(out->Tip, "Will of the Forsaken breaks fear, charm and sleep.");
    EXPECT_EQ(out->Evidence.front(), "Fear at 0:01");
    // The second evidence line is the remark on the log's reach, which appears when readiness is
    // uncertain.
    EXPECT_EQ(out->Evidence.size(), c.reach == 0 ? 2u : 1u);
    if (c.reach == 0) {
      EXPECT_EQ(out->Evidence[1],
                "the log goes back only 0.0 s before the duel: it may have been on cooldown");
    }
  }
}

// The first fear is broken at 2.0 s. A second at 5.0 s is 3.0 s later and gets the "no immunity"
// text; at 5.1 s it falls under the saved-for-later advice. Health stays high, so that advice
// depends on the loss, and the same duel won gives nothing.
TEST(Racial, FearBreak) {
  struct Case {
    int64_t secondAt;
    std::string result;
    double score;
    const char* text;
  } cases[] = {
      {5000, "lost", 0.45,
       "Will of the Forsaken leaves no immunity: Fear held you again 3.0 s after you used it, for "
       "4.0 s."},
      {5100, "lost", 0.55,
       "You used Will of the Forsaken on Fear at 0:02 (100% health); Fear at 0:05 held you 4.0 s "
       "while it was on "
       "cooldown."},
      {5100, "won", -1, ""},
  };
  for (const Case& c : cases) {
    Duel d;
    d.sample(kLongAgo, d.me);
    d.melee(0, d.them, d.me, 10);
    d.log.aura(1000, "SPELL_AURA_APPLIED", d.them, d.me, 5782, "Fear");
    d.cast(2000, d.me, 7744, "Will of the Forsaken");
    // The removal at the same moment as the use marks the fear as freed by the racial. The check
    // for unanswered controls then passes over it, and over the second fear because the racial is
    // on cooldown, which leaves both to the fear-break rule.
    d.log.aura(2000, "SPELL_AURA_REMOVED", d.them, d.me, 5782, "Fear");
    d.control(c.secondAt, c.secondAt + 4000, d.them, d.me, 5782, "Fear");
    DuelInfo i = lost("MAGE");
    i.MyRace = "Scourge";
    i.Result = c.result;
    auto out = RacialUnused(*d.build(), i);
    if (c.score < 0) {
      EXPECT_FALSE(out) << c.secondAt;
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Rule, "fear-break");
    EXPECT_EQ(out->Score, c.score);
    EXPECT_EQ(out->Text, c.text);
    EXPECT_EQ(out->Evidence[0], "Fear at 0:01, broken at 0:02 with 100% health");
  }
}

TEST(Racial, Stoneform) {
  // Of 3000 health, 270 is 9% and 300 is 10%, the first share that is reported. The opening blow
  // of 10 is no bleed, poison or disease and isn't part of the total.
  for (int64_t harm : {270, 300}) {
    Duel d;
    d.melee(0, d.them, d.me, 10);
    d.sample(500, d.me);
    d.tick(1000, d.them, d.me, harm, 1943, "Rupture");
    DuelInfo i = lost("WARRIOR");
    i.MyRace = "Dwarf";
    auto out = RacialUnused(*d.build(), i);
    if (harm == 270) {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Text,
              "Their bleeds, poisons and diseases did 300 (10% of your health) and Stoneform went "
              "unused.");
    EXPECT_EQ(out->Tip, "Stoneform removes bleeds, poisons and diseases.");
    EXPECT_EQ(out->Score, 0.5);
  }
}

// ---- defensive timing

TEST(DefensiveTiming, Late) {
  // A null text means no finding is expected. The cases share one fall in health and differ in the
  // stun, the heal or the log's reach.
  struct Case {
    const char* name;
    bool stun = false;
    bool heal = false;
    int64_t reach = kLongAgo;
    const char* text = nullptr;
  } cases[] = {
      {.name = "burst",
       .text =
           "Ice Block at 0:06 came at 29% health, after their burst took you from 64% in 5.0 s."},
      {.name = "stun",
       .stun = true,
       .text = "Ice Block at 0:06 came at 29% health, after Hammer of Justice held you as you fell "
               "from 64%."},
      {.name = "a heal after it", .heal = true},
      {.name = "a short log", .reach = 0},
  };
  for (const auto& c : cases) {
    Duel d;
    if (c.reach < 0) d.sample(c.reach, d.me);
    d.melee(0, d.them, d.me, 10);
    // 1920 of 3000 is 64%, and the 870 below is 29%: a fall of 35 points within the 5 s before the
    // press at 6 s, enough to count as a burst.
    d.health(1000, d.me, 1920);
    // This stun ends at 5 s, inside the 5 s before the press, so it is named as the cause in place
    // of the burst. It still leaves the player over a second of freedom to act.
    if (c.stun) d.control(2000, 5000, d.them, d.me, 853, "Hammer of Justice");
    d.health(5900, d.me, 870);
    d.cast(6000, d.me, 11958, "Ice Block");
    // The heal falls within the 5 s after the press at 6 s, so the defensive bought a cast and the
    // rule stays silent.
    if (c.heal) d.castTimed(8000, 9500, d.me, 2050, "Lesser Heal");
    auto out = DefensiveTiming(*d.build(), lost("MAGE"));
    if (c.text == nullptr) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->Text, c.text);
    EXPECT_EQ(out->Tip,
              "Use Ice Block as the trouble starts (the stun, the burst), while it can still save "
              "the fight.");
    EXPECT_EQ(out->Score, 0.5);
  }
}

TEST(DefensiveTiming, Early) {
  // hp sets the health before the press at 6 s: 2400 of 3000 is 80%, 2100 is exactly 70% and
  // silent, 2130 is 71% and reported. attacks sets how many swings follow the press.
  struct Case {
    const char* name;
    std::string cls, spell;
    int64_t id, hp;
    int attacks;
    const char* text = nullptr;
    const char* tip = nullptr;
  } cases[] = {
      {"one attack", "ROGUE", "Evasion", 5277, 2400, 1,
       "Evasion at 0:06 came at 80% health with no control on you, and they made 1 physical attack "
       "it could stop in the "
       "next 5.0 s.",
       "Keep Evasion for damage it can stop: its cooldown is 5 min."},
      {"no attack", "ROGUE", "Evasion", 5277, 2400, 0,
       "Evasion at 0:06 came at 80% health with no control on you, and they made 0 physical "
       "attacks it could stop in "
       "the next 5.0 s."},
      {"two attacks", "ROGUE", "Evasion", 5277, 2400, 2},
      {"70% exactly", "PALADIN", "Divine Protection", 498, 2100, 0},
      {"71%", "PALADIN", "Divine Protection", 498, 2130, 0,
       "Divine Protection at 0:06 came at 71% health with no control on you, and they made 0 "
       "attacks it could stop in "
       "the next 5.0 s."},
  };
  for (const auto& c : cases) {
    Duel d;
    d.sample(kLongAgo, d.me);
    d.melee(0, d.them, d.me, 10);
    d.health(1000, d.me, c.hp);
    d.cast(6000, d.me, c.id, c.spell);
    // The swings land at 7 s and 8 s, inside the 5 s after the press. One still leaves the
    // defensive wasted and two justify it; the opening blow at 0 s lies outside the window.
    for (int i = 0; i < c.attacks; i++) d.melee(7000 + i * 1000, d.them, d.me, 10);
    auto out = DefensiveTiming(*d.build(), lost(c.cls));
    if (c.text == nullptr) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->Text, c.text) << c.name;
    EXPECT_EQ(out->Score, 0.4);
    // Cases that give no tip leave it unchecked, so a null here doesn't mean the tip should be
    // empty.
    if (c.tip) {
      EXPECT_EQ(out->Tip, c.tip);
    }
  }
  // Whole minutes drop the decimals, other lengths keep one, and zero must not come out as "0
  // min".
  EXPECT_EQ(cooldownText(300s), "5 min");
  EXPECT_EQ(cooldownText(90s), "90.0 s");
  EXPECT_EQ(cooldownText(Offset::zero()), "0.0 s");
}

}  // namespace
}  // namespace ostrel::coach
