// Guild-war actions sent to the server one by one, their answers kept in the account's state and
// shown to the link addon, and the pieces the catch-up asks of the guild-war store: the rosters
// and sightings to send, whether sightings make a catch-up due, and whether a war of the account
// is on.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/json.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/catchup_internal.h"
#include "internal/desktop/livelog_internal.h"
#include "internal/protocol/codec.h"

namespace ostrel::desktop {
namespace {

using namespace std::chrono_literals;

// Age is compared with a strict greater-than, so an action exactly 3600 s old may still be sent
// and one of 3601 s is given up.
constexpr int64_t kActionMaxAge = 3600;  // seconds from the player's action to giving up
constexpr auto kActionGiveUp = 900s;     // from the first call to giving up
constexpr auto kActionSpacing = 15s;     // between two calls for one action
constexpr auto kLinkedFresh = 60s;       // a miss asks the server again after this
constexpr auto kSightsEarly = 30s;       // sightings make a catch-up due after this

// This text is what the account's state keeps under the action's key, and readAnswer takes it back
// in, so a key renamed here has to be renamed there too.
std::string answerJSON(const linkaddon::ActionAnswer& a) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("Action").String(a.Action);
  w.Key("OK").Bool(a.OK);
  w.Key("Code").String(a.Code);
  w.Key("Detail").String(a.Detail);
  w.Key("At").Int(a.At);
  w.EndObject();
  return w.Take();
}

// An answer as stored; nothing when the text is not an object of the answer's keys and types
// (keys it lacks stay empty, keys it doesn't know are ignored).
std::optional<linkaddon::ActionAnswer> readAnswer(std::string_view text) {
  // With exceptions off, broken text gives a discarded value that is no object, so the next line
  // turns it away without a throw.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  linkaddon::ActionAnswer a;
  for (auto& [k, v] : j.items()) {
    // A null counts as a missing key and leaves the field at its default.
    if (v.is_null()) continue;
    if (k == "Action" || k == "Code" || k == "Detail") {
      if (!v.is_string()) return std::nullopt;
      (k == "Action" ? a.Action : k == "Code" ? a.Code : a.Detail) = v.get<std::string>();
    } else if (k == "OK") {
      if (!v.is_boolean()) return std::nullopt;
      a.OK = v.get<bool>();
    } else if (k == "At") {
      // A whole number within 64 bits.
      if (!v.is_number_integer()) return std::nullopt;
      // The library holds a number without a minus sign as unsigned; 9223372036854775808 would not
      // fit the signed field, so the whole answer is dropped instead of taking a wrapped time.
      if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
      a.At = v.get<int64_t>();
    }
  }
  return a;
}

}  // namespace

namespace detail {

// Works on copies with SeenAt zeroed and the members sorted, so neither the time of the report nor
// the order of its members makes two rosters differ; the remaining fields are left to the type's
// own comparison.
bool sameRoster(const protocol::GuildRosterReport& a, const protocol::GuildRosterReport& b) {
  auto plain = [](protocol::GuildRosterReport r) {
    r.SeenAt = 0;
    std::sort(r.Members.begin(), r.Members.end(), [](const auto& x, const auto& y) {
      return std::tie(x.GUID, x.Rank) < std::tie(y.GUID, y.Rank);
    });
    return r;
  };
  return plain(a) == plain(b);
}

namespace {

// The sightings of one kind under a mark from cutoff on, newest first (equal ages in key order),
// at most `most`; the older ones are forgotten.
template <class T>
std::vector<T> newestSights(std::map<std::string, sightStore<T>>& byMark, const std::string& mark,
                            int64_t cutoff, size_t most) {
  // Looked up with find, since indexing would add an empty store for a mark that has no sightings.
  auto it = byMark.find(mark);
  if (it == byMark.end()) return {};
  it->second.eraseBefore(cutoff);
  return it->second.newest(most);
}

}  // namespace

// Erases what is older than cutoff from the stores themselves, but the sightings returned stay
// there until forgetSights removes them, so a send that fails can offer them again.
std::pair<std::vector<protocol::WarCensus>, std::vector<protocol::WarWitness>> liveLog::sights(
    const std::string& mark, int64_t cutoff) {
  return {newestSights(wars.census, mark, cutoff, kMaxCensusSent),
          newestSights(wars.witness, mark, cutoff, kMaxWitnessSent)};
}

// Looks without erasing. A sighting made exactly at from still counts as fresh, and a mark with no
// store or an empty one is not fresh.
bool liveLog::freshSights(const std::string& mark, int64_t from) const {
  auto fresh = [&](const auto& store) {
    auto it = store.find(mark);
    if (it == store.end()) return false;
    auto newest = it->second.newestAt();
    return newest && *newest >= from;
  };
  return fresh(wars.census) || fresh(wars.witness);
}

// Erases by the key of each sighting handed in, so others under the same mark, such as ones read
// in the meantime, stay to be sent.
void liveLog::forgetSights(const std::string& mark, const std::vector<protocol::WarCensus>& census,
                           const std::vector<protocol::WarWitness>& witness) {
  if (auto it = wars.census.find(mark); it != wars.census.end())
    for (const auto& s : census) it->second.erase(censusKey(s));
  if (auto it = wars.witness.find(mark); it != wars.witness.end())
    for (const auto& s : witness) it->second.erase(witnessKey(s));
}

}  // namespace detail

// Only the time is cleared. The set of confirmed characters stays, so a character in it is still
// owned without a call, while the next miss asks the server again.
void detail::liveSteps::forgetNotLinked(Account& acc) { acc.impl().war.linkedAt = {}; }

// Answers from the cached set where it can and otherwise asks the server. The third result,
// unknown, keeps a missing client or a failed call from being taken for a character that isn't the
// user's.
detail::ownership detail::liveSteps::owns(const base::Context& ctx, Account& acc,
                                          const std::string& guid) {
  using detail::ownership;
  Account::Impl& a = acc.impl();
  // A hit has no age limit: a character unlinked on the server stays owned here until some other
  // miss fetches a new set.
  if (a.war.linked && a.war.linked->contains(guid)) return ownership::owned;
  base::WallTime now = app_.clock();
  // With the set fetched at 12:00:00, a miss at 12:00:59 is answered without a call and one at
  // 12:01:00 asks again. A cleared linkedAt is never fresh.
  if (a.war.linked && a.war.linkedAt != base::WallTime{} && now - a.war.linkedAt < kLinkedFresh)
    return ownership::notOwned;
  if (!a.client) return ownership::unknown;
  auto info = a.client->KeyInfo(ctx);
  // Set and time stay as they were on failure, so the next miss asks again at once.
  if (!info) return ownership::unknown;
  std::set<std::string> set;
  for (const protocol::Character& c : info->Characters)
    if (c.Status == "confirmed") set.insert(c.GUID);
  // The set is replaced, not added to, so characters no longer confirmed drop out here.
  a.war.linked = std::move(set);
  a.war.linkedAt = now;
  return a.war.linked->contains(guid) ? ownership::owned : ownership::notOwned;
}

// Returns an answer and whether it is final. Settled answers are stored and end the action; an
// unsettled one leaves it in the queue for a later pass. The caller must have checked that the
// account has a client, because owns can return owned from its cache without looking at it.
detail::actionOutcome detail::liveSteps::sendWarAction(const base::Context& ctx, Account& acc,
                                                       base::WallTime now,
                                                       const detail::warAction& act) {
  Account::Impl& a = acc.impl();
  linkaddon::ActionAnswer ans;
  ans.Action = act.Action;
  // This is the time of the pass, not of the player's action, and warAnswers counts an answer's
  // age from it.
  ans.At = base::UnixSeconds(now);
  auto settled = [&](std::string code, std::string detail = {}) {
    ans.OK = false;
    ans.Code = std::move(code);
    ans.Detail = std::move(detail);
    return detail::actionOutcome{ans, true};
  };
  auto unsettled = [&] { return detail::actionOutcome{ans, false}; };

  auto tried = wars.tried.find(act.ID);
  bool haveTry = tried != wars.tried.end();
  // Both give-up checks come before the sign-in check, so an action doesn't wait forever on an
  // account that is never signed in again.
  if (ans.At - act.T > kActionMaxAge) return settled("unsent");
  // An action not yet tried has no first call to count from, so only its age can end it.
  if (haveTry && now - tried->second.first >= kActionGiveUp) return settled("unsent");
  if (a.needsLogin) return unsettled();
  if (haveTry && now - tried->second.last < kActionSpacing) return unsettled();
  // Asked before the try is recorded: a failed ownership lookup starts neither the 900 s nor the
  // 15 s count.
  detail::ownership owned = owns(ctx, acc, act.GUID);
  if (owned == detail::ownership::unknown) return unsettled();
  if (owned == detail::ownership::notOwned) return settled("not_linked");
  // Recorded before the call, so the spacing holds however the call ends. haveTry was read before
  // this line created the entry, which is why it still tells a first try from a repeat.
  detail::actionTry& t = wars.tried[act.ID];
  if (!haveTry) t.first = now;
  t.last = now;

  auto res = a.client->WarAction(ctx, act.Action, act.Req);
  if (res) {
    ans.OK = res->OK;
    // A refusal overrides the OK flag, and it is final: the server has decided, so the action
    // isn't sent again.
    if (res->Refusal) {
      ans.OK = false;
      ans.Code = res->Refusal->Code;
      ans.Detail = res->Refusal->Detail;
    }
    return detail::actionOutcome{ans, true};
  }
  const base::Error& err = res.error();
  // Tested ahead of the status codes, because a request to sign in can arrive as a 403 and must
  // leave the action waiting, not settle it as a bad request. needsLogin then holds back the
  // account's further actions.
  if (base::Is(err, apiclient::ErrSignInFirst)) {
    a.needsLogin = true;
    a.publish();
    return unsettled();
  }
  const apiclient::HTTPError* he = base::As<apiclient::HTTPError>(err);
  if (he && he->Status == 404) return settled("unavailable");
  // Other 4xx answers are final and keep the server's message. A 429, a 5xx or an error without a
  // status falls through and is tried again.
  if (he && he->Status >= 400 && he->Status <= 499 && he->Status != 429)
    return settled("bad_request", he->Message);
  if (!base::Is(err, apiclient::ErrSlowDown))
    app_.log->Warn("guild war action not sent; will retry",
                   {{"account", a.name}, {"action", act.Action}, {"err", err}});
  return unsettled();
}

// Works through each account's queue, stores the settled answers, and only then saves, publishes
// and refreshes the catch-up's answers. The catch-up files are written once, after the last
// account.
void detail::liveSteps::sendWarActions(const base::Context& ctx,
                                       const std::vector<AccountPtr>& accs) {
  base::WallTime now = app_.clock();
  bool rewrite = false;
  for (const AccountPtr& acc : accs) {
    Account::Impl& a = acc->impl();
    if (a.mark.empty() || !a.client) continue;
    auto it = wars.actions.find(a.mark);
    if (it == wars.actions.end() || it->second.empty()) continue;
    std::vector<detail::warAction> stayed;
    bool any = false;
    // The answers of this call, one log line for each action word, outcome and code (a backlog
    // of old actions all given up on would otherwise be as many identical lines): the first
    // action's ID, and how many there were when more than one.
    struct answered {
      std::string action, id, code;
      bool ok = false;
      int64_t count = 0;
    };
    std::vector<answered> lines;
    for (detail::warAction& act : it->second) {
      std::string key = std::string(detail::kWarActionPrefix) + act.ID;
      // Drops an action already answered. The first copy is marked done within this loop, so a
      // second copy in the same queue ends here, as does one from a log read again.
      if (a.st.Done(key)) continue;
      auto [ans, settled] = sendWarAction(ctx, *acc, now, act);
      if (!settled) {
        stayed.push_back(std::move(act));
        continue;
      }
      // Refusals and give-ups are marked done as well, so they are not tried again either.
      a.st.MarkDone(key, answerJSON(ans));
      wars.tried.erase(act.ID);
      // Detail is not compared, so answers that differ only in it share a line.
      auto same = std::find_if(lines.begin(), lines.end(), [&](const answered& l) {
        return l.action == act.Action && l.ok == ans.OK && l.code == ans.Code;
      });
      if (same == lines.end())
        lines.push_back({act.Action, act.ID, ans.Code, ans.OK, 1});
      else
        ++same->count;
      any = true;
    }
    for (const answered& l : lines) {
      if (l.count == 1)
        app_.log->Info("guild war action", {{"account", a.name},
                                            {"action", l.action},
                                            {"id", l.id},
                                            {"ok", l.ok},
                                            {"code", l.code}});
      else
        app_.log->Info("guild war action", {{"account", a.name},
                                            {"action", l.action},
                                            {"id", l.id},
                                            {"ok", l.ok},
                                            {"code", l.code},
                                            {"count", l.count}});
    }
    // Until this line the loop holds references into the queue, so nothing called from it may
    // change wars.actions for this mark.
    it->second = std::move(stayed);
    if (!any) continue;
    // A failed save is only logged; the answers remain in a.st, which still stops a repeat while
    // the program runs.
    if (auto s = a.st.Save(); !s)
      app_.log->Warn("saving the account's state", {{"account", a.name}, {"err", s.error()}});
    a.publish();
    if (a.catchup) {
      a.catchup->Actions = warAnswers(*acc, now);
      rewrite = true;
    }
    a.catchupDue = true;
  }
  if (rewrite) catchup_.writeCatchups(accs);
}

// Rebuilds the answers from the stored texts on each call, leaving out those that can't be read or
// are older than kAnswerAge.
std::map<std::string, linkaddon::ActionAnswer> detail::liveSteps::warAnswers(
    const Account& acc, base::WallTime now) const {
  const Account::Impl& a = acc.impl();
  int64_t from = base::UnixSeconds(now) - detail::kAnswerAge;
  std::vector<std::pair<std::string, linkaddon::ActionAnswer>> kept;
  // Sent is ordered by key, so the entries with the prefix lie together and the walk can stop at
  // the first one without it.
  for (auto it = a.st.Sent.lower_bound(detail::kWarActionPrefix);
       it != a.st.Sent.end() && it->first.starts_with(detail::kWarActionPrefix); ++it) {
    auto ans = readAnswer(it->second);
    if (!ans || ans->At < from) continue;
    kept.emplace_back(it->first.substr(detail::kWarActionPrefix.size()), std::move(*ans));
  }
  // Newest first; equal times by ID (the walk above is in ID order and the sort is stable).
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& x, const auto& y) { return x.second.At > y.second.At; });
  std::map<std::string, linkaddon::ActionAnswer> out;
  // The sort only decides which answers make the cut; the map returned is in ID order again.
  for (size_t i = 0; i < kept.size() && i < detail::kMaxAnswers; ++i)
    out.insert(std::move(kept[i]));
  return out;
}

// A roster is offered on each call until GuildRosters holds it for its reporter. Ownership is
// checked last because it may cost a call to the server.
std::vector<protocol::GuildRosterReport> detail::liveSteps::unsentRosters(const base::Context& ctx,
                                                                          Account& acc) {
  Account::Impl& a = acc.impl();
  std::vector<protocol::GuildRosterReport> out;
  if (a.mark.empty()) return out;
  auto it = wars.rosters.find(a.mark);
  if (it == wars.rosters.end()) return out;
  for (const auto& [reporter, rep] : it->second) {
    if (out.size() >= detail::kMaxRostersSent) break;
    if (auto held = a.st.GuildRosters.find(reporter); held != a.st.GuildRosters.end()) {
      auto sent = protocol::Unmarshal<protocol::GuildRosterReport>(held->second.Report);
      // A stored report that is empty or can't be read counts as not sent, so the roster goes on
      // to the ownership check.
      if (sent && !held->second.Report.empty()) {
        if (sent->SeenAt >= rep.SeenAt) continue;
        // An unchanged roster is held back until it is kAnswerAge newer than the one sent; a
        // changed one goes as soon as it is newer.
        if (detail::sameRoster(*sent, rep) && rep.SeenAt - sent->SeenAt < detail::kAnswerAge)
          continue;
      }
    }
    // An unknown owner is skipped for now and looked at again on the next call.
    if (owns(ctx, acc, reporter) == detail::ownership::owned) out.push_back(rep);
  }
  return out;
}

std::pair<std::vector<protocol::WarCensus>, std::vector<protocol::WarWitness>>
detail::liveSteps::unsentSights(const base::Context& ctx, Account& acc) {
  Account::Impl& a = acc.impl();
  if (a.mark.empty()) return {};
  // The caps apply before the ownership filter, so fewer sightings than the cap may come back.
  auto [census, witness] = sights(a.mark, base::UnixSeconds(app_.clock()) - detail::kSightAge);
  // The lock analysis checks a lambda as a function of its own, so the need for the engine lock
  // has to be stated again here.
  auto notOwned = [&](const auto& s) REQUIRES(detail::theEngine) {
    return owns(ctx, acc, s.GUID) != detail::ownership::owned;
  };
  std::erase_if(census, notOwned);
  std::erase_if(witness, notOwned);
  return {std::move(census), std::move(witness)};
}

void detail::liveSteps::sentSights(Account& acc, const std::vector<protocol::WarCensus>& census,
                                   const std::vector<protocol::WarWitness>& witness) {
  forgetSights(acc.impl().mark, census, witness);
}

// Ownership isn't looked at, so that asking costs no server call; sightings of a character that
// isn't the user's also make a catch-up due.
bool detail::liveSteps::sightsDue(const Account& acc) const {
  const Account::Impl& a = acc.impl();
  if (a.mark.empty() || app_.wall().Now() - a.catchupAsked < kSightsEarly) return false;
  return freshSights(a.mark, base::UnixSeconds(app_.clock()) - detail::kSightAge);
}

// True in two cases: a war that is live or near its start lists one of the account's characters,
// or a recent presence is at a point of a live war. Without a catch-up that carries guild wars
// there is nothing to judge by.
bool detail::liveSteps::warNow(const Account& acc, base::WallTime now) const {
  const Account::Impl& a = acc.impl();
  if (!a.catchup || !a.catchup->Feeds.GuildWars) return false;
  const protocol::WarsState& ws = *a.catchup->Feeds.GuildWars;
  const int64_t t = base::UnixSeconds(now);
  // The views point into the catch-up and the presence readings, so neither may change while this
  // set is in use.
  std::set<std::string_view> mine;
  for (const auto& [guid, g] : ws.Characters) mine.insert(guid);
  for (const auto& [key, p] : a.readings.presence) mine.insert(p.G);

  auto liveUntil = [&](const protocol::WarLive& l) { return t < l.EndsAt + 300; };
  for (const protocol::WarInfo& w : ws.Wars) {
    // Live is keyed by the war's ID as decimal text, so war 9 is found under "9".
    auto l = ws.Live.find(std::to_string(w.ID));
    bool isLive = l != ws.Live.end() && liveUntil(l->second);
    // With a Start of 10000 the window runs from 9100 up to and including 12099. The state matters
    // only here: a war still in Live counts whatever its state says.
    bool scheduled = w.Start > 0 && w.Start - 900 <= t && t < w.Start + 2100 && w.State != "over" &&
                     w.State != "withdrawn" && w.State != "cancelled" && w.State != "void";
    if (!isLive && !scheduled) continue;
    for (const auto* list : {&w.Roster, &w.Standby})
      for (const protocol::RosterEntry& e : *list)
        if (mine.contains(e.GUID)) return true;
  }
  // This pass goes over Live itself, so it also finds wars that have no entry in Wars or whose
  // rosters name none of the account's characters.
  for (const auto& [id, l] : ws.Live) {
    if (!liveUntil(l) || !l.Points) continue;
    for (const auto& [key, p] : a.readings.presence) {
      // With t at 3000, an S of 7 gives 2400 and is skipped, while 8 gives 2700 and counts.
      if (p.S * 300 + 300 <= t - 600) continue;
      for (const protocol::WarPoint& pt : *l.Points)
        if (pt.ID == p.P) return true;
    }
  }
  return false;
}

}  // namespace ostrel::desktop
