// The combat-log tail: follows a combat log from one pass to the next, feeds its complete lines
// to the parser and holds each death until the log names its zone; each read stops at the places
// of the accounts' tally marks, which it takes in as other processes save them, and ends with
// the tally taken and the status. The older logs a start finishes first are in tail_backlog.cpp,
// the taking of the parser's tally rows in tail_rows.cpp, the deaths' upload (and the owners of
// the logging characters) in tail_deaths.cpp, the tally rows' marks in tally.cpp and their upload
// in tally_upload.cpp. The accounts opened so far, as every step lists them
// (appCore::allAccounts), are here too.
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
  held.clear();
  startOver();
}

void logTail::startOver() {
  restart();
  parser = combatlog::Parser();
  // The rows taken from the old parser during a read go with it, as those still in it do.
  dropStaged();
  lastMs.clear();
  lastK.clear();
  source.reset();
  stops.clear();
  takenAt.clear();
  lastTake = {0, false};
  knownMarks.clear();
  foreignMarks.clear();
  players.clear();
  dating = {};
}

void logTail::tookAt(bool flush) {
  lastTake = {offset, flush};
  takenAt.insert(lastTake);
  while (takenAt.size() > kTakenKept) takenAt.erase(takenAt.begin());
}

std::string logTail::fileName() const { return file.substr(file.rfind('/') + 1); }

std::string logHead(const logFile& f) {
  if (f.size() < int64_t(kTallyHead)) return {};
  std::string head = f.head(kTallyHead);
  if (head.size() < kTallyHead) return {};
  return record::Adler32Hex(head);
}

bool logTail::learnSource(const logFile& f) {
  if (source) return false;
  std::string head = logHead(f);
  if (head.empty()) return false;
  auto src = std::make_shared<tallySource>();
  src->file = fileName();
  src->head = std::move(head);
  source = std::move(src);
  return true;
}

int64_t logTail::feed(std::string_view lines, const base::Logger& log, int64_t at) {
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

std::optional<tallyStop> logTail::passStops(int64_t cutAt) {
  std::optional<tallyStop> reached;
  while (!stops.empty() && stops.front().offset <= offset) {
    tallyStop at = stops.front();
    stops.erase(stops.begin());
    if (at.offset == offset) reached = at;
  }
  if (cutAt >= 0 && !stops.empty() && stops.front().offset == cutAt) stops.erase(stops.begin());
  return reached;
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
  // A log whose held-back rows may be read again now: a one-pass run reads on for them.
  if (holdsToRead()) tail.behind = true;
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

void detail::combatLog::learnTallySource(const detail::logFile& f) {
  detail::logTail& t = tail;
  if (!t.learnSource(f)) return;
  // Where the accounts' marks say earlier runs and other processes took and sent this log's rows:
  // the tail stops at each place ahead to take the rows there as they were taken then.
  t.stops.clear();
  (void)takeInTallyMarks();
}

bool detail::combatLog::takeInTallyMarks() {
  detail::logTail& t = tail;
  if (!t.source) return true;
  bool inStep = true;
  std::map<int64_t, bool> ahead;
  for (const detail::tallyStop& s : t.stops) ahead[s.offset] = ahead[s.offset] || s.flush;
  const detail::tallyPlace here = t.place();
  for (Account* acc : app_.allAccounts()) {
    const state::TallyMap& marks = acc->impl().st.CombatTally;
    auto m = marks.find(t.source->file);
    if (m == marks.end() || m->second.Head != t.source->head) continue;
    const detail::tallyPlace at{m->second.Offset, m->second.Flushed};
    auto known = t.knownMarks.find(acc);
    if (known != t.knownMarks.end() && known->second == at) continue;
    // A place this process did not mark itself: an earlier run's or another process's.
    t.knownMarks[acc] = at;
    detail::tallyPlace& foreign = t.foreignMarks[acc];
    foreign = std::max(foreign, at);
    if (at > here)
      ahead[at.first] = ahead[at.first] || at.second;
    else if (at > detail::tallyPlace{0, false} && !t.takenAt.contains(at))
      inStep = false;
  }
  t.stops.clear();
  for (const auto& [offset, flush] : ahead) t.stops.push_back({offset, flush});
  return inStep;
}

void detail::combatLog::realignTail() {
  detail::logTail& t = tail;
  app_.log->Info(
      "combat log: another process sent this log's tally; reading it again from the start",
      {{"file", t.file}});
  const std::shared_ptr<const detail::tallySource> src = t.source;
  std::erase_if(t.tally, [&](const detail::pendingTally& p) { return p.take->from == src; });
  t.startOver();
}

int64_t detail::combatLog::readTail() {
  detail::logTail& t = tail;
  t.behind = false;
  detail::logFile f(t.file);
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
    // Deaths already pending or held stay; the records' IDs depend only on the log's contents,
    // so the sent marks keep anything from going up twice.
    app_.log->Info("combat log: the file shrank or was replaced; reading it again from the start",
                   {{"file", t.file}, {"size", size}, {"offset", t.offset}});
    if (replaced || !t.source) {
      takeTally(true);
    } else {
      // Cut shorter, it is the same log (its first bytes): the rows of what was cut away that
      // had not gone yet are let go, since a mark moved for them would pass the rows written
      // since in the same place (fitMarks moves the marks back to where the new lines begin).
      const std::shared_ptr<const detail::tallySource> src = t.source;
      std::erase_if(t.tally, [&](const detail::pendingTally& p) { return p.take->from == src; });
    }
    t.startOver();
  }
  // The marks other processes saved since the last read: their places ahead become stops, and a
  // place this tail passed without taking rows there has it read the log again.
  refreshStates();
  fitMarks(t.file, f);
  learnTallySource(f);
  if (!takeInTallyMarks()) {
    realignTail();
    learnTallySource(f);
  }
  // A mark's place at the offset itself (another process flushed the open minutes there).
  if (!t.stops.empty() && t.stops.front().offset <= t.offset) {
    if (std::optional<detail::tallyStop> at = t.passStops(-1)) {
      takeTally(false);
      if (at->flush) takeTally(true);
    }
  }
  if (size <= t.offset) return 0;

  size_t want = size_t(std::min<int64_t>(size - t.offset, t.chunk));
  // A read ends at the next place of a tally mark, so the tally is taken there as it was then.
  const bool toStop = !t.stops.empty() && t.stops.front().offset - t.offset <= int64_t(want);
  if (toStop) want = size_t(t.stops.front().offset - t.offset);
  const bool limited = size - t.offset > int64_t(want);
  // Read a few MiB at a time through the one buffer the tail keeps; a line is overlong (and
  // skipped) when a whole chunk holds no line end.
  int64_t reported = 0;
  const detail::lineDating datedBefore = t.dating;
  detail::readResult r =
      t.reader.read(f.fd(), t, {.most = int64_t(want), .line = size_t(t.chunk), .step = kTailStep},
                    [&](std::string_view lines, int64_t at) REQUIRES(detail::theEngine) {
                      reported += t.feed(lines, *app_.log, at);
                      t.stageTally();
                      return true;
                    });
  if (r.overlongAt >= 0)
    app_.log->Warn("combat log: skipping an overlong line",
                   {{"file", t.file}, {"at", r.overlongAt}});
  if (r.lines) tailFed(reported, datedBefore);
  const int64_t consumed = r.consumed;
  t.behind = limited && consumed > 0;

  // The marks' places this read reached: the tally taken there, and flushed where that run
  // flushed it. A place the read was cut at but did not end on (no line end there: not the log
  // the mark was made on after all) is given up.
  const int64_t cutAt = toStop ? t.stops.front().offset : -1;
  if (std::optional<detail::tallyStop> at = t.passStops(cutAt)) {
    takeTally(false);
    if (at->flush) takeTally(true);
  }
  return consumed;
}

void detail::combatLog::tailFed(int64_t reported, const detail::lineDating& datedBefore) {
  detail::logTail& t = tail;
  takeTally(false);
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
