/*
 * Builds the package's tables in a fixed order at start-up and keeps the three feature switches
 * and the New York time zone. Init runs the steps in turn, returns at the first one that fails,
 * and stores the race zones last, so a failed call leaves the race zones stored earlier in place.
 * Init writes the switches as atomics and the getters read them without a lock, while loadNewYork
 * and newYorkID share the time zone under a mutex.
 */
#include <atomic>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "internal/base/mutex.h"
#include "internal/stats/stats.h"
#include "internal/stats/tables.h"

namespace ostrel::stats {

namespace {

constexpr const char* kNewYork = "America/New_York";

// The switches start true, so a getter called before Init reports its feature as on.
std::atomic<bool> racesOn{true};
std::atomic<bool> warsOn{true};
std::atomic<bool> guildRostersOn{true};

struct zoneStore {
  base::Mutex mu;  // a leaf lock
  std::unique_ptr<icu::TimeZone> newYork GUARDED_BY(mu);
};

zoneStore& zones() {
  // Allocated once and never deleted, so the store stays usable while other static objects are
  // destroyed at exit.
  static auto* s = new zoneStore;
  return *s;
}

}  // namespace

bool SwitchOn(std::string_view name) {
  // The copy adds the terminating null that getenv needs and a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  return !(v && std::string_view(v) == "0");
}

bool RacesOn() { return racesOn.load(); }
bool WarsOn() { return warsOn.load(); }
bool GuildRostersOn() { return guildRostersOn.load(); }

base::Result<void> loadNewYork() {
  // ICU carries its own copy of the time-zone database; an unknown ID comes back as the
  // "unknown" zone rather than as an error.
  std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(kNewYork));
  icu::UnicodeString id;
  if (!tz || *tz == icu::TimeZone::getUnknown() || tz->getID(id) != icu::UnicodeString(kNewYork))
    return base::Failf("stats: unknown time zone {}", kNewYork);
  zoneStore& z = zones();
  // The zone is built and checked before the lock is taken, so a failure leaves the stored zone as
  // it was.
  base::MutexLock lock(z.mu);
  z.newYork = std::move(tz);
  return {};
}

std::string newYorkID() {
  zoneStore& z = zones();
  base::MutexLock lock(z.mu);
  if (!z.newYork) return "";
  icu::UnicodeString id;
  std::string out;
  z.newYork->getID(id).toUTF8String(out);
  return out;
}

const std::map<std::string, std::string>& capitalFactions() {
  static const auto* m = new std::map<std::string, std::string>{
      {"Orgrimmar", "Horde"},         {"Undercity", "Horde"},    {"Thunder Bluff", "Horde"},
      {"Stormwind City", "Alliance"}, {"Ironforge", "Alliance"}, {"Darnassus", "Alliance"}};
  return *m;
}

const std::map<std::string, std::map<std::string, std::string>>& placeNames() {
  static const auto* m = new std::map<std::string, std::map<std::string, std::string>>{
      {"Tirisfal Glades", {{"Undercity", "Ruins of Lordaeron"}}}};
  return *m;
}

const std::set<std::string>& ruinsKeys() {
  static const auto* s = new std::set<std::string>{"ruinsoflordaeron"};
  return *s;
}

base::Result<void> Init(const base::Logger& log) {
  // Each step may use what the earlier ones built.
  darkNamePlates();
  metalNames();
  OSTREL_RETURN_IF_ERROR(loadNewYork());
  worldRects();
  placeNames();
  Families();
  racesOn = SwitchOn("OSTREL_RACES");
  if (!idPattern().ok()) return base::Failf("stats: race point pattern: {}", idPattern().error());
  instanceZones();
  ruinsKeys();
  capitalFactions();
  // The war layouts stay unloaded until first asked for (WarLayouts, WarIndexes).
  warsOn = SwitchOn("OSTREL_WARS");
  // Wars force rosters on: with OSTREL_GUILD_ROSTERS=0 and wars on the result is still true, so
  // warsOn has to be stored first.
  guildRostersOn = warsOn.load() || SwitchOn("OSTREL_GUILD_ROSTERS");
  CardCatalogue();
  Cosmetics();
  instanceKeys();
  zoneNames();
  zoneIDs();
  knownZoneNames();
  zoneAliases();

  OSTREL_ASSIGN_OR_RETURN(raceStart s, startRaceZones(std::getenv("OSTREL_RACE_ZONES")));
  // leftOutLine takes the whole of s, so it runs before the zones are moved out.
  if (std::string line = leftOutLine(s); !line.empty()) log.Info(line);
  SetRaceZones(std::move(s.load.Zones));
  return {};
}

}  // namespace ostrel::stats
