// The public log's handling: the check against the checkpoint trusted so far, kept in app.json,
// and the report to the server when the log's history changed or the log shrank.
#include <utility>

#include "internal/desktop/desktop_internal.h"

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

base::Result<uint64_t> App::CheckLog(const base::Context& ctx) {
  Impl& s = *impl_;
  if (!s.cfg.Checker) return base::Failf("no public log key configured");
  if (!s.cfg.Log.Checkpoint || !s.cfg.Log.Tile)
    return base::Failf("no public log source configured");
  std::string trusted;
  {
    base::MutexLock l(s.appMu);
    trusted = s.app.TrustedCheckpoint;
  }
  auto out = s.cfg.Checker->Check(ctx, trusted, s.cfg.Log);
  if (!out) {
    const base::Error& err = out.error();
    if (base::Is(err, verify::ErrLogHistoryChanged) || base::Is(err, verify::ErrLogShrank)) {
      // The trusted checkpoint stays: the log must keep proving it extends that one.
      bool reported = s.reportMismatch(ctx, err);
      return base::Fail(base::WrapText(err, ErrLogCheckFailed.Text() + ": " + err.Text())
                            .Matching(ErrLogCheckFailed)
                            .WithPayload(logMismatch{reported}));
    }
    return base::Fail(err);
  }
  base::MutexLock l(s.appMu);
  if (out->raw != s.app.TrustedCheckpoint) {
    s.app.TrustedCheckpoint = out->raw;
    if (auto saved = s.app.Save(); !saved) return base::Fail(saved.error());
  }
  return out->checkpoint.size;
}

bool App::Impl::reportMismatch(const base::Context& ctx, const base::Error& err) {
  std::string latest;  // empty when it can't be fetched
  if (auto c = cfg.Log.Checkpoint(ctx)) latest = std::move(*c);
  AccountPtr by;
  {
    base::MutexLock l(accountsMu);
    for (const auto& [name, acc] : accounts)
      if (acc->KeyRegistered()) {
        by = acc;
        break;
      }
  }
  if (!by) return false;
  std::string trusted;
  {
    base::MutexLock l(appMu);
    trusted = app.TrustedCheckpoint;
  }
  if (auto r = by->impl().client->ReportLedgerAlert(ctx, trusted, latest, err.Text()); !r) {
    log->Warn("couldn't report the log problem", {{"err", r.error()}});
    return false;
  }
  return true;
}

}  // namespace ostrel::desktop
