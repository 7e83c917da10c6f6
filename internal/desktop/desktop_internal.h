// The inside of App and Account with their locks, for the files that work on them (the sync pass
// and the steps it runs). Each topic's own pieces have a header of their own (savedfile_, tail_,
// tidy_, combatlog_, catchup_, links_, coach_, duelreport_, update_, loop_, livelog_, cards_,
// upload_internal.h), which a file that needs nothing of App or Account includes alone.
//
// Lock order, never the reverse (each lock with the object that owns it and what it guards):
//   1. App::Impl::engineMu   the App's, taken only through detail::engineLock (as
//                            detail::theEngine): the sync pass; every account's working fields
//                            (Account::Impl), the App's caches the saved files fill (names,
//                            classes, sexes, guilds, ids, unnamed), and the pass's parts, each an
//                            object that owns its fields: the combat-log tail (combat.tail,
//                            detail::logTail), the General.log reader (live, detail::liveLog) and
//                            the catch-up's memory (catchupMem, detail::catchupMemory)
//   2. App::Impl::accountsMu the App's: the account map (accounts) and first opening
//   2b. detail::duelCoach::mu the duel coach's own (App::Impl::coach.mu), taken only through
//                            detail::coachLock (as detail::theCoach): the coach's minute index,
//                            queue, done marks and cards, and every account's duelReports
//   3. App::Impl::statusMu   the App's: the account problems (accountProblems), the status
//                            snapshot (status), the status book (book: key information,
//                            public-log counters, last upload) and the updater's offer (offer,
//                            detail::updateOffer)
//   4. leaf locks            Account::Impl::viewMu (the account's published copies),
//                            App::Impl::appMu (app.json), App::Impl::restoreMu (the restorer),
//                            App::Impl::leftAloneMu (the addon folders left alone),
//                            App::Impl::playedMu (the character folders as last walked),
//                            detail::backgroundTask's mu_ (the tidying's thread), the minute
//                            index's own (detail::logIndex's mu_ and taskMu_, taken under
//                            coach.mu), an API client's back-off, the logger
// App::Impl::updateMu (the updater's: one update check or UpdateOnce at a time) stands outside
// this order: it is taken with no lock held, and only statusMu and leaf locks are taken under it.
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
#include "internal/desktop/catchup_internal.h"
#include "internal/desktop/coach_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/livelog_internal.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/loop_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/desktop/status/status.h"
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

// Duels go up in calls of at most this many (records in batches of kUploadBatch).
inline constexpr size_t kDuelBatch = 50;
// An account code is renewed when at most this long remains of it (a code that lives no longer
// than that: once half its life has passed); the server is asked at most once per kCodeRetry.
inline constexpr std::chrono::hours kCodeMargin{45 * 24};
inline constexpr std::chrono::seconds kCodeRetry{60};

// Whether a GUID is a confirmed character of the account's user: it is, it is not, or that is
// not known (the server could not be asked).
enum class ownership { owned, notOwned, unknown };

// One guild-war action's answer, and whether it is final (kept, never sent again) or the action
// waits for a later try.
struct actionOutcome {
  linkaddon::ActionAnswer answer;
  bool settled = false;
};

}  // namespace detail

struct App::Impl : detail::appCore {
  // leaf: guards app (never taken with statusMu held)
  base::Mutex appMu ACQUIRED_AFTER(accountsMu);
  state::State app GUARDED_BY(appMu);  // app.json

  // leaf: one restore pass at a time
  base::Mutex restoreMu ACQUIRED_AFTER(detail::theEngine);
  restore::Restorer restorer GUARDED_BY(restoreMu);
  // The restore loop's (loop.cpp) settings, set by tests before Run: how often it scans whatever
  // the folder watch says, and whether it may watch at all (false: it scans at every tick, as
  // where inotify can't be used). It counts its Update calls for them.
  std::chrono::nanoseconds restoreRescan = detail::kRestoreRescan;
  bool restoreWatch = true;
  std::atomic<int64_t> restoreUpdates{0};

  // The combat log's part of the pass (combatlog_internal.h): the combat-log tail (combat.tail,
  // guarded by engineMu), its steps, and the tidying's background task (combat.tidyTask).
  detail::combatLog combat{*this};

  // The main loop's time; null: detail::systemTimer(). Tests set it before Run.
  detail::loopTimer* timer = nullptr;
  // The character folders of each account as last walked (status.cpp), with when (steady
  // clock). Guarded by playedMu, a leaf never held across a walk: Status uses a walk younger than
  // kPlayedFresh and walks itself otherwise; the main loop renews the older half after its passes.
  struct playedWalk {
    std::vector<wowpath::Character> chars;
    base::MonoTime at{};
  };
  base::Mutex playedMu;
  std::map<std::string, playedWalk> played GUARDED_BY(playedMu);
  std::vector<wowpath::Character> charactersPlayed(const std::string& account,
                                                   std::chrono::nanoseconds maxAge)
      EXCLUDES(playedMu);
  void renewPlayed() EXCLUDES(playedMu);

  // Guarded by engineMu: what the catch-up sent for the whole program in this run (catchup.cpp;
  // an object that owns its fields).
  detail::catchupMemory catchupMem;

  // Guarded by engineMu: what the addon's lines in General.log gave in this run (livelog.cpp,
  // warsend.cpp; an object that owns its fields).
  detail::liveLog live GUARDED_BY(detail::theEngine);

  // The duel coach (coaching.cpp), an object that owns its lock, coach.mu (see there).
  detail::duelCoach coach;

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

  // cards.cpp, cards_reports.cpp (engineMu held): the calling cards and posters of a read, and
  // the account's unmarked reports (whether its catch-up's received reports changed); a
  // notification when the shell gave a Notify; the server address followed by a path; the
  // account's state saved ("saving state" logged on failure) and its view published. When the
  // server asks to slow down, the picks or shots not yet tried wait in pendingCards or
  // pendingPosters for the next pass.
  void uploadCards(const base::Context& ctx, Account& acc,
                   const std::vector<detail::cardPick>& picks) REQUIRES(detail::theEngine);
  void uploadPosters(const base::Context& ctx, Account& acc,
                     const std::vector<detail::posterShot>& shots) REQUIRES(detail::theEngine);
  detail::receivedChange uploadReports(const base::Context& ctx, Account& acc)
      REQUIRES(detail::theEngine);

  // duels.cpp (engineMu held): the account's own duels of the list that are not marked yet.
  detail::uploadEnd uploadDuels(const base::Context& ctx, Account& acc,
                                const std::vector<protocol::Duel>& duels,
                                const std::set<std::string>& own) REQUIRES(detail::theEngine);

  // catchup.cpp (engineMu held)
  void catchUp(const base::Context& ctx, const std::vector<AccountPtr>& accounts)
      REQUIRES(detail::theEngine);
  void writeCatchups(const std::vector<AccountPtr>& accounts) REQUIRES(detail::theEngine);
  bool catchupIsDue(const Account& acc) const REQUIRES(detail::theEngine);
  std::chrono::seconds catchupEvery(const Account& acc, base::WallTime now) const
      REQUIRES(detail::theEngine);
  bool raceNow(const Account& acc, base::WallTime now) const REQUIRES(detail::theEngine);
  std::map<std::string, int64_t> catchupHave(const Account& acc) const REQUIRES(detail::theEngine);
  void noteDropped(Account& acc, const std::vector<protocol::Record>& dropped)
      REQUIRES(detail::theEngine);
  std::map<std::string, std::string> unsentNames() const REQUIRES(detail::theEngine);
  std::map<std::string, protocol::PlayerTraits> unsentTraits() const REQUIRES(detail::theEngine);
  std::vector<std::string> unnamedGUIDs() REQUIRES(detail::theEngine);

  // links.cpp (engineMu held, but writeStopped, which takes it itself)
  void writeLinksWith(const std::vector<AccountPtr>& accounts, bool stopped)
      REQUIRES(detail::theEngine);
  void uploadAddonKeys(const base::Context& ctx, Account& acc) REQUIRES(detail::theEngine);
  void renewAddonSeed(Account& acc, int64_t resetAt) REQUIRES(detail::theEngine);
  // Links.lua with the stopped flag set, for the end of the main loop; takes engineMu itself.
  void writeStopped() EXCLUDES(detail::theEngine);

  // The live log's pieces of the catch-up (the guild-war work; engineMu held): whether a war of
  // the account is on or near, whether war sightings wait, the rosters and sightings to send (the
  // old sightings are forgotten by unsentSights), forgetting the sightings sent, and the answers
  // to guild-war actions of the last day for the link addon.
  bool warNow(const Account& acc, base::WallTime now) const REQUIRES(detail::theEngine);
  bool sightsDue(const Account& acc) const REQUIRES(detail::theEngine);
  std::vector<protocol::GuildRosterReport> unsentRosters(const base::Context& ctx, Account& acc)
      REQUIRES(detail::theEngine);
  std::pair<std::vector<protocol::WarCensus>, std::vector<protocol::WarWitness>> unsentSights(
      const base::Context& ctx, Account& acc) REQUIRES(detail::theEngine);
  void sentSights(Account& acc, const std::vector<protocol::WarCensus>& census,
                  const std::vector<protocol::WarWitness>& witness) REQUIRES(detail::theEngine);
  std::map<std::string, linkaddon::ActionAnswer> warAnswers(const Account& acc,
                                                            base::WallTime now) const
      REQUIRES(detail::theEngine);

  // The live log's steps that need the game folder, the accounts or the server (livelog.cpp,
  // warsend.cpp; engineMu held; the live log's own are detail::liveLog's): the new lines of the
  // game's Logs/General.log read and filed; the live presences merged into the accounts (a
  // greater count wins); the live records uploaded; the guild-war actions sent, one call each,
  // their answers kept in State.Sent. readLiveLog: more when the read stopped at its limit with
  // more of the file to read.
  detail::liveRead readLiveLog() REQUIRES(detail::theEngine);
  void mergeLivePresences(const std::vector<AccountPtr>& accounts) REQUIRES(detail::theEngine);
  void uploadLiveRecords(const base::Context& ctx, const std::vector<AccountPtr>& accounts)
      REQUIRES(detail::theEngine);
  void sendWarActions(const base::Context& ctx, const std::vector<AccountPtr>& accounts)
      REQUIRES(detail::theEngine);
  // One action's answer and whether it is final.
  detail::actionOutcome sendWarAction(const base::Context& ctx, Account& acc, base::WallTime now,
                                      const detail::warAction& act) REQUIRES(detail::theEngine);
  // Whether the GUID is a confirmed character of the account's user.
  detail::ownership owns(const base::Context& ctx, Account& acc, const std::string& guid)
      REQUIRES(detail::theEngine);
  // Forgets a recent "not confirmed" answer, so the next miss asks the server again: called when
  // a catch-up or a sign-in may have changed which characters are confirmed.
  void forgetNotLinked(Account& acc) REQUIRES(detail::theEngine);

  // publiclog.cpp
  bool reportMismatch(const base::Context& ctx, const base::Error& err);

  // coaching.cpp (each takes coach.mu itself; any thread). queueDuels queues the account's
  // finished duels of the last 48 hours for coaching and shows each as a waiting card; it
  // forgets the reports of duels the file no longer lists. coachDuels coaches the waiting duels
  // once the combat-log index is built and idle (else it starts a build on the background
  // task, which ends with ctx), keeps each one's card and report and rewrites Catchup.lua when a
  // catch-up result took new reports.
  void queueDuels(Account& acc, const std::vector<protocol::Duel>& duels,
                  const std::map<std::string, std::string>& guids, const std::set<std::string>& own)
      REQUIRES(detail::theEngine) EXCLUDES(detail::theCoach);
  void coachDuels(const base::Context& ctx, const std::vector<AccountPtr>& accounts)
      REQUIRES(detail::theEngine) EXCLUDES(detail::theCoach);
  // Replaces the card of the same ID, keeps the 10 newest and publishes them (coach.mu held;
  // takes statusMu).
  void setDuelCard(DuelCard card) REQUIRES(detail::theCoach) EXCLUDES(statusMu);
  // The account's duel reports as they stand (null: none yet), for a new catch-up result.
  std::shared_ptr<linkaddon::DuelReportMap> duelReportsOf(const Account& acc)
      EXCLUDES(detail::theCoach);

  // The main loop and the status snapshot (loop.cpp, status.cpp). The record* calls take
  // statusMu themselves (recordSync also appMu, after statusMu is released).
  void runRestore(const base::Context& ctx);
  void recordSync(const std::optional<base::Error>& err, const Report& rep)
      EXCLUDES(statusMu, appMu);
  void recordLogCheck(uint64_t entries, const std::optional<base::Error>& err) EXCLUDES(statusMu);
  void recordRestore(const restore::Report& rep) EXCLUDES(statusMu);
  void refreshAccounts(const base::Context& ctx);
  // RefreshAccounts, the update step, the tidying (the Run task, no lock held).
  void housekeep(const base::Context& ctx);

  // Self-update (update.cpp): the lock that lets one update step run at a time, held across one
  // update check or one UpdateOnce (the download included), so two never run at
  // once. Taken with no other lock held; only statusMu and leaf locks are taken under it.
  base::Mutex updateMu ACQUIRED_BEFORE(statusMu);
  // The main loop's update step at every outer step: CheckForUpdate, then UpdateOnce (Run task,
  // no lock held).
  void updateStep(const base::Context& ctx) EXCLUDES(updateMu, statusMu);
  void checkForUpdate(const base::Context& ctx) EXCLUDES(updateMu, statusMu);
  void updateOnce(const base::Context& ctx) EXCLUDES(updateMu, statusMu);
  // Clears the offer's installer (readyPath, UpdateReady) when it is no longer in updates/. Takes
  // statusMu itself, never across the file check; Status calls it before it takes statusMu.
  void dropGoneUpdate() EXCLUDES(statusMu);
  // Checks the ready installer again (size and SHA-256) and hands it to the Install hook; a file
  // that fails the check is deleted and the offer cleared.
  base::Result<void> installReady(const Updater& hooks, const std::string& path,
                                  const release::Info& info) EXCLUDES(statusMu);
};

}  // namespace ostrel::desktop
