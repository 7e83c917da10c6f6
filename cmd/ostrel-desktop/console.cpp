/*
 * Carries out the console jobs by calling the application object and printing what it returns as
 * text. Once, Status and Restore work on the whole installation, while Login and Link act on one
 * account and first go through pick to settle its name. An empty name from pick ends both with
 * success before anything is asked of the application. A problem that stops a job is returned to
 * the caller as an error, while one that concerns a single account in Status becomes a printed
 * line.
 */
#include "cmd/ostrel-desktop/console.h"

#include <cstdio>

#include "cmd/ostrel-desktop/pick.h"
#include "cmd/ostrel-desktop/texts.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/desktop/desktop.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::cmd {

namespace {

std::string restoreText(const restore::Report& r) {
  return RestoreLines(r.Accounts, r.Characters, r.Files, r.Skipped);
}

}  // namespace

Printer StdoutPrinter() {
  return [](std::string_view s) {
    // The length is passed explicitly because a string_view needn't end in a null character.
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
}

base::Result<void> Console::Restore() {
  restore::UpdateResult r = app.RestoreOnce();
  if (r.Err()) return base::Fail(*r.Err());
  print(restoreText(r.Value().report));
  return {};
}

base::Result<void> Console::Once(const base::Context& ctx) {
  log.Info("starting", {{"version", std::string(kVersion)},
                        {"game", gameDir},
                        {"server", serverOf()},
                        {"install", app.InstallID()}});
  if (saved.KeepAddonData) {
    restore::UpdateResult r = app.RestoreOnce();
    // The restore addon's folder left alone (another user's link on its way, logged as a
    // warning): the pass goes on without it.
    if (r.Err() && !base::Is(*r.Err(), base::ErrForeignLink)) return base::Fail(*r.Err());
    // The error is tested again because an ErrForeignLink result gets past the return above
    // without a report, so Value() may be read only here.
    if (!r.Err()) print(restoreText(r.Value().report));
  }
  desktop::SyncResult pass = app.SyncOnce(ctx);
  if (pass.Err()) return base::Fail(*pass.Err());
  const desktop::Report& r = pass.Value();
  std::string out =
      PassLine(r.FilesRead, r.Sent, r.Accepted, r.Duplicates, r.Conflicts, r.Rejected);
  for (const std::string& name : r.NeedsLogin) out += WaitingForSignIn(name);
  print(out);
  if (hasChecker) {
    // A failed log check fails the whole job, although the sync pass is already done and its lines
    // are printed.
    OSTREL_ASSIGN_OR_RETURN(uint64_t entries, app.CheckLog(ctx));
    print(LogChecked(static_cast<int64_t>(entries)));
  }
  return {};
}

// Only a failure to list the accounts ends this with an error. An unreadable combat log, an unread
// saved file or a failed key question adds a line, and the remaining accounts are still shown.
base::Result<void> Console::Status(const base::Context& ctx) {
  OSTREL_ASSIGN_OR_RETURN(std::vector<desktop::AccountPtr> accounts, app.Accounts());
  std::string head = StatusHeader(app.InstallID(), static_cast<int64_t>(accounts.size())) +
                     StatusGameFolder(gameDir);
  if (desktop::UnreadableLog unread = app.CheckCombatLog(); !unread.File.empty())
    head += unread.Text() + "\n";
  print(head);
  for (const desktop::AccountPtr& a : accounts) {
    std::string out = StatusAccount(a->Name(), a->KeyID());
    if (auto read = a->CheckSavedFile(); !read) out += StatusSavedNotRead(read.error().Text());
    if (!a->KeyRegistered()) {
      print(out + std::string(kStatusNotRegistered));
      continue;
    }
    // Printed before KeyInfo is called, so the account's line is visible while the answer is
    // awaited.
    print(out);
    auto info = a->KeyInfo(ctx);
    if (!info) {
      print(StatusAskFailed(info.error().Text()));
      continue;
    }
    // Assigning, not appending, drops the account line that was already printed.
    out = info->User.empty() ? StatusNotSignedIn(a->Name()) : StatusSignedIn(info->User);
    if (info->Characters.empty()) out += kStatusNoCharacters;
    for (const auto& c : info->Characters) out += StatusCharacter(c.Name, c.Status);
    print(out);
  }
  return {};
}

// PickAccount makes the choice. This method supplies the two lookups it may call, both bound to
// this object, and prints whatever text it leaves in out.
base::Result<std::string> Console::pick(std::string_view name, std::string_view word) {
  PickSource src;
  src.accounts = [this]() -> base::Result<std::vector<std::string>> {
    OSTREL_ASSIGN_OR_RETURN(std::vector<desktop::AccountPtr> accounts, app.Accounts());
    std::vector<std::string> names;
    for (const desktop::AccountPtr& a : accounts) names.push_back(a->Name());
    return names;
  };
  src.characters = [this](const std::string& account) {
    // A failed read counts as no characters, unlike the account lookup above, which passes its
    // error on.
    auto chars = wowpath::Characters(game(), account);
    return chars ? *chars : std::vector<std::string>{};
  };
  std::string out;
  auto picked = PickAccount(name, word, src, out);
  // Printed before the result is looked at, so the text appears even when picked holds an error.
  if (!out.empty()) print(out);
  return picked;
}

base::Result<void> Console::Login(const base::Context& ctx, std::string_view name) {
  OSTREL_ASSIGN_OR_RETURN(std::string account, pick(name, "login"));
  if (account.empty()) return {};
  OSTREL_ASSIGN_OR_RETURN(protocol::AppLoginResponse login, app.StartLogin(ctx, account));
  // The address and code are printed before the browser is tried, so the user has them if it
  // doesn't open. That failure only adds a line, and the wait for approval starts anyway.
  print(LoginInstructions(account, login.URL, login.Code));
  if (!app.OpenBrowser(login.URL)) print(kOpenItYourself);
  print(kWaitingForApproval);
  OSTREL_ASSIGN_OR_RETURN(std::string user,
                          app.WaitLogin(ctx, account, login.ID, std::chrono::seconds(2)));
  print(Connected(user, account));
  return {};
}

base::Result<void> Console::Link(const base::Context& ctx, std::string_view name) {
  OSTREL_ASSIGN_OR_RETURN(std::string account, pick(name, "link"));
  if (account.empty()) return {};
  auto code = app.Link(ctx, account);
  if (!code) {
    // Only this error is replaced, by a text that names the account; others are returned
    // unchanged.
    if (base::Is(code.error(), apiclient::ErrSignInFirst))
      return base::Fail(base::Error(SignInFirst(account)));
    return base::Fail(code.error());
  }
  print(LinkInstructions(account, code->Code, code->ExpiresAt));
  print(kLinkAfter);
  return {};
}

}  // namespace ostrel::cmd
