// The combat-log tail: follows a combat log from one pass to the next, feeds its complete lines
// to the parser, holds each death until the log names its zone and keeps the tally rows each
// line closes (the rule is tally/rule.h); each read stops at the log's flush points, which it
// takes in as other processes save them, and ends with the status. The logs read in turn are in
// tail_backlog.cpp, the deaths' upload (and the owners of the logging characters) in
// tail_deaths.cpp, the tally rows' marks in tally/rows.cpp and their upload in tally/upload.cpp.
// The accounts opened so far, as every step lists them (appCore::allAccounts), are here too.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/rfc3339.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/desktop/tail_internal.h"

namespace ostrel::desktop {
namespace {

// What one pread of the tail asks for: a few MiB, so the pass's bytes go through one buffer kept
// warm in the caches instead of a fresh chunk-sized one.
constexpr size_t kTailStep = 4u << 20;

}  // namespace

namespace detail {

void logTail::follow(std::string newFile) {
  file = std::move(newFile);
  seen = {};
  source.reset();  // what the log left waits as it is
  startOver();
}

void logTail::startOver() {
  if (source) forget(*source);
  restart();
  parser = combatlog::Parser();
  maker = {};
  held.clear();
  lastMs.clear();
  lastK.clear();
  source.reset();
  flushes.clear();
  flushed.clear();
  players.clear();
  dating = {};
}

std::string logTail::fileName() const { return file.substr(file.rfind('/') + 1); }

namespace {

// A log's first kTallyHead bytes; empty while it is shorter.
std::string firstBytes(const logFile& f) {
  if (f.size() < int64_t(kTallyHead)) return {};
  std::string head = f.head(kTallyHead);
  if (head.size() < kTallyHead) return {};
  return head;
}

}  // namespace

std::string logHead(const logFile& f) {
  const std::string first = firstBytes(f);
  return first.empty() ? std::string() : tallyHead(first);
}

std::string legacyLogHead(const logFile& f) {
  const std::string first = firstBytes(f);
  return first.empty() ? std::string() : legacyTallyHead(first);
}

bool logTail::learnSource(const logFile& f) {
  if (source) return false;
  std::string head = logHead(f);
  if (head.empty()) return false;
  auto src = std::make_shared<tallySource>();
  src->file = fileName();
  src->head = std::move(head);
  source = std::move(src);
  forget(*source);
  return true;
}

void logTail::forget(const tallySource& src) {
  std::erase_if(tally,
                [&](const pendingTally& p) { return p.take->from && p.take->from->same(src); });
  std::erase_if(pending, [&](const pendingDeath& p) { return p.from && p.from->same(src); });
  std::erase_if(gaps, [&](const tallyGap& g) { return g.src->same(src); });
}

const tallyGap* logTail::gapOf(const tallySource* src, std::string_view me) const {
  for (const tallyGap& g : gaps)
    if (g.src.get() == src && g.me == me) return &g;
  return nullptr;
}

bool logTail::inGap(const pendingTally& p) const {
  if (!p.take->from) return false;
  const tallyGap* g = gapOf(p.take->from.get(), p.take->me);
  return g && g->holds(p.take->place(), p.key());
}

int64_t logTail::feed(std::string_view lines, const base::Logger& log, int64_t at,
                      const std::function<combatlog::Parser::TallyTaker(tallyPlace)>& rows) {
  int64_t reported = 0;
  size_t pos = 0;
  for (;;) {
    size_t nl = lines.find('\n', pos);
    std::string_view line =
        lines.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const int64_t undatedBefore = parser.Undated();
    for (combatlog::Death& d : parser.Feed(line)) {
      ++reported;
      int64_t ms = base::UnixMillis(d.T);
      int k = 0;
      auto lm = lastMs.find(d.Me);
      if (lm != lastMs.end() && lm->second == ms) k = lastK[d.Me] + 1;
      lastMs[d.Me] = ms;
      lastK[d.Me] = k;
      if (k >= 10) continue;  // the record IDs of one millisecond have room for ten
      if (!players.contains(d.Me)) players.insert(d.Me);
      const int64_t lineAt = at + int64_t(pos);
      if (d.Zone.empty()) {
        held.push_back({std::move(d), k, source, lineAt});
      } else {
        roomForDeath();
        pending.push_back({std::move(d), k, source, lineAt});
      }
    }
    dating.count(line, parser.Undated() == undatedBefore);
    if (!held.empty()) placeHeld(log);
    // The sink's text ends before its last line's line feed: every line here is complete.
    const size_t end = nl == std::string_view::npos ? lines.size() : nl;
    maker.afterLine(parser, at + int64_t(end) + 1, rows);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return reported;
}

void logTail::placeHeld(const base::Logger& log) {
  auto [zone, namedAt] = parser.Zone();
  combatlog::Time at = parser.At();
  std::vector<pendingDeath> still;
  for (pendingDeath& p : held) {
    if (!zone.empty() && namedAt <= p.d.T + kZoneWait) {
      p.d.Zone = zone;
      pending.push_back(std::move(p));
    } else if (at > p.d.T + kZoneWait) {
      log.Info("combat log death dropped: the log named no zone in time",
               {{"victim", p.d.Victim}, {"at", base::FormatRFC3339Nano(p.d.T)}});
    } else {
      still.push_back(std::move(p));
    }
  }
  held = std::move(still);
}

size_t logTail::boundPending() {
  if (pending.size() <= kMaxPendingDeaths) return 0;
  size_t drop = pending.size() - kMaxPendingDeaths;
  for (size_t i = 0; i < drop; i++) {
    const pendingDeath& p = pending[i];
    if (!p.from) continue;
    auto [it, added] = deathsDropped.try_emplace({p.from->file, p.from->head}, p.at);
    if (!added) it->second = std::min(it->second, p.at);
  }
  pending.erase(pending.begin(), pending.begin() + ptrdiff_t(drop));
  return drop;
}

void logTail::roomForDeath() {
  if (pending.size() == pending.capacity())
    pending.reserve(std::max(kMaxPendingDeaths, 2 * pending.size()));
}

}  // namespace detail

base::Partial<Report> detail::combatLog::syncCombatLog(const base::Context& ctx) {
  readCombatLog();
  // How far each account's share was read is noted before the uploads too, so that their saves
  // keep it should the program end before the next pass.
  noteLogMarks(false);
  base::Partial<Report> deaths = uploadCombatDeaths(ctx);
  base::Result<void> tally = uploadCombatTally(ctx);
  noteLogMarks(false);
  // A log to be read again for its gaps: a one-pass run reads on for them.
  if (gapsToRead()) tail.behind = true;
  std::vector<base::Error> errs;
  if (deaths.Err()) errs.push_back(*deaths.Err());
  if (!tally) errs.push_back(std::move(tally).error());
  return {std::move(deaths).Value(), base::Join(std::move(errs))};
}

std::vector<Account*> detail::appCore::allAccounts() {
  std::vector<Account*> out;
  base::MutexLock l(accountsMu);
  for (const auto& [name, acc] : accounts) out.push_back(acc.get());
  return out;
}

void detail::combatLog::refreshStates() {
  for (Account* acc : app_.allAccounts()) {
    state::State& st = acc->impl().st;
    // A file that can't be read now adds nothing; the upload's own turn reads it again.
    if (!st.Path().empty() && st.Refresh()) app_.settleDroppedMarks(acc->impl().name, st);
  }
}

bool detail::combatLog::takeInFlushes() {
  detail::logTail& t = tail;
  if (!t.source) return true;
  bool inStep = true;
  for (Account* acc : app_.allAccounts()) {
    const state::TallyMark* m = detail::markOf(acc->impl().st, *t.source);
    if (!m) continue;
    for (int64_t at : detail::flushPoints(*m)) {
      if (std::find(t.flushed.begin(), t.flushed.end(), at) != t.flushed.end()) continue;
      // Passed without closing the open minutes there: the rows after it are not the log's.
      if (at < t.offset) inStep = false;
      auto it = std::lower_bound(t.flushes.begin(), t.flushes.end(), at);
      if (it == t.flushes.end() || *it != at) t.flushes.insert(it, at);
    }
  }
  return inStep;
}

bool detail::combatLog::realignTail() {
  if (takeInFlushes()) return false;
  app_.log->Info(
      "combat log: another process sent this log's tally; reading it again from the start",
      {{"file", tail.file}});
  tail.startOver();
  return true;
}

void detail::combatLog::flushAt(int64_t at) {
  detail::logTail& t = tail;
  t.maker.flush(t.parser, at, rowSink());
  t.flushed.push_back(at);
  std::erase(t.flushes, at);
}

int64_t detail::combatLog::readTail() {
  detail::logTail& t = tail;
  t.behind = false;
  if (!t.logs) return 0;
  detail::logFile f(*t.logs, t.file.substr(t.file.rfind('/') + 1));
  if (!f.ok()) {
    // A FIFO or a device in the log's place is never read (it could block or never end).
    if (f.notRegular() && t.notRegularWarned != t.file) {
      app_.log->Warn("combat log: not a regular file; not read", {{"file", t.file}});
      t.notRegularWarned = t.file;
    }
    return 0;
  }
  int64_t size = f.size();
  bool replaced = t.seen.replaced(f);
  if (size < t.offset || replaced) {
    // Truncated, or another file now has the name: read it from its start with a new parser.
    // Deaths already sent are known by their IDs, which depend only on the log's contents.
    app_.log->Info("combat log: the file shrank or was replaced; reading it again from the start",
                   {{"file", t.file}, {"size", size}, {"offset", t.offset}});
    t.startOver();
  }
  // The marks other processes saved since the last read, fitted to the log (a log found shorter
  // than a mark, or renamed), and the flush points they name.
  refreshStates();
  fitMarks(t.file, f);
  if (std::optional<int64_t> at = detail::modifiedNs(f)) t.mtimeNs = *at;
  (void)t.learnSource(f);
  if (realignTail()) {
    (void)t.learnSource(f);
    (void)takeInFlushes();
  }
  // A flush point at the offset itself (another process closed the open minutes there).
  if (!t.flushes.empty() && t.flushes.front() == t.offset) flushAt(t.offset);
  if (size <= t.offset) return 0;

  // At most one chunk a read, in stretches that each end at the next flush point, where the open
  // minutes are closed.
  int64_t reported = 0, consumed = 0;
  const detail::lineDating datedBefore = t.dating;
  const auto rows = rowSink();
  bool fed = false;
  int64_t budget = std::min<int64_t>(size - t.offset, t.chunk);
  const bool limited = size - t.offset > budget;
  while (budget > 0) {
    int64_t want = budget;
    const int64_t toFlush =
        !t.flushes.empty() && t.flushes.front() - t.offset <= want ? t.flushes.front() : -1;
    if (toFlush >= 0) want = toFlush - t.offset;
    // Read a few MiB at a time through the one buffer the tail keeps; a line is overlong (and
    // skipped) when a whole chunk holds no line end.
    detail::readResult r =
        t.reader.read(f.fd(), t, {.most = want, .line = size_t(t.chunk), .step = kTailStep},
                      [&](std::string_view lines, int64_t at) REQUIRES(detail::theEngine) {
                        reported += t.feed(lines, *app_.log, at, rows);
                        return true;
                      });
    if (r.overlongAt >= 0)
      app_.log->Warn("combat log: skipping an overlong line",
                     {{"file", t.file}, {"at", r.overlongAt}});
    fed = fed || r.lines;
    consumed += r.consumed;
    budget -= r.consumed;
    if (toFlush < 0 || r.failed) break;
    if (t.offset != toFlush) {
      // No line ends there: not a flush point of this log after all (every reader finds so); the
      // read goes on past it, and it is never taken in again, or the tail would stop there.
      std::erase(t.flushes, toFlush);
      t.flushed.push_back(toFlush);
      continue;
    }
    flushAt(toFlush);
  }
  if (fed) tailFed(reported, datedBefore);
  t.behind = limited && consumed > 0;
  boundTally();
  return consumed;
}

void detail::combatLog::tailFed(int64_t reported, const detail::lineDating& datedBefore) {
  detail::logTail& t = tail;
  for (const auto& [guid, cls] : t.parser.Classes()) app_.classes[guid] = cls;
  if (size_t drop = t.boundPending())
    app_.log->Warn("combat log deaths dropped: too many waiting for upload", {{"deaths", drop}});

  std::string base = t.fileName();
  // A log whose lines have no time stamp that reads gives no death or row: said once per log,
  // and kept on the page until a read of it reads lines again.
  const std::optional<bool> unreadable = t.dating.unreadableAfter(datedBefore);
  if (unreadable == true && t.undatedWarned != t.file) {
    detail::warnUndated(*app_.log, t.file, t.dating);
    t.undatedWarned = t.file;
  }
  // A log with advanced blocks the parser can't read (of a width it doesn't read, or cut short
  // inside them) gives no tally, positions or health from those lines (its deaths still go):
  // said once per log.
  if (auto width = t.parser.OddBlockWidth(); width && t.blocksWarned != t.file) {
    app_.log->Warn("combat log: advanced blocks this app can't read; their lines give no tally",
                   {{"file", t.file}, {"width", *width}});
    t.blocksWarned = t.file;
  }
  base::WallTime now = app_.wall().Now();
  base::MutexLock l(app_.statusMu);
  if (unreadable == true)
    app_.status.CombatLog.Unreadable = t.dating.problem(base);
  else if (unreadable == false)
    app_.status.CombatLog.Unreadable = {};
  app_.status.CombatLog.File = std::move(base);
  app_.status.CombatLog.ReadAt = now;
  app_.status.CombatLog.Deaths += reported;
}

}  // namespace ostrel::desktop
