// The sync engine: the one application object of the program (App), its WoW accounts, and the
// sync pass that reads each account's saved file and brings the server up to date. The values it
// reports (Report, Status and what they hold) are status/status.h's, included here.
//
//   desktop::Config cfg{...};                      // from the shell's flags and settings
//   auto app = desktop::Open(std::move(cfg));      // Result<std::unique_ptr<App>>
//   auto [report, err] = (*app)->SyncOnce(ctx);    // one pass; err joins the accounts' errors
//   auto entries = (*app)->CheckLog(ctx);          // Result<uint64_t>
//
// Lifetime: the shell makes one App with Open and keeps it for the whole run. Accounts are opened
// lazily, on first sight by Accounts, and live as long as the App (they are handed out as shared
// objects, so a caller may keep one across calls).
//
// Threads: every public call may be made from any thread. One sync pass runs at a time (a pass
// holds the engine mutex); Accounts, InstallID, GameDir and the Account accessors below never
// wait for a running pass. The lock order inside the package is
//   engine mutex -> accounts mutex -> status mutex -> leaf locks
// (desktop_internal.h names what each guards).
//
// Errors: Open and Accounts fail with the error of the file or folder they could not read; a
// sync pass returns its counts together with the joined errors of its accounts ("account NAME:
// ..."), leaving out the server's requests to slow down (apiclient::ErrSlowDown).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/folder.h"
#include "internal/base/log.h"
#include "internal/desktop/status/status.h"
#include "internal/protocol/api.h"
#include "internal/restore/restore.h"
#include "internal/verify/verify.h"

namespace ostrel::desktop {

// Matched by the error of a public-log check that found the log's history changed or the log
// shrunk ("public log check failed: <the checker's error>"); the checker's own sentinel
// (verify::ErrLogHistoryChanged or verify::ErrLogShrank) is found through it too.
extern const base::Error ErrLogCheckFailed;

// Whether the server was told of the mismatch that a public-log check error describes (false for
// any other error).
bool MismatchReported(const base::Error& err);

// What the shell hands to Open; the App keeps its own copy.
struct Config {
  // The game client folder in use; empty when none was found (no WoW accounts then).
  std::string GameDir;
  // GameDir held: opened once by the shell at start (base::Folder::OpenShared, the link rule from
  // the first folder on its way that others may write) and every read and write below it made
  // relative to it. Null: Open opens GameDir so; when that fails, each use opens it so again.
  std::shared_ptr<const base::Folder> Game;
  // The folder the user named (flag or setting) as given; shown when the game folder is missing.
  std::string GameTried;
  // The data folder (keys, state files).
  std::string DataDir;
  // The server address.
  std::string Server;
  // The program's version text, sent at key registration and with every account's call.
  std::string Version;
  // The public-log checker; null when the public log is not configured.
  std::shared_ptr<const verify::Checker> Checker;
  // Checks the server's answer signatures; null when the public log is not configured.
  std::shared_ptr<const apiclient::ServerVerifier> ServerKey;
  // Fetches the public log's checkpoint and tiles.
  verify::Source Log;
  // The process logger; null means the process default (standard error).
  std::shared_ptr<base::Logger> Logger;
  // Keep the restore addon up to date (the keepAddonData setting as read at start).
  bool Restore = false;
  // The run makes one sync pass only (the console's -once): a pass with duels waiting for
  // coaching then waits for the combat-log index's first build instead of leaving the duels to a
  // later pass.
  bool OnePass = false;
  // Settings re-read at every call (tidyCombatLogs and combatLogDays; shareCombatStats;
  // tournamentRules); each reads as off when the settings file can't be read. Null: off.
  std::function<std::pair<bool, int>()> CombatLogTidy;
  std::function<bool()> ShareCombatStats;
  std::function<bool()> TournamentRules;
  // Shows one system notification (title, body, web address opened on click).
  std::function<void(std::string_view, std::string_view, std::string_view)> Notify;

  // The App's own time source (the addon-seed stamp and the times the pipeline works with); null
  // means the wall clock below. Must outlive the App.
  const base::Clock* Now = nullptr;
  // The wall clock (the account code's expiry, the name of a set-aside state file). Tests
  // replace it. Must outlive the App.
  const base::Clock* Wall = &base::SystemClock();

  // The release-signing public key (32 bytes in padded standard base64) that downloaded
  // installers must be signed with; empty: the built-in release::kPublicKey. Only tests set it:
  // the shell never fills it from a flag, a setting or the environment.
  std::string ReleaseKey;
};

// The shell's hooks for self-update, handed to the App once with SetUpdater (tray mode). A null
// Auto reads as off, a null GameRunning as "not running", a null MoveToMSI as absent.
struct Updater {
  // The automatic-update setting.
  std::function<bool()> Auto;
  // Whether any process runs from the game folder.
  std::function<bool()> GameRunning;
  // Starts the installer at the path, detached; once it started, the shell ends the tray run.
  std::function<base::Result<void>(const std::string&)> Install;
  // Whether this copy was installed by the older EXE installer.
  std::function<bool()> MoveToMSI;
};

// What SyncOnce returns: the pass's counts (Value) and, when anything the pass reports failed,
// one error joining those failures (Err; one per line, each findable with base::Is).
using SyncResult = base::Partial<Report>;

class App;

// One WoW account that holds the main addon's saved file. Made by App::Accounts on first sight.
class Account {
 public:
  struct Impl;  // the package's own (account_internal.h)

  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // The WoW account's folder name.
  const std::string& Name() const;
  // The path of its OstrelHollowmere.lua, as the latest listing gave it.
  std::string SavedFile() const;
  // The ID of the account's signing key (32 lower-case hex digits).
  const std::string& KeyID() const;

  // As of the last change the engine made (never waits for a running pass):
  // whether the key is registered with the server,
  bool KeyRegistered() const;
  // whether the account waits for sign-in,
  bool NeedsLogin() const;
  // and how many marks its state holds (records, duels and every other kind).
  size_t SentCount() const;

  // Reads its saved file now, as a pass reads it: the reader's error when the file can't be read;
  // none when it reads, or when there is no file (an addon that has not saved anything yet).
  base::Result<void> CheckSavedFile() const;

  // The server's information about the account's key (GET /v1/keys/me), asked now.
  base::Result<protocol::KeyInfoResponse> KeyInfo(const base::Context& ctx) const;

  // The package's own view of the account; other packages have no definition of Impl.
  Impl& impl() const { return *impl_; }
  // Made by App::Accounts only.
  explicit Account(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

using AccountPtr = std::shared_ptr<Account>;

class App {
 public:
  struct Impl;  // the package's own (desktop_internal.h)

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The WoW accounts that hold the main addon's saved file, in the game folder's order, each
  // opened on first sight; an account that can't be opened is left out and logged once per new
  // problem ("skipping a WoW account"). Empty with no game folder. Fails only when the game
  // folder's accounts can't be listed.
  base::Result<std::vector<AccountPtr>> Accounts();

  // One sync pass over every account: key registration, the saved file read when it changed,
  // its records uploaded in signed batches of at most 500 and marked in the account's state,
  // its duels uploaded, the account code refreshed. The counts and the joined errors.
  SyncResult SyncOnce(const base::Context& ctx);

  // Checks the public log against the checkpoint trusted so far and returns the log's number of
  // entries. "no public log key configured" without a checker; an error matching
  // ErrLogCheckFailed when the log's history changed or it shrank (the server is then told
  // through one registered account; see MismatchReported).
  base::Result<uint64_t> CheckLog(const base::Context& ctx);

  // One pass of the restore addon's builder; with no game folder: nothing changed, an empty
  // report and no error.
  restore::UpdateResult RestoreOnce();

  // The install's ID (32 lower-case hex digits), made once per data folder.
  const std::string& InstallID() const;
  // The game client folder of the config (empty when none).
  const std::string& GameDir() const;
  // The logger the App writes to.
  const base::Logger& Logger() const;

  // A one-off link code for the named account, after running its step of the sync pass (key,
  // account code, saved file, uploads). apiclient::ErrSignInFirst when the account waits for
  // sign-in; the step's own error unchanged.
  base::Result<protocol::LinkCodeResponse> Link(const base::Context& ctx, std::string_view name);
  // Registers the account's key when needed ("registering key: ...") and opens a sign-in on the
  // server, labelled with the account's name: its ID, the address to approve it at, its expiry
  // and code.
  base::Result<protocol::AppLoginResponse> StartLogin(const base::Context& ctx,
                                                      std::string_view name);
  // Asks about the sign-in at once and then every `every` until it is approved (the account
  // stops waiting for sign-in and its saved file is read again at the next pass; the signed-in
  // user's name is returned), it expired ("the sign-in link expired; start again"), the question
  // fails, or the context ends (its error). Does not hold up sync passes while it waits.
  base::Result<std::string> WaitLogin(const base::Context& ctx, std::string_view name,
                                      std::string_view id, std::chrono::nanoseconds every);
  // Opens an http or https address in the user's browser ("not a web address" otherwise).
  base::Result<void> OpenBrowser(std::string_view url);

  // Self-update. SetUpdater stores a copy of the hooks (call it once, before the main loop);
  // without them UpdateOnce does nothing. CheckForUpdate asks the server which release is current
  // (a failure is logged and changes nothing). UpdateOnce downloads a newer installer into the
  // data folder's updates/, verifies it against the signed release manifest and its SHA-256, and
  // installs it when automatic updates are on and the game is not running. InstallUpdateNow
  // checks the downloaded installer again and hands it to the Install hook ("no update
  // downloaded yet" when none is ready). None holds a lock across the server call, the download
  // or a hook.
  void SetUpdater(Updater hooks);
  void CheckForUpdate(const base::Context& ctx);
  void UpdateOnce(const base::Context& ctx);
  base::Result<void> InstallUpdateNow();

  // The main loop of tray mode, on a task of its own, until the context ends: the restore loop
  // beside it (when keeping addon data is on and a game folder is known), one public-log check
  // at start and every logEvery (and 30 s after a pass that sent records, never later than the
  // interval would), the housekeeping at start and every 5 minutes (the accounts' key
  // information, the update check and download, the tidying of old combat logs), and a sync pass
  // after each of those and every syncEvery. On the context's end it marks the link addon
  // stopped, waits for its own tasks and returns (the shell passes 2 s and 10 min).
  void Run(const base::Context& ctx, std::chrono::nanoseconds syncEvery,
           std::chrono::nanoseconds logEvery);
  // Asks the server for the key information of every account whose key is registered and keeps
  // the answers for Status (an account whose call failed has none until the next refresh).
  void RefreshAccounts(const base::Context& ctx);
  // The status snapshot, by value. Lists the accounts (opening new ones) and reads their
  // character folders first; never waits for a running sync pass, a server call or another
  // process's file lock.
  struct Status Status();
  // The head of the game folder's newest combat log read as the tail reads it (the status
  // command follows no log): what is wrong when its lines don't read; File empty when they do,
  // or when there is no game folder or log, or it can't be read.
  UnreadableLog CheckCombatLog() const;

  // Sends a report about one coaching finding shown on a duel card: the finding at that index of
  // the card of that duel, which must still carry that rule (else ErrTipGone, status/status.h),
  // goes to the server with the user's text as a tip report. apiclient::ErrSignInFirst when the
  // duel's account waits for sign-in; the server's refusal as "the server refused it: <reason>".
  base::Result<void> ReportTip(const base::Context& ctx, std::string_view duelID, int64_t finding,
                               std::string_view rule, std::string_view text);

  // The package's own view of the App; other packages have no definition of Impl.
  Impl& impl() const { return *impl_; }
  // Made by Open only.
  explicit App(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The file in the data folder where the restore addon's last build is kept between processes.
inline constexpr std::string_view kRestoreCacheFile = "restore.cache";

// Opens the application object: loads app.json in the data folder (a corrupt one is an error and
// is left as it is), making the install ID on the first start. Opens no WoW account.
base::Result<std::unique_ptr<App>> Open(Config cfg);

}  // namespace ostrel::desktop
