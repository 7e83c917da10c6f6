// The combat log's part of the sync pass: the followed log's tail with the steps that need the
// accounts or the server (the owners of the logging characters, their tally marks, the uploads of
// deaths and tally rows), and the tidying of old logs on its background task. The App holds one
// as App::Impl::combat; it reaches the App only through the appCore it is given.
#pragma once

#include <cstdint>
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
  // tail_deaths.cpp, tally.cpp, tally_upload.cpp; engineMu held); the tail's own are logTail's.
  base::Partial<Report> syncCombatLog(const base::Context& ctx) REQUIRES(theEngine);
  void readCombatLog() REQUIRES(theEngine);
  int64_t readTail() REQUIRES(theEngine);  // the bytes consumed
  // What a read that fed lines ends with: the tally taken at the offset, the classes the parser
  // learned, the pending deaths bounded, the status (with the log's lines as dated before the
  // read, to tell whether they read).
  void tailFed(int64_t reported, const lineDating& datedBefore) REQUIRES(theEngine);
  // The followed log's identity and the places of the accounts' tally marks in it, once its
  // first bytes are there.
  void learnTallySource(const logFile& f) REQUIRES(theEngine);
  // Keeps the rows taken at the log offset in the tail (flushed: by a flush of the open minutes),
  // but those that the owner's tally mark shows sent already.
  void keepTally(std::vector<combatlog::TallyRow> rows, int64_t at, bool flushed)
      REQUIRES(theEngine);
  // The same for the rows the tail's parser has ready (the open minutes' too when flush), taken
  // at the tail's offset.
  void takeTally(bool flush) REQUIRES(theEngine);
  // The rows held back (tally_holds.cpp): the dropped rows of accounts' shares of logs held back
  // (overdue: not sent within kTallyWait, else past the list's bound), each share's hold, whether
  // a take (key null) or a row lies at or past its share's hold, whether every held-back share of
  // the log has nothing waiting any more, whether such a log is to be read again, the log's rows,
  // deaths and holds let go before it is read again, and the reading again of the followed log
  // and of the logs this run finished (into the backlog) whose held-back shares drained.
  void holdBack(std::vector<pendingTally> dropped, bool overdue) REQUIRES(theEngine);
  const tallyHold* holdOf(const Account* acc, const tallySource& src) const REQUIRES(theEngine);
  bool heldBack(const tallyTake& t, const std::string* key) const REQUIRES(theEngine);
  bool holdsDrained(const tallySource& src) const REQUIRES(theEngine);
  bool holdsToRead() const REQUIRES(theEngine);
  void forgetLogRows(const tallySource& src) REQUIRES(theEngine);
  void readAgainForHolds(const std::string& folder) REQUIRES(theEngine);
  // The accounts' marks fitted to the log at path, opened as f (tally_identity.cpp): a mark past
  // its end cut back to it (the log shrank: what it holds went), and, where an account has no
  // mark of the log's name and first bytes, the furthest mark of another name whose first bytes
  // and size fit taken for it (a log renamed or copied is the same log). Saved at once.
  void fitMarks(const std::string& path, const logFile& f) REQUIRES(theEngine);
  // Gives the tail the question whether a logging player's account is known (for its takes).
  void knowOwners() REQUIRES(theEngine);
  bool tallySent(const pendingTally& p) const REQUIRES(theEngine);
  // Whether the account's marks show the row of the take with the key sent (key null: every row
  // of the take).
  bool tallyCovered(const tallyTake& t, const std::string* key) const REQUIRES(theEngine);
  // The rows of the minutes still open flushed and uploaded, as at a clean stop; the upload's
  // error.
  base::Result<void> flushTally(const base::Context& ctx) REQUIRES(theEngine);
  // The same at the end of the main loop, under engineMu, with a context of its own.
  void flushTallyAtStop() EXCLUDES(theEngine);
  base::Partial<Report> uploadCombatDeaths(const base::Context& ctx) REQUIRES(theEngine);
  base::Result<void> uploadCombatTally(const base::Context& ctx) REQUIRES(theEngine);
  // The tally upload's turn of every account owning rows of byAcc: its upload lock held, the marks
  // its state file holds read in, and the rows they show sent taken out of byAcc. The rows of an
  // account whose turn failed go back to the tail's collected rows, with the error in errs.
  std::vector<flock::Unlock> takeTallyTurns(
      std::vector<std::pair<Account*, std::vector<pendingTally>>>& byAcc,
      std::vector<base::Error>& errs) REQUIRES(theEngine);
  // Where the account's mark of a log goes once its rows[..to) (sorted by log, place and key) are
  // taken: the furthest spot none of its rows still waiting is at or before; none when the mark
  // is there already.
  std::optional<tallySpot> spotAfter(Account& acc, const std::vector<pendingTally>& rows,
                                     const std::vector<std::string>& keys, size_t to)
      REQUIRES(theEngine);
  // Whether the mark (a spot kept apart in it) is at or past the place and row (empty: every row
  // of the place).
  static bool markCovers(const state::TallyMark& m, tallyPlace at, const std::string& row);
  static bool spotCovers(const state::TallySpot& s, tallyPlace at, const std::string& row);
  // The account's mark moved to the spot (unless it is there) and saved.
  void moveTallyMark(Account& acc, const tallySpot& to, std::vector<base::Error>& errs)
      REQUIRES(theEngine);
  // The request on the wire: where the mark goes once it is taken, noted beside the state before
  // it goes (noteTallySending) and forgotten once answered (doneTallySending); one a run left
  // noted counts as sent (takeTallySending, with the account's upload lock held).
  base::Result<void> noteTallySending(Account& acc, const tallySpot& to) REQUIRES(theEngine);
  void doneTallySending(Account& acc) REQUIRES(theEngine);
  void takeTallySending(Account& acc, std::vector<base::Error>& errs) REQUIRES(theEngine);
  // Sets the account's tally mark of the log to the place (and row key there; empty: all of its
  // rows), keeping how far it was read and the spots kept apart; the logging players of the log
  // no account is known for yet get a spot of their own there, so that the mark never passes
  // their rows unsent.
  void setTallyMark(Account& acc, const tallySource& src, tallyPlace at, std::string row)
      REQUIRES(theEngine);
  // Keeps apart, in the mark, the rows of the log's logging players that have no known account.
  void keepUnknownApart(state::TallyMark& m, const tallySource& src) const REQUIRES(theEngine);
  // The logging players the tail saw in the log (null: none known).
  const std::set<std::string, std::less<>>* logPlayers(const tallySource& src) const
      REQUIRES(theEngine);
  // Takes in the accounts' tally marks of the followed log as their states hold them now: the
  // places ahead become stops, and false when another process marked a place the tail passed
  // without taking rows there (its rows then split the minutes otherwise than this tail's).
  bool takeInTallyMarks() REQUIRES(theEngine);
  // Reads the followed log again from its start, its rows dropped, after takeInTallyMarks found
  // the tail out of step with another process's marks.
  void realignTail() REQUIRES(theEngine);
  // Every account's state file read in (those kept in memory only are left alone).
  void refreshStates() REQUIRES(theEngine);
  // How far each account's share of the followed log and of the logs finished in this run was
  // dealt with (the marks' Read); a finished log's tally mark set to its end once none of the
  // account's rows of it wait. With save, every changed state is saved (at a stop).
  void noteLogMarks(bool save) REQUIRES(theEngine);
  // The older logs of the folder (not the newest) some account's mark shows unfinished.
  std::vector<std::string> unfinishedLogs(const std::string& folder, const std::string& newest)
      REQUIRES(theEngine);
  // The account's tally marks, each as far as the account's share of its log went: a mark whose
  // spot kept apart for a character now known as the account's is behind that spot (its rows are
  // still to go); with unknownOpen (before this run read the saved files' identities), so is one
  // whose spot apart is of a character with no known account.
  void addLogMarks(logMarks& out, const Account& acc, bool unknownOpen) const REQUIRES(theEngine);
  // What the followed log ends with when the tail leaves it: the open minutes flushed, the
  // deaths still waiting for a zone dropped, and the log kept among the finished ones.
  void finishFollowed() REQUIRES(theEngine);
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
};

}  // namespace ostrel::desktop::detail
