// The tally upload: the per-minute PvP rows the tail collected (keepTally, as the tail reads
// them) go to the server, one request of at most 5000 rows at a time per logging character,
// while the user shares combat statistics.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "internal/desktop/desktop_internal.h"
#include "internal/desktop/tail_internal.h"
#include "internal/flock/flock.h"

namespace ostrel::desktop {

void App::Impl::keepTally(std::vector<combatlog::TallyRow> rows, int64_t at, bool flushed) {
  if (rows.empty()) return;
  const size_t drop = tail.keepTally(std::move(rows), at, flushed, wall().Now(),
                                     [&](const detail::pendingTally& p)
                                         REQUIRES(detail::theEngine) { return tallySent(p); });
  if (drop > 0)
    log->Warn("combat tally rows dropped: too many waiting for upload", {{"rows", drop}});
}

void App::Impl::takeTally(bool flush) {
  const size_t drop = tail.takeTally(
      flush, [&] { return wall().Now(); },
      [&](const detail::pendingTally& p) REQUIRES(detail::theEngine) { return tallySent(p); });
  if (drop > 0)
    log->Warn("combat tally rows dropped: too many waiting for upload", {{"rows", drop}});
}

std::vector<flock::Unlock> App::Impl::takeTallyTurns(
    std::vector<std::pair<std::string, std::vector<detail::pendingTally>>>& byChar,
    std::vector<base::Error>& errs) {
  // Another process of this data folder (a -once run beside the tray) reads the same log and
  // takes the same rows at the same places, and the server adds up every row it is sent. So an
  // account's rows go up only while its process holds the account's upload lock, and only those
  // that the marks on disk, read in once the lock is held, do not show sent: the other process
  // saves its marks before it lets the lock go. The locks are taken in the order of the accounts'
  // folders, so two processes never each wait for the other's.
  std::vector<Account*> accounts;
  for (const auto& [me, rows] : byChar)
    if (const detail::identity* id = usableOwner(me)) accounts.push_back(id->acc);
  std::sort(accounts.begin(), accounts.end(),
            [](const Account* x, const Account* y) { return x->impl().dir < y->impl().dir; });
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  std::vector<flock::Unlock> turns;
  std::set<const Account*> without;  // accounts whose marks could not be read in
  for (Account* acc : accounts) {
    state::State& st = acc->impl().st;
    if (st.Path().empty()) continue;  // a state kept in memory only: no other process shares it
    auto turn = detail::lockUploads(st);
    base::Result<void> read = turn ? st.Refresh() : base::Fail(turn.error());
    if (!read) {
      errs.push_back(base::Wrap(read.error(), "combat tally of account {}", acc->impl().name));
      without.insert(acc);
      continue;
    }
    turns.push_back(std::move(*turn));
  }
  // Rows the other process sent are dropped; those of an account without its turn wait for the
  // next pass.
  for (auto& [me, rows] : byChar) {
    const detail::identity* id = usableOwner(me);
    const bool wait = id && without.contains(id->acc);
    std::vector<detail::pendingTally> left;
    for (detail::pendingTally& t : rows) {
      if (wait)
        tail.tally.push_back(std::move(t));
      else if (!tallySent(t))
        left.push_back(std::move(t));
    }
    rows = std::move(left);
  }
  return turns;
}

bool App::Impl::tallySent(const detail::pendingTally& p) const {
  const detail::tallyTake& t = *p.take;
  if (!t.from) return false;
  auto id = ids.find(t.me);
  if (id == ids.end() || !id->second.acc) return false;
  const state::TallyMap& marks = id->second.acc->impl().st.CombatTally;
  auto m = marks.find(t.from->file);
  if (m == marks.end() || m->second.Head != t.from->head) return false;
  return std::pair(t.at, t.flushed) <= std::pair(m->second.Offset, m->second.Flushed);
}

base::Result<void> App::Impl::uploadCombatTally(const base::Context& ctx) {
  std::vector<detail::pendingTally>& collected = tail.tally;
  if (!cfg.ShareCombatStats || !cfg.ShareCombatStats()) {
    // Rows are never kept for a later change of mind.
    collected.clear();
    return {};
  }
  base::WallTime now = wall().Now();
  std::vector<std::pair<std::string, std::vector<detail::pendingTally>>> byChar;
  std::vector<detail::pendingTally> keep;
  for (detail::pendingTally& t : collected) {
    const std::string& me = t.take->me;
    if (now - t.take->read >= detail::kTallyWait) continue;
    // Taken before its owner was known, and sent by an earlier run as the owner's mark shows.
    if (tallySent(t)) continue;
    if (!usableOwner(me)) {
      keep.push_back(std::move(t));
      continue;
    }
    auto it =
        std::find_if(byChar.begin(), byChar.end(), [&](const auto& e) { return e.first == me; });
    if (it == byChar.end()) it = byChar.insert(byChar.end(), {me, {}});
    it->second.push_back(std::move(t));
  }
  collected = std::move(keep);

  std::vector<base::Error> errs;
  // Each owning account's turn, taken before any of its rows goes: see takeTallyTurns.
  std::vector<flock::Unlock> turns = takeTallyTurns(byChar, errs);
  int64_t sent = 0;
  // A request on the wire when the program stops is finished, not abandoned: the server adds up
  // every row it is sent, so rows whose answer was lost would go up twice with the next flush.
  // Once ctx has ended no further request starts.
  const base::Context onWire = ctx.WithGrace(detail::kStopTallyWait);
  // The places (offset, flushed) of the rows sent, by owning account and log.
  using place = std::pair<int64_t, bool>;
  std::map<std::pair<Account*, std::shared_ptr<const detail::tallySource>>, std::set<place>> sentAt;
  for (auto& [me, rows] : byChar) {
    const detail::identity* id = usableOwner(me);
    if (!id) {  // an earlier character's failure made the account wait for sign-in
      for (auto& r : rows) collected.push_back(std::move(r));
      continue;
    }
    Account::Impl& a = id->acc->impl();
    std::string other = id->faction == "Horde" ? "Alliance" : "Horde";
    for (size_t from = 0; from < rows.size(); from += detail::kTallyBatch) {
      size_t to = std::min(rows.size(), from + detail::kTallyBatch);
      protocol::CombatTallyRequest req;
      req.Character = me;
      req.Rows.reserve(to - from);
      for (size_t i = from; i < to; ++i) {
        const detail::pendingTally::figures& r = rows[i].row;
        req.Rows.push_back(
            protocol::CombatTallyRow{r.GUID, r.Name, r.Friendly ? id->faction : other,
                                     rows[i].take->zone, r.Minute, r.Damage, r.Healing});
      }
      auto res = a.client->UploadCombatTally(ctx.Done() ? ctx : onWire, req);
      if (!res) {
        if (base::Is(res.error(), apiclient::ErrSignInFirst)) {
          a.needsLogin = true;
          a.publish();
        }
        for (size_t i = from; i < rows.size(); ++i) collected.push_back(std::move(rows[i]));
        errs.push_back(base::Wrap(res.error(), "tally of {}", me));
        break;
      }
      sent += int64_t(to - from);
      for (size_t i = from; i < to; ++i) {
        const detail::tallyTake& t = *rows[i].take;
        if (t.from) sentAt[{id->acc, t.from}].insert({t.at, t.flushed});
      }
    }
  }

  // Each account's mark of a log moves to the furthest place whose rows, and every earlier one's,
  // are all sent: the first place of a row of the account still waiting is not passed.
  std::set<Account*> moved;
  for (const auto& [key, places] : sentAt) {
    const auto& [acc, src] = key;
    std::optional<place> waiting;
    for (const detail::pendingTally& row : collected) {
      const detail::tallyTake& t = *row.take;
      if (t.from != src) continue;
      auto id = ids.find(t.me);
      if (id == ids.end() || id->second.acc != acc) continue;
      place p{t.at, t.flushed};
      if (!waiting || p < *waiting) waiting = p;
    }
    auto upTo = waiting ? places.lower_bound(*waiting) : places.end();
    if (upTo == places.begin()) continue;
    place to = *std::prev(upTo);
    state::State& st = acc->impl().st;
    auto had = st.CombatTally.find(src->file);
    if (had != st.CombatTally.end() && had->second.Head == src->head &&
        std::pair(had->second.Offset, had->second.Flushed) >= to)
      continue;
    st.MarkTally(src->file, {src->head, to.first, to.second, base::UnixSeconds(now)});
    moved.insert(acc);
  }
  for (Account* acc : moved) {
    Account::Impl& a = acc->impl();
    if (auto s = a.st.Save(); !s) errs.push_back(base::Wrap(s.error(), "account {}", a.name));
  }
  if (sent > 0) {
    base::MutexLock l(statusMu);
    status.CombatLog.TallySent += sent;
  }
  if (auto joined = base::Join(std::move(errs))) return base::Fail(std::move(*joined));
  return {};
}

base::Result<void> App::Impl::flushTally(const base::Context& ctx) {
  if (tail.file.empty()) return {};
  takeTally(true);
  return uploadCombatTally(ctx);
}

void App::Impl::flushTallyAtStop() {
  detail::engineLock engine(engineMu);
  // The loop's context has ended: the last rows get a short one of their own.
  base::Context ctx = base::Context::Background().WithTimeout(detail::kStopTallyWait);
  if (auto r = flushTally(ctx); !r)
    log->Warn("combat tally rows of the last minutes not sent", {{"err", r.error()}});
}

}  // namespace ostrel::desktop
