// The combat-log tail: the followed log with its parser, the deaths and tally rows waiting for
// upload, and which account owns a logging character (tail.cpp, tail_backlog.cpp,
// tail_deaths.cpp). The tally's rule is tally/rule.h; the steps that need the accounts or the
// server are detail::combatLog's (combatlog_internal.h).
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
#include "internal/desktop/tally/rule.h"
#include "internal/record/record.h"
#include "internal/state/state.h"

namespace ostrel::desktop::detail {

// The tail reads at most this much of the log in one pass.
inline constexpr int64_t kTailChunk = 32ll << 20;
inline constexpr size_t kMaxPendingDeaths = 5000;
inline constexpr size_t kMaxPendingTally = 20000;
inline constexpr size_t kTallyBatch = 5000;
// A request on the wire when the program stops is finished within this long.
inline constexpr std::chrono::seconds kStopTallyWait{5};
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
  // The log it was read from (null: from no log, as in tests) and the offset of its line there.
  std::shared_ptr<const tallySource> from;
  int64_t at = 0;
};

// A gap (tally/rule.h): a logging character of a log whose rows were dropped unsent, from the key
// of the earliest of them on.
struct tallyGap {
  std::shared_ptr<const tallySource> src;
  std::string me;
  tallyPlace at;
  std::string row;
  // Whether the row at the place with the key (empty: every row there) lies in the gap.
  bool holds(tallyPlace place, std::string_view key) const {
    if (place != at) return place > at;
    return key.empty() || key >= row;
  }
};

// The followed combat log with what its lines gave: the parser and the maker of its tally rows,
// the deaths waiting for a zone or for upload, the waiting tally rows and the gaps among them.
// Empty until a log is found. Its place (offset, skipping) is where the tail stands in it; a log
// is always read from its start. The App's combatLog holds one; its fields are the sync pass's,
// guarded by the App's engineMu (as theEngine). What needs the accounts (the owners of the
// logging characters, their marks) or the server is the combatLog's (combatlog_internal.h).
struct logTail : filePlace {
  // The game's Logs folder, held for the pass (none while it can't be opened): every log is
  // listed, looked at and opened below it, under the link rule.
  std::shared_ptr<const base::Folder> logs GUARDED_BY(theEngine);
  // The followed log: logs->PathOf(its name).
  std::string file GUARDED_BY(theEngine);
  inodeSeen seen GUARDED_BY(theEngine);  // the file read last
  lineReader reader GUARDED_BY(theEngine);
  combatlog::Parser parser GUARDED_BY(theEngine);
  tallyMaker maker GUARDED_BY(theEngine);
  std::map<std::string, int64_t, std::less<>> lastMs GUARDED_BY(theEngine);
  std::map<std::string, int, std::less<>> lastK GUARDED_BY(theEngine);
  std::vector<pendingDeath> pending GUARDED_BY(theEngine);  // zone known, waiting for upload
  std::vector<pendingDeath> held GUARDED_BY(theEngine);     // waiting for the log to name a zone
  std::vector<pendingTally> tally GUARDED_BY(theEngine);    // the waiting rows
  std::vector<tallyGap> gaps GUARDED_BY(theEngine);
  int64_t chunk GUARDED_BY(theEngine) = kTailChunk;          // tests make it small
  size_t maxTally GUARDED_BY(theEngine) = kMaxPendingTally;  // and this
  // the path last warned about as not a regular file, and the logs warned about as dated ahead
  std::string notRegularWarned GUARDED_BY(theEngine);
  std::set<std::string, std::less<>> aheadWarned GUARDED_BY(theEngine);
  // The log's lines fed so far (since its start) and how many had no time stamp that reads; the
  // path last warned about as unreadable.
  lineDating dating GUARDED_BY(theEngine);
  std::string undatedWarned GUARDED_BY(theEngine);
  // The path last warned about as having advanced blocks that don't read.
  std::string blocksWarned GUARDED_BY(theEngine);
  // The log's identity (null until its first kTallyHead bytes were read); its name changes with
  // the log's when the followed log is renamed (every row and death taken from it goes with it).
  std::shared_ptr<tallySource> source GUARDED_BY(theEngine);
  // The log's flush points ahead of offset (ascending), from the accounts' marks, and those the
  // tail closed the open minutes at so far (or found no line end at).
  std::vector<int64_t> flushes GUARDED_BY(theEngine);
  std::vector<int64_t> flushed GUARDED_BY(theEngine);
  // The last read stopped at its limit with more of the log (or another log) still to read.
  bool behind GUARDED_BY(theEngine) = false;
  // The logging players whose deaths or rows this log held so far.
  std::set<std::string, std::less<>> players GUARDED_BY(theEngine);
  // The log's modification time at the last read (Unix nanoseconds): whether it is behind an
  // account's watermark.
  int64_t mtimeNs GUARDED_BY(theEngine) = 0;
  // The older logs to read before the newest (oldest first): those a start found unfinished, and
  // a log read again for its gaps.
  std::deque<std::string> backlog GUARDED_BY(theEngine);
  bool backlogFound GUARDED_BY(theEngine) = false;
  // Logs this run read to their end (closed by a flush point there) whose deaths or rows may still
  // wait for upload, so the accounts' marks can show them finished once nothing waits; a log goes
  // once every account is done with it.
  struct finishedLog {
    std::shared_ptr<const tallySource> source;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    std::set<std::string, std::less<>> players;
  };
  std::vector<finishedLog> finished GUARDED_BY(theEngine);
  // The logs whose dropped rows were said; and, per log (by file and head), the offset of the
  // earliest line whose death the pending deaths' bound dropped, which the accounts' Read of the
  // log never passes, so a later read finds it again.
  std::set<std::string, std::less<>> dropWarned GUARDED_BY(theEngine);
  std::map<std::pair<std::string, std::string>, int64_t> deathsDropped GUARDED_BY(theEngine);

  // Follows another log from its start, forgetting the deaths held for a zone of the old one; the
  // old one's waiting rows and pending deaths stay.
  void follow(std::string newFile) REQUIRES(theEngine);
  // Reads the same log again from its start with a new parser; its waiting rows, pending deaths
  // and gaps go (the read makes them again), the other logs' stay.
  void startOver() REQUIRES(theEngine);
  // Drops the log's waiting rows, pending deaths and gaps, for a read of it from its start.
  void forget(const tallySource& src) REQUIRES(theEngine);
  // The followed log's base name.
  std::string fileName() const REQUIRES(theEngine);
  // Takes the log's identity from its first kTallyHead bytes once they are there; whether it
  // was taken now. What waits of the same log from an earlier reading of it (a log left and
  // followed again) is forgotten: this reading, from the log's start, makes it again.
  bool learnSource(const logFile& f) REQUIRES(theEngine);
  // Feeds complete lines (the first at offset at; the text ends before the last one's line feed)
  // to the parser, holding each death until the log
  // names its zone and handing the rows each line closes to `rows`; the deaths it reported.
  int64_t feed(std::string_view lines, const base::Logger& log, int64_t at,
               const std::function<combatlog::Parser::TallyTaker(tallyPlace)>& rows)
      REQUIRES(theEngine);
  // Moves the held deaths whose zone the log named in time to pending, dropping those it named
  // none for within kZoneWait.
  void placeHeld(const base::Logger& log) REQUIRES(theEngine);
  // Drops the oldest pending deaths beyond kMaxPendingDeaths, noting in deathsDropped where the
  // earliest of each log's stood; how many went.
  size_t boundPending() REQUIRES(theEngine);
  // The logging character's gap in the log (null: none).
  const tallyGap* gapOf(const tallySource* src, std::string_view me) const REQUIRES(theEngine);
  // Whether the waiting row lies in a gap.
  bool inGap(const pendingTally& p) const REQUIRES(theEngine);

 private:
  // Room for one more pending death. A first pass over a long log reports thousands: the list
  // gets room for as many as it keeps at once rather than growing a doubling at a time, which
  // would move them and touch fresh pages for each copy. Room not used is never touched.
  void roomForDeath() REQUIRES(theEngine);
};

// The head of a log's first kTallyHead bytes (tally/rule.h), and the legacy head earlier versions
// named it by; empty while it is shorter.
std::string logHead(const logFile& f);
std::string legacyLogHead(const logFile& f);
// The player's combat logs of the folder with their heads, as a start judges them (each opened
// as the tail opens it: the player's regular file, under the link rule).
std::vector<listedLog> listLogs(const base::Folder& logs);
// A log's modification time in nanoseconds, from the file it was opened as.
std::optional<int64_t> modifiedNs(const logFile& f);
// Marks the log name of the Logs folder held as sent for its tally to its end in st (its deaths
// still to read): a mark could not say how far its rows went, and a row sent twice can't be taken
// back. False when it can't be read or is too short to be known again (tally/identity.cpp).
bool markLogSent(state::State& st, const base::Folder& logs, const std::string& name,
                 int64_t nowUnix);
// The same for a state started afresh: its watermark is set to the newest log's time and the logs
// from then on are marked as sent; how many.
size_t markLogsSent(state::State& st, const base::Folder& logs, int64_t nowUnix);

// Adler-32 (8 hex digits) of victim + "|" + zone + "|" + seconds / 10.
std::string combatlogDeathID(std::string_view victim, std::string_view zone, int64_t unixSeconds);
using nameMap = std::map<std::string, std::string>;
record::Record combatRecord(std::string_view origin, std::string_view faction, const nameMap& names,
                            const nameMap& classes, const pendingDeath& p, const nameMap& sexes);

}  // namespace ostrel::desktop::detail
