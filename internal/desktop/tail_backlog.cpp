// The logs of the game's Logs folder the tail reads in turn: the logs listed in the folder held
// (each opened under the link rule), the newest combat log and the older ones a start reads first,
// oldest first (the choice is tally/rule.h's), and what the followed log ends with when the tail
// leaves it.
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/number.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/desktop/tail_internal.h"

namespace ostrel::desktop {
namespace detail {

std::vector<std::string> combatLogNames(const base::Folder& logs) {
  std::vector<std::string> names = logs.List();
  std::erase_if(names, [](const std::string& n) {
    return ::fnmatch("WoWCombatLog-*.txt", n.c_str(), FNM_PERIOD) != 0;
  });
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// A log's modification time in nanoseconds, from the file it was opened as.
std::optional<int64_t> modifiedNs(const logFile& f) {
  struct stat st{};
  if (::fstat(f.fd(), &st) != 0) return std::nullopt;
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

newestLog findNewestCombatLog(const base::Folder& logs, base::WallTime now) {
  newestLog out;
  const int64_t latestNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               (now + kLogDatedAhead).time_since_epoch())
                               .count();
  std::vector<listedLog> listed;
  for (const std::string& name : combatLogNames(logs)) {
    // Opened as the tail opens it: the player's regular file, a link followed under the rule.
    const logFile f(logs, name);
    const std::optional<int64_t> at = f.ok() ? modifiedNs(f) : std::nullopt;
    if (!at) continue;
    listed.push_back({.path = logs.PathOf(name), .mtimeNs = *at, .head = {}, .size = 0});
    if (*at > latestNs) out.ahead.push_back(logs.PathOf(name));
  }
  if (const listedLog* newest = newestOf(listed, latestNs)) out.path = newest->path;
  return out;
}

std::string newestCombatLog(const base::Folder& logs) {
  return findNewestCombatLog(logs, base::SystemClock().Now()).path;
}

namespace {

// Whether the marks of a log, as the tidying and the choice of logs see them (logMarks), show it
// finished: nullopt when none is of its first bytes.
std::optional<bool> marksFinished(const logMarks& marks, std::string_view name,
                                  const std::string& head, int64_t size) {
  auto m = marks.find(name);
  if (m == marks.end() || head.empty()) return std::nullopt;
  std::optional<bool> out;
  for (const state::TallyMark& t : m->second) {
    if (t.Head != head) continue;
    const bool done = markFinished(t, size, [](std::string_view) { return false; });
    out = out.value_or(true) && done;
  }
  return out;
}

}  // namespace

std::vector<unfinishedLog> findUnfinished(const base::Folder& logs, const logMarks& marks) {
  std::vector<unfinishedLog> out;
  if (marks.empty()) return out;
  for (const std::string& name : combatLogNames(logs)) {
    if (!marks.contains(name)) continue;
    const logFile f(logs, name);
    if (!f.ok()) continue;
    if (marksFinished(marks, name, logHead(f), f.size()) != false) continue;
    if (std::optional<int64_t> at = modifiedNs(f)) out.push_back({logs.PathOf(name), *at});
  }
  std::stable_sort(out.begin(), out.end(), [](const unfinishedLog& a, const unfinishedLog& b) {
    return a.mtimeNs < b.mtimeNs;
  });
  return out;
}

}  // namespace detail

namespace {

// The file of the data folder that says since when (Unix nanoseconds) the program reads the
// player's combat logs: a log last written since then that no mark shows finished is read.
constexpr std::string_view kSinceFile = "combatlog-since";

}  // namespace

std::optional<int64_t> detail::combatLog::logsSince() {
  if (sinceNs_) return sinceNs_;
  if (app_.cfg.DataDir.empty()) return std::nullopt;
  const std::string path = base::JoinPath(app_.cfg.DataDir, std::string(kSinceFile));
  if (auto text = base::ReadFileNoFollow(path, 64); text) {
    std::string_view v = *text;
    while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
    if (std::optional<int64_t> at = base::ParseInt64(v); at && *at >= 0) return sinceNs_ = *at;
  }
  // A data folder of an earlier version: since its oldest mark; a new one: from now on, so that
  // a first run reads only the newest log.
  int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(app_.wall().Now().time_since_epoch())
          .count();
  for (Account* acc : app_.allAccounts())
    for (const auto& [name, m] : acc->impl().st.CombatTally)
      if (m.At > 0) at = std::min(at, m.At * 1'000'000'000);
  if (auto w = base::WriteFileAtomic(path, fmt::format("{}\n", at), {.mode = 0600, .sync = true});
      !w)
    app_.log->Warn("combat log: keeping since when its logs are read", {{"err", w.error()}});
  return sinceNs_ = at;
}

std::optional<int64_t> detail::combatLog::unmarkedSince() {
  std::optional<int64_t> since = logsSince();
  if (!since) return since;
  // A state keeps only its newest marks: an account holding as many as it keeps may have let
  // older ones go, those of logs it had finished. Such a log, last written before the oldest mark
  // kept was set, was read then (it had been written since the data folder was first used), so a
  // log of no mark is read only when it was written after that too.
  for (Account* acc : app_.allAccounts()) {
    const state::TallyMap& marks = acc->impl().st.CombatTally;
    if (marks.size() < state::kMaxTallyMarks) continue;
    int64_t oldest = std::numeric_limits<int64_t>::max();
    for (const auto& [name, m] : marks) oldest = std::min(oldest, m.At);
    if (oldest > 0 && oldest < std::numeric_limits<int64_t>::max() / 1'000'000'000)
      since = std::max(*since, oldest * 1'000'000'000);
  }
  return since;
}

detail::logChoice detail::combatLog::chooseCombatLogs(const base::Folder& logs) {
  detail::logMarks marks;
  for (Account* acc : app_.allAccounts()) addLogMarks(marks, *acc, false);
  std::vector<detail::listedLog> listed;
  for (const std::string& name : detail::combatLogNames(logs)) {
    const detail::logFile f(logs, name);  // the player's regular file, under the link rule
    const std::optional<int64_t> at = f.ok() ? detail::modifiedNs(f) : std::nullopt;
    if (!at) continue;
    listed.push_back({logs.PathOf(name), *at, detail::logHead(f), f.size()});
  }
  // Files are dated by the system's clock, so that is the clock their times are held to.
  const int64_t latest =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (base::SystemClock().Now() + detail::kLogDatedAhead).time_since_epoch())
          .count();
  std::vector<std::string> ahead;
  for (const detail::listedLog& l : listed)
    if (l.mtimeNs > latest) ahead.push_back(l.path);
  detail::logChoice choice = detail::chooseLogs(
      std::move(listed), latest, unmarkedSince(), [&](const detail::listedLog& l) {
        return marksFinished(marks, l.path.substr(l.path.rfind('/') + 1), l.head, l.size);
      });
  // Such a log is read as any other, but is not the newest while one written now is there.
  for (const std::string& path : ahead)
    if (path != choice.newest && tail.aheadWarned.insert(path).second)
      app_.log->Warn("combat log dated in the future; not followed", {{"file", path}});
  return choice;
}

void detail::combatLog::readCombatLog() {
  detail::logTail& t = tail;
  t.behind = false;
  // The Logs folder below the game folder held, found as Wine finds it, each pass: one swapped
  // for a link it may not follow is not read until it is a folder again.
  t.logs.reset();
  auto held = app_.gameLogs();
  if (!held) return;
  t.logs = std::make_shared<const base::Folder>(std::move(*held));
  const base::Folder& logs = *t.logs;
  if (!t.backlogFound) {
    // A log renamed or copied since is known by its first bytes: its marks go with it first.
    for (const std::string& name : detail::combatLogNames(logs))
      if (const detail::logFile f(logs, name); f.ok()) fitMarks(logs.PathOf(name), f);
  }
  detail::logChoice choice = chooseCombatLogs(logs);
  const std::string newest = std::move(choice.newest);
  if (newest.empty()) return;
  // A start first reads the older logs not finished (left so by an earlier run, or written while
  // no program ran), oldest first.
  if (!t.backlogFound) {
    for (std::string& path : choice.older) t.backlog.push_back(std::move(path));
    t.backlogFound = true;
    if (!t.backlog.empty())
      app_.log->Info("combat log: finishing older logs first", {{"logs", t.backlog.size()}});
  }
  // Logs with gaps are read again once nothing of their accounts waits.
  readAgainForGaps(logs);
  auto next = [&]() REQUIRES(detail::theEngine) -> const std::string& {
    return t.backlog.empty() ? newest : t.backlog.front();
  };
  if (t.file == newest && t.file != next()) {
    // An older log is read again first: the newest is read again from its start after it, so
    // what is left of its rows and deaths comes again then.
    if (t.source) t.forget(*t.source);
    t.file.clear();
  }
  if (!t.file.empty() && t.file != newest && t.backlog.empty()) {
    // The followed log renamed (players keep raid logs under their own names): the same file,
    // read on under its new name.
    const detail::logFile now(logs, newest.substr(newest.rfind('/') + 1));
    auto gone = logs.Lstat(t.file.substr(t.file.rfind('/') + 1));
    if (!gone && base::Is(gone.error(), base::ErrNotExist) && now.ok() && t.seen.known &&
        now.dev() == t.seen.dev && now.ino() == t.seen.ino) {
      app_.log->Info("combat log: the followed log was renamed; read on under its new name",
                     {{"was", t.file}, {"file", newest}});
      const std::string was = t.file.substr(t.file.rfind('/') + 1);
      t.file = newest;
      if (t.source) {
        const std::string name = newest.substr(newest.rfind('/') + 1);
        if (auto d = t.deathsDropped.extract({was, t.source->head}); !d.empty()) {
          d.key().first = name;
          t.deathsDropped.insert(std::move(d));
        }
        t.source->file = name;
      }
    }
  }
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
  if (t.file != next()) {
    t.follow(next());
    // What was said of the log left behind no longer holds.
    base::MutexLock l(app_.statusMu);
    app_.status.CombatLog.Unreadable = {};
  }
  readTail();
  if (t.file != newest) t.behind = true;
}

void detail::combatLog::addLogMarks(detail::logMarks& out, const Account& acc,
                                    bool unknownOpen) const {
  for (const auto& [name, mark] : acc.impl().st.CombatTally) {
    state::TallyMark m = mark;
    for (const auto& [me, spot] : mark.Apart) {
      auto id = app_.ids.find(me);
      const bool known = id != app_.ids.end() && id->second.acc;
      if (known ? id->second.acc != &acc : !unknownOpen) continue;
      if (!detail::cursorCovers(spot, {m.Offset, m.Flushed}, m.Row)) {
        m.Offset = spot.Offset;
        m.Flushed = spot.Flushed;
        m.Row = spot.Row;
      }
    }
    out[name].push_back(std::move(m));
  }
}

}  // namespace ostrel::desktop
