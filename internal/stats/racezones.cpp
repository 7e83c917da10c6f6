/*
 * Loads the race zones from JSON, checks them and holds the current set for lookups by point ID.
 * startRaceZones picks the text, from a named file or the built-in data, and LoadRaceZones turns
 * it into accepted zones plus the names of those left out. Neither touches the shared store, so a
 * failed load changes nothing; the zones take effect when a caller passes them to SetRaceZones.
 * The lookups read the store under its lock and return copies.
 */
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/base/number.h"
#include "internal/base/quote.h"
#include "internal/base/utf8.h"
#include "internal/stats/json_read.h"
#include "internal/stats/stats.h"
#include "internal/stats/tables.h"

namespace ostrel::stats {

// Declared outside the unnamed namespace, because inside it they would be separate names local to
// this source. The array's bound isn't known here, so the length needs its own constant.
extern const unsigned char kZonesFile[];
extern const size_t kZonesFileSize;

namespace {

constexpr std::string_view kBuiltInName = "data/racezones.json";
// Counted in characters, not bytes: an ID of 32 passes and one of 33 is refused.
constexpr size_t kMaxIDLength = 32;

// The whole continents, in the game's world coordinates.
constexpr worldRect kKalimdor{1, -11733.3, -19733.21, 12799.9, 17066.6};
constexpr worldRect kEasternKingdoms{0, -16000.0, -19199.9, 7466.6, 16000.0};

// The rectangle's values go continent, lowest X, lowest Y, highest X, highest Y, so Durotar spans
// X from -1716.67 to 1808.33.
struct rectRow {
  int ID;
  worldRect Rect;
};

// The zone maps whose world size the server knows. Durotar and the two continents carry their
// measured bounds; for the other zones only the key is read today, and they carry their
// continent's bounds until their own are measured.
constexpr rectRow kWorldRects[] = {
    {1411, {1, -1716.67, -7250.0, 1808.33, -1962.5}},  // Durotar
    {1412, kKalimdor},
    {1413, kKalimdor},
    {1414, kKalimdor},
    {1415, kEasternKingdoms},
    {1416, kEasternKingdoms},
    {1417, kEasternKingdoms},
    {1418, kEasternKingdoms},
    {1419, kEasternKingdoms},
    {1420, kEasternKingdoms},
    {1421, kEasternKingdoms},
    {1422, kEasternKingdoms},
    {1423, kEasternKingdoms},
    {1424, kEasternKingdoms},
    {1425, kEasternKingdoms},
    {1426, kEasternKingdoms},
    {1427, kEasternKingdoms},
    {1428, kEasternKingdoms},
    {1429, kEasternKingdoms},
    {1430, kEasternKingdoms},
    {1431, kEasternKingdoms},
    {1432, kEasternKingdoms},
    {1433, kEasternKingdoms},
    {1434, kEasternKingdoms},
    {1435, kEasternKingdoms},
    {1436, kEasternKingdoms},
    {1437, kEasternKingdoms},
    {1438, kKalimdor},
    {1439, kKalimdor},
    {1440, kKalimdor},
    {1441, kKalimdor},
    {1442, kKalimdor},
    {1443, kKalimdor},
    {1444, kKalimdor},
    {1445, kKalimdor},
    {1446, kKalimdor},
    {1447, kKalimdor},
    {1448, kKalimdor},
    {1449, kKalimdor},
    {1450, kKalimdor},
    {1451, kKalimdor},
    {1452, kKalimdor},
    {1453, kEasternKingdoms},
    {1454, kKalimdor},
    {1455, kEasternKingdoms},
    {1456, kKalimdor},
    {1457, kKalimdor},
    {1458, kEasternKingdoms},
    {2482, kKalimdor},
    {2548, kEasternKingdoms},
    {2652, kKalimdor},
};

// Where a point belongs: zone points into the vector that zones shares, while point is a copy.
struct raceRef {
  std::shared_ptr<const std::vector<RaceZone>> zones;  // keeps `zone` alive
  const RaceZone* zone;
  RacePoint point;
};

// zones and index describe the same set, because SetRaceZones replaces both under one hold of mu.
// zones starts as an empty vector, not null, so RaceZones can dereference it before the first
// SetRaceZones.
struct raceStore {
  base::Mutex mu;  // a leaf lock
  std::shared_ptr<const std::vector<RaceZone>> zones GUARDED_BY(mu) =
      std::make_shared<std::vector<RaceZone>>();
  std::map<std::string, raceRef> index GUARDED_BY(mu);
};

// Created on first use and never deleted, so it stays usable while other static objects are
// destroyed at exit.
raceStore& store() {
  static auto* s = new raceStore;
  return *s;
}

// The fields of one zone of the file that the race check reads.
struct fileZone {
  std::string name;
  int uiMap = 0;
  std::vector<RacePoint> points;
};

// Checks shapes only and leaves counts and ranges to LoadRaceZones. The path grows on the way
// down, so an error names the exact spot, such as "zones.a.race.points[0].x". A missing or null
// race or points list gives a zone with no points, which the caller skips.
base::Result<fileZone> readZone(const Json& z, const std::string& path) {
  fileZone out;
  bool present = false;
  OSTREL_RETURN_IF_ERROR(wantObject(&z, present, path));
  OSTREL_RETURN_IF_ERROR(readString(member(z, "name"), out.name, path + ".name"));
  OSTREL_RETURN_IF_ERROR(readInt(member(z, "uiMap"), out.uiMap, path + ".uiMap"));
  const Json* race = member(z, "race");
  OSTREL_RETURN_IF_ERROR(wantObject(race, present, path + ".race"));
  // Must come before race is dereferenced below: absent passes wantObject without an error.
  if (!present) return out;
  const Json* points = member(*race, "points");
  OSTREL_RETURN_IF_ERROR(wantArray(points, present, path + ".race.points"));
  if (!present) return out;
  for (size_t i = 0; i < points->size(); i++) {
    const Json& p = (*points)[i];
    const std::string pp = fmt::format("{}.race.points[{}]", path, i);
    RacePoint rp;
    // A null entry still becomes a point with nothing read into it, so it counts toward the three
    // a zone needs.
    if (!p.is_null()) {
      OSTREL_RETURN_IF_ERROR(wantObject(&p, present, pp));
      OSTREL_RETURN_IF_ERROR(readString(member(p, "id"), rp.ID, pp + ".id"));
      OSTREL_RETURN_IF_ERROR(readString(member(p, "name"), rp.Name, pp + ".name"));
      OSTREL_RETURN_IF_ERROR(readFloat(member(p, "x"), rp.X, pp + ".x"));
      OSTREL_RETURN_IF_ERROR(readFloat(member(p, "y"), rp.Y, pp + ".y"));
      OSTREL_RETURN_IF_ERROR(readFloat(member(p, "r"), rp.Radius, pp + ".r"));
      OSTREL_RETURN_IF_ERROR(readFloat(member(p, "weight"), rp.Weight, pp + ".weight"));
    }
    out.points.push_back(std::move(rp));
  }
  return out;
}

}  // namespace

// Built from the table on the first call and kept for the life of the process, so callers may hold
// on to the reference. emplace would keep the first row if an ID were listed twice.
const std::map<int, worldRect>& worldRects() {
  static const auto* m = [] {
    auto* out = new std::map<int, worldRect>;
    for (const rectRow& r : kWorldRects) out->emplace(r.ID, r.Rect);
    return out;
  }();
  return *m;
}

// Lower-case letters and digits in runs joined by single hyphens: "hb-r1" matches, while
// "wet--r1", "-wet", "wet-" and an empty ID don't. Compiled once and shared.
const re2::RE2& idPattern() {
  static const auto* re = new re2::RE2("^[a-z0-9]+(-[a-z0-9]+)*$");
  return *re;
}

std::string_view BuiltInZonesFile() {
  return {reinterpret_cast<const char*>(kZonesFile), kZonesFileSize};
}

base::Result<RaceLoad> LoadRaceZones(std::string_view data) {
  OSTREL_ASSIGN_OR_RETURN(Json doc, parseJson(data));
  bool present = false;
  // A document that is just null is treated as absent and gives an empty load, not an error.
  OSTREL_RETURN_IF_ERROR(wantObject(doc.is_null() ? nullptr : &doc, present, "the file"));
  RaceLoad out;
  const Json* zones = present ? member(doc, "zones") : nullptr;
  OSTREL_RETURN_IF_ERROR(wantObject(zones, present, "zones"));
  if (!present) return out;

  // Both sets live across the whole loop, so names and point IDs must be unique in the file and
  // not just within one zone.
  std::set<std::string> names;
  std::set<std::string> pointIDs;
  for (auto it = zones->begin(); it != zones->end(); ++it) {
    const std::string& key = it.key();
    if (it.value().is_null()) continue;
    OSTREL_ASSIGN_OR_RETURN(fileZone z, readZone(it.value(), "zones." + key));
    // Skipped without a mention in LeftOut, even when the map is unknown. Shape errors were
    // already raised by readZone, so a malformed zone fails the load even if it has no points.
    if (z.points.empty()) continue;
    // Comes before the checks below on purpose of order: a zone left out here may have the wrong
    // number of points or bad IDs without failing the load, and its name and IDs stay free for
    // others.
    if (!worldRects().contains(z.uiMap) || z.name.empty()) {
      out.LeftOut.push_back(z.name.empty() ? key : z.name);
      continue;
    }
    if (z.points.size() != 3)
      return base::Failf("{}: {} race points, want 3", key, z.points.size());
    if (!names.insert(z.name).second) return base::Failf("{}: {} twice", key, z.name);
    // Reading the first point relies on the count check above.
    double lowest = z.points[0].Weight;
    for (size_t i = 0; i < z.points.size(); i++) {
      const RacePoint& p = z.points[i];
      if (base::RuneCount(p.ID) > kMaxIDLength || !re2::RE2::FullMatch(p.ID, idPattern()))
        return base::Failf("{}: race point {} has no id, or a bad one ({})", key, i + 1,
                           base::Quote(p.ID));
      // The position must lie strictly between 0 and 100 on both axes, while a radius of exactly
      // 10 or 100 and a weight of exactly 2 are allowed.
      const bool inside = !p.Name.empty() && p.X > 0 && p.X < 100 && p.Y > 0 && p.Y < 100 &&
                          p.Radius >= 10 && p.Radius <= 100 && p.Weight > 0 && p.Weight <= 2;
      if (!inside)
        return base::Failf("{}: race point {} ({} at {},{}, r {}, weight {}) out of bounds", key,
                           i + 1, base::Quote(p.Name), base::FormatFloatG(p.X),
                           base::FormatFloatG(p.Y), base::FormatFloatG(p.Radius),
                           base::FormatFloatG(p.Weight));
      lowest = std::min(lowest, p.Weight);
    }
    // Needs its own pass, as the lowest weight is known only after the last point. Weights 1, 1.2,
    // 1 give the bonus to the second point; three equal weights give it to none.
    for (RacePoint& p : z.points) p.Bonus = p.Weight > lowest;
    // SetRaceZones indexes by point ID alone, so the same ID in two zones would make one of them
    // unreachable.
    for (const RacePoint& p : z.points)
      if (!pointIDs.insert(p.ID).second) return base::Failf("{}: point id {} twice", key, p.ID);
    out.Zones.push_back(RaceZone{z.name, z.uiMap, std::move(z.points)});
  }
  // Orders by name, so the result doesn't depend on the order of zones in the file.
  std::sort(out.Zones.begin(), out.Zones.end(),
            [](const RaceZone& a, const RaceZone& b) { return a.Zone < b.Zone; });
  std::sort(out.LeftOut.begin(), out.LeftOut.end());
  return out;
}

// Takes the variable's value, not its name; null and empty both select the built-in data. The
// source is kept for error texts and for leftOutLine. Nothing is published here.
base::Result<raceStart> startRaceZones(const char* env) {
  raceStart s;
  std::string data;
  if (env && *env) {
    s.source = env;
    auto read = base::ReadFile(s.source, uint64_t{16} << 20);
    // A read failure is reported under the variable's name, and a failure in the contents under
    // the source's name.
    if (!read) return base::Fail(base::Wrap(read.error(), "stats: OSTREL_RACE_ZONES"));
    data = std::move(*read);
  } else {
    s.source = std::string(kBuiltInName);
    data = std::string(BuiltInZonesFile());
  }
  auto load = LoadRaceZones(data);
  if (!load) return base::Fail(base::Wrap(load.error(), "stats: {}", s.source));
  s.load = std::move(*load);
  return s;
}

// Returns an empty string when there is nothing to report, so the caller can test for that before
// logging.
std::string leftOutLine(const raceStart& s) {
  if (s.load.LeftOut.empty()) return "";
  return fmt::format("stats: {}: no race in {}: the server doesn't know the size of their maps",
                     s.source, fmt::join(s.load.LeftOut, ", "));
}

void SetRaceZones(std::vector<RaceZone> zones) {
  auto shared = std::make_shared<const std::vector<RaceZone>>(std::move(zones));
  std::map<std::string, raceRef> index;
  // The addresses are taken once the vector is in its shared home. Moving shared into the store
  // later moves the pointer and not the zones, so they stay valid. A repeated point ID would keep
  // the last zone.
  for (const RaceZone& z : *shared)
    for (const RacePoint& p : z.Points) index[p.ID] = raceRef{shared, &z, p};
  raceStore& s = store();
  // Taken only after the index is built, and held across both assignments so that a reader can't
  // see new zones with an old index.
  base::MutexLock lock(s.mu);
  s.zones = std::move(shared);
  s.index = std::move(index);
}

std::vector<RaceZone> RaceZones() {
  raceStore& s = store();
  base::MutexLock lock(s.mu);
  return *s.zones;
}

// Returns a copy of the whole zone, not just the point, so it outlives a later SetRaceZones. An
// unknown ID gives nullopt. The map's default ordering takes std::string keys, hence the
// conversion.
std::optional<RaceZone> RaceZoneOfPoint(std::string_view pointID) {
  raceStore& s = store();
  base::MutexLock lock(s.mu);
  auto it = s.index.find(std::string(pointID));
  if (it == s.index.end()) return std::nullopt;
  return *it->second.zone;
}

}  // namespace ostrel::stats
