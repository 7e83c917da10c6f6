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
// Writing the answers into Catchup.lua, within what the game's Lua loads: catchup_lua.cpp.
#include <algorithm>
#include <array>
#include <utility>

#include "internal/apiclient/catchup.h"
#include "internal/base/ascii.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/catchup_internal.h"
#include "internal/desktop/desktop_internal.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/protocol/codec.h"

namespace ostrel::desktop {

namespace {

constexpr size_t kMaxNames = 2000;
constexpr size_t kMaxTraits = 2000;
constexpr size_t kMaxVersions = 500;
constexpr size_t kMaxRanks = 50;
constexpr size_t kMaxOfficers = 10;
constexpr size_t kMaxAnswers = 50;
constexpr size_t kMaxBlizz = 500;
constexpr size_t kMaxHKs = 500;
constexpr size_t kMaxMyPvp = 50;
constexpr size_t kMaxPresence = 500;
constexpr size_t kMaxGuildKos = 5;

bool sameTraits(const protocol::PlayerTraits& a, const protocol::PlayerTraits& b) {
  return a.Class == b.Class && a.Sex == b.Sex && a.Guild == b.Guild && a.GuildT == b.GuildT;
}

// A book's newest time: the largest of its settings' T and every entry's T.
int64_t newestTime(const protocol::GuildKosBook& b) {
  int64_t t = b.Settings ? b.Settings->T : 0;
  for (const protocol::GuildKosEntry& e : b.Entries) t = std::max(t, e.T);
  return t;
}

std::string kosKey(std::string_view faction, std::string_view guild) {
  return std::string(faction) + ":" + base::ToLowerASCII(guild);
}

// Takes the entries of `all` that `unsent` says were not sent, at most `cap`.
template <class M, class F>
M takeUnsent(const M& all, size_t cap, F&& unsent) REQUIRES(detail::theEngine) {
  M out;
  for (const auto& [k, v] : all) {
    if (out.size() == cap) break;
    if (unsent(k, v)) out.emplace(k, v);
  }
  return out;
}

template <class M, class V>
bool olderOrMissing(const M& sent, const std::string& key, const V& reading) {
  auto it = sent.find(key);
  return it == sent.end() || it->second.T < reading.T;
}

// The request's parts that go out with every page of one catch-up.
protocol::CatchUpRequest baseRequest(const Account::Impl& a) REQUIRES(detail::theEngine) {
  protocol::CatchUpRequest req;
  req.Faction = a.faction;
  req.SyncChannel = a.syncChannel;
  req.ChannelState = a.channelState;
  req.Realm = a.realm;
  req.PvpSeason = a.season;
  req.Channel = a.channel;
  req.SetFlags();
  return req;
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

std::chrono::seconds App::Impl::catchupEvery(const Account& acc, base::WallTime now) const {
  return raceNow(acc, now) || warNow(acc, now) ? detail::kCatchupEveryLive : detail::kCatchupEvery;
}

bool App::Impl::raceNow(const Account& acc, base::WallTime now) const {
  const Account::Impl& a = acc.impl();
  if (!a.catchup || !a.catchup->Feeds.Races) return false;
  int64_t t = base::UnixSeconds(now);
  for (const protocol::RaceInfo& race : a.catchup->Feeds.Races->Tonight) {
    if (!(race.Start <= t && t < race.End + 300)) continue;
    for (const auto& [key, p] : a.presence) {
      if (!(p.S * 300 + 300 > t - 600)) continue;
      for (const protocol::RacePoint& pt : race.Points)
        if (pt.ID == p.P) return true;
    }
  }
  return false;
}

bool App::Impl::catchupIsDue(const Account& acc) const {
  const Account::Impl& a = acc.impl();
  if (a.catchupDue) return true;
  if (!a.savedRead) return false;
  if (wall().Now() - a.catchupAsked >= catchupEvery(acc, clock())) return true;
  return sightsDue(acc);
}

std::map<std::string, int64_t> App::Impl::catchupHave(const Account& acc) const {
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

void App::Impl::noteDropped(Account& acc, const std::vector<protocol::Record>& dropped) {
  Account::Impl& a = acc.impl();
  for (const protocol::Record& r : dropped) {
    if (r.Origin.empty() || r.Seq < 1) continue;
    if (!a.dropped[r.Origin].insert(r.Seq).second) continue;
    log->Warn("catch-up record left out: malformed",
              {{"account", a.name}, {"origin", r.Origin}, {"seq", r.Seq}, {"id", r.ID}});
  }
}

std::map<std::string, std::string> App::Impl::unsentNames() const {
  std::map<std::string, std::string> out;
  for (const auto& [guid, name] : names) {
    if (out.size() == kMaxNames) break;
    if (!catchupMem.sentNames.contains(guid)) out.emplace(guid, name);
  }
  return out;
}

std::map<std::string, protocol::PlayerTraits> App::Impl::unsentTraits() const {
  std::map<std::string, protocol::PlayerTraits> out;
  auto consider = [&](const std::string& guid) REQUIRES(detail::theEngine) {
    if (out.size() == kMaxTraits || out.contains(guid)) return;
    protocol::PlayerTraits t;
    if (auto it = classes.find(guid); it != classes.end()) t.Class = it->second;
    if (auto it = sexes.find(guid); it != sexes.end()) t.Sex = it->second;
    if (auto it = guilds.find(guid); it != guilds.end()) {
      t.Guild = it->second.Guild;
      t.GuildT = it->second.T;
    }
    auto sent = catchupMem.sentTraits.find(guid);
    if (!sameTraits(t,
                    sent == catchupMem.sentTraits.end() ? protocol::PlayerTraits{} : sent->second))
      out.emplace(guid, std::move(t));
  };
  for (const auto& [guid, v] : classes) consider(guid);
  for (const auto& [guid, v] : sexes) consider(guid);
  for (const auto& [guid, v] : guilds) consider(guid);
  return out;
}

std::vector<std::string> App::Impl::unnamedGUIDs() {
  // One boundary for every reader: a player noted exactly 72 hours ago is already forgotten.
  base::WallTime now = wall().Now();
  std::vector<std::pair<base::WallTime, std::string>> keep;
  for (auto it = unnamed.begin(); it != unnamed.end();) {
    auto n = names.find(it->first);
    if ((n != names.end() && !n->second.empty()) || now - it->second >= detail::kUnnamedKeep) {
      it = unnamed.erase(it);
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

namespace {

// What one catch-up request carried besides the base parts, to be filed after a success.
struct sentItems {
  std::vector<protocol::PointPresence> presence;
  std::vector<protocol::GuildKosBook> kos;
};

}  // namespace

void App::Impl::catchUp(const base::Context& ctx, const std::vector<AccountPtr>& accounts) {
  bool anyDone = false;
  for (const AccountPtr& accp : accounts) {
    Account& acc = *accp;
    Account::Impl& a = acc.impl();
    if (!catchupIsDue(acc) || a.needsLogin || a.mark.empty()) continue;
    a.catchupDue = false;
    a.catchupAsked = wall().Now();
    if (a.faction.empty()) {
      log->Info("no catch-up yet: the account's side isn't known", {{"account", a.name}});
      continue;
    }
    if (a.sideRefused == a.faction && clock() - a.sideRefusedAt < detail::kSideRefusedWait)
      continue;

    // The request.
    protocol::CatchUpRequest req = baseRequest(a);
    req.Have = catchupHave(acc);
    req.Names = unsentNames();
    req.Traits = unsentTraits();
    sentItems items;
    if (a.guildKos) {
      if (auto it = a.guildKos->find(a.faction); it != a.guildKos->end()) {
        for (const protocol::GuildKosBook& b : it->second) {
          if (items.kos.size() == kMaxGuildKos) break;
          auto sent = a.guildKosSent.find(kosKey(a.faction, b.Guild));
          if (newestTime(b) > (sent == a.guildKosSent.end() ? 0 : sent->second))
            items.kos.push_back(b);
        }
      }
    }
    req.GuildKos = items.kos;
    req.Versions = takeUnsent(a.versions, kMaxVersions,
                              [&](const std::string& k, const auto& v) REQUIRES(detail::theEngine) {
                                return olderOrMissing(a.sentVersions, k, v);
                              });
    req.Ranks = takeUnsent(a.ranks, kMaxRanks,
                           [&](const std::string& k, const auto& v) REQUIRES(detail::theEngine) {
                             auto it = a.rankSent.find(k);
                             return (it == a.rankSent.end() ? 0 : it->second) < v.T;
                           });
    req.Officers = takeUnsent(a.officers, kMaxOfficers,
                              [&](const std::string& k, const auto& v) REQUIRES(detail::theEngine) {
                                auto it = a.officersSent.find(k);
                                return (it == a.officersSent.end() ? 0 : it->second) < v.T;
                              });
    for (const auto& [id, ans] : a.answers) {  // request-ID byte order
      if (req.RequestAnswers.size() == kMaxAnswers) break;
      if (!a.answersSent.contains(id)) req.RequestAnswers.push_back(ans);
    }
    req.BlizzRanks =
        takeUnsent(a.blizzRanks, kMaxBlizz,
                   [&](const std::string& k, const auto& v)
                       REQUIRES(detail::theEngine) { return olderOrMissing(a.sentBlizz, k, v); });
    req.HKs = takeUnsent(a.hks, kMaxHKs,
                         [&](const std::string& k, const auto& v) REQUIRES(detail::theEngine) {
                           return olderOrMissing(a.sentHKs, k, v);
                         });
    req.MyPvp = takeUnsent(a.myPvp, kMaxMyPvp,
                           [&](const std::string& k, const auto& v) REQUIRES(detail::theEngine) {
                             return olderOrMissing(a.sentMyPvp, k, v);
                           });
    // A presence is looked up by the key it is filed under (point, slot and GUID), whatever key
    // its source gave it, so one that was sent is not offered again.
    for (const auto& [key, p] : a.presence) {
      if (p.F != a.faction) continue;
      auto sent = a.sentPresence.find(detail::presenceKey(p));
      if (sent == a.sentPresence.end() || sent->second < p.C) items.presence.push_back(p);
    }
    std::stable_sort(items.presence.begin(), items.presence.end(),
                     [](const auto& x, const auto& y) { return x.S > y.S; });
    if (items.presence.size() > kMaxPresence) items.presence.resize(kMaxPresence);
    req.Presence = items.presence;
    req.GuildRoster = unsentRosters(ctx, acc);
    std::tie(req.WarCensus, req.WarWitness) = unsentSights(ctx, acc);

    auto res = a.client->CatchUp(ctx, req);
    if (!res) {
      const base::Error& err = res.error();
      const apiclient::HTTPError* he = base::As<apiclient::HTTPError>(err);
      if (he && he->Status == 403) {
        if (a.sideRefused != a.faction)
          log->Warn("catch-up refused: this key is on the other side",
                    {{"account", a.name}, {"side", a.faction}, {"err", err}});
        a.sideRefused = a.faction;
        a.sideRefusedAt = clock();
        a.catchupErr.clear();
      } else if (base::Is(err, apiclient::ErrSlowDown)) {
        a.catchupDue = true;
      } else {
        log->Warn("catch-up", {{"account", a.name}, {"err", err}});
        a.catchupErr = err.Text();
      }
      continue;
    }
    a.catchupErr.clear();
    a.sideRefused.clear();
    // The answer may follow a character's confirmation: a recent "not confirmed" is asked again.
    forgetNotLinked(acc);

    // File what was sent.
    catchupMem.sent(req.Names, req.Traits);
    for (const auto& [k, v] : req.Versions) a.sentVersions[k] = v;
    for (const auto& [k, v] : req.BlizzRanks) a.sentBlizz[k] = v;
    for (const auto& [k, v] : req.HKs) a.sentHKs[k] = v;
    for (const auto& [k, v] : req.MyPvp) a.sentMyPvp[k] = v;
    for (const protocol::PointPresence& p : items.presence)
      a.sentPresence[detail::presenceKey(p)] = p.C;
    for (const auto& [k, v] : req.Ranks) a.rankSent[k] = v.T;
    for (const auto& [k, v] : req.Officers) a.officersSent[k] = v.T;
    for (const protocol::RequestAnswer& ans : req.RequestAnswers) a.answersSent.insert(ans.ID);
    for (const protocol::GuildKosBook& b : items.kos)
      a.guildKosSent[kosKey(a.faction, b.Guild)] = newestTime(b);
    sentSights(acc, req.WarCensus, req.WarWitness);
    if (!req.GuildRoster.empty()) {
      int64_t now = base::UnixSeconds(clock());
      for (const protocol::GuildRosterReport& r : req.GuildRoster) {
        auto text = protocol::Marshal(r);
        if (text) a.st.GuildRosters[r.Reporter] = state::SentRoster{std::move(*text), now};
      }
      if (auto s = a.st.Save(); !s)
        log->Warn("saving the account's state", {{"account", a.name}, {"err", s.error()}});
    }
    a.stateSent = a.channelState;

    // The rest of the records, page by page, within the pass's bound.
    apiclient::CatchUp& first = *res;
    std::vector<record::RecordPtr> records = std::move(first.Records);
    std::vector<protocol::Record> dropped = std::move(first.Dropped);
    bool more = first.More;
    std::map<std::string, int64_t> have = req.Have;
    size_t pageStart = 0, droppedStart = 0;
    // No more pages than the account's part of Catchup.lua can hold.
    const size_t share = shareOf(acc, accounts, catchupMem.records);
    for (int page = 1; more && page < detail::kCatchupPages && records.size() < share; ++page) {
      std::vector<record::RecordPtr> last(records.begin() + static_cast<ptrdiff_t>(pageStart),
                                          records.end());
      std::vector<protocol::Record> lastDropped(
          dropped.begin() + static_cast<ptrdiff_t>(droppedStart), dropped.end());
      if (!advanceHave(have, last, lastDropped)) break;
      protocol::CatchUpRequest next = baseRequest(a);
      next.Have = have;
      auto r = a.client->CatchUp(ctx, next);
      if (!r) {
        // What the earlier pages brought stays; the rest comes with a later catch-up.
        if (base::Is(r.error(), apiclient::ErrSlowDown))
          a.catchupDue = true;
        else
          log->Warn("catch-up", {{"account", a.name}, {"err", r.error()}, {"page", page + 1}});
        break;
      }
      pageStart = records.size();
      droppedStart = dropped.size();
      for (auto& rec : r->Records) records.push_back(std::move(rec));
      for (auto& d : r->Dropped) dropped.push_back(std::move(d));
      more = r->More;
    }

    linkaddon::Catchup c;
    c.T = base::UnixSeconds(wall().Now());
    c.Records = std::move(records);
    c.Unnamed = unnamedGUIDs();
    c.Feeds = std::move(first.Feeds);
    c.Actions = warAnswers(acc, clock());
    c.DuelReports = duelReportsOf(acc);
    c.ReportsReceived = detail::reportsReceived(acc);
    size_t nRecords = c.Records.size(), nNotices = c.Feeds.Notices.size(),
           nRequests = c.Feeds.Requests.size();
    a.catchup = std::move(c);
    noteDropped(acc, dropped);
    log->Info("catch-up", {{"account", a.name},
                           {"records", nRecords},
                           {"notices", nNotices},
                           {"requests", nRequests},
                           {"answers", req.RequestAnswers.size()},
                           {"more", more}});
    anyDone = true;
  }
  if (anyDone) writeCatchups(accounts);
}

}  // namespace ostrel::desktop
