// The catch-up: per account, what the addon and the game's logs have learned goes to the server
// together with how far the account holds each record chain, and the server's answer (other
// players' records, notices, requests, feeds) becomes the account's Catchup, which
// writeCatchups puts into the link addon's Catchup.lua.
//
// What was sent is remembered in memory for the run: player names and traits for the whole
// program (a name goes out through one account only), the readings per account. A reading goes
// out again only when it changed; a failed catch-up files nothing, so everything is offered
// again. When the server says it holds more records than one answer carries, the catch-up asks
// again, from where the last page ended, up to kCatchupPages pages in one pass: the addon only
// takes the records in at its next login, so without this the same first page would come back
// at every catch-up until then.
//
// What one request carries and the filing of what it sent: catchup_request.cpp. Writing the
// answers into Catchup.lua, within what the game's Lua loads: catchup_lua.cpp.
#include <algorithm>
#include <array>
#include <utility>

#include "internal/apiclient/catchup.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/catchup_internal.h"
#include "internal/desktop/catchup_request_internal.h"
#include "internal/desktop/livelog_internal.h"
#include "internal/linkaddon/linkaddon.h"

namespace ostrel::desktop {

namespace {

constexpr size_t kMaxNames = 2000;
constexpr size_t kMaxTraits = 2000;

bool sameTraits(const protocol::PlayerTraits& a, const protocol::PlayerTraits& b) {
  return a.Class == b.Class && a.Sex == b.Sex && a.Guild == b.Guild && a.GuildT == b.GuildT;
}

// Moves the numbers of `have` past the records of one page, so the next page starts after them.
// False when nothing moved (the server repeated itself: asking again would bring the same page).
bool advanceHave(std::map<std::string, int64_t>& have,
                 const std::vector<record::RecordPtr>& records,
                 const std::vector<protocol::Record>& dropped) {
  bool moved = false;
  auto step = [&](const std::string& origin, int64_t seq) {
    if (origin.empty() || seq < 1) return;
    auto [it, added] = have.try_emplace(origin, seq);
    if (added || it->second < seq) {
      it->second = seq;
      moved = true;
    }
  };
  for (const record::RecordPtr& r : records) step(r->Origin, r->Seq);
  for (const protocol::Record& r : dropped) step(r.Origin, r.Seq);
  return moved;
}

// The most records the account's entry can get while the other accounts hold what they hold
// now: its fair share of the file's budget were it to bring the whole budget. Accounts whose
// catch-up has not come yet count as holding none.
size_t shareOf(const Account& acc, const std::vector<AccountPtr>& accounts, size_t budget)
    REQUIRES(detail::theEngine) {
  const std::string& own = acc.impl().mark;
  std::map<std::string, size_t> byMark;
  for (const AccountPtr& other : accounts) {
    const Account::Impl& o = other->impl();
    if (o.catchup && !o.mark.empty()) byMark.insert_or_assign(o.mark, o.catchup->Records.size());
  }
  byMark[own] = budget;
  std::vector<size_t> counts;
  size_t at = 0;
  for (const auto& [mark, n] : byMark) {
    if (mark == own) at = counts.size();
    counts.push_back(n);
  }
  return detail::fairShares(counts, budget)[at];
}

}  // namespace

namespace detail {

std::string presenceKey(const protocol::PointPresence& p) {
  return p.P + ":" + std::to_string(p.S) + ":" + p.G;
}

void catchupMemory::sent(const std::map<std::string, std::string>& names,
                         const std::map<std::string, protocol::PlayerTraits>& traits) {
  for (const auto& [guid, name] : names) sentNames.insert(guid);
  for (const auto& [guid, t] : traits) sentTraits[guid] = t;
}

bool catchupMemory::noteLeftOut(const std::array<size_t, 3>& counts) {
  const bool changed = counts != leftOut;
  leftOut = counts;
  return changed;
}

}  // namespace detail

std::chrono::seconds detail::catchupSteps::catchupEvery(const Account& acc,
                                                        base::WallTime now) const {
  return raceNow(acc, now) || live_.warNow(acc, now) ? detail::kCatchupEveryLive
                                                     : detail::kCatchupEvery;
}

bool detail::catchupSteps::raceNow(const Account& acc, base::WallTime now) const {
  const Account::Impl& a = acc.impl();
  if (!a.catchup || !a.catchup->Feeds.Races) return false;
  int64_t t = base::UnixSeconds(now);
  for (const protocol::RaceInfo& race : a.catchup->Feeds.Races->Tonight) {
    if (!(race.Start <= t && t < race.End + 300)) continue;
    for (const auto& [key, p] : a.readings.presence) {
      if (!(p.S * 300 + 300 > t - 600)) continue;
      for (const protocol::RacePoint& pt : race.Points)
        if (pt.ID == p.P) return true;
    }
  }
  return false;
}

bool detail::catchupSteps::catchupIsDue(const Account& acc) const {
  const Account::Impl& a = acc.impl();
  if (a.catchupDue) return true;
  if (!a.savedRead) return false;
  if (app_.wall().Now() - a.catchupAsked >= catchupEvery(acc, app_.clock())) return true;
  return live_.sightsDue(acc);
}

std::map<std::string, int64_t> detail::catchupSteps::catchupHave(const Account& acc) const {
  const Account::Impl& a = acc.impl();
  if (a.dropped.empty()) return a.chains;
  std::map<std::string, int64_t> have = a.chains;
  for (const auto& [origin, seqs] : a.dropped) {
    auto it = have.find(origin);
    if (it == have.end() || !seqs.contains(it->second + 1)) continue;
    int64_t n = it->second;
    while (seqs.contains(n + 1) || a.held.contains(origin + ":" + std::to_string(n + 1))) ++n;
    it->second = n;
  }
  return have;
}

void detail::catchupSteps::noteDropped(Account& acc, const std::vector<protocol::Record>& dropped) {
  Account::Impl& a = acc.impl();
  for (const protocol::Record& r : dropped) {
    if (r.Origin.empty() || r.Seq < 1) continue;
    if (!a.dropped[r.Origin].insert(r.Seq).second) continue;
    app_.log->Warn("catch-up record left out: malformed",
                   {{"account", a.name}, {"origin", r.Origin}, {"seq", r.Seq}, {"id", r.ID}});
  }
}

std::map<std::string, std::string> detail::catchupSteps::unsentNames() const {
  std::map<std::string, std::string> out;
  for (const auto& [guid, name] : app_.names) {
    if (out.size() == kMaxNames) break;
    if (!mem.sentNames.contains(guid)) out.emplace(guid, name);
  }
  return out;
}

std::map<std::string, protocol::PlayerTraits> detail::catchupSteps::unsentTraits() const {
  std::map<std::string, protocol::PlayerTraits> out;
  auto consider = [&](const std::string& guid) REQUIRES(detail::theEngine) {
    if (out.size() == kMaxTraits || out.contains(guid)) return;
    protocol::PlayerTraits t;
    if (auto it = app_.classes.find(guid); it != app_.classes.end()) t.Class = it->second;
    if (auto it = app_.sexes.find(guid); it != app_.sexes.end()) t.Sex = it->second;
    if (auto it = app_.guilds.find(guid); it != app_.guilds.end()) {
      t.Guild = it->second.Guild;
      t.GuildT = it->second.T;
    }
    auto sent = mem.sentTraits.find(guid);
    if (!sameTraits(t, sent == mem.sentTraits.end() ? protocol::PlayerTraits{} : sent->second))
      out.emplace(guid, std::move(t));
  };
  for (const auto& [guid, v] : app_.classes) consider(guid);
  for (const auto& [guid, v] : app_.sexes) consider(guid);
  for (const auto& [guid, v] : app_.guilds) consider(guid);
  return out;
}

std::vector<std::string> detail::catchupSteps::unnamedGUIDs() {
  // One boundary for every reader: a player noted exactly 72 hours ago is already forgotten.
  base::WallTime now = app_.wall().Now();
  std::vector<std::pair<base::WallTime, std::string>> keep;
  for (auto it = app_.unnamed.begin(); it != app_.unnamed.end();) {
    auto n = app_.names.find(it->first);
    if ((n != app_.names.end() && !n->second.empty()) || now - it->second >= detail::kUnnamedKeep) {
      it = app_.unnamed.erase(it);
      continue;
    }
    keep.emplace_back(it->second, it->first);
    ++it;
  }
  std::sort(keep.begin(), keep.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  std::vector<std::string> out;
  for (auto& [t, guid] : keep) {
    if (out.size() == detail::kMaxUnnamed) break;
    out.push_back(std::move(guid));
  }
  return out;
}

base::Result<apiclient::CatchUp> detail::catchupSteps::sendRequest(
    const base::Context& ctx, Account& acc, const protocol::CatchUpRequest& req) {
  Account::Impl& a = acc.impl();
  auto res = a.client->CatchUp(ctx, req);
  if (!res) {
    const base::Error& err = res.error();
    const apiclient::HTTPError* he = base::As<apiclient::HTTPError>(err);
    if (he && he->Status == 403) {
      if (a.sideRefused != a.faction)
        app_.log->Warn("catch-up refused: this key is on the other side",
                       {{"account", a.name}, {"side", a.faction}, {"err", err}});
      a.sideRefused = a.faction;
      a.sideRefusedAt = app_.clock();
      a.catchupErr.clear();
    } else if (base::Is(err, apiclient::ErrSlowDown)) {
      a.catchupDue = true;
    } else {
      app_.log->Warn("catch-up", {{"account", a.name}, {"err", err}});
      a.catchupErr = err.Text();
    }
    return res;
  }
  a.catchupErr.clear();
  a.sideRefused.clear();
  // The answer may follow a character's confirmation: a recent "not confirmed" is asked again.
  live_.forgetNotLinked(acc);
  return res;
}

void detail::catchupSteps::pageAndKeep(const base::Context& ctx, Account& acc,
                                       const std::vector<AccountPtr>& accounts,
                                       const protocol::CatchUpRequest& req,
                                       apiclient::CatchUp first) {
  Account::Impl& a = acc.impl();
  std::vector<record::RecordPtr> records = std::move(first.Records);
  std::vector<protocol::Record> dropped = std::move(first.Dropped);
  bool more = first.More;
  std::map<std::string, int64_t> have = req.Have;
  size_t pageStart = 0, droppedStart = 0;
  // No more pages than the account's part of Catchup.lua can hold.
  const size_t share = shareOf(acc, accounts, mem.records);
  for (int page = 1; more && page < detail::kCatchupPages && records.size() < share; ++page) {
    std::vector<record::RecordPtr> last(records.begin() + static_cast<ptrdiff_t>(pageStart),
                                        records.end());
    std::vector<protocol::Record> lastDropped(
        dropped.begin() + static_cast<ptrdiff_t>(droppedStart), dropped.end());
    if (!advanceHave(have, last, lastDropped)) break;
    protocol::CatchUpRequest next = detail::baseCatchupRequest(a);
    next.Have = have;
    auto r = a.client->CatchUp(ctx, next);
    if (!r) {
      // What the earlier pages brought stays; the rest comes with a later catch-up.
      if (base::Is(r.error(), apiclient::ErrSlowDown))
        a.catchupDue = true;
      else
        app_.log->Warn("catch-up", {{"account", a.name}, {"err", r.error()}, {"page", page + 1}});
      break;
    }
    pageStart = records.size();
    droppedStart = dropped.size();
    for (auto& rec : r->Records) records.push_back(std::move(rec));
    for (auto& d : r->Dropped) dropped.push_back(std::move(d));
    more = r->More;
  }

  linkaddon::Catchup c;
  c.T = base::UnixSeconds(app_.wall().Now());
  c.Records = std::move(records);
  c.Unnamed = unnamedGUIDs();
  c.Feeds = std::move(first.Feeds);
  c.Actions = live_.warAnswers(acc, app_.clock());
  c.DuelReports = duelReportsOf_(acc);
  c.ReportsReceived = detail::reportsReceived(acc);
  size_t nRecords = c.Records.size(), nNotices = c.Feeds.Notices.size(),
         nRequests = c.Feeds.Requests.size();
  a.catchup = std::move(c);
  noteDropped(acc, dropped);
  app_.log->Info("catch-up", {{"account", a.name},
                              {"records", nRecords},
                              {"notices", nNotices},
                              {"requests", nRequests},
                              {"answers", req.RequestAnswers.size()},
                              {"more", more}});
}

void detail::catchupSteps::catchUp(const base::Context& ctx,
                                   const std::vector<AccountPtr>& accounts) {
  bool anyDone = false;
  for (const AccountPtr& accp : accounts) {
    Account& acc = *accp;
    Account::Impl& a = acc.impl();
    if (!catchupIsDue(acc) || a.needsLogin || a.mark.empty()) continue;
    a.catchupDue = false;
    a.catchupAsked = app_.wall().Now();
    if (a.faction.empty()) {
      app_.log->Info("no catch-up yet: the account's side isn't known", {{"account", a.name}});
      continue;
    }
    if (a.sideRefused == a.faction && app_.clock() - a.sideRefusedAt < detail::kSideRefusedWait)
      continue;
    protocol::CatchUpRequest req = buildCatchupRequest(ctx, acc);
    auto res = sendRequest(ctx, acc, req);
    if (!res) continue;
    fileCatchupSent(acc, req);
    pageAndKeep(ctx, acc, accounts, req, std::move(*res));
    anyDone = true;
  }
  if (anyDone) writeCatchups(accounts);
}

}  // namespace ostrel::desktop
