// The catch-up's request side: what one request carries for an account (everything learned and
// not sent yet, each kind within its limit) and the filing of what a request that took carried,
// so it is not offered again. Sending it and paging through the answer: catchup.cpp.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/catchup_internal.h"
#include "internal/desktop/catchup_request_internal.h"
#include "internal/desktop/livelog_internal.h"
#include "internal/protocol/codec.h"

namespace ostrel::desktop {

namespace {

constexpr size_t kMaxRequestAnswers = 50;
constexpr size_t kMaxPresence = 500;
constexpr size_t kMaxGuildKos = 5;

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
  std::map<std::string, V> detail::catchupReadings::* readings;
  std::map<std::string, V> protocol::CatchUpRequest::* request;
  std::map<std::string, S> Account::Impl::* sent;
};
template <class V, class S>
readingKind(size_t, std::map<std::string, V> detail::catchupReadings::*,
            std::map<std::string, V> protocol::CatchUpRequest::*,
            std::map<std::string, S> Account::Impl::*) -> readingKind<V, S>;

// The reading kinds, one row each.
constexpr auto kReadingKinds = std::tuple{
    readingKind{500, &detail::catchupReadings::versions, &protocol::CatchUpRequest::Versions,
                &Account::Impl::sentVersions},
    readingKind{50, &detail::catchupReadings::ranks, &protocol::CatchUpRequest::Ranks,
                &Account::Impl::rankSent},
    readingKind{10, &detail::catchupReadings::officers, &protocol::CatchUpRequest::Officers,
                &Account::Impl::officersSent},
    readingKind{500, &detail::catchupReadings::blizzRanks, &protocol::CatchUpRequest::BlizzRanks,
                &Account::Impl::sentBlizz},
    readingKind{500, &detail::catchupReadings::hks, &protocol::CatchUpRequest::HKs,
                &Account::Impl::sentHKs},
    readingKind{50, &detail::catchupReadings::myPvp, &protocol::CatchUpRequest::MyPvp,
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
  const detail::catchupReadings& r = a.readings;
  std::apply(
      [&](const auto&... kind) REQUIRES(detail::theEngine) {
        auto select = [&](const auto& k) REQUIRES(detail::theEngine) {
          auto& out = req.*k.request;
          for (const auto& [key, v] : r.*k.readings) {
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
      [&](const auto&... kind) REQUIRES(detail::theEngine) {
        auto file = [&](const auto& k) REQUIRES(detail::theEngine) {
          for (const auto& [key, v] : req.*k.request) fileReading(a.*k.sent, key, v);
        };
        (file(kind), ...);
      },
      kReadingKinds);
}

}  // namespace

namespace detail {

// The request's parts that go out with every page of one catch-up.
protocol::CatchUpRequest baseCatchupRequest(const Account::Impl& a) {
  protocol::CatchUpRequest req;
  req.Faction = a.faction;
  req.SyncChannel = a.readings.syncChannel;
  req.ChannelState = a.readings.channelState;
  req.Realm = a.readings.realm;
  req.PvpSeason = a.readings.season;
  req.Channel = a.readings.channel;
  req.SetFlags();
  return req;
}

// The account's catch-up request: the base parts, how far the account holds each chain, and what
// was learned and not sent yet, each kind within its limit.
protocol::CatchUpRequest catchupSteps::buildCatchupRequest(const base::Context& ctx, Account& acc) {
  Account::Impl& a = acc.impl();
  protocol::CatchUpRequest req = baseCatchupRequest(a);
  req.Have = catchupHave(acc);
  req.Names = unsentNames();
  req.Traits = unsentTraits();
  if (a.readings.guildKos) {
    if (auto it = a.readings.guildKos->find(a.faction); it != a.readings.guildKos->end()) {
      for (const protocol::GuildKosBook& b : it->second) {
        if (req.GuildKos.size() == kMaxGuildKos) break;
        auto sent = a.guildKosSent.find(kosKey(a.faction, b.Guild));
        if (newestTime(b) > (sent == a.guildKosSent.end() ? 0 : sent->second))
          req.GuildKos.push_back(b);
      }
    }
  }
  selectReadings(a, req);
  for (const auto& [id, ans] : a.readings.answers) {  // request-ID byte order
    if (req.RequestAnswers.size() == kMaxRequestAnswers) break;
    if (!a.answersSent.contains(id)) req.RequestAnswers.push_back(ans);
  }
  // A presence is looked up by the key it is filed under (point, slot and GUID), whatever key
  // its source gave it, so one that was sent is not offered again.
  for (const auto& [key, p] : a.readings.presence) {
    if (p.F != a.faction) continue;
    auto sent = a.sentPresence.find(presenceKey(p));
    if (sent == a.sentPresence.end() || sent->second < p.C) req.Presence.push_back(p);
  }
  std::stable_sort(req.Presence.begin(), req.Presence.end(),
                   [](const auto& x, const auto& y) { return x.S > y.S; });
  if (req.Presence.size() > kMaxPresence) req.Presence.resize(kMaxPresence);
  req.GuildRoster = live_.unsentRosters(ctx, acc);
  std::tie(req.WarCensus, req.WarWitness) = live_.unsentSights(ctx, acc);
  return req;
}

// Files what a request that took carried, so it is not offered again.
void catchupSteps::fileCatchupSent(Account& acc, const protocol::CatchUpRequest& req) {
  Account::Impl& a = acc.impl();
  mem.sent(req.Names, req.Traits);
  fileReadings(a, req);
  for (const protocol::PointPresence& p : req.Presence) a.sentPresence[presenceKey(p)] = p.C;
  for (const protocol::RequestAnswer& ans : req.RequestAnswers) a.answersSent.insert(ans.ID);
  for (const protocol::GuildKosBook& b : req.GuildKos)
    a.guildKosSent[kosKey(a.faction, b.Guild)] = newestTime(b);
  live_.sentSights(acc, req.WarCensus, req.WarWitness);
  if (!req.GuildRoster.empty()) {
    int64_t now = base::UnixSeconds(app_.clock());
    for (const protocol::GuildRosterReport& r : req.GuildRoster) {
      auto text = protocol::Marshal(r);
      if (text) a.st.GuildRosters[r.Reporter] = state::SentRoster{std::move(*text), now};
    }
    if (auto s = a.st.Save(); !s)
      app_.log->Warn("saving the account's state", {{"account", a.name}, {"err", s.error()}});
  }
  a.stateSent = a.readings.channelState;
}

}  // namespace detail

}  // namespace ostrel::desktop
