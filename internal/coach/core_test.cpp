/*
 * Checks the coach's building blocks singly and then Analyse as a whole. Text and number helpers
 * are pinned by exact strings and values, span helpers by small hand-made controls, ranking and
 * the registry by order. Two randomised tests hold a prebuilt lookup to a direct computation:
 * Cover against controlledBetween, and Samples against the combatlog functions. Their seeds are
 * fixed, so a failing round comes back on the next run. The Analyse tests mostly write a duel
 * through testkit::Duel, build the fight from it and look at which findings come out.
 */
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "internal/coach/coach_internal.h"
#include "internal/coach/coach_testing.h"

namespace ostrel::coach {
namespace {

using namespace detail;
using testkit::ms;

// clock rounds to the nearest second, halves away from zero, before it splits off the minutes:
// 59500 ms becomes 60 s and reads 1:00. The sign follows the rounded value, so -499 ms has none
// while -500 ms reads -0:01. Minutes run on past the hour.
TEST(Text, Clock) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {75400, "1:15"}, {500, "0:01"},      {-2000, "-0:02"}, {499, "0:00"}, {-499, "0:00"},
      {-500, "-0:01"}, {3600000, "60:00"}, {59500, "1:00"},  {0, "0:00"},   {10200, "0:10"},
  };
  for (const Case& c : cases) EXPECT_EQ(clock(ms(c.ms)), c.want) << c.ms;
  // The lowest int64 has no positive counterpart, so plain negation would overflow here. In
  // nanoseconds it is about -9223372036.85 s, rounded to 9223372037 s: 153722867 minutes and 17
  // seconds.
  EXPECT_EQ(clock(Offset(std::numeric_limits<int64_t>::min())), "-153722867:17");
}

TEST(Text, Between) {
  // The ends are 200 ms apart but both round to 0:10, so the range collapses to a single time.
  EXPECT_EQ(between(ms(10200), ms(10400)), "at 0:10");
  EXPECT_EQ(between(ms(10000), ms(16000)), "from 0:10 to 0:16");
}

TEST(Text, SecsRoundsAsPrintf) {
  EXPECT_EQ(secs(ms(3500)), "3.5 s");
  EXPECT_EQ(secs(20s), "20.0 s");
  // 0.25 and 0.35 are not exact in binary: the exact value decides, as printf does it.
  EXPECT_EQ(secs(ms(250)), "0.2 s");
  // The double nearest to 0.35 lies just below it, hence 0.3 and not 0.4.
  EXPECT_EQ(secs(ms(350)), "0.3 s");
  EXPECT_EQ(secs(ms(-1500)), "-1.5 s");
  // Exact halves go to the even neighbour: 0.5 to 0, 1.5 to 2.
  EXPECT_EQ(fixed0(0.5), "0");
  EXPECT_EQ(fixed0(1.5), "2");
  EXPECT_EQ(fixed0(69.5), "70");
}

TEST(Text, List) {
  std::vector<std::string> none, one{"a"}, two{"a", "b"}, three{"a", "b", "c"};
  EXPECT_EQ(list(none), "");
  EXPECT_EQ(list(one), "a");
  EXPECT_EQ(list(two), "a and b");
  EXPECT_EQ(list(three), "a, b and c");
}

TEST(Numbers, PctAndClamp) {
  EXPECT_EQ(pct(1, 3), 33);
  EXPECT_EQ(pct(1, 2), 50);
  // A whole of zero or less gives 0 instead of a division, so a side with no known health can be
  // passed in.
  EXPECT_EQ(pct(5, 0), 0);
  EXPECT_EQ(pct(5, -3), 0);
  EXPECT_EQ(pct(2, 3), 67);
  EXPECT_EQ(clamp(-0.5), 0);
  EXPECT_EQ(clamp(1.5), 1);
  EXPECT_EQ(clamp(0.25), 0.25);
}

CCSpan span(int64_t from, int64_t to, std::string_view name = "Gouge",
            std::string_view kind = "incapacitate") {
  CCSpan s;
  s.Start = ms(from);
  s.End = ms(to);
  s.Control.Name = name;
  s.Control.Kind = kind;
  return s;
}

// The result points into v, so v must outlive it and must not grow while it is in use.
std::vector<const CCSpan*> ptrs(const std::vector<CCSpan>& v) {
  std::vector<const CCSpan*> out;
  for (const CCSpan& s : v) out.push_back(&s);
  return out;
}

TEST(Spans, MergedJoinsWithinTheGap) {
  std::vector<CCSpan> v{span(0, 2000, "A"), span(2000, 3000, "B"), span(4000, 5000, "C"),
                        span(6100, 7000, "D")};
  auto p = ptrs(v);
  // With no gap allowed, B still joins A because it starts exactly where A ends, at 2000 ms. C
  // starts 1 s after B and stays apart.
  auto zero = merged(p, ms(10000), Offset::zero());
  ASSERT_EQ(zero.size(), 3u);
  EXPECT_EQ(zero[0].to, ms(3000));
  EXPECT_EQ(zero[0].names, (std::vector<std::string_view>{"A", "B"}));
  auto one = merged(p, ms(10000), 1s);
  ASSERT_EQ(one.size(), 2u);  // C joins 1 s after B; D starts 1.1 s after C
  EXPECT_EQ(one[0].names, (std::vector<std::string_view>{"A", "B", "C"}));
  EXPECT_EQ(one[1].names, (std::vector<std::string_view>{"D"}));
  // Spans cut at until; those starting at or after it are dropped.
  auto cut = merged(p, ms(2500), Offset::zero());
  // A ends before 2500 ms and B is cut there; C and D start later and are gone.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].to, ms(2500));
}

TEST(Spans, MergedBreaksEqualStartsByEndThenName) {
  std::vector<CCSpan> v{span(0, 3000, "Z"), span(0, 2000, "Y"), span(0, 2000, "X")};
  auto p = ptrs(v);
  auto c = merged(p, ms(10000), Offset::zero());
  ASSERT_EQ(c.size(), 1u);
  // X and Y both end at 2000 ms, so the name decides between them; Z ends later and comes last
  // although it was given first.
  EXPECT_EQ(c[0].names, (std::vector<std::string_view>{"X", "Y", "Z"}));
}

TEST(Spans, ControlledBetweenCountsOverlapsOnce) {
  std::vector<CCSpan> v{span(0, 4000, "Cheap Shot", "stun"),
                        span(3000, 6000, "Kidney Shot", "stun")};
  // The two stuns last 4 s and 3 s but share the second from 3000 to 4000 ms, so the union is 6 s,
  // not 7.
  EXPECT_EQ(controlledBetween(ptrs(v), Offset::zero(), ms(10000)), ms(6000));
  std::vector<CCSpan> root{span(0, 4000, "Frost Nova", "root")};
  EXPECT_EQ(controlledBetween(held(root), Offset::zero(), ms(10000)), Offset::zero());
  // held leaves roots out of its result and does not touch the vector it reads.
  EXPECT_EQ(held(root).size(), 0u);
  EXPECT_EQ(root.size(), 1u);
}

TEST(Spans, CoverAgreesWithControlledBetween) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; round++) {
    std::vector<CCSpan> v;
    int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; i++) {
      // Starts run from -2000 to 17999 ms and lengths from 0 to 5999 ms, so rounds include
      // overlaps, empty spans and spans that cross the window's edges. n may be 0, which tests an
      // empty Cover.
      int64_t a = static_cast<int64_t>(rng() % 20000) - 2000;
      v.push_back(span(a, a + static_cast<int64_t>(rng() % 6000)));
    }
    // Spans go in first, then build prepares them, and between is asked last.
    Cover c;
    for (const CCSpan& s : v) c.add(s.Start, s.End);
    c.build();
    int64_t from = static_cast<int64_t>(rng() % 20000) - 3000;
    int64_t to = from + static_cast<int64_t>(rng() % 12000);
    ASSERT_EQ(c.between(ms(from), ms(to)), controlledBetween(ptrs(v), ms(from), ms(to))) << round;
  }
}

TEST(Talents, NoteAddedOnce) {
  auto l = std::make_shared<talents::Loadout>();
  l->Trees = {"Assassination", "Combat", "Subtlety"};
  talents::Node n;
  n.Name = "Cheap Shot";
  // Tree is a zero-based index into Trees, so 2 names Subtlety in the note.
  n.Tree = 2;
  l->Nodes.push_back(n);
  std::vector<std::string> ev;
  appendTalentNote(ev, l.get(), "Cheap Shot");
  appendTalentNote(ev, l.get(), "Cheap Shot");
  appendTalentNote(ev, l.get(), "Gouge");
  appendTalentNote(ev, nullptr, "Cheap Shot");
  EXPECT_EQ(ev, (std::vector<std::string>{"Cheap Shot is one of their talents (Subtlety)"}));
}

Finding f(std::string rule, double score) {
  Finding x;
  x.Rule = std::move(rule);
  x.Score = score;
  return x;
}

TEST(Ranking, StableByScoreNaNLastCapFive) {
  std::vector<Finding> v{f("matchup", 0.5),    f("opener", 0.5), f("nan", std::nan("")),
                         f("controlled", 0.9), f("unused", 0.5), f("damage", 0.1),
                         f("immune", 0.5),     f("range", 0.5)};
  // Five findings tie at 0.5 behind "controlled". They keep their input order, so the cap of five
  // lets in the first four and drops "range"; the 0.1 and the NaN rank lower still.
  rankFindings(v, 5);
  std::vector<std::string> rules;
  for (const Finding& x : v) rules.push_back(x.Rule);
  EXPECT_EQ(rules,
            (std::vector<std::string>{"controlled", "matchup", "opener", "unused", "immune"}));
  // NaN compares false with everything, so a plain score comparison would not move it behind even
  // a score of 0.
  std::vector<Finding> w{f("nan", std::nan("")), f("a", 0)};
  rankFindings(w, 5);
  EXPECT_EQ(w[0].Rule, "a");
}

TEST(Registry, NamesInOrder) {
  std::vector<std::string_view> names;
  for (const RuleEntry& r : registry()) names.push_back(r.name);
  // The comparison covers order as well as content: a rule added, renamed or moved in the registry
  // has to be changed here too.
  std::vector<std::string_view> all{
      "opener",           "controlled", "unused",     "own-break", "interrupts",
      "diminishing",      "racial",     "damage",     "immune",    "rooted",
      "interrupt-trade",  "vanish-dot", "tournament", "soul-link", "range",
      "defensive-timing", "shatter",    "cc-window",  "level-gap"};
  EXPECT_EQ(names, all);
}

TEST(Analyse, NoFightNothing) {
  EXPECT_TRUE(Analyse(nullptr, testkit::info("ROGUE", "MAGE")).empty());
}

TEST(Analyse, DegenerateModelsGiveNothingAndDoNotCrash) {
  combatlog::Fight empty;
  DuelInfo i = testkit::info("ROGUE", "MAGE");
  i.MyLevel = 60;
  i.TheirLevel = 60;
  i.Result = "lost";
  i.TournamentOn = true;
  EXPECT_TRUE(Analyse(&empty, i).empty());
  // No damage, and no opponent GUID.
  combatlog::Fight quiet;
  quiet.Me.GUID = "Player-4701-0A1B2C3D";
  quiet.Length = 30s;
  EXPECT_TRUE(Analyse(&quiet, i).empty());
  quiet.Them.GUID = "Player-4701-0F000001";
  // An entry in the damage list whose numbers are zero must not produce a finding or a division by
  // zero.
  quiet.Them.Dealt.push_back({"Melee", 0, 0, 0});
  EXPECT_TRUE(Analyse(&quiet, i).empty());
  // One event only: a single short control, no blow, no health.
  testkit::Duel d;
  d.endMs = 2000;
  d.control(1000, 2000, d.them, d.me, 1776, "Gouge");
  auto fight = d.build();
  ASSERT_TRUE(fight);
  DuelInfo facts = testkit::info("ROGUE", "MAGE");
  facts.MyLevel = 60;
  facts.TheirLevel = 60;
  EXPECT_TRUE(Analyse(&*fight, facts).empty());
  // The same with every fact set: the rules that speak stay within their bounds.
  for (const Finding& x : Analyse(&*fight, i)) {
    EXPECT_FALSE(std::isnan(x.Score));
    EXPECT_GE(x.Score, 0);
    EXPECT_LE(x.Score, 1);
  }
  // No opponent: the model can't be built.
  testkit::Duel alone;
  // The player hitting himself brings in no second unit, so build has nobody to set against him.
  alone.melee(1000, alone.me, alone.me, 100);
  EXPECT_FALSE(alone.build());
}

TEST(Analyse, RuleNameFilledUnlessSet) {
  testkit::Duel d;
  d.melee(0, d.me, d.them, 100);
  for (int i = 0; i < 20; i++) d.missed(1000 + i * 500, d.me, d.them, "MISS");
  auto fight = d.build();
  ASSERT_TRUE(fight);
  auto out = Analyse(&*fight, testkit::info("WARRIOR", "WARRIOR"));
  std::vector<std::string> rules;
  for (const Finding& x : out) rules.push_back(x.Rule);
  EXPECT_NE(std::find(rules.begin(), rules.end(), "opener"), rules.end());
  // "misses" is not among the registry's names, so it must come from the finding itself, while
  // "opener" is a registered name. The twenty misses, from 1000 to 10500 ms, are there to set it
  // off.
  EXPECT_NE(std::find(rules.begin(), rules.end(), "misses"), rules.end());
}

}  // namespace
}  // namespace ostrel::coach

namespace ostrel::coach {
namespace {

TEST(Samples, AgreeWithTheModel) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; round++) {
    combatlog::Side a, b;
    for (combatlog::Side* s : {&a, &b}) {
      int64_t t = static_cast<int64_t>(rng() % 3000) - 1000;
      int n = static_cast<int>(rng() % 12);
      for (int i = 0; i < n; i++) {
        // Steps of 0 (two samples at one instant) to 3 s.
        t += static_cast<int64_t>(rng() % 7) * 500;
        // Braced initialisers are evaluated left to right, so the two random draws keep their
        // order and the seed gives the same positions everywhere.
        s->Positions.push_back(
            {testkit::ms(t), static_cast<double>(rng() % 40), static_cast<double>(rng() % 40)});
        if (rng() % 2) s->Health.push_back({testkit::ms(t), static_cast<double>(rng() % 100)});
      }
    }
    detail::Samples sa(a), sb(b);
    // Queries start before the first possible sample (-1000 ms) and end after the last (under
    // 35000 ms), so both open ends are compared. Equality is exact, with no tolerance.
    for (int64_t q = -3000; q < 40000; q += 250) {
      auto at = testkit::ms(q);
      ASSERT_EQ(detail::pairedDistance(sa, sb, at), combatlog::PairedDistance(a, b, at))
          << round << " " << q;
      ASSERT_EQ(detail::distance(sa, sb, at), combatlog::Distance(a, b, at)) << round << " " << q;
      ASSERT_EQ(sa.healthAt(at), a.HealthAt(at)) << round << " " << q;
    }
  }
}

}  // namespace
}  // namespace ostrel::coach
