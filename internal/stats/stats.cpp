/*
 * Answers the calls declared in stats.h with fixed results: lookups find nothing, tables are
 * empty, the switches are on and Init succeeds. NormalizeZone and PlaystyleSlug return their text
 * unchanged, and BuiltInZonesFile gives a view of the embedded data. No call changes what a later
 * one returns.
 */
#include "internal/stats/stats.h"

namespace ostrel::stats {

// The array has no bound in this declaration, so sizeof cannot be used and the length comes from
// kZonesFileSize.
extern const unsigned char kZonesFile[];
extern const size_t kZonesFileSize;

std::string ZoneName(int) { return ""; }
std::string NormalizeZone(std::string_view s) { return std::string(s); }
bool PlainZone(std::string_view) { return false; }
bool KnownZone(std::string_view, int) { return false; }
base::Result<RaceLoad> LoadRaceZones(std::string_view) { return RaceLoad{}; }
void SetRaceZones(std::vector<RaceZone>) {}
std::vector<RaceZone> RaceZones() { return {}; }
std::optional<RaceZone> RaceZoneOfPoint(std::string_view) { return std::nullopt; }
std::string_view BuiltInZonesFile() {
  // No bytes are copied: the view points into the static array and stays valid for the whole run.
  return {reinterpret_cast<const char*>(kZonesFile), kZonesFileSize};
}
base::Result<std::map<std::string, WarLayout>> LoadWarLayouts(std::string_view) { return std::map<std::string, WarLayout>{}; }
std::vector<WarPoint> Captures(const WarLane&) { return {}; }
const base::Result<std::map<std::string, WarLayout>>& WarLayouts() {
  static const base::Result<std::map<std::string, WarLayout>> r = LoadWarLayouts(BuiltInZonesFile());
  return r;
}
const base::Result<WarIndex>& WarIndexes() {
  static const base::Result<WarIndex> r = WarIndex{};
  return r;
}
bool CardItem::DarkName() const { return false; }
std::string CardItem::UnlockText() const { return ""; }
// The static local gives the returned reference something that outlives the call.
const std::vector<Family>& Families() { static const std::vector<Family> v; return v; }
const std::vector<CosmeticDef>& Cosmetics() { static const std::vector<CosmeticDef> v; return v; }
const std::vector<CardItem>& CardCatalogue() { static const std::vector<CardItem> v; return v; }
std::string PlaystyleSlug(std::string_view s) { return std::string(s); }
bool SwitchOn(std::string_view) { return true; }
bool RacesOn() { return true; }
bool WarsOn() { return true; }
bool GuildRostersOn() { return true; }
base::Result<void> Init(const base::Logger&) { return {}; }

}  // namespace ostrel::stats
