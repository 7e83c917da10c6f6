// Duel coaching (coaching.cpp): the queue of duels waiting for the coach, the coach's state, and
// the pieces of a duel's card.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/coach/coach.h"
#include "internal/combatlog/fight.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/logs/logindex.h"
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
// cards. The App holds one and runs it from its passes (App::Impl::queueDuels, coachDuels).
struct duelCoach {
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
