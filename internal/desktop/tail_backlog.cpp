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

std::optional<int64_t> modifiedNs(const logFile& f) {
  struct stat st{};
  if (::fstat(f.fd(), &st) != 0) return std::nullopt;
  return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::vector<listedLog> listLogs(const base::Folder& logs) {
  std::vector<listedLog> out;
  for (const std::string& name : combatLogNames(logs)) {
    const logFile f(logs, name);
    const std::optional<int64_t> at = f.ok() ? modifiedNs(f) : std::nullopt;
    if (at) out.push_back({logs.PathOf(name), *at, logHead(f), f.size()});
  }
  return out;
}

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

}  // namespace detail

namespace {

// The file of the data folder where earlier versions kept since when (Unix nanoseconds) they read
// the player's combat logs: a log last written since then that no mark showed finished was read.
// Read only for a state of such a version, whose watermark it gives.
constexpr std::string_view kSinceFile = "combatlog-since";
// The marks such a version's state kept at most: one holding as many may have let the marks of
// older logs go, logs it had finished.
constexpr size_t kEarlierMarksKept = 16;

}  // namespace

detail::accountLogs detail::combatLog::logsOf(const Account& acc, bool unknownOpen) const {
  const state::State& st = acc.impl().st;
  const int64_t now = base::UnixNanos(app_.wall().Now());
  return {detail::heldWatermark(st.TallyWatermark.value_or(0), now), &st.CombatTally,
          [this, &acc, unknownOpen](std::string_view me) REQUIRES(detail::theEngine) {
            auto id = app_.ids.find(me);
            const bool known = id != app_.ids.end() && id->second.acc;
            return known ? id->second.acc == &acc : unknownOpen;
          }};
}

bool detail::combatLog::behindWatermark(const Account& acc, int64_t mtimeNs) const {
  const std::optional<int64_t>& w = acc.impl().st.TallyWatermark;
  return w && mtimeNs < detail::heldWatermark(*w, base::UnixNanos(app_.wall().Now()));
}

int64_t detail::combatLog::earlierSince(const Account& acc) const {
  std::optional<int64_t> since;
  if (!app_.cfg.DataDir.empty()) {
    const std::string path = base::JoinPath(app_.cfg.DataDir, std::string(kSinceFile));
    if (auto text = base::ReadFileNoFollow(path, 64); text) {
      std::string_view v = *text;
      while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
      if (std::optional<int64_t> at = base::ParseInt64(v); at && *at >= 0) since = *at;
    }
  }
  int64_t oldest = std::numeric_limits<int64_t>::max();  // the oldest mark's time, any account
  for (Account* a : app_.allAccounts())
    for (const auto& [name, m] : a->impl().st.CombatTally)
      if (m.At > 0) oldest = std::min(oldest, m.At);
  const int64_t maxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (!since) since = oldest <= maxSecs ? oldest * 1'000'000'000 : 0;
  const state::TallyMap& marks = acc.impl().st.CombatTally;
  if (marks.size() >= kEarlierMarksKept) {
    int64_t own = std::numeric_limits<int64_t>::max();
    for (const auto& [name, m] : marks) own = std::min(own, m.At);
    if (own > 0 && own <= maxSecs) since = std::max(*since, own * 1'000'000'000);
  }
  return detail::heldWatermark(*since, base::UnixNanos(app_.wall().Now()));
}

void detail::combatLog::settleWatermark(Account& acc, const std::vector<detail::listedLog>& listing,
                                        const detail::listedLog* newest) {
  state::State& st = acc.impl().st;
  if (st.TallyWatermark || !newest) return;
  // Under the account's upload lock, as every change of its marks, the other process's taken in:
  // it may have set the watermark already.
  auto turn = detail::markTurn(st);
  if (!turn) return;
  if (st.TallyWatermark) return;
  const int64_t nowUnix = base::UnixSeconds(app_.wall().Now());
  if (st.CombatTally.empty()) {
    // A first run for the account (a new data folder, or a state lost or emptied): the newest
    // log alone is read.
    st.TallyWatermark = newest->mtimeNs;
  } else {
    // A state of an earlier version: the logs it would have read are still read, the others not.
    const detail::earlierWatermark e =
        detail::watermarkOfEarlier(listing, earlierSince(acc), logsOf(acc, false));
    st.TallyWatermark = e.watermark;
    for (const detail::listedLog* l : e.unread) {
      state::TallyMark& m = st.CombatTally[l->name()] = detail::sentMark(l->head, l->size, nowUnix);
      m.Written = l->mtimeNs;
    }
  }
  if (auto saved = st.Save(); !saved)
    app_.log->Warn("combat log: saving how far the log was read",
                   {{"account", acc.impl().name}, {"err", saved.error()}});
}

void detail::combatLog::moveWatermarks(const std::vector<detail::listedLog>& listing,
                                       const std::string& newest) {
  const int64_t now = base::UnixNanos(app_.wall().Now());
  for (Account* acc : app_.allAccounts()) {
    state::State& st = acc->impl().st;
    if (!st.TallyWatermark) continue;
    // A mark is let go by giving it its log's time behind the watermark: the state then lets it
    // go in every copy that merges it. One whose log is gone and that knows a later time goes once
    // the watermark passes that.
    auto moves = [&]() REQUIRES(detail::theEngine) {
      detail::watermarkMove m = detail::moveWatermark(listing, newest, logsOf(*acc, false), now);
      std::erase_if(m.letGo, [&](const auto& g) REQUIRES(detail::theEngine) {
        return st.CombatTally.at(g.first).Written >= g.second;
      });
      return std::pair(m, m.watermark > *st.TallyWatermark || !m.letGo.empty());
    };
    if (!moves().second) continue;
    auto turn = detail::markTurn(st);
    if (!turn) continue;
    auto [move, any] = moves();
    if (!any) continue;
    if (move.watermark > *st.TallyWatermark) st.TallyWatermark = move.watermark;
    for (const auto& [name, written] : move.letGo) st.CombatTally.at(name).Written = written;
    if (auto saved = st.Save(); !saved)
      app_.log->Warn("combat log: saving how far the log was read",
                     {{"account", acc->impl().name}, {"err", saved.error()}});
  }
}

std::vector<std::string> detail::combatLog::unfinishedLogs(const base::Folder& logs,
                                                           const std::vector<Account*>& accounts,
                                                           bool unknownOpen) {
  std::vector<std::string> out;
  const std::vector<detail::listedLog> listing = detail::listLogs(logs);
  for (const detail::listedLog& l : listing)
    for (Account* acc : accounts)
      // An account that has not had its first run yet is done with every log but the newest.
      if (acc->impl().st.TallyWatermark &&
          !detail::logDone(logsOf(*acc, unknownOpen), l, listing)) {
        out.push_back(l.path);
        break;
      }
  return out;
}

detail::logChoice detail::combatLog::chooseCombatLogs(const base::Folder& logs) {
  const std::vector<detail::listedLog> listed = detail::listLogs(logs);
  // Files are dated by the system's clock, so that is the clock their times are held to.
  const int64_t latest =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (base::SystemClock().Now() + detail::kLogDatedAhead).time_since_epoch())
          .count();
  const detail::listedLog* newest = detail::newestOf(listed, latest);
  const std::vector<Account*> accounts = app_.allAccounts();
  for (Account* acc : accounts) settleWatermark(*acc, listed, newest);
  if (!tail.backlogFound || watermarksDue_) {
    // The watermarks moved over the logs finished since, the marks behind them or of logs gone
    // let go.
    moveWatermarks(listed, newest ? newest->path : "");
    watermarksDue_ = false;
  }
  std::vector<std::string> ahead;
  for (const detail::listedLog& l : listed)
    if (l.mtimeNs > latest) ahead.push_back(l.path);
  detail::logChoice choice = detail::chooseLogs(
      listed, latest, [&](const detail::listedLog& l) REQUIRES(detail::theEngine) {
        return std::all_of(accounts.begin(), accounts.end(),
                           [&](Account* acc) REQUIRES(detail::theEngine) {
                             return !acc->impl().st.TallyWatermark ||
                                    detail::logDone(logsOf(*acc, false), l, listed);
                           });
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

}  // namespace ostrel::desktop
