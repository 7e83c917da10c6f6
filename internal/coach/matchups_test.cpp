/*
 * Checks the matchup tables, the class- and level-dependent tips drawn from them, and the findings
 * Matchups makes from a fight. The table tests call the lookups directly, while the Matchups tests
 * script a Duel with events at millisecond times, turn it into a fight with build() and pass that
 * on with a DuelInfo naming both classes. Expected texts, scores and evidence are compared
 * exactly, so a change of wording, threshold or table order shows up here. The scripted amounts
 * sit on or just beside a limit, so small edits to them can change what a test proves.
 */
#include <gtest/gtest.h>

#include "internal/coach/coach_internal.h"
#include "internal/coach/coach_testing.h"

namespace ostrel::coach {
namespace {

using namespace detail;
using testkit::Duel;

TEST(Tables, StartUpCheckPasses) { EXPECT_TRUE(Init().has_value()); }

// Pins the table sizes and the classes at both ends. A row added to or taken out of either table
// has to be matched here, and a new first or last row must keep its class or change these lines.
TEST(Tables, Counts) {
  EXPECT_EQ(threats().size(), 30u);
  EXPECT_EQ(counters().size(), 91u);
  EXPECT_EQ(threats().front().cls, "PRIEST");
  EXPECT_EQ(threats().back().cls, "ROGUE");
}

// Names match exactly, including case and trailing spaces. A pair the table doesn't hold gives 0
// instead of an error, so a misspelt name reads like a spell without a level.
TEST(Tables, LearnedAtIsCaseSensitive) {
  EXPECT_EQ(learnedAt("WARLOCK", "Spell Lock"), 36);
  EXPECT_EQ(learnedAt("Warlock", "Spell Lock"), 0);
  EXPECT_EQ(learnedAt("WARRIOR", "Pummel"), 38);
  EXPECT_EQ(learnedAt("WARRIOR", "Pummel "), 0);
}

TEST(Tables, SmallTables) {
  EXPECT_TRUE(isOpener("Garrote"));
  EXPECT_FALSE(isOpener("Sap"));
  EXPECT_TRUE(isChannelled("Mind Flay"));
  EXPECT_EQ(preBuffWords("campfire"), "campfire buffs");
  EXPECT_EQ(preBuffWords("stealth"), "");
  // There are three answers here: true for a defensive that stops physical attacks, false for one
  // that isn't limited to them, and nullopt for a spell that isn't such a defensive.
  // DefensiveTiming counts attacks differently for the first two and skips the third.
  EXPECT_EQ(immunityPhysical("Evasion"), std::optional<bool>(true));
  EXPECT_EQ(immunityPhysical("Ice Block"), std::optional<bool>(false));
  EXPECT_EQ(immunityPhysical("Stealth"), std::nullopt);
  EXPECT_EQ(interruptRange("Counterspell"), 30);
  EXPECT_EQ(interruptClass("Shield Bash"), "WARRIOR");
  EXPECT_EQ(missWord("RESIST"), "resisted");
  EXPECT_EQ(missWord("IMMUNE"), "");
  EXPECT_TRUE(isFreeze(12494));
  EXPECT_FALSE(isFreeze(339));
  EXPECT_TRUE(isCaster("PRIEST"));
  EXPECT_TRUE(isMelee("PALADIN"));
  EXPECT_FALSE(isMelee("DRUID"));
  EXPECT_EQ(
      immuneTip("diminishing returns"),
      "A fourth control of one kind within 15 s does nothing: wait for the category to reset.");
}

// Finds a row by class and by the first spell in its list, so a test has to name the leading spell
// of the row. A missing row throws, which fails the test instead of letting it compare against the
// wrong threat.
const Threat& row(std::string_view cls, std::string_view first) {
  for (const Threat& t : threats()) {
    if (t.cls == cls && *t.spells.begin() == first) return t;
  }
  throw "no such threat";
}

// An empty class and a name that is no class, such as KNIGHT, get the same treatment: class tips
// drop out and tips open to everybody remain. Frostbolt has no such tip, so its answer is nullopt.
TEST(Answers, UnknownClassStillGetsTheClassFreeTips) {
  EXPECT_EQ(answerFor(row("WARLOCK", "Fear"), "", 0),
            std::optional<std::string>(
                "If you're Undead, Will of the Forsaken breaks the fear at once."));
  EXPECT_EQ(answerFor(row("PRIEST", "Psychic Scream"), "KNIGHT", 60),
            std::optional<std::string>(
                "If you're Undead, Will of the Forsaken breaks the fear at once."));
  EXPECT_EQ(
      answerFor(row("ROGUE", "Kidney Shot"), "", 0),
      std::optional<std::string>(
          "Drink a Free Action Potion before their opener: for 30 s their stuns can't hold you."));
  EXPECT_EQ(answerFor(row("MAGE", "Frostbolt"), "", 0), std::nullopt);
}

// The expected texts carry the threat's own cooldown already filled in. The two Psychic Scream
// cases show that the wording follows the player's class while the 30 s stays the same.
TEST(Answers, CooldownPlaceholders) {
  EXPECT_EQ(answerFor(row("MAGE", "Frost Nova"), "ROGUE", 0),
            std::optional<std::string>(
                "Frost Nova roots you, and it's back within 25 s. Vanish breaks the root."));
  EXPECT_EQ(answerFor(row("HUNTER", "Freezing Trap"), "ROGUE", 60),
            std::optional<std::string>("Freezing Trap is back within 30 s, and Scatter Shot with "
                                       "it: kill them quickly in between."));
  EXPECT_EQ(answerFor(row("PRIEST", "Psychic Scream"), "WARLOCK", 60),
            std::optional<std::string>("Play around Psychic Scream: it's back within 30 s."));
  EXPECT_EQ(answerFor(row("PRIEST", "Psychic Scream"), "DRUID", 60),
            std::optional<std::string>(
                "Psychic Scream is back within 30 s: expect it whenever you're within 8 yd."));
}

// A tip needs the player's spell to be learned at that level. Vanish comes at 22, so level 21 gets
// no tip and 22 does; level 0 stands for an unknown level and passes the check.
TEST(Answers, LevelsDecide) {
  struct Case {
    std::string_view cls, first, mine;
    int level;
    bool tip;
  } cases[] = {
      {"MAGE", "Frost Nova", "ROGUE", 22, true},  // Vanish at 22
      {"MAGE", "Frost Nova", "ROGUE", 21, false},
      {"MAGE", "Frost Nova", "ROGUE", 0, true},
      {"PRIEST", "Mind Blast", "WARRIOR", 30, false},  // Pummel at 38
      {"PRIEST", "Mind Blast", "WARRIOR", 38, true},
      {"PRIEST", "Mind Blast", "ROGUE", 12, true},  // Kick at 12
      {"PRIEST", "Mind Blast", "ROGUE", 11, false},
      {"HUNTER", "Serpent Sting", "ROGUE", 60, false},
      {"SHAMAN", "Lightning Bolt", "ROGUE", 60, false},  // the Kick row is not for shamans
  };
  for (const Case& c : cases) {
    // Just the presence of a tip is compared, so a wrong text would pass here; the tests above
    // cover the wording.
    EXPECT_EQ(answerFor(row(c.cls, c.first), c.mine, c.level).has_value(), c.tip)
        << c.first << " " << c.level;
  }
}

// Whole minutes read as minutes and the rest as seconds, so 90 s is not turned into 1.5 min.
// Fractions are cut and not rounded: 25.9 s reads as 25 s. cooldownText differs here, as it prints
// 90.0 s.
TEST(Answers, CooldownText) {
  EXPECT_EQ(cooldown(25s), "25 s");
  EXPECT_EQ(cooldown(60s), "1 min");
  EXPECT_EQ(cooldown(90s), "90 s");
  EXPECT_EQ(cooldown(180s), "3 min");
  EXPECT_EQ(cooldown(std::chrono::milliseconds(25900)), "25 s");
}

TEST(Matchups, PriestDamage) {
  Duel d;
  d.me.maxHp = d.me.hp = 1000;
  d.sample(0, d.me);
  d.hit(1000, d.them, d.me, 100, 8092, "Mind Blast");
  d.hit(2000, d.them, d.me, 50, 585, "Smite");
  // The player's own blow is in the log too, yet the expected total stays at 100 + 50 = 150, which
  // is 15% of 1000.
  d.melee(2500, d.me, d.them, 10);
  auto fight = d.build();
  ASSERT_TRUE(fight);
  // Level 0 is unknown, 12 is where Kick is learned and 60 is well past it, so all three give the
  // same finding.
  for (int level : {0, 12, 60}) {
    DuelInfo i = testkit::info("ROGUE", "PRIEST");
    i.MyLevel = level;
    auto out = Matchups(*fight, i);
    ASSERT_EQ(out.size(), 1u) << level;
    EXPECT_EQ(out[0].Rule, "matchup");
    EXPECT_EQ(out[0].Text,
              "Their Mind Blast and Smite did 150 damage to you (15% of your health), from 0:01.");
    EXPECT_DOUBLE_EQ(out[0].Score, 0.45 + 0.4 * 0.3);
    EXPECT_EQ(out[0].Tip, "It has a cast time: Kick it. A Kick also locks that school for 5 s.");
    EXPECT_EQ(out[0].Evidence, (std::vector<std::string>{"2 times: 0:01, 0:02"}));
    EXPECT_EQ(out[0].spells, (std::vector<std::string>{"Mind Blast", "Smite"}));
  }
  DuelInfo low = testkit::info("ROGUE", "PRIEST");
  // One level short of Kick, the same damage yields no finding at all, because a threat without an
  // answer isn't reported.
  low.MyLevel = 11;
  EXPECT_TRUE(Matchups(*fight, low).empty());
}

// Polymorph held the player for a given time.
std::vector<Finding> polymorphed(int64_t heldMs) {
  Duel d;
  d.melee(0, d.me, d.them, 100);
  d.control(1000, 1000 + heldMs, d.them, d.me, 118, "Polymorph");
  auto fight = d.build();
  // A fight that can't be built also gives an empty list. The 2.0 s case guards against that,
  // since it expects a finding from the same script.
  return fight ? Matchups(*fight, testkit::info("ROGUE", "MAGE")) : std::vector<Finding>{};
}

// The limit includes its end: 1.9 s of control is silent and 2.0 s is reported. A single
// occurrence needs no evidence line, as the text already gives its time.
TEST(Matchups, ControlThreshold) {
  EXPECT_TRUE(polymorphed(1900).empty());
  auto out = polymorphed(2000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Text, "Their Polymorph held you for 2.0 s, from 0:01.");
  EXPECT_EQ(out[0].Tip, "It has a cast time: Kick it. A Kick also locks that school for 5 s.");
  EXPECT_TRUE(out[0].Evidence.empty());
}

TEST(Matchups, AbsorbAndHealing) {
  Duel d;
  d.them.maxHp = d.them.hp = 2000;
  d.melee(0, d.me, d.them, 100);
  d.log.absorbed(1000, d.me, d.them, 17, "Power Word: Shield", 150);
  d.log.absorbed(2000, d.me, d.them, 17, "Power Word: Shield", 50);
  d.log.heal(3000, d.them, d.them, 2061, "Flash Heal", 200);
  d.log.heal(4000, d.them, d.them, 2061, "Flash Heal", 99);
  auto fight = d.build();
  ASSERT_TRUE(fight);
  auto out = Matchups(*fight, testkit::info("SHAMAN", "PRIEST"));
  ASSERT_EQ(out.size(), 1u);  // 200 absorbed is 10% of 2000; 299 healed is under 15%
  EXPECT_EQ(out[0].Text,
            "Their Power Word: Shield absorbed 200 of your damage (10% of their health).");
  EXPECT_EQ(out[0].Tip, "Purge takes their Power Word: Shield off.");
  EXPECT_TRUE(out[0].Evidence.empty());
  // One more point brings the healing to 200 + 99 + 1 = 300, exactly 15% of 2000. The spell id is
  // unchanged but the name is new, and the text lists both names, so naming goes by the spell's
  // name. The same Duel can be built again after more events are added.
  d.log.heal(5000, d.them, d.them, 2061, "Greater Heal", 1);
  auto more = d.build();
  auto out2 = Matchups(*more, testkit::info("SHAMAN", "PRIEST"));
  ASSERT_EQ(out2.size(), 2u);  // the healing (15%) now weighs more than the shield (10%)
  EXPECT_EQ(out2[1].Text, out[0].Text);
  EXPECT_EQ(
      out2[0].Text,
      "Their Flash Heal and Greater Heal healed them for 300 (15% of their health), from 0:03.");
  EXPECT_EQ(out2[0].Evidence, (std::vector<std::string>{"3 times: 0:03, 0:04, 0:05"}));
}

TEST(Matchups, SerpentStingNeverAndTopThree) {
  Duel d;
  d.me.maxHp = d.me.hp = 1000;
  d.sample(0, d.me);
  d.melee(0, d.them, d.me, 10);
  // Five ticks of 100 take half of the player's 1000 health, far more than other threats here need
  // to be reported. The empty result therefore comes from the lack of an answer and not from too
  // little damage.
  for (int i = 0; i < 5; i++) d.tick(1000 + i * 1000, d.them, d.me, 100, 1978, "Serpent Sting");
  auto fight = d.build();
  ASSERT_TRUE(fight);
  for (std::string_view mine : {"ROGUE", "WARRIOR", "PALADIN", "HUNTER", "PRIEST", "SHAMAN", "MAGE",
                                "WARLOCK", "DRUID", ""}) {
    EXPECT_TRUE(Matchups(*fight, testkit::info(std::string(mine), "HUNTER")).empty()) << mine;
  }
  // A warlock's four threats that a rogue can answer, each held 2 s or doing a share: three kept.
  Duel w;
  w.me.maxHp = w.me.hp = 1000;
  w.sample(0, w.me);
  w.melee(0, w.them, w.me, 1);
  w.control(1000, 3000, w.them, w.me, 5782, "Fear");       // Kick tip
  w.tick(4000, w.them, w.me, 200, 172, "Corruption");      // Vanish tip, 20%
  w.tick(5000, w.them, w.me, 200, 980, "Curse of Agony");  // Vanish tip, 20%
  w.hit(6000, w.them, w.me, 200, 686, "Shadow Bolt");      // Kick row is for warlocks too
  auto wf = w.build();
  ASSERT_TRUE(wf);
  auto out = Matchups(*wf, testkit::info("ROGUE", "WARLOCK"));
  ASSERT_EQ(out.size(), 3u);
  // Fear's 2 s of a 30 s span weighs less than the three damage threats' 20% each, and those
  // three, equal, keep table order.
  std::vector<std::string> first;
  for (const Finding& f : out) first.push_back(f.spells.front());
  EXPECT_EQ(first, (std::vector<std::string>{"Corruption", "Curse of Agony", "Shadow Bolt"}));
}

}  // namespace
}  // namespace ostrel::coach
