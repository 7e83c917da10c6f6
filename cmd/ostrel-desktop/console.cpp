#include "cmd/ostrel-desktop/console.h"

#include <cstdio>

#include "cmd/ostrel-desktop/texts.h"
#include "internal/base/log.h"
#include "internal/desktop/desktop.h"

namespace ostrel::cmd {

namespace {

std::string restoreText(const restore::Report& r) {
  return RestoreLines(r.Accounts, r.Characters, r.Files, r.Skipped);
}

}  // namespace

Printer StdoutPrinter() {
  return [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
}

base::Result<void> Console::Restore() {
  restore::UpdateResult r = app.RestoreOnce();
  if (r.err) return base::Fail(*r.err);
  print(restoreText(r.report));
  return {};
}

base::Result<void> Console::Once(const base::Context& ctx) {
  log.Info("starting", {{"version", std::string(kVersion)},
                        {"game", gameDir},
                        {"server", serverOf()},
                        {"install", app.InstallID()}});
  if (saved.KeepAddonData) OSTREL_RETURN_IF_ERROR(Restore());
  desktop::SyncResult pass = app.SyncOnce(ctx);
  if (pass.err) return base::Fail(*pass.err);
  const desktop::Report& r = pass.report;
  std::string out =
      PassLine(r.FilesRead, r.Sent, r.Accepted, r.Duplicates, r.Conflicts, r.Rejected);
  for (const std::string& name : r.NeedsLogin) out += WaitingForSignIn(name);
  print(out);
  if (hasChecker) {
    OSTREL_ASSIGN_OR_RETURN(uint64_t entries, app.CheckLog(ctx));
    print(LogChecked(static_cast<int64_t>(entries)));
  }
  return {};
}

base::Result<void> Console::Status(const base::Context& ctx) {
  OSTREL_ASSIGN_OR_RETURN(std::vector<desktop::AccountPtr> accounts, app.Accounts());
  print(StatusHeader(app.InstallID(), static_cast<int64_t>(accounts.size())));
  for (const desktop::AccountPtr& a : accounts) {
    std::string out = StatusAccount(a->Name(), a->KeyID());
    if (!a->KeyRegistered()) {
      print(out + std::string(kStatusNotRegistered));
      continue;
    }
    print(out);
    auto info = a->KeyInfo(ctx);
    if (!info) {
      print(StatusAskFailed(info.error().Text()));
      continue;
    }
    out = info->User.empty() ? StatusNotSignedIn(a->Name()) : StatusSignedIn(info->User);
    if (info->Characters.empty()) out += kStatusNoCharacters;
    for (const auto& c : info->Characters) out += StatusCharacter(c.Name, c.Status);
    print(out);
  }
  return {};
}

}  // namespace ostrel::cmd
