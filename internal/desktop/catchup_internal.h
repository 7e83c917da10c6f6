// The catch-up's limits, the pieces of Catchup.lua that are tested on their own, and the
// catch-up's steps (catchup.cpp, catchup_request.cpp, catchup_lua.cpp, catchup_fit.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/apiclient/catchup.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/linkaddon/catchup.h"
#include "internal/linkaddon/duelreport.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/luasv/luasv.h"
#include "internal/protocol/api.h"
#include "internal/protocol/catchup.h"

namespace ostrel::desktop::detail {

// One pass fetches at most this many pages of records while the server says there are more.
inline constexpr int kCatchupPages = 200;
inline constexpr std::chrono::seconds kCatchupEvery{600};
inline constexpr std::chrono::seconds kCatchupEveryLive{60};
// What one Catchup.lua carries (catchup.cpp explains both numbers): at most this many distinct
// constants for the Lua compiler, and at most this many records over all accounts.
inline constexpr size_t kCatchupConstants = 250'000;
inline constexpr size_t kCatchupRecords = 40'000;
// Shares a budget fairly: each count in ascending order gets min(count, what is left / counts
// left), so small counts are met in full and the large ones split the rest evenly.
std::vector<size_t> fairShares(const std::vector<size_t>& counts, size_t budget);
// Cuts the record lists of Catchup.lua's entry tables (mark -> entry) so that the whole file
// holds at most `limit` distinct constants, keeping the lists' first records and adding them a
// record of every account at a time. `fits` is false when the entries hold too many even
// without records (the lists are left as they were).
struct catchupFit {
  bool fits = true;
  size_t constants = 0;                // of the file as cut (of the entries alone when !fits)
  std::map<std::string, size_t> kept;  // records kept, by mark
};
catchupFit fitConstants(std::map<std::string, luasv::TablePtr>& entries, size_t limit);
// fitConstants for the parts that writeCatchups writes (entries without rows, and the records
// of their rows): the same count and the same cut (each part's records cut to the rows kept),
// counted from the records themselves.
catchupFit fitParts(std::map<std::string, linkaddon::CatchupPart>& parts, size_t limit);
inline constexpr std::chrono::hours kSideRefusedWait{6};
// Players met without a name are asked about while they were noted less than this long ago.
inline constexpr std::chrono::hours kUnnamedKeep{72};
inline constexpr size_t kMaxUnnamed = 300;
// What the catch-up sent for the whole program in this run, and how much of it one Catchup.lua
// carries. The App holds one; its fields are the sync pass's, guarded by the App's engineMu (as
// theEngine).
struct catchupMemory {
  std::set<std::string> sentNames GUARDED_BY(theEngine);  // GUIDs
  // GUID -> the traits sent
  std::map<std::string, protocol::PlayerTraits> sentTraits GUARDED_BY(theEngine);
  // The records one Catchup.lua carries over all accounts (tests make it smaller).
  size_t records GUARDED_BY(theEngine) = kCatchupRecords;
  // The counts (records, written, accounts) of the last Warn that records were left out of
  // Catchup.lua, so it is logged once per change of them; all zero while none are left out.
  std::array<size_t, 3> leftOut GUARDED_BY(theEngine){};

  // Files the names and traits a catch-up request sent.
  void sent(const std::map<std::string, std::string>& names,
            const std::map<std::string, protocol::PlayerTraits>& traits) REQUIRES(theEngine);
  // Keeps the counts of records left out of a Catchup.lua as it is written; whether they differ
  // from the ones before.
  bool noteLeftOut(const std::array<size_t, 3>& counts) REQUIRES(theEngine);
};

// The key of a presence in the catch-up's memory: point ":" slot ":" GUID.
std::string presenceKey(const protocol::PointPresence& p);

struct appCore;
struct liveSteps;

// The catch-up's steps over the App's shared fields, with its memory for the run. It asks the
// live log (livelog_internal.h) for the guild-war pieces of a request and of a result, and the
// duel coach, through a hook the App gives it, for the account's duel reports. The App and its
// live log outlive it.
struct catchupSteps {
  // The account's duel reports as they stand (null: none yet), for a new catch-up result.
  using duelReportsHook =
      std::function<std::shared_ptr<linkaddon::DuelReportMap>(const Account& acc)>;

  catchupSteps(appCore& app, liveSteps& live, duelReportsHook duelReportsOf)
      : app_(app), live_(live), duelReportsOf_(std::move(duelReportsOf)) {}

  // Guarded by engineMu: what the catch-up sent for the whole program in this run (an object
  // that owns its fields).
  catchupMemory mem;

  // catchup.cpp (engineMu held)
  void catchUp(const base::Context& ctx, const std::vector<AccountPtr>& accounts)
      REQUIRES(theEngine);
  void writeCatchups(const std::vector<AccountPtr>& accounts) REQUIRES(theEngine);
  bool catchupIsDue(const Account& acc) const REQUIRES(theEngine);
  std::chrono::seconds catchupEvery(const Account& acc, base::WallTime now) const
      REQUIRES(theEngine);
  bool raceNow(const Account& acc, base::WallTime now) const REQUIRES(theEngine);
  std::map<std::string, int64_t> catchupHave(const Account& acc) const REQUIRES(theEngine);
  void noteDropped(Account& acc, const std::vector<protocol::Record>& dropped) REQUIRES(theEngine);
  std::map<std::string, std::string> unsentNames() const REQUIRES(theEngine);
  std::map<std::string, protocol::PlayerTraits> unsentTraits() const REQUIRES(theEngine);
  std::vector<std::string> unnamedGUIDs() REQUIRES(theEngine);

 private:
  // Sends the request. A failure is noted on the account (a key of the other side: not asked
  // again for a while; told to slow down: due again; else logged and shown) and given back; a
  // success clears the notes.
  base::Result<apiclient::CatchUp> sendRequest(const base::Context& ctx, Account& acc,
                                               const protocol::CatchUpRequest& req)
      REQUIRES(theEngine);
  // Asks for the rest of the records after the first answer, page by page, within the pass's
  // bound and the account's part of Catchup.lua, and keeps them all as the account's Catchup.
  void pageAndKeep(const base::Context& ctx, Account& acc, const std::vector<AccountPtr>& accounts,
                   const protocol::CatchUpRequest& req, apiclient::CatchUp first)
      REQUIRES(theEngine);
  // catchup_request.cpp. The account's catch-up request: the base parts, how far the account
  // holds each record chain, and what was learned and not sent yet (names and traits for the
  // whole program; the account's guild KOS books, readings, request answers, presences, rosters
  // and war sightings), each kind within its limit.
  protocol::CatchUpRequest buildCatchupRequest(const base::Context& ctx, Account& acc)
      REQUIRES(theEngine);
  // Files what a request that took carried, so it is not offered again, and saves the rosters
  // sent in the account's state.
  void fileCatchupSent(Account& acc, const protocol::CatchUpRequest& req) REQUIRES(theEngine);

  appCore& app_;
  liveSteps& live_;
  duelReportsHook duelReportsOf_;
};

}  // namespace ostrel::desktop::detail
