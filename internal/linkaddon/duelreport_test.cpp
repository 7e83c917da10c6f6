/*
 * Exercises the duel-report builders from the small helpers up to a whole section: rounding and
 * clipping, curve thinning, event lines, the timeline limit, the shrinking budgets, and the order
 * of reports. Reports are built in memory, passed through the builders and mostly compared as
 * emitted Lua text, so a changed key, rounding rule or escape shows up as a text difference. Two
 * parts restate the production rules independently: thinReference for ThinHealth, and kLadder with
 * expectedStep for fitReport. A deliberate change to either rule must be made in both places. The
 * last test writes a section to a file and compares what Lua reads back with the table in memory.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "internal/linkaddon/duelreport.h"
#include "internal/linkaddon/duelreport_internal.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/linkaddon/luacheck_testing.h"

namespace ostrel::linkaddon {
namespace {

using namespace detail;  // the builders under test

using namespace std::string_literals;

// A value that can't be emitted records a failure but doesn't stop the test; the caller goes on
// with an empty string.
std::string emit(const luasv::Value& v) {
  auto text = luasv::EmitValue(v);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : std::string();
}

// Measures a table the way fitReport does, by the length of its EmitValue text, so the sizes here
// can be held directly against the 4096-byte budget.
size_t emittedSize(const luasv::TablePtr& t) { return emit(t).size(); }

// The numbers are picked so that rounding shows in the golden text: Length 42.349 becomes 42.3,
// the health percent 12.25 becomes 12.3, and the weight 0.125 becomes 0.13 because weights keep
// two decimals. Them has no Build, so its table must lack that key, while its empty control and
// cooldown lists are still written.
DuelReport fullReport() {
  DuelReport r;
  r.Start = 1700000000;
  r.Partial = true;
  r.Mode = "tournament";
  r.Length = 42.349;
  r.Opener = "You opened with a stun.";
  r.Me.Damage = 12345;
  r.Me.Health = {{0, 100}, {10.04, 55.55}, {20.05, 12.25}, {30, 80}};
  r.Me.CC = {{"Hammer of Justice", 3.04, 9.05, "expired"}};
  r.Me.Cooldowns = {{"Divine Shield", 12.35}};
  r.Me.Build = DuelBuild{"Retribution", {11, 5, 35}, {"Seal of Command", "Repentance"}};
  r.Them.Damage = 9876;
  r.Them.Health = {{0, 100}, {42.3, 0}};
  // The empty Tip must leave the key out of the first finding. The second finding carries a
  // newline, a backslash, closing brackets and a tab to cover the escapes.
  r.Findings = {{"burst_window", "You saved your burst for \"the\" stun.", "", 0.876},
                {"dispel", "Line one\nline two ]] and a \\ backslash", "Dispel\tearlier.", 0.125}};
  DuelEvent cast;
  cast.T = 3;
  cast.Kind = "c";
  cast.SpellID = 5185;
  DuelEvent hit;
  hit.T = 12.34;
  hit.Mine = true;
  hit.Kind = "h";
  hit.SpellID = 133;
  hit.Amount = 250;
  hit.Crit = true;
  // Event lines carry whole percents, so 45.4 is written as 45.
  hit.Health = 45.4;
  DuelEvent pet;
  pet.T = 0.45;
  pet.Pet = true;
  pet.Kind = "k";
  pet.SpellID = 17;
  pet.Amount = 30;
  // timelineTable keeps the order it is given and doesn't sort, so the events are listed by time
  // here: 0.45, 3, 12.34.
  r.Events = {pet, cast, hit};
  return r;
}

// The emitted keys come out sorted, not in the order they were set: events is added last, after
// fitReport has returned, yet stands first in the text.
TEST(DuelReport, FullReportGolden) {
  DuelReportMap reports = {{"Bob Realm:duel:1700000000", fullReport()}};
  EXPECT_EQ(emit(duelReportsTable(reports)),
            "{\n"
            "[\"Bob Realm:duel:1700000000\"] = {\n"
            "[\"events\"] = {\n"
            "[1] = \"0.5,t,k,17,30,,,p\",\n"
            "[2] = \"3,t,c,5185,,,\",\n"
            "[3] = \"12.3,m,h,133,250,45,c\",\n"
            "},\n"
            "[\"findings\"] = {\n"
            "[1] = {\n"
            "[\"rule\"] = \"burst_window\",\n"
            "[\"text\"] = \"You saved your burst for \\\"the\\\" stun.\",\n"
            "[\"weight\"] = 0.88,\n"
            "},\n"
            "[2] = {\n"
            "[\"rule\"] = \"dispel\",\n"
            "[\"text\"] = \"Line one\\nline two ]] and a \\\\ backslash\",\n"
            "[\"tip\"] = \"Dispel\\009earlier.\",\n"
            "[\"weight\"] = 0.13,\n"
            "},\n"
            "},\n"
            "[\"len\"] = 42.3,\n"
            "[\"me\"] = {\n"
            "[\"build\"] = {\n"
            "[\"points\"] = {\n[1] = 11,\n[2] = 5,\n[3] = 35,\n},\n"
            "[\"spec\"] = \"Retribution\",\n"
            "[\"talents\"] = {\n[1] = \"Seal of Command\",\n[2] = \"Repentance\",\n},\n"
            "},\n"
            "[\"cc\"] = {\n"
            "[1] = {\n"
            "[\"from\"] = 3,\n"
            "[\"how\"] = \"expired\",\n"
            "[\"spell\"] = \"Hammer of Justice\",\n"
            "[\"to\"] = 9.1,\n"
            "},\n"
            "},\n"
            "[\"cds\"] = {\n"
            "[1] = {\n[\"spell\"] = \"Divine Shield\",\n[\"t\"] = 12.4,\n},\n"
            "},\n"
            "[\"dmg\"] = 12345,\n"
            "[\"hp\"] = {\n"
            "[1] = {\n[1] = 0,\n[2] = 100,\n},\n"
            "[2] = {\n[1] = 10,\n[2] = 55.6,\n},\n"
            "[3] = {\n[1] = 20.1,\n[2] = 12.3,\n},\n"
            "[4] = {\n[1] = 30,\n[2] = 80,\n},\n"
            "},\n"
            "},\n"
            "[\"mode\"] = \"tournament\",\n"
            "[\"opener\"] = \"You opened with a stun.\",\n"
            "[\"partial\"] = true,\n"
            "[\"them\"] = {\n"
            "[\"cc\"] = {\n},\n"
            "[\"cds\"] = {\n},\n"
            "[\"dmg\"] = 9876,\n"
            "[\"hp\"] = {\n"
            "[1] = {\n[1] = 0,\n[2] = 100,\n},\n"
            "[2] = {\n[1] = 42.3,\n[2] = 0,\n},\n"
            "},\n"
            "},\n"
            "[\"v\"] = 1,\n"
            "},\n"
            "}");
}

// reportTable returns right after noLog and why, and duelReportsTable adds no events to such a
// report, so the filled-in fields of r must leave no trace. An empty Why is still written as an
// empty string.
TEST(DuelReport, NoLogGolden) {
  DuelReport r = fullReport();  // everything but Why is ignored
  r.NoLog = true;
  r.Why = "no combat log holds it: logging was off, or the log was never written";
  DuelReport empty;
  empty.NoLog = true;
  DuelReportMap reports = {{"A B:duel:2", r}, {"A B:duel:1", empty}};
  EXPECT_EQ(emit(duelReportsTable(reports)),
            "{\n"
            "[\"A B:duel:1\"] = {\n"
            "[\"noLog\"] = true,\n"
            "[\"v\"] = 1,\n"
            "[\"why\"] = \"\",\n"
            "},\n"
            "[\"A B:duel:2\"] = {\n"
            "[\"noLog\"] = true,\n"
            "[\"v\"] = 1,\n"
            "[\"why\"] = \"no combat log holds it: logging was off, or the log was never "
            "written\",\n"
            "},\n"
            "}");
}

// Halves go away from zero on both sides: 12.35 times 10 is 123.5, which rounds to 124 and gives
// 12.4, and -0.25 gives -0.3. The value 1e300 shows that a huge number survives the multiplication
// by 10 and comes back unchanged.
TEST(DuelReport, Tenth) {
  struct Case {
    double in, want;
  } cases[] = {{0.05, 0.1}, {-0.05, -0.1}, {12.34, 12.3}, {12.35, 12.4},
               {0.25, 0.3}, {-0.25, -0.3}, {7, 7},        {1e300, 1e300}};
  for (const Case& c : cases) EXPECT_EQ(tenth(c.in), c.want) << c.in;
}

// clipTo looks at the first byte it would drop and steps back while that byte is a UTF-8
// continuation byte. With 299 letters and a two-byte character, byte 300 is the character's second
// half, so the cut moves to 299 and the whole character goes. With 300 letters, byte 300 is a lead
// byte and the cut stays.
TEST(DuelReport, ClipKeepsCharactersWhole) {
  std::string two = "\xc3\xa9";           // é
  std::string three = "\xe2\x82\xac";     // €
  std::string four = "\xf0\x9f\x98\x80";  // an emoji
  struct Case {
    std::string in;
    size_t n, want;
  } cases[] = {
      {std::string(300, 'a') + two, 300, 300},  // 302 bytes, the character at 300..301
      {std::string(299, 'a') + two, 300, 299},  // 301 bytes, the character at 299..300
      {std::string(300, 'a'), 300, 300},
      {std::string(298, 'a') + three, 300, 298},
      {std::string(297, 'a') + three + "b", 300, 300},
      {std::string(297, 'a') + four, 300, 297},
      {std::string(38, 'x') + four, 40, 38},
      {"short", 300, 5},
      {"\x80\x80\x80\x80", 2, 0},  // stray continuation bytes back up to the start
  };
  for (const Case& c : cases) EXPECT_EQ(clipTo(c.in, c.n).size(), c.want) << c.in.size();
  EXPECT_EQ(clip(std::string(302, 'z')), std::string(300, 'z'));
}

// The plain reading of the rule, as a reference for the one-pass implementation.
std::vector<HealthPoint> thinReference(const std::vector<HealthPoint>& pts, int n) {
  if (n <= 1 || static_cast<size_t>(n) >= pts.size()) return pts;
  if (n == 2) return {pts.front(), pts.back()};
  std::vector<HealthPoint> out = {pts.front()};
  double a = pts.front().T, span = pts.back().T - a;
  for (int i = 0; i < n - 2; ++i) {
    // The operations run in the same order as in ThinHealth. An edge that rounded differently
    // would move a point lying on it into the neighbouring bucket and make the two results
    // disagree.
    double lo = i * span / (n - 2) + a, hi = (i + 1) * span / (n - 2) + a;
    int best = -1;
    for (size_t j = 1; j + 1 < pts.size(); ++j) {
      double t = pts[j].T;
      bool in = t >= lo && (i == n - 3 ? t <= hi : t < hi);
      // The strict comparison keeps the earliest of equal percents. A NaN time fails both range
      // checks and lands in no bucket; a NaN percent stays if it comes first in its bucket, since
      // nothing compares lower than it, and otherwise never replaces a point.
      if (in && (best < 0 || pts[j].Pct < pts[static_cast<size_t>(best)].Pct))
        best = static_cast<int>(j);
    }
    if (best >= 0) out.push_back(pts[static_cast<size_t>(best)]);
  }
  out.push_back(pts.back());
  return out;
}

// Compares bytes because the random curves contain NaN, which is unequal to itself under ==. This
// works since a HealthPoint is just two doubles with no padding between them.
bool same(const std::vector<HealthPoint>& a, const std::vector<HealthPoint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof a[i]) != 0) return false;
  return true;
}

TEST(DuelReport, ThinHealth) {
  std::vector<HealthPoint> pts;
  for (int i = 0; i <= 40; ++i) pts.push_back({i * 1.0, 100.0 - i});
  EXPECT_TRUE(same(ThinHealth(pts, 50), pts));
  EXPECT_TRUE(same(ThinHealth(pts, 41), pts));
  EXPECT_TRUE(same(ThinHealth(pts, 1), pts));
  EXPECT_TRUE(same(ThinHealth(pts, 0), pts));
  EXPECT_TRUE(same(ThinHealth(pts, 2), {pts.front(), pts.back()}));
  // Here 38 buckets share 39 interior points. The bucket from 20 to about 21.05 holds two of them,
  // and the curve falls steadily, so the point at 21 is kept and the one at 20 dropped.
  std::vector<HealthPoint> thin = ThinHealth(pts, 40);
  ASSERT_LE(thin.size(), 40u);
  EXPECT_TRUE(same({thin.front()}, {pts.front()}));
  EXPECT_TRUE(same({thin.back()}, {pts.back()}));
  EXPECT_TRUE(same(thin, thinReference(pts, 40)));

  // Lowest point per bucket, the earliest on equal percent; empty buckets add nothing.
  std::vector<HealthPoint> dip = {{0, 100}, {1, 50}, {2, 40}, {3, 40}, {9, 70}, {10, 90}};
  // Four points leave two buckets, [0, 5) and [5, 10]. The first holds percents 50, 40 and 40 and
  // keeps the one at time 2; the second has only the point at 9.
  EXPECT_TRUE(same(ThinHealth(dip, 4), {{0, 100}, {2, 40}, {9, 70}, {10, 90}}));
  // A point at the very end of the span lands in the last (closed) bucket.
  std::vector<HealthPoint> end = {{0, 100}, {5, 90}, {10, 1}, {10, 50}};
  // With one bucket the edges are 0 and 10. The binary search puts time 10 past the last bucket,
  // at index 1, and ThinHealth must bring it back to index 0 for the percent of 1 to win.
  EXPECT_TRUE(same(ThinHealth(end, 3), {{0, 100}, {10, 1}, {10, 50}}));

  // Random curves, with repeated and out-of-order times, NaN and infinite values.
  std::mt19937 rng(42);
  // Steps of 0 to 3 seconds make repeated times common. Four of the 41 values of pick each spoil a
  // point in one way, so most points stay ordinary and the binary search path is exercised as
  // well.
  std::uniform_int_distribution<int> len(0, 120), slot(0, 30), pct(0, 100), pick(0, 40);
  for (int round = 0; round < 600; ++round) {
    std::vector<HealthPoint> c;
    int m = len(rng);
    double t = 0;
    for (int i = 0; i < m; ++i) {
      t += slot(rng) / 10.0;
      HealthPoint p{t, static_cast<double>(pct(rng))};
      int odd = pick(rng);
      if (odd == 0) p.T = std::numeric_limits<double>::quiet_NaN();
      if (odd == 1) p.T -= 5;
      // An infinite time in the middle of a curve is skipped as outside the edges, but at either
      // end it makes the edges unusable and ThinHealth falls back to thinScan. The limit to every
      // seventh round leaves most curves on the fast path.
      if (odd == 2 && round % 7 == 0) p.T = std::numeric_limits<double>::infinity();
      if (odd == 3) p.Pct = std::numeric_limits<double>::quiet_NaN();
      c.push_back(p);
    }
    // When the first time is zero or more, this makes the span negative, which also sends a curve
    // long enough to be thinned to thinScan.
    if (round % 13 == 0 && !c.empty()) c.back().T = -1;  // a curve running backwards
    // Smaller n return before any bucket is made, so the comparison starts at 3. Curves with no
    // more than n points cover the unchanged return.
    for (int n : {3, 4, 5, 10, 20, 40})
      ASSERT_TRUE(same(ThinHealth(c, n), thinReference(c, n))) << "round " << round << " n " << n;
  }
}

TEST(DuelReport, EventLines) {
  // Every event starts with Amount 120 and the opponent's side, so the expected lines also show
  // which kinds leave the amount out: control, interrupt, dispel, death and cast do.
  auto ev = [](std::string kind) {
    DuelEvent e;
    e.T = 5;
    e.Kind = std::move(kind);
    e.SpellID = 77;
    e.Amount = 120;
    return e;
  };
  // A miss writes its amount only when it is above zero, so the fourth optional-looking gap before
  // PARRY must stay as an empty field and keep the later fields in place.
  DuelEvent miss0 = ev("m");
  miss0.Amount = 0;
  miss0.Note = "PARRY";
  DuelEvent miss = ev("m");
  // Commas separate the fields, so those inside a note are removed; otherwise a reader splitting
  // the line would find one field too many.
  miss.Note = "ABSORB,partly";
  DuelEvent hitNoHealth = ev("h");
  hitNoHealth.Health = -1;
  DuelEvent tick = ev("k");
  tick.Health = 0.5;  // rounds half away from zero
  DuelEvent heal = ev("e");
  heal.Tick = true;
  heal.Pet = true;
  // The end time takes the fifth field after rounding to tenths: 8.25 becomes 82.5, then 83, then
  // 8.3.
  DuelEvent cc = ev("x");
  cc.End = 8.25;
  cc.Note = "broken, by damage";
  DuelEvent kick = ev("i");
  kick.OtherID = 2060;
  DuelEvent dispel = ev("d");
  dispel.OtherID = 1022;
  dispel.Mine = true;
  DuelEvent died = ev("D");
  DuelEvent wide = ev("hh");  // not one byte: no kind fields
  wide.Health = 50;
  // Times are written in fixed form however large they are, so 1e21 must appear as a 1 with 21
  // zeros and no exponent.
  DuelEvent far = ev("c");
  far.T = 1e21;
  DuelEvent small = ev("c");
  small.T = 0.04;
  struct Case {
    DuelEvent e;
    const char* want;
  } cases[] = {
      {miss0, "5,t,m,77,,PARRY,"},
      {miss, "5,t,m,77,120,ABSORBpartly,"},
      {hitNoHealth, "5,t,h,77,120,,"},
      {tick, "5,t,k,77,120,1,"},
      {heal, "5,t,e,77,120,t,,p"},
      {cc, "5,t,x,77,,8.3,broken by damage"},
      {kick, "5,t,i,77,,2060,"},
      {dispel, "5,m,d,77,,1022,"},
      {died, "5,t,D,77,,,"},
      {wide, "5,t,hh,77,,,"},
      {far, "1000000000000000000000,t,c,77,,,"},
      {small, "0,t,c,77,,,"},
  };
  for (const Case& c : cases) EXPECT_EQ(eventString(c.e), c.want) << c.want;
}

TEST(DuelReport, TimelineBudget) {
  // "5,t,c,100,,," is 12 bytes, 16 with its 4: 2048 lines come to exactly 32,768.
  DuelEvent e;
  e.T = 5;
  e.Kind = "c";
  e.SpellID = 100;
  ASSERT_EQ(eventString(e).size(), 12u);
  std::vector<DuelEvent> events(2048, e);
  auto [whole, cutWhole] = timelineTable(events);
  EXPECT_FALSE(cutWhole);
  EXPECT_EQ(whole->Len(), 2048u);
  EXPECT_EQ(whole->Get(2048).AsString(), "5,t,c,100,,,");

  events.back().SpellID = 1000;  // one byte more: the last line is left out
  // The size is added up before the line is stored: 2047 lines make 32,752, and the 17 of the last
  // one bring it to 32,769, over the limit. The line that crosses is dropped whole and the flag is
  // set.
  auto [cut, cutFlag] = timelineTable(events);
  EXPECT_TRUE(cutFlag);
  EXPECT_EQ(cut->Len(), 2047u);
  EXPECT_TRUE(timelineTable({}).first->Len() == 0);
}

// Budgets the ladder goes through, in order.
constexpr int kLadder[][3] = {{40, 8, 5}, {20, 8, 5}, {10, 8, 5}, {10, 8, 3},
                              {10, 4, 3}, {10, 2, 3}, {10, 1, 3}, {10, 0, 3},
                              {10, 0, 2}, {10, 0, 1}, {2, 0, 1}};
// The rows must follow the order of the branches in fitReport: health halves down to 10, findings
// drop to 3, the lists halve to nothing, findings drop to 1, and health goes to 2 at the end. The
// last row is the floor, which is accepted whatever its size.
constexpr int kSteps = sizeof kLadder / sizeof kLadder[0];

// The step fitReport should stop at: the first whose text fits, else the last.
int expectedStep(const DuelReport& r) {
  // The limit is written out as a number here and in LadderBoundaries, so a new kReportBudget
  // needs both changed.
  for (int i = 0; i < kSteps; ++i)
    if (emittedSize(reportTable(kLadder[i][0], kLadder[i][1], kLadder[i][2], r)) <= 4096) return i;
  return kSteps - 1;
}

// Both sides get the same data, so each point or list item counts twice in the text. Spell names
// are written whole, which lets spellLen grow the lists freely, while finding texts are clipped at
// 300 bytes. A textLen of 0 also removes the tip key.
DuelReport sizedReport(int points, int findings, size_t textLen, int listItems,
                       size_t spellLen = 9) {
  DuelReport r;
  r.Start = 1;
  r.Length = 60;
  for (DuelReportSide* s : {&r.Me, &r.Them}) {
    for (int i = 0; i < points; ++i) s->Health.push_back({i * 1.5, 100.0 - i * 0.7});
    for (int i = 0; i < listItems; ++i) {
      s->CC.push_back({std::string(spellLen, 'p'), i * 2.5, i * 2.5 + 1.5, "damage"});
      s->Cooldowns.push_back({std::string(spellLen, 'i'), i * 3.5});
    }
  }
  for (int i = 0; i < findings; ++i)
    r.Findings.push_back({"rule", std::string(textLen, 'f'), std::string(textLen, 't'), 0.5});
  return r;
}

TEST(DuelReport, LadderBoundaries) {
  // Mode is written whole, so its length moves the text by single bytes.
  DuelReport r = sizedReport(30, 2, 100, 3);
  size_t base = emittedSize(reportTable(40, 8, 5, r));
  // The sizes are unsigned, so a base too close to 4096 would wrap the subtraction below into a
  // huge string length.
  ASSERT_LT(base, 4000u);
  // An empty Mode has no line at all, so the padding must also pay for the key, quotes, comma and
  // newline that appear once Mode is set.
  r.Mode = std::string(4096 - base - std::string("[\"mode\"] = \"\",\n").size(), 'm');
  ASSERT_EQ(emittedSize(reportTable(40, 8, 5, r)), 4096u);
  auto at = fitReport(r);
  ASSERT_TRUE(at);
  EXPECT_EQ(emit(*at), emit(reportTable(40, 8, 5, r)));  // exactly 4096 is accepted

  r.Mode += 'm';  // 4097: the health curve halves
  at = fitReport(r);
  ASSERT_TRUE(at);
  EXPECT_EQ(emit(*at), emit(reportTable(20, 8, 5, r)));

  // Still over at the floor: written anyway, at the floor's budgets.
  r.Mode = std::string(5000, 'm');
  at = fitReport(r);
  ASSERT_TRUE(at);
  EXPECT_GT(emittedSize(*at), 4096u);
  EXPECT_EQ(emit(*at), emit(reportTable(2, 0, 1, r)));
}

TEST(DuelReport, LadderSteps) {
  // One report for each step of the ladder, each stopping at the first step that fits. Mode is
  // written whole, a part of the text that no budget shrinks.
  struct Case {
    // The inputs decide which steps can help. With 10 points the first two halvings change
    // nothing, and with two findings neither does the cut from five to three, so steps 1 and 2
    // need 40 points and step 3 needs five findings.
    int points, findings;
    size_t textLen, spellLen, modeLen;
    int step;
  } cases[] = {
      {10, 2, 0, 0, 0, 0},      {40, 2, 0, 0, 0, 1},      {40, 2, 0, 0, 1200, 2},
      {10, 5, 150, 0, 0, 3},    {10, 2, 0, 0, 2000, 4},   {10, 2, 0, 0, 2600, 5},
      {10, 2, 0, 60, 2600, 6},  {10, 2, 0, 120, 2600, 7}, {10, 5, 300, 0, 1200, 8},
      {10, 2, 150, 0, 2600, 9}, {10, 2, 0, 0, 3200, 10},
  };
  for (const Case& c : cases) {
    DuelReport r = sizedReport(c.points, c.findings, c.textLen, 8, c.spellLen);
    r.Mode = std::string(c.modeLen, 'm');
    // Confirms first that the case really belongs to its step; without this, a change in the
    // emitted text could quietly leave a step untested.
    ASSERT_EQ(expectedStep(r), c.step);
    auto got = fitReport(r);
    ASSERT_TRUE(got);
    const int* b = kLadder[c.step];
    EXPECT_EQ(emit(*got), emit(reportTable(b[0], b[1], b[2], r))) << "step " << c.step;
  }
}

TEST(DuelReport, SideTableBudgets) {
  DuelReportSide s;
  for (int i = 0; i < 12; ++i) {
    s.CC.push_back({"Fear", 1.0 * i, 2.0 * i, "dispelled"});
    s.Cooldowns.push_back({"Trinket", 1.0 * i});
  }
  s.Build = DuelBuild{std::string(45, 's'), {}, {}};
  // The names are runs of a to j, so the eighth and last one kept is a run of h, cut from 50 bytes
  // to 40.
  for (int i = 0; i < 10; ++i) s.Build->Talents.push_back(std::string(50, 'a' + i));
  luasv::TablePtr t = reportSideTable(40, 4, s);
  EXPECT_EQ(t->Get("cc").TableOrNull()->Len(), 4u);
  EXPECT_EQ(t->Get("cds").TableOrNull()->Len(), 4u);
  // An empty curve has no first or last point; ThinHealth returns it before reading either, and
  // the key still gets an empty table.
  EXPECT_EQ(t->Get("hp").TableOrNull()->Len(), 0u);
  luasv::Table* b = t->Get("build").TableOrNull();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Get("spec").AsString(), std::string(40, 's'));
  EXPECT_EQ(b->Get("points").TableOrNull()->Len(), 0u);  // written, empty
  ASSERT_EQ(b->Get("talents").TableOrNull()->Len(), 8u);
  EXPECT_EQ(b->Get("talents").TableOrNull()->Get(8).AsString(), std::string(40, 'h'));
  // An empty Spec drops only its own key and the build table stays; a missing Build, below, drops
  // the whole table.
  s.Build->Spec.clear();
  EXPECT_TRUE(reportSideTable(40, 0, s)->Get("build").TableOrNull()->Get("spec").IsNil());
  EXPECT_EQ(reportSideTable(40, 0, s)->Get("cc").TableOrNull()->Len(), 0u);
  s.Build.reset();
  EXPECT_TRUE(reportSideTable(40, 0, s)->Get("build").IsNil());
}

TEST(DuelReport, SectionOrderAndTimelines) {
  DuelReportMap reports;
  DuelEvent e;
  e.Kind = "c";
  for (int i = 0; i < 60; ++i) {
    DuelReport r;
    r.Start = 1000 + i;
    r.Events = {e};
    reports[fmt::format("P R:duel:{}", 1000 + i)] = r;
  }
  // Two with the same start as the newest: ordered by duel ID.
  reports["A R:duel:1059"] = reports["P R:duel:1059"];
  reports["Z R:duel:1059"] = reports["P R:duel:1059"];
  // The copied Events stay in place, so it is the NoLog flag alone that must keep the timeline
  // out.
  reports["Z R:duel:1059"].NoLog = true;
  // A report that can't be written keeps its place among the 50.
  reports["P R:duel:1058"].Length = std::numeric_limits<double>::quiet_NaN();

  // The NaN length makes the text of P 1058 impossible to emit, so fitReport returns nothing and
  // the loop moves on. Its position is already used up, which is why 49 reports come out and P
  // 1011 doesn't move up.
  luasv::TablePtr t = duelReportsTable(reports);
  // Order: A 1059, P 1059, Z 1059 (no log), P 1058 (left out), P 1057 ... P 1012: 50 places.
  EXPECT_EQ(t->Len(), 49u);
  EXPECT_TRUE(t->Get("P R:duel:1012").IsTable());
  EXPECT_TRUE(t->Get("P R:duel:1011").IsNil());
  EXPECT_TRUE(t->Get("P R:duel:1058").IsNil());
  EXPECT_TRUE(t->Get("A R:duel:1059").TableOrNull()->Get("events").IsTable());
  EXPECT_TRUE(t->Get("Z R:duel:1059").TableOrNull()->Get("events").IsNil());
  EXPECT_TRUE(t->Get("Z R:duel:1059").TableOrNull()->Get("noLog").AsBool());
  // Positions 0..19 carry timelines: down to P 1042; P 1041 is the 21st.
  EXPECT_TRUE(t->Get("P R:duel:1042").TableOrNull()->Get("events").IsTable());
  // Timelines go by position, not by how many were written: the report without a log and the one
  // left out use up two of the 20 places, so 18 timelines are written.
  EXPECT_TRUE(t->Get("P R:duel:1041").TableOrNull()->Get("events").IsNil());
  EXPECT_TRUE(t->Get("P R:duel:1042").TableOrNull()->Get("eventsCut").IsNil());
  EXPECT_TRUE(duelReportsTable({})->Len() == 0);
}

TEST(DuelReport, LoadsInLua) {
  OSTREL_REQUIRE_LUA51();
  testsupport::TempDir tmp;
  DuelReport r = fullReport();
  // The s suffix keeps the zero byte and what follows it; built from a plain C string, the text
  // would end there.
  std::string odd = "q\"uote \\ back\nline ]] end [[ \r\x01\x1f\x7f\x00z\xc3\xa9"s;
  r.Opener = odd;
  r.Mode = odd;
  r.Me.CC[0].Spell = odd;
  r.Findings[0].Text = odd;
  r.Events[0].Note = odd;
  // The first event was a periodic tick, a kind whose line ignores Note. As a miss it writes the
  // note, so the odd bytes reach the timeline too.
  r.Events[0].Kind = "m";
  // The second report's ID holds a quote, brackets and a newline, so table keys are tested for
  // escaping as well as values.
  luasv::TablePtr section = duelReportsTable({{"Me R:duel:1", r}, {"odd\"]]\n", r}});
  auto text = luasv::Emit({{"Reports", section}});
  ASSERT_TRUE(text);
  std::string file = testsupport::WriteFile(tmp.Join("r.lua"), *text);
  EXPECT_EQ(testkit::luaFileDump(file, "Reports"), testkit::luaDump(section));
}

}  // namespace
}  // namespace ostrel::linkaddon
