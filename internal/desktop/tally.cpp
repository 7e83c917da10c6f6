// The tally's marks: the per-minute PvP rows the tail takes (keepTally, takeTally) kept but those
// the accounts' marks show sent, each account's tally mark of a log moved as its rows go up, and
// how far each account's share of the logs was dealt with. The rows' upload, with the note of
// where a mark goes kept beside its state while a request is on the wire, is in tally_upload.cpp.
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
// - The rows of a logging player whose account is not known yet can't go. A mark that passes
//   them keeps that player apart (the mark's Apart): from the place the mark stood, that player's
//   rows are judged by a spot of its own, moved as they go once the account is known, in this run
//   or a later one; a start reads again a log whose kept-apart rows of a now known character are
//   still to go. Rows taken in this run before the account was known and with no spot apart go up
//   unless another process's (or an earlier run's) mark shows them sent.
// - A start reads first the older logs some mark shows unfinished (not read to their end, their
//   open minutes not flushed, or deaths and rows of theirs still to go), then the newest; the
//   tidying never removes such a log. Deaths carry IDs that the sent marks skip, so reading a
//   stretch again sends none twice.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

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
  tail.keepTally(std::move(rows), at, flushed, app_.wall().Now(),
                 [&](const detail::pendingTally& p) REQUIRES(detail::theEngine) {
                   return tallyCovered(*p.take, nullptr) || heldBack(*p.take, nullptr);
                 });
  if (!tail.overflow.empty()) holdBack(std::exchange(tail.overflow, {}), false);
}

void detail::combatLog::takeTally(bool flush) {
  knowOwners();
  tail.takeTally(
      flush, [&] { return app_.wall().Now(); },
      [&](const detail::pendingTally& p) REQUIRES(detail::theEngine) {
        return tallyCovered(*p.take, nullptr) || heldBack(*p.take, nullptr);
      });
  if (!tail.overflow.empty()) holdBack(std::exchange(tail.overflow, {}), false);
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
  const state::TallyMap& marks = acc->impl().st.CombatTally;
  auto m = marks.find(t.from->file);
  const bool marked = m != marks.end() && m->second.Head == t.from->head;
  // A character whose rows the mark keeps apart: its own spot tells.
  if (marked)
    if (auto apart = m->second.Apart.find(t.me); apart != m->second.Apart.end())
      return spotCovers(apart->second, at, key ? *key : std::string());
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
  if (!marked) return false;
  // A whole take is covered only by a mark past its place, or of every row there.
  return markCovers(m->second, at, key ? *key : std::string());
}

void detail::combatLog::setTallyMark(Account& acc, const detail::tallySource& src,
                                     detail::tallyPlace at, std::string row) {
  state::State& st = acc.impl().st;
  auto had = st.CombatTally.find(src.file);
  state::TallyMark m;
  if (had != st.CombatTally.end() && had->second.Head == src.head) m = had->second;
  m.Head = src.head;
  // The rows of a logging player without a known account could not go: they are kept apart from
  // where the mark stood, before it passes them.
  keepUnknownApart(m, src);
  m.Offset = at.first;
  m.Flushed = at.second;
  m.Row = std::move(row);
  m.At = base::UnixSeconds(app_.wall().Now());
  st.MarkTally(src.file, std::move(m));
  if (tail.source && tail.source->file == src.file && tail.source->head == src.head)
    tail.knownMarks[&acc] = at;
}

void detail::combatLog::keepUnknownApart(state::TallyMark& m,
                                         const detail::tallySource& src) const {
  const std::set<std::string, std::less<>>* players = logPlayers(src);
  if (!players) return;
  for (const std::string& me : *players) {
    auto id = app_.ids.find(me);
    if (id != app_.ids.end() && id->second.acc) continue;
    // Its rows up to the mark's place were judged by the mark already; those after it by this.
    m.Apart.try_emplace(me, state::TallySpot{m.Offset, m.Flushed, m.Row});
  }
}

const std::set<std::string, std::less<>>* detail::combatLog::logPlayers(
    const detail::tallySource& src) const {
  if (tail.source && tail.source->file == src.file && tail.source->head == src.head)
    return &tail.players;
  for (const detail::logTail::finishedLog& f : tail.finished)
    if (f.source && f.source->file == src.file && f.source->head == src.head) return &f.players;
  return nullptr;
}

std::optional<detail::tallySpot> detail::combatLog::spotAfter(
    Account& acc, const std::vector<detail::pendingTally>& rows,
    const std::vector<std::string>& keys, size_t to) {
  const std::shared_ptr<const detail::tallySource>& src = rows[to - 1].take->from;
  if (!src) return std::nullopt;
  const state::State& st = acc.impl().st;
  auto had = st.CombatTally.find(src->file);
  const state::TallyMark* mark =
      had != st.CombatTally.end() && had->second.Head == src->head ? &had->second : nullptr;
  // The rows of a character the mark keeps apart move that character's own spot; the mark's
  // place is that of the account's other rows.
  std::string who;
  if (mark && mark->Apart.contains(rows[to - 1].take->me)) who = rows[to - 1].take->me;
  // Whether a row counts for the spot being moved: the kept-apart character's rows for its spot;
  // for the mark's place, the account's other rows, except those taken before their account was
  // known (they hold nothing back).
  auto counts = [&](const detail::tallyTake& t) {
    if (!who.empty()) return t.me == who;
    return t.placed && !(mark && mark->Apart.contains(t.me));
  };
  using spot = std::pair<detail::tallyPlace, std::string>;  // a row's place and key
  auto spotOf = [&](size_t i) { return spot{{rows[i].take->at, rows[i].take->flushed}, keys[i]}; };
  // The first spot of a row of the account still to go from this log, if any.
  std::optional<spot> waiting;
  for (size_t i = to; i < rows.size() && rows[i].take->from == src; i++)
    if (counts(*rows[i].take)) {
      waiting = spotOf(i);
      break;
    }
  // The rows held back wait too: the mark never passes the earliest of them.
  if (const detail::tallyHold* h = holdOf(&acc, *src))
    if (!waiting || spot{h->at, h->row} < *waiting) waiting = spot{h->at, h->row};
  for (const detail::pendingTally& r : tail.tally) {
    if (r.take->from != src || !counts(*r.take)) continue;
    auto id = app_.ids.find(r.take->me);
    if (id == app_.ids.end() || id->second.acc != &acc) continue;
    spot s{{r.take->at, r.take->flushed},
           state::TallyRowKey(r.take->me, r.take->zone, r.row.Minute, r.row.GUID)};
    if (!waiting || s < *waiting) waiting = std::move(s);
  }
  size_t last = to;
  while (last > 0 && rows[last - 1].take->from == src &&
         (!counts(*rows[last - 1].take) || (waiting && spotOf(last - 1) >= *waiting)))
    --last;
  if (last == 0 || rows[last - 1].take->from != src) return std::nullopt;
  spot upTo = spotOf(last - 1);
  // Every row at that place went, unless one still waits there.
  if (!waiting || waiting->first != upTo.first) upTo.second.clear();
  if (mark && (who.empty() ? markCovers(*mark, upTo.first, upTo.second)
                           : spotCovers(mark->Apart.at(who), upTo.first, upTo.second)))
    return std::nullopt;
  return detail::tallySpot{src, upTo.first, std::move(upTo.second), std::move(who)};
}

bool detail::combatLog::markCovers(const state::TallyMark& m, detail::tallyPlace at,
                                   const std::string& row) {
  if (row.empty()) return state::TallyMarkCovers(m, at.first, at.second, "") && m.Row.empty();
  return state::TallyMarkCovers(m, at.first, at.second, row);
}

bool detail::combatLog::spotCovers(const state::TallySpot& s, detail::tallyPlace at,
                                   const std::string& row) {
  if (row.empty()) return state::TallySpotCovers(s, at.first, at.second, "") && s.Row.empty();
  return state::TallySpotCovers(s, at.first, at.second, row);
}

void detail::combatLog::moveTallyMark(Account& acc, const detail::tallySpot& to,
                                      std::vector<base::Error>& errs) {
  state::State& st = acc.impl().st;
  auto had = st.CombatTally.find(to.src->file);
  const bool marked = had != st.CombatTally.end() && had->second.Head == to.src->head;
  if (to.who.empty()) {
    if (marked && markCovers(had->second, to.at, to.row)) return;
    setTallyMark(acc, *to.src, to.at, to.row);
  } else {
    if (!marked) {
      setTallyMark(acc, *to.src, {0, false}, "");
      had = st.CombatTally.find(to.src->file);
    }
    state::TallySpot& s = had->second.Apart[to.who];
    if (spotCovers(s, to.at, to.row)) return;
    s = {to.at.first, to.at.second, to.row};
  }
  if (auto saved = st.Save(); !saved)
    errs.push_back(base::Wrap(saved.error(), "account {}", acc.impl().name));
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
      if (auto id = app_.ids.find(me); id != app_.ids.end() && id->second.acc) {
        owners.insert(id->second.acc);
      } else {
        // Any account may turn out to own it: each one's mark keeps its rows apart.
        for (Account* acc : app_.allAccounts()) owners.insert(acc);
      }
    }
    for (Account* acc : owners) {
      auto ownedBy = [&](const std::string& me) REQUIRES(detail::theEngine) {
        auto id = app_.ids.find(me);
        if (id == app_.ids.end() || !id->second.acc) return waitsForKey(acc);
        return id->second.acc == acc;
      };
      // Read: up to the first death of the account that still waits (for its zone, or to go up).
      int64_t read = e.end;
      if (auto dropped = t.deathsDropped.find({e.src->file, e.src->head});
          dropped != t.deathsDropped.end())
        read = std::min(read, dropped->second);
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
      // Rows of the share held back: the mark stays before them until the log is read again.
      if (!e.done || holdOf(acc, *e.src)) continue;
      auto markOf = [&]() REQUIRES(detail::theEngine) -> state::TallyMark* {
        auto mark = st.CombatTally.find(e.src->file);
        return mark == st.CombatTally.end() || mark->second.Head != e.src->head ? nullptr
                                                                                : &mark->second;
      };
      auto rowsWait = [&](auto&& of) REQUIRES(detail::theEngine) {
        return std::any_of(t.tally.begin(), t.tally.end(),
                           [&](const detail::pendingTally& p) REQUIRES(detail::theEngine) {
                             return p.take->from == e.src && of(*p.take);
                           });
      };
      // The mark's own place goes there once no row of the account waits but those kept apart;
      // a spot kept apart for a character now known as the account's, once none of its rows does.
      auto mainFurther = [&]() REQUIRES(detail::theEngine) {
        const state::TallyMark* mark = markOf();
        if (mark && markCovers(*mark, *e.done, "")) return false;
        return !rowsWait([&](const detail::tallyTake& k) REQUIRES(detail::theEngine) {
          return k.placed && ownedBy(k.me) && !(mark && mark->Apart.contains(k.me));
        });
      };
      auto apartFurther = [&]() REQUIRES(detail::theEngine) {
        std::vector<std::string> out;
        const state::TallyMark* mark = markOf();
        if (!mark) return out;
        for (const auto& [me, spot] : mark->Apart) {
          auto id = app_.ids.find(me);
          if (id == app_.ids.end() || id->second.acc != acc || spotCovers(spot, *e.done, ""))
            continue;
          if (!rowsWait([&](const detail::tallyTake& k) { return k.me == me; })) out.push_back(me);
        }
        return out;
      };
      if (!mainFurther() && apartFurther().empty()) continue;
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
      const bool moveMain = mainFurther();
      const std::vector<std::string> moveApart = apartFurther();
      if (!moveMain && moveApart.empty()) continue;
      if (moveMain) setTallyMark(*acc, *e.src, *e.done, "");
      if (state::TallyMark* mark = markOf())
        for (const std::string& me : moveApart)
          mark->Apart[me] = {e.done->first, e.done->second, ""};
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
