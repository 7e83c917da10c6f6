// The combat-log tail: follows the newest combat log from one pass to the next, feeds its
// complete lines to the parser, holds each death until the log names its zone, and uploads the
// deaths as signed "kill" and "death" records of the WoW account that owns the logging
// character. Also learns those owners from the records of the saved files.
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/rfc3339.h"
#include "internal/desktop/desktop_internal.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/desktop/tail_internal.h"
#include "internal/desktop/upload_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {
namespace {

// What one pread of the tail asks for: a few MiB, so the pass's bytes go through one buffer kept
// warm in the caches instead of a fresh chunk-sized one.
constexpr size_t kTailStep = 4u << 20;

}  // namespace

namespace detail {

std::vector<std::string> listFolder(const std::string& folder, std::string_view pattern) {
  // The folder's own pattern characters are bracketed; a backslash in it is a plain character.
  std::string pat = wowpath::escapeGlob(folder) + "/" + std::string(pattern);
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pat.c_str(), GLOB_NOESCAPE, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;  // glob sorts by name
}

std::string newestCombatLog(const std::string& folder) {
  std::string best;
  struct timespec bestAt{};
  for (const std::string& path : listFolder(folder, "WoWCombatLog-*.txt")) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    const struct timespec& m = st.st_mtim;
    if (best.empty() || m.tv_sec > bestAt.tv_sec ||
        (m.tv_sec == bestAt.tv_sec && m.tv_nsec > bestAt.tv_nsec)) {
      best = path;
      bestAt = m;
    }
  }
  return best;
}

std::string combatlogDeathID(std::string_view victim, std::string_view zone, int64_t unixSeconds) {
  std::string text;
  text.reserve(victim.size() + zone.size() + 24);
  text.append(victim).append("|").append(zone).append("|").append(std::to_string(unixSeconds / 10));
  return record::Adler32Hex(text);
}

namespace {

std::string otherFaction(std::string_view f) { return f == "Horde" ? "Alliance" : "Horde"; }

const std::string* lookup(const nameMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

record::Record combatRecord(std::string_view origin, std::string_view faction, const nameMap& names,
                            const nameMap& classes, const pendingDeath& p, const nameMap& sexes) {
  const combatlog::Death& d = p.d;
  record::Record r;
  bool kill = !d.Killer.empty() && d.Killer == d.Me;
  int64_t ms = base::UnixMillis(d.T);
  r.Kind = kill ? "kill" : "death";
  r.Origin = std::string(origin);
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
  if (d.HasPos) {
    r.Data["x"] = d.X;
    r.Data["y"] = d.Y;
  }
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
  r.Hash = record::AddonHash(r);
  return r;
}

}  // namespace detail

base::Partial<Report> App::Impl::syncCombatLog(const base::Context& ctx) {
  readCombatLog();
  base::Partial<Report> deaths = uploadCombatDeaths(ctx);
  base::Result<void> tally = uploadCombatTally(ctx);
  std::vector<base::Error> errs;
  if (deaths.Err()) errs.push_back(*deaths.Err());
  if (!tally) errs.push_back(std::move(tally).error());
  return {std::move(deaths).Value(), base::Join(std::move(errs))};
}

void App::Impl::readCombatLog() {
  detail::logTail& t = tail;
  t.behind = false;
  if (cfg.GameDir.empty()) return;
  std::string newest = detail::newestCombatLog(base::JoinPath(cfg.GameDir, "Logs"));
  if (newest.empty()) return;
  if (newest != t.file) {
    if (!t.file.empty()) {
      // The old log is finished first, a chunk a pass like any read, so a newer log never cuts
      // off the deaths past the old one's next 32 MiB.
      if (readTail() > 0) {
        t.behind = true;  // the newer log is still to read
        return;
      }
      keepTally(t.parser.FlushTally(), t.offset, true);
      if (!t.held.empty())
        log->Info("combat log deaths dropped: the log ended before naming their zone",
                  {{"deaths", t.held.size()}});
    }
    t.file = newest;
    t.restart();
    t.seen = {};
    t.parser = combatlog::Parser();
    t.lastMs.clear();
    t.lastK.clear();
    t.held.clear();
    t.source.reset();
    t.stops.clear();
  }
  readTail();
}

void App::Impl::learnTallySource(const detail::logFile& f) {
  detail::logTail& t = tail;
  if (t.source || f.size() < int64_t(detail::kTallyHead)) return;
  std::string head = f.head(detail::kTallyHead);
  if (head.size() < detail::kTallyHead) return;
  auto src = std::make_shared<detail::tallySource>();
  src->file = t.file.substr(t.file.rfind('/') + 1);
  src->head = record::Adler32Hex(head);
  t.source = std::move(src);

  // Where the accounts' marks say earlier runs took and sent this log's rows.
  std::vector<AccountPtr> accs;
  {
    base::MutexLock l(accountsMu);
    for (const auto& [name, acc] : accounts) accs.push_back(acc);
  }
  std::map<int64_t, bool> at;
  for (const AccountPtr& acc : accs) {
    const state::TallyMap& marks = acc->impl().st.CombatTally;
    auto m = marks.find(t.source->file);
    if (m == marks.end() || m->second.Head != t.source->head) continue;
    if (m->second.Offset <= t.offset) continue;
    at[m->second.Offset] = at[m->second.Offset] || m->second.Flushed;
  }
  t.stops.clear();
  for (const auto& [offset, flush] : at) t.stops.push_back({offset, flush});
}

int64_t App::Impl::readTail() {
  detail::logTail& t = tail;
  t.behind = false;
  detail::logFile f(t.file);
  if (!f.ok()) {
    // A FIFO or a device in the log's place is never read (it could block or never end).
    if (f.notRegular() && t.notRegularWarned != t.file) {
      log->Warn("combat log: not a regular file; not read", {{"file", t.file}});
      t.notRegularWarned = t.file;
    }
    return 0;
  }
  int64_t size = f.size();
  bool replaced = t.seen.replaced(f);
  if (size < t.offset || replaced) {
    // Truncated, or another file now has the name: read it from its start with a new parser.
    // Deaths already pending or held stay; the records' IDs depend only on the log's contents,
    // so the sent marks keep anything from going up twice.
    log->Info("combat log: the file shrank or was replaced; reading it again from the start",
              {{"file", t.file}, {"size", size}, {"offset", t.offset}});
    keepTally(t.parser.FlushTally(), t.offset, true);
    t.restart();
    t.parser = combatlog::Parser();
    t.lastMs.clear();
    t.lastK.clear();
    t.source.reset();
    t.stops.clear();
  }
  learnTallySource(f);
  if (size <= t.offset) return 0;

  size_t want = size_t(std::min<int64_t>(size - t.offset, t.chunk));
  // A read ends at the next place of a tally mark, so the tally is taken there as it was then.
  const bool toStop = !t.stops.empty() && t.stops.front().offset - t.offset <= int64_t(want);
  if (toStop) want = size_t(t.stops.front().offset - t.offset);
  const bool limited = size - t.offset > int64_t(want);
  // Read a few MiB at a time through the one buffer the tail keeps; a line is overlong (and
  // skipped) when a whole chunk holds no line end.
  int64_t reported = 0;
  detail::readResult r =
      t.reader.read(f.fd(), t, {.most = int64_t(want), .line = size_t(t.chunk), .step = kTailStep},
                    [&](std::string_view lines, int64_t) REQUIRES(detail::theEngine) {
                      reported += feedTail(lines);
                      return true;
                    });
  if (r.overlongAt >= 0)
    log->Warn("combat log: skipping an overlong line", {{"file", t.file}, {"at", r.overlongAt}});
  if (r.lines) tailFed(reported);
  const int64_t consumed = r.consumed;
  t.behind = limited && consumed > 0;

  // The marks' places this read reached: the tally taken there, and flushed where that run
  // flushed it. A place the read was cut at but did not end on (no line end there: not the log
  // the mark was made on after all) is given up.
  const int64_t cutAt = toStop ? t.stops.front().offset : -1;
  while (!t.stops.empty() && t.stops.front().offset <= t.offset) {
    detail::tallyStop at = t.stops.front();
    t.stops.erase(t.stops.begin());
    if (at.offset != t.offset) continue;
    keepTally(t.parser.TakeTally(), t.offset, false);
    if (at.flush) keepTally(t.parser.FlushTally(), t.offset, true);
  }
  if (toStop && !t.stops.empty() && t.stops.front().offset == cutAt) t.stops.erase(t.stops.begin());
  return consumed;
}

int64_t App::Impl::feedTail(std::string_view lines) {
  detail::logTail& t = tail;
  int64_t reported = 0;
  size_t pos = 0;
  for (;;) {
    size_t nl = lines.find('\n', pos);
    std::string_view line =
        lines.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (combatlog::Death& d : t.parser.Feed(line)) {
      ++reported;
      int64_t ms = base::UnixMillis(d.T);
      int k = 0;
      auto lm = t.lastMs.find(d.Me);
      if (lm != t.lastMs.end() && lm->second == ms) k = t.lastK[d.Me] + 1;
      t.lastMs[d.Me] = ms;
      t.lastK[d.Me] = k;
      if (k >= 10) continue;  // the record IDs of one millisecond have room for ten
      if (d.Zone.empty())
        t.held.push_back({std::move(d), k});
      else
        t.pending.push_back({std::move(d), k});
    }
    if (!t.held.empty()) placeHeld();
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return reported;
}

void App::Impl::tailFed(int64_t reported) {
  detail::logTail& t = tail;
  keepTally(t.parser.TakeTally(), t.offset, false);
  for (const auto& [guid, cls] : t.parser.Classes()) classes[guid] = cls;
  if (t.pending.size() > detail::kMaxPendingDeaths) {
    size_t drop = t.pending.size() - detail::kMaxPendingDeaths;
    t.pending.erase(t.pending.begin(), t.pending.begin() + ptrdiff_t(drop));
    log->Warn("combat log deaths dropped: too many waiting for upload", {{"deaths", drop}});
  }

  std::string base = t.file.substr(t.file.rfind('/') + 1);
  base::WallTime now = wall().Now();
  base::MutexLock l(statusMu);
  status.CombatLog.File = std::move(base);
  status.CombatLog.ReadAt = now;
  status.CombatLog.Deaths += reported;
}

void App::Impl::placeHeld() {
  detail::logTail& t = tail;
  auto [zone, namedAt] = t.parser.Zone();
  combatlog::Time at = t.parser.At();
  std::vector<detail::pendingDeath> still;
  for (detail::pendingDeath& p : t.held) {
    if (!zone.empty() && namedAt <= p.d.T + detail::kZoneWait) {
      p.d.Zone = zone;
      t.pending.push_back(std::move(p));
    } else if (at > p.d.T + detail::kZoneWait) {
      log->Info("combat log death dropped: the log named no zone in time",
                {{"victim", p.d.Victim}, {"at", base::FormatRFC3339Nano(p.d.T)}});
    } else {
      still.push_back(std::move(p));
    }
  }
  t.held = std::move(still);
}

void App::Impl::keepTally(std::vector<combatlog::TallyRow> rows, int64_t at, bool flushed) {
  if (rows.empty()) return;
  base::WallTime now = wall().Now();
  std::vector<detail::pendingTally>& tally = tail.tally;
  for (combatlog::TallyRow& r : rows) {
    detail::pendingTally p{std::move(r), now, tail.source, at, flushed};
    if (!tallySent(p)) tally.push_back(std::move(p));
  }
  if (tally.size() > detail::kMaxPendingTally) {
    size_t drop = tally.size() - detail::kMaxPendingTally;
    tally.erase(tally.begin(), tally.begin() + ptrdiff_t(drop));
    log->Warn("combat tally rows dropped: too many waiting for upload", {{"rows", drop}});
  }
}

bool App::Impl::tallySent(const detail::pendingTally& p) const {
  if (!p.from) return false;
  auto id = ids.find(p.row.Me);
  if (id == ids.end() || !id->second.acc) return false;
  const state::TallyMap& marks = id->second.acc->impl().st.CombatTally;
  auto m = marks.find(p.from->file);
  if (m == marks.end() || m->second.Head != p.from->head) return false;
  return std::pair(p.at, p.flushed) <= std::pair(m->second.Offset, m->second.Flushed);
}

const detail::identity* App::Impl::usableOwner(std::string_view guid) const {
  auto it = ids.find(guid);
  if (it == ids.end() || !it->second.acc) return nullptr;
  const Account::Impl& a = it->second.acc->impl();
  if (!a.st.KeyRegistered || a.needsLogin) return nullptr;
  return &it->second;
}

base::Partial<Report> App::Impl::uploadCombatDeaths(const base::Context& ctx) {
  Report rep;
  std::vector<base::Error> errs;
  base::WallTime now = wall().Now();
  struct queue {
    std::vector<apiclient::Item> items;
    std::vector<detail::pendingDeath> deaths;
  };
  std::vector<std::pair<Account*, queue>> queues;  // in the order the accounts first came
  std::set<std::string> queued;  // a log read again after a truncation may offer a death twice
  std::vector<detail::pendingDeath> keep;
  for (detail::pendingDeath& p : tail.pending) {
    const detail::identity* id = usableOwner(p.d.Me);
    if (!id) {
      if (now - p.d.T < detail::kOwnerWait) keep.push_back(std::move(p));
      continue;
    }
    Account& acc = *id->acc;
    auto r = std::make_shared<record::Record>(
        detail::combatRecord(id->origin, id->faction, names, classes, p, sexes));
    noteUnnamed(acc, *r);
    if (acc.impl().st.Done(r->ID) || !queued.insert(r->ID).second) continue;
    auto q = std::find_if(queues.begin(), queues.end(), [&](auto& e) { return e.first == &acc; });
    if (q == queues.end()) q = queues.insert(queues.end(), {&acc, queue{}});
    q->second.items.push_back(apiclient::Item{std::move(r), false, true});
    q->second.deaths.push_back(std::move(p));
  }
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
            if (base::Is(res.error(), apiclient::ErrSignInFirst)) {
              a.needsLogin = true;
              a.publish();
            }
            for (size_t i = b.first; i < q.deaths.size(); ++i)
              tail.pending.push_back(std::move(q.deaths[i]));
            errs.push_back(base::Wrap(res.error(), "account {}", a.name));
            return detail::batchEnd::stop;
          }
          detail::recordMarks marks = detail::markRecords(b, *res, "sent");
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

  base::MutexLock l(statusMu);
  status.CombatLog.Sent += rep.Sent;
  status.CombatLog.Waiting = int64_t(tail.pending.size());
  if (rep.Sent > 0) status.CombatLog.LastUpload = now;
  return {std::move(rep), base::Join(std::move(errs))};
}

void App::Impl::noteUnnamed(Account& acc, const record::Record& r) {
  auto text = [&](std::string_view key) -> std::string {
    auto it = r.Data.find(key);
    if (it == r.Data.end()) return {};
    const std::string* s = std::get_if<std::string>(&it->second);
    return s ? *s : std::string();
  };
  std::vector<combatlog::Assist> who{{text("victim"), text("victimName")},
                                     {text("killer"), text("killerName")}};
  for (combatlog::Assist& a : combatlog::ParseAssists(text("assists"))) who.push_back(std::move(a));
  base::WallTime now = clock();
  for (const combatlog::Assist& w : who) {
    if (!w.GUID.starts_with("Player-") || w.Name.find(' ') != std::string::npos) continue;
    if (names.contains(w.GUID)) continue;
    if (!unnamed.contains(w.GUID)) acc.impl().catchupDue = true;
    unnamed[w.GUID] = now;
  }
}

void App::Impl::learnIdentities(Account& acc, const std::vector<record::RecordPtr>& records,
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
        names[*guid] = *name;
    }
    if (!own.contains(r.ID)) continue;
    std::string side;
    if (r.Kind == "kill" || r.Kind == "assist") {
      if (const std::string* n = text("killerName"); n && *n == r.Origin) side = "killer";
    } else if (r.Kind == "death") {
      if (const std::string* n = text("victimName"); n && *n == r.Origin) side = "victim";
    }
    if (side.empty()) continue;
    const std::string* guid = text(side);
    const std::string* faction = text(side + "Faction");
    if (!guid || !faction || !guid->starts_with("Player-")) continue;
    if (*faction != "Horde" && *faction != "Alliance") continue;
    ids[*guid] = detail::identity{&acc, r.Origin, *faction, *guid};
  }
}

}  // namespace ostrel::desktop
