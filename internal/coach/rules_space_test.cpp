/*
 * Feeds hand-built duels to four coaching rules (Rooted, VanishDot, SoulLink and Range) and
 * compares the finding with an exact score and text. The table tests loop over case structs whose
 * defaults describe one complete duel, so a row names just what it changes; a negative score or a
 * null text means that no finding may come out. Events go into a Duel at millisecond offsets, with
 * the first blow at 0, and the duel must be complete before build() turns it into the fight that
 * the rule reads. The position helper serves the Rooted tests, while Range places its own samples
 * every half second. Evidence and tips that don't vary between rows are checked once, after the
 * loop.
 */
#include <gtest/gtest.h>

#include "internal/coach/coach_internal.h"
#include "internal/coach/coach_testing.h"

namespace ostrel::coach {
namespace {

using namespace detail;
using testkit::Duel;

// Both sides' positions every second from `from` to `to` (ms), them `yards` away along x, the
// distance growing by `drift` yards over the span.
void place(Duel& d, int64_t from, int64_t to, double yards, double drift = 0) {
  // The last sample lands on `to` when the span is a whole number of seconds. A 2.9 s span from
  // 1000 stops at 3000, so a drift of 5 shows as 5 * 2000 / 2900, about 3.4 yards. `to` must lie
  // after `from`: if they are equal, the one pass divides zero by zero and x is not a number.
  for (int64_t t = from; t <= to; t += 1000) {
    d.me.x = -8900;
    // With 20 yards, a drift of 3 and a 4 s span, the distances are 20, 20.75, 21.5, 22.25 and 23.
    d.them.x =
        -8900 + yards + drift * static_cast<double>(t - from) / static_cast<double>(to - from);
    d.sample(t, d.me);
    d.sample(t, d.them);
  }
}

// Sets both levels after the class defaults are filled in; a case that needs another level, such
// as Rooted's level 0, overwrites it afterwards.
DuelInfo at60(std::string mine, std::string theirs = "WARRIOR") {
  DuelInfo i = testkit::info(std::move(mine), std::move(theirs));
  i.MyLevel = 60;
  i.TheirLevel = 60;
  return i;
}

// ---- rooted

struct RootCase {
  // The defaults describe a 4 s root on a level 60 paladin who stands 20 yd from a warrior.
  const char* name;
  std::string cls = "PALADIN";
  std::string theirs = "WARRIOR";
  int64_t lengthMs = 4000;
  double yards = 20;
  // Swaps the root for Hamstring. The slow rows also set a drift, because what counts for a slow
  // is how far the opponent got away.
  bool slow = false;
  double drift = 0;
  std::string ended = "expired";  // or "dispelled", "used way"
  bool silence = false;
  int level = 60;
  // Negative means no finding is expected, and then the text isn't compared.
  double score = -1;
  const char* text = "";
};

// Turns one row into a log and runs the rule on it. The aura's start, the optional silence and the
// positions share one span, from 1000 to 1000 + lengthMs, so the expected texts begin at 0:01. If
// the fight can't be built, the result is empty, as it is when the rule finds nothing.
std::optional<Finding> rooted(const RootCase& c) {
  Duel d;
  d.sample(-1'000'000, d.me);
  d.melee(0, d.them, d.me, 10);
  if (c.slow) {
    d.log.aura(1000, "SPELL_AURA_APPLIED", d.them, d.me, 1715, "Hamstring");
  } else {
    d.log.aura(1000, "SPELL_AURA_APPLIED", d.them, d.me, 339, "Entangling Roots");
  }
  // The silence covers the whole hold. It rules out the mage's Blink but not the rogue's Vanish,
  // as the two silenced rows show.
  if (c.silence) d.control(1000, 1000 + c.lengthMs, d.them, d.me, 15487, "Silence");
  place(d, 1000, 1000 + c.lengthMs, c.yards, c.drift);
  // The way out is cast 1 s into the hold, and the aura's removal still comes at its usual time.
  // The cast itself, not a shorter hold, is therefore what must silence the rule.
  if (c.ended == "used way")
    d.cast(2000, d.me, 1044,
           c.cls == "MAGE"    ? "Blink"
           : c.cls == "ROGUE" ? "Vanish"
                              : "Blessing of Freedom");
  // The dispel names the root's spell, so a row that asks for it must leave `slow` off. It carries
  // the same time as the removal and is logged just before it.
  if (c.ended == "dispelled") {
    d.log.onSpell(1000 + c.lengthMs, "SPELL_DISPEL", d.me, d.me, 527, "Dispel Magic", 339,
                  "Entangling Roots");
  }
  // The id and name must be those of the aura applied above, or the log would not show that aura
  // ending.
  d.log.aura(1000 + c.lengthMs, "SPELL_AURA_REMOVED", d.them, d.me, c.slow ? 1715 : 339,
             c.slow ? "Hamstring" : "Entangling Roots");
  DuelInfo i = at60(c.cls, c.theirs);
  i.MyLevel = c.level;
  auto f = d.build();
  return f ? Rooted(*f, i) : std::nullopt;
}

TEST(Rooted, Table) {
  // Several rows stand on either side of a limit: a slow that gains 2.9 yd gives nothing and one
  // that gains 3 yd scores 0.5. The 2.9 s slow still samples a gain of about 3.4 yd, so its length
  // is what rules it out.
  RootCase cases[] = {
      {.name = "paladin, 4 s",
       .score = 0.5,
       .text = "Entangling Roots held you 4.0 s from 0:01 to 0:05 while they were 20 yd away; "
               "Blessing of Freedom "
               "would have freed you."},
      {.name = "8 s",
       .lengthMs = 8000,
       .score = 0.7,
       .text = "Entangling Roots held you 8.0 s from 0:01 to 0:09 while they were 20 yd away; "
               "Blessing of Freedom "
               "would have freed you."},
      {.name = "1.9 s", .lengthMs = 1900},
      {.name = "no level", .level = 0},
      {.name = "near them", .yards = 5},
      {.name = "dispelled", .ended = "dispelled"},
      {.name = "took the way out", .ended = "used way"},
      {.name = "slow 2.9 s", .lengthMs = 2900, .slow = true, .drift = 5},
      {.name = "slow, 2.9 yd gained", .slow = true, .drift = 2.9},
      {.name = "slow, 3 yd gained",
       .slow = true,
       .drift = 3,
       .score = 0.5,
       .text = "Hamstring slowed you for 4.0 s from 0:01 to 0:05 while they got 3 yd further away; "
               "Blessing of Freedom "
               "would have freed you."},
      {.name = "rogue, slow", .cls = "ROGUE", .slow = true, .drift = 5},
      {.name = "rogue, root",
       .cls = "ROGUE",
       .score = 0.5,
       .text = "Entangling Roots held you 4.0 s from 0:01 to 0:05 while they were 20 yd away; "
               "Vanish would have freed "
               "you."},
      {.name = "rogue, silenced root",
       .cls = "ROGUE",
       .silence = true,
       .score = 0.5,
       .text = "Entangling Roots held you 4.0 s from 0:01 to 0:05 while they were 20 yd away; "
               "Vanish would have freed "
               "you."},
      {.name = "mage in a warrior's reach",
       .cls = "MAGE",
       .yards = 3,
       .score = 0.5,
       .text = "Entangling Roots held you 4.0 s from 0:01 to 0:05 within their reach (3 yd); Blink "
               "would have freed "
               "you."},
      {.name = "mage, silenced", .cls = "MAGE", .yards = 3, .silence = true},
      {.name = "mage against a mage", .cls = "MAGE", .theirs = "MAGE", .yards = 3},
      {.name = "mage far away", .cls = "MAGE", .yards = 20},
      {.name = "a druid out of form", .cls = "DRUID"},
      {.name = "a warrior has no way", .cls = "WARRIOR"},
  };
  for (const RootCase& c : cases) {
    auto f = rooted(c);
    // Rows without an expected score end here, before the finding is dereferenced.
    if (c.score < 0) {
      EXPECT_FALSE(f) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name;
    EXPECT_DOUBLE_EQ(f->Score, c.score) << c.name;
    EXPECT_EQ(f->Text, c.text) << c.name;
  }
  // The same input as the first row, apart from its name. That row's ASSERT_TRUE leaves the test
  // when there is no finding, so the result can be dereferenced here without another check.
  auto f = rooted(RootCase{.name = ""});
  EXPECT_EQ(f->Evidence,
            (std::vector<std::string>{
                "Entangling Roots from 0:01 to 0:05, 4.0 s; Blessing of Freedom ready"}));
  EXPECT_EQ(f->Tip,
            "Blessing of Freedom frees you from roots and slows for 10 s: use it to reach them.");
}

// The hold keeps its full length in the text, 1 s to 7 s or 6.0 s, and the second under the stun
// is taken off just the part that was free to act: 6.0 - 1.0 = 5.0 s.
TEST(Rooted, PartlyHeld) {
  // A stun inside the root leaves part of it free to act.
  Duel d;
  d.sample(-1'000'000, d.me);
  d.melee(0, d.them, d.me, 10);
  d.log.aura(1000, "SPELL_AURA_APPLIED", d.them, d.me, 339, "Entangling Roots");
  // The stun starts together with the root and ends at 2000, well before it, so the two overlap
  // for exactly 1 s.
  d.control(1000, 2000, d.them, d.me, 853, "Hammer of Justice");
  place(d, 1000, 7000, 20);
  d.log.aura(7000, "SPELL_AURA_REMOVED", d.them, d.me, 339, "Entangling Roots");
  auto f = Rooted(*d.build(), at60("PALADIN"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text,
            "Entangling Roots held you 6.0 s from 0:01 to 0:07 while they were 20 yd away (5.0 s "
            "of it free to "
            "act); Blessing of Freedom would have freed you.");
}

// Both holds last 4.0 s at the same 20 yd, so neither wins on length or distance. The evidence
// must name the one at 0:01, which fails if a later equal hold is allowed to replace the earlier
// one.
TEST(Rooted, EqualHoldsKeepTheEarlier) {
  Duel d;
  d.sample(-1'000'000, d.me);
  d.melee(0, d.them, d.me, 10);
  d.control(1000, 5000, d.them, d.me, 339, "Entangling Roots");
  d.control(8000, 12000, d.them, d.me, 23694, "Improved Hamstring");
  // One run of samples covers both holds, so the second isn't passed over for want of a known
  // distance.
  place(d, 1000, 12000, 20);
  auto f = Rooted(*d.build(), at60("PALADIN"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Evidence,
            (std::vector<std::string>{
                "Entangling Roots from 0:01 to 0:05, 4.0 s; Blessing of Freedom ready"}));
}

// ---- vanish-dot

struct StealthCase {
  const char* name;
  // How long the stealth aura lasts from 5000. A 3.0 s stealth still counts as pulled out, and 3.1
  // s doesn't.
  int64_t lengthMs = 1000;
  // The gap between the aura's end and the tick. A tick 200 ms late is still blamed, and one 250
  // ms late isn't.
  int64_t tickAfter = 0;
  bool vanish = false;
  bool ambush = false;
  bool theirs = false;  // their stealth, my tick
  // Null means no finding is expected.
  const char* text = nullptr;
};

TEST(VanishDot, Table) {
  StealthCase cases[] = {
      {.name = "pulled out",
       .text = "You went into Stealth at 0:05 with Rupture on you; its tick pulled you out 1.0 s "
               "later."},
      {.name = "Vanished",
       .vanish = true,
       .text = "You Vanished at 0:05 with Rupture on you; its tick pulled you out 1.0 s later."},
      {.name = "3 s",
       .lengthMs = 3000,
       .text = "You went into Stealth at 0:05 with Rupture on you; its tick pulled you out 3.0 s "
               "later."},
      {.name = "3.1 s", .lengthMs = 3100},
      {.name = "tick 0.25 s late", .tickAfter = 250},
      {.name = "tick 0.2 s late",
       .tickAfter = 200,
       .text = "You went into Stealth at 0:05 with Rupture on you; its tick pulled you out 1.2 s "
               "later."},
      {.name = "an Ambush after", .ambush = true},
      {.name = "their stealth",
       .theirs = true,
       .text = "Your Rupture broke their stealth at 0:06, 1.0 s after they went into Stealth."},
  };
  for (const StealthCase& c : cases) {
    Duel d;
    // References to the duel's own units, so one set of log calls serves both directions: the
    // hider stealths and the ticker owns the Rupture.
    auto& hider = c.theirs ? d.them : d.me;
    auto& ticker = c.theirs ? d.me : d.them;
    d.melee(0, d.them, d.me, 10);
    // The cast comes 100 ms before the stealth aura and changes the wording from "went into
    // Stealth" to "Vanished".
    if (c.vanish) d.cast(4900, hider, 1856, "Vanish");
    d.buff(5000, 5000 + c.lengthMs, hider, hider, 1784, "Stealth");
    // The time in the text runs from stealth to the tick, not to the aura's end: 1000 + 200 ms
    // gives "1.2 s later".
    d.tick(5000 + c.lengthMs + c.tickAfter, ticker, hider, 30, 1943, "Rupture");
    // By default the stealth ends at 6000, so this Ambush follows 2 s later. With it in the log
    // the rule must stay silent, although the tick matches.
    if (c.ambush) d.hit(8000, hider, ticker, 500, 8676, "Ambush");
    auto f = VanishDot(*d.build(), DuelInfo{});
    if (c.text == nullptr) {
      EXPECT_FALSE(f) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->Text, c.text) << c.name;
    // Breaking their stealth is worth less, 0.2 against 0.45, and carries evidence but no tip.
    if (c.theirs) {
      EXPECT_EQ(f->Score, 0.2);
      EXPECT_EQ(f->Evidence, (std::vector<std::string>{"they went into Stealth at 0:05"}));
      EXPECT_TRUE(f->Tip.empty());
    } else {
      EXPECT_EQ(f->Score, 0.45);
      EXPECT_EQ(f->Tip,
                "Damage over time breaks stealth: let it run out, or clear it, before you Vanish.");
    }
  }
}

// ---- soul link

struct LinkCase {
  const char* name;
  int level = 60;
  // The score follows this value: 0.4 + 0.3 * share, so 3000 gives 0.7 and 930 gives 0.493.
  int64_t endHp = 3000;  // of 3000
  std::string result = "won";
  bool hitPet = false;
  double score = -1;
};

TEST(SoulLink, Table) {
  // A won duel at 30% gives nothing and one at 31% does, while a lost duel is still reported at
  // 10%. The health floor therefore depends on the result.
  LinkCase cases[] = {
      {.name = "full health", .score = 0.7},
      {.name = "level 29", .level = 29},
      {.name = "pet struck", .hitPet = true},
      {.name = "30% and won", .endHp = 900},
      {.name = "31% and won", .endHp = 930, .score = 0.4 + 0.3 * 0.31},
      {.name = "lost at 10%", .endHp = 300, .result = "lost", .score = 0.4 + 0.3 * 0.1},
  };
  for (const LinkCase& c : cases) {
    Duel d;
    combatlog::duelgen::Unit pet{"Creature-0-4701-0-1-416-0200000002", "Voidwalker", "0x1148"};
    // The owner's guid ties the pet to the warlock.
    pet.owner = d.them.guid;
    d.melee(0, d.me, d.them, 1000);
    // The share is logged as a split from the warlock to the pet, not as a hit of mine. The text
    // counts it against the total: 300 / (1000 + 300) is 23%.
    d.log.spellDamage(100, d.them, pet, 25228, "Soul Link", 300,
                      combatlog::duelgen::HitOpt{.school = "0x20", .describeTarget = true},
                      "DAMAGE_SPLIT");
    // A single blow of 50 on the pet is enough to drop the finding.
    if (c.hitPet) d.melee(200, d.me, pet, 50);
    // The last health reading in the log, from which the evidence takes the percentage they ended
    // at.
    d.health(500, d.them, c.endHp);
    auto f = d.build();
    ASSERT_TRUE(f) << c.name;
    DuelInfo i = at60("ROGUE", "WARLOCK");
    i.TheirLevel = c.level;
    i.Result = c.result;
    auto out = SoulLink(*f, i);
    if (c.score < 0) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    EXPECT_NEAR(out->Score, c.score, 1e-12) << c.name;
    EXPECT_EQ(out->Text,
              "Soul Link sent 300 of your damage (23%) to their pet, and you never struck or "
              "controlled the pet.");
    // Dividing by 30 turns health out of 3000 into a percentage: 930 / 30 = 31.
    EXPECT_EQ(out->Evidence,
              (std::vector<std::string>{fmt::format(
                  "you did 1000 to the warlock, 300 went to the pet; they ended at {}% health",
                  fixed0(static_cast<double>(c.endHp) / 30))}));
    EXPECT_EQ(out->Tip,
              "Control or kill the pet before your burst: while it lives, it takes 30% of the "
              "damage you deal "
              "to the warlock.");
  }
}

// ---- range

struct RangeCase {
  const char* name;
  std::string cls = "WARRIOR";
  std::string theirs = "MAGE";
  int bad = 12;      // samples at the bad distance, the rest at a good one
  int samples = 25;  // counted samples: the fight lasts samples x 0.5 s
  double badYards = 15, goodYards = 3;
  // On by default even for opponents who aren't druids, where it makes no difference to the
  // expected findings.
  bool form = true;  // a druid opponent in Bear Form throughout
  int64_t theirHp = 3000;
  double score = -1;
  const char* text = "";
};

TEST(Range, Table) {
  // A score of 0.444 is 0.3 + 0.3 * 0.48, from 12 bad samples of 25. The near misses change one
  // number: 11 of 25 is 5.5 s and 44%, 12 of 31 is 6.0 s but about 39%, and 12 of 19 has a high
  // share from too few samples.
  RangeCase cases[] = {
      {.name = "warrior 12 of 25",
       .score = 0.444,
       .text = "You were out of melee reach (over 8 yd) for 6.0 s: 48% of the time you were free "
               "to act."},
      {.name = "warrior 11 of 25", .bad = 11},
      {.name = "warrior 12 of 31", .samples = 31},
      {.name = "too few samples", .bad = 12, .samples = 19},
      {.name = "priest against a druid in form",
       .cls = "PRIEST",
       .theirs = "DRUID",
       .bad = 13,
       .badYards = 3,
       .goodYards = 15,
       .score = 0.3 + 0.3 * 0.52,
       .text = "They were within 5 yd of you for 6.5 s: 52% of the time you were free to act."},
      {.name = "priest against a druid out of form",
       .cls = "PRIEST",
       .theirs = "DRUID",
       .bad = 13,
       .badYards = 3,
       .goodYards = 15,
       .form = false},
      {.name = "hunter",
       .cls = "HUNTER",
       .bad = 12,
       .badYards = 5,
       .goodYards = 20,
       .score = 0.444,
       .text = "You spent 6.0 s within 8 yd of them (your dead zone and their melee) while they "
               "were above 30% health: "
               "48% of the time you were free to act."},
      {.name = "hunter, opponent low",
       .cls = "HUNTER",
       .bad = 12,
       .badYards = 5,
       .goodYards = 20,
       .theirHp = 900},
      {.name = "shaman", .cls = "SHAMAN"},
      {.name = "druid", .cls = "DRUID"},
  };
  for (const RangeCase& c : cases) {
    Duel d;
    d.endMs = c.samples * 500;
    // 900 is 30% of 3000. The hunter's text speaks of health above 30%, so exactly 30% must not
    // count.
    d.them.hp = c.theirHp;
    d.me.x = -8900;  // the first blow's block is a position sample too
    // The distance here must equal that of sample 0, or the blow would add a position that the row
    // didn't ask for.
    d.them.x = -8900 + (c.bad > 0 ? c.badYards : c.goodYards);
    d.melee(0, d.them, d.me, 10);
    if (c.form) d.buff(0, d.endMs, d.them, d.them, 5487, "Bear Form");
    for (int i = 0; i < c.samples; i++) {
      d.me.x = -8900;
      // The bad samples come first in one unbroken run, and the rest of the fight is at the good
      // distance.
      d.them.x = -8900 + (i < c.bad ? c.badYards : c.goodYards);
      d.sample(i * 500, d.me);
      d.sample(i * 500, d.them);
    }
    auto f = d.build();
    ASSERT_TRUE(f) << c.name;
    auto out = Range(*f, at60(c.cls, c.theirs));
    if (c.score < 0) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    EXPECT_NEAR(out->Score, c.score, 1e-12) << c.name;
    EXPECT_EQ(out->Text, c.text) << c.name;
    EXPECT_EQ(out->Evidence.size(), 1u);
  }
  // The warrior case again, with a warrior as the opponent, to check the evidence and the tip: 12
  // * 0.5 s = 6.0 s of 25 * 0.5 s = 12.5 s.
  Duel d;
  d.endMs = 12500;
  d.them.x = d.me.x + 15;
  d.melee(0, d.them, d.me, 10);
  for (int i = 0; i < 25; i++) {
    d.them.x = d.me.x + (i < 12 ? 15 : 3);
    d.sample(i * 500, d.me);
    d.sample(i * 500, d.them);
  }
  auto out = Range(*d.build(), at60("WARRIOR"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Evidence,
            (std::vector<std::string>{"6.0 s of 12.5 s sampled while you were free to act"}));
  EXPECT_EQ(out->Tip, "Your damage needs melee reach: close in before you spend your cooldowns.");
}

}  // namespace
}  // namespace ostrel::coach
