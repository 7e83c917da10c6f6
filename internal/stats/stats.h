// The game's zone tables (map IDs, names, instances), the zones data file with its race and war
// maps, the profile-card catalogue with its progress families and cosmetics, and three feature
// switches. Everything is built by Init at the program's start and read-only after that.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace ostrel::stats {

// ---- Zone names ----

// The English name of the zone with the game's map ("uiMap") ID, or "" when it is not known.
std::string ZoneName(int mapID);

// The text in Unicode NFC, every run of white space made one blank, white space at both ends
// removed. Invalid UTF-8 bytes become U+FFFD.
std::string NormalizeZone(std::string_view s);

// True when every character is a Unicode letter, a decimal digit, an apostrophe, a blank or a
// hyphen (true for ""). Invalid UTF-8 is never plain.
bool PlainZone(std::string_view s);

// Whether the name is one the program accepts as a zone, an instance or a battleground.
bool KnownZone(std::string_view name, int mapID);

// ---- Race zones (the zones data file) ----

struct RacePoint {
  std::string ID;
  std::string Name;
  double X = 0, Y = 0;  // position on the zone map, 0 to 100
  double Radius = 0;    // yards
  double Weight = 0;
  bool Bonus = false;  // weighs more than the lowest of the zone's three
};

struct RaceZone {
  std::string Zone;
  int MapID = 0;
  std::vector<RacePoint> Points;  // exactly three
};

struct RaceLoad {
  std::vector<RaceZone> Zones;       // sorted by Zone
  std::vector<std::string> LeftOut;  // zones without a world rectangle, sorted
};

// Reads and validates the race maps of a zones data file.
base::Result<RaceLoad> LoadRaceZones(std::string_view data);

// Stores the validated race maps and indexes their points by ID.
void SetRaceZones(std::vector<RaceZone> zones);

// The stored race maps, and the zone holding a race point (nothing for an unknown ID).
std::vector<RaceZone> RaceZones();
std::optional<RaceZone> RaceZoneOfPoint(std::string_view pointID);

// The bytes of the built-in zones data file.
std::string_view BuiltInZonesFile();

// ---- War layouts ----

struct WarPoint {
  std::string ID;
  std::string Name;
  double X = 0, Y = 0;
  std::string Role;
  std::string Side;
};

struct WarBase {
  std::string Name;
  double X = 0, Y = 0;                    // the base
  double AX = 0, AY = 0;                  // where players arrive
  std::shared_ptr<const WarPoint> Rally;  // or none
};

struct WarLane {
  std::string ID;
  std::vector<WarPoint> Points;  // in the file's order
};

struct WarLayout {
  std::string Key;   // the zone's short key
  std::string Zone;  // the zone's name
  WarBase Horde;
  WarBase Alliance;
  std::vector<WarLane> Lanes;
};

// The war maps of a zones data file, by the zones' short keys.
base::Result<std::map<std::string, WarLayout>> LoadWarLayouts(std::string_view data);

// The lane's points whose role is not "waypoint", in order.
std::vector<WarPoint> Captures(const WarLane& lane);

// Once-only loaders over the built-in file (never the file OSTREL_RACE_ZONES names): the first
// call loads, later calls return the same result; safe from several threads.
struct WarIndex {
  std::map<std::string, WarLayout> ByZone;       // zone name -> layout
  std::map<std::string, std::string> PointZone;  // war point ID -> zone name
};
const base::Result<std::map<std::string, WarLayout>>& WarLayouts();
const base::Result<WarIndex>& WarIndexes();

// ---- Profile cards and progress families ----

struct Family {
  std::string ID, Name, Text, Unit, Group;
  std::array<int64_t, 5> Tiers{};  // counts at which tiers 1 to 5 are reached
  bool Max = false;                // the count is a best or lifetime value
  bool External = false;           // counted by the service from outside the game's play
};

struct CosmeticDef {
  std::string ID, Name, Unlock;
};

struct CardItem {
  std::string ID;
  std::string Part;  // "plate", "border", "emblem" or "background"
  std::string Name;
  bool Legend = false;
  bool Starter = false;
  std::string Family;
  int Tier = 0;
  std::string Rank, Achievement, Medal;
  int Metal = 0;  // 1 gold, 2 silver, 3 bronze, 0 none
  std::string Playstyle;
  std::string Faction;  // "horde", "alliance" or ""
  std::string Pair;     // the other faction's item of a Horde/Alliance pair

  // Whether the card shows the item's name in dark letters (the light plates).
  bool DarkName() const;
  // A sentence saying how the item is unlocked.
  std::string UnlockText() const;
};

const std::vector<Family>& Families();
const std::vector<CosmeticDef>& Cosmetics();
const std::vector<CardItem>& CardCatalogue();

// The playstyle's name in lower case with every blank made "-".
std::string PlaystyleSlug(std::string_view name);

// ---- Switches ----

// False only when the environment variable's value is exactly "0".
bool SwitchOn(std::string_view name);

bool RacesOn();
bool WarsOn();
bool GuildRostersOn();

// ---- Start-up ----

// Builds every table in order and ends by reading and checking the zones data file (the built-in
// one, or the file OSTREL_RACE_ZONES names). Zones left out for want of a world rectangle are
// reported as one line on `log`. An error's text begins "stats: "; it must stop the program.
// Called once at the program's start, after talents::Init.
base::Result<void> Init(const base::Logger& log);

}  // namespace ostrel::stats
