// The logs of the game's Logs folder the tail reads in turn: the folder listed (links of other
// users left out), the newest combat log, the older ones a mark shows unfinished, which a start
// reads first, oldest first, and what the followed log ends with when the tail leaves it.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/file.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/desktop/tail_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {
namespace detail {

std::string gameLogsFolder(const std::string& gameDir) {
  if (gameDir.empty()) return "";
  auto logs = wowpath::InGameDir(gameDir, "Logs");
  return logs ? *logs : "";
}

std::vector<std::string> listFolder(const std::string& folder, std::string_view pattern) {
  // The folder's own pattern characters are bracketed; a backslash in it is a plain character.
  std::string pat = wowpath::escapeGlob(folder) + "/" + std::string(pattern);
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pat.c_str(), GLOB_NOESCAPE, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      // The game folder may be shared with other users: a link one of them planted or moved among
      // the logs is never followed (it could lead to any file of the player's); base's link rule
      // says which are.
      struct stat st{};
      if (::lstat(g.gl_pathv[i], &st) != 0) continue;
      const std::string_view path = g.gl_pathv[i];
      if (S_ISLNK(st.st_mode) && !base::CheckOwnLinks(std::string(path.substr(0, path.rfind('/'))),
                                                      path.substr(path.rfind('/') + 1)))
        continue;
      out.emplace_back(g.gl_pathv[i]);
    }
  ::globfree(&g);
  return out;  // glob sorts by name
}

newestLog findNewestCombatLog(const std::string& folder, base::WallTime now) {
  newestLog out;
  struct timespec bestAt{};
  const auto latest = now + kLogDatedAhead;
  for (std::string& path : listFolder(folder, "WoWCombatLog-*.txt")) {
    // listFolder left out other users' links; what a link of the player's leads to counts too.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    const struct timespec& m = st.st_mtim;
    if (base::WallTime(std::chrono::seconds(m.tv_sec)) > latest) {
      out.ahead.push_back(std::move(path));
      continue;
    }
    if (out.path.empty() || m.tv_sec > bestAt.tv_sec ||
        (m.tv_sec == bestAt.tv_sec && m.tv_nsec > bestAt.tv_nsec)) {
      out.path = std::move(path);
      bestAt = m;
    }
  }
  return out;
}

std::string newestCombatLog(const std::string& folder) {
  return findNewestCombatLog(folder, base::SystemClock().Now()).path;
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

}  // namespace detail

void detail::combatLog::readCombatLog() {
  detail::logTail& t = tail;
  t.behind = false;
  const std::string folder = detail::gameLogsFolder(app_.cfg.GameDir);
  if (folder.empty()) return;
  // Files are dated by the system's clock, so that is the clock their times are held to.
  detail::newestLog found = detail::findNewestCombatLog(folder, base::SystemClock().Now());
  for (const std::string& path : found.ahead)
    if (t.aheadWarned.insert(path).second)
      app_.log->Warn("combat log dated in the future; not followed", {{"file", path}});
  const std::string newest = std::move(found.path);
  if (newest.empty()) return;
  // A start first finishes the older logs an earlier run left unfinished (stopped or crashed
  // before it had read them to their end, or before their deaths and rows went up), oldest first.
  if (!t.backlogFound) {
    // A log renamed or copied since is known by its first bytes: its marks go with it first.
    for (const std::string& path : listFolder(folder, "WoWCombatLog-*.txt"))
      if (const detail::logFile f(path); f.ok()) fitMarks(path, f);
    for (std::string& path : unfinishedLogs(folder, newest)) t.backlog.push_back(std::move(path));
    t.backlogFound = true;
    if (!t.backlog.empty())
      app_.log->Info("combat log: finishing older logs first", {{"logs", t.backlog.size()}});
  }
  // Logs whose rows were held back are read again once the rows before them went.
  readAgainForHolds(folder);
  auto next = [&]() REQUIRES(detail::theEngine) -> const std::string& {
    return t.backlog.empty() ? newest : t.backlog.front();
  };
  if (t.file == newest && t.file != next()) {
    // An older log is read again first: the newest is read again from its start after it, so
    // what is left of its rows and deaths now comes again then.
    if (t.source) forgetLogRows(*t.source);
    t.file.clear();
  }
  if (!t.file.empty() && t.file != newest && t.backlog.empty()) {
    // The followed log renamed (players keep raid logs under their own names): the same file,
    // read on under its new name.
    struct stat gone{};
    const detail::logFile now(newest);
    if (::lstat(t.file.c_str(), &gone) != 0 && errno == ENOENT && now.ok() && t.seen.known &&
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

std::vector<std::string> detail::combatLog::unfinishedLogs(const std::string& folder,
                                                           const std::string& newest) {
  detail::logMarks marks;
  for (Account* acc : app_.allAccounts()) addLogMarks(marks, *acc, false);
  std::vector<std::string> out;
  for (const detail::unfinishedLog& u : detail::findUnfinished(folder, marks))
    if (u.path != newest) out.push_back(u.path);
  return out;
}

void detail::combatLog::addLogMarks(detail::logMarks& out, const Account& acc,
                                    bool unknownOpen) const {
  for (const auto& [name, mark] : acc.impl().st.CombatTally) {
    state::TallyMark m = mark;
    for (const auto& [me, spot] : mark.Apart) {
      auto id = app_.ids.find(me);
      const bool known = id != app_.ids.end() && id->second.acc;
      if (known ? id->second.acc != &acc : !unknownOpen) continue;
      if (std::pair(spot.Offset, spot.Flushed) < std::pair(m.Offset, m.Flushed)) {
        m.Offset = spot.Offset;
        m.Flushed = spot.Flushed;
      }
    }
    out[name].push_back(std::move(m));
  }
}

}  // namespace ostrel::desktop
