/*
 * Turns the war maps of a zones data file into WarLayout values and indexes them by zone and by
 * point. LoadWarLayouts walks the zones and passes each war object down through readLayout,
 * readBase and readPoint, with a growing path that lets an error name the exact spot; the first
 * error ends the whole load. WarLayouts keeps the result for the built-in file, and WarIndexes
 * builds on it, using warPointsOf to flatten each layout into one list of points.
 */
#include <fmt/format.h>

#include "internal/stats/json_read.h"
#include "internal/stats/stats.h"
#include "internal/stats/tables.h"

namespace ostrel::stats {

namespace {

base::Result<WarPoint> readPoint(const Json& p, const std::string& path) {
  WarPoint out;
  // A JSON null gives a blank point, not an error, so it still takes its place in a lane's list.
  if (p.is_null()) return out;
  bool present = false;
  OSTREL_RETURN_IF_ERROR(wantObject(&p, present, path));
  OSTREL_RETURN_IF_ERROR(readString(member(p, "id"), out.ID, path + ".id"));
  OSTREL_RETURN_IF_ERROR(readString(member(p, "name"), out.Name, path + ".name"));
  OSTREL_RETURN_IF_ERROR(readFloat(member(p, "x"), out.X, path + ".x"));
  OSTREL_RETURN_IF_ERROR(readFloat(member(p, "y"), out.Y, path + ".y"));
  OSTREL_RETURN_IF_ERROR(readString(member(p, "role"), out.Role, path + ".role"));
  OSTREL_RETURN_IF_ERROR(readString(member(p, "side"), out.Side, path + ".side"));
  return out;
}

base::Result<WarBase> readBase(const Json* b, const std::string& path) {
  WarBase out;
  bool present = false;
  OSTREL_RETURN_IF_ERROR(wantObject(b, present, path));
  // Without a base object the result stays blank: no name, all coordinates 0 and no rally.
  if (!present) return out;
  OSTREL_RETURN_IF_ERROR(readString(member(*b, "name"), out.Name, path + ".name"));
  OSTREL_RETURN_IF_ERROR(readFloat(member(*b, "x"), out.X, path + ".x"));
  OSTREL_RETURN_IF_ERROR(readFloat(member(*b, "y"), out.Y, path + ".y"));
  const Json* arrive = member(*b, "arrive");
  // The flag is reused, and from here on it tells whether "arrive" is there. Without it AX and AY
  // stay 0.
  OSTREL_RETURN_IF_ERROR(wantObject(arrive, present, path + ".arrive"));
  if (present) {
    OSTREL_RETURN_IF_ERROR(readFloat(member(*arrive, "x"), out.AX, path + ".arrive.x"));
    OSTREL_RETURN_IF_ERROR(readFloat(member(*arrive, "y"), out.AY, path + ".arrive.y"));
  }
  if (const Json* rally = member(*b, "rally")) {
    OSTREL_ASSIGN_OR_RETURN(WarPoint p, readPoint(*rally, path + ".rally"));
    // Only the ID, name and position are taken over. The role is set to "rally" whatever the file
    // says, and a side in the file is dropped.
    auto r = std::make_shared<WarPoint>();
    r->ID = p.ID;
    r->Name = p.Name;
    r->X = p.X;
    r->Y = p.Y;
    r->Role = "rally";
    // Becomes const on assignment, so it is filled in first. Copies of the WarBase then share this
    // one point.
    out.Rally = std::move(r);
  }
  return out;
}

base::Result<WarLayout> readLayout(const std::string& key, const std::string& name, const Json& war,
                                   const std::string& path) {
  WarLayout l;
  l.Key = key;
  l.Zone = name;
  bool present = false;
  OSTREL_RETURN_IF_ERROR(wantObject(&war, present, path));
  const Json* bases = member(war, "bases");
  OSTREL_RETURN_IF_ERROR(wantObject(bases, present, path + ".bases"));
  if (present) {
    OSTREL_ASSIGN_OR_RETURN(l.Horde, readBase(member(*bases, "horde"), path + ".bases.horde"));
    OSTREL_ASSIGN_OR_RETURN(l.Alliance,
                            readBase(member(*bases, "alliance"), path + ".bases.alliance"));
  }
  const Json* lanes = member(war, "lanes");
  OSTREL_RETURN_IF_ERROR(wantArray(lanes, present, path + ".lanes"));
  if (!present) return l;
  for (size_t i = 0; i < lanes->size(); i++) {
    const Json& lane = (*lanes)[i];
    // Paths grow as the reading goes deeper, for example "zones.wetlands.war.lanes[0].points[2].x"
    // for the third point of the first lane.
    const std::string lp = fmt::format("{}.lanes[{}]", path, i);
    WarLane wl;
    // A null lane is still appended, blank, so positions in Lanes match the indexes in the file.
    if (!lane.is_null()) {
      OSTREL_RETURN_IF_ERROR(wantObject(&lane, present, lp));
      OSTREL_RETURN_IF_ERROR(readString(member(lane, "id"), wl.ID, lp + ".id"));
      const Json* points = member(lane, "points");
      OSTREL_RETURN_IF_ERROR(wantArray(points, present, lp + ".points"));
      if (present) {
        for (size_t k = 0; k < points->size(); k++) {
          OSTREL_ASSIGN_OR_RETURN(WarPoint p,
                                  readPoint((*points)[k], fmt::format("{}.points[{}]", lp, k)));
          wl.Points.push_back(std::move(p));
        }
      }
    }
    l.Lanes.push_back(std::move(wl));
  }
  return l;
}

// The match is exact and in lower case: "horde" gives "Horde", while "Horde" or any other text
// gives "".
std::string sideName(std::string_view side) {
  if (side == "horde") return "Horde";
  if (side == "alliance") return "Alliance";
  return "";
}

}  // namespace

base::Result<std::map<std::string, WarLayout>> LoadWarLayouts(std::string_view data) {
  OSTREL_ASSIGN_OR_RETURN(Json doc, parseJson(data));
  std::map<std::string, WarLayout> out;
  bool present = false;
  // A document that is just null is passed as a null pointer, the same way as an absent member.
  OSTREL_RETURN_IF_ERROR(wantObject(doc.is_null() ? nullptr : &doc, present, "the file"));
  const Json* zones = present ? member(doc, "zones") : nullptr;
  OSTREL_RETURN_IF_ERROR(wantObject(zones, present, "zones"));
  if (!present) return out;
  for (auto it = zones->begin(); it != zones->end(); ++it) {
    const Json& z = it.value();
    if (z.is_null()) continue;
    const std::string path = "zones." + it.key();
    OSTREL_RETURN_IF_ERROR(wantObject(&z, present, path));
    std::string key, name;
    // Key and name are read before the war check, so an error in either stops the load even for a
    // zone without a war map.
    OSTREL_RETURN_IF_ERROR(readString(member(z, "key"), key, path + ".key"));
    OSTREL_RETURN_IF_ERROR(readString(member(z, "name"), name, path + ".name"));
    const Json* war = member(z, "war");
    // A zone needs both a war map and a short key to get a layout; others are skipped without an
    // error.
    if (!war || key.empty()) continue;
    OSTREL_ASSIGN_OR_RETURN(WarLayout l, readLayout(key, name, *war, path + ".war"));
    // Filed under the "key" member, not the name of the JSON member. If two zones share a key, the
    // one visited later replaces the other.
    out[key] = std::move(l);
  }
  return out;
}

std::vector<WarPoint> Captures(const WarLane& lane) {
  std::vector<WarPoint> out;
  for (const WarPoint& p : lane.Points)
    if (p.Role != "waypoint") out.push_back(p);
  return out;
}

// The order is Horde keep, Horde rally, Alliance keep, Alliance rally, then the captures lane by
// lane. Keeps and rallies have no lane.
std::vector<warPoint> warPointsOf(const WarLayout& l) {
  std::vector<warPoint> out;
  const std::pair<const WarBase*, std::string_view> bases[] = {{&l.Horde, "h"}, {&l.Alliance, "a"}};
  for (const auto& [b, letter] : bases) {
    warPoint keep;
    // The keep's ID is made up here, not read from the file: key "wet" gives "wet-base-h" and
    // "wet-base-a". Changing this form changes the keys of PointZone.
    keep.id = l.Key + "-base-" + std::string(letter);
    keep.role = "keep";
    keep.x = b->X;
    keep.y = b->Y;
    keep.side = letter == "h" ? "Horde" : "Alliance";
    out.push_back(std::move(keep));
    // A keep is added for both sides in every case, but a rally only when it has an ID to be found
    // by.
    if (b->Rally && !b->Rally->ID.empty()) {
      warPoint rally;
      rally.id = b->Rally->ID;
      rally.role = "rally";
      rally.x = b->Rally->X;
      rally.y = b->Rally->Y;
      out.push_back(std::move(rally));
    }
  }
  for (const WarLane& lane : l.Lanes) {
    for (const WarPoint& p : Captures(lane)) {
      warPoint w;
      w.id = p.ID;
      w.role = p.Role;
      w.lane = lane.ID;
      w.x = p.X;
      w.y = p.Y;
      w.side = sideName(p.Side);
      out.push_back(std::move(w));
    }
  }
  return out;
}

const base::Result<std::map<std::string, WarLayout>>& WarLayouts() {
  // The built-in file only: a file named by OSTREL_RACE_ZONES replaces the race maps, not these.
  static const auto* r = [] {
    auto loaded = LoadWarLayouts(BuiltInZonesFile());
    if (!loaded) loaded = base::Fail(base::Wrap(loaded.error(), "data/racezones.json"));
    // Kept on the heap and never freed, so the returned reference stays valid during exit. A
    // failure is kept as well, and later calls do not try again.
    return new base::Result<std::map<std::string, WarLayout>>(std::move(loaded));
  }();
  return *r;
}

const base::Result<WarIndex>& WarIndexes() {
  static const auto* r = [] {
    // Runs the first load if nobody has asked for it yet. WarLayouts must not call back into this
    // function, since re-entering a static's initialiser is undefined.
    const auto& layouts = WarLayouts();
    if (!layouts) return new base::Result<WarIndex>(base::Fail(layouts.error()));
    WarIndex idx;
    for (const auto& [key, l] : *layouts) {
      // The index holds its own copy of the layout. Layouts come in key order, so of two with the
      // same zone name the later key wins.
      idx.ByZone[l.Zone] = l;
      // Point IDs from all zones share one map, so they need to be unique across zones: a repeated
      // ID ends up with the zone handled last.
      for (const warPoint& p : warPointsOf(l)) idx.PointZone[p.id] = l.Zone;
    }
    return new base::Result<WarIndex>(std::move(idx));
  }();
  return *r;
}

}  // namespace ostrel::stats
