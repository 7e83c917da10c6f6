// The combat-log tail: the followed log with its parser, the deaths and tally rows waiting for
// upload, and which account owns a logging character (tail.cpp, tail_deaths.cpp, tally.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/combatlog/parser.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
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

// What the tally rows of one take with the same logging player and zone share, kept once for
// all of them: a take of a whole pass's rows holds thousands, and a copy of these per row would
// be most of their memory.
struct tallyTake {
  std::string me;  // the logging player
  std::string zone;
  base::WallTime read{};  // when the tail took the rows from the parser
  // Where in which log the tail took them (null: from no log, as in tests), and whether they
  // came from a flush of the minutes still open there. Rows compare by (at, flushed).
  std::shared_ptr<const tallySource> from;
  int64_t at = 0;
  bool flushed = false;
};

// A tally row waiting for upload: the player and minute it is about, with its figures, and its
// take.
struct pendingTally {
  struct figures {
    std::string GUID;     // the player the row is about
    std::string Name;     // bare name, may be empty
    int64_t Minute = 0;   // Unix minute
    int64_t Damage = 0;   // capped at 60000
    int64_t Healing = 0;  // capped at 60000
    bool Friendly = false;
  };
  figures row;
  std::shared_ptr<const tallyTake> take;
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

// The followed combat log with what its lines gave: the parser, the deaths waiting for a zone or
// for upload, the tally rows waiting for upload and the places where earlier runs took rows.
// Empty until a log is found. Its place (offset, skipping) is where the tail stands in it. The
// App holds one; its fields are the sync pass's, guarded by the App's engineMu (as theEngine).
// What needs the accounts (the owners of the logging characters, their tally marks) or the
// server stays with the App (tail.cpp, tail_deaths.cpp, tally.cpp), which calls these.
struct logTail : filePlace {
  std::string file GUARDED_BY(theEngine);
  inodeSeen seen GUARDED_BY(theEngine);  // the file read last
  lineReader reader GUARDED_BY(theEngine);
  combatlog::Parser parser GUARDED_BY(theEngine);
  std::map<std::string, int64_t, std::less<>> lastMs GUARDED_BY(theEngine);
  std::map<std::string, int, std::less<>> lastK GUARDED_BY(theEngine);
  std::vector<pendingDeath> pending GUARDED_BY(theEngine);  // zone known, waiting for upload
  std::vector<pendingDeath> held GUARDED_BY(theEngine);     // waiting for the log to name a zone
  std::vector<pendingTally> tally GUARDED_BY(theEngine);    // waiting for upload
  int64_t chunk GUARDED_BY(theEngine) = kTailChunk;         // tests make it small
  // the path last warned about as not a regular file
  std::string notRegularWarned GUARDED_BY(theEngine);
  // The log's identity for the tally marks (null until its first kTallyHead bytes were read),
  // and the marks' places still ahead of offset, ascending.
  std::shared_ptr<const tallySource> source GUARDED_BY(theEngine);
  std::vector<tallyStop> stops GUARDED_BY(theEngine);
  // The last read stopped at its limit with more of the log (or a newer log) still to read.
  bool behind GUARDED_BY(theEngine) = false;

  // Follows another log from its start, forgetting the deaths held for a zone of the old one.
  void follow(std::string newFile) REQUIRES(theEngine);
  // Reads the same log again from its start with a new parser (it shrank or was replaced); the
  // deaths pending or held stay.
  void startOver() REQUIRES(theEngine);
  // The followed log's base name.
  std::string fileName() const REQUIRES(theEngine);
  // Takes the log's identity from its first kTallyHead bytes once they are there; whether it
  // was taken now (the marks' places are then for the caller to set in stops).
  bool learnSource(const logFile& f) REQUIRES(theEngine);
  // Feeds complete lines to the parser, holding each death until the log names its zone; the
  // deaths it reported.
  int64_t feed(std::string_view lines, const base::Logger& log) REQUIRES(theEngine);
  // Moves the held deaths whose zone the log named in time to pending, dropping those it named
  // none for within kZoneWait.
  void placeHeld(const base::Logger& log) REQUIRES(theEngine);
  // Drops the oldest pending deaths beyond kMaxPendingDeaths; how many went.
  size_t boundPending() REQUIRES(theEngine);
  // Keeps the rows taken at the log offset (flushed: by a flush of the open minutes) when they
  // were read, but those `sent` says were sent already, and drops the oldest beyond
  // kMaxPendingTally; how many went. `sent` is asked once for each logging player and zone of
  // the rows, with a row of theirs (its take is all it may look at).
  size_t keepTally(std::vector<combatlog::TallyRow> rows, int64_t at, bool flushed,
                   base::WallTime read, const std::function<bool(const pendingTally&)>& sent)
      REQUIRES(theEngine);
  // The same for the parser's rows (the open minutes' too when flush), taken at the offset
  // straight into the list, so a large take is never held twice; `read` is asked for the time
  // only when there are rows. Returns 0 and keeps nothing when there are none.
  size_t takeTally(bool flush, const std::function<base::WallTime()>& read,
                   const std::function<bool(const pendingTally&)>& sent) REQUIRES(theEngine);
  // Takes the parser's finished minutes during a read, so that its table holds a step's rows
  // rather than a whole pass's: they wait here for the next takeTally, which makes them rows of
  // its take (its place, time and flush) exactly as if that take had taken them all.
  void stageTally() REQUIRES(theEngine);
  // Takes off stops the marks' places a read reached: the one it ended on (returned), those it
  // passed, and the one it was cut at (cutAt, -1: none) when it did not end there.
  std::optional<tallyStop> passStops(int64_t cutAt) REQUIRES(theEngine);

 private:
  // Room for one more pending death. A first pass over a long log reports thousands: the list
  // gets room for as many as it keeps at once rather than growing a doubling at a time, which
  // would move them and touch fresh pages for each copy. Room not used is never touched.
  void roomForDeath() REQUIRES(theEngine);
  // Room in the list for n more rows at once: a first pass over a long log takes thousands, and
  // growing the list a doubling at a time would move them and touch its pages twice.
  void roomForTally(size_t n) REQUIRES(theEngine);
  // Drops the oldest rows beyond kMaxPendingTally; how many went.
  size_t boundTally() REQUIRES(theEngine);
  class tallyTaking;
  // Takes the parser's rows (the open minutes' too when flush) into staged.
  void stageFrom(bool flush) REQUIRES(theEngine);
  // Makes the staged rows a take at the offset: its place and time given to their takes, the
  // rows merged and ordered as one take would give them when the log went back in time, those
  // `sent` says were sent dropped, the rest appended to the list.
  size_t closeStaged(bool flush, base::WallTime read,
                     const std::function<bool(const pendingTally&)>& sent) REQUIRES(theEngine);
  // Empties the staged rows and their takes.
  void dropStaged() REQUIRES(theEngine);

  // The rows stageTally took, their takes (one per logging player and zone, their places set by
  // closeStaged), the latest minute among them, and whether a step took rows of a minute at or
  // before one an earlier step had taken rows of.
  std::vector<pendingTally> staged GUARDED_BY(theEngine);
  std::vector<std::shared_ptr<tallyTake>> stagedTakes GUARDED_BY(theEngine);
  int64_t stagedLast GUARDED_BY(theEngine) = INT64_MIN;
  bool stagedBack GUARDED_BY(theEngine) = false;
};

// Adler-32 (8 hex digits) of victim + "|" + zone + "|" + seconds / 10.
std::string combatlogDeathID(std::string_view victim, std::string_view zone, int64_t unixSeconds);
using nameMap = std::map<std::string, std::string>;
record::Record combatRecord(std::string_view origin, std::string_view faction, const nameMap& names,
                            const nameMap& classes, const pendingDeath& p, const nameMap& sexes);

}  // namespace ostrel::desktop::detail
