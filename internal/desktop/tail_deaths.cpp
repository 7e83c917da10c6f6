// The combat-log deaths the tail read (tail.cpp), uploaded as signed "kill" and "death" records
// of the WoW account that owns the logging character, and the owners and player names learned
// from the records of the saved files.
#include <string>
#include <utility>

#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/tail_internal.h"
#include "internal/desktop/upload_internal.h"

namespace ostrel::desktop {
namespace detail {

// Two logs of the same death give the same ID when victim and zone match and both times fall in
// the same ten-second slot: 1700000010 and 1700000019 both divide to 170000001, while 1700000020
// starts the next slot.
std::string combatlogDeathID(std::string_view victim, std::string_view zone, int64_t unixSeconds) {
  std::string text;
  text.reserve(victim.size() + zone.size() + 24);
  text.append(victim).append("|").append(zone).append("|").append(std::to_string(unixSeconds / 10));
  return record::Adler32Hex(text);
}

namespace {

std::string otherFaction(std::string_view f) { return f == "Horde" ? "Alliance" : "Horde"; }

// Null means no entry, which callers tell apart from an entry holding an empty string. The pointer
// leads into the map, so it must not outlive the entry.
const std::string* lookup(const nameMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// Names, classes and sexes learned elsewhere win over what the log line gave, so the same death
// can yield a fuller record when built later.
record::Record combatRecord(std::string_view origin, std::string_view faction, const nameMap& names,
                            const nameMap& classes, const pendingDeath& p, const nameMap& sexes) {
  const combatlog::Death& d = p.d;
  record::Record r;
  // The empty check matters: without it a death with no killer would count as a kill if the
  // logging character's GUID were empty too.
  bool kill = !d.Killer.empty() && d.Killer == d.Me;
  int64_t ms = base::UnixMillis(d.T);
  r.Kind = kill ? "kill" : "death";
  r.Origin = std::string(origin);
  // The last digit keeps deaths of one millisecond apart, as long as k stays within 0 to 9: ms
  // 1700000000123 with k 2 gives 17000000001232. The ID is built from this, so a death read again
  // with the same k is recognised as already sent.
  r.Seq = ms * 10 + p.k;
  r.ID = r.Origin + ":" + std::to_string(r.Seq);
  r.Prev = "0";
  r.T = base::UnixSeconds(d.T);

  auto side = [&](const std::string& prefix, const std::string& guid, const std::string& bare,
                  bool friendly, const std::string& cls) {
    r.Data[prefix] = guid;
    std::string name = bare;
    if (const std::string* n = lookup(names, guid)) name = *n;
    if (prefix == "killer" && kill) name = r.Origin;
    r.Data[prefix + "Name"] = name;
    // The faction passed in is the logging character's, so a friendly side shares it and a hostile
    // one gets the opposite: for a Horde logger, a hostile killer is "Alliance".
    r.Data[prefix + "Faction"] = friendly ? std::string(faction) : otherFaction(faction);
    if (const std::string* c = lookup(classes, guid))
      r.Data[prefix + "Class"] = *c;
    else if (!cls.empty())
      r.Data[prefix + "Class"] = cls;
    if (const std::string* s = lookup(sexes, guid)) r.Data[prefix + "Sex"] = *s;
  };
  side("victim", d.Victim, d.VictimName, d.VictimFriendly, d.VictimClass);
  if (!d.Killer.empty()) side("killer", d.Killer, d.KillerName, d.KillerFriendly, d.KillerClass);
  r.Data["deathId"] = combatlogDeathID(d.Victim, d.Zone, r.T);
  r.Data["zone"] = d.Zone;
  r.Data["source"] = std::string("combatlog");
  // Without a position the keys stay absent, so 0,0 is not mistaken for a real place.
  if (d.HasPos) {
    r.Data["x"] = d.X;
    r.Data["y"] = d.Y;
  }
  // The death's own time is compared, not the current one, so an old log read today still yields
  // records without assists.
  if (r.T >= kAssistsFromUnix && !d.Assists.empty()) {
    std::vector<combatlog::Assist> named = d.Assists;
    for (combatlog::Assist& a : named) {
      if (a.GUID == d.Me)
        a.Name = r.Origin;
      else if (const std::string* n = lookup(names, a.GUID))
        a.Name = *n;
    }
    std::string text = combatlog::FormatAssists(named);
    if (!text.empty()) r.Data["assists"] = std::move(text);
  }
  // The hash is taken from the record as it stands here, so every field has to be set before this
  // line.
  r.Hash = record::AddonHash(r);
  return r;
}

}  // namespace detail

std::vector<Account*> detail::combatLog::keyWaiters() {
  std::vector<Account*> out;
  for (Account* acc : app_.allAccounts())
    if (!acc->impl().st.KeyRegistered) out.push_back(acc);
  return out;
}

// Null covers three cases: an unknown GUID, an identity without an account, and an account that
// cannot upload yet for want of a key or a sign-in. A caller that must tell them apart looks in
// the ids itself.
const detail::identity* detail::combatLog::usableOwner(std::string_view guid) const {
  auto it = app_.ids.find(guid);
  if (it == app_.ids.end() || !it->second.acc) return nullptr;
  const Account::Impl& a = it->second.acc->impl();
  if (!a.st.KeyRegistered || a.needsLogin) return nullptr;
  return &it->second;
}

// Pending deaths are first sorted into one queue per account or kept waiting, then each queue is
// sent in batches. One account's failure does not stop the others: its error is joined to the rest
// and returned beside the report.
base::Partial<Report> detail::combatLog::uploadCombatDeaths(const base::Context& ctx) {
  Report rep;
  std::vector<base::Error> errs;
  base::WallTime now = app_.wall().Now();
  // Both vectors are filled in step, so index i means the same death in each; the failure path
  // below relies on this.
  struct queue {
    std::vector<apiclient::Item> items;
    std::vector<detail::pendingDeath> deaths;
  };
  std::vector<std::pair<Account*, queue>> queues;  // in the order the accounts first came
  std::set<std::string> queued;  // a log read again after a truncation may offer a death twice
  std::vector<detail::pendingDeath> keep;
  // An account waiting for its key has not had its saved file read: it may own any character.
  const bool keyAwaited = !keyWaiters().empty();
  for (detail::pendingDeath& p : tail.pending) {
    const detail::identity* id = usableOwner(p.d.Me);
    if (!id) {
      // A death of a known account waits for its key (or its sign-in) however old, as does any
      // while an account waits for its key; one of a character no account shows waits
      // kOwnerWait.
      auto known = app_.ids.find(p.d.Me);
      if ((known != app_.ids.end() && known->second.acc) || keyAwaited ||
          now - p.d.T < detail::kOwnerWait)
        keep.push_back(std::move(p));
      // A death not put in keep is dropped here, because keep replaces the pending list after the
      // loop.
      continue;
    }
    Account& acc = *id->acc;
    auto r = std::make_shared<record::Record>(
        detail::combatRecord(id->origin, id->faction, app_.names, app_.classes, p, app_.sexes));
    // Done before the duplicate check, so a death already sent still reports the players whose
    // names are missing.
    noteUnnamed(acc, *r);
    if (acc.impl().st.Done(r->ID) || !queued.insert(r->ID).second) continue;
    auto q = std::find_if(queues.begin(), queues.end(), [&](auto& e) { return e.first == &acc; });
    if (q == queues.end()) q = queues.insert(queues.end(), {&acc, queue{}});
    q->second.items.push_back(apiclient::Item{std::move(r), false, true});
    q->second.deaths.push_back(std::move(p));
  }
  // Replaced before any upload, so deaths that fail to go up are added to those kept and not
  // overwritten.
  tail.pending = std::move(keep);

  for (auto& [accp, q] : queues) {
    Account::Impl& a = accp->impl();
    // Another process on the same data folder may be sending this account's deaths too: the two
    // take turns (upload_internal.h), so a death the other one sent is left out.
    auto turn = detail::uploadMarked(
        a.st, q.items, detail::kUploadBatch, detail::recordKey,
        [&](detail::uploadBatch<apiclient::Item>& b) REQUIRES(detail::theEngine) {
          auto res = a.client->Upload(ctx, b.items);
          if (!res) {
            // Once this flag is set, usableOwner gives null for the account, so its later deaths
            // wait in pending and are not tried again.
            if (base::Is(res.error(), apiclient::ErrSignInFirst)) {
              a.needsLogin = true;
              a.publish();
            }
            // Everything from the failed batch on goes back, not only that batch: with five deaths
            // in batches of two, a failure of the second returns deaths 2, 3 and 4.
            for (size_t i = b.first; i < q.deaths.size(); ++i)
              tail.pending.push_back(std::move(q.deaths[i]));
            errs.push_back(base::Wrap(res.error(), "account {}", a.name));
            return detail::batchEnd::stop;
          }
          detail::recordMarks marks = detail::markRecords(b, *res, "sent");
          // Saved after each batch, so a later failure does not lose the marks of what went up. A
          // failed save is reported, but the next batch still goes.
          if (auto s = a.st.Save(); !s) errs.push_back(base::Wrap(s.error(), "account {}", a.name));
          a.publish();
          detail::countUpload(rep, b.items.size(), *res, marks.rejected);
          return detail::batchEnd::next;
        });
    if (!turn) {
      // Nothing went up: the deaths wait for the next pass.
      for (detail::pendingDeath& p : q.deaths) tail.pending.push_back(std::move(p));
      errs.push_back(base::Wrap(base::Wrap(turn.error(), "upload lock"), "account {}", a.name));
    }
  }

  // Locked only now, so the status is not held during the network calls.
  base::MutexLock l(app_.statusMu);
  app_.status.CombatLog.Sent += rep.Sent;
  app_.status.CombatLog.Waiting = int64_t(tail.pending.size());
  if (rep.Sent > 0) app_.status.CombatLog.LastUpload = now;
  return {std::move(rep), base::Join(std::move(errs))};
}

// A player counts as unnamed when the name in the record has no space and the GUID has no learned
// name; an empty name counts too. A missing killer leaves an empty GUID, which the prefix test
// skips.
void detail::combatLog::noteUnnamed(Account& acc, const record::Record& r) {
  auto text = [&](std::string_view key) -> std::string {
    auto it = r.Data.find(key);
    if (it == r.Data.end()) return {};
    const std::string* s = std::get_if<std::string>(&it->second);
    return s ? *s : std::string();
  };
  std::vector<combatlog::Assist> who{{text("victim"), text("victimName")},
                                     {text("killer"), text("killerName")}};
  for (combatlog::Assist& a : combatlog::ParseAssists(text("assists"))) who.push_back(std::move(a));
  base::WallTime now = app_.clock();
  for (const combatlog::Assist& w : who) {
    if (!w.GUID.starts_with("Player-") || w.Name.find(' ') != std::string::npos) continue;
    if (app_.names.contains(w.GUID)) continue;
    // Must come before the assignment below, which adds the GUID: a catch-up is asked for only
    // when a player is first noted, while the time is refreshed on each sighting.
    if (!app_.unnamed.contains(w.GUID)) acc.impl().catchupDue = true;
    app_.unnamed[w.GUID] = now;
  }
}

// Names are learned from all the records, but a character is tied to the account only by records
// whose ID is in own, since the others may describe anyone's characters.
void detail::combatLog::learnIdentities(Account& acc, const std::vector<record::RecordPtr>& records,
                                        const std::set<std::string>& own) {
  for (const record::RecordPtr& p : records) {
    const record::Record& r = *p;
    auto text = [&](const std::string& key) -> const std::string* {
      auto it = r.Data.find(key);
      return it == r.Data.end() ? nullptr : std::get_if<std::string>(&it->second);
    };
    for (const std::string side : {"victim", "killer"}) {
      const std::string* guid = text(side);
      const std::string* name = text(side + "Name");
      if (guid && name && guid->starts_with("Player-") && name->find(' ') != std::string::npos)
        app_.names[*guid] = *name;
    }
    if (!own.contains(r.ID)) continue;
    std::string side;
    // The origin must also match the name on that side: a "death" whose victimName differs from
    // its origin leaves side empty and teaches no identity.
    if (r.Kind == "kill" || r.Kind == "assist") {
      if (const std::string* n = text("killerName"); n && *n == r.Origin) side = "killer";
    } else if (r.Kind == "death") {
      if (const std::string* n = text("victimName"); n && *n == r.Origin) side = "victim";
    }
    if (side.empty()) continue;
    const std::string* guid = text(side);
    const std::string* faction = text(side + "Faction");
    if (!guid || !faction || !guid->starts_with("Player-")) continue;
    // Only these two values get through, which otherFaction relies on, as it turns anything but
    // "Horde" into "Horde".
    if (*faction != "Horde" && *faction != "Alliance") continue;
    app_.ids[*guid] = detail::identity{&acc, r.Origin, *faction, *guid};
  }
}

}  // namespace ostrel::desktop
