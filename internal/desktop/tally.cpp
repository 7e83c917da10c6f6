// The tally's marks: the per-minute PvP rows the tail takes (keepTally, takeTally) kept but those
// the accounts' marks show sent, each account's tally mark of a log moved as its rows go up, the
// note of where it goes kept beside its state while a request is on the wire, and how far each
// account's share of the logs was dealt with. The rows' upload is in tally_upload.cpp.
//
// The rule that keeps the combat log's rows and deaths going up exactly once, across a second
// process on the same data folder (a -once run beside the tray), stops and crashes. The server
// adds up every tally row it is sent, so a row sent twice counts twice for good; a row never sent
// is lost for good.
// - Each account's state keeps, per log (by base name and the checksum of its first bytes), a
//   tally mark: the spot up to which its rows were sent. A spot is a place where rows were taken
//   (a log offset, and whether the minutes still open there were flushed) and the key of the last
//   row sent there (state::TallyRowKey; empty: all of them). The mark also keeps Read: every
//   death of the account's characters before that offset went up or was let go.
// - Rows depend on where they were taken: a minute open at a flush goes up as two rows. So a tail
//   takes rows at every place a mark names (its stops), and before each read and each upload it
//   takes in the marks the other process saved (takeInTallyMarks). A mark at a place this tail
//   passed without taking rows there means the two split the minutes otherwise: the tail reads
//   the log again from its start and lets the marks drop what was sent.
// - An account's rows go up under its upload lock, in the order of their spots, one request at a
//   time; where the mark will stand once a request is taken is noted beside the state before it
//   goes, and the mark is saved after each accepted request. A request whose answer was lost
//   after it went out whole (cut short, late, or the run ended meanwhile) counts as sent; one the
//   server refused (a status answer, no connection) goes again. A row counted twice can never be
//   taken back; a missing one is the lesser harm.
// - A row taken while its character's account was unknown never holds a mark back; once the
//   account is known it goes up unless another process's (or an earlier run's) mark shows it sent.
// - A start reads first the older logs some mark shows unfinished (not read to their end, their
//   open minutes not flushed, or deaths and rows of theirs still to go), then the newest; the
//   tidying never removes such a log. Deaths carry IDs that the sent marks skip, so reading a
//   stretch again sends none twice.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/number.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/tail_internal.h"
#include "internal/desktop/upload_internal.h"
#include "internal/flock/flock.h"

namespace ostrel::desktop {

void detail::combatLog::knowOwners() {
  if (tail.ownerKnown) return;
  tail.ownerKnown = [this](const std::string& me) REQUIRES(detail::theEngine) {
    auto id = app_.ids.find(me);
    return id != app_.ids.end() && id->second.acc != nullptr;
  };
}

void detail::combatLog::keepTally(std::vector<combatlog::TallyRow> rows, int64_t at, bool flushed) {
  if (rows.empty()) return;
  knowOwners();
  const size_t drop =
      tail.keepTally(std::move(rows), at, flushed, app_.wall().Now(),
                     [&](const detail::pendingTally& p)
                         REQUIRES(detail::theEngine) { return tallyCovered(*p.take, nullptr); });
  if (drop > 0)
    app_.log->Warn("combat tally rows dropped: too many waiting for upload", {{"rows", drop}});
}

void detail::combatLog::takeTally(bool flush) {
  knowOwners();
  const size_t drop = tail.takeTally(
      flush, [&] { return app_.wall().Now(); },
      [&](const detail::pendingTally& p)
          REQUIRES(detail::theEngine) { return tallyCovered(*p.take, nullptr); });
  if (drop > 0)
    app_.log->Warn("combat tally rows dropped: too many waiting for upload", {{"rows", drop}});
}
bool detail::combatLog::tallySent(const detail::pendingTally& p) const {
  const std::string key = state::TallyRowKey(p.take->me, p.take->zone, p.row.Minute, p.row.GUID);
  return tallyCovered(*p.take, &key);
}

bool detail::combatLog::tallyCovered(const detail::tallyTake& t, const std::string* key) const {
  if (!t.from) return false;
  auto id = app_.ids.find(t.me);
  if (id == app_.ids.end() || !id->second.acc) return false;
  const Account* acc = id->second.acc;
  const detail::tallyPlace at{t.at, t.flushed};
  if (!t.placed) {
    // Taken before its account was known: this process's own marks of the account may have
    // passed it unsent, so only the places others marked count.
    const std::map<const Account*, detail::tallyPlace>* foreign = nullptr;
    if (t.from == tail.source) {
      foreign = &tail.foreignMarks;
    } else {
      for (const detail::logTail::finishedLog& f : tail.finished)
        if (f.source == t.from) foreign = &f.foreignMarks;
    }
    if (!foreign) return false;
    auto f = foreign->find(acc);
    return f != foreign->end() && at < f->second;
  }
  const state::TallyMap& marks = acc->impl().st.CombatTally;
  auto m = marks.find(t.from->file);
  if (m == marks.end() || m->second.Head != t.from->head) return false;
  // A whole take is covered only by a mark past its place, or of every row there.
  return markCovers(m->second, at, key ? *key : std::string());
}

void detail::combatLog::setTallyMark(Account& acc, const detail::tallySource& src,
                                     detail::tallyPlace at, std::string row) {
  state::State& st = acc.impl().st;
  auto had = st.CombatTally.find(src.file);
  const int64_t read =
      had != st.CombatTally.end() && had->second.Head == src.head ? had->second.Read : 0;
  st.MarkTally(src.file, {src.head, at.first, at.second, base::UnixSeconds(app_.wall().Now()), read,
                          std::move(row)});
  if (tail.source && tail.source->file == src.file && tail.source->head == src.head)
    tail.knownMarks[&acc] = at;
}

std::optional<detail::tallySpot> detail::combatLog::spotAfter(
    Account& acc, const std::vector<detail::pendingTally>& rows,
    const std::vector<std::string>& keys, size_t to) {
  const std::shared_ptr<const detail::tallySource>& src = rows[to - 1].take->from;
  if (!src) return std::nullopt;
  using spot = std::pair<detail::tallyPlace, std::string>;  // a row's place and key
  auto spotOf = [&](size_t i) { return spot{{rows[i].take->at, rows[i].take->flushed}, keys[i]}; };
  // The first spot of a row of the account still to go from this log, if any: rows taken before
  // their account was known are kept apart and hold nothing back.
  std::optional<spot> waiting;
  for (size_t i = to; i < rows.size() && rows[i].take->from == src; i++)
    if (rows[i].take->placed) {
      waiting = spotOf(i);
      break;
    }
  for (const detail::pendingTally& r : tail.tally) {
    if (r.take->from != src || !r.take->placed) continue;
    auto id = app_.ids.find(r.take->me);
    if (id == app_.ids.end() || id->second.acc != &acc) continue;
    spot s{{r.take->at, r.take->flushed},
           state::TallyRowKey(r.take->me, r.take->zone, r.row.Minute, r.row.GUID)};
    if (!waiting || s < *waiting) waiting = std::move(s);
  }
  size_t last = to;
  while (last > 0 && rows[last - 1].take->from == src &&
         (!rows[last - 1].take->placed || (waiting && spotOf(last - 1) >= *waiting)))
    --last;
  if (last == 0 || rows[last - 1].take->from != src) return std::nullopt;
  spot upTo = spotOf(last - 1);
  // Every row at that place went, unless one still waits there.
  if (!waiting || waiting->first != upTo.first) upTo.second.clear();
  const state::State& st = acc.impl().st;
  auto had = st.CombatTally.find(src->file);
  if (had != st.CombatTally.end() && had->second.Head == src->head &&
      markCovers(had->second, upTo.first, upTo.second))
    return std::nullopt;
  return detail::tallySpot{src, upTo.first, std::move(upTo.second)};
}

bool detail::combatLog::markCovers(const state::TallyMark& m, detail::tallyPlace at,
                                   const std::string& row) {
  if (row.empty()) return state::TallyMarkCovers(m, at.first, at.second, "") && m.Row.empty();
  return state::TallyMarkCovers(m, at.first, at.second, row);
}

void detail::combatLog::moveTallyMark(Account& acc, const detail::tallySpot& to,
                                      std::vector<base::Error>& errs) {
  state::State& st = acc.impl().st;
  auto had = st.CombatTally.find(to.src->file);
  if (had != st.CombatTally.end() && had->second.Head == to.src->head &&
      markCovers(had->second, to.at, to.row))
    return;
  setTallyMark(acc, *to.src, to.at, to.row);
  if (auto saved = st.Save(); !saved)
    errs.push_back(base::Wrap(saved.error(), "account {}", acc.impl().name));
}

namespace {

// The file beside an account's state that names where its tally mark goes once the request on
// the wire is taken: written before the request goes and removed once it was answered, so that
// a run that ended while a request was out (killed, or the machine off) counts that request as
// sent. A row counted twice by the server can never be taken back; one missing is the lesser
// harm.
std::string sendingPath(const state::State& st) { return st.Path() + ".tally-sending"; }

}  // namespace

base::Result<void> detail::combatLog::noteTallySending(Account& acc, const detail::tallySpot& to) {
  const state::State& st = acc.impl().st;
  if (st.Path().empty()) return {};
  for (const std::string* field : {&to.src->file, &to.src->head, &to.row})
    if (field->find('\n') != std::string::npos) return base::Failf("a tally mark of many lines");
  std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n", to.src->file, to.src->head, to.at.first,
                                 to.at.second ? 1 : 0, to.row);
  return base::WriteFileAtomic(sendingPath(st), text, {.mode = 0600, .sync = true});
}

void detail::combatLog::doneTallySending(Account& acc) {
  const state::State& st = acc.impl().st;
  if (!st.Path().empty()) ::unlink(sendingPath(st).c_str());
}

void detail::combatLog::takeTallySending(Account& acc, std::vector<base::Error>& errs) {
  state::State& st = acc.impl().st;
  if (st.Path().empty()) return;
  auto text = base::ReadFile(sendingPath(st), 64 << 10);
  if (!text) return;  // none: the last request was answered
  std::vector<std::string> f;
  for (size_t pos = 0; pos < text->size();) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) break;
    f.push_back(text->substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::optional<int64_t> offset = f.size() == 5 ? base::ParseInt64(f[2]) : std::nullopt;
  if (offset && (f[3] == "0" || f[3] == "1")) {
    app_.log->Warn("combat tally: a run ended while a request was out; its rows count as sent",
                   {{"account", acc.impl().name}, {"file", f[0]}});
    auto src = std::make_shared<detail::tallySource>(detail::tallySource{f[0], f[1]});
    moveTallyMark(acc, {src, {*offset, f[3] == "1"}, f[4]}, errs);
  }
  doneTallySending(acc);
}
void detail::combatLog::noteLogMarks(bool save) {
  detail::logTail& t = tail;
  struct entry {
    std::shared_ptr<const detail::tallySource> src;
    int64_t end = 0;  // how far the tail read it
    // The place the account's tally mark may go to once none of its rows wait (none: stays).
    std::optional<detail::tallyPlace> done;
    const std::set<std::string, std::less<>>* players = nullptr;
  };
  std::vector<entry> logs;
  if (t.source) {
    std::optional<detail::tallyPlace> done;
    // At a stop, right after the open minutes were flushed.
    if (save && t.lastTake == detail::tallyPlace{t.offset, true}) done = t.lastTake;
    logs.push_back({t.source, t.offset, done, &t.players});
  }
  for (const detail::logTail::finishedLog& f : t.finished)
    logs.push_back({f.source, f.size, detail::tallyPlace{f.size, true}, &f.players});

  std::set<Account*> changed;
  // A character no account shows yet may be one of an account still waiting for its key, whose
  // saved file is read only once the key is registered.
  const std::vector<Account*> waiters = keyWaiters();
  auto waitsForKey = [&](Account* acc) {
    return std::find(waiters.begin(), waiters.end(), acc) != waiters.end();
  };
  for (const entry& e : logs) {
    std::set<Account*> owners;
    for (const std::string& me : *e.players) {
      if (auto id = app_.ids.find(me); id != app_.ids.end() && id->second.acc)
        owners.insert(id->second.acc);
      else
        owners.insert(waiters.begin(), waiters.end());
    }
    for (Account* acc : owners) {
      auto ownedBy = [&](const std::string& me) REQUIRES(detail::theEngine) {
        auto id = app_.ids.find(me);
        if (id == app_.ids.end() || !id->second.acc) return waitsForKey(acc);
        return id->second.acc == acc;
      };
      // Read: up to the first death of the account that still waits (for its zone, or to go up).
      int64_t read = e.end;
      for (const std::vector<detail::pendingDeath>* deaths : {&t.pending, &t.held})
        for (const detail::pendingDeath& p : *deaths)
          if (p.from == e.src && ownedBy(p.d.Me)) read = std::min(read, p.at);
      state::State& st = acc->impl().st;
      auto m = st.CombatTally.find(e.src->file);
      if (m == st.CombatTally.end() || m->second.Head != e.src->head) {
        st.MarkTally(e.src->file,
                     {e.src->head, 0, false, base::UnixSeconds(app_.wall().Now()), read, ""});
        changed.insert(acc);
      } else if (read > m->second.Read) {
        m->second.Read = read;
        changed.insert(acc);
      }
      if (!e.done) continue;
      const bool waiting =
          std::any_of(t.tally.begin(), t.tally.end(),
                      [&](const detail::pendingTally& p) REQUIRES(detail::theEngine) {
                        return p.take->from == e.src && p.take->placed && ownedBy(p.take->me);
                      });
      auto further = [&]() REQUIRES(detail::theEngine) {
        auto mark = st.CombatTally.find(e.src->file);
        return mark == st.CombatTally.end() || mark->second.Head != e.src->head ||
               !markCovers(mark->second, *e.done, "");
      };
      if (waiting || !further()) continue;
      // Every row of the account up to there went up or was let go: its mark goes there, under
      // its upload lock like every move of a tally mark, and is saved at once.
      std::optional<flock::Unlock> turn;
      if (!st.Path().empty()) {
        auto held = detail::lockUploads(st);
        if (!held || !st.Refresh()) continue;
        std::vector<base::Error> ignored;  // a failed save is logged below
        takeTallySending(*acc, ignored);
        turn = std::move(*held);
      }
      if (!further()) continue;
      setTallyMark(*acc, *e.src, *e.done, "");
      if (auto saved = st.Save(); !saved)
        app_.log->Warn("combat log: saving how far the log was read",
                       {{"account", acc->impl().name}, {"err", saved.error()}});
      else
        changed.erase(acc);
    }
  }
  if (save)
    for (Account* acc : changed)
      if (auto saved = acc->impl().st.Save(); !saved)
        app_.log->Warn("combat log: saving how far the log was read",
                       {{"account", acc->impl().name}, {"err", saved.error()}});
}
}  // namespace ostrel::desktop
