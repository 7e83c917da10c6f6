// The combat-log tail: the followed log with its parser, the deaths and tally rows waiting for
// upload, and which account owns a logging character (tail.cpp, tally.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/combatlog/parser.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/record/record.h"

namespace ostrel::desktop::detail {

// The tail reads at most this much of the log in one pass.
inline constexpr int64_t kTailChunk = 32ll << 20;
// The stop's upload of the minutes still open waits at most this long.
inline constexpr std::chrono::seconds kStopTallyWait{5};
inline constexpr size_t kMaxPendingDeaths = 5000;
inline constexpr size_t kMaxPendingTally = 20000;
inline constexpr size_t kTallyBatch = 5000;
// A death waits this long (log time) for the log to name its zone.
inline constexpr std::chrono::seconds kZoneWait{120};
// A death or a tally row waits this long (wall clock) for an account that can send it.
inline constexpr std::chrono::hours kOwnerWait{48};
inline constexpr std::chrono::hours kTallyWait{2};
// Deaths from this instant on (2026-09-29 06:00:00 UTC) carry their assists.
inline constexpr int64_t kAssistsFromUnix = 1790661600;

struct pendingDeath {
  combatlog::Death d;
  int k = 0;  // its place among the deaths of one logging player in one millisecond
};

// A combat log tally rows are taken from: its base name and the checksum of its first
// kTallyHead bytes (the Head of its marks in the accounts' states).
inline constexpr size_t kTallyHead = 64;
struct tallySource {
  std::string file;
  std::string head;
};

struct pendingTally {
  combatlog::TallyRow row;
  base::WallTime read{};  // when the tail took it from the parser
  // Where in which log the tail took it (null: from no log, as in tests), and whether it came
  // from a flush of the minutes still open there. Rows compare by (at, flushed).
  std::shared_ptr<const tallySource> from;
  int64_t at = 0;
  bool flushed = false;
};

// A place where an earlier run took tally rows it sent (an account's mark): the tail reads up to
// it exactly, takes the tally there (and flushes it, when that run did), so that the rows it
// sent are the same rows again and are let go.
struct tallyStop {
  int64_t offset = 0;
  bool flush = false;
};

// Which WoW account owns a logging character.
struct identity {
  Account* acc = nullptr;  // accounts live as long as the App
  std::string origin;      // the character's full name as record origins carry it
  std::string faction;     // "Horde" or "Alliance"
  std::string guid;
};

// The followed combat log. Empty until a log is found. Its place (offset, skipping) is where the
// tail stands in it.
struct logTail : filePlace {
  std::string file;
  inodeSeen seen;  // the file read last
  lineReader reader;
  combatlog::Parser parser;
  std::map<std::string, int64_t, std::less<>> lastMs;
  std::map<std::string, int, std::less<>> lastK;
  std::vector<pendingDeath> pending;  // zone known, waiting for upload
  std::vector<pendingDeath> held;     // waiting for the log to name a zone
  std::vector<pendingTally> tally;    // waiting for upload
  int64_t chunk = kTailChunk;         // tests make it small
  std::string notRegularWarned;       // the path last warned about as not a regular file
  // The log's identity for the tally marks (null until its first kTallyHead bytes were read),
  // and the marks' places still ahead of offset, ascending.
  std::shared_ptr<const tallySource> source;
  std::vector<tallyStop> stops;
  // The last read stopped at its limit with more of the log (or a newer log) still to read.
  bool behind = false;
};

// Adler-32 (8 hex digits) of victim + "|" + zone + "|" + seconds / 10.
std::string combatlogDeathID(std::string_view victim, std::string_view zone, int64_t unixSeconds);
using nameMap = std::map<std::string, std::string>;
record::Record combatRecord(std::string_view origin, std::string_view faction, const nameMap& names,
                            const nameMap& classes, const pendingDeath& p, const nameMap& sexes);

}  // namespace ostrel::desktop::detail
