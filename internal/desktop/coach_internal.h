// Duel coaching (coaching.cpp): the queue of duels waiting for the coach, the coach's state and
// steps, and the pieces of a duel's card; and the duels' upload (duels.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/coach/coach.h"
#include "internal/combatlog/fight.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/logs/logindex.h"
#include "internal/desktop/upload_internal.h"
#include "internal/linkaddon/duelreport.h"
#include "internal/protocol/api.h"

namespace ostrel::desktop::detail {

// A finished duel is queued while its end lies at most this far back.
inline constexpr std::chrono::hours kDuelQueueFor{48};
// A duel whose window no combat log reaches is coached anyway this long after its end.
inline constexpr std::chrono::minutes kDuelLogWait{30};
// A duel's window: from this long before its start to this long after its end.
inline constexpr std::chrono::seconds kDuelLead{300};
inline constexpr std::chrono::seconds kDuelTrail{2};
inline constexpr size_t kMaxDuelCards = 10;
inline constexpr size_t kMaxDuelReports = 50;
inline constexpr std::string_view kWhyNoBlow =
    "the combat log shows no blow between the two of you";
inline constexpr std::string_view kWhyNoLog =
    "no combat log holds it: logging was off, or the log was never written";

// A duel queued for coaching.
struct waitingDuel {
  Account* acc = nullptr;  // the account whose saved file lists it (accounts live as the App)
  protocol::Duel duel;     // its own side carries no name and no GUID
  std::string me;          // the player's own Player GUID in it
  base::WallTime after{};  // the same character's previous duel's end + 2 s; zero: none
};

// The duel coach: its lock, the minute index, the queue, what was taken from it in this run, the
// cards, and its steps. The App holds one (App::Impl::coach) and runs it from its passes.
struct duelCoach {
  // Rewrites Catchup.lua for the accounts (the catch-up's writeCatchups; engineMu held).
  using catchupWriter = std::function<void(const std::vector<AccountPtr>&)>;
  duelCoach(appCore& app, catchupWriter writeCatchups)
      : app_(app), writeCatchups_(std::move(writeCatchups)) {}

  // Comes after the App's accountsMu and before its statusMu in the lock order; taken only
  // through coachLock, as theCoach. It guards the fields below and every account's duelReports
  // pointer, so queueDuels (reached from the page's Link on a page task) and coachDuels (the main
  // loop) never work on them at once. The index guards itself; its build is cancelled and joined
  // when the index goes.
  base::Mutex mu;
  // made by the first coachDuels with a game folder
  std::shared_ptr<logIndex> index GUARDED_BY(theCoach);
  std::map<std::string, waitingDuel> waiting GUARDED_BY(theCoach);  // by duel ID
  std::set<std::string> done GUARDED_BY(theCoach);                  // duel IDs taken out of waiting
  std::vector<DuelCard> cards GUARDED_BY(theCoach);  // at most 10, newest Start first

  // Replaces the card of the same ID and keeps the 10 newest; a copy of them as they now stand.
  std::vector<DuelCard> keepCard(DuelCard card) REQUIRES(theCoach);

  // Each takes mu itself; any thread. queueDuels queues the account's finished duels of the last
  // 48 hours for coaching and shows each as a waiting card; it forgets the reports of duels the
  // file no longer lists. coachDuels coaches the waiting duels once the combat-log index is built
  // and idle (else it starts a build on the background task, which ends with ctx), keeps each
  // one's card and report and rewrites Catchup.lua when a catch-up result took new reports.
  void queueDuels(Account& acc, const std::vector<protocol::Duel>& duels,
                  const std::map<std::string, std::string>& guids, const std::set<std::string>& own)
      REQUIRES(theEngine) EXCLUDES(theCoach);
  void coachDuels(const base::Context& ctx, const std::vector<AccountPtr>& accounts)
      REQUIRES(theEngine) EXCLUDES(theCoach);
  // Replaces the card of the same ID, keeps the 10 newest and publishes them (mu held; takes the
  // App's statusMu).
  void setDuelCard(DuelCard card) REQUIRES(theCoach) EXCLUDES(app_.statusMu);
  // The account's duel reports as they stand (null: none yet), for a new catch-up result.
  std::shared_ptr<linkaddon::DuelReportMap> duelReportsOf(const Account& acc) EXCLUDES(theCoach);

 private:
  appCore& app_;
  catchupWriter writeCatchups_;
};

// Duels go up in calls of at most this many.
inline constexpr size_t kDuelBatch = 50;

// The upload of the duels the saved files list (App::Impl::duels). It runs in the sync pass and
// touches nothing of the coach's.
class duelUploads {
 public:
  explicit duelUploads(appCore& app) : app_(app) {}

  // duels.cpp (engineMu held): the account's own duels of the list that are not marked yet.
  uploadEnd uploadDuels(const base::Context& ctx, Account& acc,
                        const std::vector<protocol::Duel>& duels, const std::set<std::string>& own)
      REQUIRES(theEngine);

 private:
  appCore& app_;
};

// "won" for "me", "lost" for "them", else "".
std::string duelResult(std::string_view winner);
// The opponent's name, else "level N", the race's label and the class as a word, else "an
// unknown player".
std::string opponentLabel(const protocol::DuelSide& s);
// The same owner's previous duel's end (the largest Finish among its duels that started
// earlier) + 2 s; zero when there is none.
base::WallTime previousDuelEnd(const std::vector<protocol::Duel>& duels, const protocol::Duel& d);
// What the coach knows of the duel besides its fight model.
coach::DuelInfo coachDuel(bool tournament, const protocol::Duel& d);
// The card of a taken duel (its Account and Report.Partial are left to the caller).
DuelCard duelCard(const combatlog::Fight* fight, const std::vector<coach::Finding>& findings,
                  bool linesFound, const protocol::Duel& d, const coach::DuelInfo& info);
// Drops the reports of the oldest Start (equal starts: the smallest ID) while more than 50 are
// kept.
void pruneDuelReports(linkaddon::DuelReportMap& reports);

}  // namespace ostrel::desktop::detail
