/*
 * Checks the coach's rules for the opening blow, the damage race, tournament bans and the level
 * gap by running them on small scripted duels. A test fills a Duel with timed events, builds it
 * into an optional Fight and hands that with a DuelInfo to one rule, then compares the finding's
 * text, score, tip and evidence. Helpers such as opener, active and swings script duels that
 * differ in only a few numbers. Event times are integer milliseconds, and everything has to be
 * scripted before build. A few tests call the wording and class helpers directly, without a duel.
 */
#include <gtest/gtest.h>

#include "internal/coach/coach_internal.h"
#include "internal/coach/coach_testing.h"

namespace ostrel::coach {
namespace {

using namespace detail;
using testkit::Duel;

// ---- opener

struct OpenerCase {
  const char* name;
  int64_t theirHit;  // their first hit's amount at 0 ms
  bool fromStealth;  // they opened from stealth
  bool found;        // my stealth was broken by them before I acted
  // Together with the two classes this decides whether the opener counts as given to them, which
  // lowers the score and changes the tip.
  bool tournament;
  std::string mine, theirs;
  double score;  // < 0: no finding
  const char* text;
};

// Plays one table row. With 1000 health, 10 damage is one percent, so a theirHit of 90 is 9%. My
// only blow is the swing at 1 s, which is where the expected texts get 0:01. An unbuilt duel and a
// silent rule both come back as nullopt.
std::optional<Finding> opener(const OpenerCase& c) {
  Duel d;
  d.me.maxHp = d.me.hp = 1000;
  d.sample(-20000, d.me);
  if (c.fromStealth)
    d.log.aura(-15000, "SPELL_AURA_APPLIED", d.them, d.them, 1784, "Stealth", "BUFF");
  if (c.found) d.log.aura(-15000, "SPELL_AURA_APPLIED", d.me, d.me, 1784, "Stealth", "BUFF");
  d.hit(0, d.them, d.me, c.theirHit, 1752, "Sinister Strike");
  // The break shares the instant of their hit and names them as its source; this is what the
  // "found you in stealth" rows depend on.
  if (c.found) d.log.aura(0, "SPELL_AURA_BROKEN", d.them, d.me, 1784, "Stealth", "BUFF");
  d.melee(1000, d.me, d.them, 100);
  auto fight = d.build();
  if (!fight) return std::nullopt;
  DuelInfo i = testkit::info(c.mine, c.theirs);
  i.TournamentOn = c.tournament;
  return detail::Opener(*fight, i);
}

TEST(Opener, Table) {
  // The base score is 0.1 plus 0.7 times the damage share over 30%: a 10% hit gives about 0.33, a
  // 30% hit 0.8. Stealth on either side adds 0.15 once, so the row with both still expects 0.95.
  // Where tournament rules give them the opener the result is multiplied by 0.6, turning 0.95 into
  // 0.57, while the rogue against a mage keeps the full 0.8. A 9% hit is reported only when it
  // came from stealth.
  OpenerCase cases[] = {
      {"9% not from stealth", 90, false, false, false, "MAGE", "ROGUE", -1, ""},
      {"10%", 100, false, false, false, "MAGE", "ROGUE", 0.1 + 0.7 * (10.0 / 30),
       "They struck first: 100 damage (10% of your health) before your first action at 0:01."},
      {"9% from stealth", 90, true, false, false, "MAGE", "ROGUE", 0.1 + 0.7 * 0.3 + 0.15,
       "They opened from stealth: 90 damage (9% of your health) before your first action at 0:01."},
      {"30%", 300, false, false, false, "MAGE", "ROGUE", 0.8,
       "They struck first: 300 damage (30% of your health) before your first action at 0:01."},
      {"30% found", 300, false, true, false, "MAGE", "ROGUE", 0.95,
       "They found you in stealth and struck first: 300 damage (30% of your health) before your "
       "first action at "
       "0:01."},
      {"found, from stealth", 300, true, true, false, "MAGE", "ROGUE", 0.95,
       "They found you in stealth and opened from stealth: 300 damage (30% of your health) before "
       "your first action "
       "at 0:01."},
      {"found, tournament", 300, false, true, true, "MAGE", "ROGUE", 0.95 * 0.6,
       "They found you in stealth and struck first: 300 damage (30% of your health) before your "
       "first action at "
       "0:01."},
      {"tournament, rogue against mage", 300, false, false, true, "ROGUE", "MAGE", 0.8,
       "They struck first: 300 damage (30% of your health) before your first action at 0:01."},
  };
  for (const OpenerCase& c : cases) {
    auto f = opener(c);
    // No finding is the right result for such a row, so it ends before the checks that read f.
    if (c.score < 0) {
      EXPECT_FALSE(f) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name;
    // The scores are sums and products of decimals that binary can't hold exactly, hence the
    // tolerance.
    EXPECT_NEAR(f->Score, c.score, 1e-12) << c.name;
    EXPECT_EQ(f->Text, c.text) << c.name;
    EXPECT_TRUE(f->Rule.empty());
  }
}

TEST(Opener, EvidenceAndTips) {
  // Score and text are left at zero and empty because opener doesn't read them and this test looks
  // at the tip and evidence alone.
  OpenerCase found{"", 300, false, true, true, "MAGE", "ROGUE", 0, ""};
  auto f = opener(found);
  ASSERT_TRUE(f);
  EXPECT_EQ(
      f->Tip,
      "Tournament rules give them the opener: have your answer ready for the moment it ends.");
  // The first line adds up both sides over the first 5 s: their one hit of 300 and my swing of
  // 100. The second is there because a mage faces a rogue under tournament rules.
  EXPECT_EQ(f->Evidence,
            (std::vector<std::string>{"first 5.0 s: they did 300, you did 100",
                                      "the Razariz Open gives rogues the opener against you"}));
  // Same duel with the tournament off: the tip now has to be about the broken stealth.
  found.tournament = false;
  f = opener(found);
  EXPECT_EQ(f->Tip, "Stealth didn't hide you: open on them first, or wait out of their sight.");

  // A stun before my first action is named, with the talent note.
  Duel d;
  d.me.maxHp = d.me.hp = 1000;
  d.sample(-1000, d.me);
  // The stun lasts until 4 s and my first swing comes at 4.5 s, which the clock prints as 0:05.
  // Their 400 damage out of 1000 health is the 40% in the text.
  d.control(0, 4000, d.them, d.me, 1833, "Cheap Shot");
  d.hit(500, d.them, d.me, 400, 1752, "Sinister Strike");
  d.melee(4500, d.me, d.them, 50);
  auto fight = d.build();
  ASSERT_TRUE(fight);
  DuelInfo i = testkit::info("MAGE", "ROGUE");
  auto l = std::make_shared<talents::Loadout>();
  l->Trees = {"Assassination", "Combat", "Subtlety"};
  talents::Node n;
  n.Name = "Cheap Shot";
  // Tree is a zero-based index into Trees, so 2 picks Subtlety, the name shown in the evidence.
  n.Tree = 2;
  l->Nodes.push_back(n);
  i.TheirTalents = l;
  f = detail::Opener(*fight, i);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text,
            "They struck first: 400 damage (40% of your health) before your first action at 0:05.");
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"Cheap Shot held you from 0:00 to 0:04",
                                                   "Cheap Shot is one of their talents (Subtlety)",
                                                   "first 5.0 s: they did 400, you did 50"}));
  // With neither a tournament nor a broken stealth, this finding carries no tip.
  EXPECT_TRUE(f->Tip.empty());
}

TEST(Opener, SameInstantCountsMeFirstAndNeverActed) {
  Duel d;
  d.me.maxHp = d.me.hp = 1000;
  d.sample(-1000, d.me);
  d.melee(1000, d.them, d.me, 300);
  d.melee(1000, d.me, d.them, 200);
  auto fight = d.build();
  ASSERT_TRUE(fight);
  auto f = detail::Opener(*fight, testkit::info());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text, "You struck first but lost the first 5.0 s: 200 to their 300.");
  EXPECT_EQ(f->Score, 0.45);

  Duel idle;
  idle.me.maxHp = idle.me.hp = 1000;
  idle.melee(0, idle.them, idle.me, 400);
  idle.sample(100, idle.me);  // health samples count from the first blow on
  idle.melee(20000, idle.them, idle.me, 100);
  auto g = idle.build();
  ASSERT_TRUE(g);
  f = detail::Opener(*g, testkit::info());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text,
            "They struck first: 500 damage (50% of your health) before your first action at 0:30.");

  Duel mine;
  // My stealth goes up 9 s before my blow and no event in the log ends it; the opening must still
  // count as made from stealth.
  mine.log.aura(-9000, "SPELL_AURA_APPLIED", mine.me, mine.me, 1784, "Stealth", "BUFF");
  mine.melee(0, mine.me, mine.them, 300);
  mine.melee(2000, mine.them, mine.me, 100);
  auto h = mine.build();
  f = detail::Opener(*h, testkit::info());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text, "You opened from stealth and did 300 in the first 5.0 s to their 100.");
  EXPECT_EQ(f->Score, 0.25);
}

// In these pairs the opener is given away only by a mage or priest facing a rogue, warrior or
// druid. The order of the arguments matters: mage against rogue is true, rogue against mage is
// false.
TEST(Opener, GivenOpener) {
  struct Case {
    const char *mine, *theirs;
    bool given;
  } cases[] = {
      {"MAGE", "ROGUE", true},       {"ROGUE", "MAGE", false},    {"MAGE", "WARRIOR", true},
      {"WARRIOR", "WARRIOR", false}, {"ROGUE", "WARRIOR", false}, {"DRUID", "ROGUE", false},
      {"", "ROGUE", false},          {"PRIEST", "DRUID", true},   {"PRIEST", "MAGE", false}};
  for (const Case& c : cases)
    EXPECT_EQ(givenOpener(c.mine, c.theirs), c.given) << c.mine << " " << c.theirs;
}

// ---- damage race

TEST(DamageRace, TopSourceShare) {
  // Three sources hit me: melee once and two spells for `other` each. So 400 beside 2 x 300 is 40%
  // and is reported, while 390 beside 2 x 305 is 39% and isn't. The score climbs from 0.25 at a
  // 40% share to 0.55 at 80%, with 60% halfway at 0.4. The last row repeats the 80% case with the
  // source already in `said`, which must keep it quiet.
  struct Case {
    int64_t melee, other;
    bool said;
    double score;  // < 0: none
    const char* text;
  } cases[] = {
      {400, 300, false, 0.25, "Their melee did 40% of the damage you took (400)."},
      {390, 305, false, -1, ""},
      {800, 100, false, 0.55, "Their melee did 80% of the damage you took (800)."},
      {600, 200, false, 0.25 + 0.3 * 0.5, "Their melee did 60% of the damage you took (600)."},
      {800, 100, true, -1, ""},
  };
  for (const Case& c : cases) {
    Duel d;
    d.endMs = 10000;
    // My swings land every 2 s until the end of the fight, so no gap reaches 3 s and idle time
    // can't produce a finding of its own.
    for (int t = 0; t <= 10000; t += 2000) d.melee(t, d.me, d.them, 10);
    d.melee(100, d.them, d.me, c.melee);
    d.hit(200, d.them, d.me, c.other, 133, "Fireball");
    d.hit(300, d.them, d.me, c.other, 116, "Frostbolt");
    auto fight = d.build();
    ASSERT_TRUE(fight);
    DuelInfo i;
    if (c.said) i.said.insert("Melee");
    auto f = DamageRace(*fight, i);
    if (c.score < 0) {
      EXPECT_FALSE(f) << c.melee;
      continue;
    }
    ASSERT_TRUE(f) << c.melee;
    EXPECT_NEAR(f->Score, c.score, 1e-12);
    EXPECT_EQ(f->Text, c.text);
    // My 60 is six swings of 10; their total is the melee plus both spells.
    EXPECT_EQ(f->Evidence.front(),
              fmt::format("damage: you 60, they {}; healing taken: you 0, they 0",
                          c.melee + 2 * c.other));
  }
}

// Me hitting at the given instants (ms) in a duel that ends at endMs.
std::optional<combatlog::Fight> active(std::vector<int64_t> at, int64_t endMs) {
  Duel d;
  d.endMs = endMs;
  // Three sources of equal damage: no source stands out.
  d.melee(0, d.them, d.me, 10);
  d.hit(0, d.them, d.me, 10, 133, "Fireball");
  d.hit(0, d.them, d.me, 10, 116, "Frostbolt");
  for (int64_t t : at) d.melee(t, d.me, d.them, 10);
  return d.build();
}

TEST(DamageRace, IdleTime) {
  // Two gaps of 2.9 s count nothing.
  auto f = active({0, 2900, 5800}, 5800);
  ASSERT_TRUE(f);
  EXPECT_EQ(idleTime(*f).idle, Offset::zero());
  EXPECT_FALSE(DamageRace(*f, DuelInfo{}));
  // A gap of exactly 3 s counts.
  f = active({0, 3000}, 3000);
  Idle i = idleTime(*f);
  EXPECT_EQ(i.idle, 3s);
  EXPECT_EQ(i.lines, (std::vector<std::string>{"no attack from 0:00 to 0:03"}));
  auto r = DamageRace(*f, DuelInfo{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, "You made no attack for 3.0 s while free to act.");
  // The 3 idle seconds are the whole fight, which takes the score to 1.
  EXPECT_DOUBLE_EQ(r->Score, 1.0);
  // 10 s idle in a 20 s span.
  f = active({0, 2000, 4000, 6000, 8000, 10000}, 20000);
  r = DamageRace(*f, DuelInfo{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, "You made no attack for 10.0 s while free to act.");
  EXPECT_GE(r->Score, 0.75);
  // The last gap is closed by the end of the fight, not by another attack, so it runs from 10 s to
  // 20 s.
  EXPECT_EQ(r->Evidence.back(), "no attack from 0:10 to 0:20");
}

TEST(DamageRace, BusyTimeIsNotIdle) {
  // A cast in progress, a stun on me (not a root) and my own Polymorph on them are busy time.
  Duel d;
  // The busy spans are laid end to end. Without the stun, 0 to 4 s would be a 4 s gap; without the
  // Polymorph, 6.5 to 9.5 s would be exactly 3 s and would count.
  d.endMs = 12000;
  d.melee(0, d.me, d.them, 10);
  d.melee(100, d.them, d.me, 10);
  d.control(1000, 4000, d.them, d.me, 853, "Hammer of Justice");
  d.castTimed(4000, 6500, d.me, 133, "Fireball");
  d.control(6500, 9000, d.me, d.them, 118, "Polymorph");
  d.melee(9500, d.me, d.them, 10);
  // The root lasts to the end of the fight. It counts as free time, but 2.5 s of it stays below
  // the 3 s limit.
  d.control(9500, 12000, d.them, d.me, 122, "Frost Nova");
  auto f = d.build();
  ASSERT_TRUE(f);
  Idle i = idleTime(*f);
  // Free time: 0-1 s, 9-9.5 s and the root 9.5-12 s: no gap of 3 s free.
  EXPECT_EQ(i.idle, Offset::zero());
}

// ---- tournament

TEST(Tournament, BannedItemsAndBuffs) {
  Duel d;
  d.log.aura(-5000, "SPELL_AURA_APPLIED", d.them, d.them, 7353, "Cozy Fire", "BUFF");
  d.melee(0, d.me, d.them, 10);
  d.cast(5000, d.me, 7233, "Fire Protection Potion");
  auto fight = d.build();
  ASSERT_TRUE(fight);
  DuelInfo off;
  EXPECT_FALSE(Tournament(*fight, off));
  DuelInfo on;
  on.TournamentOn = true;
  auto f = Tournament(*fight, on);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Score, 0.85);
  EXPECT_EQ(f->Text, "You used Fire Protection Potion at 0:05: the Razariz Open bans it.");
  EXPECT_EQ(f->Tip, "Leave the banned items out of your bags for tournament duels.");
  // My own use makes the text, while their buff is only evidence. A time before the first blow
  // prints with a minus sign.
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{
                             "Their Cozy Fire was up from -0:05, before the duel, at the first "
                             "blow: the Razariz Open bans campfire buffs"}));
}

TEST(Tournament, ProcsAndTheirUses) {
  Duel d;
  d.melee(0, d.me, d.them, 10);
  // The log calls this spell just Sleep; the expected text names the armor it comes from.
  d.cast(3000, d.me, 9160, "Sleep");
  d.cast(7000, d.me, 7233, "Fire Protection Potion");
  d.cast(4000, d.them, 13241, "Goblin Sapper Charge");
  auto fight = d.build();
  DuelInfo on;
  on.TournamentOn = true;
  auto f = Tournament(*fight, on);
  ASSERT_TRUE(f);
  // My two banned uses share one sentence in order of time, and "bans it" becomes "bans them".
  // Their charge at 4 s falls between the two but goes to the evidence.
  EXPECT_EQ(f->Text,
            "Your Green Whelp Armor's Sleep at 0:03 and Fire Protection Potion at 0:07: the "
            "Razariz Open bans them.");
  EXPECT_EQ(f->Evidence,
            (std::vector<std::string>{
                "They used Goblin Sapper Charge at 0:04, which the Razariz Open bans"}));
}

TEST(Tournament, TrapsPlacedBeforehand) {
  // The cases sit on both sides of each limit: a trap laid 59 s or 10 s before the first blow is
  // reported, one laid 60 s or 9 s before it isn't.
  struct Case {
    int64_t at;
    bool reported;
  } cases[] = {{-60000, false}, {-59000, true}, {-10000, true}, {-9000, false}};
  for (const Case& c : cases) {
    Duel d;
    d.cast(c.at, d.me, 1499, "Freezing Trap");
    d.melee(0, d.me, d.them, 10);
    auto fight = d.build();
    ASSERT_TRUE(fight);
    DuelInfo on;
    on.TournamentOn = true;
    auto f = Tournament(*fight, on);
    EXPECT_EQ(f.has_value(), c.reported) << c.at;
    if (f) {
      EXPECT_EQ(f->Score, 0.3);
      EXPECT_EQ(
          f->Text,
          fmt::format("Your Freezing Trap was placed at {}, before the duel: the Razariz Open bans "
                      "placing traps beforehand.",
                      clock(testkit::ms(c.at))));
    }
  }
}

// ---- level gap and misses

std::optional<combatlog::Fight> swings(int hits, std::vector<std::string> misses,
                                       bool evasion = false, bool deterrence = false) {
  // My attacks come 200 ms apart, first the hits and then the listed failures, so the total is the
  // sum of both. The buffs last 50 s while 20 attacks take about 4 s, which keeps the attacks
  // inside them.
  Duel d;
  d.endMs = 60000;
  if (evasion) d.buff(0, 50000, d.them, d.them, 5277, "Evasion");
  if (deterrence) d.buff(0, 50000, d.them, d.them, 19263, "Deterrence");
  int64_t t = 0;
  for (int i = 0; i < hits; i++, t += 200) d.melee(t, d.me, d.them, 10);
  for (const std::string& m : misses) {
    d.missed(t, d.me, d.them, m);
    t += 200;
  }
  d.melee(t, d.them, d.me, 10);
  return d.build();
}

DuelInfo levels(int mine, int theirs) {
  // Callers pass 0 for a level that isn't known; LevelGap must not read that as a gap of 60
  // levels.
  DuelInfo i;
  i.MyLevel = mine;
  i.TheirLevel = theirs;
  return i;
}

TEST(LevelGap, Levels) {
  // Four attacks are too few for a failure rate, so the level texts below stay without one and the
  // evidence is empty.
  auto f = swings(3, {"MISS"});
  ASSERT_TRUE(f);
  // Three levels are enough for a finding and two aren't. Being the lower side scores far more,
  // 0.85 against 0.15.
  auto low = LevelGap(*f, levels(60, 57));
  ASSERT_TRUE(low);
  EXPECT_EQ(low->Score, 0.15);
  EXPECT_EQ(low->Text, "You were level 60 to their 57: the fight was in your favour.");
  auto high = LevelGap(*f, levels(57, 60));
  ASSERT_TRUE(high);
  EXPECT_EQ(high->Score, 0.85);
  EXPECT_EQ(high->Text, "They were level 60 to your 57.");
  EXPECT_EQ(high->Tip,
            "3 levels is a big gap: your attacks miss far more often and their abilities and gear "
            "are stronger. This "
            "fight wasn't even: read the other tips with that in mind.");
  EXPECT_TRUE(high->Evidence.empty());
  EXPECT_FALSE(LevelGap(*f, levels(58, 60)));
  EXPECT_FALSE(LevelGap(*f, levels(0, 60)));

  // With ten attacks the rate joins the text: two misses, a dodge and a parry are 4 of 10, or 40%.
  auto many = swings(6, {"MISS", "DODGE", "PARRY", "MISS"});
  high = LevelGap(*many, levels(57, 60));
  ASSERT_TRUE(high);
  EXPECT_EQ(
      high->Text,
      "They were level 60 to your 57: 4 of your 10 attacks missed, were dodged or parried (40%).");
  EXPECT_EQ(high->Evidence, (std::vector<std::string>{"2 missed, 1 dodged, 1 parried"}));
  auto none = swings(10, {});
  high = LevelGap(*none, levels(57, 60));
  EXPECT_EQ(high->Text, "They were level 60 to your 57: 0 of your 10 attacks didn't land (0%).");
  EXPECT_EQ(high->Evidence, (std::vector<std::string>{""}));
}

TEST(LevelGap, Misses) {
  // 15 hits and 5 failures make 20 attacks at exactly 25%, which is just enough. Both levels are
  // 0, so the level gap stays out of it and the finding is the one named "misses".
  auto fires = swings(15, {"MISS", "MISS", "MISS", "RESIST", "MISS"});
  auto f = LevelGap(*fires, levels(0, 0));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Rule, "misses");
  EXPECT_EQ(f->Score, 0.3);
  EXPECT_EQ(f->Text, "5 of your 20 attacks missed or were resisted (25%).");
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"4 missed, 1 resisted"}));
  EXPECT_EQ(f->Tip, "Many of your attacks didn't land: more hit on your gear means fewer misses.");
  // 10 of these 19 attacks fail, well over a quarter, but 19 attacks are too few to judge.
  auto shy = swings(9, std::vector<std::string>(10, "MISS"));
  EXPECT_FALSE(LevelGap(*shy, levels(60, 60)));
  auto under = swings(16, {"MISS", "MISS", "MISS", "MISS"});
  EXPECT_FALSE(LevelGap(*under, levels(60, 61)));  // 4 of 20 is under a quarter
}

TEST(LevelGap, DodgeAuras) {
  // With 14 hits these six make 20 attacks. Evasion excuses the three dodges, which leaves two
  // parries and a block: 3 of 20, or 15%.
  std::vector<std::string> m{"DODGE", "DODGE", "DODGE", "PARRY", "PARRY", "BLOCK"};
  // Evasion explains the dodges; its parries still fail.
  auto ev = swings(14, m, true);
  auto f = LevelGap(*ev, levels(0, 0));
  ASSERT_FALSE(f);  // 3 failures of 20
  // 12 hits and 8 failures make 20 again. Without the three excused dodges there remain 3 parries,
  // a block and a miss, exactly 25%. Excused dodges stay in the total of 20 and get an evidence
  // line of their own.
  auto ev2 =
      swings(12, {"DODGE", "DODGE", "DODGE", "PARRY", "PARRY", "BLOCK", "PARRY", "MISS"}, true);
  f = LevelGap(*ev2, levels(0, 0));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text, "5 of your 20 attacks missed, were parried or blocked (25%).");
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"3 parried, 1 blocked, 1 missed",
                                                   "3 dodged in their Evasion"}));
  EXPECT_EQ(
      f->Tip,
      "Many of your attacks didn't land: more hit on your gear means fewer misses, and from behind "
      "they can't parry or block.");
  // Deterrence explains parries too.
  auto det = swings(12, {"DODGE", "PARRY", "PARRY", "PARRY", "DODGE", "DODGE", "DODGE", "DODGE"},
                    false, true);
  // All 8 failures are excused, 5 dodges and 3 parries, so the rate is 0 of 20 and only the gap of
  // three levels brings a finding.
  f = LevelGap(*det, levels(57, 60));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Text, "They were level 60 to your 57: 0 of your 20 attacks didn't land (0%).");
  EXPECT_EQ(f->Evidence, (std::vector<std::string>{"", "5 dodged in their Deterrence",
                                                   "3 parried in their Deterrence"}));
}

TEST(LevelGap, Words) {
  // The order miss, dodge, parry, block, resist is the one the three functions below expect;
  // swapping two entries changes their words.
  auto counts = [](int miss, int dodge, int parry, int block, int resist) {
    return std::array<int, 5>{miss, dodge, parry, block, resist};
  };
  EXPECT_EQ(failedWords(counts(0, 0, 0, 1, 0)), "were blocked");
  // "Were" is said once, before the first kind that needs it. "Missed" does without, so here it
  // moves to the second kind.
  EXPECT_EQ(failedWords(counts(1, 0, 0, 0, 1)), "missed or were resisted");
  EXPECT_EQ(failedWords(counts(1, 1, 1, 0, 0)), "missed, were dodged or parried");
  EXPECT_EQ(failedWords(counts(0, 1, 1, 1, 0)), "were dodged, parried or blocked");
  EXPECT_EQ(failedWords(counts(1, 0, 0, 0, 0)), "missed");
  EXPECT_EQ(failedWords(counts(0, 0, 0, 0, 0)), "didn't land");
  // Kinds are listed by count, largest first; the tie at 3 keeps the array order, missed before
  // parried.
  EXPECT_EQ(kindsText(counts(3, 5, 3, 0, 0)), "5 dodged, 3 missed, 3 parried");
  EXPECT_EQ(kindsText(counts(0, 0, 0, 0, 0)), "");
  // Dodges alone lead to the weapon skill advice, blocks alone to the advice to attack from
  // behind.
  EXPECT_EQ(missTip(counts(0, 4, 0, 0, 0)),
            "Many of your attacks were dodged: hit on gear doesn't lower dodges, but weapon skill "
            "does, so fight with "
            "a weapon type you've trained up.");
  EXPECT_EQ(missTip(counts(0, 0, 0, 2, 0)),
            "Many of your attacks didn't land: from behind they can't parry or block.");
}

}  // namespace
}  // namespace ostrel::coach
