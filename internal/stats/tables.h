// The package's own tables and steps, shared by its sources and tests.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/stats/stats.h"

namespace re2 {
class RE2;
}

namespace ostrel::stats {

// ---- Zone names ----

// The key under which instanceKeys files an instance or battleground name: a leading "The "
// dropped, the rest lower-cased, and only a-z and 0-9 kept.
std::string undergroundKey(std::string_view name);

const std::map<int, std::string>& zoneNames();
const std::set<std::string>& knownZoneNames();
const std::map<std::string, std::string>& zoneAliases();
const std::map<std::string, std::vector<std::string>>& instanceZones();
const std::set<std::string>& instanceKeys();
const std::map<std::string, int>& zoneIDs();

// ---- Race zones ----

struct worldRect {
  int Continent;  // 0 Eastern Kingdoms, 1 Kalimdor
  double MinX, MinY, MaxX, MaxY;
};
const std::map<int, worldRect>& worldRects();

// Race point IDs: lower-case ASCII letters and digits in groups joined by single hyphens.
const re2::RE2& idPattern();

// The race maps of the zones data file that OSTREL_RACE_ZONES names (when `env` is a non-empty
// value), else of the built-in file, with the source's name for messages. Errors carry the
// start-up message ("stats: <source>: ...").
struct raceStart {
  RaceLoad load;
  std::string source;
};
base::Result<raceStart> startRaceZones(const char* env);

// The one log line about zones left out, or "" when none were.
std::string leftOutLine(const raceStart& s);

// ---- War layouts ----

struct warPoint {
  std::string id, role, lane;
  double x = 0, y = 0;
  std::string side;
};
std::vector<warPoint> warPointsOf(const WarLayout& l);

// ---- Start-up values ----

const std::map<std::string, std::string>& capitalFactions();
const std::map<std::string, std::map<std::string, std::string>>& placeNames();
const std::set<std::string>& ruinsKeys();
const std::set<std::string>& darkNamePlates();
const std::map<int, std::string>& metalNames();

// The ID of the loaded "America/New_York" time zone, or "" before Init loaded it.
std::string newYorkID();
base::Result<void> loadNewYork();

// The family ID of a zone: "zone-" + the name lower-cased, blanks as "-", apostrophes dropped.
std::string zoneFamilyID(std::string_view zone);

}  // namespace ostrel::stats
