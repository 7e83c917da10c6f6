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
#include <tuple>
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
constexpr size_t kMaxAnswers = 50;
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

// The account's readings of one kind (GUID or player -> a reading with its time T): how many one
// request carries at most, where the account keeps them, the request's field they go out in, and
// the map that files what was sent. A sent map files either the reading itself or only its T; a
// reading is unsent when it is newer than what is filed under its key (see unsentReading).
template <class V, class S>
struct readingKind {
  size_t limit;
  std::map<std::string, V> Account::Impl::* readings;
  std::map<std::string, V> protocol::CatchUpRequest::* request;
  std::map<std::string, S> Account::Impl::* sent;
};
template <class V, class S>
readingKind(size_t, std::map<std::string, V> Account::Impl::*,
            std::map<std::string, V> protocol::CatchUpRequest::*,
            std::map<std::string, S> Account::Impl::*) -> readingKind<V, S>;

// The reading kinds, one row each.
constexpr auto kReadingKinds = std::tuple{
    readingKind{500, &Account::Impl::versions, &protocol::CatchUpRequest::Versions,
                &Account::Impl::sentVersions},
    readingKind{50, &Account::Impl::ranks, &protocol::CatchUpRequest::Ranks,
                &Account::Impl::rankSent},
    readingKind{10, &Account::Impl::officers, &protocol::CatchUpRequest::Officers,
                &Account::Impl::officersSent},
    readingKind{500, &Account::Impl::blizzRanks, &protocol::CatchUpRequest::BlizzRanks,
                &Account::Impl::sentBlizz},
    readingKind{500, &Account::Impl::hks, &protocol::CatchUpRequest::HKs, &Account::Impl::sentHKs},
    readingKind{50, &Account::Impl::myPvp, &protocol::CatchUpRequest::MyPvp,
                &Account::Impl::sentMyPvp},
};

// Whether `reading` goes out again: a sent map of readings holds it back while the one sent under
// its key is as new (a key never sent goes out); a sent map of times, while the time filed under
// its key is as new, a key never sent counting as time 0.
template <class V>
bool unsentReading(const std::map<std::string, V>& sent, const std::string& key, const V& reading) {
  auto it = sent.find(key);
  return it == sent.end() || it->second.T < reading.T;
}
template <class V>
bool unsentReading(const std::map<std::string, int64_t>& sent, const std::string& key,
                   const V& reading) {
  auto it = sent.find(key);
  return (it == sent.end() ? 0 : it->second) < reading.T;
}

// Files `reading` as sent under `key`: the reading itself, or its time.
template <class V>
void fileReading(std::map<std::string, V>& sent, const std::string& key, const V& reading) {
  sent[key] = reading;
}
template <class V>
void fileReading(std::map<std::string, int64_t>& sent, const std::string& key, const V& reading) {
  sent[key] = reading.T;
}

// Puts into the request each kind's unsent readings, in key order, at most its limit.
void selectReadings(const Account::Impl& a, protocol::CatchUpRequest& req)
    REQUIRES(detail::theEngine) {
  std::apply(
      [&](const auto&... kind) {
        auto select = [&](const auto& k) {
          auto& out = req.*k.request;
          for (const auto& [key, v] : a.*k.readings) {
            if (out.size() == k.limit) break;
            if (unsentReading(a.*k.sent, key, v)) out.emplace(key, v);
          }
        };
        (select(kind), ...);
      },
      kReadingKinds);
}

// Files each kind's readings that the request carried as sent.
void fileReadings(Account::Impl& a, const protocol::CatchUpRequest& req)
    REQUIRES(detail::theEngine) {
  std::apply(
      [&](const auto&... kind) {
        auto file = [&](const auto& k) {
          for (const auto& [key, v] : req.*k.request) fileReading(a.*k.sent, key, v);
        };
        (file(kind), ...);
      },
      kReadingKinds);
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

// The account's catch-up request: the base parts, how far the account holds each chain, and what
// was learned and not sent yet, each kind within its limit.
protocol::CatchUpRequest buildRequest(App::Impl& app, const base::Context& ctx, Account& acc)
    REQUIRES(detail::theEngine) {
  Account::Impl& a = acc.impl();
  protocol::CatchUpRequest req = baseRequest(a);
  req.Have = app.catchupHave(acc);
  req.Names = app.unsentNames();
  req.Traits = app.unsentTraits();
  if (a.guildKos) {
    if (auto it = a.guildKos->find(a.faction); it != a.guildKos->end()) {
      for (const protocol::GuildKosBook& b : it->second) {
        if (req.GuildKos.size() == kMaxGuildKos) break;
        auto sent = a.guildKosSent.find(kosKey(a.faction, b.Guild));
        if (newestTime(b) > (sent == a.guildKosSent.end() ? 0 : sent->second))
          req.GuildKos.push_back(b);
      }
    }
  }
  selectReadings(a, req);
  for (const auto& [id, ans] : a.answers) {  // request-ID byte order
    if (req.RequestAnswers.size() == kMaxAnswers) break;
    if (!a.answersSent.contains(id)) req.RequestAnswers.push_back(ans);
  }
  // A presence is looked up by the key it is filed under (point, slot and GUID), whatever key
  // its source gave it, so one that was sent is not offered again.
  for (const auto& [key, p] : a.presence) {
    if (p.F != a.faction) continue;
    auto sent = a.sentPresence.find(detail::presenceKey(p));
    if (sent == a.sentPresence.end() || sent->second < p.C) req.Presence.push_back(p);
  }
  std::stable_sort(req.Presence.begin(), req.Presence.end(),
                   [](const auto& x, const auto& y) { return x.S > y.S; });
  if (req.Presence.size() > kMaxPresence) req.Presence.resize(kMaxPresence);
  req.GuildRoster = app.unsentRosters(ctx, acc);
  std::tie(req.WarCensus, req.WarWitness) = app.unsentSights(ctx, acc);
  return req;
}

// Sends the request. A failure is noted on the account (a key of the other side: not asked again
// for a while; told to slow down: due again; else logged and shown) and given back; a success
// clears the notes.
base::Result<apiclient::CatchUp> sendRequest(App::Impl& app, const base::Context& ctx, Account& acc,
                                             const protocol::CatchUpRequest& req)
    REQUIRES(detail::theEngine) {
  Account::Impl& a = acc.impl();
  auto res = a.client->CatchUp(ctx, req);
  if (!res) {
    const base::Error& err = res.error();
    const apiclient::HTTPError* he = base::As<apiclient::HTTPError>(err);
    if (he && he->Status == 403) {
      if (a.sideRefused != a.faction)
        app.log->Warn("catch-up refused: this key is on the other side",
                      {{"account", a.name}, {"side", a.faction}, {"err", err}});
      a.sideRefused = a.faction;
      a.sideRefusedAt = app.clock();
      a.catchupErr.clear();
    } else if (base::Is(err, apiclient::ErrSlowDown)) {
      a.catchupDue = true;
    } else {
      app.log->Warn("catch-up", {{"account", a.name}, {"err", err}});
      a.catchupErr = err.Text();
    }
    return res;
  }
  a.catchupErr.clear();
  a.sideRefused.clear();
  // The answer may follow a character's confirmation: a recent "not confirmed" is asked again.
  app.forgetNotLinked(acc);
  return res;
}

// Files what a request that took carried, so it is not offered again.
void fileSent(App::Impl& app, Account& acc, const protocol::CatchUpRequest& req)
    REQUIRES(detail::theEngine) {
  Account::Impl& a = acc.impl();
  app.catchupMem.sent(req.Names, req.Traits);
  fileReadings(a, req);
  for (const protocol::PointPresence& p : req.Presence)
    a.sentPresence[detail::presenceKey(p)] = p.C;
  for (const protocol::RequestAnswer& ans : req.RequestAnswers) a.answersSent.insert(ans.ID);
  for (const protocol::GuildKosBook& b : req.GuildKos)
    a.guildKosSent[kosKey(a.faction, b.Guild)] = newestTime(b);
  app.sentSights(acc, req.WarCensus, req.WarWitness);
  if (!req.GuildRoster.empty()) {
    int64_t now = base::UnixSeconds(app.clock());
    for (const protocol::GuildRosterReport& r : req.GuildRoster) {
      auto text = protocol::Marshal(r);
      if (text) a.st.GuildRosters[r.Reporter] = state::SentRoster{std::move(*text), now};
    }
    if (auto s = a.st.Save(); !s)
      app.log->Warn("saving the account's state", {{"account", a.name}, {"err", s.error()}});
  }
  a.stateSent = a.channelState;
}

// Asks for the rest of the records after the first answer, page by page, within the pass's bound
// and the account's part of Catchup.lua, and keeps them all as the account's Catchup.
void pageAndKeep(App::Impl& app, const base::Context& ctx, Account& acc,
                 const std::vector<AccountPtr>& accounts, const protocol::CatchUpRequest& req,
                 apiclient::CatchUp first) REQUIRES(detail::theEngine) {
  Account::Impl& a = acc.impl();
  std::vector<record::RecordPtr> records = std::move(first.Records);
  std::vector<protocol::Record> dropped = std::move(first.Dropped);
  bool more = first.More;
  std::map<std::string, int64_t> have = req.Have;
  size_t pageStart = 0, droppedStart = 0;
  // No more pages than the account's part of Catchup.lua can hold.
  const size_t share = shareOf(acc, accounts, app.catchupMem.records);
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
        app.log->Warn("catch-up", {{"account", a.name}, {"err", r.error()}, {"page", page + 1}});
      break;
    }
    pageStart = records.size();
    droppedStart = dropped.size();
    for (auto& rec : r->Records) records.push_back(std::move(rec));
    for (auto& d : r->Dropped) dropped.push_back(std::move(d));
    more = r->More;
  }

  linkaddon::Catchup c;
  c.T = base::UnixSeconds(app.wall().Now());
  c.Records = std::move(records);
  c.Unnamed = app.unnamedGUIDs();
  c.Feeds = std::move(first.Feeds);
  c.Actions = app.warAnswers(acc, app.clock());
  c.DuelReports = app.duelReportsOf(acc);
  c.ReportsReceived = detail::reportsReceived(acc);
  size_t nRecords = c.Records.size(), nNotices = c.Feeds.Notices.size(),
         nRequests = c.Feeds.Requests.size();
  a.catchup = std::move(c);
  app.noteDropped(acc, dropped);
  app.log->Info("catch-up", {{"account", a.name},
                             {"records", nRecords},
                             {"notices", nNotices},
                             {"requests", nRequests},
                             {"answers", req.RequestAnswers.size()},
                             {"more", more}});
}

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
    protocol::CatchUpRequest req = buildRequest(*this, ctx, acc);
    auto res = sendRequest(*this, ctx, acc, req);
    if (!res) continue;
    fileSent(*this, acc, req);
    pageAndKeep(*this, ctx, acc, accounts, req, std::move(*res));
    anyDone = true;
  }
  if (anyDone) writeCatchups(accounts);
}

}  // namespace ostrel::desktop
