/*
 * Exercises race zones from JSON text to the shared store. Small helpers build a valid two-zone
 * document, and the loading tests change copies of it to provoke one outcome at a time, often
 * comparing the complete error text. Others pin the contents of the built-in file and the world
 * rectangles, and run startRaceZones on real files in the temporary directory. Only
 * SetIndexesPoints writes to the process-wide store, and it empties it again before it ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/stats/stats.h"
#include "internal/stats/tables.h"

namespace ostrel::stats {
namespace {

using Doc = nlohmann::ordered_json;
using ::testing::HasSubstr;

// A point that passes all the range checks. x is a fraction and y an integer, so both kinds of
// JSON number go through the reader.
Doc point(const std::string& id, double w = 1.0) {
  return Doc{{"id", id}, {"name", "Place " + id}, {"x", 40.5}, {"y", 60}, {"r", 40}, {"weight", w}};
}

// A complete zone whose second point weighs 1.2 against 1 for the others, so that one alone earns
// the bonus. key is used as the prefix of the point IDs: "hb" gives hb-r1 to hb-r3. The loader
// ignores the key and war members.
Doc zone(const std::string& name, int uiMap, const std::string& key) {
  Doc z;
  z["key"] = key;
  z["name"] = name;
  z["uiMap"] = uiMap;
  z["race"]["points"] =
      Doc::array({point(key + "-r1"), point(key + "-r2", 1.2), point(key + "-r3")});
  z["war"] = nullptr;
  return z;
}

// Two good zones; each case breaks one thing.
Doc fixture() {
  Doc d;
  d["about"] = "test";
  // The document key, hillsbradfoothills, differs from the "hb" in the point IDs, and error texts
  // use the document key. Insertion order is kept, so wetlands is read second and is the zone
  // blamed for a duplicate.
  d["zones"]["hillsbradfoothills"] = zone("Hillsbrad Foothills", 1424, "hb");
  d["zones"]["wetlands"] = zone("Wetlands", 1437, "wetlands");
  return d;
}

// Returns a reference into the document, so that a case can edit a point in place. i counts from
// 0, while the loader's messages count from 1.
Doc& pt(Doc& d, const char* zoneKey, size_t i) { return d["zones"][zoneKey]["race"]["points"][i]; }

TEST(RaceZones, FixtureLoads) {
  auto r = LoadRaceZones(fixture().dump());
  ASSERT_TRUE(r) << r.error().Text();
  // Must hold before the zones are indexed below.
  ASSERT_EQ(r->Zones.size(), 2u);
  EXPECT_EQ(r->Zones[0].Zone, "Hillsbrad Foothills");
  EXPECT_EQ(r->Zones[1].Zone, "Wetlands");
  EXPECT_TRUE(r->LeftOut.empty());
  // Points keep the order they have in the file; only the zones are sorted.
  const RacePoint& p = r->Zones[0].Points[0];
  EXPECT_EQ(p.ID, "hb-r1");
  EXPECT_EQ(p.Name, "Place hb-r1");
  EXPECT_EQ(p.X, 40.5);
  EXPECT_EQ(p.Y, 60);
  EXPECT_EQ(p.Radius, 40);
}

TEST(RaceZones, SingleFaults) {
  // what labels a failing case, and mend makes the single change to a fresh fixture.
  struct Case {
    std::string what;
    std::function<void(Doc&)> mend;
    std::string want;  // the error's text
  };
  // Points are numbered from 1 in the messages, so index 1 appears as "race point 2". Radius and
  // weight are tried just past their limits, such as 9.5 against a lowest of 10, but x is tried at
  // exactly 0 and 100, because those ends are themselves refused. The -1e-7 case also pins how a
  // tiny number is written.
  const Case cases[] = {
      {"two points", [](Doc& d) { d["zones"]["wetlands"]["race"]["points"].erase(2); },
       "wetlands: 2 race points, want 3"},
      {"four points",
       [](Doc& d) { d["zones"]["wetlands"]["race"]["points"].push_back(point("wetlands-r4")); },
       "wetlands: 4 race points, want 3"},
      {"name twice", [](Doc& d) { d["zones"]["wetlands"]["name"] = "Hillsbrad Foothills"; },
       "wetlands: Hillsbrad Foothills twice"},
      {"underscore", [](Doc& d) { pt(d, "wetlands", 1)["id"] = "wet_lands"; },
       "wetlands: race point 2 has no id, or a bad one (\"wet_lands\")"},
      {"leading hyphen", [](Doc& d) { pt(d, "wetlands", 0)["id"] = "-wet"; },
       "wetlands: race point 1 has no id, or a bad one (\"-wet\")"},
      {"double hyphen", [](Doc& d) { pt(d, "wetlands", 0)["id"] = "wet--r1"; },
       "wetlands: race point 1 has no id, or a bad one (\"wet--r1\")"},
      {"trailing hyphen", [](Doc& d) { pt(d, "wetlands", 0)["id"] = "wet-"; },
       "wetlands: race point 1 has no id, or a bad one (\"wet-\")"},
      {"upper case", [](Doc& d) { pt(d, "wetlands", 0)["id"] = "Wet-r1"; },
       "wetlands: race point 1 has no id, or a bad one (\"Wet-r1\")"},
      {"33 characters", [](Doc& d) { pt(d, "wetlands", 2)["id"] = std::string(33, 'a'); },
       "wetlands: race point 3 has no id, or a bad one (\"" + std::string(33, 'a') + "\")"},
      {"no id", [](Doc& d) { pt(d, "wetlands", 2).erase("id"); },
       "wetlands: race point 3 has no id, or a bad one (\"\")"},
      {"id with a line break", [](Doc& d) { pt(d, "wetlands", 2)["id"] = "wet\n"; },
       "wetlands: race point 3 has no id, or a bad one (\"wet\\n\")"},
      {"r 9.5", [](Doc& d) { pt(d, "wetlands", 0)["r"] = 9.5; },
       "wetlands: race point 1 (\"Place wetlands-r1\" at 40.5,60, r 9.5, weight 1) out of bounds"},
      {"r 100.5", [](Doc& d) { pt(d, "wetlands", 0)["r"] = 100.5; },
       "wetlands: race point 1 (\"Place wetlands-r1\" at 40.5,60, r 100.5, weight 1) out of "
       "bounds"},
      {"weight 0", [](Doc& d) { pt(d, "wetlands", 1)["weight"] = 0; },
       "wetlands: race point 2 (\"Place wetlands-r2\" at 40.5,60, r 40, weight 0) out of bounds"},
      {"weight 2.5", [](Doc& d) { pt(d, "wetlands", 1)["weight"] = 2.5; },
       "wetlands: race point 2 (\"Place wetlands-r2\" at 40.5,60, r 40, weight 2.5) out of bounds"},
      {"x 100", [](Doc& d) { pt(d, "wetlands", 2)["x"] = 100; },
       "wetlands: race point 3 (\"Place wetlands-r3\" at 100,60, r 40, weight 1) out of bounds"},
      {"x 0", [](Doc& d) { pt(d, "wetlands", 2)["x"] = 0; },
       "wetlands: race point 3 (\"Place wetlands-r3\" at 0,60, r 40, weight 1) out of bounds"},
      {"y negative", [](Doc& d) { pt(d, "wetlands", 2)["y"] = -1e-7; },
       "wetlands: race point 3 (\"Place wetlands-r3\" at 40.5,-1e-07, r 40, weight 1) out of "
       "bounds"},
      {"no name", [](Doc& d) { pt(d, "wetlands", 2)["name"] = ""; },
       "wetlands: race point 3 (\"\" at 40.5,60, r 40, weight 1) out of bounds"},
      {"point id twice in one zone", [](Doc& d) { pt(d, "wetlands", 2)["id"] = "wetlands-r1"; },
       "wetlands: point id wetlands-r1 twice"},
      {"point id twice across zones", [](Doc& d) { pt(d, "wetlands", 1)["id"] = "hb-r3"; },
       "wetlands: point id hb-r3 twice"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one change can't carry over into the next.
    Doc d = fixture();
    c.mend(d);
    auto r = LoadRaceZones(d.dump());
    // Reading the error below needs a failed result, so a case that loads ends the test here.
    ASSERT_FALSE(r) << c.what;
    // Compares the entire text, which also proves that the expected check failed and not an
    // earlier one.
    EXPECT_EQ(r.error().Text(), c.want) << c.what;
  }
}

TEST(RaceZones, EdgesThatPass) {
  // The allowed ends of the ranges, next to the refused values in SingleFaults: radius 10 and 100
  // against 9.5 and 100.5, weight 2 against 2.5, and an ID of 32 characters against 33.
  Doc d = fixture();
  pt(d, "wetlands", 0)["r"] = 10;
  pt(d, "wetlands", 1)["weight"] = 2;
  pt(d, "wetlands", 2)["r"] = 100;
  pt(d, "wetlands", 2)["id"] = std::string(32, 'a');
  auto r = LoadRaceZones(d.dump());
  ASSERT_TRUE(r) << r.error().Text();
}

TEST(RaceZones, SkippedAndLeftOutZones) {
  Doc d = fixture();
  // Four zones have nothing to race for: race missing, race null, an empty list of points and the
  // zone itself null. All are skipped without being listed as left out.
  d["zones"]["norace"] = zone("No Race", 1420, "norace");
  d["zones"]["norace"].erase("race");
  d["zones"]["nullrace"] = zone("Null Race", 1420, "nullrace");
  d["zones"]["nullrace"]["race"] = nullptr;
  d["zones"]["nopoints"] = zone("No Points", 1420, "nopoints");
  d["zones"]["nopoints"]["race"]["points"] = Doc::array();
  d["zones"]["nullzone"] = nullptr;
  // Map 2521 has no world rectangle, so this zone is listed by name. The next one has a known map
  // but an empty name, so it is listed by its document key.
  d["zones"]["zephrasisle"] = zone("Zephras Isle", 2521, "zephrasisle");
  d["zones"]["unnamed"] = zone("", 1420, "unnamed");
  // A zone left out is not checked further: two points and no world rectangle.
  d["zones"]["brokenleftout"] = zone("Broken", 9999, "broken");
  d["zones"]["brokenleftout"]["race"]["points"].erase(0);
  auto r = LoadRaceZones(d.dump());
  ASSERT_TRUE(r) << r.error().Text();
  // Just the fixture's two zones remain.
  EXPECT_EQ(r->Zones.size(), 2u);
  // Sorted by byte value, so capitals come before lower-case letters and "unnamed" follows
  // "Zephras Isle".
  EXPECT_EQ(r->LeftOut, (std::vector<std::string>{"Broken", "Zephras Isle", "unnamed"}));
}

TEST(RaceZones, KeysMatchWithoutLetterCase) {
  Doc d;
  Doc z;
  // The spellings vary from member to member, down to the single-letter ones, to show that the
  // match ignores case at each level of the document.
  z["NAME"] = "Wetlands";
  z["UiMap"] = 1437;
  z["Race"]["Points"] = Doc::array();
  for (int i = 1; i <= 3; i++)
    z["Race"]["Points"].push_back(Doc{{"ID", "w-r" + std::to_string(i)},
                                      {"Name", "P"},
                                      {"X", 1},
                                      {"Y", 2},
                                      {"R", 50},
                                      {"WEIGHT", 1},
                                      {"extra", true}});
  d["Zones"]["wetlands"] = z;
  // An unknown member may hold a value of whatever type, here a list, because it is never looked
  // at.
  d["unknown"] = {1, 2, 3};
  auto r = LoadRaceZones(d.dump());
  ASSERT_TRUE(r) << r.error().Text();
  // Guards the indexing below. An unmatched "Points" or "Race" would read as absent, and the zone
  // would be skipped without an error.
  ASSERT_EQ(r->Zones.size(), 1u);
  EXPECT_EQ(r->Zones[0].Points[2].ID, "w-r3");
  EXPECT_EQ(r->Zones[0].Points[2].Radius, 50);
}

TEST(RaceZones, ShapeErrors) {
  // In order: two texts that don't parse, two containers of the wrong type, three values unfit for
  // an int, a name that isn't a string, points that aren't a list, a coordinate given as text, a
  // number too large for a double and a byte that isn't valid UTF-8. Several of these zones have
  // no points and would otherwise be skipped, but their fields are read first.
  const std::string cases[] = {
      "",
      "{",
      "[]",
      "{\"zones\": []}",
      "{\"zones\": {\"a\": {\"uiMap\": \"1437\"}}}",
      "{\"zones\": {\"a\": {\"uiMap\": 1437.5}}}",
      "{\"zones\": {\"a\": {\"uiMap\": 99999999999}}}",
      "{\"zones\": {\"a\": {\"name\": 7}}}",
      "{\"zones\": {\"a\": {\"race\": {\"points\": {}}}}}",
      "{\"zones\": {\"a\": {\"race\": {\"points\": [{\"x\": \"1\"}]}}}}",
      "{\"zones\": {\"a\": {\"race\": {\"points\": [{\"x\": 1e400}]}}}}",
      "{\"zones\": {\"a\": {\"name\": \"\xff\"}}}",
  };
  for (const std::string& c : cases) {
    auto r = LoadRaceZones(c);
    ASSERT_FALSE(r) << c;
    // The prefix shows that the failure came from parsing or from a field reader, before the
    // loader's own checks on counts and ranges.
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith("json: ")) << c;
  }
  // Nulls read as absent values.
  auto r = LoadRaceZones("{\"zones\": {\"a\": {\"name\": null, \"uiMap\": null, \"race\": null}}}");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Zones.empty());
  // The same rule holds at the top level: a bare null is an empty document.
  EXPECT_TRUE(LoadRaceZones("null").has_value());
}

TEST(RaceZones, BuiltInFile) {
  auto r = LoadRaceZones(BuiltInZonesFile());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Zones.size(), 37u);
  EXPECT_TRUE(r->LeftOut.empty());
  EXPECT_TRUE(std::is_sorted(r->Zones.begin(), r->Zones.end(),
                             [](const RaceZone& a, const RaceZone& b) { return a.Zone < b.Zone; }));
  // Listed by map ID for reading; the map itself orders by name, so the order of these rows has no
  // effect.
  std::map<std::string, int> want = {
      {"The Barrens", 1413},
      {"Alterac Mountains", 1416},
      {"Arathi Highlands", 1417},
      {"Badlands", 1418},
      {"Blasted Lands", 1419},
      {"Silverpine Forest", 1421},
      {"Western Plaguelands", 1422},
      {"Eastern Plaguelands", 1423},
      {"Hillsbrad Foothills", 1424},
      {"The Hinterlands", 1425},
      {"Searing Gorge", 1427},
      {"Burning Steppes", 1428},
      {"Deadwind Pass", 1430},
      {"Duskwood", 1431},
      {"Loch Modan", 1432},
      {"Redridge Mountains", 1433},
      {"Stranglethorn Vale", 1434},
      {"Swamp of Sorrows", 1435},
      {"Westfall", 1436},
      {"Wetlands", 1437},
      {"Darkshore", 1439},
      {"Ashenvale", 1440},
      {"Thousand Needles", 1441},
      {"Stonetalon Mountains", 1442},
      {"Desolace", 1443},
      {"Feralas", 1444},
      {"Dustwallow Marsh", 1445},
      {"Tanaris", 1446},
      {"Azshara", 1447},
      {"Felwood", 1448},
      {"Un'Goro Crater", 1449},
      {"Moonglade", 1450},
      {"Silithus", 1451},
      {"Winterspring", 1452},
      {"Mount Hyjal", 2482},
      {"Riverglades", 2548},
      {"Shen'dralas", 2652},
  };
  // Collected by name and compared whole at the end, so a missing zone, an extra one or a wrong
  // map ID is caught.
  std::map<std::string, int> got;
  for (const RaceZone& z : r->Zones) {
    got[z.Zone] = z.MapID;
    // Needed before the fixed indexes 0 to 2 are read below.
    ASSERT_EQ(z.Points.size(), 3u);
    for (const RacePoint& p : z.Points) {
      // The exact comparison holds because the file's 1.2 and this literal become the same double.
      // It also rules out a zone in which all three points weigh 1.2: the lowest weight would then
      // be 1.2 and none would get the bonus.
      EXPECT_EQ(p.Bonus, p.Weight == 1.2) << p.ID;
      EXPECT_TRUE(p.Weight == 1.0 || p.Weight == 1.2) << p.ID;
      EXPECT_TRUE(p.Radius == 40 || p.Radius == 50) << p.ID;
      EXPECT_TRUE(worldRects().contains(z.MapID));
    }
    // The suffixes pin the order of the points within each zone.
    EXPECT_THAT(z.Points[0].ID, ::testing::EndsWith("-r1"));
    EXPECT_THAT(z.Points[1].ID, ::testing::EndsWith("-r2"));
    EXPECT_THAT(z.Points[2].ID, ::testing::EndsWith("-r3"));
  }
  EXPECT_EQ(got, want);
  // Searched by name, so that adding a zone earlier in the order doesn't break the check. The
  // point IDs start with "hb" and not with a slug of the zone's name.
  auto hb = std::find_if(r->Zones.begin(), r->Zones.end(),
                         [](const RaceZone& z) { return z.Zone == "Hillsbrad Foothills"; });
  EXPECT_EQ(hb->Points[0].ID, "hb-r1");
}

TEST(RaceZones, BuiltInFileShape) {
  // Parsed directly, because the members checked here, such as continent, war and raceOnly, are
  // ones LoadRaceZones doesn't read.
  auto d = Doc::parse(BuiltInZonesFile());
  ASSERT_EQ(d["zones"].size(), 37u);
  int eastern = 0, kalimdor = 0, wars = 0;
  for (auto& [key, z] : d["zones"].items()) {
    if (z["continent"] == "Eastern Kingdoms") eastern++;
    if (z["continent"] == "Kalimdor") kalimdor++;
    // A zone without a war must be marked raceOnly. Indexing a non-const document adds a missing
    // member as null, so an absent war counts as null, and an absent raceOnly fails the
    // comparison.
    if (!z["war"].is_null())
      wars++;
    else
      EXPECT_EQ(z["raceOnly"], true) << key;
  }
  // The continents add up to the total, 20 + 17 = 37, so no zone has another value there. With 35
  // wars, two zones are left without one: the two named below.
  EXPECT_EQ(eastern, 20);
  EXPECT_EQ(kalimdor, 17);
  EXPECT_EQ(wars, 35);
  EXPECT_TRUE(d["zones"]["deadwindpass"]["war"].is_null());
  EXPECT_TRUE(d["zones"]["moonglade"]["war"].is_null());
  EXPECT_EQ(d["zones"]["arathihighlands"]["key"], "ah");
  EXPECT_EQ(d["zones"]["ashenvale"]["key"], "av");
  EXPECT_EQ(d["zones"]["ungorocrater"]["key"], "ungorocrater");
  EXPECT_EQ(d["units"]["xy"], "zone map 0-100");
}

TEST(WorldRects, Rows) {
  const auto& w = worldRects();
  // The range 1411 to 1458 holds 48 IDs and the three extra ones make 51, so together with the
  // checks below this proves there are no others.
  EXPECT_EQ(w.size(), 51u);
  for (int id = 1411; id <= 1458; id++) EXPECT_TRUE(w.contains(id)) << id;
  for (int id : {2482, 2548, 2652}) EXPECT_TRUE(w.contains(id)) << id;
  // The left-out tests use this ID as a map without a rectangle, so they depend on its absence.
  EXPECT_FALSE(w.contains(2521));
  // Durotar has bounds of its own, while 1414 and 1415 carry those of their whole continents. The
  // values are stored and compared as the same literals, so exact equality holds.
  const worldRect d = w.at(1411);
  EXPECT_EQ(d.Continent, 1);
  EXPECT_EQ(d.MinX, -1716.67);
  EXPECT_EQ(d.MinY, -7250.0);
  EXPECT_EQ(d.MaxX, 1808.33);
  EXPECT_EQ(d.MaxY, -1962.5);
  const worldRect k = w.at(1414);
  EXPECT_EQ(k.Continent, 1);
  EXPECT_EQ(k.MinX, -11733.3);
  EXPECT_EQ(k.MinY, -19733.21);
  EXPECT_EQ(k.MaxX, 12799.9);
  EXPECT_EQ(k.MaxY, 17066.6);
  const worldRect e = w.at(1415);
  EXPECT_EQ(e.Continent, 0);
  EXPECT_EQ(e.MinX, -16000.0);
  EXPECT_EQ(e.MinY, -19199.9);
  EXPECT_EQ(e.MaxX, 7466.6);
  EXPECT_EQ(e.MaxY, 16000.0);
}

TEST(RaceZones, StartFromEnvironmentValue) {
  // Unset or empty: the built-in file.
  for (const char* env : {static_cast<const char*>(nullptr), ""}) {
    auto s = startRaceZones(env);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->source, "data/racezones.json");
    EXPECT_EQ(s->load.Zones.size(), 37u);
    // Nothing left out means no line at all.
    EXPECT_EQ(leftOutLine(*s), "");
  }
  // A missing file.
  {
    auto s = startRaceZones("/nonexistent/zones.json");
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), ::testing::StartsWith("stats: OSTREL_RACE_ZONES: "));
    EXPECT_THAT(s.error().Text(), HasSubstr("/nonexistent/zones.json"));
    // The cause can still be recognised after the error has been wrapped with the variable's name.
    EXPECT_TRUE(base::Is(s.error(), base::ErrNotExist));
  }
  const std::string dir = ::testing::TempDir();
  // A broken file.
  {
    // The read succeeds and the contents fail, so the message starts with the file's path and not
    // with the variable's name.
    Doc d = fixture();
    d["zones"]["wetlands"]["race"]["points"].erase(2);
    const std::string path = base::JoinPath(dir, "broken-zones.json");
    ASSERT_TRUE(base::WriteFileAtomic(path, d.dump(), {.sync = false}));
    auto s = startRaceZones(path.c_str());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "stats: " + path + ": wetlands: 2 race points, want 3");
  }
  // A file with zones the server cannot place.
  {
    Doc d = fixture();
    // Neither 2521 nor 7 has a world rectangle. The load still succeeds, since a left-out zone is
    // not an error, and the two names come out sorted although they are added the other way round.
    d["zones"]["zephrasisle"] = zone("Zephras Isle", 2521, "zephrasisle");
    d["zones"]["nowhere"] = zone("Nowhere", 7, "nowhere");
    const std::string path = base::JoinPath(dir, "leftout-zones.json");
    ASSERT_TRUE(base::WriteFileAtomic(path, d.dump(), {.sync = false}));
    auto s = startRaceZones(path.c_str());
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->source, path);
    EXPECT_EQ(leftOutLine(*s), "stats: " + path +
                                   ": no race in Nowhere, Zephras Isle: the server doesn't know "
                                   "the size of their maps");
  }
}

TEST(RaceZones, SetIndexesPoints) {
  auto r = LoadRaceZones(fixture().dump());
  ASSERT_TRUE(r);
  // Passed by value, so r keeps its own zones.
  SetRaceZones(r->Zones);
  EXPECT_EQ(RaceZones().size(), 2u);
  // Looks up a middle point, to show that the index covers more than the first one, and gets back
  // the zone around it.
  auto z = RaceZoneOfPoint("wetlands-r2");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->Zone, "Wetlands");
  EXPECT_FALSE(RaceZoneOfPoint("nope").has_value());
  // Puts the store back to empty for tests that run later in the same process. It also shows that
  // the index is replaced and not merged, as a point known a moment ago is no longer found.
  SetRaceZones({});
  EXPECT_TRUE(RaceZones().empty());
  EXPECT_FALSE(RaceZoneOfPoint("wetlands-r2").has_value());
}

}  // namespace
}  // namespace ostrel::stats
