// The public log's handling: the check against the checkpoint trusted so far, kept in app.json,
// and the report to the server when the log's history changed or the log shrank.
#include <utility>

#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/status_internal.h"
#include "internal/verify/verify.h"

namespace ostrel::desktop {

const base::Error ErrLogCheckFailed = base::Error::Sentinel("public log check failed");

namespace {
// Carried by a mismatch error: whether the server was told.
struct logMismatch {
  bool reported = false;
};
}  // namespace

bool MismatchReported(const base::Error& err) {
  const logMismatch* m = base::As<logMismatch>(err);
  return m && m->reported;
}

base::Result<uint64_t> detail::statusDesk::checkLog(const base::Context& ctx) {
  const Config& cfg = app_.cfg;
  if (!cfg.Checker) return base::Failf("no public log key configured");
  if (!cfg.Log.Checkpoint || !cfg.Log.Tile) return base::Failf("no public log source configured");
  std::string trusted;
  {
    base::MutexLock l(appMu);
    trusted = appState.TrustedCheckpoint;
  }
  auto out = cfg.Checker->Check(ctx, trusted, cfg.Log);
  if (!out) {
    const base::Error& err = out.error();
    if (base::Is(err, verify::ErrLogHistoryChanged) || base::Is(err, verify::ErrLogShrank)) {
      // The trusted checkpoint stays: the log must keep proving it extends that one.
      bool reported = reportMismatch(ctx, err);
      return base::Fail(base::WrapText(err, ErrLogCheckFailed.Text() + ": " + err.Text())
                            .Matching(ErrLogCheckFailed)
                            .WithPayload(logMismatch{reported}));
    }
    return base::Fail(err);
  }
  base::MutexLock l(appMu);
  if (out->raw != appState.TrustedCheckpoint) {
    appState.TrustedCheckpoint = out->raw;
    if (auto saved = appState.Save(); !saved) return base::Fail(saved.error());
  }
  return out->checkpoint.size;
}

bool detail::statusDesk::reportMismatch(const base::Context& ctx, const base::Error& err) {
  std::string latest;  // empty when it can't be fetched
  if (auto c = app_.cfg.Log.Checkpoint(ctx)) latest = std::move(*c);
  AccountPtr by;
  {
    base::MutexLock l(app_.accountsMu);
    for (const auto& [name, acc] : app_.accounts)
      if (acc->KeyRegistered()) {
        by = acc;
        break;
      }
  }
  if (!by) return false;
  std::string trusted;
  {
    base::MutexLock l(appMu);
    trusted = appState.TrustedCheckpoint;
  }
  if (auto r = by->impl().client->ReportLedgerAlert(ctx, trusted, latest, err.Text()); !r) {
    app_.log->Warn("couldn't report the log problem", {{"err", r.error()}});
    return false;
  }
  return true;
}

}  // namespace ostrel::desktop
