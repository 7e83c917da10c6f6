// The tally upload: the per-minute PvP rows the tail collected go to the server, one request of
// at most 5000 rows at a time per logging character, while the user shares combat statistics;
// an account's rows go up in its turn (its upload lock held), in the order of their places, its
// tally mark moved past each accepted request (the rule is in tally.cpp, with the marks), and
// the note of where the mark goes kept beside the account's state while a request is out.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/base/file.h"
#include "internal/base/number.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/tail_internal.h"
#include "internal/desktop/upload_internal.h"
#include "internal/flock/flock.h"
#include "internal/protocol/api.h"

namespace ostrel::desktop {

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
  for (const std::string* field : {&to.src->file, &to.src->head, &to.row, &to.who})
    if (field->find('\n') != std::string::npos) return base::Failf("a tally mark of many lines");
  // A sixth line names the character whose spot kept apart moves (none: the mark's own place).
  std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n", to.src->file, to.src->head, to.at.first,
                                 to.at.second ? 1 : 0, to.row);
  if (!to.who.empty()) text += to.who + "\n";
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
  std::optional<int64_t> offset =
      f.size() == 5 || f.size() == 6 ? base::ParseInt64(f[2]) : std::nullopt;
  if (offset && (f[3] == "0" || f[3] == "1")) {
    app_.log->Warn("combat tally: a run ended while a request was out; its rows count as sent",
                   {{"account", acc.impl().name}, {"file", f[0]}});
    auto src = std::make_shared<detail::tallySource>(detail::tallySource{f[0], f[1]});
    moveTallyMark(acc, {src, {*offset, f[3] == "1"}, f[4], f.size() == 6 ? f[5] : ""}, errs);
  }
  doneTallySending(acc);
}

std::vector<flock::Unlock> detail::combatLog::takeTallyTurns(
    std::vector<std::pair<Account*, std::vector<detail::pendingTally>>>& byAcc,
    std::vector<base::Error>& errs) {
  // Another process of this data folder (a -once run beside the tray) reads the same log and
  // takes the same rows, and the server adds up every row it is sent. So an account's rows go up
  // only while its process holds the account's upload lock, and only those that the marks on
  // disk, read in once the lock is held, do not show sent: the other process saves its marks
  // after every request it had accepted, under the same lock. The locks are taken in the order of
  // the accounts' folders, so two processes never each wait for the other's.
  std::sort(byAcc.begin(), byAcc.end(),
            [](const auto& x, const auto& y) { return x.first->impl().dir < y.first->impl().dir; });
  std::vector<flock::Unlock> turns;
  for (auto& [acc, rows] : byAcc) {
    state::State& st = acc->impl().st;
    if (st.Path().empty()) continue;  // a state kept in memory only: no other process shares it
    auto turn = detail::lockUploads(st);
    base::Result<void> read = turn ? st.Refresh() : base::Fail(turn.error());
    if (!read) {
      // The rows wait for the next pass.
      errs.push_back(base::Wrap(read.error(), "combat tally of account {}", acc->impl().name));
      for (detail::pendingTally& t : rows) tail.tally.push_back(std::move(t));
      rows.clear();
      continue;
    }
    // A request a run left on the wire counts as sent.
    takeTallySending(*acc, errs);
    turns.push_back(std::move(*turn));
  }
  // The other process may have sent rows of the followed log from places this tail read past
  // without taking rows there: its rows then split the minutes otherwise than this tail's, and
  // none of the tail's rows of that log can be sent as they are. The log is read again.
  if (!takeInTallyMarks()) {
    const std::shared_ptr<const detail::tallySource> src = tail.source;
    for (auto& [acc, rows] : byAcc)
      std::erase_if(rows, [&](const detail::pendingTally& t) { return t.take->from == src; });
    realignTail();
  }
  // Rows the other process sent are dropped.
  for (auto& [acc, rows] : byAcc)
    std::erase_if(rows, [&](const detail::pendingTally& t)
                            REQUIRES(detail::theEngine) { return tallySent(t); });
  return turns;
}
base::Result<void> detail::combatLog::uploadCombatTally(const base::Context& ctx) {
  std::vector<detail::pendingTally>& collected = tail.tally;
  if (!app_.cfg.ShareCombatStats || !app_.cfg.ShareCombatStats()) {
    // Rows are never kept for a later change of mind.
    collected.clear();
    return {};
  }
  base::WallTime now = app_.wall().Now();
  std::vector<std::pair<Account*, std::vector<detail::pendingTally>>> byAcc;
  std::vector<detail::pendingTally> keep;
  for (detail::pendingTally& t : collected) {
    if (now - t.take->read >= detail::kTallyWait) continue;
    // Taken before its owner was known, and sent by an earlier run as the owner's mark shows.
    if (tallySent(t)) continue;
    const detail::identity* id = usableOwner(t.take->me);
    if (!id) {
      keep.push_back(std::move(t));
      continue;
    }
    auto it =
        std::find_if(byAcc.begin(), byAcc.end(), [&](const auto& e) { return e.first == id->acc; });
    if (it == byAcc.end()) it = byAcc.insert(byAcc.end(), {id->acc, {}});
    it->second.push_back(std::move(t));
  }
  collected = std::move(keep);

  std::vector<base::Error> errs;
  // Each owning account's turn, taken before any of its rows goes: see takeTallyTurns.
  std::vector<flock::Unlock> turns = takeTallyTurns(byAcc, errs);
  int64_t sent = 0;
  // A request on the wire when the program stops is finished, not abandoned: the server adds up
  // every row it is sent, so rows whose answer was lost would go up twice with the next flush.
  // Once ctx has ended no further request starts.
  const base::Context onWire = ctx.WithGrace(detail::kStopTallyWait);
  for (auto& [acc, rows] : byAcc) {
    // Log by log in the order of the places they were taken at, so that each accepted request
    // lets the account's mark of its log move past it: a crash between two requests then sends
    // none of the first again.
    // Within a place, in the order of the rows' keys, which the marks use to tell the rows of a
    // place that went from those that did not.
    std::vector<std::string> keys;
    {
      std::vector<std::pair<std::string, detail::pendingTally>> keyed;
      keyed.reserve(rows.size());
      for (detail::pendingTally& r : rows)
        keyed.emplace_back(state::TallyRowKey(r.take->me, r.take->zone, r.row.Minute, r.row.GUID),
                           std::move(r));
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
        const detail::tallyTake &a = *x.second.take, &b = *y.second.take;
        if (a.from != b.from)
          return std::less<const detail::tallySource*>()(a.from.get(), b.from.get());
        if (detail::tallyPlace{a.at, a.flushed} != detail::tallyPlace{b.at, b.flushed})
          return detail::tallyPlace{a.at, a.flushed} < detail::tallyPlace{b.at, b.flushed};
        return x.first < y.first;
      });
      rows.clear();
      keys.reserve(keyed.size());
      for (auto& [key, r] : keyed) {
        keys.push_back(std::move(key));
        rows.push_back(std::move(r));
      }
    }
    Account::Impl& a = acc->impl();
    for (size_t from = 0; from < rows.size();) {
      const std::string me = rows[from].take->me;
      const detail::identity* id = usableOwner(me);
      if (!id) {  // an earlier request's failure made the account wait for sign-in
        for (size_t i = from; i < rows.size(); ++i) collected.push_back(std::move(rows[i]));
        break;
      }
      // One request: the rows of one logging character from one log, at most kTallyBatch.
      size_t to = from;
      while (to < rows.size() && to - from < detail::kTallyBatch && rows[to].take->me == me &&
             rows[to].take->from == rows[from].take->from)
        ++to;
      std::string other = id->faction == "Horde" ? "Alliance" : "Horde";
      protocol::CombatTallyRequest req;
      req.Character = me;
      req.Rows.reserve(to - from);
      for (size_t i = from; i < to; ++i) {
        const detail::pendingTally::figures& r = rows[i].row;
        req.Rows.push_back(
            protocol::CombatTallyRow{r.GUID, r.Name, r.Friendly ? id->faction : other,
                                     rows[i].take->zone, r.Minute, r.Damage, r.Healing});
      }
      // Where the account's mark goes once this request is taken, noted before it goes.
      std::optional<detail::tallySpot> after = spotAfter(*acc, rows, keys, to);
      if (after) {
        if (auto noted = noteTallySending(*acc, *after); !noted) {
          for (size_t i = from; i < rows.size(); ++i) collected.push_back(std::move(rows[i]));
          errs.push_back(base::Wrap(noted.error(), "tally of {}", me));
          break;
        }
      }
      auto res = a.client->UploadCombatTally(ctx.Done() ? ctx : onWire, req);
      if (!res) {
        const apiclient::TransferError* lost = base::As<apiclient::TransferError>(res.error());
        if (lost && lost->Sent) {
          // The request went out whole and its answer never came: the server may have added the
          // rows up. A row counted twice can never be taken back, so they count as sent.
          app_.log->Warn("combat tally: the server's answer was lost; its rows count as sent",
                         {{"character", me}, {"rows", to - from}, {"err", res.error()}});
        } else {
          if (base::Is(res.error(), apiclient::ErrSignInFirst)) {
            a.needsLogin = true;
            a.publish();
          }
          // Refused: this request's rows and every later one's of the account wait, so that its
          // mark never passes a row that did not go.
          doneTallySending(*acc);
          for (size_t i = from; i < rows.size(); ++i) collected.push_back(std::move(rows[i]));
          errs.push_back(base::Wrap(res.error(), "tally of {}", me));
          break;
        }
      }
      sent += int64_t(to - from);
      if (after) moveTallyMark(*acc, *after, errs);
      doneTallySending(*acc);
      from = to;
    }
  }
  if (sent > 0) {
    base::MutexLock l(app_.statusMu);
    app_.status.CombatLog.TallySent += sent;
  }
  if (auto joined = base::Join(std::move(errs))) return base::Fail(std::move(*joined));
  return {};
}
base::Result<void> detail::combatLog::flushTally(const base::Context& ctx) {
  if (tail.file.empty()) return {};
  takeTally(true);
  base::Result<void> sent = uploadCombatTally(ctx);
  // How far each account's share of the logs was dealt with, kept for the next start.
  noteLogMarks(true);
  return sent;
}

void detail::combatLog::flushTallyAtStop() {
  detail::engineLock engine(app_.engineMu);
  // The loop's context has ended: the last rows get a short one of their own.
  base::Context ctx = base::Context::Background().WithTimeout(detail::kStopTallyWait);
  if (auto r = flushTally(ctx); !r)
    app_.log->Warn("combat tally rows of the last minutes not sent", {{"err", r.error()}});
}

}  // namespace ostrel::desktop
