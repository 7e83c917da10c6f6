// The user's settings (package settings), kept as settings.json in the data folder: what the
// status page's form and the tray's start-at-login item change, and the three switches the log
// and duel pipeline reads afresh on every use.
//
// The file is a JSON object indented by two blanks, keys in the field order below, "gameDir" and
// "server" left out when empty, no line feed after the closing brace, "<", ">" and "&" escaped as
// \u003c, \u003e, \u0026. Reading accepts any JSON object: unknown keys are ignored and a missing
// key keeps its default.
//
// Load and Save take no lock. Save writes through base::WriteFileAtomic (a unique temporary name,
// fsync, one rename), so a reader never sees a half-written file and two saves never share a
// temporary; within one process the caller serialises saves (the tray instance's settings
// mutex) so the last one wins as intended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace ostrel::base {
class Logger;
}

namespace ostrel::settings {

struct Settings {
  // Keep the start-at-login entry (applied at every tray start and on every save).
  bool StartWithWindows = true;
  // Keep the restore addon up to date; read once at start.
  bool KeepAddonData = true;
  // The game folder as the user set it; empty means a search of the usual places.
  std::string GameDir;
  // The server address; empty means the built-in one.
  std::string Server;
  // Tidy old combat logs (read live).
  bool TidyCombatLogs = false;
  // Age in days after which tidied logs are deleted; a loaded value below 1 becomes 30.
  int64_t CombatLogDays = 30;
  // Install a downloaded update by itself.
  bool AutoUpdate = true;
  // Upload per-minute damage and healing tallies (read live).
  bool ShareCombatStats = true;
  // Coach duels under tournament rules (read live).
  bool TournamentRules = false;

  bool operator==(const Settings&) const = default;
};

// The file's name inside the data folder.
inline constexpr const char* kFileName = "settings.json";

// The defaults of every field.
Settings Defaults();

// The path of settings.json in the data folder.
std::string FilePath(const std::string& dataDir);

// The settings read from settings.json in dataDir. A missing file gives the defaults and no
// error (the first run). A file that can't be read, is empty or torn, is not a JSON object or
// holds a key of the wrong type gives an error naming the file's path; the caller then uses no
// field as valid.
base::Result<Settings> Load(const std::string& dataDir);

// The exact bytes Save writes.
std::string Encode(const Settings& s);

// Writes settings.json in dataDir (created 0700 with its parents), mode 0600, fsynced, by one
// rename; the old file stays whole on any failure.
base::Result<void> Save(const std::string& dataDir, const Settings& s);

// The switches of the log and duel pipeline, re-read from the file at every call. A missing file
// counts as the defaults; a file that can't be read or decoded counts as every switch off (and
// the days as 30). A failure is logged once per change of its text, with the file's path, so a
// pass every two seconds doesn't repeat it.
class LiveSwitches {
 public:
  LiveSwitches(std::string dataDir, std::shared_ptr<const base::Logger> log);

  // (tidyCombatLogs and the load succeeded, combatLogDays as loaded).
  std::pair<bool, int64_t> CombatLogTidy() const;
  // shareCombatStats and the load succeeded.
  bool ShareCombatStats() const;
  // tournamentRules and the load succeeded.
  bool TournamentRules() const;

 private:
  // The settings, or nothing when the file can't be used.
  std::unique_ptr<Settings> load() const;

  std::string dataDir_;
  std::shared_ptr<const base::Logger> log_;
  mutable base::Mutex mu_;  // a leaf lock
  mutable std::string lastErr_ GUARDED_BY(mu_);
};

}  // namespace ostrel::settings
