/*
 * Runs the control rules on small scripted duels and checks their findings, texts, tips and
 * scores. Each test writes events, timed in milliseconds, into a testkit::Duel, builds a Fight
 * from it and passes that to a rule with a DuelInfo. The duels open with a melee blow at 0, which
 * sets the first blow that the rules measure from. Case tables start from defaults and change a
 * few fields per row, mostly to sit on either side of a limit. Texts are compared whole, so a
 * rewording in a rule has to be matched here.
 */
#include <gtest/gtest.h>

#include "internal/coach/coach_internal.h"
#include "internal/coach/coach_testing.h"

namespace ostrel::coach {
namespace {

using namespace detail;
using testkit::Duel;
using testkit::ms;

// Each node pairs a talent name with the index of its tree in trees, not with a rank: {"Kidney
// Shot", 0} lands in the first tree.
std::shared_ptr<talents::Loadout> loadout(std::array<std::string, 3> trees,
                                          std::vector<std::pair<std::string, int>> nodes) {
  auto l = std::make_shared<talents::Loadout>();
  l->Trees = std::move(trees);
  for (auto& [name, tree] : nodes) {
    talents::Node n;
    n.Name = name;
    n.Tree = tree;
    // One point out of one, so a listed talent counts as taken.
    n.Rank = n.MaxRank = 1;
    l->Nodes.push_back(n);
  }
  return l;
}

// ---- controlled

std::optional<Finding> controlled(int64_t firstMs, int64_t gapMs, bool root = false) {
  // Puts a Cheap Shot of firstMs on the player at 1 s, then a 5 s Kidney Shot gapMs after it ends.
  // A negative gapMs leaves the second one out.
  Duel d;
  d.melee(0, d.them, d.me, 10);
  d.control(1000, 1000 + firstMs, d.them, d.me, 1833, "Cheap Shot");
  if (gapMs >= 0)
    d.control(1000 + firstMs + gapMs, 6000 + firstMs + gapMs, d.them, d.me, 408, "Kidney Shot");
  // Far from the stuns, so the root can't touch their chain.
  if (root) d.control(20000, 23000, d.them, d.me, 122, "Frost Nova");
  auto f = d.build();
  DuelInfo i;
  // Only Kidney Shot is listed, so no talent note is due for Cheap Shot or Frost Nova.
  i.TheirTalents = loadout({"Assassination", "Combat", "Subtlety"}, {{"Kidney Shot", 0}});
  return f ? Controlled(*f, i) : std::nullopt;
}

// The limit of 1.5 s is inclusive: 1.4 s finds nothing, 1.5 s does.
TEST(Controlled, Threshold) {
  EXPECT_FALSE(controlled(1400, -1));
  auto f = controlled(1500, -1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text, "You were under control for 1.5 s of the 30.0 s fight (5%).");
  // The first 1.5 is the rule's weight, the second the seconds held: 1.5 * 1.5 / 30 is 0.075.
  EXPECT_DOUBLE_EQ(f->Score, 1.5 * 1.5 / 30);
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"Cheap Shot 1.5 s at 0:01"}));
  EXPECT_TRUE(f->Tip.empty());
}

// A gap of exactly 1 s still joins the two stuns, and 1.1 s splits them.
TEST(Controlled, ChainsRootsAndTalents) {
  auto one = controlled(4000, 1000, true);
  ASSERT_TRUE(one);
  // 4 s and 5 s of stun make 9 s. Neither the gap nor the 3 s root is added.
  EXPECT_EQ(one->Text, "You were under control for 9.0 s of the 30.0 s fight (30%).");
  EXPECT_DOUBLE_EQ(one->Score, 0.45);
  // The order matters as well: spans, root time, talent notes, then the chain, whose 10 s include
  // the 1 s gap.
  EXPECT_EQ(one->Evidence,
            (std::vector<std::string>{
                "Cheap Shot 4.0 s at 0:01", "Kidney Shot 5.0 s at 0:06",
                "also rooted for 3.0 s (free to act, not to move)",
                "Kidney Shot is one of their talents (Assassination)",
                "longest chain from 0:01 to 0:11 (Cheap Shot, Kidney Shot): 10.0 s"}));
  // Split up, each chain holds a single name, so the talent note becomes the last line.
  auto two = controlled(4000, 1100);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Evidence.back(),
            "Kidney Shot is one of their talents (Assassination)");  // no chain line
  // A root alone is no control.
  Duel d;
  // The 8 s root is well over the 1.5 s limit, so what keeps the rule silent is its kind and not
  // its length.
  d.melee(0, d.them, d.me, 10);
  d.control(1000, 9000, d.them, d.me, 122, "Frost Nova");
  EXPECT_FALSE(Controlled(*d.build(), DuelInfo{}));
}

// ---- cc-window

struct WindowCase {
  const char* name;
  // The defaults describe a window that is reported: 8 s of Polymorph at 50% health with nothing
  // done. Each row below changes what it needs to.
  int64_t lengthMs = 8000;
  int64_t hp = 1500;  // of 3000
  std::string ended = "expired";
  // Counted from the start of the window; -1 means no tick.
  int64_t tickAt = -1;
  int64_t actionAt = -1;  // offset into the window of a cast of mine that is no tracked spell
  std::string cls = "ROGUE";
  bool positions = false;
  double gain = 0;  // yards I moved away during the window
  bool finds = true;
};

// Plays one case: the control starts at 1 s and lasts lengthMs, and the events asked for are
// placed relative to that start.
std::optional<Finding> window(const WindowCase& c) {
  Duel d;
  d.melee(0, d.me, d.them, 10);
  // The health point comes before the control, so it is the health the rule sees when the window
  // opens.
  d.health(500, d.me, c.hp);
  if (c.positions) d.sample(1000, d.them);
  // Any value other than "open" is played as "expired".
  d.control(1000, 1000 + c.lengthMs, d.me, d.them, 118, "Polymorph",
            c.ended == "open" ? "open" : "expired");
  if (c.tickAt >= 0) d.tick(1000 + c.tickAt, d.them, d.me, 10, 589, "Shadow Word: Pain");
  if (c.actionAt >= 0) d.cast(1000 + c.actionAt, d.me, 1459, "Arcane Intellect");
  if (c.positions) {
    d.sample(1000, d.me);
    // Moving the player between the two pairs of samples is what makes the distance at the end
    // differ from that at the start.
    d.me.x += c.gain;
    d.sample(1000 + c.lengthMs, d.me);
    d.sample(1000 + c.lengthMs, d.them);
  }
  // The blow falls half a second after the control ends. Inside the window it would count as use
  // and hide the finding.
  d.melee(1000 + c.lengthMs + 500, d.me, d.them, 10);
  auto f = d.build();
  DuelInfo i = testkit::info(c.cls, "WARRIOR");
  return f ? CCWindow(*f, i) : std::nullopt;
}

TEST(CCWindow, Table) {
  // Rows come in pairs around a limit: 4.9 s and 5 s of length, 2100 and 2097 of 3000 health (70%
  // and 69.9%), an action 300 and 310 ms in, and 9.9 and 11 yards gained.
  WindowCase cases[] = {
      {.name = "judged"},
      {.name = "4.9 s", .lengthMs = 4900, .finds = false},
      {.name = "5 s", .lengthMs = 5000},
      {.name = "health 70", .hp = 2100, .finds = false},
      {.name = "health 69.9", .hp = 2097},
      {.name = "open at the end", .ended = "open", .finds = false},
      {.name = "a tick", .tickAt = 3000, .finds = false},
      {.name = "an action 0.3 s in", .actionAt = 300},
      {.name = "an action 0.31 s in", .actionAt = 310, .finds = false},
      {.name = "a hunter without positions", .cls = "HUNTER", .finds = false},
      {.name = "a hunter who stayed", .cls = "HUNTER", .positions = true, .gain = 9.9},
      {.name = "a hunter who got away",
       .cls = "HUNTER",
       .positions = true,
       .gain = 11,
       .finds = false},
  };
  for (const WindowCase& c : cases) EXPECT_EQ(window(c).has_value(), c.finds) << c.name;
  auto f = window(WindowCase{.name = ""});
  EXPECT_EQ(f->Text,
            "Your Polymorph held them 8.0 s from 0:01 to 0:09 while you were at 50% health, and "
            "you used none "
            "of it: no bandage, potion or heal.");
  EXPECT_EQ(f->Tip,
            "A control on them is time to recover: bandage (if you carry bandages), drink a potion "
            "or heal "
            "before you go back in.");
  // At 50% health the player is 20 points under the limit of 70.
  EXPECT_DOUBLE_EQ(f->Score, 0.45 + 0.2 * (20.0 / 70));
  EXPECT_TRUE(f->Evidence.empty());
  // With positions known and no yards gained, a hunter's text gets the extra clause about
  // distance.
  f = window(WindowCase{.name = "", .cls = "HUNTER", .positions = true});
  EXPECT_EQ(f->Text,
            "Your Polymorph held them 8.0 s from 0:01 to 0:09 while you were at 50% health, and "
            "you used none "
            "of it: no bandage, potion or heal, and no distance gained.");
}

// ---- own-break

struct BreakCase {
  const char* name;
  // The defaults leave 9 s: a trap of 10 s begun at 1 s and broken at 2 s.
  int64_t id = 3355;
  std::string control = "Freezing Trap";
  int64_t startMs = 1000;
  int64_t brokenMs = 2000;
  // "Melee" also selects the break event that names no spell; any other name is written as the
  // breaking spell.
  std::string by = "Melee";
  bool finds = true;
};

// Plays one break. At the default of 3000 no health event is written, and the rule then reads
// 100%.
std::optional<Finding> ownBreak(const BreakCase& c, int64_t hp = 3000) {
  Duel d;
  d.melee(0, d.me, d.them, 10);
  if (hp != 3000) d.health(500, d.me, hp);
  // Applied, broken and removed are written out one by one, since the broken event is what tells
  // the rule who ended the control.
  d.log.aura(c.startMs, "SPELL_AURA_APPLIED", d.me, d.them, c.id, c.control);
  if (c.by == "Melee") {
    d.log.aura(c.brokenMs, "SPELL_AURA_BROKEN", d.me, d.them, c.id, c.control);
  } else {
    // The id is 8676 whatever the name; the rule tells an opener by the name it finds in BrokenBy.
    d.log.brokenBySpell(c.brokenMs, d.me, d.them, c.id, c.control, 8676, c.by);
  }
  d.log.aura(c.brokenMs, "SPELL_AURA_REMOVED", d.me, d.them, c.id, c.control);
  auto f = d.build();
  return f ? OwnBreaks(*f, DuelInfo{}) : std::nullopt;
}

TEST(OwnBreaks, Table) {
  // The 8 s limit is inclusive: broken at 3.000 s leaves 8 s and is found, at 3.001 s it isn't. A
  // start at 0 falls on the first blow and is out, though 9 s were left. The two Sap rows differ
  // only in what broke it: Ambush is an opener, Fireball isn't.
  BreakCase cases[] = {
      {.name = "9 s left"},
      {.name = "8 s left", .brokenMs = 3000},
      {.name = "7.999 s left", .brokenMs = 3001, .finds = false},
      {.name = "at the first blow", .startMs = 0, .brokenMs = 1000, .finds = false},
      {.name = "broken by Ambush", .id = 6770, .control = "Sap", .by = "Ambush", .finds = false},
      {.name = "broken by a Fireball", .id = 6770, .control = "Sap", .by = "Fireball"},
      {.name = "a Gouge is too short",
       .id = 1776,
       .control = "Gouge",
       .brokenMs = 1100,
       .finds = false},
  };
  for (const BreakCase& c : cases) EXPECT_EQ(ownBreak(c).has_value(), c.finds) << c.name;
  auto f = ownBreak(BreakCase{.name = ""});
  EXPECT_EQ(f->Text,
            "Your Freezing Trap on them was broken by your own Melee after 1.0 s, with 9.0 s of "
            "its 10.0 s left.");
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{
                             "Freezing Trap at 0:01, broken at 0:02, when you had 100% health"}));
  // At full health the tip speaks of a reset, not of a bandage.
  EXPECT_EQ(f->Tip, "Any damage breaks it: use the time to reset before the first hit.");
  // 9 of 10 s were left, hence the factor 0.9.
  EXPECT_DOUBLE_EQ(f->Score, 0.5 + 0.4 * 0.9);
  // Polymorph's full length is 20 s, so the text gives a maximum and the tip says "up to".
  f = ownBreak(BreakCase{.name = "", .id = 118, .control = "Polymorph", .by = "Fireball"}, 1500);
  EXPECT_EQ(f->Text,
            "Your Polymorph on them was broken by your own Fireball after 1.0 s; it can last up to "
            "20.0 s.");
  EXPECT_EQ(f->Tip,
            "Any damage breaks it: with up to 19.0 s left and 50% health, a bandage (6 to 8 s) "
            "fits before "
            "the first hit.");
  // The same low health with a 10 s control: the time left is stated outright, without "up to".
  f = ownBreak(BreakCase{.name = ""}, 1500);
  EXPECT_EQ(f->Tip,
            "Any damage breaks it: with 9.0 s left and 50% health, a bandage (6 to 8 s) fits "
            "before the first "
            "hit.");
}

// Both traps are broken after 1 s with 9 s left, so the finding must name the one at 0:01.
TEST(OwnBreaks, EqualLeftTakesTheEarlier) {
  Duel d;
  d.melee(0, d.me, d.them, 10);
  for (int64_t at : {1000, 5000}) {
    d.log.aura(at, "SPELL_AURA_APPLIED", d.me, d.them, 3355, "Freezing Trap");
    d.log.aura(at + 1000, "SPELL_AURA_BROKEN", d.me, d.them, 3355, "Freezing Trap");
    d.log.aura(at + 1000, "SPELL_AURA_REMOVED", d.me, d.them, 3355, "Freezing Trap");
  }
  auto f = OwnBreaks(*d.build(), DuelInfo{});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{
                             "Freezing Trap at 0:01, broken at 0:02, when you had 100% health"}));
}

// ---- diminishing

struct DrCase {
  const char* name;
  // By default a second Fear of 5 s follows at once, half of its full 10 s.
  int64_t id = 5782;
  std::string control = "Fear";
  // Counted from the end of the first control, at 4 s.
  int64_t gapMs = 0;
  int64_t secondMs = 5000;
  std::string race = "";
  const char* text = nullptr;  // no finding
};

TEST(Diminishing, Table) {
  // The limits tested are a gap under 15 s and a length of at most nine tenths of full. For the
  // stun rows, nine tenths of an orc's 2.4 s is 2.16 s, so 2.2 s passes as full, while for a human
  // it is 2.7 s of 3.0 s and the same 2.2 s is reported.
  DrCase cases[] = {
      {.name = "at once",
       .text = "Your Fear lasted 5.0 s instead of 10.0 s: diminishing returns from Fear 0.0 s "
               "before. Waiting 20.0 s "
               "more would have given it full length."},
      {.name = "14.9 s later",
       .gapMs = 14900,
       .text = "Your Fear lasted 5.0 s instead of 10.0 s: diminishing returns from Fear 14.9 s "
               "before. Waiting 5.1 s "
               "more would have given it full length."},
      {.name = "15 s later", .gapMs = 15000, .text = nullptr},
      {.name = "full length", .secondMs = 9001, .text = nullptr},
      {.name = "nine tenths",
       .secondMs = 9000,
       .text = "Your Fear lasted 9.0 s instead of 10.0 s: diminishing returns from Fear 0.0 s "
               "before. Waiting 20.0 s "
               "more would have given it full length."},
      {.name = "no full length",
       .id = 408,
       .control = "Kidney Shot",
       .gapMs = 2000,
       .secondMs = 3000,
       .text = "Your Kidney Shot came 2.0 s after Kidney Shot ended, so it was cut short by "
               "diminishing returns."},
      {.name = "longer than 10 s",
       .id = 118,
       .control = "Polymorph",
       .gapMs = 1000,
       .text = "Your Polymorph came 1.0 s after Polymorph ended, so it was cut short by "
               "diminishing returns."},
      {.name = "an orc's stun",
       .id = 853,
       .control = "Hammer of Justice",
       .secondMs = 2000,
       .race = "Orc",
       .text = "Your Hammer of Justice lasted 2.0 s instead of 2.4 s: diminishing returns from "
               "Hammer of Justice 0.0 s "
               "before. Waiting 20.0 s more would have given it full length."},
      {.name = "an orc's stun at full",
       .id = 853,
       .control = "Hammer of Justice",
       .secondMs = 2200,
       .race = "Orc",
       .text = nullptr},
      {.name = "a human's stun",
       .id = 853,
       .control = "Hammer of Justice",
       .secondMs = 2200,
       .race = "Human",
       .text = "Your Hammer of Justice lasted 2.2 s instead of 3.0 s: diminishing returns from "
               "Hammer of Justice 0.0 s "
               "before. Waiting 20.0 s more would have given it full length."},
  };
  for (const DrCase& c : cases) {
    Duel d;
    d.endMs = 60000;
    d.melee(0, d.me, d.them, 10);
    // The first control has nothing before it, so a finding can come from the second alone.
    d.control(1000, 4000, d.me, d.them, c.id, c.control);
    d.control(4000 + c.gapMs, 4000 + c.gapMs + c.secondMs, d.me, d.them, c.id, c.control);
    auto f = d.build();
    ASSERT_TRUE(f) << c.name;
    DuelInfo i;
    i.TheirRace = c.race;
    auto out = Diminishing(*f, i);
    // A null text stands for a row where the rule must stay silent.
    if (c.text == nullptr) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->Text, c.text) << c.name;
    EXPECT_EQ(out->Score, 0.5);
    EXPECT_EQ(out->Tip, "Controls of one kind shorten each other for 20.0 s after the last ends.");
    EXPECT_EQ(out->Evidence.size(), 1u);
  }
}

// ---- immune

TEST(Immune, CastIntoAnImmunity) {
  // Ice Block goes up at 5.0 s, so the limit for the start of the cast is 5.5 s. Both misses land
  // well inside the block; what differs is whether the player could have known when starting the
  // cast.
  for (int64_t castAt : {5400, 5600}) {
    Duel d;
    d.melee(0, d.me, d.them, 10);
    d.buff(5000, 15000, d.them, d.them, 45438, "Ice Block");
    d.log.cast(castAt, "SPELL_CAST_START", d.me, 118, "Polymorph");
    d.missed(castAt + 1500, d.me, d.them, "IMMUNE", 118, "Polymorph");
    auto f = Immune(*d.build(), DuelInfo{});
    if (castAt == 5400) {
      // Begun 0.4 s into the block, too soon to react.
      EXPECT_FALSE(f);
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Text, "Your Polymorph at 0:07 went into Ice Block.");
    EXPECT_EQ(f->Evidence, (std::vector<std::string>{"Polymorph at 0:07: immune"}));
    EXPECT_EQ(f->Score, 0.5);
    EXPECT_EQ(f->Tip,
              "Ice Block stops every blow and spell, and they can't act in it: back off and get "
              "ready for "
              "when it ends.");
  }
}

TEST(Immune, AttacksIntoAnImmunity) {
  // The scores follow from the time between first and last miss: 2 s gives 0.3 + 0.2 = 0.5, and
  // 0.2 s gives 0.3 + 0.02 = 0.32. Two misses 1.9 s apart fall short, while three count however
  // close they are.
  struct Case {
    std::vector<int64_t> misses;
    const char* text;
    double score;
  } cases[] = {
      {{1900}, nullptr, 0},  // 0.9 s after it began
      {{3000, 5000}, "2 of your attacks went into Divine Protection from 0:03 to 0:05.", 0.5},
      {{3000, 4900}, nullptr, 0},
      {{3000, 3100, 3200}, "3 of your attacks went into Divine Protection at 0:03.", 0.32},
  };
  for (const Case& c : cases) {
    Duel d;
    d.melee(0, d.me, d.them, 10);
    d.buff(1000, 9000, d.them, d.them, 498, "Divine Protection");
    // No spell is given, so these count as plain attacks and not as controls.
    for (int64_t t : c.misses) d.missed(t, d.me, d.them, "IMMUNE");
    auto f = Immune(*d.build(), DuelInfo{});
    if (c.text == nullptr) {
      EXPECT_FALSE(f) << c.misses.size();
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Text, c.text);
    EXPECT_NEAR(f->Score, c.score, 1e-12);
    EXPECT_EQ(f->Tip,
              "Divine Protection stops every blow and spell, and they can't attack in it: back "
              "off, bandage or "
              "pool your energy until it ends.");
  }
}

TEST(Immune, FearWardTakesTheFear) {
  // The ward is gone at 4.0 s. A miss at 4.4 s is within the 500 ms allowed after its end, one at
  // 4.6 s isn't.
  for (int64_t late : {400, 600}) {
    Duel d;
    d.melee(0, d.me, d.them, 10);
    d.buff(1000, 4000, d.them, d.them, 6346, "Fear Ward");
    // Begun 1.9 s after the ward went up, so the half-second reaction check doesn't drop this
    // miss.
    d.log.cast(2900, "SPELL_CAST_START", d.me, 5782, "Fear");
    d.missed(4000 + late, d.me, d.them, "IMMUNE", 5782, "Fear");
    auto f = Immune(*d.build(), DuelInfo{});
    if (late == 600) {
      EXPECT_FALSE(f);
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Text, "Your Fear at 0:04 went into Fear Ward.");
    EXPECT_EQ(f->Tip,
              "Fear Ward makes the next fear fail: spend something cheap on it first, or wait for "
              "it to go.");
  }
}

TEST(Immune, DiminishedOutAndDodges) {
  Duel d;
  d.endMs = 60000;
  d.melee(0, d.me, d.them, 10);
  // Three stuns of 3, 1.5 and 0.75 s with pauses of 6 and 8.5 s. The fourth comes 9.25 s after the
  // last ended, so the chain of three is complete and it does nothing.
  d.control(1000, 4000, d.me, d.them, 853, "Hammer of Justice");
  d.control(10000, 11500, d.me, d.them, 853, "Hammer of Justice");
  d.control(20000, 20750, d.me, d.them, 853, "Hammer of Justice");
  d.missed(30000, d.me, d.them, "IMMUNE", 853, "Hammer of Justice");
  d.buff(40000, 50000, d.them, d.them, 5277, "Evasion");
  // Five seconds into Evasion, so the dodge has a cause and the player had time to see it.
  d.missed(45000, d.me, d.them, "DODGE", 1776, "Gouge");
  auto f = Immune(*d.build(), DuelInfo{});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text,
            "2 of your controls didn't land: Hammer of Justice at 0:30 did nothing: diminishing "
            "returns had made them "
            "immune and Gouge at 0:45 was dodged in Evasion.");
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"Hammer of Justice at 0:30: immune",
                                                   "Gouge at 0:45: dodge"}));
  // 0.5 for the first control and 0.05 for the second.
  EXPECT_DOUBLE_EQ(f->Score, 0.55);
  // The tip follows the first control's cause, diminishing returns, and not Evasion.
  EXPECT_EQ(
      f->Tip,
      "A fourth control of one kind within 15 s does nothing: wait for the category to reset.");
  auto built = d.build();
  const Side& them = built->Them;
  combatlog::Control hoj = *combatlog::ControlBySpell(853);
  EXPECT_TRUE(diminishedOut(them, hoj, 30s));
  // The last stun ended at 20.75 s; exactly 15 s later the chain no longer counts.
  EXPECT_FALSE(diminishedOut(them, hoj, ms(35750)));  // 15 s after the last ended
}

// ---- shatter

struct ShatterCase {
  const char* name;
  // The defaults are a reported freeze: 4 s long, talent taken, nothing done in it.
  int64_t lengthMs = 4000;
  bool talent = true;
  bool cast = false;
  int blows = 0;
  bool otherControl = false;
  bool finds = true;
};

TEST(Shatter, Table) {
  // One direct blow is still forgiven, two aren't; 3 s is long enough, 2.9 s isn't.
  ShatterCase cases[] = {
      {.name = "judged"},
      {.name = "one blow", .blows = 1},
      {.name = "two blows", .blows = 2, .finds = false},
      {.name = "2.9 s", .lengthMs = 2900, .finds = false},
      {.name = "3 s", .lengthMs = 3000},
      {.name = "no talent", .talent = false, .finds = false},
      {.name = "a cast", .cast = true, .finds = false},
      {.name = "another control", .otherControl = true, .finds = false},
  };
  for (const ShatterCase& c : cases) {
    Duel d;
    d.melee(0, d.me, d.them, 10);
    d.control(1000, 1000 + c.lengthMs, d.me, d.them, 122, "Frost Nova");
    // Blows land at 1.5 s and 2 s, inside the freeze that starts at 1 s.
    for (int i = 0; i < c.blows; i++) d.hit(1500 + i * 500, d.me, d.them, 100, 2136, "Fire Blast");
    // Starts and ends within the freeze, so it counts as spending it.
    if (c.cast) d.castTimed(1500, 3000, d.me, 116, "Frostbolt");
    // Impact begins 1 s into the freeze; the rule takes such a follow-up as use of it.
    if (c.otherControl) d.control(2000, 2500, d.me, d.them, 12355, "Impact");
    auto f = d.build();
    ASSERT_TRUE(f) << c.name;
    DuelInfo i = testkit::info("MAGE", "WARRIOR");
    if (c.talent)
      i.MyTalents = loadout({"Arcane", "Fire", "Frost"}, {{"Shatter", 2}, {"Ice Lance", 2}});
    auto out = Shatter(*f, i);
    EXPECT_EQ(out.has_value(), c.finds) << c.name;
    // The whole text is checked for the default row; the 3 s row has other times and is checked
    // for being found.
    if (c.finds && c.blows == 0 && c.lengthMs == 4000) {
      EXPECT_EQ(out->Text,
                "Frost Nova held them 4.0 s from 0:01 to 0:05 and you landed no blow in it.");
      EXPECT_EQ(
          out->Tip,
          "With Shatter your spells crit far more often against a frozen target: spend the freeze "
          "casting. Ice Lance deals extra damage to frozen targets.");
      EXPECT_EQ(out->Score, 0.45);
    }
    if (c.finds && c.blows == 1) {
      EXPECT_EQ(out->Text,
                "Frost Nova held them 4.0 s from 0:01 to 0:05 and you landed one blow in it.");
    }
  }
  // The talent is there but the class isn't a mage, which alone must silence the rule.
  Duel d;
  d.melee(0, d.me, d.them, 10);
  d.control(1000, 5000, d.me, d.them, 122, "Frost Nova");
  DuelInfo warrior = testkit::info("WARRIOR", "MAGE");
  warrior.MyTalents = loadout({"Arcane", "Fire", "Frost"}, {{"Shatter", 2}});
  EXPECT_FALSE(Shatter(*d.build(), warrior));
}

}  // namespace
}  // namespace ostrel::coach

namespace ostrel::coach {
namespace {

using namespace detail;

TEST(Diminishing, OnlyTheSameCategory) {
  // Cheap Shot is a stun, Kidney Shot a category of its own: no shortening between them.
  testkit::Duel d;
  d.melee(0, d.me, d.them, 10);
  // Kidney Shot sits between the two stuns, so the search back from Hammer of Justice has to pass
  // over it to reach Cheap Shot.
  d.control(1000, 5000, d.me, d.them, 1833, "Cheap Shot");
  d.control(5000, 7000, d.me, d.them, 408, "Kidney Shot");
  d.control(7000, 9000, d.me, d.them, 853, "Hammer of Justice");
  auto f = Diminishing(*d.build(), DuelInfo{});
  ASSERT_TRUE(f);  // the Hammer of Justice, 2 s after Cheap Shot (both stuns)
  EXPECT_EQ(
      f->Evidence,
      (std::vector<std::string>{"Cheap Shot ended at 0:05, Hammer of Justice began at 0:07"}));
  // The gap runs from the end of Cheap Shot at 5 s to 7 s, leaving 18 of the 20 s. Two seconds is
  // below nine tenths of 3 s, so it counts as shortened.
  EXPECT_EQ(f->Text,
            "Your Hammer of Justice lasted 2.0 s instead of 3.0 s: diminishing returns from Cheap "
            "Shot 2.0 s "
            "before. Waiting 18.0 s more would have given it full length.");
}

TEST(Immune, BlessingOfProtectionStopsPhysicalOnly) {
  testkit::Duel d;
  d.melee(0, d.me, d.them, 10);
  d.buff(1000, 11000, d.them, d.them, 1022, "Blessing of Protection");
  // The two are 3 s apart, enough to be reported if the blessing were taken as their cause.
  for (int64_t t : {3000, 6000})
    d.missed(t, d.me, d.them, "IMMUNE", 133, "Fireball");  // a fire spell, school 0x10
  auto f = Immune(*d.build(), DuelInfo{});
  EXPECT_FALSE(f);
  // Added to the same duel, so the second build holds the Fireballs too; the text must still count
  // two attacks, not four.
  for (int64_t t : {4000, 7000}) d.missed(t, d.me, d.them, "IMMUNE");
  f = Immune(*d.build(), DuelInfo{});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text, "2 of your attacks went into Blessing of Protection from 0:04 to 0:07.");
  EXPECT_EQ(f->Tip,
            "Blessing of Protection stops physical blows only, and they can't attack in it: wait "
            "it out, or use "
            "a spell.");
}

}  // namespace
}  // namespace ostrel::coach
