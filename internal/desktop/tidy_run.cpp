// When and over what the tidying of old combat logs runs: the setting, the logs the tail has
// still to read (gathered under engineMu), and the tidying (tidy.cpp) started on its background
// task beside the sync passes.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/folder.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/combatlog_internal.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/tail_internal.h"
#include "internal/desktop/tidy_internal.h"

namespace ostrel::desktop {

void detail::combatLog::tidyCombatLogsIfOn(const base::Context& ctx) {
  if (!app_.cfg.CombatLogTidy || app_.cfg.GameDir.empty()) return;
  auto [on, days] = app_.cfg.CombatLogTidy();
  if (!on) return;
  // The Logs folder below the game folder held, found as Wine finds it under the link rule; every
  // log is zipped, renamed and removed relative to it.
  auto held = app_.gameSub("Logs");
  if (!held) {
    if (!base::Is(held.error(), base::ErrNotExist))
      app_.log->Warn("tidying combat logs", {{"err", held.error()}});
    return;
  }
  auto logs = std::make_shared<const base::Folder>(std::move(*held));
  if (days < 1) days = 1;
  base::WallTime now = app_.wall().Now();
  std::string newest = detail::newestCombatLog(*logs);
  // What the tail has still to read: the log it follows, the older ones a start found unfinished,
  // and the logs some account is not done with (tally/rule.h), left unfinished by an earlier run
  // or written while no program ran.
  std::vector<std::string> reading;
  {
    detail::engineLock engine(app_.engineMu);
    // Every account of the data folder, opened if no pass has yet: a log only an account not
    // opened yet is not done with must stay too.
    auto listed = app_.listAccounts();
    if (!listed) {
      app_.log->Warn("tidying combat logs", {{"err", listed.error()}});
      return;
    }
    if (!tail.file.empty()) reading.push_back(tail.file);
    reading.insert(reading.end(), tail.backlog.begin(), tail.backlog.end());
    // And the logs with gaps, which are read again for them.
    for (const detail::tallyGap& g : tail.gaps) reading.push_back(logs->PathOf(g.src->file));
    // Before the tail's first read the saved files' identities may not be read yet: a character
    // kept apart may be one of the account's, whose rows are still to go.
    std::vector<Account*> accounts;
    for (const AccountPtr& acc : *listed) accounts.push_back(acc.get());
    for (std::string& path : unfinishedLogs(*logs, accounts, !tail.backlogFound))
      reading.push_back(std::move(path));
  }
  // A multi-gigabyte log takes a while: the sync passes go on meanwhile. One tidying at a time;
  // the task works only on files and its own copies.
  tidyTask.start(ctx, [logs, days, now, newest, reading = std::move(reading),
                       log = app_.log](const base::Context& c) {
    detail::tidyResult r = detail::tidyCombatLogs(c, *logs, days, now, newest, reading);
    if (r.Err()) log->Warn("tidying combat logs", {{"err", *r.Err()}});
    const detail::tidyCounts& n = r.Value();
    if (n.zipped > 0 || n.deleted > 0)
      log->Info("tidied combat logs", {{"zipped", n.zipped}, {"deleted", n.deleted}});
  });
}

}  // namespace ostrel::desktop
