// One sync pass: every account's step (key registration, the account code, the saved file read
// when it changed, its duels and records uploaded and marked in the account's state), then the
// pass's later steps, and the summed counts with the joined errors.
#include <algorithm>
#include <optional>
#include <utility>

#include "internal/base/file.h"
#include "internal/desktop/desktop_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/desktop/upload_internal.h"
#include "internal/desktop/uploadahead_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {

SyncResult App::Impl::syncOnce(const base::Context& ctx) {
  auto listed = listAccounts();
  if (!listed) return {Report{}, listed.error()};

  Report rep;
  std::vector<base::Error> errs;
  for (const AccountPtr& acc : *listed) {
    base::Partial<Report> step = syncAccount(ctx, *acc);
    rep.Add(step.Value());
    const std::optional<base::Error>& err = step.Err();
    if (acc->impl().needsLogin) rep.NeedsLogin.push_back(acc->Name());
    if (err && !base::Is(*err, apiclient::ErrSlowDown))
      errs.push_back(base::Wrap(*err, "account {}", acc->Name()));
    acc->impl().publish();
    // Whatever the step returned: the account's in-game addon keys.
    links.uploadAddonKeys(ctx, *acc);
  }

  // Later steps of the pass, in their order, each added by its own work:
  // The addon's new lines in Logs/General.log: presences merged into the accounts, live records
  // uploaded, guild-war actions sent. One read takes at most 8 MiB; a one-pass run (-once) has
  // no later pass, so it reads on, a read at a time with what each gave sent before the next,
  // until it has caught up.
  progress("reading General.log");
  for (;;) {
    bool more = live.readLiveLog() == detail::liveRead::more;
    live.mergeLivePresences(*listed);
    live.uploadLiveRecords(ctx, *listed);
    live.sendWarActions(ctx, *listed);
    if (!more || !cfg.OnePass || ctx.Done()) break;
  }
  links.writeLinksWith(*listed, false);
  progress("catching up on other players' records");
  catchup.catchUp(ctx, *listed);
  progress("reading the combat log");
  {
    // The combat log: its deaths and tallies. A one-pass run reads it on in the same way (its
    // uploads failing stop it: the rest waits for the next run), and keeps how far it went; the
    // minutes still open go with the next run, which reads on. A request to slow down is no
    // error of the pass.
    std::optional<base::Error> err;
    for (;;) {
      base::Partial<Report> read = combat.syncCombatLog(ctx);
      rep.Add(read.Value());
      err = read.Err();
      if (err || !combat.tail.behind || !cfg.OnePass || ctx.Done()) break;
    }
    if (cfg.OnePass) combat.noteLogMarks(true);
    if (err) {
      std::vector<base::Error> parts =
          err->Joined().empty() ? std::vector<base::Error>{*err} : err->Joined();
      std::erase_if(parts,
                    [](const base::Error& e) { return base::Is(e, apiclient::ErrSlowDown); });
      if (auto kept = base::Join(std::move(parts))) errs.push_back(base::Wrap(*kept, "combat log"));
    }
  }
  // The waiting duels coached once the combat log covers them (else the index built meanwhile).
  progress("coaching duels");
  coach.coachDuels(ctx, *listed);
  {
    // Each account's reports; when any account's received reports changed, Catchup.lua once.
    bool received = false;
    for (const AccountPtr& acc : *listed)
      if (cards.uploadReports(ctx, *acc) == detail::receivedChange::changed) received = true;
    if (received) catchup.writeCatchups(*listed);
  }

  // The status snapshot's copies of what the steps above changed (the catch-up's problem, the
  // refused side), for Status, which never waits for a pass.
  for (const AccountPtr& acc : *listed) acc->impl().publishStatus();

  return {std::move(rep), base::Join(std::move(errs))};
}

base::Result<void> App::Impl::registerKey(const base::Context& ctx, Account& acc) {
  Account::Impl& a = acc.impl();
  if (a.st.KeyRegistered) return {};
  if (auto r = a.client->Register(ctx, cfg.Version); !r)
    return base::Fail(base::Wrap(r.error(), "registering key"));
  a.st.KeyRegistered = true;
  auto saved = a.st.Save();
  a.publish();
  return saved;
}

void App::Impl::refreshAccountCode(const base::Context& ctx, Account& acc) {
  Account::Impl& a = acc.impl();
  base::WallTime now = wall().Now();
  if (!a.code.value.empty()) {
    // A code is renewed when at most 45 days of it remain; a code that lives shorter than that
    // would be renewed at every pass, so it is renewed once half its life has passed.
    auto life = a.code.expires - a.code.fetched;
    auto margin = life > detail::kCodeMargin ? std::chrono::nanoseconds(detail::kCodeMargin)
                                             : std::chrono::nanoseconds(life / 2);
    if (a.code.expires - now > margin) return;
  }
  // Never more than one ask a minute (a failing ask, or a code the server hands out already
  // expired, would otherwise be asked for at every pass).
  if (now < a.code.retryAt) return;
  a.code.retryAt = now + detail::kCodeRetry;
  auto r = a.client->AccountCode(ctx);
  if (!r) {
    // Logged once per change of what failed, not at every ask.
    if (std::string key = apiclient::FailureKey(r.error()); key != a.code.err) {
      log->Warn("account code", {{"account", a.name}, {"err", r.error()}});
      a.code.err = std::move(key);
    }
    return;
  }
  a.code.err.clear();
  a.code.value = r->Code;
  a.code.expires = base::FromUnixSeconds(r->ExpiresAt);
  a.code.fetched = now;
}

base::Partial<Report> App::Impl::syncAccount(const base::Context& ctx, Account& acc) {
  Account::Impl& a = acc.impl();
  if (auto r = registerKey(ctx, acc); !r) return {Report{}, r.error()};
  if (a.needsLogin) return {};
  refreshAccountCode(ctx, acc);

  // Opened below the game folder held, under the link rule, and read through that descriptor.
  auto opened = detail::openSaved(game(), a.name);
  if (!opened) {
    // A file that is gone is no file that can't be read: what its last read said goes with it.
    if (base::Is(opened.error(), base::ErrNotExist)) a.savedErr.clear();
    return {};
  }
  const std::string& path = opened->path;
  const detail::fileStamp* stamp = &opened->stamp;
  // A way refused has no stamp of its own: said once while the refusal stays the same.
  if (opened->refused && stamp->zero() && a.savedErr == opened->refused->Text()) return {};
  if (!a.stamp.zero() && *stamp == a.stamp) {
    // The server asked us to slow down in the middle of this file's uploads: go on with what
    // that read left, without reading the unchanged file again.
    if (!a.pending.posters.empty())
      cards.uploadPosters(ctx, acc, std::exchange(a.pending.posters, {}));
    if (!a.pending.cards.empty()) cards.uploadCards(ctx, acc, std::exchange(a.pending.cards, {}));
    if (a.pending.records.empty() && a.pending.duels.empty()) return {};
    if (!a.pending.duels.empty() && duels.uploadDuels(ctx, acc, a.pending.duels, a.pending.names) ==
                                        detail::uploadEnd::finished)
      a.pending.duels.clear();
    return uploadRecords(ctx, acc, std::exchange(a.pending.records, {}));
  }
  a.pending.records.clear();
  a.pending.duels.clear();
  a.pending.posters.clear();
  a.pending.cards.clear();

  progress("reading the saved data of WoW account " + a.name);
  auto saved = opened->refused ? base::Result<detail::savedData>(base::Fail(*opened->refused))
                               : detail::readSaved(opened->fd.get(), path);
  // Set whether the read succeeded or not: a file that can't be read waits until it changes.
  a.stamp = *stamp;
  if (!saved) {
    log->Warn("skipping saved file", {{"account", a.name}, {"file", path}, {"err", saved.error()}});
    a.savedErr = saved.error().Text();  // on the page and in the status until a read works
    return {};
  }
  a.savedErr.clear();
  detail::savedData& d = *saved;
  progress("sending the records of WoW account " + a.name, int64_t(d.records.size()));
  Report rep;
  rep.FilesRead = 1;
  a.mark = d.mark;
  a.chains = d.chains;
  a.held.clear();
  for (const record::RecordPtr& r : d.records) a.held.insert(r->ID);
  a.savedRead = true;

  cards.uploadPosters(ctx, acc, d.posters);
  cards.uploadCards(ctx, acc, d.cards);
  a.addonKeys = std::move(d.addonKeys);
  links.renewAddonSeed(acc, d.resetAt);

  if (const auto& cs = d.readings.channelState; cs && (cs->MainRefused || cs->MainOpen)) {
    const auto& sent = a.stateSent;
    if (!sent || sent->MainRefused != cs->MainRefused || sent->MainOpen != cs->MainOpen ||
        sent->At != cs->At || sent->Epoch != cs->Epoch)
      a.catchupDue = true;
  }
  a.readings.take(std::move(d.readings));

  std::set<std::string> ownNames;
  if (auto chars = wowpath::Characters(game(), a.name))
    ownNames.insert(chars->begin(), chars->end());
  std::set<std::string> own = detail::authored(d.records, ownNames, d.heads);

  if (duels.uploadDuels(ctx, acc, d.duels, ownNames) == detail::uploadEnd::cutShort) {
    a.pending.duels = d.duels;
    a.pending.names = ownNames;
  }
  a.reports = std::move(d.reports);
  // The finished duels of the account's characters wait for coaching.
  coach.queueDuels(acc, d.duels, d.duelGUIDs.value_or(std::map<std::string, std::string>{}),
                   ownNames);

  for (auto& [guid, name] : d.names) names[guid] = name;
  for (auto& [guid, cls] : d.classes) classes[guid] = cls;
  for (auto& [guid, seen] : d.guilds) {
    auto it = guilds.find(guid);
    if (it == guilds.end() || seen.T > it->second.T) guilds[guid] = seen;
  }
  for (auto& [guid, sex] : d.sexes) sexes[guid] = sex;
  // The characters of this machine, learnt from the records; the account's faction falls back on
  // an identity of this account when the file names none.
  combat.learnIdentities(acc, d.records, own);
  a.faction = d.faction;
  if (a.faction.empty())
    for (const auto& [guid, id] : ids)
      if (id.acc == &acc) {
        a.faction = id.faction;
        break;
      }

  std::vector<apiclient::Item> items;
  for (const record::RecordPtr& r : d.records) {
    if (r->IsTest() || a.st.Done(r->ID)) continue;
    items.push_back(apiclient::Item{r, r->Live, own.contains(r->ID)});
  }
  base::Partial<Report> up = uploadRecords(ctx, acc, std::move(items));
  rep.Add(up.Value());
  return {std::move(rep), up.Err()};
}

base::Partial<Report> App::Impl::uploadRecords(const base::Context& ctx, Account& acc,
                                               std::vector<apiclient::Item> items) {
  Account::Impl& a = acc.impl();
  Report rep;
  std::optional<base::Error> err;
  bool cut = false;  // a batch failed: the records after it were not offered
  // Another process on the same data folder may be uploading this account's records too: the
  // two take turns (upload_internal.h), so no record goes up twice. The next batch is signed on
  // a helper thread while a batch waits for its answer (uploadahead_internal.h).
  apiclient::Client& client = *a.client;
  auto turn = detail::uploadMarkedAhead(
      ctx, a.st, items, detail::kUploadBatch, detail::recordKey,
      [&client](const base::Context& c, const std::vector<apiclient::Item>& batch) {
        return client.PrepareUpload(c, batch);
      },
      [&](detail::uploadBatch<apiclient::Item>& b,
          base::Result<apiclient::PreparedUpload>* prepared) REQUIRES(detail::theEngine) {
        auto res = prepared && *prepared ? client.SendUpload(ctx, std::move(**prepared))
                                         : client.Upload(ctx, b.items);
        if (!res) {
          cut = true;
          const base::Error& e = res.error();
          if (base::Is(e, apiclient::ErrSignInFirst)) {
            a.needsLogin = true;
            a.stamp = {};
            return detail::batchEnd::stop;
          }
          if (base::Is(e, apiclient::ErrSlowDown)) {
            // Keep the stamp and what is left, so the passes of the back-off neither read nor
            // parse the file again; the rest goes up once the server takes it.
            a.pending.records = std::move(b.items);
            a.pending.records.insert(a.pending.records.end(),
                                     items.begin() + static_cast<ptrdiff_t>(b.next), items.end());
          } else {
            a.stamp = {};
          }
          err = e;
          return detail::batchEnd::stop;
        }
        detail::recordMarks marks = detail::markRecords(b, *res, "sent");
        if (!marks.stranger.empty())
          log->Warn("the server named a record that was not sent",
                    {{"account", a.name}, {"id", marks.stranger}});
        if (auto s = a.st.Save(); !s) {  // the marks stay in memory
          cut = true;
          err = s.error();
          return detail::batchEnd::stop;
        }
        a.publish();
        progress({}, 0, int64_t(b.items.size()));
        detail::countUpload(rep, b.items.size(), *res, marks.rejected);
        return detail::batchEnd::next;
      });
  if (!turn) return {rep, base::Wrap(turn.error(), "upload lock")};
  if (!cut) a.catchupDue = true;
  return {rep, std::move(err)};
}

}  // namespace ostrel::desktop
