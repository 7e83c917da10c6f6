// The inside of App and Account with their locks, for the files that work on them (the sync pass
// and the steps it runs). Each topic's own pieces have a header of their own (savedfile_, tail_,
// tidy_, catchup_, links_, coach_, duelreport_, update_, status_, loop_, livelog_, cards_,
// upload_internal.h), which a file that needs nothing of App or Account includes alone.
//
// Lock order, never the reverse (each lock with the object that owns it and what it guards):
//   1. App::Impl::engineMu   the App's, taken only through detail::engineLock (as
//                            detail::theEngine): the sync pass; every account's working fields
//                            (Account::Impl), the App's caches the saved files fill (names,
//                            classes, sexes, guilds, ids, unnamed), and the pass's parts, each an
//                            object that owns its fields: the combat-log tail (tail,
//                            detail::logTail), the General.log reader (live, detail::liveSteps)
//                            and the catch-up's memory (catchup.mem, detail::catchupMemory)
//   2. App::Impl::accountsMu the App's: the account map (accounts) and first opening
//   2b. detail::duelCoach::mu the duel coach's own (App::Impl::coach.mu), taken only through
//                            detail::coachLock (as detail::theCoach): the coach's minute index,
//                            queue, done marks and cards, and every account's duelReports
//   3. App::Impl::statusMu   the App's: the account problems (accountProblems), the status
//                            snapshot (status), the status book (book: key information,
//                            public-log counters, last upload) and the updater's offer (offer,
//                            detail::updateOffer)
//   4. leaf locks            Account::Impl::viewMu (the account's published copies),
//                            App::Impl::statusDesk.appMu (app.json, detail::statusDesk),
//                            App::Impl::restoreMu (the restorer),
//                            App::Impl::leftAloneMu (the addon folders left alone),
//                            App::Impl::statusDesk.playedMu (the character folders as last
//                            walked),
//                            detail::backgroundTask's mu_ (the tidying's thread), the minute
//                            index's own (detail::logIndex's mu_ and taskMu_, taken under
//                            coach.mu), an API client's back-off, the logger
// App::Impl::updates.updateMu (the updater's, detail::updateSteps: one update check or UpdateOnce
// at a time) stands outside this order: it is taken with no lock held, and only statusMu and
// leaf locks are taken under it.
// A leaf lock is held for a few field copies (appMu: across a Save of app.json, which may wait
// for another process's lock, so it is never taken while statusMu is held). No lock but
// engineMu is held across a server call.
// The compiler checks these rules (base/mutex.h): each field names its lock with GUARDED_BY,
// each function that must run under one says REQUIRES, and each mutex names the ones it comes
// after with ACQUIRED_AFTER. The accounts' fields that an App's engineMu or coach.mu guard are
// named by detail::theEngine and detail::theCoach, which engineLock and coachLock take with the
// mutex (see there).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/base/mutex.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/cards_upload_internal.h"
#include "internal/desktop/catchup_internal.h"
#include "internal/desktop/coach_internal.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/links_internal.h"
#include "internal/desktop/livelog_internal.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/loop_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/desktop/status/status.h"
#include "internal/desktop/status_internal.h"
#include "internal/desktop/tail_internal.h"
#include "internal/desktop/tidy_internal.h"
#include "internal/desktop/update_internal.h"
#include "internal/desktop/upload_internal.h"
#include "internal/flock/flock.h"
#include "internal/linkaddon/catchup.h"
#include "internal/protocol/api.h"
#include "internal/protocol/catchup.h"
#include "internal/record/record.h"
#include "internal/release/release.h"
#include "internal/restore/restore.h"
#include "internal/sign/sign.h"
#include "internal/state/state.h"

namespace ostrel::desktop {
namespace detail {

// An account code is renewed when at most this long remains of it (a code that lives no longer
// than that: once half its life has passed); the server is asked at most once per kCodeRetry.
inline constexpr std::chrono::hours kCodeMargin{45 * 24};
inline constexpr std::chrono::seconds kCodeRetry{60};

}  // namespace detail

struct App::Impl : detail::appCore {
  // The status's steps (status.cpp, publiclog.cpp) with app.json and the character folders as
  // last walked, an object that owns its leaf locks (statusDesk.appMu, statusDesk.playedMu).
  detail::statusDesk statusDesk{*this};

  // leaf: one restore pass at a time
  base::Mutex restoreMu ACQUIRED_AFTER(detail::theEngine);
  restore::Restorer restorer GUARDED_BY(restoreMu);
  // The restore loop's (loop.cpp) settings, set by tests before Run: how often it scans whatever
  // the folder watch says, and whether it may watch at all (false: it scans at every tick, as
  // where inotify can't be used). It counts its Update calls for them.
  std::chrono::nanoseconds restoreRescan = detail::kRestoreRescan;
  bool restoreWatch = true;
  std::atomic<int64_t> restoreUpdates{0};

  // Guarded by engineMu: the combat-log tail (tail.cpp, tail_deaths.cpp, tally.cpp; an object
  // that owns its fields).
  detail::logTail tail GUARDED_BY(detail::theEngine);

  // The main loop's time; null: detail::systemTimer(). Tests set it before Run.
  detail::loopTimer* timer = nullptr;

  // The tidying of old combat logs, beside the sync passes; joined when the App closes.
  detail::backgroundTask tidyTask;

  // The catch-up's steps (catchup.cpp, catchup_request.cpp, catchup_lua.cpp, catchup_fit.cpp),
  // with what it sent for the whole program in this run (catchup.mem, guarded by engineMu; an
  // object that owns its fields). The duel reports of its results are the coach's.
  detail::catchupSteps catchup{*this, live,
                               [this](const Account& acc) { return coach.duelReportsOf(acc); }};

  // Guarded by engineMu: what the addon's lines in General.log gave in this run, with the live
  // log's steps (livelog.cpp, warsend.cpp; an object that owns its fields). Its guild-war sends
  // rewrite Catchup.lua through the catch-up.
  detail::liveSteps live GUARDED_BY(detail::theEngine){*this, catchup};

  // The link addon's steps: Links.lua and the addon keys (links.cpp).
  detail::linkSteps links{*this};

  // The duel coach (coaching.cpp), an object that owns its lock, coach.mu (see there); it
  // rewrites Catchup.lua through the catch-up's writeCatchups.
  detail::duelCoach coach{*this, [this](const std::vector<AccountPtr>& accounts) REQUIRES(
                                     detail::theEngine) { catchup.writeCatchups(accounts); }};
  // The duels' upload (duels.cpp; engineMu held).
  detail::duelUploads duels{*this};
  // The calling cards, posters and reports (cards.cpp, cards_reports.cpp, reporttip.cpp).
  detail::cardSteps cards{*this};

  // sync.cpp (engineMu held)
  SyncResult syncOnce(const base::Context& ctx) REQUIRES(detail::theEngine);
  base::Partial<Report> syncAccount(const base::Context& ctx, Account& acc)
      REQUIRES(detail::theEngine);
  base::Result<void> registerKey(const base::Context& ctx, Account& acc)
      REQUIRES(detail::theEngine);
  void refreshAccountCode(const base::Context& ctx, Account& acc) REQUIRES(detail::theEngine);
  // Uploads the items in batches, marking each; the counts and the error that ended it.
  base::Partial<Report> uploadRecords(const base::Context& ctx, Account& acc,
                                      std::vector<apiclient::Item> items)
      REQUIRES(detail::theEngine);

  // The combat-log tail's steps that need the accounts or the server (tail.cpp, tail_deaths.cpp,
  // tally.cpp; engineMu held); the tail's own are detail::logTail's.
  base::Partial<Report> syncCombatLog(const base::Context& ctx) REQUIRES(detail::theEngine);
  void readCombatLog() REQUIRES(detail::theEngine);
  int64_t readTail() REQUIRES(detail::theEngine);  // the bytes consumed
  // What a read that fed lines ends with: the tally taken at the offset, the classes the parser
  // learned, the pending deaths bounded, the status.
  void tailFed(int64_t reported) REQUIRES(detail::theEngine);
  // The followed log's identity and the places of the accounts' tally marks in it, once its
  // first bytes are there.
  void learnTallySource(const detail::logFile& f) REQUIRES(detail::theEngine);
  // Keeps the rows taken at the log offset in the tail (flushed: by a flush of the open minutes),
  // but those that the owner's tally mark shows sent already.
  void keepTally(std::vector<combatlog::TallyRow> rows, int64_t at, bool flushed)
      REQUIRES(detail::theEngine);
  // The same for the rows the tail's parser has ready (the open minutes' too when flush), taken
  // at the tail's offset.
  void takeTally(bool flush) REQUIRES(detail::theEngine);
  // Gives the tail the question whether a logging player's account is known (for its takes).
  void knowOwners() REQUIRES(detail::theEngine);
  bool tallySent(const detail::pendingTally& p) const REQUIRES(detail::theEngine);
  // Whether the account's marks show the row of the take with the key sent (key null: every row
  // of the take).
  bool tallyCovered(const detail::tallyTake& t, const std::string* key) const
      REQUIRES(detail::theEngine);
  // The rows of the minutes still open flushed and uploaded, as at a clean stop; the upload's
  // error.
  base::Result<void> flushTally(const base::Context& ctx) REQUIRES(detail::theEngine);
  // The same at the end of the main loop, under engineMu, with a context of its own.
  void flushTallyAtStop() EXCLUDES(detail::theEngine);
  base::Partial<Report> uploadCombatDeaths(const base::Context& ctx) REQUIRES(detail::theEngine);
  base::Result<void> uploadCombatTally(const base::Context& ctx) REQUIRES(detail::theEngine);
  // The tally upload's turn of every account owning rows of byAcc: its upload lock held, the marks
  // its state file holds read in, and the rows they show sent taken out of byAcc. The rows of an
  // account whose turn failed go back to the tail's collected rows, with the error in errs.
  std::vector<flock::Unlock> takeTallyTurns(
      std::vector<std::pair<Account*, std::vector<detail::pendingTally>>>& byAcc,
      std::vector<base::Error>& errs) REQUIRES(detail::theEngine);
  // Where the account's mark of a log goes once its rows[..to) (sorted by log, place and key) are
  // taken: the furthest spot none of its rows still waiting is at or before; none when the mark
  // is there already.
  std::optional<detail::tallySpot> spotAfter(Account& acc,
                                             const std::vector<detail::pendingTally>& rows,
                                             const std::vector<std::string>& keys, size_t to)
      REQUIRES(detail::theEngine);
  // Whether the mark is at or past the place and row (empty: every row of the place).
  static bool markCovers(const state::TallyMark& m, detail::tallyPlace at, const std::string& row);
  // The account's mark moved to the spot (unless it is there) and saved.
  void moveTallyMark(Account& acc, const detail::tallySpot& to, std::vector<base::Error>& errs)
      REQUIRES(detail::theEngine);
  // The request on the wire: where the mark goes once it is taken, noted beside the state before
  // it goes (noteTallySending) and forgotten once answered (doneTallySending); one a run left
  // noted counts as sent (takeTallySending, with the account's upload lock held).
  base::Result<void> noteTallySending(Account& acc, const detail::tallySpot& to)
      REQUIRES(detail::theEngine);
  void doneTallySending(Account& acc) REQUIRES(detail::theEngine);
  void takeTallySending(Account& acc, std::vector<base::Error>& errs) REQUIRES(detail::theEngine);
  // Sets the account's tally mark of the log to the place (and row key there; empty: all of its
  // rows), keeping how far it was read.
  void setTallyMark(Account& acc, const detail::tallySource& src, detail::tallyPlace at,
                    std::string row) REQUIRES(detail::theEngine);
  // Takes in the accounts' tally marks of the followed log as their states hold them now: the
  // places ahead become stops, and false when another process marked a place the tail passed
  // without taking rows there (its rows then split the minutes otherwise than this tail's).
  bool takeInTallyMarks() REQUIRES(detail::theEngine);
  // Reads the followed log again from its start, its rows dropped, after takeInTallyMarks found
  // the tail out of step with another process's marks.
  void realignTail() REQUIRES(detail::theEngine);
  // Every account's state file read in (those kept in memory only are left alone).
  void refreshStates() REQUIRES(detail::theEngine);
  // How far each account's share of the followed log and of the logs finished in this run was
  // dealt with (the marks' Read); a finished log's tally mark set to its end once none of the
  // account's rows of it wait. With save, every changed state is saved (at a stop).
  void noteLogMarks(bool save) REQUIRES(detail::theEngine);
  // The older logs of the folder (not the newest) some account's mark shows unfinished.
  std::vector<std::string> unfinishedLogs(const std::string& folder, const std::string& newest)
      REQUIRES(detail::theEngine);
  // What the followed log ends with when the tail leaves it: the open minutes flushed, the
  // deaths still waiting for a zone dropped, and the log kept among the finished ones.
  void finishFollowed() REQUIRES(detail::theEngine);
  void noteUnnamed(Account& acc, const record::Record& r) REQUIRES(detail::theEngine);
  void learnIdentities(Account& acc, const std::vector<record::RecordPtr>& records,
                       const std::set<std::string>& own) REQUIRES(detail::theEngine);
  // The identity of a logging character whose account can send now (known, key registered, not
  // waiting for sign-in); null otherwise.
  const detail::identity* usableOwner(std::string_view guid) const REQUIRES(detail::theEngine);
  // The accounts whose key is not registered yet.
  std::vector<Account*> keyWaiters() REQUIRES(detail::theEngine);
  // tidy.cpp: zips old combat logs on the background task when the setting is on (any thread but
  // one holding engineMu: the logs the tail has not finished are left alone).
  void tidyCombatLogsIfOn(const base::Context& ctx = base::Context::Background())
      EXCLUDES(detail::theEngine);

  // The main loop (loop.cpp).
  void runRestore(const base::Context& ctx);
  // RefreshAccounts, the update step, the tidying (the Run task, no lock held).
  void housekeep(const base::Context& ctx);

  // The self-update's steps (update.cpp), an object that owns its lock, updates.updateMu (see
  // there).
  detail::updateSteps updates{*this};
};

}  // namespace ostrel::desktop
