// The App's inside for the files that run the sync pass itself (sync.cpp, loop.cpp, app.cpp,
// accounts.cpp, signin.cpp, status_app.cpp) and the reach of tests and benchmarks (reach.cpp):
// App::Impl is the appCore every topic works over (appcore_internal.h) with the topics' objects
// beside it, each declared in its topic's header: the combat log (combatlog_internal.h), the
// catch-up (catchup_internal.h), the link addon (links_internal.h), the General.log reader and
// guild wars (livelog_internal.h), the duel coach and the duels' upload (coach_internal.h), the
// calling cards, posters and reports (cards_upload_internal.h), the status (status_internal.h)
// and the updater (update_internal.h). A topic's files include their topic's header,
// account_internal.h and appcore_internal.h, never this one.
//
// Lock order, never the reverse (each lock with the object that owns it and what it guards):
//   1. App::Impl::engineMu   the App's, taken only through detail::engineLock (as
//                            detail::theEngine): the sync pass; every account's working fields
//                            (Account::Impl), the App's caches the saved files fill (names,
//                            classes, sexes, guilds, ids, unnamed), and the pass's parts, each an
//                            object that owns its fields: the combat-log tail (combat.tail,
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
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/links_internal.h"
#include "internal/desktop/livelog_internal.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/loop_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/desktop/status/status.h"
#include "internal/desktop/status_internal.h"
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

  // The combat log's tail, its steps and the tidying of old logs (tail.cpp, tail_backlog.cpp,
  // tail_deaths.cpp, tally/rows.cpp, tally/identity.cpp, tally/upload.cpp, tidy_run.cpp; the
  // tally's rule in tally/).
  detail::combatLog combat{*this};

  // The main loop's time; null: detail::systemTimer(). Tests set it before Run.
  detail::loopTimer* timer = nullptr;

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

  // The main loop (loop.cpp).
  void runRestore(const base::Context& ctx);
  // RefreshAccounts, the update step, the tidying (the Run task, no lock held).
  void housekeep(const base::Context& ctx);

  // The self-update's steps (update.cpp), an object that owns its lock, updates.updateMu (see
  // there).
  detail::updateSteps updates{*this};
};

}  // namespace ostrel::desktop
