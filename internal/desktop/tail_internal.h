// The combat-log tail: the followed log with its parser, the deaths and tally rows waiting for
// upload, and which account owns a logging character (tail.cpp, tail_rows.cpp, tail_backlog.cpp,
// tail_deaths.cpp, tally.cpp). The steps that need the accounts or the server are
// detail::combatLog's (combatlog_internal.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/combatlog/parser.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/logs/dating.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/record/record.h"
#include "internal/state/state.h"

namespace ostrel::desktop::detail {

// The places of takes a tail remembers (a tray takes rows at every pass): a mark of another
// process at a place forgotten makes the tail read the log again.
inline constexpr size_t kTakenKept = 4096;
// The logs a run remembers having finished while their deaths or rows wait for upload.
inline constexpr size_t kFinishedKept = 16;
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

// A combat log tally rows are taken from: its base name and the checksum of its first
// kTallyHead bytes (the Head of its marks in the accounts' states).
inline constexpr size_t kTallyHead = 64;
struct tallySource {
  std::string file;
  std::string head;
  // The same log (by name and first bytes), whichever read of it made the value.
  bool same(const tallySource& o) const { return file == o.file && head == o.head; }
};

struct pendingDeath {
  combatlog::Death d;
  int k = 0;  // its place among the deaths of one logging player in one millisecond
  // The log it was read from (null: from no log, as in tests) and the offset of its line there.
  std::shared_ptr<const tallySource> from;
  int64_t at = 0;
};

// A place in a log where tally rows are taken: the offset, and whether the minutes still open
// there were flushed. Places compare in that order.
using tallyPlace = std::pair<int64_t, bool>;
// Where an account's tally mark of a log stands: the place, and the key of the last row sent
// there (empty: every row of the place); with who, the spot of that logging character's rows
// kept apart in the mark (state::TallyMark::Apart) rather than the mark's own place.
struct tallySpot {
  std::shared_ptr<const tallySource> src;
  tallyPlace at;
  std::string row;
  std::string who = {};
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
  // Whether the logging player's account was known when the rows were taken. Rows taken before
  // it was are judged only by the marks other processes and earlier runs set: this process's
  // own marks passed them while they could not go.
  bool placed = true;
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

// Rows of an account's share of a log that were dropped unsent (the collected rows past their
// bound, or not sent within kTallyWait): the spot of the earliest of them. The log still holds
// them, so they are not lost: the account's mark of the log never passes that spot, no later row
// of the share goes up (the mark could not tell it from the dropped ones), and once nothing of
// the share waits any more the log is read again from its start for them.
struct tallyHold {
  std::shared_ptr<const tallySource> src;
  const Account* acc = nullptr;
  tallyPlace at;
  std::string row;  // the key of the earliest row dropped at that place
};

// A place where an earlier run took tally rows it sent (an account's mark): the tail reads up to
// it exactly, takes the tally there (and flushes it, when that run did), so that the rows it
// sent are the same rows again and are let go.
struct tallyStop {
  int64_t offset = 0;
  bool flush = false;
};

// The followed combat log with what its lines gave: the parser, the deaths waiting for a zone or
// for upload, the tally rows waiting for upload and the places where earlier runs took rows.
// Empty until a log is found. Its place (offset, skipping) is where the tail stands in it. The
// App's combatLog holds one; its fields are the sync pass's, guarded by the App's engineMu (as
// theEngine).
// What needs the accounts (the owners of the logging characters, their tally marks) or the
// server is the combatLog's that holds it (combatlog_internal.h), which calls these.
struct logTail : filePlace {
  std::string file GUARDED_BY(theEngine);
  inodeSeen seen GUARDED_BY(theEngine);  // the file read last
  lineReader reader GUARDED_BY(theEngine);
  combatlog::Parser parser GUARDED_BY(theEngine);
  std::map<std::string, int64_t, std::less<>> lastMs GUARDED_BY(theEngine);
  std::map<std::string, int, std::less<>> lastK GUARDED_BY(theEngine);
  std::vector<pendingDeath> pending GUARDED_BY(theEngine);   // zone known, waiting for upload
  std::vector<pendingDeath> held GUARDED_BY(theEngine);      // waiting for the log to name a zone
  std::vector<pendingTally> tally GUARDED_BY(theEngine);     // waiting for upload
  int64_t chunk GUARDED_BY(theEngine) = kTailChunk;          // tests make it small
  size_t maxTally GUARDED_BY(theEngine) = kMaxPendingTally;  // and this
  // the path last warned about as not a regular file, and the logs warned about as dated ahead
  std::string notRegularWarned GUARDED_BY(theEngine);
  std::set<std::string, std::less<>> aheadWarned GUARDED_BY(theEngine);
  // The log's lines fed so far (since its start, or since it was read again from its start) and
  // how many had no time stamp that reads; the path last warned about as unreadable.
  lineDating dating GUARDED_BY(theEngine);
  std::string undatedWarned GUARDED_BY(theEngine);
  // The log's identity for the tally marks (null until its first kTallyHead bytes were read),
  // and the marks' places still ahead of offset, ascending.
  // Its name changes with the log's when the followed log is renamed (every row and death taken
  // from it then goes with the new name).
  std::shared_ptr<tallySource> source GUARDED_BY(theEngine);
  std::vector<tallyStop> stops GUARDED_BY(theEngine);
  // The last read stopped at its limit with more of the log (or a newer log) still to read.
  bool behind GUARDED_BY(theEngine) = false;
  // Whether a logging player's account is known (null: every one is); asked once for each take's
  // player and zone, for its placed.
  std::function<bool(const std::string&)> ownerKnown GUARDED_BY(theEngine);

  // What keeps the tally rows of this log going up once while another process (a -once run
  // beside the tray) reads and sends the same log, and what says how far each account's share
  // of the log was dealt with. See the rule in tally.cpp.
  // The places this tail took rows at in the log since it started on it (the latest kTakenKept),
  // and the latest one.
  std::set<tallyPlace> takenAt GUARDED_BY(theEngine);
  tallyPlace lastTake GUARDED_BY(theEngine){0, false};
  // Each account's tally mark of this log as this process last knew it (its own save, or a read
  // of the state file), and the furthest place another process or an earlier run marked.
  std::map<const Account*, tallyPlace> knownMarks GUARDED_BY(theEngine);
  std::map<const Account*, tallyPlace> foreignMarks GUARDED_BY(theEngine);
  // The logging players whose deaths or rows this log held so far.
  std::set<std::string, std::less<>> players GUARDED_BY(theEngine);
  // The older logs a start found unfinished, to be read before the newest (oldest first); set
  // once, at the first read of a run.
  std::deque<std::string> backlog GUARDED_BY(theEngine);
  bool backlogFound GUARDED_BY(theEngine) = false;
  // Logs this run finished reading whose deaths or rows may still wait for upload, with their
  // last place (their size, flushed), so the accounts' marks can be set once nothing waits.
  struct finishedLog {
    std::shared_ptr<const tallySource> source;
    int64_t size = 0;
    std::set<std::string, std::less<>> players;
    std::map<const Account*, tallyPlace> foreignMarks;
  };
  std::vector<finishedLog> finished GUARDED_BY(theEngine);
  // The shares of logs whose rows were held back (tallyHold); the rows the list's bound dropped
  // last, for the combatLog to hold back; the logs whose hold was logged; and, per log (by
  // file and head), the offset of the earliest line whose death the pending deaths' bound
  // dropped, which the accounts' Read of the log never passes, so a later read finds it again.
  std::vector<tallyHold> holds GUARDED_BY(theEngine);
  std::vector<pendingTally> overflow GUARDED_BY(theEngine);
  std::set<std::string, std::less<>> holdWarned GUARDED_BY(theEngine);
  std::map<std::pair<std::string, std::string>, int64_t> deathsDropped GUARDED_BY(theEngine);

  // The place rows would be taken at now.
  tallyPlace place() const REQUIRES(theEngine) {
    return std::max(lastTake, tallyPlace{offset, false});
  }
  // Notes a take at the offset.
  void tookAt(bool flush) REQUIRES(theEngine);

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
  int64_t feed(std::string_view lines, const base::Logger& log, int64_t at = 0) REQUIRES(theEngine);
  // Moves the held deaths whose zone the log named in time to pending, dropping those it named
  // none for within kZoneWait.
  void placeHeld(const base::Logger& log) REQUIRES(theEngine);
  // Drops the oldest pending deaths beyond kMaxPendingDeaths, noting in deathsDropped where the
  // earliest of each log's stood; how many went.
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
  // Moves the newest rows beyond maxTally to overflow; how many went.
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

// Whether an account's mark says its share of a log of this size was dealt with whole: every
// death read and sent, the tally taken at the end with the open minutes flushed, and sent.
inline bool logFinished(const state::TallyMark& m, int64_t size) {
  return m.Read >= size && m.Offset >= size && m.Flushed;
}

// The accounts' tally marks, by the log's base name.
using logMarks = std::map<std::string, std::vector<state::TallyMark>, std::less<>>;
struct unfinishedLog {
  std::string path;
  int64_t mtimeNs = 0;
};
// The logs "WoWCombatLog-*.txt" of the folder that a mark of the same first bytes shows unfinished,
// oldest first (by modification time, then name). Read by the tail at a start and by the tidying,
// which leaves them alone.
std::vector<unfinishedLog> findUnfinished(const std::string& folder, const logMarks& marks);
// The checksum of a log's first kTallyHead bytes that its marks carry; empty while it is shorter.
std::string logHead(const logFile& f);
// Marks the log at path as read for its tally to its end in st (its deaths still to read): a mark
// could not say how far its rows went, and a row sent twice can't be taken back. False when it
// can't be read or is too short to be known again (tally_identity.cpp).
bool markLogSent(state::State& st, const std::string& path, int64_t nowUnix);
// The same for the player's own logs of the folder, the newest a state keeps marks of; how many.
size_t markLogsSent(state::State& st, const std::string& folder, int64_t nowUnix);

// Adler-32 (8 hex digits) of victim + "|" + zone + "|" + seconds / 10.
std::string combatlogDeathID(std::string_view victim, std::string_view zone, int64_t unixSeconds);
using nameMap = std::map<std::string, std::string>;
record::Record combatRecord(std::string_view origin, std::string_view faction, const nameMap& names,
                            const nameMap& classes, const pendingDeath& p, const nameMap& sexes);

}  // namespace ostrel::desktop::detail
