// The tally upload: the waiting rows go to the server, one request of at most 5000 rows at a
// time per logging character and log, while the user shares combat statistics. An account's rows
// go up in its turn (its upload lock held), in key order; the cursor each request moves is noted
// beside the account's state before it goes, and saved once it was taken. A request whose cursor
// can't be kept (a full disk) is not sent. The rule is tally/rule.h.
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

// The file beside an account's state that names where a character's cursor goes once the request
// on the wire is taken: written before the request goes and removed once that cursor is saved
// (or the request refused), so that
// a run that ended while a request was out (killed, or the machine off) counts that request as
// sent. A row counted twice by the server can never be taken back; one missing is the lesser
// harm.
std::string sendingPath(const state::State& st) { return st.Path() + ".tally-sending"; }

// No note noteTallySending writes comes near this (a log's name, a checksum, two numbers, a row
// key and a GUID); a larger file is not one of them.
constexpr uint64_t kMaxSendingNote = 64 << 10;

// What a note names: the log, the character (empty: the mark's own cursor, as notes of earlier
// versions have it) and the cursor.
struct sendingNote {
  detail::tallySource src;
  std::string me;
  detail::tallyPlace at;
  std::string row;
};

// The cursor a note names, as noteTallySending writes it: the log's base name, its first bytes'
// checksum, the offset, 0 or 1 for flushed, the row key, and optionally a character's GUID, each
// on a line of its own. When the log it names is in the folder logs (null: no folder to look
// in), the offset lies within it: a mark past a log's end would pass every row the log is still
// to get. Fails with what makes the text no such note.
base::Result<sendingNote> parseSendingNote(std::string_view text, const base::Folder* logs) {
  if (text.empty()) return base::Failf("it is empty");
  if (text.back() != '\n') return base::Failf("its last line is cut short");
  std::vector<std::string> f;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    f.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (f.size() != 5 && f.size() != 6) return base::Failf("{} lines, not 5 or 6", f.size());
  const std::string& file = f[0];
  std::string head = f[1];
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
  if (logs) {
    // The log as the tail would read it (under the link rule): the same name with other first
    // bytes is another log, and a log that is gone (tidied) has no size to hold the offset to;
    // the mark of a log that is not there holds nothing back.
    const detail::logFile log(*logs, file);
    if (log.ok() && detail::isLegacyHead(head) && detail::legacyLogHead(log) == head)
      head = detail::logHead(log);  // an earlier version's note: the log's head names it now
    if (log.ok() && detail::logHead(log) == head && *offset > log.size())
      return base::Failf("offset {} is past the end of the log ({} bytes)", *offset, log.size());
  }
  return sendingNote{{file, head}, f.size() == 6 ? f[5] : "", {*offset, f[3] == "1"}, f[4]};
}

// Takes the note a run left while its request was out: its cursor moved and saved, then the note
// removed. A note that is there but can't be read, or whose cursor can't be saved, fails: its
// request may have gone, and the rows of the account must not go until that is known. One that
// doesn't parse is kept aside, said in the log, and its request counts as not sent: its rows may
// then go twice, but no other row can be lost to a cursor moved somewhere no row can reach.
base::Result<void> takeSendingNote(detail::combatLog& c, detail::appCore& app, Account& acc)
    REQUIRES(detail::theEngine) {
  state::State& st = acc.impl().st;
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
  const std::optional<base::Folder> logs = app.gameLogs();
  base::Result<sendingNote> note = text ? parseSendingNote(*text, logs ? &*logs : nullptr)
                                        : base::Failf("larger than {} bytes", kMaxSendingNote);
  if (!note) {
    const std::string aside = detail::corruptName(path, app.wall().Now());
    auto moved = detail::moveAside(path, aside);
    app.log->Warn(
        "combat tally: the note of a request left on the wire doesn't read; kept aside, its "
        "request counts as not sent",
        {{"account", acc.impl().name},
         {"file", path},
         {"kept as", moved ? *moved : aside},
         {"err", note.error()}});
    // Left in place, it is read again at the next turn, or replaced by the next request's note.
    if (!moved) app.log->Warn("couldn't keep the note aside", {{"err", moved.error()}});
    return {};
  }
  app.log->Warn("combat tally: a run ended while a request was out; its rows count as sent",
                {{"account", acc.impl().name}, {"file", note->src.file}});
  {
    state::TallyMark& mark = detail::markFor(st, note->src, base::UnixSeconds(app.wall().Now()));
    if (!note->me.empty()) {
      detail::advanceCursor(mark, note->me, note->at, note->row);
    } else if (!detail::cursorCovers({mark.Offset, mark.Flushed, mark.Row}, note->at, note->row)) {
      mark.Offset = note->at.first;
      mark.Flushed = note->at.second;
      mark.Row = note->row;
    }
    if (note->at.second) detail::addFlushPoint(mark, note->at.first);
  }
  if (auto saved = st.Save(); !saved)
    return base::Fail(
        base::Wrap(saved.error(), "keeping the cursor of a request left on the wire"));
  c.doneTallySending(acc);
  return {};
}

}  // namespace

base::Result<void> detail::combatLog::noteTallySending(Account& acc, const detail::tallySource& src,
                                                       const std::string& me, detail::tallyPlace at,
                                                       const std::string& row) {
  const state::State& st = acc.impl().st;
  if (st.Path().empty()) return {};
  for (const std::string* field : {&src.file, &src.head, &row, &me})
    if (field->find('\n') != std::string::npos) return base::Failf("a tally mark of many lines");
  // The sixth line names the character whose cursor moves.
  std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n", src.file, src.head, at.first,
                                 at.second ? 1 : 0, row, me);
  return base::WriteFileAtomic(sendingPath(st), text, {.mode = 0600, .sync = true});
}

void detail::combatLog::doneTallySending(Account& acc) {
  const state::State& st = acc.impl().st;
  if (!st.Path().empty()) ::unlink(sendingPath(st).c_str());
}

base::Result<flock::Unlock> detail::combatLog::tallyTurn(Account& acc) {
  // Another process of this data folder (a -once run beside the tray) reads the same log and makes
  // the same rows, and the server adds up every row it is sent. So an account's rows go up only
  // while its process holds the account's upload lock, and only those that the cursors on disk,
  // read in once the lock is held, do not show sent: the other process saves its cursors after
  // every request it had taken, under the same lock.
  state::State& st = acc.impl().st;
  auto turn = detail::lockUploads(st);
  if (!turn) return base::Fail(turn.error());
  if (auto read = st.Refresh(); !read) return base::Fail(read.error());
  app_.settleDroppedMarks(acc.impl().name, st);
  // A request a run left on the wire counts as sent; one whose note can't be read may have gone,
  // so none of the account's rows goes while it can't.
  if (auto taken = takeSendingNote(*this, app_, acc); !taken) return base::Fail(taken.error());
  return std::move(*turn);
}

base::Result<void> detail::combatLog::uploadCombatTally(const base::Context& ctx) {
  std::vector<detail::pendingTally>& collected = tail.tally;
  if (!app_.cfg.ShareCombatStats || !app_.cfg.ShareCombatStats()) {
    // Rows are never kept for a later change of mind: the cursors pass them as if they went.
    for (const detail::pendingTally& p : collected) {
      if (!p.take->from) continue;
      auto id = app_.ids.find(p.take->me);
      if (id == app_.ids.end() || !id->second.acc) continue;
      state::State& st = id->second.acc->impl().st;
      if (detail::markOf(st, *p.take->from))
        detail::advanceCursor(detail::markFor(st, *p.take->from, 0), p.take->me, p.take->place(),
                              p.key());
    }
    collected.clear();
    return {};
  }
  std::vector<base::Error> errs;
  std::vector<std::pair<Account*, std::vector<detail::pendingTally>>> byAcc = tallyByAccount();
  // Each owning account's turn, taken before any of its rows goes, in the order of the accounts'
  // folders, so two processes never each wait for the other's.
  std::vector<flock::Unlock> turns;
  for (auto& [acc, rows] : byAcc) {
    if (acc->impl().st.Path().empty()) continue;  // a state in memory only: no other process
    auto turn = tallyTurn(*acc);
    if (!turn) {
      errs.push_back(base::Wrap(turn.error(), "combat tally of account {}", acc->impl().name));
      for (detail::pendingTally& t : rows) collected.push_back(std::move(t));
      rows.clear();
      continue;
    }
    turns.push_back(std::move(*turn));
  }
  // Another process may have closed the open minutes of the followed log at a place this tail
  // passed: its rows are then not the log's rows, and it reads the log again.
  if (const std::shared_ptr<const detail::tallySource> src = tail.source; src && realignTail())
    for (auto& [acc, rows] : byAcc)
      std::erase_if(rows, [&](const detail::pendingTally& t) {
        return t.take->from && t.take->from->same(*src);
      });

  int64_t sent = 0;
  for (auto& [acc, rows] : byAcc) {
    if (rows.empty()) continue;
    const state::State& st = acc->impl().st;
    // The cursors on disk, read in once the turn was taken: rows the other process sent meanwhile
    // are let go, and so is every copy of a row made twice.
    std::vector<detail::tallyRequest> plan =
        detail::planTally(std::move(rows), detail::kTallyBatch,
                          [&](const detail::tallySource& src, std::string_view me)
                              REQUIRES(detail::theEngine) -> std::optional<state::TallySpot> {
                                const state::TallyMark* m = detail::markOf(st, src);
                                if (!m) return std::nullopt;
                                return detail::cursorOf(*m, me);
                              });
    rows.clear();
    sent += sendTally(ctx, *acc, std::move(plan), errs);
  }
  if (sent > 0) {
    base::MutexLock l(app_.statusMu);
    app_.status.CombatLog.TallySent += sent;
  }
  if (auto joined = base::Join(std::move(errs))) return base::Fail(std::move(*joined));
  return {};
}

std::vector<std::pair<Account*, std::vector<detail::pendingTally>>>
detail::combatLog::tallyByAccount() {
  std::vector<detail::pendingTally>& collected = tail.tally;
  const base::WallTime now = app_.wall().Now();
  std::vector<std::pair<Account*, std::vector<detail::pendingTally>>> byAcc;
  std::vector<detail::pendingTally> keep, overdue;
  for (detail::pendingTally& t : collected) {
    if (now - t.take->read >= detail::kTallyWait) {
      overdue.push_back(std::move(t));
      continue;
    }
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
  // Rows that waited too long: those of a known account's character leave a gap (the log is read
  // again for them), the others are let go.
  if (!overdue.empty()) {
    dropRows(std::move(overdue), true);
    for (auto& [acc, rows] : byAcc)
      std::erase_if(rows, [&](const detail::pendingTally& t)
                              REQUIRES(detail::theEngine) { return tail.inGap(t); });
  }
  std::sort(byAcc.begin(), byAcc.end(),
            [](const auto& x, const auto& y) { return x.first->impl().dir < y.first->impl().dir; });
  return byAcc;
}

int64_t detail::combatLog::sendTally(const base::Context& ctx, Account& acc,
                                     std::vector<detail::tallyRequest> plan,
                                     std::vector<base::Error>& errs) {
  Account::Impl& a = acc.impl();
  state::State& st = a.st;
  const int64_t nowUnix = base::UnixSeconds(app_.wall().Now());
  std::vector<detail::pendingTally>& collected = tail.tally;
  auto giveBack = [&](size_t from) REQUIRES(detail::theEngine) {
    for (size_t i = from; i < plan.size(); ++i)
      for (detail::pendingTally& t : plan[i].rows) collected.push_back(std::move(t));
  };
  // The flush points the rows' places name are kept in the state before any row goes.
  bool atFlush = false;
  for (const detail::tallyRequest& req : plan)
    for (const detail::pendingTally& r : req.rows)
      if (r.take->flushed && req.src) {
        detail::addFlushPoint(detail::markFor(st, *req.src, nowUnix), r.take->at);
        atFlush = true;
      }
  if (atFlush && !st.Path().empty())
    if (auto saved = st.Save(); !saved) {
      giveBack(0);
      errs.push_back(base::Wrap(saved.error(), "combat tally of account {}", a.name));
      return 0;
    }
  int64_t sent = 0;
  // A request on the wire when the program stops is finished, not abandoned: the server adds up
  // every row it is sent, so rows whose answer was lost would go up twice. Once ctx has ended no
  // further request starts.
  const base::Context onWire = ctx.WithGrace(detail::kStopTallyWait);
  for (size_t i = 0; i < plan.size(); ++i) {
    const detail::tallyRequest& req = plan[i];
    const detail::identity* id = usableOwner(req.me);
    if (!id) {  // an earlier request's failure made the account wait for sign-in
      giveBack(i);
      break;
    }
    const std::string other = id->faction == "Horde" ? "Alliance" : "Horde";
    protocol::CombatTallyRequest body;
    body.Character = req.me;
    body.Rows.reserve(req.rows.size());
    for (const detail::pendingTally& p : req.rows)
      body.Rows.push_back(
          protocol::CombatTallyRow{p.row.GUID, p.row.Name, p.row.Friendly ? id->faction : other,
                                   p.take->zone, p.row.Minute, p.row.Damage, p.row.Healing});
    // The cursor this request moves once it is taken, noted before it goes.
    if (req.src)
      if (auto noted = noteTallySending(acc, *req.src, req.me, req.at, req.row); !noted) {
        giveBack(i);
        errs.push_back(base::Wrap(noted.error(), "tally of {}", req.me));
        break;
      }
    auto res = a.client->UploadCombatTally(ctx.Done() ? ctx : onWire, body);
    if (!res) {
      const apiclient::TransferError* lost = base::As<apiclient::TransferError>(res.error());
      if (lost && lost->Sent) {
        // The request went out whole and its answer never came: the server may have added the
        // rows up. A row counted twice can never be taken back, so they count as sent.
        app_.log->Warn("combat tally: the server's answer was lost; its rows count as sent",
                       {{"character", req.me}, {"rows", req.rows.size()}, {"err", res.error()}});
      } else {
        if (base::Is(res.error(), apiclient::ErrSignInFirst)) {
          a.needsLogin = true;
          a.publish();
        }
        // Refused: this request's rows and every later one's of the account wait, so that its
        // cursors never pass a row that did not go.
        doneTallySending(acc);
        giveBack(i);
        errs.push_back(base::Wrap(res.error(), "tally of {}", req.me));
        break;
      }
    }
    sent += int64_t(req.rows.size());
    if (!req.src) continue;
    state::TallyMark& m = detail::markFor(st, *req.src, nowUnix);
    detail::advanceCursor(m, req.me, req.at, req.row);
    m.At = nowUnix;
    if (auto saved = st.Save(); !saved) {
      // The note stays: the next turn moves the cursor, and nothing more of the account goes
      // until it can be kept.
      errs.push_back(base::Wrap(saved.error(), "account {}", a.name));
      giveBack(i + 1);
      break;
    }
    doneTallySending(acc);
  }
  return sent;
}

}  // namespace ostrel::desktop
