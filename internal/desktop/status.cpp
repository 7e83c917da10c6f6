// The status snapshot's writers (detail::statusDesk's): the sync pass's counts, the public-log
// check's outcome as the user sees it, the restore addon's last build, the accounts' key
// information, and the walks of the character folders the snapshot shows; with the first pass's
// progress and an account's published copies of its problems. The snapshot itself is put
// together by App::Status (status_app.cpp).
#include <algorithm>
#include <utility>

#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/loop_internal.h"
#include "internal/desktop/status/status.h"
#include "internal/desktop/status_internal.h"
#include "internal/verify/verify.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {

namespace {
// Transient public-log failures are shown from this many in a row, once this long passed since
// the first of them.
constexpr int kLogFailsShown = 3;
constexpr std::chrono::seconds kLogFailShownAfter{600};
}  // namespace

void Account::Impl::publishStatus() {
  base::MutexLock l(viewMu);
  viewCatchupErr = catchupErr;
  viewSideRefused = sideRefused == faction ? sideRefused : std::string();
  viewSavedErr = savedErr;
}

void detail::statusDesk::recordSync(const std::optional<base::Error>& err, const Report& rep) {
  base::WallTime now = app_.wall().Now();
  {
    base::MutexLock l(app_.statusMu);
    app_.status.LastSync = now;
    app_.status.LastSyncErr = err ? err->Text() : std::string();
    if (rep.Sent > 0) {
      app_.status.LastSent = now;
      app_.book.lastUpload = now;
    }
    app_.status.Totals.Add(rep);
  }
  if (rep.Sent <= 0) return;
  // app.json is saved under its own mutex, after the status mutex is released: the save may
  // wait for another process's lock on the file, and Status must not wait with it.
  base::MutexLock a(appMu);
  appState.LastUpload = now;
  if (auto saved = appState.Save(); !saved)
    app_.log->Warn("saving app state", {{"err", saved.error()}});
}

void detail::statusDesk::recordLogCheck(uint64_t entries, const std::optional<base::Error>& err) {
  base::WallTime now = app_.clock();
  base::MutexLock l(app_.statusMu);
  desktop::Status& s = app_.status;
  if (!err) {
    s.LogChecked = now;
    s.LogEntries = entries;
    s.LogProblem.clear();
    s.LogProblemReported = false;
    app_.book.logFails = 0;
    app_.book.logMismatch = false;
    return;
  }
  if (base::Is(*err, ErrLogCheckFailed)) {
    // The log's history changed or it shrank: shown at once, and kept until a check succeeds.
    s.LogProblem = err->Text();
    app_.book.logMismatch = true;
    if (!s.LogProblemReported) s.LogProblemReported = MismatchReported(*err);
    return;
  }
  if (base::Is(*err, verify::ErrCheckpointUnsigned) || base::Is(*err, verify::ErrLogUnproven)) {
    if (app_.book.logFails == 0) app_.book.logFailSince = now;
    ++app_.book.logFails;
    if (app_.book.logFails >= kLogFailsShown &&
        now - app_.book.logFailSince >= kLogFailShownAfter && !app_.book.logMismatch)
      s.LogProblem = err->Text();
    return;
  }
  // The server unreachable, a fetch failure: never shown on its own, and a problem already shown
  // stays until a check succeeds.
  app_.book.logFails = 0;
}

void detail::appCore::progress(std::string_view step, int64_t records, int64_t sent) {
  base::MutexLock l(statusMu);
  if (status.LastSync != base::WallTime{}) return;
  if (!step.empty()) status.FirstPass.Step = std::string(step);
  status.FirstPass.Records += records;
  status.FirstPass.Sent += sent;
}

void detail::statusDesk::recordRestore(const restore::Report& rep) {
  base::WallTime now = app_.wall().Now();
  base::MutexLock l(app_.statusMu);
  app_.status.RestoreUpdated = now;
  app_.status.Restore = rep;
}

void detail::statusDesk::refreshAccounts(const base::Context& ctx) {
  auto listed = app_.listAccounts();
  if (!listed) return;
  std::map<std::string, protocol::KeyInfoResponse> got;
  for (const AccountPtr& acc : *listed) {
    if (ctx.Done()) return;  // a refresh cut short keeps the answers of the last whole one
    if (!acc->KeyRegistered()) continue;
    if (auto info = acc->impl().client->KeyInfo(ctx)) got[acc->Name()] = std::move(*info);
  }
  int64_t apps = 0;
  for (const auto& [name, info] : got) apps = std::max<int64_t>(apps, info.AppsRunning);
  base::MutexLock l(app_.statusMu);
  app_.book.keyInfo = std::move(got);
  app_.status.AppsRunning = apps;
}

std::vector<wowpath::Character> detail::statusDesk::charactersPlayed(
    const std::string& account, std::chrono::nanoseconds maxAge) {
  base::MonoTime now = std::chrono::steady_clock::now();
  {
    base::MutexLock l(playedMu);
    if (auto it = played.find(account); it != played.end() && now - it->second.at < maxAge)
      return it->second.chars;
  }
  // The walk of the account's character folders (a stat of every file below them) is the
  // slowest part of a snapshot; it runs with no lock held.
  std::vector<wowpath::Character> chars;
  if (auto got = wowpath::CharactersPlayed(app_.game(), account)) chars = std::move(*got);
  base::MutexLock l(playedMu);
  played[account] = playedWalk{chars, now};
  return chars;
}

void detail::statusDesk::renewPlayed() {
  auto listed = app_.listAccounts();
  if (!listed) return;
  for (const AccountPtr& acc : *listed) charactersPlayed(acc->Name(), detail::kPlayedFresh / 2);
}

}  // namespace ostrel::desktop
