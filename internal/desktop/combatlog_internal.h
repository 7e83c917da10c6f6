// The combat log's part of the sync pass: the followed log's tail with the steps that need the
// accounts or the server (the owners of the logging characters, their tally marks, the uploads of
// deaths and tally rows), and the tidying of old logs on its background task. The App holds one
// as App::Impl::combat; it reaches the App only through the appCore it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/desktop/tail_internal.h"
#include "internal/desktop/tidy_internal.h"
#include "internal/flock/flock.h"
#include "internal/record/record.h"
#include "internal/state/state.h"

namespace ostrel::desktop::detail {

class combatLog {
 public:
  explicit combatLog(appCore& app) : app_(app) {}
  combatLog(const combatLog&) = delete;
  combatLog& operator=(const combatLog&) = delete;

  // Guarded by engineMu: the followed log with what its lines gave (an object that owns its
  // fields).
  logTail tail GUARDED_BY(theEngine);
  // The tidying of old combat logs, beside the sync passes; joined when the App closes.
  backgroundTask tidyTask;

  // The tail's steps that need the accounts or the server (tail.cpp, tail_backlog.cpp,
  // tail_deaths.cpp, tally/*.cpp; engineMu held); the tail's own are logTail's.
  // The tally's rule is tally/rule.h.
  base::Partial<Report> syncCombatLog(const base::Context& ctx) REQUIRES(theEngine);
  void readCombatLog() REQUIRES(theEngine);
  int64_t readTail() REQUIRES(theEngine);  // the bytes consumed
  // What a read that fed lines ends with: the classes the parser learned, the pending deaths
  // bounded, the status (with the log's lines as dated before the read, to tell whether they
  // read).
  void tailFed(int64_t reported, const lineDating& datedBefore) REQUIRES(theEngine);
  // Takes the flush points the accounts' marks of the followed log name into the tail; false when
  // one lies behind the offset and the tail passed it without closing the minutes there.
  bool takeInFlushes() REQUIRES(theEngine);
  // takeInFlushes, and when the tail passed a flush point another process closed the open
  // minutes at (its rows are then not the log's rows), the log read again from its start: whether
  // it must be.
  bool realignTail() REQUIRES(theEngine);
  // Closes the open minutes at the offset, a flush point.
  void flushAt(int64_t at) REQUIRES(theEngine);
  // The sink of the rows the parser closes at a place of the followed log (tally/rows.cpp): kept as
  // waiting rows but those the owner's cursor shows sent and those of a character with a gap.
  std::function<combatlog::Parser::TallyTaker(tallyPlace)> rowSink() REQUIRES(theEngine);
  // The same for rows taken elsewhere (tests), at the place in the followed log.
  void keepTally(std::vector<combatlog::TallyRow> rows, int64_t at, bool flushed)
      REQUIRES(theEngine);
  // Drops the newest waiting rows beyond the bound; those of a known account's character leave a
  // gap (said once per log).
  void boundTally() REQUIRES(theEngine);
  // Drops the waiting rows, each leaving a gap when its character's account is known; overdue:
  // dropped for waiting too long (2 h) rather than for their number, for the one Warn per log.
  void dropRows(std::vector<pendingTally> rows, bool overdue) REQUIRES(theEngine);
  // Whether a log's gaps may be read again now (nothing of their accounts waits), and the reading
  // again: the followed log from its start, a finished one put first in the backlog.
  bool gapsToRead() const REQUIRES(theEngine);
  void readAgainForGaps(const base::Folder& logs) REQUIRES(theEngine);
  // The accounts' marks fitted to the log at path, opened as f (tally/identity.cpp): a mark with a
  // place past its end made anew (the log was found shorter: what it holds went), and, where an
  // account has no mark of the log's name and first bytes, the furthest mark of another name
  // whose first bytes and size fit taken for it (a log renamed or copied is the same log). Saved
  // at once.
  void fitMarks(const std::string& path, const logFile& f) REQUIRES(theEngine);
  // The account's tally turn (its upload lock held): its state file read in, a note a run left
  // while its request was out taken (that request counts as sent); fails when the account's
  // rows must wait (the file can't be read, or a note not saved).
  base::Result<flock::Unlock> tallyTurn(Account& acc) REQUIRES(theEngine);
  base::Partial<Report> uploadCombatDeaths(const base::Context& ctx) REQUIRES(theEngine);
  base::Result<void> uploadCombatTally(const base::Context& ctx) REQUIRES(theEngine);
  // The upload's two halves (tally/upload.cpp): the waiting rows of owners that can send now, by
  // account (the rest kept waiting; those that waited too long dropped); and the sending of an
  // account's plan of requests (planTally), its turn held: each request noted, sent and its
  // cursor saved in turn, the rows of a request that could not go and of every later one kept
  // waiting. The rows sent.
  std::vector<std::pair<Account*, std::vector<pendingTally>>> tallyByAccount() REQUIRES(theEngine);
  int64_t sendTally(const base::Context& ctx, Account& acc, std::vector<tallyRequest> plan,
                    std::vector<base::Error>& errs) REQUIRES(theEngine);
  // The request on the wire: the cursor it moves once it is taken, noted beside the state before
  // it goes (noteTallySending) and forgotten once the moved cursor is saved (doneTallySending).
  base::Result<void> noteTallySending(Account& acc, const tallySource& src, const std::string& me,
                                      tallyPlace at, const std::string& row) REQUIRES(theEngine);
  void doneTallySending(Account& acc) REQUIRES(theEngine);
  // Every account's state file read in (those kept in memory only are left alone).
  void refreshStates() REQUIRES(theEngine);
  // How far each account's share of the followed log and of the logs finished in this run was
  // dealt with (the marks' Read); a finished log's mark shows it finished once none of the
  // account's rows or deaths of it wait. With save, every changed state is saved (at a stop).
  void noteLogMarks(bool save) REQUIRES(theEngine);
  // The older logs to read before the newest (every log some account is not done with, oldest
  // first) and the newest; each account's watermark set first where it has none, and moved at a
  // start and after a log was finished.
  logChoice chooseCombatLogs(const base::Folder& logs) REQUIRES(theEngine);
  // The account as the choice of logs judges it (tally/rule.h): with unknownOpen (before this run
  // read the saved files' identities), a character of no known account may be its own.
  accountLogs logsOf(const Account& acc, bool unknownOpen) const REQUIRES(theEngine);
  // Whether a log last written then is behind the account's watermark.
  bool behindWatermark(const Account& acc, int64_t mtimeNs) const REQUIRES(theEngine);
  // The watermark of an account that has none: the newest log's time at its first run, or what a
  // state of an earlier version read logs since (earlierSince). Saved at once.
  void settleWatermark(Account& acc, const std::vector<listedLog>& listing, const listedLog* newest)
      REQUIRES(theEngine);
  int64_t earlierSince(const Account& acc) const REQUIRES(theEngine);
  // Every account's watermark moved over the logs it finished, the marks it passes or of logs gone
  // let go; saved at once.
  void moveWatermarks(const std::vector<listedLog>& listing, const std::string& newest)
      REQUIRES(theEngine);
  // The logs of the folder some of the accounts is not done with, which the tidying leaves.
  std::vector<std::string> unfinishedLogs(const base::Folder& logs,
                                          const std::vector<Account*>& accounts, bool unknownOpen)
      REQUIRES(theEngine);
  // What the followed log ends with when the tail leaves it for a newer one: the open minutes
  // closed at a flush point at its end (kept in every account's mark), the deaths still waiting
  // for a zone dropped, and the log kept among the finished ones.
  void finishFollowed() REQUIRES(theEngine);
  // At the end of the main loop: how far each account's share was dealt with, saved.
  void saveMarksAtStop() EXCLUDES(theEngine);
  void noteUnnamed(Account& acc, const record::Record& r) REQUIRES(theEngine);
  void learnIdentities(Account& acc, const std::vector<record::RecordPtr>& records,
                       const std::set<std::string>& own) REQUIRES(theEngine);
  // The identity of a logging character whose account can send now (known, key registered, not
  // waiting for sign-in); null otherwise.
  const identity* usableOwner(std::string_view guid) const REQUIRES(theEngine);
  // The accounts whose key is not registered yet.
  std::vector<Account*> keyWaiters() REQUIRES(theEngine);
  // tidy_run.cpp: zips old combat logs on the background task when the setting is on (any thread
  // but one holding engineMu: the logs the tail has not finished are left alone).
  void tidyCombatLogsIfOn(const base::Context& ctx = base::Context::Background())
      EXCLUDES(theEngine);

 private:
  appCore& app_;
  // A log was finished since the watermarks last moved.
  bool watermarksDue_ GUARDED_BY(theEngine) = false;
};

}  // namespace ostrel::desktop::detail
