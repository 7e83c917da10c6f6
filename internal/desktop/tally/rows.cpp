// The tally rows of the combat log as the tail makes them and keeps them waiting: the rows a
// place closes kept but those their owner's cursor shows sent, the bounds of the waiting rows
// (their gaps, and the reading again of a log for them), and how far each account's share of the
// logs was dealt with. The rule (what the rows, places, keys, cursors and flush points are) is in
// tally/rule.h; the rows' upload in tally/upload.cpp.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "internal/base/file.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/tail_internal.h"
#include "internal/desktop/upload_internal.h"
#include "internal/flock/flock.h"

namespace ostrel::desktop {

namespace {

// The rows of one place on their way into the waiting rows: each logging character and zone
// among them asked once whether its rows there are sent (or may not wait: a gap), and where the
// owner's cursor stands at the place itself, each row's key.
class rowTaking {
 public:
  rowTaking(detail::combatLog& c, detail::appCore& app, detail::tallyPlace at)
      : c_(c), app_(app), at_(at) {}

  void where(const std::string& me, const std::string& zone) REQUIRES(detail::theEngine) {
    detail::logTail& t = c_.tail;
    if (!t.players.contains(me)) t.players.insert(me);
    take_ = std::make_shared<detail::tallyTake>(
        detail::tallyTake{me, zone, app_.wall().Now(), t.source, at_.first, at_.second});
    skip_ = false;
    cursorRow_.reset();
    if (!t.source) return;
    if (const detail::tallyGap* g = t.gapOf(t.source.get(), me); g && g->holds(at_, "")) {
      skip_ = true;
      return;
    }
    auto id = app_.ids.find(me);
    if (id == app_.ids.end() || !id->second.acc) return;
    const state::TallyMark* m = detail::markOf(id->second.acc->impl().st, *t.source);
    if (!m) {
      // A log behind the owner's watermark, with no mark, is read for another account's sake:
      // its rows went.
      skip_ = c_.behindWatermark(*id->second.acc, t.mtimeNs);
      return;
    }
    const state::TallySpot cur = detail::cursorOf(*m, me);
    if (detail::cursorCovers(cur, at_, "")) {
      skip_ = true;
    } else if (detail::tallyPlace{cur.Offset, cur.Flushed} == at_) {
      cursorRow_ = cur.Row;  // some of the place's rows went: each row's key tells
    }
  }
  void take(combatlog::TallyRow&& r) REQUIRES(detail::theEngine) {
    if (skip_) return;
    detail::pendingTally p{
        {std::move(r.GUID), std::move(r.Name), r.Minute, r.Damage, r.Healing, r.Friendly}, take_};
    if (cursorRow_ && p.key() <= *cursorRow_) return;
    c_.tail.tally.push_back(std::move(p));
  }

 private:
  detail::combatLog& c_;
  detail::appCore& app_;
  const detail::tallyPlace at_;
  std::shared_ptr<const detail::tallyTake> take_;
  bool skip_ = false;
  std::optional<std::string> cursorRow_;
};

}  // namespace

std::function<combatlog::Parser::TallyTaker(detail::tallyPlace)> detail::combatLog::rowSink() {
  return [this](detail::tallyPlace at) REQUIRES(detail::theEngine) {
    auto to = std::make_shared<rowTaking>(*this, app_, at);
    return combatlog::Parser::TallyTaker{
        .count =
            [this](size_t n) REQUIRES(detail::theEngine) {
              std::vector<detail::pendingTally>& w = tail.tally;
              if (w.capacity() - w.size() < n) w.reserve(std::max(w.size() + n, 2 * w.capacity()));
            },
        .take = [to](combatlog::TallyRow&& r)
                    REQUIRES(detail::theEngine) { to->take(std::move(r)); },
        .where = [to](const std::string& me, const std::string& zone)
                     REQUIRES(detail::theEngine) { to->where(me, zone); }};
  };
}

void detail::combatLog::keepTally(std::vector<combatlog::TallyRow> rows, int64_t at, bool flushed) {
  rowTaking to(*this, app_, {at, flushed});
  for (size_t i = 0; i < rows.size(); i++) {
    combatlog::TallyRow& r = rows[i];
    if (i == 0 || r.Me != rows[i - 1].Me || r.Zone != rows[i - 1].Zone) to.where(r.Me, r.Zone);
    to.take(std::move(r));
  }
  boundTally();
}

void detail::combatLog::boundTally() {
  std::vector<detail::pendingTally>& w = tail.tally;
  if (w.size() <= tail.maxTally) return;
  // The newest go: the oldest are the next to go up, and the cursors stay before the dropped
  // ones, which the log still holds. Rows a failed upload put back at the end are sorted back
  // into the order they were made in.
  std::stable_sort(w.begin(), w.end(),
                   [](const detail::pendingTally& a, const detail::pendingTally& b) {
                     return std::tie(a.take->read, a.take->at, a.take->flushed) <
                            std::tie(b.take->read, b.take->at, b.take->flushed);
                   });
  std::vector<detail::pendingTally> dropped(
      std::make_move_iterator(w.begin() + ptrdiff_t(tail.maxTally)),
      std::make_move_iterator(w.end()));
  w.resize(tail.maxTally);
  dropRows(std::move(dropped), false);
}

void detail::combatLog::dropRows(std::vector<detail::pendingTally> rows, bool overdue) {
  detail::logTail& t = tail;
  size_t lost = 0;
  std::map<std::string, size_t> gapIn;  // the log's base name: rows dropped there now
  for (detail::pendingTally& p : rows) {
    auto id = app_.ids.find(p.take->me);
    if (!p.take->from || id == app_.ids.end() || !id->second.acc) {
      lost++;
      continue;
    }
    std::string key = p.key();
    auto g = std::find_if(t.gaps.begin(), t.gaps.end(), [&](const detail::tallyGap& x) {
      return x.src == p.take->from && x.me == p.take->me;
    });
    if (g == t.gaps.end())
      t.gaps.push_back({p.take->from, p.take->me, p.take->place(), std::move(key)});
    else if (!g->holds(p.take->place(), key))
      *g = {p.take->from, p.take->me, p.take->place(), std::move(key)};
    gapIn[p.take->from->file]++;
  }
  // The later rows of a character with a gap can't go before the dropped ones.
  std::erase_if(t.tally, [&](const detail::pendingTally& p)
                             REQUIRES(detail::theEngine) { return t.inGap(p); });
  // Rows of a character no account owns go as they always did (unsaid when they waited too long).
  if (lost > 0 && !overdue)
    app_.log->Warn("combat tally rows dropped: too many waiting for upload", {{"rows", lost}});
  for (const auto& [file, n] : gapIn) {
    if (!t.dropWarned.insert(file).second) continue;
    size_t waiting = 0;
    for (const detail::pendingTally& p : t.tally)
      if (p.take->from && p.take->from->file == file) waiting++;
    app_.log->Warn(overdue ? "combat tally rows not sent within 2 hours; the log is read again for "
                             "them once the server takes the rows before them"
                           : "combat tally rows dropped: too many waiting for upload; the log is "
                             "read again for them once the rows before them went",
                   {{"file", file}, {"rows", n}, {"waiting", waiting}});
  }
}

namespace {

// Whether the gaps of the log may be read again: none of their accounts' rows of it waits.
bool gapsReady(const detail::logTail& t, const detail::appCore& app, const detail::tallySource& src)
    REQUIRES(detail::theEngine) {
  std::set<const Account*> accs;
  for (const detail::tallyGap& g : t.gaps)
    if (g.src->same(src))
      if (auto id = app.ids.find(g.me); id != app.ids.end() && id->second.acc)
        accs.insert(id->second.acc);
  if (accs.empty()) return false;
  for (const detail::pendingTally& p : t.tally) {
    if (!p.take->from || !p.take->from->same(src)) continue;
    auto id = app.ids.find(p.take->me);
    if (id != app.ids.end() && accs.contains(id->second.acc)) return false;
  }
  return true;
}

}  // namespace

bool detail::combatLog::gapsToRead() const {
  const detail::logTail& t = tail;
  return std::any_of(t.gaps.begin(), t.gaps.end(),
                     [&](const detail::tallyGap& g)
                         REQUIRES(detail::theEngine) { return gapsReady(t, app_, *g.src); });
}

void detail::combatLog::readAgainForGaps(const base::Folder& logs) {
  detail::logTail& t = tail;
  if (t.gaps.empty()) return;
  // The followed log: read again from its start.
  if (t.source && gapsReady(t, app_, *t.source)) {
    app_.log->Info("combat log: reading the log again for the tally rows held back",
                   {{"file", t.file}});
    t.startOver();
  }
  // A log finished in this run: read again before the newest, as a start reads an unfinished one.
  for (auto f = t.finished.begin(); f != t.finished.end();) {
    if (!f->source || !gapsReady(t, app_, *f->source)) {
      ++f;
      continue;
    }
    const detail::tallySource src = *f->source;
    std::string path = logs.PathOf(src.file);
    app_.log->Info("combat log: reading the log again for the tally rows held back",
                   {{"file", path}});
    t.forget(src);
    f = t.finished.erase(f);
    if (std::find(t.backlog.begin(), t.backlog.end(), path) == t.backlog.end())
      t.backlog.push_back(std::move(path));
  }
}

void detail::combatLog::finishFollowed() {
  detail::logTail& t = tail;
  // The log was replaced by a newer one: its end is a flush point, kept in every account's mark
  // (saved before any row it closes goes up, by the upload's turn) so that every reader closes
  // the open minutes there.
  if (t.source && std::find(t.flushed.begin(), t.flushed.end(), t.offset) == t.flushed.end())
    flushAt(t.offset);
  if (t.source) {
    const int64_t nowUnix = base::UnixSeconds(app_.wall().Now());
    for (Account* acc : app_.allAccounts())
      if (detail::markOf(acc->impl().st, *t.source) || !behindWatermark(*acc, t.mtimeNs))
        detail::addFlushPoint(detail::markFor(acc->impl().st, *t.source, nowUnix, t.mtimeNs),
                              t.offset);
  }
  if (!t.held.empty())
    app_.log->Info("combat log deaths dropped: the log ended before naming their zone",
                   {{"deaths", t.held.size()}});
  t.held.clear();
  if (!t.source) return;
  t.finished.push_back({t.source, t.offset, t.mtimeNs, t.players});
}

void detail::combatLog::noteLogMarks(bool save) {
  detail::logTail& t = tail;
  struct entry {
    std::shared_ptr<const detail::tallySource> src;
    int64_t end = 0;  // how far the tail read it
    int64_t mtimeNs = 0;
    bool done = false;  // read to a flush point at its end
    const std::set<std::string, std::less<>>* players = nullptr;
  };
  std::vector<entry> logs;
  if (t.source) logs.push_back({t.source, t.offset, t.mtimeNs, false, &t.players});
  for (const detail::logTail::finishedLog& f : t.finished)
    logs.push_back({f.source, f.size, f.mtimeNs, true, &f.players});

  std::set<Account*> changed;
  // The finished logs every account is done with: forgotten after the walk.
  std::set<const detail::tallySource*> settled;
  for (const entry& e : logs)
    if (e.done) settled.insert(e.src.get());
  const int64_t nowUnix = base::UnixSeconds(app_.wall().Now());
  // A character no account shows yet may be one of an account still waiting for its key, whose
  // saved file is read only once the key is registered.
  const std::vector<Account*> waiters = keyWaiters();
  for (const entry& e : logs) {
    for (Account* acc : app_.allAccounts()) {
      // A log behind the account's watermark needs no mark of it.
      if (!detail::markOf(acc->impl().st, *e.src) && behindWatermark(*acc, e.mtimeNs)) continue;
      const bool waitsForKey = std::find(waiters.begin(), waiters.end(), acc) != waiters.end();
      auto ownedBy = [&](std::string_view me) REQUIRES(detail::theEngine) {
        auto id = app_.ids.find(me);
        return id != app_.ids.end() && id->second.acc == acc;
      };
      auto unknown = [&](std::string_view me) REQUIRES(detail::theEngine) {
        auto id = app_.ids.find(me);
        return id == app_.ids.end() || !id->second.acc;
      };
      // Read: up to the first death of the account's (or, while it waits for its key, of a
      // character of no known account) that still waits, for its zone or to go up.
      int64_t read = e.end;
      if (auto dropped = t.deathsDropped.find({e.src->file, e.src->head});
          dropped != t.deathsDropped.end())
        read = std::min(read, dropped->second);
      for (const std::vector<detail::pendingDeath>* deaths : {&t.pending, &t.held})
        for (const detail::pendingDeath& p : *deaths)
          if (p.from && p.from->same(*e.src) &&
              (ownedBy(p.d.Me) || (waitsForKey && unknown(p.d.Me))))
            read = std::min(read, p.at);
      // A character no account shows yet may turn out to be any account's.
      const bool ownsAny = std::any_of(e.players->begin(), e.players->end(), ownedBy) ||
                           std::any_of(e.players->begin(), e.players->end(), unknown);
      state::State& st = acc->impl().st;
      const state::TallyMark* had = detail::markOf(st, *e.src);
      // A stop keeps what an earlier pass noted in memory too.
      if (save && had) changed.insert(acc);
      if (!had) {
        // A mark for the accounts whose characters the log shows (or may show); the finished
        // log's flush point made one for every account.
        if (!ownsAny) continue;
        detail::markFor(st, *e.src, nowUnix, e.mtimeNs).Read = read;
        changed.insert(acc);
        if (e.done) settled.erase(e.src.get());
        continue;
      }
      state::TallyMark* m = &detail::markFor(st, *e.src, nowUnix);
      if (m->Written < e.mtimeNs) {
        m->Written = e.mtimeNs;
        changed.insert(acc);
      }
      if (read > m->Read) {
        m->Read = read;
        changed.insert(acc);
      }
      if (!e.done) continue;
      if (m->Read < e.end || !detail::markFits(*m, e.end)) {
        settled.erase(e.src.get());
        continue;
      }
      if (detail::markFinished(*m, e.end, ownedBy)) continue;
      settled.erase(e.src.get());
      // Finished once nothing of the account's waits: no row of its characters, no gap.
      const bool waits =
          std::any_of(t.tally.begin(), t.tally.end(),
                      [&](const detail::pendingTally& p) REQUIRES(detail::theEngine) {
                        return p.take->from && p.take->from->same(*e.src) && ownedBy(p.take->me);
                      }) ||
          std::any_of(t.gaps.begin(), t.gaps.end(),
                      [&](const detail::tallyGap& g) REQUIRES(detail::theEngine) {
                        return g.src->same(*e.src) && ownedBy(g.me);
                      });
      if (waits) continue;
      // Under its upload lock like every move of a cursor, and saved at once.
      auto turn = detail::markTurn(st);
      if (!turn) continue;
      // The other process may have let the mark go meanwhile (its watermark passed the log).
      if (!detail::markOf(st, *e.src)) continue;
      m = &detail::markFor(st, *e.src, nowUnix, e.mtimeNs);
      if (!detail::finishMark(*m, e.end, nowUnix, ownedBy, unknown, *e.players)) continue;
      watermarksDue_ = true;
      if (auto saved = st.Save(); !saved)
        app_.log->Warn("combat log: saving how far the log was read",
                       {{"account", acc->impl().name}, {"err", saved.error()}});
      else
        changed.erase(acc);
    }
  }
  // A log every account is done with needs nothing more of this run.
  std::erase_if(t.finished, [&](const detail::logTail::finishedLog& f) {
    return settled.contains(f.source.get());
  });
  if (save)
    for (Account* acc : changed)
      if (auto saved = acc->impl().st.Save(); !saved)
        app_.log->Warn("combat log: saving how far the log was read",
                       {{"account", acc->impl().name}, {"err", saved.error()}});
}

void detail::combatLog::saveMarksAtStop() {
  detail::engineLock engine(app_.engineMu);
  noteLogMarks(true);
}

}  // namespace ostrel::desktop
