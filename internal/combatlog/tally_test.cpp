/*
 * Feeds made-up log lines to a Parser and checks the tally rows it gives back. The zone and the
 * logging player have to be known first, through start() or a test's own lines, because nothing is
 * tallied without them. Hits and heals then follow at millisecond offsets from a base time.
 * TakeTally gives the minutes before the current one, FlushTally the current one too, and both
 * remove what they give. Rows are compared in their sorted order, so the GUIDs chosen here decide
 * how the expected lists are written.
 */
#include <gtest/gtest.h>

#include "internal/combatlog/parser.h"
#include "internal/combatlog/parser_internal.h"
#include "internal/combatlog/testlines.h"

namespace ostrel::combatlog {
namespace {

using namespace testlines;

// Rows of one minute and zone sort by GUID, so these endings fix the order of the expected lists:
// ally 0A000001, logging player 0A1B2C3D, foe 0F000001.
const Who kMe{"Player-4701-0A1B2C3D", "Mira-Hollowmere", kMeFlags};
const Who kAlly{"Player-4701-0A000001", "Tam-Hollowmere", kAllyFlags};
const Who kFoe{"Player-4701-0F000001", "Grub-Stonemaul", kEnemyFlags};
// Neither this GUID nor the imp's is a player's, so their damage needs an owner: the pet's stands
// in the advanced fields of its own hit, the imp's comes from an earlier summon line.
const Who kFoePet{"Pet-0-4701-0-1-416-0100000001", "Fluffy", kEnemyPetFlags};
const Who kFoeImp{"Creature-0-4701-0-1-416-0200000001", "Imp", kEnemyPetFlags};
const Who kBoar{"Creature-0-4701-0-1-113-00004A1B2C", "Boar", kCreatureFlags};

constexpr int64_t kBaseMinute = kBaseUnixMs / 60000;

void feed(Parser& p, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) p.Feed(l);
}

// The zone change supplies the zone and the aura on oneself shows who is logging. These lines
// create no tally row themselves.
std::vector<std::string> start() {
  return {version(0), zoneChange(0, "Duskwood"),
          spellEvent(0, "SPELL_AURA_APPLIED", kMe, kMe, "Stealth")};
}

// Builds an expected row. The minute is relative to the base, and the name is cut at the dash as
// the tally does it: "Mira-Hollowmere" gives "Mira".
TallyRow row(const Who& w, bool friendly, int64_t minute, int64_t damage, int64_t healing,
             const std::string& zone = "Duskwood") {
  return TallyRow{kMe.guid, w.guid, std::string(w.name.substr(0, w.name.find('-'))),
                  friendly, zone,   kBaseMinute + minute,
                  damage,   healing};
}

// The cap applies to a row's sum when it is taken, not to a single hit: 40000 + 30000 = 70000
// comes out as 60000. Overkill is taken off and -1 counts as none: 500 - 200 + 250 = 550.
TEST(Tally, DamageCapAndOverkill) {
  Parser p;
  feed(p, start());
  feed(p, {
              spellDamage(1000, kFoe, kMe, 40000),
              spellDamage(2000, kFoe, kMe, 30000),     // 70000 in the minute
              spellDamage(3000, kMe, kFoe, 500, 200),  // a killing hit with overkill
              spellDamage(4000, kMe, kFoe, 250, -1),
              spellDamage(61000, kFoe, kMe, 100),
          });
  auto rows = p.TakeTally();
  EXPECT_EQ(rows,
            (std::vector<TallyRow>{row(kMe, true, 0, 550, 0), row(kFoe, false, 0, 60000, 0)}));
  // The hit at 61000 opened minute 1, which the take left behind. The logging player is in it with
  // zeros because a counted hit also makes a row for its target.
  EXPECT_EQ(p.FlushTally(),
            (std::vector<TallyRow>{row(kMe, true, 1, 0, 0), row(kFoe, false, 1, 100, 0)}));
  EXPECT_TRUE(p.FlushTally().empty());
}

TEST(Tally, HealsOfAlliesUnderAttack) {
  struct Case {
    int64_t healAfterHitMs;
    std::string healer;  // "me", "self" (the ally heals itself), "unhurt"
    int64_t want;
  };
  // A heal that counts gives 1000 - 400 = 600. The window includes its end: 30000 ms after the hit
  // still counts, 31000 does not. Healing oneself or an ally nobody has hit gives nothing.
  for (const Case& c : {Case{29000, "me", 600}, Case{30000, "me", 600}, Case{31000, "me", 0},
                        Case{1000, "self", 0}, Case{1000, "unhurt", 0}}) {
    Parser p;
    feed(p, start());
    // The conditional yields a temporary copy in either case; the const reference keeps it alive
    // to the end of the loop body.
    const Who& target =
        c.healer == "unhurt" ? Who{"Player-4701-0A000009", "Ann-Hollowmere", kAllyFlags} : kAlly;
    feed(p, {spellDamage(1000, kFoe, kAlly, 100)});
    const Who& healer = c.healer == "self" ? kAlly : kMe;
    feed(p, {heal(1000 + c.healAfterHitMs, healer, target, 1000, 400)});
    int64_t healing = 0;
    for (const TallyRow& r : p.FlushTally()) healing += r.Healing;
    EXPECT_EQ(healing, c.want) << c.healAfterHitMs << " " << c.healer;
  }
}

// Healing less the overheal, a negative overheal counting as none (as a negative overkill does).
TEST(Tally, OverhealBelowZeroCountsAsNone) {
  struct Case {
    int64_t amount, over, want;
  };
  // An overheal above the amount, 250 - 300 = -50, is clamped to 0, and the healer still gets a
  // row. The hit must come first, or no heal would count.
  for (const Case& c : {Case{250, -1, 250}, Case{250, -7, 250}, Case{250, 0, 250},
                        Case{250, 100, 150}, Case{250, 300, 0}}) {
    Parser p;
    feed(p, start());
    feed(p, {spellDamage(1000, kFoe, kAlly, 100), heal(2000, kMe, kAlly, c.amount, c.over)});
    EXPECT_EQ(p.FlushTally(),
              (std::vector<TallyRow>{row(kAlly, true, 0, 0, 0), row(kMe, true, 0, 0, c.want),
                                     row(kFoe, false, 0, 100, 0)}))
        << c.amount << " " << c.over;
  }
}

// The heal comes 29 s after the hit but in the next minute. When the minute turns, tallyTime drops
// attack marks older than the window, and this one must survive that. The healing goes to the
// minute of the heal, so rows 2 and 3 are minute 1.
TEST(Tally, HealWithinThirtySecondsAcrossMinutes) {
  Parser p;
  feed(p, start());
  feed(p, {spellDamage(50000, kFoe, kAlly, 100),
           spellEvent(70000, "SPELL_AURA_APPLIED", kMe, kMe, "Renew"),
           heal(79000, kMe, kAlly, 500, 0, "Renew", "SPELL_PERIODIC_HEAL")});
  auto rows = p.FlushTally();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2], row(kAlly, true, 1, 0, 0));
  EXPECT_EQ(rows[3], row(kMe, true, 1, 0, 500));
}

TEST(Tally, WhoseDamageCounts) {
  Parser p;
  feed(p, start());
  // Only 10 + 20 = 30 may reach the foe. Lines that must not count carry 1000 where they have an
  // amount, so one let through would stand out in the sum. The imp's hit names no owner and relies
  // on the summon line.
  feed(p, {
              summon(100, kFoe, kFoeImp),
              swingDamage(1000, kFoePet, kMe, 10, -1,
                          Adv{kFoePet.guid, kFoe.guid}),  // pet: to the owner
              spellDamage(2000, kFoeImp, kMe, 20, -1, "Firebolt",
                          Adv{kFoeImp.guid}),       // summon: to the summoner
              swingDamage(3000, kBoar, kMe, 1000),  // creature
              spellDamage(4000, kAlly, kMe, 1000),  // same faction
              environmental(5000, kMe, 1000),
              spellDamage(6000, kFoe, kBoar, 1000),                     // not a player
              spellEvent(7000, "SPELL_DAMAGE", kFoe, kMe, "Fireball"),  // no block
              spellDamage(8000, kFoe, kMe, 1000, -1, "Fireball", Adv{}, "SPELL_MISSED"),
          });
  auto rows = p.FlushTally();
  EXPECT_EQ(rows, (std::vector<TallyRow>{row(kMe, true, 0, 0, 0), row(kFoe, false, 0, 30, 0)}));
}

TEST(Tally, NothingWithoutAZoneOrMe) {
  Parser p;
  feed(p, {version(0), spellEvent(0, "SPELL_AURA_APPLIED", kMe, kMe, "Stealth"),
           spellDamage(1000, kFoe, kMe, 100)});
  EXPECT_TRUE(p.FlushTally().empty());
  // The hit at 1000, fed before a zone was known, is lost and not added later. The version line at
  // 4000 discards what the parser had learned, so the hit at 5000 adds nothing and 100 remains.
  feed(p, {zoneChange(2000, "Duskwood"), spellDamage(3000, kFoe, kMe, 100), version(4000),
           spellDamage(5000, kFoe, kMe, 100)});
  auto rows = p.FlushTally();
  EXPECT_EQ(rows, (std::vector<TallyRow>{row(kMe, true, 0, 0, 0), row(kFoe, false, 0, 100, 0)}));

  Parser q;  // no logging player seen
  feed(q, {zoneChange(0, "Duskwood"), spellDamage(1000, kFoe, kAlly, 100)});
  EXPECT_TRUE(q.FlushTally().empty());
}

TEST(Tally, TakeLeavesTheCurrentMinute) {
  Parser p;
  EXPECT_TRUE(p.TakeTally().empty());  // a fresh parser
  EXPECT_TRUE(p.FlushTally().empty());
  feed(p, start());
  feed(p, {spellDamage(1000, kFoe, kAlly, 100)});
  EXPECT_TRUE(p.TakeTally().empty());
  // A hit at exactly 60000 belongs to minute 1. The time in the log lines closes minute 0, not the
  // act of taking rows.
  feed(p, {spellDamage(60000, kFoe, kAlly, 50)});
  EXPECT_EQ(p.TakeTally(),
            (std::vector<TallyRow>{row(kAlly, true, 0, 0, 0), row(kFoe, false, 0, 100, 0)}));
  EXPECT_TRUE(p.TakeTally().empty());
  EXPECT_EQ(p.FlushTally(),
            (std::vector<TallyRow>{row(kAlly, true, 1, 0, 0), row(kFoe, false, 1, 50, 0)}));
}

TEST(Tally, RowsAreKeptUntilTakenHoweverOld) {
  Parser p;
  feed(p, start());
  for (int m = 0; m < 200; m++) feed(p, {spellDamage(m * 60000 + 1000, kFoe, kAlly, m + 1)});
  auto rows = p.TakeTally();
  // Minutes 0 to 198 are finished with two rows each, and minute 199 is still open. rows[1] is the
  // foe's row of minute 0, whose hit was m + 1 = 1.
  ASSERT_EQ(rows.size(), 2u * 199);
  EXPECT_EQ(rows.front().Minute, kBaseMinute);
  EXPECT_EQ(rows[1].Damage, 1);
  EXPECT_EQ(rows.back().Minute, kBaseMinute + 198);
  EXPECT_EQ(p.FlushTally().size(), 2u);
}

TEST(Tally, SortedByMinuteThenJoinedKeyText) {
  // Same minute, two zones: "...-A" + "Zeta" sorts after "...-AB" + "Alpha" as joined text,
  // though the GUID alone sorts first.
  Who a{"Player-1-A", "A-R", kEnemyFlags};
  Who ab{"Player-1-AB", "Ab-R", kEnemyFlags};
  Parser p;
  feed(p,
       {version(0), spellEvent(0, "SPELL_AURA_APPLIED", kMe, kMe, "Stealth"), zoneChange(0, "Zeta"),
        spellDamage(1000, a, kMe, 5), zoneChange(2000, "Alpha"), spellDamage(3000, ab, kMe, 7)});
  std::vector<std::pair<std::string, std::string>> got;
  for (const TallyRow& r : p.FlushTally()) got.emplace_back(r.GUID, r.Zone);
  // The parts are joined without a separator, so "-ABAlpha" comes before "-AZeta" because B sorts
  // before Z. The logging player's rows come last, as "Player-4" follows "Player-1".
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Player-1-AB", "Alpha"},
                                                                   {"Player-1-A", "Zeta"},
                                                                   {kMe.guid, "Alpha"},
                                                                   {kMe.guid, "Zeta"}}));

  // One zone: where a GUID begins another, the zone's text decides, as in the joined text.
  Who b{"Player-1-B", "B-R", kEnemyFlags};
  Parser q;
  feed(q,
       {version(0), spellEvent(0, "SPELL_AURA_APPLIED", kMe, kMe, "Stealth"), zoneChange(0, "Zeta"),
        spellDamage(1000, b, kMe, 1), spellDamage(1000, a, kMe, 2), spellDamage(1000, ab, kMe, 3)});
  got.clear();
  for (const TallyRow& r : q.FlushTally()) got.emplace_back(r.GUID, r.Zone);
  // Within one context the sort first compares GUIDs over their shared length. That settles "-A"
  // against "-B", but "-A" and "-AB" tie, and the joined text puts "-ABZeta" before "-AZeta".
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Player-1-AB", "Zeta"},
                                                                   {"Player-1-A", "Zeta"},
                                                                   {"Player-1-B", "Zeta"},
                                                                   {kMe.guid, "Zeta"}}));
}

TEST(Tally, TakerGetsWhatTakeReturns) {
  std::vector<std::string> lines = start();
  for (int m = 0; m < 5; m++) {
    lines.push_back(spellDamage(m * 60000 + 1000, kFoe, kAlly, m + 1));
    lines.push_back(spellDamage(m * 60000 + 2000, kAlly, kFoe, 2 * m + 1));
    // Placed after both hits of minute 2, so no minute is split between zones: 8 rows for the four
    // finished minutes and 2 for the open one.
    if (m == 2) lines.push_back(zoneChange(m * 60000 + 3000, "Elwynn Forest"));
  }
  Parser byList, byTaker;
  feed(byList, lines);
  feed(byTaker, lines);
  auto viaTaker = [](Parser& p, bool flush) {
    std::vector<size_t> counts;
    std::vector<TallyRow> rows;
    Parser::TallyTaker to{.count = [&](size_t n) { counts.push_back(n); },
                          .take = [&](TallyRow&& r) { rows.push_back(std::move(r)); }};
    if (flush)
      p.FlushTally(to);
    else
      p.TakeTally(to);
    EXPECT_EQ(counts, std::vector<size_t>{rows.size()});
    return rows;
  };
  std::vector<TallyRow> taken = byList.TakeTally();
  EXPECT_EQ(taken.size(), 8u);
  EXPECT_EQ(viaTaker(byTaker, false), taken);
  EXPECT_TRUE(viaTaker(byTaker, false).empty());  // told 0, given nothing
  std::vector<TallyRow> flushed = byList.FlushTally();
  EXPECT_EQ(flushed.size(), 2u);
  EXPECT_EQ(viaTaker(byTaker, true), flushed);
}

// A taker with `where` gets the same rows without their Me and Zone, told those before the first
// row and at every change, also where the rows of one minute go back and forth between zones.
TEST(Tally, TakerWithWhereGetsTheRowsBare) {
  const Who kFoe2{"Player-4701-0F000002", "Brak-Stonemaul", kEnemyFlags};
  std::vector<std::string> lines = start();
  const char* zones[] = {"Elwynn Forest", "Duskwood", "Stranglethorn Vale"};
  // Each zone of a minute yields three rows, one for each player in the hits. Rows sort by GUID
  // before zone, so the zone changes at every row and `where` has to be called for each of the 5 *
  // 3 * 3 = 45 finished ones.
  for (int m = 0; m < 6; m++) {
    for (int z = 0; z < 3; z++) {
      int64_t at = m * 60000 + 1000 + z * 10000;
      lines.push_back(zoneChange(at, zones[(m + z) % 3]));
      lines.push_back(spellDamage(at + 1000, kFoe, kMe, m + z + 1));
      lines.push_back(spellDamage(at + 2000, kMe, kFoe2, 2 * m + z + 1));
    }
  }
  Parser byList, byWhere;
  feed(byList, lines);
  feed(byWhere, lines);
  auto bare = [](Parser& p, bool flush) {
    std::vector<TallyRow> rows;
    std::string me, zone;
    bool told = false;
    Parser::TallyTaker to{.count = [&](size_t n) { rows.reserve(n); },
                          .take =
                              [&](TallyRow&& r) {
                                EXPECT_TRUE(told);
                                EXPECT_EQ(r.Me, "");
                                EXPECT_EQ(r.Zone, "");
                                // Putting the parts back allows whole rows to be compared with the
                                // list's. They are copied, not moved, since a following row may
                                // share them.
                                r.Me = me;
                                r.Zone = zone;
                                rows.push_back(std::move(r));
                              },
                          .where =
                              [&](const std::string& m, const std::string& z) {
                                // A call that repeats the current pair fails; the first call is
                                // exempt because nothing has been told yet.
                                EXPECT_TRUE(!told || m != me || z != zone);
                                told = true;
                                me = m;
                                zone = z;
                              }};
    if (flush)
      p.FlushTally(to);
    else
      p.TakeTally(to);
    return rows;
  };
  std::vector<TallyRow> taken = byList.TakeTally();
  EXPECT_EQ(taken.size(), 5u * 3u * 3u);
  EXPECT_EQ(bare(byWhere, false), taken);
  EXPECT_TRUE(bare(byWhere, false).empty());
  std::vector<TallyRow> flushed = byList.FlushTally();
  EXPECT_EQ(flushed.size(), 3u * 3u);
  EXPECT_EQ(bare(byWhere, true), flushed);
}

TEST(Tally, NamesAndSides) {
  Parser p;
  feed(p, start());
  Who renamed{kFoe.guid, "nil", kEnemyFlags};
  // A later line without a name keeps the name seen before.
  feed(p, {spellDamage(1000, kFoe, kMe, 10), spellDamage(2000, renamed, kMe, 10)});
  auto rows = p.FlushTally();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Name, "Grub");
  EXPECT_FALSE(rows[1].Friendly);

  // A pet's owner never named or flagged: no name, the line's (pet's) side.
  Parser q;
  feed(q, start());
  feed(q, {swingDamage(1000, kFoePet, kMe, 10, -1, Adv{kFoePet.guid, "Player-4701-0F000099"})});
  rows = q.FlushTally();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].GUID, "Player-4701-0F000099");
  EXPECT_EQ(rows[1].Name, "");
  EXPECT_FALSE(rows[1].Friendly);
  EXPECT_EQ(rows[1].Damage, 10);
}

TEST(Tally, HugeNumbersSaturate) {
  Parser p;
  feed(p, start());
  // Two hits of INT64_MAX would wrap to -2; instead the sum stays at INT64_MAX and the cap makes
  // it 60000. INT64_MIN less INT64_MAX stops at INT64_MIN and then adds 0.
  feed(p, {spellDamage(1000, kFoe, kMe, INT64_MAX, -1), spellDamage(2000, kFoe, kMe, INT64_MAX, -1),
           spellDamage(3000, kFoe, kMe, INT64_MIN, INT64_MAX),
           heal(4000, kMe, kMe, INT64_MIN, INT64_MAX)});
  auto rows = p.FlushTally();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Damage, 60000);
}

// The table of (logging player, zone) contexts holds only those the rows not yet taken use, so a
// log that names a new zone for every hit keeps it small; the numbers of the contexts left are
// given anew without mixing up the rows.
TEST(Tally, ContextsLiveWhileTheirRowsDo) {
  Parser p;
  detail::ParserState& s = detail::ParserAccess::of(p);
  feed(p, start());
  for (int i = 0; i < 500; i++) {
    feed(p, {zoneChange(i * 10, "Zone " + std::to_string(i)),
             spellDamage(i * 10 + 1, kFoe, kAlly, 1)});
  }
  EXPECT_EQ(s.contexts.size(), 500u);
  // Minute 0 is still open, so no row leaves and no context is swept.
  EXPECT_EQ(p.TakeTally().size(), 0u);
  // The next minute: the rows of minute 0 go, and with them all their contexts.
  feed(p, {zoneChange(60000, "Later"), spellDamage(60001, kFoe, kAlly, 7)});
  // 500 zones with two rows each. Only "Later" is still named by rows, and its number goes from
  // 500 to 0.
  EXPECT_EQ(p.TakeTally().size(), 1000u);
  EXPECT_EQ(s.contexts.size(), 1u);
  EXPECT_EQ(s.contextIndex.size(), 1u);
  // The context left was renumbered; the units' cached entries must not point at old numbers.
  feed(p, {spellDamage(60002, kFoe, kAlly, 5), zoneChange(60003, "Zone 3"),
           spellDamage(60004, kFoe, kAlly, 2)});
  EXPECT_EQ(s.contexts.size(), 2u);
  // The 7 from before the take and the 5 after it meet in one row of 12, so the renumbered key is
  // still found.
  EXPECT_EQ(p.FlushTally(),
            (std::vector<TallyRow>{
                row(kAlly, true, 1, 0, 0, "Later"), row(kAlly, true, 1, 0, 0, "Zone 3"),
                row(kFoe, false, 1, 12, 0, "Later"), row(kFoe, false, 1, 2, 0, "Zone 3")}));
  EXPECT_TRUE(s.contexts.empty());
  EXPECT_TRUE(s.contextIndex.empty());
  // And the table starts over cleanly.
  feed(p, {spellDamage(60005, kFoe, kAlly, 3)});
  EXPECT_EQ(p.FlushTally(), (std::vector<TallyRow>{row(kAlly, true, 1, 0, 0, "Zone 3"),
                                                   row(kFoe, false, 1, 3, 0, "Zone 3")}));
}

}  // namespace
}  // namespace ostrel::combatlog
