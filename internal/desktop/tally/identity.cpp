// A log's tally marks by what the log is, not what it is called, and marks that were lost. A mark
// names its log by base name and head: a log renamed or copied under another name (players keep
// raid logs under their own names) begins with the same bytes, and the mark of the old name whose
// head and size fit is its mark too, so no row of it goes a second time. Marks of earlier versions,
// which named a log by a legacy head, are given the log's head here. A mark that
// could not be read, or a whole state that had to be started afresh, can't say how far its logs'
// rows went: a row sent twice can't be taken back, so those logs count as sent to their ends for
// the tally (their deaths, which carry their IDs, are read again).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/combatlog/lines.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/desktop/tail_internal.h"
#include "internal/desktop/upload_internal.h"

namespace ostrel::desktop {
namespace detail {

namespace {

// The first line of f that begins at or after pos: where it begins and its stamp's time (none
// when it has no stamp that reads, or no line end within 4 KiB); the file's size when no line
// begins there.
struct lineFound {
  int64_t at = 0;
  std::optional<base::WallTime> time;
};
lineFound lineFrom(const logFile& f, int64_t pos) {
  constexpr size_t kLook = 4096;
  char buf[kLook];
  int64_t at = pos;
  if (pos > 0) {
    // A line begins just past a line feed: the one at pos - 1 or the next.
    auto got = base::ReadFullyAt(f.fd(), buf, kLook, pos - 1);
    if (!got) return {f.size(), {}};
    const std::string_view b(buf, *got);
    const size_t nl = b.find('\n');
    if (nl == std::string_view::npos) return {std::min(f.size(), pos - 1 + int64_t(*got)), {}};
    at = pos + int64_t(nl);
  }
  if (at >= f.size()) return {f.size(), {}};
  auto got = base::ReadFullyAt(f.fd(), buf, kLook, at);
  if (!got) return {at, {}};
  std::string_view line(buf, *got);
  const size_t nl = line.find('\n');
  if (nl == std::string_view::npos) return {at, {}};
  line = line.substr(0, nl);
  return {at, combatlog::LineTime(line)};
}

// Where the first line stamped at or after t begins in the first `end` bytes of f, by halving (a
// log's lines are in time order); none when a line on the way has no stamp that reads.
std::optional<int64_t> firstLineFrom(const logFile& f, int64_t end, base::WallTime t) {
  int64_t lo = 0, hi = end;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const lineFound l = lineFrom(f, mid);
    if (l.at >= end) {
      hi = mid;
      continue;
    }
    if (!l.time) return std::nullopt;
    if (*l.time >= t)
      hi = mid;
    else
      lo = mid + 1;
  }
  const lineFound l = lineFrom(f, lo);
  return std::min(l.at, end);
}

// Where the last whole line of the first `end` bytes of f ends, so that a flush point set at a
// log's end while the game writes a line is a line end; `end` itself when no line end lies in
// the last MiB before it or the bytes can't be read.
int64_t lineEndBy(const logFile& f, int64_t end) {
  constexpr int64_t kLook = 4096, kMost = 1 << 20;
  char buf[kLook];
  for (int64_t hi = end; hi > 0 && end - hi < kMost;) {
    const int64_t lo = std::max<int64_t>(0, hi - kLook);
    auto got = base::ReadFullyAt(f.fd(), buf, size_t(hi - lo), lo);
    if (!got || int64_t(*got) != hi - lo) break;
    if (const size_t nl = std::string_view(buf, *got).rfind('\n'); nl != std::string_view::npos)
      return lo + int64_t(nl) + 1;
    hi = lo;
  }
  return end;
}

}  // namespace

bool markLogSent(state::State& st, const base::Folder& logs, const std::string& name,
                 int64_t nowUnix) {
  const logFile f(logs, name);
  if (!f.ok()) return false;
  const std::string head = logHead(f);
  if (head.empty()) return false;  // too short to be known again: its rows are few
  // Its deaths are read again; their IDs keep them from counting twice.
  state::TallyMark& m = st.CombatTally[name] = shorterMark(head, lineEndBy(f, f.size()), nowUnix);
  m.Cut = 0;
  m.Written = modifiedNs(f).value_or(0);
  return true;
}

size_t markLogsSent(state::State& st, const base::Folder& logs, int64_t nowUnix) {
  // The logs before the newest are behind the watermark; the newest, and any dated as late, are
  // marked.
  const std::vector<listedLog> listing = listLogs(logs);
  const listedLog* newest = nullptr;
  for (const listedLog& l : listing)
    if (!newest || l.mtimeNs > newest->mtimeNs) newest = &l;
  if (!newest) return 0;
  st.TallyWatermark = newest->mtimeNs;
  size_t n = 0;
  for (const listedLog& l : listing)
    if (l.mtimeNs >= newest->mtimeNs) n += markLogSent(st, logs, l.name(), nowUnix) ? 1 : 0;
  return n;
}

}  // namespace detail

void detail::appCore::settleDroppedMarks(const std::string& account, state::State& st) {
  if (st.DroppedTally.empty()) return;
  auto logs = gameLogs();
  for (const state::DroppedMark& d : std::exchange(st.DroppedTally.marks, {})) {
    const bool marked = logs && !st.CombatTally.contains(d.Log) &&
                        detail::markLogSent(st, *logs, d.Log, base::UnixSeconds(wall().Now()));
    log->Warn(marked ? "combat tally mark unreadable; dropped, and its log's rows count as sent"
                     : "combat tally mark unreadable; dropped",
              {{"account", account}, {"file", st.Path()}, {"log", d.Log}, {"err", d.Why}});
  }
  if (!st.Path().empty())
    if (auto saved = st.Save(); !saved) log->Warn("saving state", {{"err", saved.error()}});
}

void detail::combatLog::fitMarks(const std::string& path, const detail::logFile& f) {
  const std::string head = detail::logHead(f);
  if (head.empty()) return;
  const std::string legacy = detail::legacyLogHead(f);
  const std::string name = path.substr(path.rfind('/') + 1);
  const int64_t size = f.size();
  using markEntry = std::pair<const std::string, state::TallyMark>;
  // Whether the log of that name in the folder is still the log a legacy head names.
  auto legacyThere = [&](const std::string& other) REQUIRES(detail::theEngine) {
    if (!tail.logs) return false;
    const detail::logFile o(*tail.logs, other);
    return o.ok() && detail::legacyLogHead(o) == legacy;
  };
  // The marks of an earlier version name the log by a legacy head: its own name's mark, or that
  // of a name that holds no such log any more (it was renamed), is the log's and is given its
  // head. A legacy head of a log still under its own name is that log's, whatever this one holds.
  auto legacyMarks = [&](const state::State& st) REQUIRES(detail::theEngine) {
    std::vector<std::string> out;
    for (const markEntry& e : st.CombatTally)
      if (detail::isLegacyHead(e.second.Head) && e.second.Head == legacy &&
          (e.first == name || !legacyThere(e.first)))
        out.push_back(e.first);
    return out;
  };
  // A mark of another name is this log's only when that name no longer holds a log of this head
  // (it was renamed), or when this log would be read as a new one anyway (a copy written since
  // the account's watermark): a log of the same head still under its own name is another file,
  // and this one, behind the watermark, was read already.
  const std::optional<int64_t> mtime = detail::modifiedNs(f);
  auto stillThere = [&](const std::string& other) REQUIRES(detail::theEngine) {
    if (!tail.logs) return false;
    const detail::logFile o(*tail.logs, other);
    return o.ok() && detail::logHead(o) == head;
  };
  // What a state's marks need for the log: its own mark made anew where its new lines begin (it
  // shrank), or a mark of another name taken for it (it was renamed or copied); none when all is
  // well.
  enum class fix { none, cut, adopt };
  auto needs = [&](const Account& acc, const markEntry** from) REQUIRES(detail::theEngine) {
    const state::State& st = acc.impl().st;
    const bool fresh = mtime && !behindWatermark(acc, *mtime);
    if (const state::TallyMark* own = detail::markOf(st, {name, head}))
      return detail::markFits(*own, size) ? fix::none : fix::cut;
    const markEntry* best = nullptr;
    for (const markEntry& e : st.CombatTally) {
      const state::TallyMark& m = e.second;
      if (e.first == name || m.Head != head || !detail::markFits(m, size)) continue;
      if (!fresh && stillThere(e.first)) continue;
      if (!best || std::tie(m.Offset, m.Flushed, m.Read) >
                       std::tie(best->second.Offset, best->second.Flushed, best->second.Read))
        best = &e;
    }
    *from = best;
    return best ? fix::adopt : fix::none;
  };
  for (Account* acc : app_.allAccounts()) {
    state::State& st = acc->impl().st;
    const markEntry* from = nullptr;
    if (legacyMarks(st).empty() && needs(*acc, &from) == fix::none) continue;
    // Under the account's upload lock, as every move of a mark, the other process's marks taken
    // in first.
    auto turn = detail::markTurn(st);
    if (!turn) continue;
    bool changed = false;
    for (const std::string& was : legacyMarks(st)) {
      st.CombatTally.at(was).Head = head;
      changed = true;
    }
    const fix what = needs(*acc, &from);
    if (what == fix::cut) {
      // The log was cut below its mark, and may have been written on since: what it held when
      // the mark was set went, the lines stamped after that are new (where the stamps don't
      // tell, all it holds now counts as sent). The open minutes close where the new lines
      // begin, and every death is read again: their IDs keep them from going twice.
      state::TallyMark& m = st.CombatTally[name];
      const int64_t cut =
          firstLineFrom(f, size, base::FromUnixSeconds(m.At) + std::chrono::seconds(1))
              .value_or(lineEndBy(f, size));
      app_.log->Info(
          "combat log: the log is shorter than its mark; what it held then counts as "
          "sent",
          {{"account", acc->impl().name},
           {"file", name},
           {"size", size},
           {"offset", m.Offset},
           {"new from", cut}});
      // Made anew: a merge with a process that still holds the old places keeps this one.
      const int64_t now = base::UnixSeconds(app_.wall().Now());
      const int64_t cutAt = std::max(now, m.Cut + 1);
      m = detail::shorterMark(head, cut, now);
      m.Cut = cutAt;
      m.Written = mtime.value_or(0);
      changed = true;
    } else if (what == fix::adopt) {
      const std::string was = from->first;
      state::TallyMark m = from->second;
      m.At = base::UnixSeconds(app_.wall().Now());
      m.Written = std::max(m.Written, mtime.value_or(0));
      st.CombatTally[name] = std::move(m);
      app_.log->Info("combat log: a log known under another name; its marks go with it",
                     {{"account", acc->impl().name}, {"file", name}, {"was", was}});
      changed = true;
    }
    if (!changed) continue;
    if (auto saved = st.Save(); !saved)
      app_.log->Warn("combat log: saving how far the log was read",
                     {{"account", acc->impl().name}, {"err", saved.error()}});
  }
}

}  // namespace ostrel::desktop
