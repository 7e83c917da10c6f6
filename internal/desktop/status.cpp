// The status snapshot and its writers: the sync pass's counts, the public-log check's outcome as
// the user sees it, the restore addon's last build, the accounts' key information, and the
// snapshot itself, gathered outside the status mutex and put together under it.
#include <algorithm>
#include <utility>

#include "internal/desktop/desktop_internal.h"
#include "internal/desktop/loop_internal.h"
#include "internal/desktop/status/status.h"
#include "internal/verify/verify.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {

namespace {
// A character counts as recent while at most this long passed since it was played.
constexpr std::chrono::seconds kRecentPlay{7 * 24 * 3600};
// Transient public-log failures are shown from this many in a row, once this long passed since
// the first of them.
constexpr int kLogFailsShown = 3;
constexpr std::chrono::seconds kLogFailShownAfter{600};
}  // namespace

void Account::Impl::publishStatus() {
  base::MutexLock l(viewMu);
  viewCatchupErr = catchup.err;
  viewSideRefused = catchup.sideRefused == faction ? catchup.sideRefused : std::string();
  viewSavedErr = savedErr;
}

void App::Impl::recordSync(const std::optional<base::Error>& err, const Report& rep) {
  base::WallTime now = wall().Now();
  {
    base::MutexLock l(statusMu);
    status.LastSync = now;
    status.LastSyncErr = err ? err->Text() : std::string();
    if (rep.Sent > 0) {
      status.LastSent = now;
      book.lastUpload = now;
    }
    status.Totals.Add(rep);
  }
  if (rep.Sent <= 0) return;
  // app.json is saved under its own mutex, after the status mutex is released: the save may
  // wait for another process's lock on the file, and Status must not wait with it.
  base::MutexLock a(appMu);
  app.LastUpload = now;
  if (auto saved = app.Save(); !saved) log->Warn("saving app state", {{"err", saved.error()}});
}

void App::Impl::recordLogCheck(uint64_t entries, const std::optional<base::Error>& err) {
  base::WallTime now = clock();
  base::MutexLock l(statusMu);
  desktop::Status& s = status;
  if (!err) {
    s.LogChecked = now;
    s.LogEntries = entries;
    s.LogProblem.clear();
    s.LogProblemReported = false;
    book.logFails = 0;
    book.logMismatch = false;
    return;
  }
  if (base::Is(*err, ErrLogCheckFailed)) {
    // The log's history changed or it shrank: shown at once, and kept until a check succeeds.
    s.LogProblem = err->Text();
    book.logMismatch = true;
    if (!s.LogProblemReported) s.LogProblemReported = MismatchReported(*err);
    return;
  }
  if (base::Is(*err, verify::ErrCheckpointUnsigned) || base::Is(*err, verify::ErrLogUnproven)) {
    if (book.logFails == 0) book.logFailSince = now;
    ++book.logFails;
    if (book.logFails >= kLogFailsShown && now - book.logFailSince >= kLogFailShownAfter &&
        !book.logMismatch)
      s.LogProblem = err->Text();
    return;
  }
  // The server unreachable, a fetch failure: never shown on its own, and a problem already shown
  // stays until a check succeeds.
  book.logFails = 0;
}

void detail::appCore::progress(std::string_view step, int64_t records, int64_t sent) {
  base::MutexLock l(statusMu);
  if (status.LastSync != base::WallTime{}) return;
  if (!step.empty()) status.FirstPass.Step = std::string(step);
  status.FirstPass.Records += records;
  status.FirstPass.Sent += sent;
}

void App::Impl::recordRestore(const restore::Report& rep) {
  base::WallTime now = wall().Now();
  base::MutexLock l(statusMu);
  status.RestoreUpdated = now;
  status.Restore = rep;
}

void App::Impl::refreshAccounts(const base::Context& ctx) {
  auto listed = listAccounts();
  if (!listed) return;
  std::map<std::string, protocol::KeyInfoResponse> got;
  for (const AccountPtr& acc : *listed) {
    if (ctx.Done()) return;  // a refresh cut short keeps the answers of the last whole one
    if (!acc->KeyRegistered()) continue;
    if (auto info = acc->impl().client->KeyInfo(ctx)) got[acc->Name()] = std::move(*info);
  }
  int64_t apps = 0;
  for (const auto& [name, info] : got) apps = std::max<int64_t>(apps, info.AppsRunning);
  base::MutexLock l(statusMu);
  book.keyInfo = std::move(got);
  status.AppsRunning = apps;
}

void App::RefreshAccounts(const base::Context& ctx) { impl_->refreshAccounts(ctx); }

std::vector<wowpath::Character> App::Impl::charactersPlayed(const std::string& account,
                                                            std::chrono::nanoseconds maxAge) {
  base::MonoTime now = std::chrono::steady_clock::now();
  {
    base::MutexLock l(playedMu);
    if (auto it = played.find(account); it != played.end() && now - it->second.at < maxAge)
      return it->second.chars;
  }
  // The walk of the account's character folders (a stat of every file below them) is the
  // slowest part of a snapshot; it runs with no lock held.
  std::vector<wowpath::Character> chars;
  if (auto got = wowpath::CharactersPlayed(cfg.GameDir, account)) chars = std::move(*got);
  base::MutexLock l(playedMu);
  played[account] = playedWalk{chars, now};
  return chars;
}

void App::Impl::renewPlayed() {
  auto listed = listAccounts();
  if (!listed) return;
  for (const AccountPtr& acc : *listed) charactersPlayed(acc->Name(), detail::kPlayedFresh / 2);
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
  s.recordLogCheck(r ? *r : 0, err);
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
      g.played = s.charactersPlayed(g.name, detail::kPlayedFresh);
      accounts.push_back(std::move(g));
    }
  }
  s.dropGoneUpdate();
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

}  // namespace ostrel::desktop
