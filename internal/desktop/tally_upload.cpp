// The tally upload: the per-minute PvP rows the tail collected go to the server, one request of
// at most 5000 rows at a time per logging character, while the user shares combat statistics;
// an account's rows go up in its turn (its upload lock held), in the order of their places, its
// tally mark moved past each accepted request (the rule is in tally.cpp, with the marks), and
// the note of where the mark goes kept beside the account's state while a request is out.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/base/file.h"
#include "internal/base/number.h"
#include "internal/base/quote.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/accounts_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/logs/growing_file.h"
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

// No note noteTallySending writes comes near this (a log's name, a checksum, two numbers, a row
// key and a GUID); a larger file is not one of them.
constexpr uint64_t kMaxSendingNote = 64 << 10;

// The spot a note names, as noteTallySending writes it: the log's base name, its first bytes'
// checksum, the offset, 0 or 1 for flushed, the row key, and optionally a character's GUID, each
// on a line of its own. When the log it names is in the folder logs (empty: no folder to look
// in), the offset lies within it: a mark past a log's end would pass every row the log is still
// to get. Fails with what makes the text no such note.
base::Result<detail::tallySpot> parseSendingNote(std::string_view text, const std::string& logs) {
  if (text.empty()) return base::Failf("it is empty");
  if (text.back() != '\n') return base::Failf("its last line is cut short");
  std::vector<std::string> f;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    f.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (f.size() != 5 && f.size() != 6) return base::Failf("{} lines, not 5 or 6", f.size());
  const std::string &file = f[0], &head = f[1];
  if (file.empty() || file == "." || file == ".." ||
      file.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return base::Failf("{} is not the name of a log", base::Quote(file));
  if (head.empty()) return base::Failf("no checksum of the log's first bytes");
  const std::optional<int64_t> offset = base::ParseInt64(f[2]);
  if (!offset) return base::Failf("offset {} is not a 64-bit decimal integer", base::Quote(f[2]));
  if (*offset < 0) return base::Failf("offset {} is before the log's start", *offset);
  if (f[3] != "0" && f[3] != "1")
    return base::Failf("flushed is {}, not 0 or 1", base::Quote(f[3]));
  if (f.size() == 6 && f[5].empty()) return base::Failf("an empty character GUID");
  if (!logs.empty() && base::CheckOwnLinks(logs, file)) {
    // The log as the tail would read it (a link of another user's it never follows): the same
    // name with other first bytes is another log, and a log that is gone (tidied) has no size to
    // hold the offset to; the mark of a log that is not there holds nothing back.
    const detail::logFile log(base::JoinPath(logs, file));
    if (log.ok() && detail::logHead(log) == head && *offset > log.size())
      return base::Failf("offset {} is past the end of the log ({} bytes)", *offset, log.size());
  }
  auto src = std::make_shared<detail::tallySource>(detail::tallySource{file, head});
  return detail::tallySpot{std::move(src), {*offset, f[3] == "1"}, f[4], f.size() == 6 ? f[5] : ""};
}

// Takes the note a run left while its request was out (see takeTallySending). A note that is
// there but can't be read fails: its request may have gone, and the rows of the account must not
// go until that is known. One that doesn't parse is kept aside, said in the log, and its request
// counts as not sent: its rows may then go twice, but no other row can be lost to a mark it
// moves somewhere no row can reach.
base::Result<void> takeSendingNote(detail::combatLog& c, detail::appCore& app, Account& acc,
                                   std::vector<base::Error>& errs) REQUIRES(detail::theEngine) {
  const state::State& st = acc.impl().st;
  if (st.Path().empty()) return {};
  const std::string path = sendingPath(st);
  // Our own file beside the state, which no link stands for.
  auto text = base::ReadFileNoFollow(path, kMaxSendingNote);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist))
      return {};  // none: the last request was answered
    // One too large to be a note is read no further; anything else that can't be read may be a
    // note of a request that went.
    struct stat big{};
    if (::lstat(path.c_str(), &big) != 0 || !S_ISREG(big.st_mode) ||
        uint64_t(big.st_size) <= kMaxSendingNote)
      return base::Fail(
          base::Wrap(text.error(), "the note of a request left on the wire can't be read"));
  }
  const std::string logs = detail::gameLogsFolder(app.cfg.GameDir);
  base::Result<detail::tallySpot> spot =
      text ? parseSendingNote(*text, logs) : base::Failf("larger than {} bytes", kMaxSendingNote);
  if (!spot) {
    const std::string aside = detail::corruptName(path, app.wall().Now());
    auto moved = detail::moveAside(path, aside);
    app.log->Warn(
        "combat tally: the note of a request left on the wire doesn't read; kept aside, its "
        "request counts as not sent",
        {{"account", acc.impl().name},
         {"file", path},
         {"kept as", moved ? *moved : aside},
         {"err", spot.error()}});
    // Left in place, it is read again at the next turn, or replaced by the next request's note.
    if (!moved) app.log->Warn("couldn't keep the note aside", {{"err", moved.error()}});
    return {};
  }
  app.log->Warn("combat tally: a run ended while a request was out; its rows count as sent",
                {{"account", acc.impl().name}, {"file", spot->src->file}});
  c.moveTallyMark(acc, *spot, errs);
  c.doneTallySending(acc);
  return {};
}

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
  if (auto taken = takeSendingNote(*this, app_, acc, errs); !taken)
    errs.push_back(base::Wrap(taken.error(), "combat tally of account {}", acc.impl().name));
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
    if (read) app_.settleDroppedMarks(acc->impl().name, st);
    // A request a run left on the wire counts as sent; one whose note can't be read may have
    // gone, so none of the account's rows goes while it can't.
    if (read) read = takeSendingNote(*this, app_, *acc, errs);
    if (!read) {
      // The rows wait for the next pass.
      errs.push_back(base::Wrap(read.error(), "combat tally of account {}", acc->impl().name));
      for (detail::pendingTally& t : rows) tail.tally.push_back(std::move(t));
      rows.clear();
      continue;
    }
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
  // Rows the other process sent are dropped, and so are those of a share held back from its
  // hold on (they are read again from the log).
  for (auto& [acc, rows] : byAcc)
    std::erase_if(rows, [&](const detail::pendingTally& t) REQUIRES(detail::theEngine) {
      if (tallySent(t)) return true;
      const std::string key =
          state::TallyRowKey(t.take->me, t.take->zone, t.row.Minute, t.row.GUID);
      return heldBack(*t.take, &key);
    });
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
  std::vector<detail::pendingTally> keep, overdue;
  for (detail::pendingTally& t : collected) {
    if (now - t.take->read >= detail::kTallyWait) {
      overdue.push_back(std::move(t));
      continue;
    }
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
  // Rows that waited too long: those of a known account's share are held back (the log is read
  // again for them), the others let go.
  if (!overdue.empty()) holdBack(std::move(overdue), true);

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
