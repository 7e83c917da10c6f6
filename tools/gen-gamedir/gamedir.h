// Writes a Wine-style game folder for trying the program on realistic data: a Wine prefix whose
// drive C holds "Program Files (x86)/World of Warcraft/_razariz_" with WoW accounts, each with
// the addon's saved file of generated records and duels, and its characters' folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace ostrel::gengamedir {

struct Options {
  std::string out;  // the Wine prefix to write (made when missing)
  int64_t accounts = 1;
  int64_t records = 100;  // per account
  int64_t duels = 0;      // per account
  uint64_t seed = 1;
  // Bytes of a combat log Logs/WoWCombatLog-*.txt logged by the first account's first character
  // (whose saved file then holds a record showing that character's GUID); 0: none.
  int64_t combatlog = 0;
  // Lines of Logs/General.log: the game's own lines mixed with the addon's tagged lines (live
  // records, presences, guild-war actions, rosters and sightings) of the generated accounts'
  // characters, and a few broken ones; 0: none.
  int64_t generalLog = 0;
  // Duels of the first account's first character in its saved file, one every 6 minutes ending
  // about 10 minutes before now, with their lines in a combat log of their own
  // (Logs/WoWCombatLog-*.txt), each side with a level-60 talent build of its class; 0: none.
  int64_t duelsWithLog = 0;
  // The first account's characters each get a calling-card pick, an idea and a bug report in
  // the saved file, and its first character a poster shot taken a minute before now with its
  // 1920 x 1080 screenshot in Screenshots/.
  bool cards = false;
  // The time the duels (and the poster shot) are placed by; zero: the wall clock.
  base::WallTime now{};
  // The zone offset the stamps of both combat logs are written at, in minutes east of UTC (as
  // gencombatlog::Options has it); the instants the lines name do not depend on it.
  int utcOffsetMinutes = -240;
  // The width of the first combat log's advanced blocks (gencombatlog::Options::blockWidth).
  int blockWidth = 19;
};

struct Written {
  std::string prefix;   // the Wine prefix
  std::string gameDir;  // the client folder to pass as -game
  struct Account {
    std::string name;
    std::string savedFile;
    std::vector<std::string> characters;  // full names ("Name Realm")
  };
  std::string combatLog;             // the combat log's path; empty: none
  std::string duelLog;               // the combat log of the duels; empty: none
  std::vector<std::string> duelIDs;  // the duels written with it
  std::string screenshot;            // the poster shot's screenshot; empty: none
  std::vector<Account> accounts;
};

// Writes the folder. Files already there are replaced; nothing else is removed.
base::Result<Written> Write(const Options& opt);

}  // namespace ostrel::gengamedir
