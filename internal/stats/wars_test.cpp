/*
 * Tests that war layouts load from zone JSON and that one layout flattens into a list of points.
 * The built-in data is loaded first and checked for its shape, then two of its zones are flattened
 * to pin the order and number of points. A small inline document covers entries that the loader
 * drops or adapts, and input that it rejects. The last test reads the shared layouts and the
 * indexes by zone name and by point ID.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/stats/stats.h"
#include "internal/stats/tables.h"

namespace ostrel::stats {
namespace {

TEST(WarLayouts, BuiltInFile) {
  auto r = LoadWarLayouts(BuiltInZonesFile());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->size(), 35u);
  for (const char* k : {"hb", "ah", "av", "thebarrens", "stonetalonmountains", "ungorocrater"})
    EXPECT_TRUE(r->contains(k)) << k;
  // "hillsbradfoothills" is absent because that zone is stored under its short key "hb".
  for (const char* k : {"deadwindpass", "moonglade", "hillsbradfoothills"})
    EXPECT_FALSE(r->contains(k)) << k;
  for (const auto& [key, l] : *r) {
    EXPECT_EQ(l.Key, key);
    // A fatal check, because the lines below index Lanes[0] to Lanes[2] and would read past the
    // end of a shorter vector.
    ASSERT_EQ(l.Lanes.size(), 3u) << key;
    EXPECT_EQ(l.Lanes[0].ID, "top");
    EXPECT_EQ(l.Lanes[1].ID, "mid");
    EXPECT_EQ(l.Lanes[2].ID, "bot");
    for (const WarLane& lane : l.Lanes) {
      ASSERT_EQ(lane.Points.size(), 4u);
      // Points run from the Horde end of a lane to the Alliance end, and are compared by position,
      // so their order in the data matters.
      const std::pair<const char*, const char*> order[] = {{"inhibitor", "horde"},
                                                           {"tower", "horde"},
                                                           {"tower", "alliance"},
                                                           {"inhibitor", "alliance"}};
      for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(lane.Points[i].Role, order[i].first);
        EXPECT_EQ(lane.Points[i].Side, order[i].second);
      }
    }
    EXPECT_EQ(l.Alliance.Rally != nullptr, key == "stonetalonmountains") << key;
    EXPECT_FALSE(l.Horde.Rally) << key;
  }
  const WarLayout& hb = r->at("hb");
  EXPECT_EQ(hb.Zone, "Hillsbrad Foothills");
  EXPECT_EQ(hb.Horde.Name, "Tarren Mill");
  EXPECT_EQ(hb.Alliance.Name, "Southshore");
  EXPECT_EQ(hb.Lanes[0].Points[0].ID, "hb-top-h-inhibitor");
}

TEST(WarLayouts, PointsOfHillsbradAndStonetalon) {
  auto r = LoadWarLayouts(BuiltInZonesFile());
  ASSERT_TRUE(r);
  auto hb = warPointsOf(r->at("hb"));
  // 14 is two bases plus three lanes of four points. The bases come first, Horde before Alliance,
  // so index 2 opens the top lane and index 13 closes the bottom one.
  ASSERT_EQ(hb.size(), 14u);
  EXPECT_EQ(hb[0].id, "hb-base-h");
  EXPECT_EQ(hb[0].role, "keep");
  EXPECT_EQ(hb[0].side, "Horde");
  EXPECT_EQ(hb[0].lane, "");
  EXPECT_EQ(hb[1].id, "hb-base-a");
  EXPECT_EQ(hb[1].role, "keep");
  EXPECT_EQ(hb[1].side, "Alliance");
  EXPECT_EQ(hb[2].id, "hb-top-h-inhibitor");
  EXPECT_EQ(hb[2].lane, "top");
  EXPECT_EQ(hb[2].side, "Horde");
  EXPECT_EQ(hb[13].id, "hb-bot-a-inhibitor");
  EXPECT_EQ(hb[13].side, "Alliance");
  EXPECT_EQ(hb[0].x, r->at("hb").Horde.X);

  auto st = warPointsOf(r->at("stonetalonmountains"));
  // The Alliance rally point adds a fifteenth entry, placed after both bases and before the lanes.
  ASSERT_EQ(st.size(), 15u);
  EXPECT_EQ(st[1].id, "stonetalonmountains-base-a");
  EXPECT_EQ(st[2].id, "stonetalonmountains-rally-a");
  EXPECT_EQ(st[2].role, "rally");
  EXPECT_EQ(st[2].side, "");
  EXPECT_EQ(st[2].lane, "");
  EXPECT_EQ(r->at("stonetalonmountains").Alliance.Rally->Role, "rally");
  EXPECT_EQ(r->at("stonetalonmountains").Alliance.Rally->Side, "");
}

TEST(WarLayouts, FromAFixture) {
  // The result is keyed by "key", not by the outer name. Of the four zones only "a" loads: the
  // others have an empty key, a null war or are null themselves. "ALLIANCE" shows that the side
  // names match in any letter case.
  const std::string doc = R"({"zones": {
    "a": {"key": "aa", "name": "Zone A", "war": {
      "bases": {"horde": {"id": "x", "name": "H", "x": 10, "y": 20, "r": 60,
                          "arrive": {"name": "road", "x": 11, "y": 21},
                          "rally": {"id": "", "name": "Nameless", "x": 1, "y": 2}},
                "ALLIANCE": {"name": "A", "x": 80, "y": 90}},
      "lanes": [{"id": "mid", "points": [
        {"id": "aa-1", "name": "One", "x": 1, "y": 1, "role": "tower", "side": "horde"},
        {"id": "aa-w", "name": "Bend", "x": 2, "y": 2, "role": "waypoint", "side": "horde"},
        {"id": "aa-2", "name": "Two", "x": 3, "y": 3, "role": "inhibitor", "side": "neutral"}]}]}},
    "b": {"key": "", "name": "No key", "war": {}},
    "c": {"key": "cc", "name": "No war", "war": null},
    "d": null}})";
  auto r = LoadWarLayouts(doc);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  const WarLayout& l = r->at("aa");
  EXPECT_EQ(l.Zone, "Zone A");
  EXPECT_EQ(l.Horde.Name, "H");
  // AX and AY come from the "arrive" object; the Alliance base has none, so its AX stays 0.
  EXPECT_EQ(l.Horde.AX, 11);
  EXPECT_EQ(l.Horde.AY, 21);
  ASSERT_TRUE(l.Horde.Rally);
  EXPECT_EQ(l.Horde.Rally->Name, "Nameless");
  EXPECT_EQ(l.Alliance.Name, "A");
  EXPECT_EQ(l.Alliance.AX, 0);
  ASSERT_EQ(l.Lanes.size(), 1u);
  EXPECT_EQ(l.Lanes[0].Points.size(), 3u);

  auto caps = Captures(l.Lanes[0]);
  // Captures leaves out the waypoint, which the lane itself still holds as its third point.
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].ID, "aa-1");
  EXPECT_EQ(caps[1].ID, "aa-2");

  // A rally point without an ID adds nothing; an unknown side becomes "".
  auto pts = warPointsOf(l);
  ASSERT_EQ(pts.size(), 4u);
  // The base's own "id" of "x" is not used: the point ID is built from the layout key.
  EXPECT_EQ(pts[0].id, "aa-base-h");
  EXPECT_EQ(pts[1].id, "aa-base-a");
  EXPECT_EQ(pts[2].id, "aa-1");
  EXPECT_EQ(pts[2].side, "Horde");
  EXPECT_EQ(pts[3].id, "aa-2");
  EXPECT_EQ(pts[3].side, "");

  // Lanes given as an object instead of an array fail the whole load, as does JSON that is cut
  // short.
  EXPECT_FALSE(LoadWarLayouts(R"({"zones": {"a": {"key": "aa", "war": {"lanes": {}}}}})"));
  EXPECT_FALSE(LoadWarLayouts("{"));
}

TEST(WarLayouts, OnceOnlyLoaders) {
  const auto& a = WarLayouts();
  const auto& b = WarLayouts();
  ASSERT_TRUE(a) << a.error().Text();
  // Equal addresses show that both calls return one shared object.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a->size(), 35u);
  const auto& idx = WarIndexes();
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->ByZone.size(), 35u);
  EXPECT_EQ(idx->ByZone.at("Hillsbrad Foothills").Key, "hb");
  EXPECT_EQ(idx->PointZone.at("hb-base-h"), "Hillsbrad Foothills");
  EXPECT_EQ(idx->PointZone.at("stonetalonmountains-rally-a"), "Stonetalon Mountains");
  // 35 zones of 14 points plus Stonetalon's rally point make 491. The sum also shows that no point
  // ID occurs in two zones, since a repeated key would make the map smaller.
  EXPECT_EQ(idx->PointZone.size(), 35u * 14u + 1u);
}

}  // namespace
}  // namespace ostrel::stats
