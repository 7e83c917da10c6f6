#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "internal/combatlog/parser.h"
#include "internal/combatlog/parser_internal.h"
#include "internal/combatlog/testlines.h"
#include "internal/stats/stats.h"

namespace ostrel::combatlog {
namespace {

using namespace testlines;

const Who kMe{"Player-4701-0A1B2C3D", "Mira-Hollowmere", kMeFlags};
const Who kAlly{"Player-4701-0A000001", "Tam-Hollowmere", kAllyFlags};
const Who kFoe{"Player-4701-0F000001", "Grub-Stonemaul", kEnemyFlags};
const Who kFoe2{"Player-4701-0F000002", "Zork-Stonemaul", kEnemyFlags};
const Who kBoar{"Creature-0-4701-0-1-113-00004A1B2C", "Boar", kCreatureFlags};
const Who kFoePet{"Pet-0-4701-0-1-416-0100000001", "Fluffy", kEnemyPetFlags};
const Who kFoeImp{"Creature-0-4701-0-1-416-0200000001", "Imp", kEnemyPetFlags};

Who ally(int i) {
  return Who{fmt::format("Player-4701-0C{:06X}", i), fmt::format("Ally{}-Hollowmere", i),
             kAllyFlags};
}
Who foe(int i) {
  return Who{fmt::format("Player-4701-0E{:06X}", i), fmt::format("Foe{}-Stonemaul", i),
             kEnemyFlags};
}

// Feeds the lines and returns every death.
std::vector<Death> feed(Parser& p, const std::vector<std::string>& lines) {
  std::vector<Death> out;
  for (const std::string& l : lines) {
    for (Death& d : p.Feed(l)) out.push_back(std::move(d));
  }
  return out;
}

// The usual start of a log: a version line, the zone, and a line that shows the logging player.
std::vector<std::string> start(int64_t ms = 0) {
  return {version(ms), zoneChange(ms, "Elwynn Forest"),
          spellEvent(ms, "SPELL_AURA_APPLIED", kMe, kMe, "Stealth")};
}

std::vector<Death> withDeaths(std::vector<Death> a, std::vector<Death> b) {
  for (Death& d : b) a.push_back(std::move(d));
  return a;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Parser, ReportsACrossFactionDeath) {
  Parser p;
  auto deaths =
      feed(p, with(start(), {
                                spellEvent(500, "SPELL_CAST_SUCCESS", kFoe, kAlly, "Mortal Strike"),
                                spellDamage(1000, kFoe, kAlly, 800, -1, "Mortal Strike"),
                                spellEvent(1200, "SPELL_CAST_SUCCESS", kAlly, kFoe, "Flash Heal"),
                                died(2000, kAlly),
                            }));
  ASSERT_EQ(deaths.size(), 1u);
  const Death& d = deaths[0];
  EXPECT_EQ(base::UnixMillis(d.T), kBaseUnixMs + 2000);
  EXPECT_EQ(d.Victim, kAlly.guid);
  EXPECT_EQ(d.VictimName, "Tam");
  EXPECT_EQ(d.Killer, kFoe.guid);
  EXPECT_EQ(d.KillerName, "Grub");
  EXPECT_TRUE(d.VictimFriendly);
  EXPECT_FALSE(d.KillerFriendly);
  EXPECT_EQ(d.Me, kMe.guid);
  EXPECT_EQ(d.Zone, "Elwynn Forest");
  EXPECT_EQ(d.KillerClass, "WARRIOR");
  EXPECT_EQ(d.VictimClass, "PRIEST");
  EXPECT_FALSE(d.HasPos);  // no map bounds known
  EXPECT_TRUE(d.Assists.empty());
  EXPECT_EQ(p.Me(), kMe.guid);
  EXPECT_EQ(base::UnixMillis(p.At()), kBaseUnixMs + 2000);
}

TEST(Parser, KillerWindows) {
  struct Case {
    int64_t killAgo, hitAgo;  // ms before the death; -1 for none
    std::string want;         // the killer, "" for no death
  };
  for (const Case& c : {
           Case{3000, -1, kFoe.guid},     // PARTY_KILL 3 s before names the killer
           Case{3001, 5000, kFoe2.guid},  // past 3 s the last hit names it
           Case{3001, -1, ""},
           Case{-1, 10000, kFoe2.guid},
           Case{-1, 10001, ""},
           Case{0, 0, kFoe.guid},
       }) {
    Parser p;
    const int64_t t = 60000;
    std::vector<std::string> lines = start();
    if (c.hitAgo >= 0) lines.push_back(swingDamage(t - c.hitAgo, kFoe2, kAlly, 100));
    if (c.killAgo >= 0) lines.push_back(partyKill(t - c.killAgo, kFoe, kAlly));
    // The killer of a PARTY_KILL must be known as a hostile player too.
    lines.insert(lines.begin() + 3,
                 spellEvent(100, "SPELL_CAST_SUCCESS", kFoe, kFoe, "Battle Shout"));
    lines.push_back(died(t, kAlly));
    auto deaths = feed(p, lines);
    if (c.want.empty()) {
      EXPECT_TRUE(deaths.empty()) << c.killAgo << " " << c.hitAgo;
    } else {
      ASSERT_EQ(deaths.size(), 1u) << c.killAgo << " " << c.hitAgo;
      EXPECT_EQ(deaths[0].Killer, c.want) << c.killAgo << " " << c.hitAgo;
    }
  }
}

TEST(Parser, DeathConsumesHitsAndKills) {
  Parser p;
  auto deaths = feed(p, with(start(), {swingDamage(1000, kFoe, kAlly, 100), died(2000, kAlly),
                                       died(3000, kAlly)}));
  EXPECT_EQ(deaths.size(), 1u);
}

TEST(Parser, PetKillsAreCreditedToTheOwnerFromTheAdvancedBlock) {
  Parser p;
  auto deaths = feed(
      p, with(start(), {
                           swingDamage(1000, kFoePet, kAlly, 300, -1, Adv{kFoePet.guid, kFoe.guid}),
                           died(2000, kAlly),
                       }));
  ASSERT_EQ(deaths.size(), 1u);
  EXPECT_EQ(deaths[0].Killer, kFoe.guid);
  EXPECT_EQ(deaths[0].KillerName, "");     // the owner was never named in a line
  EXPECT_FALSE(deaths[0].KillerFriendly);  // the pet's flags stand in for the owner's

  // With the owner seen, its own name and flags are used.
  Parser q;
  deaths = feed(
      q, with(start(), {
                           spellEvent(500, "SPELL_CAST_SUCCESS", kFoe, kFoePet, "Mend Pet"),
                           swingDamage(1000, kFoePet, kAlly, 300, -1, Adv{kFoePet.guid, kFoe.guid}),
                           died(2000, kAlly),
                       }));
  ASSERT_EQ(deaths.size(), 1u);
  EXPECT_EQ(deaths[0].KillerName, "Grub");
}

TEST(Parser, SummonsCountForAssistsButNotAsKillers) {
  Parser p;
  auto deaths = feed(
      p, with(start(), {
                           summon(100, kFoe2, kFoeImp),
                           spellDamage(900, kFoeImp, kAlly, 200, -1, "Firebolt", Adv{kFoeImp.guid}),
                           died(1000, kAlly),
                       }));
  EXPECT_TRUE(deaths.empty());  // the imp is the killer and has no owner from a block

  Parser q;
  deaths = feed(
      q, with(start(), {
                           summon(100, kFoe2, kFoeImp),
                           spellDamage(900, kFoeImp, kAlly, 200, -1, "Firebolt", Adv{kFoeImp.guid}),
                           spellDamage(950, kFoe, kAlly, 200),
                           died(1000, kAlly),
                       }));
  ASSERT_EQ(deaths.size(), 1u);
  EXPECT_EQ(deaths[0].Killer, kFoe.guid);
  ASSERT_EQ(deaths[0].Assists.size(), 1u);
  EXPECT_EQ(deaths[0].Assists[0].GUID, kFoe2.guid);
  EXPECT_EQ(deaths[0].Assists[0].Name, "Zork");
}

TEST(Parser, FactionMatrix) {
  struct Case {
    std::string victimFlags, killerFlags, killerGUID;
    bool death;
  };
  const std::string player = kFoe.guid;
  for (const Case& c : {
           Case{kAllyFlags, kEnemyFlags, player, true}, Case{kEnemyFlags, kAllyFlags, player, true},
           Case{kAllyFlags, kAllyFlags, player, false},    // both friendly
           Case{kEnemyFlags, kEnemyFlags, player, false},  // both hostile
           Case{"0x500", kEnemyFlags, player, false},      // victim without reaction
           Case{kAllyFlags, "0x400", player, false},       // killer without reaction
           Case{kAllyFlags, kCreatureFlags, kBoar.guid, false},
           Case{kAllyFlags, "nil", player, false},  // unreadable flags count as none
       }) {
    Parser p;
    Who victim{"Player-1-00000001", "V-R", c.victimFlags};
    Who killer{c.killerGUID, "K-R", c.killerFlags};
    auto deaths =
        feed(p, with(start(), {swingDamage(1000, killer, victim, 10), died(2000, victim)}));
    EXPECT_EQ(deaths.size(), c.death ? 1u : 0u) << c.victimFlags << " " << c.killerFlags;
    if (c.death && !deaths.empty()) {
      EXPECT_EQ(deaths[0].VictimFriendly, c.victimFlags == kAllyFlags);
      EXPECT_EQ(deaths[0].KillerFriendly, c.killerFlags == kAllyFlags);
    }
  }
  // A creature dying is no death either.
  Parser p;
  EXPECT_TRUE(
      feed(p, with(start(), {swingDamage(1000, kMe, kBoar, 10), died(2000, kBoar)})).empty());
}

TEST(Parser, AssistsLatestFirstCappedAtTen) {
  Parser p;
  std::vector<std::string> lines = start();
  // Eleven attackers at 1 s steps, then one that hurt too long ago, then the killer.
  lines.push_back(spellDamage(4999, foe(99), kAlly, 10));
  for (int i = 0; i < 11; i++) lines.push_back(spellDamage(10000 + i * 1000, foe(i), kAlly, 10));
  lines.push_back(spellDamage(20500, kFoe, kAlly, 10));
  lines.push_back(died(21000, kAlly));
  auto deaths = feed(p, lines);
  ASSERT_EQ(deaths.size(), 1u);
  const auto& a = deaths[0].Assists;
  ASSERT_EQ(a.size(), 10u);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(a[i].GUID, foe(10 - i).guid);
    EXPECT_EQ(a[i].Name, fmt::format("Foe{}", 10 - i));
  }
  for (const Assist& x : a) EXPECT_NE(x.GUID, kFoe.guid);
}

TEST(Parser, AssistWindowAndTies) {
  Parser p;
  auto deaths = feed(
      p, with(start(), {
                           spellDamage(5000, foe(3), kAlly, 10),  // exactly 15 s
                           spellDamage(4999, foe(4), kAlly, 10),  // 15.001 s: out
                           spellDamage(8000, foe(2), kAlly, 10),
                           spellDamage(8000, foe(1), kAlly, 10),  // same time: by GUID
                           spellDamage(8000, kFoe, kAlly, 10),
                           spellDamage(20000, foe(9), kAlly, 10),
                           swingDamage(19000, kFoe, kAlly, 10),  // out of order, still the killer
                           died(20000, kAlly),
                       }));
  ASSERT_EQ(deaths.size(), 1u);
  // foe(9) hit last and is the killer (the last hit); kFoe is an assist.
  EXPECT_EQ(deaths[0].Killer, kFoe.guid);
  std::vector<std::string> got;
  for (const Assist& a : deaths[0].Assists) got.push_back(a.GUID);
  EXPECT_EQ(got, (std::vector<std::string>{foe(9).guid, foe(1).guid, foe(2).guid, foe(3).guid}));
}

TEST(Parser, NoAssistsFromSameFactionOrCreatures) {
  Parser p;
  auto deaths = feed(p, with(start(), {
                                          spellDamage(1000, kAlly, ally(2), 10),  // friendly fire
                                          spellDamage(1000, kBoar, ally(2), 10),
                                          spellDamage(1500, kFoe, ally(2), 10),
                                          died(2000, ally(2)),
                                      }));
  ASSERT_EQ(deaths.size(), 1u);
  EXPECT_TRUE(deaths[0].Assists.empty());
}

TEST(Parser, MapPositions) {
  // Bounds with x0 > x1 and y0 > y1 of different widths: X% comes from the world Y.
  const std::string bounds = mapChange(0, "1429", "1000", "-1000", "500", "-1500");
  struct Case {
    std::string vx, vy, kx, ky;
    bool has;
    double x, y;
  };
  for (const Case& c : {
           Case{"0", "0", "0", "0", true, 25, 50},
           Case{"1000", "500", "0", "0", true, 0, 0},
           Case{"-1000", "-1500", "0", "0", true, 100, 100},
           Case{"999", "-0.9", "0", "0", true, 25.0, 0.1},  // 0.05 rounds half up
           Case{"1001", "0", "500", "-500", true, 50, 25},  // victim outside: the killer's place
           Case{"1001", "0", "-1001", "0", false, 0, 0},
           Case{"nan", "0", "0", "-1e308", false, 0, 0},
       }) {
    Parser p;
    auto deaths = feed(
        p, with(start(),
                {
                    bounds,
                    spellDamage(900, kAlly, kFoe, 10, -1, "Smite", Adv{"", kZero, c.vx, c.vy}),
                    spellDamage(1000, kFoe, kAlly, 10, -1, "Fireball", Adv{"", kZero, c.kx, c.ky}),
                    died(1500, kAlly),
                }));
    ASSERT_EQ(deaths.size(), 1u);
    // The victim's place is the one its own line described (the ally's Smite).
    EXPECT_EQ(deaths[0].HasPos, c.has) << c.vx << "," << c.vy;
    EXPECT_DOUBLE_EQ(deaths[0].X, c.x) << c.vx << "," << c.vy;
    EXPECT_DOUBLE_EQ(deaths[0].Y, c.y) << c.vx << "," << c.vy;
  }
}

TEST(Parser, PositionsNeedFreshPlacesAndKnownMaps) {
  const std::string bounds = mapChange(0, "1429", "1000", "-1000", "500", "-1500");
  // The killer's place at 1 s; the killing blow's block describes no unit.
  auto lines = [&](int64_t deathMs, const std::string& map) {
    return with(
        start(),
        {bounds, spellDamage(1000, kFoe, kAlly, 10, -1, "Fireball", Adv{"", kZero, "0", "0", map}),
         spellDamage(deathMs - 500, kFoe, kAlly, 10, -1, "Fireball", Adv{kZero}),
         died(deathMs, kAlly)});
  };
  struct Case {
    int64_t deathMs;
    std::string map;
    bool has;
  };
  for (const Case& c :
       {Case{16000, "1429", true}, Case{16001, "1429", false}, Case{2000, "1430", false}}) {
    Parser p;
    auto d = feed(p, lines(c.deathMs, c.map));
    ASSERT_EQ(d.size(), 1u) << c.deathMs;
    EXPECT_EQ(d[0].HasPos, c.has) << c.deathMs << " " << c.map;
  }
  Parser p;  // degenerate or unreadable bounds
  auto d = feed(
      p, with(start(),
              {mapChange(0, "1429", "5", "5", "1", "2"), mapChange(0, "1430", "1", "2", "x", "4"),
               spellDamage(1000, kFoe, kAlly, 10, -1, "Fireball", Adv{"", kZero, "0", "0", "1429"}),
               spellDamage(1100, kFoe, kAlly, 10, -1, "Fireball", Adv{"", kZero, "0", "0", "1430"}),
               died(2000, kAlly)}));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_FALSE(d[0].HasPos);
}

// The map table is bounded: past detail::kMaxMaps distinct IDs the bounds set longest ago go,
// except those of maps a remembered position lies on; the latest stay.
TEST(Parser, MapTableIsBounded) {
  Parser p;
  const detail::ParserState& s = detail::ParserAccess::of(p);
  feed(p, with(start(), {mapChange(0, "7", "1000", "-1000", "500", "-1500"),
                         mapChange(0, "1429", "1000", "-1000", "500", "-1500"),
                         spellDamage(1000, kFoe, kAlly, 10, -1, "Fireball",
                                     Adv{"", kZero, "0", "0", "1429"})}));
  size_t most = 0;
  for (int i = 0; i < 3 * static_cast<int>(detail::kMaxMaps); i++) {
    p.Feed(mapChange(1000, std::to_string(100000 + i), "1000", "-1000", "500", "-1500"));
    most = std::max(most, s.maps.size());
  }
  EXPECT_LE(most, detail::kMaxMaps);
  EXPECT_GE(s.maps.size(), detail::kMaxMaps / 2);
  EXPECT_FALSE(s.maps.contains("7"));
  EXPECT_TRUE(s.maps.contains("1429"));
  EXPECT_TRUE(s.maps.contains(std::to_string(100000 + 3 * detail::kMaxMaps - 1)));
  // The killer's position on the kept map still places the death.
  auto d =
      feed(p, {spellDamage(1500, kFoe, kAlly, 10, -1, "Fireball", Adv{kZero}), died(2000, kAlly)});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].HasPos);
  EXPECT_DOUBLE_EQ(d[0].X, 25);
  EXPECT_DOUBLE_EQ(d[0].Y, 50);
}

TEST(Parser, Zones) {
  Parser p;
  feed(p, {version(0), zoneChange(1000, "Duskwood")});
  EXPECT_EQ(p.Zone().first, "Duskwood");
  EXPECT_EQ(base::UnixMillis(p.Zone().second), kBaseUnixMs + 1000);
  for (const char* placeholder :
       {"UNKNOWN AREA", "Unknown Area", "unknown area", "UN\u212ANOWN AREA", ""}) {
    feed(p, {zoneChange(2000, placeholder)});
    EXPECT_EQ(p.Zone().first, "Duskwood") << placeholder;
  }
  feed(p, {zoneChange(2000, "Unknown Areas")});
  EXPECT_EQ(p.Zone().first, "Unknown Areas");
  feed(p, {version(3000)});
  EXPECT_EQ(p.Zone().first, "");
  EXPECT_EQ(p.Zone().second, Time());
  feed(p, {line(3500, {"ZONE_CHANGE", "1429"})});  // too short
  EXPECT_EQ(p.Zone().first, "");
}

TEST(Parser, MapChangeNamesTheZoneWhileNoneIsSet) {
  if (stats::ZoneName(1413).empty()) GTEST_SKIP() << "the zone tables are not built in yet";
  Parser p;
  feed(p, {version(0), mapChange(1000, "1413", "1", "2", "3", "4")});
  EXPECT_EQ(p.Zone().first, "The Barrens");
  feed(p, {mapChange(2000, "1429", "1", "2", "3", "4")});
  EXPECT_EQ(p.Zone().first, "The Barrens");  // a zone is set
  feed(p, {version(3000), mapChange(4000, "1414", "1", "2", "3", "4")});
  EXPECT_EQ(p.Zone().first, "");  // a continent map has no zone name
  feed(p, {mapChange(5000, "1429", "1", "2", "3", "4")});
  EXPECT_EQ(p.Zone().first, "Elwynn Forest");
  EXPECT_EQ(base::UnixMillis(p.Zone().second), kBaseUnixMs + 5000);
}

TEST(Parser, LearnsMeAndClasses) {
  Parser p;
  EXPECT_TRUE(p.Classes().empty());
  EXPECT_EQ(p.Me(), "");
  Who other{"Player-4701-0B000001", "Other-R", kMeFlags};
  feed(p, {
              spellEvent(0, "SPELL_CAST_SUCCESS", kMe, kFoe, "Fireball"),
              spellEvent(1, "SPELL_CAST_SUCCESS", kMe, kFoe, "Smite"),      // first class stays
              spellEvent(2, "SPELL_AURA_REMOVED", kFoe, kFoe, "Fireball"),  // reveals nothing
              spellEvent(3, "SPELL_SUMMON", kAlly, kBoar, "Fireball"),      // reveals nothing
              spellEvent(4, "SPELL_PERIODIC_DAMAGE", kAlly, kFoe, "Corruption"),
              spellEvent(5, "SPELL_CAST_SUCCESS", kBoar, kFoe, "Fireball"),  // not a player
              spellEvent(6, "SPELL_CAST_SUCCESS", kFoe2, kFoe, "fireball"),
          });
  EXPECT_EQ(p.Me(), kMe.guid);
  const ClassMap& classes = p.Classes();
  EXPECT_EQ(classes.size(), 2u);
  EXPECT_EQ(classes.at(kMe.guid), "MAGE");
  EXPECT_EQ(classes.at(kAlly.guid), "WARLOCK");
  feed(p, {spellEvent(7, "SPELL_CAST_SUCCESS", other, other, "Frostbolt")});
  EXPECT_EQ(p.Me(), other.guid);
  // A creature flagged as mine does not become me.
  feed(p, {spellEvent(8, "SPELL_CAST_SUCCESS", Who{kBoar.guid, "Boar", "0x511"}, kFoe, "Claw")});
  EXPECT_EQ(p.Me(), other.guid);
}

TEST(Parser, UnitsAreForgottenAfterAnHour) {
  Parser p;
  std::vector<std::string> lines = start();
  lines.push_back(swingDamage(1000, kFoePet, kMe, 10, -1, Adv{kFoePet.guid, kFoe.guid}));
  // An hour and a bit of other lines keeps the sweeps running.
  for (int64_t ms = 60000; ms <= 3960000; ms += 60000) {
    lines.push_back(spellEvent(ms, "SPELL_AURA_APPLIED", kMe, kMe, "Arcane Intellect"));
    lines.push_back(spellEvent(ms, "SPELL_AURA_APPLIED", kAlly, kAlly, "Renew"));
  }
  // The pet reappears without a block: its owner is forgotten, so its kill is no player's.
  lines.push_back(swingDamage(3960500, kFoePet, kAlly, 10, -1, Adv{kFoePet.guid}));
  lines.push_back(died(3961000, kAlly));
  EXPECT_TRUE(feed(p, lines).empty());

  Parser q;  // the same within the hour: the owner kills
  lines = start();
  lines.push_back(swingDamage(1000, kFoePet, kMe, 10, -1, Adv{kFoePet.guid, kFoe.guid}));
  lines.push_back(swingDamage(3500500, kFoePet, kAlly, 10, -1, Adv{kFoePet.guid}));
  lines.push_back(died(3501000, kAlly));
  auto d = feed(q, lines);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Killer, kFoe.guid);
}

TEST(Parser, UnreadableLinesAreSkipped) {
  Parser p;
  for (const std::string& l : std::vector<std::string>{
           "",
           "garbage",
           "5/18/2026 21:00:00.000 SPELL_DAMAGE,x",            // one blank
           "5/18 21:00:00.000  ZONE_CHANGE,1,\"Duskwood\",0",  // no year
           stamp(0) + "  ZONE_CHANGE,1,\"Duskwood,0",          // unbalanced quote
           stamp(0) + "  \"",
           stamp(0) + "  UNIT_DIED",
           stamp(0) + "  UNIT_DIED,a,b,c,d,Player-1-2",  // 6 fields
           stamp(0) + "  MAP_CHANGE",
           stamp(0) + "  MAP_CHANGE,x1429,\"x\",inf,1,2,3",
           stamp(0) + "  SPELL_DAMAGE,,,,,,,,",
       }) {
    EXPECT_TRUE(p.Feed(l).empty()) << l;
  }
  EXPECT_EQ(p.Zone().first, "");
  // Only the three lines without a stamp that reads count as undated: the empty line does not,
  // nor do the dated lines whose fields don't read.
  EXPECT_EQ(p.Undated(), 3);
}

// The parser reads a stamp through the one before it when only the seconds and milliseconds
// differ; every stamp must still give parseTime's time, and an unreadable one none.
TEST(Parser, StampsReadAsParseTimeReadsThem) {
  const std::string stamps[] = {
      "5/18/2026 21:04:05.123-4",
      "5/18/2026 21:04:05.124-4",
      "5/18/2026 21:04:59.999-4",
      "5/18/2026 21:04:00.000-4",
      "5/18/2026 21:04:99.999-4",  // seconds beyond the minute
      "5/18/2026 21:04:0x.123-4",
      "5/18/2026 21:04:05.1a3-4",
      "5/18/2026 21:04:05,123-4",
      "5/18/2026 21:04:06.123-5",
      "5/18/2026 21:04:06.123+5:30",
      "5/18/2026 21:04:06.123",
      "5/18/2026 21:05:06.123",
      "5/19/2026 21:05:06.123",
      "5/19/2026 21:05:06.1234",
      "5/19/2026 21:05:06.12",
      "5/19/2026 21:05:07.120",
      "12/31/2026 23:59:59.999",
      "1/1/2027 00:00:00.000",
      "1/1/2027 00:00:01.000",
      "4/11/2262 23:47:16.854",
      "4/11/2262 23:47:16.855",
      "4/11/2262 23:47:17.854",
      "4/11/2262 23:47:15.854",
      // The game's offsets east of UTC, with no sign.
      "10/9/2026 07:53:11.4072",
      "10/9/2026 07:53:11.4082",
      "10/9/2026 07:53:12.0002",
      "10/9/2026 07:53:12.0003",
      "10/9/2026 07:53:12.0013",
      "10/9/2026 07:53:12.00010",
      "10/9/2026 07:53:13.00010",
      "10/9/2026 07:53:13.0005:30",
      "10/9/2026 07:53:14.0015:30",
      "10/9/2026 07:53:14.001+5:30",
      "10/9/2026 07:53:1x.0015:30",
      "10/9/2026 07:53:15.0020",
      "10/9/2026 07:53:15.002-0",
      "10/9/2026 07:53:15.00200",
      "10/9/2026 07:53:16.0022:",
  };
  Parser p;
  Time last = p.At();
  for (const std::string& st : stamps) {
    SCOPED_TRACE(st);
    p.Feed(st + "  SPELL_CAST_START,a,b,0x0,0x0,c,d,0x0,0x0,1");
    auto want = parseTime(st);
    EXPECT_EQ(p.At(), want ? *want : last);
    if (want) last = *want;
  }
}

// The same through the step for lines too short to be compared 32 bytes at a time.
TEST(Parser, StampsOfShortLinesReadAsParseTimeReadsThem) {
  const std::string stamps[] = {
      "5/18/2026 21:04:05.123-4", "5/18/2026 21:04:05.124-4", "5/18/2026 21:04:59.999-4",
      "5/18/2026 21:04:0x.123-4", "5/18/2026 21:04:06.123",   "5/18/2026 21:04:07.999",
      "5/18/2026 21:04:07.99x",   "4/11/2262 23:47:16.854",   "4/11/2262 23:47:16.855",
      "1/9/2026 7:53:11.4072",    "1/9/2026 7:53:11.4082",    "1/9/2026 7:53:12.0003",
      "1/9/2026 7:53:12.0012",    "1/9/2026 7:53:12.001-2",   "1/9/2026 7:53:13.0010",
  };
  for (const std::string_view rest : {"X", "SPELL_CAST_START,a,b,0x0,0x0,c,d,0x0,0x0,1"}) {
    Parser p;
    Time last = p.At();
    for (const std::string& st : stamps) {
      SCOPED_TRACE(st);
      p.Feed(st + "  " + std::string(rest));
      auto want = parseTime(st);
      EXPECT_EQ(p.At(), want ? *want : last);
      if (want) last = *want;
    }
  }
}

// The hash's value is the one the maps were built with: every byte after the last full word as
// the low bytes of one word.
TEST(StringHash, ValueAsDefined) {
  auto defined = [](std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xff51afd7ed558ccdULL;
      h ^= h >> 32;
      p += 8;
      n -= 8;
    }
    uint64_t w = 0;
    for (size_t i = 0; i < n; i++) w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ULL;
    return static_cast<size_t>(h ^ (h >> 29));
  };
  std::string text;
  for (int i = 0; i < 64; i++) text += static_cast<char>(0x80 + i * 37);
  for (size_t from = 0; from < 8; from++) {
    for (size_t n = 0; from + n <= 48; n++) {
      std::string_view s(text.data() + from, n);
      EXPECT_EQ(StringHash{}(s), defined(s)) << from << " " << n;
    }
  }
}

TEST(UnitTable, TextsAndGUIDsCompareAsEquality) {
  std::string a(40, 'x');
  for (size_t n = 0; n <= 40; n++) {
    for (size_t at = 0; at <= n; at++) {
      std::string b(40, 'x');
      if (at < n) b[at] = 'y';
      std::string_view x(a.data(), n), y(b.data(), n);
      EXPECT_EQ(detail::sameText(x, y), x == y) << n << " " << at;
      EXPECT_EQ(detail::sameGUID(x, y), x == y) << n << " " << at;
    }
    if (n < 40) {
      EXPECT_FALSE(
          detail::sameText(std::string_view(a.data(), n), std::string_view(a.data(), n + 1)));
    }
  }
}

TEST(Parser, EveryPrefixNeverCrashes) {
  std::vector<std::string> lines =
      with(start(), {
                        mapChange(0, "1429", "1000", "-1000", "500", "-1500"),
                        summon(100, kFoe2, kFoeImp),
                        spellDamage(1000, kFoe, kAlly, 500, 200),
                        swingDamage(1000, kFoePet, kAlly, 90, -1, Adv{kFoePet.guid, kFoe.guid}),
                        heal(1100, kMe, kAlly, 300, 10),
                        environmental(1200, kAlly, 40),
                        partyKill(1300, kFoe, kAlly),
                        died(1400, kAlly),
                    });
  Parser shared;
  for (const std::string& l : lines) {
    for (size_t n = 0; n <= l.size(); n++) {
      Parser fresh;
      fresh.Feed(std::string_view(l.data(), n));
      // A copy of exactly the prefix, so that reading past its end is caught.
      std::string copy = l.substr(0, n);
      shared.Feed(copy);
      fresh.TakeTally();
    }
  }
  shared.FlushTally();
}

TEST(Assists, TextForm) {
  std::vector<Assist> a{
      {"Player-1-A", "Bob"}, {"Player-1-B", "Bad=Name"}, {"Player-1;C", "X"}, {"Player-1-D", ""}};
  EXPECT_EQ(FormatAssists(a), "Player-1-A=Bob;Player-1-D=");
  EXPECT_EQ(FormatAssists({}), "");
  EXPECT_EQ(ParseAssists("Player-1-A=Bob;Creature-0-1=Wolf;Player-1-D="),
            (std::vector<Assist>{{"Player-1-A", "Bob"}}));
  EXPECT_EQ(ParseAssists(""), std::vector<Assist>{});
  EXPECT_EQ(ParseAssists("Player-1-A=B=c;;Player-2"), (std::vector<Assist>{{"Player-1-A", "B=c"}}));
  std::vector<Assist> round{{"Player-1-A", "Bob"}, {"Player-2-B", "Ann"}};
  EXPECT_EQ(ParseAssists(FormatAssists(round)), round);
}

// The log's start and a map change to the map of `d`, whose corners put the victim of `d` at
// (50, 50).
std::vector<std::string> startInMapOf(const RealLine& d) {
  const double x = *readFloat(d.x), y = *readFloat(d.y);
  auto coord = [](double v) { return fmt::format("{:.2f}", v); };
  std::vector<std::string> lines = start();
  lines.push_back(
      mapChange(0, d.map, coord(x + 500), coord(x - 500), coord(y + 500), coord(y - 500)));
  return lines;
}

// The damage and healing of each row the parser has, by GUID.
std::map<std::string, std::pair<int64_t, int64_t>> flushedAmounts(Parser& p) {
  std::map<std::string, std::pair<int64_t, int64_t>> rows;
  for (const TallyRow& r : p.FlushTally()) rows[r.GUID] = {r.Damage, r.Healing};
  return rows;
}

// The real lines of each layout between players of this log: the parser reads the victim's
// position and map ID from the block's end, a pet's owner from its start and the tally's amounts
// after it. The same line cut short inside its block gives none of that and is reported; the
// death it leads to still goes, by its PARTY_KILL.
TEST(Parser, ReadsEachLayoutOfTheAdvancedBlock) {
  auto at = [](int64_t ms, const std::string& fields) { return stamp(ms) + "  " + fields; };
  const Who healer = ally(1), cutVictim = ally(2);
  for (int width : {19, 18, 17, 16}) {
    const auto [heal, damage] = realLinesOf(width);
    ASSERT_TRUE(heal);
    for (const RealLine* d : damage) {
      SCOPED_TRACE(d->what);
      std::vector<std::string> lines = startInMapOf(*d);
      lines.push_back(at(1000, relabel(*d, kFoe, kMe, kMe.guid)));
      lines.push_back(died(1500, kMe));
      lines.push_back(at(2000, relabel(*d, kFoePet, kAlly, kFoePet.guid, kFoe.guid)));
      lines.push_back(at(2100, relabel(*heal, healer, kAlly, healer.guid)));
      lines.push_back(died(2500, kAlly));
      Parser p;
      std::vector<Death> deaths = feed(p, lines);
      EXPECT_EQ(p.OddBlockWidth(), std::nullopt);
      deaths = withDeaths(
          deaths, feed(p, {at(3000, cutInBlock(*d, relabel(*d, kFoe, cutVictim, cutVictim.guid))),
                           partyKill(3400, kFoe, cutVictim), died(3500, cutVictim)}));
      EXPECT_EQ(p.OddBlockWidth(), 0);

      ASSERT_EQ(deaths.size(), 3u);
      EXPECT_EQ(deaths[0].Victim, kMe.guid);
      EXPECT_EQ(deaths[0].Killer, kFoe.guid);
      EXPECT_TRUE(deaths[0].HasPos);
      EXPECT_EQ(deaths[0].X, 50);
      EXPECT_EQ(deaths[0].Y, 50);
      EXPECT_EQ(deaths[1].Victim, kAlly.guid);
      EXPECT_EQ(deaths[1].Killer, kFoe.guid);  // the pet's owner, named in its block
      EXPECT_EQ(deaths[2].Victim, cutVictim.guid);
      EXPECT_EQ(deaths[2].Killer, kFoe.guid);
      EXPECT_FALSE(deaths[2].HasPos);

      const std::map<std::string, std::pair<int64_t, int64_t>> rows = flushedAmounts(p);
      const int64_t hit = d->amount - std::max<int64_t>(0, d->over);
      const int64_t healed = heal->amount - std::max<int64_t>(0, heal->over);
      EXPECT_EQ(rows, (std::map<std::string, std::pair<int64_t, int64_t>>{
                          {kFoe.guid, {std::min(2 * hit, kTallyRowCap), 0}},
                          {kMe.guid, {0, 0}},
                          {kAlly.guid, {0, 0}},
                          {healer.guid, {0, healed}},
                      }));
    }
  }
}

// No line sets how another is read: a log whose first damage line was cut short in its values
// (its amount, overkill and critical mark still there) reads that line as far as it goes, and
// every whole line after it as it reads alone: the deaths with their killers and positions, and
// the tally of all three hits and the heal. None of it is said to be unreadable.
TEST(Parser, ALineCutInItsValuesFirstLeavesTheLinesAfterIt) {
  auto at = [](int64_t ms, const std::string& fields) { return stamp(ms) + "  " + fields; };
  const Who healer = ally(1), cutVictim = ally(2);
  for (int width : {19, 18, 17, 16}) {
    const auto [heal, damage] = realLinesOf(width);
    ASSERT_TRUE(heal);
    for (const RealLine* d : damage) {
      SCOPED_TRACE(d->what);
      const std::string first = relabel(*d, kFoe, cutVictim, cutVictim.guid);
      const size_t values = fieldCount(first) - d->at - size_t(d->width);
      std::vector<std::string> lines = startInMapOf(*d);
      lines.push_back(at(500, cutFields(first, int(values) - 8)));  // through its critical mark
      lines.push_back(at(1000, relabel(*d, kFoe, kMe, kMe.guid)));
      lines.push_back(died(1500, kMe));
      lines.push_back(at(2000, relabel(*d, kFoePet, kAlly, kFoePet.guid, kFoe.guid)));
      lines.push_back(at(2100, relabel(*heal, healer, kAlly, healer.guid)));
      // A spell's absorb: the absorber's GUID where a block would begin, and no block.
      lines.push_back(line(2200, {"SPELL_ABSORBED",
                                  kFoe.guid,
                                  quoted(kFoe.name),
                                  kFoe.flags,
                                  "0x0",
                                  kAlly.guid,
                                  quoted(kAlly.name),
                                  kAlly.flags,
                                  "0x0",
                                  "12294",
                                  quoted("Mortal Strike"),
                                  "0x1",
                                  healer.guid,
                                  quoted(healer.name),
                                  healer.flags,
                                  "0x0",
                                  "17",
                                  quoted("Power Word: Shield"),
                                  "0x2",
                                  "500",
                                  "800",
                                  "nil"}));
      lines.push_back(died(2500, kAlly));
      lines.push_back(died(2600, cutVictim));
      Parser p;
      const std::vector<Death> deaths = feed(p, lines);
      EXPECT_EQ(p.OddBlockWidth(), std::nullopt);

      ASSERT_EQ(deaths.size(), 3u);
      for (const Death& death : deaths) {
        SCOPED_TRACE(death.Victim);
        EXPECT_EQ(death.Killer, kFoe.guid);
        EXPECT_EQ(death.HasPos, death.Victim != kAlly.guid);  // the pet's block is the pet's
      }
      EXPECT_EQ(deaths[0].Victim, kMe.guid);
      EXPECT_EQ(deaths[1].Victim, kAlly.guid);
      EXPECT_EQ(deaths[2].Victim, cutVictim.guid);
      EXPECT_EQ(deaths[2].X, 50);
      EXPECT_EQ(deaths[2].Y, 50);

      const std::map<std::string, std::pair<int64_t, int64_t>> rows = flushedAmounts(p);
      const int64_t hit = d->amount - std::max<int64_t>(0, d->over);
      const int64_t healed = heal->amount - std::max<int64_t>(0, heal->over);
      EXPECT_EQ(rows, (std::map<std::string, std::pair<int64_t, int64_t>>{
                          {kFoe.guid, {std::min(3 * hit, kTallyRowCap), 0}},
                          {kMe.guid, {0, 0}},
                          {kAlly.guid, {0, 0}},
                          {cutVictim.guid, {0, 0}},
                          {healer.guid, {0, healed}},
                      }));
    }
  }
}

}  // namespace
}  // namespace ostrel::combatlog
