// The combat-log tail: follows the newest combat log from one pass to the next, feeds its
// complete lines to the parser and holds each death until the log names its zone. The deaths'
// upload (and the owners of the logging characters) is in tail_deaths.cpp, the tally rows' in
// tally.cpp.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/rfc3339.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/desktop/tail_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {
namespace {

// What one pread of the tail asks for: a few MiB, so the pass's bytes go through one buffer kept
// warm in the caches instead of a fresh chunk-sized one.
constexpr size_t kTailStep = 4u << 20;

// Whether two pending rows are of the same logging player, player, zone and minute.
bool sameKey(const detail::pendingTally& a, const detail::pendingTally& b) {
  return a.row.Minute == b.row.Minute && a.take == b.take && a.row.GUID == b.row.GUID;
}

// A row's own figures, its texts moved out of it; its logging player and zone go to its take.
detail::pendingTally::figures figuresOf(combatlog::TallyRow&& r) {
  return {std::move(r.GUID), std::move(r.Name), r.Minute, r.Damage, r.Healing, r.Friendly};
}

// Adds a later part of a row's minute to the row, as the parser adds a line to its entry: the
// figures summed and capped (both parts are, and neither is negative), the name the later part
// saw if it saw one, its side.
void addPart(detail::pendingTally::figures& to, detail::pendingTally::figures&& part) {
  to.Damage = std::min(to.Damage + part.Damage, combatlog::kTallyRowCap);
  to.Healing = std::min(to.Healing + part.Healing, combatlog::kTallyRowCap);
  if (!part.Name.empty()) to.Name = std::move(part.Name);
  to.Friendly = part.Friendly;
}

}  // namespace

namespace detail {

std::vector<std::string> listFolder(const std::string& folder, std::string_view pattern) {
  // The folder's own pattern characters are bracketed; a backslash in it is a plain character.
  std::string pat = wowpath::escapeGlob(folder) + "/" + std::string(pattern);
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pat.c_str(), GLOB_NOESCAPE, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      // The game folder may be shared with other users: a link one of them planted among the logs
      // is never followed (it could lead to any file of the player's), one of the player's own or
      // root's is, as the kernel's rule for links in shared folders has it.
      struct stat st{};
      if (::lstat(g.gl_pathv[i], &st) != 0) continue;
      if (S_ISLNK(st.st_mode) && st.st_uid != ::geteuid() && st.st_uid != 0) continue;
      out.emplace_back(g.gl_pathv[i]);
    }
  ::globfree(&g);
  return out;  // glob sorts by name
}

std::string newestCombatLog(const std::string& folder) {
  std::string best;
  struct timespec bestAt{};
  for (const std::string& path : listFolder(folder, "WoWCombatLog-*.txt")) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    const struct timespec& m = st.st_mtim;
    if (best.empty() || m.tv_sec > bestAt.tv_sec ||
        (m.tv_sec == bestAt.tv_sec && m.tv_nsec > bestAt.tv_nsec)) {
      best = path;
      bestAt = m;
    }
  }
  return best;
}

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

std::vector<unfinishedLog> findUnfinished(const std::string& folder, const logMarks& marks) {
  std::vector<unfinishedLog> out;
  if (marks.empty()) return out;
  for (std::string& path : listFolder(folder, "WoWCombatLog-*.txt")) {
    auto m = marks.find(std::string_view(path).substr(path.rfind('/') + 1));
    if (m == marks.end()) continue;
    logFile f(path);
    if (!f.ok()) continue;
    const std::string head = logHead(f);
    const bool open = std::any_of(
        m->second.begin(), m->second.end(),
        [&](const state::TallyMark& t) { return t.Head == head && !logFinished(t, f.size()); });
    if (!open) continue;
    struct stat st{};
    if (::fstat(f.fd(), &st) != 0) continue;
    out.push_back(
        {std::move(path), int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  }
  std::stable_sort(out.begin(), out.end(), [](const unfinishedLog& a, const unfinishedLog& b) {
    return a.mtimeNs < b.mtimeNs;
  });
  return out;
}

int64_t logTail::feed(std::string_view lines, const base::Logger& log, int64_t at) {
  int64_t reported = 0;
  size_t pos = 0;
  for (;;) {
    size_t nl = lines.find('\n', pos);
    std::string_view line =
        lines.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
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
  pending.erase(pending.begin(), pending.begin() + ptrdiff_t(drop));
  return drop;
}

void logTail::roomForDeath() {
  if (pending.size() == pending.capacity())
    pending.reserve(std::max(kMaxPendingDeaths, 2 * pending.size()));
}

void logTail::roomForTally(size_t n) {
  if (tally.capacity() - tally.size() < n)
    tally.reserve(std::max(tally.size() + n, 2 * tally.capacity()));
}

size_t logTail::boundTally() {
  if (tally.size() <= kMaxPendingTally) return 0;
  size_t drop = tally.size() - kMaxPendingTally;
  tally.erase(tally.begin(), tally.begin() + ptrdiff_t(drop));
  return drop;
}

// One take's rows on their way into the list: each logging player and zone among them gets its
// tallyTake once, with `sent` asked once for all of its rows.
class logTail::tallyTaking {
 public:
  tallyTaking(logTail& t, base::WallTime read, int64_t at, bool flushed,
              const std::function<bool(const pendingTally&)>& sent)
      : t_(t), read_(read), at_(at), flushed_(flushed), sent_(sent) {}

  // The rows from here on are of this player and zone.
  void where(const std::string& me, const std::string& zone) REQUIRES(theEngine) {
    for (size_t i = 0; i < takes_.size(); i++) {
      if (takes_[i].take->me == me && takes_[i].take->zone == zone) {
        cur_ = i;
        return;
      }
    }
    auto take = std::make_shared<tallyTake>(tallyTake{me, zone, read_, t_.source, at_, flushed_});
    take->placed = !t_.ownerKnown || t_.ownerKnown(me);
    if (!t_.players.contains(me)) t_.players.insert(me);
    const bool sent = sent_(pendingTally{{}, take});
    takes_.push_back({std::move(take), sent});
    cur_ = takes_.size() - 1;
  }
  void take(combatlog::TallyRow&& r) REQUIRES(theEngine) {
    const known& k = takes_[cur_];
    if (k.sent) return;
    t_.tally.push_back({figuresOf(std::move(r)), k.take});
  }

 private:
  struct known {
    std::shared_ptr<const tallyTake> take;
    bool sent = false;
  };
  logTail& t_;
  const base::WallTime read_;
  const int64_t at_;
  const bool flushed_;
  const std::function<bool(const pendingTally&)>& sent_;
  std::vector<known> takes_;  // a take holds a few players and zones at most
  size_t cur_ = 0;
};

size_t logTail::keepTally(std::vector<combatlog::TallyRow> rows, int64_t at, bool flushed,
                          base::WallTime read,
                          const std::function<bool(const pendingTally&)>& sent) {
  roomForTally(rows.size());
  tallyTaking to(*this, read, at, flushed, sent);
  for (size_t i = 0; i < rows.size(); i++) {
    combatlog::TallyRow& r = rows[i];
    if (i == 0 || r.Me != rows[i - 1].Me || r.Zone != rows[i - 1].Zone) to.where(r.Me, r.Zone);
    to.take(std::move(r));
  }
  return boundTally();
}

void logTail::stageTally() { stageFrom(false); }

void logTail::stageFrom(bool flush) {
  const int64_t before = stagedLast;  // the latest minute of the steps before
  size_t cur = 0;
  combatlog::Parser::TallyTaker to{
      .count =
          [&](size_t n) REQUIRES(theEngine) {
            // Room for as many rows as the list keeps, once: staging grows over a whole pass.
            if (staged.capacity() - staged.size() < n)
              staged.reserve(
                  std::max({kMaxPendingTally, staged.size() + n, 2 * staged.capacity()}));
          },
      .take =
          [&](combatlog::TallyRow&& r) REQUIRES(theEngine) {
            if (r.Minute <= before) stagedBack = true;
            stagedLast = std::max(stagedLast, r.Minute);
            staged.push_back({figuresOf(std::move(r)), stagedTakes[cur]});
          },
      .where =
          [&](const std::string& me, const std::string& zone) REQUIRES(theEngine) {
            for (cur = 0; cur < stagedTakes.size(); cur++)
              if (stagedTakes[cur]->me == me && stagedTakes[cur]->zone == zone) return;
            stagedTakes.push_back(
                std::make_shared<tallyTake>(tallyTake{me, zone, {}, nullptr, 0, false}));
          }};
  if (flush)
    parser.FlushTally(to);
  else
    parser.TakeTally(to);
}

size_t logTail::closeStaged(bool flush, base::WallTime read,
                            const std::function<bool(const pendingTally&)>& sent) {
  for (const std::shared_ptr<tallyTake>& t : stagedTakes) {
    t->read = read;
    t->from = source;
    t->at = offset;
    t->flushed = flush;
    t->placed = !ownerKnown || ownerKnown(t->me);
    if (!players.contains(t->me)) players.insert(t->me);
  }
  if (stagedBack) {
    // A step took rows of a minute an earlier one had taken rows of too (the log went back in
    // time): one take would have given each row once, with every part of its minute, in the order
    // of minute and joined text. Ties of that text between different rows are broken by player
    // and zone.
    std::stable_sort(
        staged.begin(), staged.end(), [](const pendingTally& a, const pendingTally& b) {
          if (a.row.Minute != b.row.Minute) return a.row.Minute < b.row.Minute;
          if (int c = combatlog::CompareTallyKeys({a.take->me, a.row.GUID, a.take->zone},
                                                  {b.take->me, b.row.GUID, b.take->zone}))
            return c < 0;
          return std::tie(a.take->me, a.take->zone) < std::tie(b.take->me, b.take->zone);
        });
    size_t kept = 0;
    for (size_t i = 0; i < staged.size(); i++) {
      if (kept > 0 && sameKey(staged[kept - 1], staged[i])) {
        addPart(staged[kept - 1].row, std::move(staged[i].row));
        continue;
      }
      if (kept != i) staged[kept] = std::move(staged[i]);
      kept++;
    }
    staged.erase(staged.begin() + ptrdiff_t(kept), staged.end());
  }
  std::vector<const tallyTake*> sentTakes;
  for (const std::shared_ptr<tallyTake>& t : stagedTakes)
    if (sent(pendingTally{{}, t})) sentTakes.push_back(t.get());
  if (!sentTakes.empty())
    std::erase_if(staged, [&](const pendingTally& p) {
      return std::find(sentTakes.begin(), sentTakes.end(), p.take.get()) != sentTakes.end();
    });
  if (tally.empty()) {
    tally.swap(staged);  // the list takes the staged rows' room as it is
  } else {
    roomForTally(staged.size());
    std::move(staged.begin(), staged.end(), std::back_inserter(tally));
  }
  dropStaged();
  return boundTally();
}

void logTail::dropStaged() {
  staged.clear();
  stagedTakes.clear();
  stagedLast = INT64_MIN;
  stagedBack = false;
}

size_t logTail::takeTally(bool flush, const std::function<base::WallTime()>& read,
                          const std::function<bool(const pendingTally&)>& sent) {
  tookAt(flush);
  if (!staged.empty()) {
    stageFrom(flush);
    return closeStaged(flush, read(), sent);
  }
  std::optional<tallyTaking> taking;
  combatlog::Parser::TallyTaker to{
      .count =
          [&](size_t n) REQUIRES(theEngine) {
            if (n == 0) return;
            taking.emplace(*this, read(), offset, flush, sent);
            roomForTally(n);
          },
      .take = [&](combatlog::TallyRow&& r) REQUIRES(theEngine) { taking->take(std::move(r)); },
      .where = [&](const std::string& me, const std::string& zone)
                   REQUIRES(theEngine) { taking->where(me, zone); }};
  if (flush)
    parser.FlushTally(to);
  else
    parser.TakeTally(to);
  return taking ? boundTally() : 0;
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
  std::vector<base::Error> errs;
  if (deaths.Err()) errs.push_back(*deaths.Err());
  if (!tally) errs.push_back(std::move(tally).error());
  return {std::move(deaths).Value(), base::Join(std::move(errs))};
}

void detail::combatLog::readCombatLog() {
  detail::logTail& t = tail;
  t.behind = false;
  if (app_.cfg.GameDir.empty()) return;
  const std::string folder = base::JoinPath(app_.cfg.GameDir, "Logs");
  std::string newest = detail::newestCombatLog(folder);
  if (newest.empty()) return;
  // A start first finishes the older logs an earlier run left unfinished (stopped or crashed
  // before it had read them to their end, or before their deaths and rows went up), oldest first.
  if (!t.backlogFound) {
    for (std::string& path : unfinishedLogs(folder, newest)) t.backlog.push_back(std::move(path));
    t.backlogFound = true;
    if (!t.backlog.empty())
      app_.log->Info("combat log: finishing older logs first", {{"logs", t.backlog.size()}});
  }
  auto next = [&]() REQUIRES(detail::theEngine) -> const std::string& {
    return t.backlog.empty() ? newest : t.backlog.front();
  };
  if (!t.file.empty() && t.file != newest) {
    // The log followed is not the newest: it is finished first, a chunk a pass like any read, so a
    // newer log never cuts off the deaths past the old one's next 32 MiB.
    if (readTail() > 0) {
      t.behind = true;  // the rest of it, and the newer log, are still to read
      return;
    }
    finishFollowed();
    if (!t.backlog.empty() && t.backlog.front() == t.file) t.backlog.pop_front();
    t.file.clear();
  }
  if (t.file != next()) t.follow(next());
  readTail();
  if (t.file != newest) t.behind = true;
}

void detail::combatLog::finishFollowed() {
  detail::logTail& t = tail;
  takeTally(true);
  if (!t.held.empty())
    app_.log->Info("combat log deaths dropped: the log ended before naming their zone",
                   {{"deaths", t.held.size()}});
  t.held.clear();
  if (!t.source) return;
  t.finished.push_back({t.source, t.offset, t.players, t.foreignMarks});
  if (t.finished.size() > detail::kFinishedKept) t.finished.erase(t.finished.begin());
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
    if (!st.Path().empty()) (void)st.Refresh();
  }
}

std::vector<std::string> detail::combatLog::unfinishedLogs(const std::string& folder,
                                                           const std::string& newest) {
  detail::logMarks marks;
  for (Account* acc : app_.allAccounts())
    for (const auto& [name, mark] : acc->impl().st.CombatTally) marks[name].push_back(mark);
  std::vector<std::string> out;
  for (const detail::unfinishedLog& u : detail::findUnfinished(folder, marks))
    if (u.path != newest) out.push_back(u.path);
  return out;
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
    takeTally(true);
    t.startOver();
  }
  // The marks other processes saved since the last read: their places ahead become stops, and a
  // place this tail passed without taking rows there has it read the log again.
  refreshStates();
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
  if (r.lines) tailFed(reported);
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

void detail::combatLog::tailFed(int64_t reported) {
  detail::logTail& t = tail;
  takeTally(false);
  for (const auto& [guid, cls] : t.parser.Classes()) app_.classes[guid] = cls;
  if (size_t drop = t.boundPending())
    app_.log->Warn("combat log deaths dropped: too many waiting for upload", {{"deaths", drop}});

  std::string base = t.fileName();
  base::WallTime now = app_.wall().Now();
  base::MutexLock l(app_.statusMu);
  app_.status.CombatLog.File = std::move(base);
  app_.status.CombatLog.ReadAt = now;
  app_.status.CombatLog.Deaths += reported;
}

}  // namespace ostrel::desktop
