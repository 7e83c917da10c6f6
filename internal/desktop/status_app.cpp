// The App's public calls of the status, the public log and the self-update, each a call into
// App::Impl's statusDesk or updates (status.cpp, publiclog.cpp, update.cpp), with the main loop's
// public-log step; and the status snapshot, gathered outside the status mutex and put together
// under it. These are the topic's only code that sees the whole App::Impl.
#include <algorithm>
#include <utility>

#include "internal/base/file.h"
#include "internal/desktop/desktop_internal.h"
#include "internal/desktop/logfolder_internal.h"
#include "internal/desktop/logs/dating.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/desktop/loop_internal.h"
#include "internal/desktop/status/status.h"
#include "internal/desktop/status_internal.h"
#include "internal/desktop/update_internal.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {

namespace {
// A character counts as recent while at most this long passed since it was played.
constexpr std::chrono::seconds kRecentPlay{7 * 24 * 3600};
// How much of the newest combat log the status command reads to tell whether its lines read.
constexpr size_t kCombatLogHead = 1 << 20;
}  // namespace

void App::RefreshAccounts(const base::Context& ctx) { impl_->statusDesk.refreshAccounts(ctx); }

UnreadableLog App::CheckCombatLog() const {
  if (impl_->cfg.GameDir.empty()) return {};
  // The game's Logs folder held below the game folder, in whatever case it has on disk, its
  // newest log found and its head read there under the link rule.
  auto held = impl_->gameLogs();
  if (!held) return {};
  const std::string newest = detail::newestCombatLog(*held);
  if (newest.empty()) return {};
  base::Result<detail::lineDating> head =
      detail::dateHead(*held, newest.substr(newest.rfind('/') + 1), kCombatLogHead);
  if (!head || !head->mostlyUndated()) return {};
  UnreadableLog problem = head->problem(newest.substr(newest.rfind('/') + 1));
  // A log longer than its head was counted only in part.
  const detail::logFile f(*held, newest.substr(newest.rfind('/') + 1));
  problem.Head = !f.ok() || f.size() > int64_t(kCombatLogHead);
  return problem;
}
base::Result<uint64_t> App::CheckLog(const base::Context& ctx) {
  return impl_->statusDesk.checkLog(ctx);
}

namespace detail {

void checkAndLog(App& app, const base::Context& ctx) {
  App::Impl& s = app.impl();
  if (!s.cfg.Checker) return;
  auto r = app.CheckLog(ctx);
  std::optional<base::Error> err;
  if (!r) err = r.error();
  // A check cut short by the stop says nothing about the log.
  if (err && ctx.Done()) return;
  s.statusDesk.recordLogCheck(r ? *r : 0, err);
  if (!err) {
    s.log->Info("log checked", {{"entries", *r}});
  } else if (base::Is(*err, ErrLogCheckFailed)) {
    s.log->Error("THE PUBLIC LOG FAILED ITS CHECK", {{"err", *err}});
  } else {
    s.log->Warn("log check failed; will retry", {{"err", *err}});
  }
}

}  // namespace detail

Status App::Status() {
  Impl& s = *impl_;
  // Everything slow is gathered before the status mutex is taken: the account listing (which
  // opens new accounts and takes the status mutex itself), the walk of each account's character
  // folders, and the check that a downloaded installer is still there.
  struct gathered {
    std::string name;
    bool needsLogin = false;
    bool keyRegistered = false;
    int64_t sent = 0;
    std::string catchupErr;
    std::string sideRefused;
    std::string savedErr;
    std::vector<wowpath::Character> played;
  };
  std::vector<gathered> accounts;
  if (auto listed = s.listAccounts()) {
    accounts.reserve(listed->size());
    for (const AccountPtr& acc : *listed) {
      gathered g;
      g.name = acc->Name();
      {
        Account::Impl& a = acc->impl();
        base::MutexLock v(a.viewMu);
        g.needsLogin = a.viewNeedsLogin;
        g.keyRegistered = a.viewKeyRegistered;
        g.sent = static_cast<int64_t>(a.viewSent);
        g.catchupErr = a.viewCatchupErr;
        g.sideRefused = a.viewSideRefused;
        g.savedErr = a.viewSavedErr;
      }
      g.played = s.statusDesk.charactersPlayed(g.name, detail::kPlayedFresh);
      accounts.push_back(std::move(g));
    }
  }
  s.updates.dropGoneUpdate();
  base::WallTime now = s.wall().Now();

  base::MutexLock l(s.statusMu);
  desktop::Status out = s.status;
  out.Version = s.cfg.Version;
  out.InstallID = s.installID;
  out.RestoreOn = s.cfg.Restore;
  out.GameMissing = s.cfg.GameDir.empty();
  out.GameTried = s.cfg.GameTried;
  out.GameDir = s.cfg.GameDir;
  if (out.LastSent == base::WallTime{}) out.LastSent = s.book.lastUpload;
  out.LogCheckOff = !s.cfg.Checker;
  out.Accounts.clear();
  out.Accounts.reserve(accounts.size());
  for (gathered& g : accounts) {
    AccountStatus as;
    as.Name = std::move(g.name);
    as.NeedsLogin = g.needsLogin;
    as.Sent = g.sent;
    as.CatchupProblem = std::move(g.catchupErr);
    as.SideRefused = std::move(g.sideRefused);
    as.SavedProblem = std::move(g.savedErr);
    for (wowpath::Character& c : g.played)
      (now - c.LastPlayed > kRecentPlay ? as.Older : as.Recent).push_back(std::move(c));
    if (auto it = s.book.keyInfo.find(as.Name); it != s.book.keyInfo.end()) {
      as.SignedInAs = it->second.User;
      as.Linked = it->second.Characters;
      // Known to the server with no user: the account must sign in, although no upload was
      // refused for it yet.
      if (as.SignedInAs.empty() && g.keyRegistered) as.NeedsLogin = true;
    }
    out.Accounts.push_back(std::move(as));
  }
  out.AccountProblems.clear();
  for (const auto& [name, text] : s.accountProblems)
    out.AccountProblems.push_back(name + ": " + text);
  std::sort(out.Accounts.begin(), out.Accounts.end(),
            [](const AccountStatus& a, const AccountStatus& b) { return a.Name < b.Name; });
  return out;
}

void App::SetUpdater(Updater hooks) { impl_->updates.setUpdater(std::move(hooks)); }
void App::CheckForUpdate(const base::Context& ctx) { impl_->updates.checkForUpdate(ctx); }
void App::UpdateOnce(const base::Context& ctx) { impl_->updates.updateOnce(ctx); }
base::Result<void> App::InstallUpdateNow() { return impl_->updates.installUpdateNow(); }

}  // namespace ostrel::desktop
