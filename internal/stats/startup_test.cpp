/*
 * Checks the switches, the start-up sequence and the time zone by running the real functions
 * against changed environment variables. Each test that touches the environment does so through an
 * Env, whose destructor puts the old values back even when an ASSERT leaves the test early. Init
 * runs many times in this one process, so what it stores carries over from one test to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/stats/stats.h"
#include "internal/stats/tables.h"

namespace ostrel::stats {
namespace {

// Sets (or unsets) environment variables for one test and restores them afterwards.
class Env {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    // Only the first Set of a name saves the old value. Later calls for the same name would
    // otherwise save the test's own value and restore that.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // The text is copied at once, because the setenv or unsetenv below may invalidate the
      // pointer from getenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // An empty optional means the variable was not set, which is kept apart from one set to "".
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SwitchOn, Values) {
  Env env;
  // Only the exact text "0" turns a switch off. The " 0", "0 " and "00" rows show that the value
  // is neither trimmed nor read as a number.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true},      {"0", false},  {" 0", true}, {"00", true},
      {"0 ", true},         {"false", true}, {"off", true}, {"1", true},  {"no", true},
  };
  for (const auto& [value, want] : cases) {
    env.Set("OSTREL_TEST_SWITCH", value);
    EXPECT_EQ(SwitchOn("OSTREL_TEST_SWITCH"), want) << (value ? *value : "(unset)");
  }
}

// One row of inputs and expected getters; an empty optional leaves that variable unset.
struct Switches {
  std::optional<std::string> races, wars, rosters;
  bool wantRaces, wantWars, wantRosters;
};

TEST(Init, Switches) {
  const Switches cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true, true, true},
      {"0", std::nullopt, std::nullopt, false, true, true},
      {std::nullopt, "0", std::nullopt, true, false, true},
      {std::nullopt, "0", "0", true, false, false},
      {std::nullopt, std::nullopt, "0", true, true, true},  // rosters follow wars when on
      {"false", "off", " 0", true, true, true},
  };
  auto log = base::Logger::Discard();
  for (const Switches& c : cases) {
    // A new Env for each row restores the variables before the next row starts.
    Env env;
    // Cleared so that a zones file named in the caller's environment cannot make Init fail here.
    env.Set("OSTREL_RACE_ZONES", std::nullopt);
    env.Set("OSTREL_RACES", c.races);
    env.Set("OSTREL_WARS", c.wars);
    env.Set("OSTREL_GUILD_ROSTERS", c.rosters);
    ASSERT_TRUE(Init(*log));
    EXPECT_EQ(RacesOn(), c.wantRaces);
    EXPECT_EQ(WarsOn(), c.wantWars);
    EXPECT_EQ(GuildRostersOn(), c.wantRosters);
  }
}

TEST(Init, BuiltInZonesLoadSilently) {
  Env env;
  env.Set("OSTREL_RACE_ZONES", std::nullopt);
  auto sink = std::make_shared<base::CaptureSink>();
  base::Logger log(sink);
  ASSERT_TRUE(Init(log));
  EXPECT_TRUE(sink->Lines().empty());
  EXPECT_EQ(RaceZones().size(), 37u);
  // Asserted first because the next line dereferences the optional.
  ASSERT_TRUE(RaceZoneOfPoint("hb-r2").has_value());
  EXPECT_EQ(RaceZoneOfPoint("hb-r2")->Zone, "Hillsbrad Foothills");
  EXPECT_EQ(newYorkID(), "America/New_York");
  EXPECT_EQ(capitalFactions().size(), 6u);
  EXPECT_EQ(capitalFactions().at("Thunder Bluff"), "Horde");
  EXPECT_EQ(capitalFactions().at("Darnassus"), "Alliance");
  EXPECT_EQ(placeNames().at("Tirisfal Glades").at("Undercity"), "Ruins of Lordaeron");
  EXPECT_EQ(ruinsKeys(), (std::set<std::string>{"ruinsoflordaeron"}));
  // Ties two tables together: the ruins key must also be a key of instanceZones.
  EXPECT_TRUE(instanceZones().contains(*ruinsKeys().begin()));

  // An empty value counts as unset.
  env.Set("OSTREL_RACE_ZONES", "");
  ASSERT_TRUE(Init(log));
  EXPECT_EQ(RaceZones().size(), 37u);
}

TEST(Init, ZonesFileFromTheEnvironment) {
  Env env;
  auto sink = std::make_shared<base::CaptureSink>();
  base::Logger log(sink);

  env.Set("OSTREL_RACE_ZONES", "/nonexistent/racezones.json");
  auto r = Init(log);
  ASSERT_FALSE(r);
  EXPECT_THAT(
      r.error().Text(),
      ::testing::StartsWith("stats: OSTREL_RACE_ZONES: opening /nonexistent/racezones.json"));

  const std::string path = base::JoinPath(::testing::TempDir(), "init-zones.json");
  // Wetlands is a full race zone with three points. Zephras Isle has a single point, yet the load
  // is expected to leave it out and report it, not fail.
  const std::string zones = R"({"zones": {
    "wetlands": {"name": "Wetlands", "uiMap": 1437, "race": {"points": [
      {"id": "w-r1", "name": "A", "x": 10, "y": 10, "r": 40, "weight": 1},
      {"id": "w-r2", "name": "B", "x": 20, "y": 20, "r": 40, "weight": 1.2},
      {"id": "w-r3", "name": "C", "x": 30, "y": 30, "r": 40, "weight": 1}]}},
    "zephras": {"name": "Zephras Isle", "uiMap": 2521, "race": {"points": [
      {"id": "z-r1", "name": "A", "x": 10, "y": 10, "r": 40, "weight": 1}]}}}})";
  ASSERT_TRUE(base::WriteFileAtomic(path, zones, {.sync = false}));
  env.Set("OSTREL_RACE_ZONES", path);
  ASSERT_TRUE(Init(log));
  // The sink also covers the failed Init above, so a count of one shows that the failure logged
  // nothing.
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_TRUE(
      sink->Has({"stats: " + path +
                 ": no race in Zephras Isle: the server doesn't know the size of their maps"}))
      << sink->Text();
  ASSERT_EQ(RaceZones().size(), 1u);
  // Points[1] has weight 1.2, above the zone's lowest weight of 1, so it is the bonus point.
  EXPECT_TRUE(RaceZones()[0].Points[1].Bonus);
  // The war layouts still come from the built-in file.
  ASSERT_TRUE(WarLayouts());
  EXPECT_EQ(WarLayouts()->size(), 35u);

  // The same path gets new content and the next Init must notice, so the file has to be read again
  // on each call.
  ASSERT_TRUE(base::WriteFileAtomic(path, "{\"zones\": 3}", {.sync = false}));
  r = Init(log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stats: " + path + ": json: zones: want an object");

  // The stored race maps outlive this test, so a last Init with the variable unset replaces the
  // lone Wetlands zone with the built-in ones.
  env.Set("OSTREL_RACE_ZONES", std::nullopt);
  ASSERT_TRUE(Init(log));
}

// Calls the loading step directly, so a time-zone failure shows up apart from the rest of Init.
TEST(TimeZone, NewYorkLoads) {
  ASSERT_TRUE(loadNewYork());
  EXPECT_EQ(newYorkID(), "America/New_York");
}

}  // namespace
}  // namespace ostrel::stats
