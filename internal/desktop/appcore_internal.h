// What every topic of the sync engine works over: the App's settings, log and clocks, its
// accounts, the one place API clients are made, the status snapshot, and the caches the saved
// files fill. App::Impl (desktop_internal.h) is an appCore with the topics' objects and the pass
// beside it; a topic's steps are given the appCore, never the whole App::Impl, so a topic's file
// includes this header, account_internal.h and its own topic's header, and nothing of the
// others'. The lock order (1. engineMu, 2. accountsMu, 2b. the coach's, 3. statusMu, 4. leaf
// locks) is set out in desktop_internal.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/folder.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/desktop/status/status.h"
#include "internal/protocol/api.h"
#include "internal/release/release.h"
#include "internal/sign/sign.h"
#include "internal/state/state.h"

namespace ostrel::desktop::detail {

// Which WoW account owns a logging character.
struct identity {
  Account* acc = nullptr;  // accounts live as long as the App
  std::string origin;      // the character's full name as record origins carry it
  std::string faction;     // "Horde" or "Alliance"
  std::string guid;
};

// The status book, guarded by statusMu as one field: the key information of the last
// RefreshAccounts by account name; the transient public-log failures in a row and when the first
// of them happened; whether the last check found the log's history changed and none succeeded
// since; and app.json's LastUpload as last known (set by Open and recordSync), so Status never
// waits for appMu.
struct statusBook {
  std::map<std::string, protocol::KeyInfoResponse> keyInfo;
  int logFails = 0;
  base::WallTime logFailSince{};
  bool logMismatch = false;
  base::WallTime lastUpload{};
};

// What the self-update offers (update.cpp), held by the App as one field guarded by its statusMu,
// together with the snapshot's LatestApp and UpdateReady: the release on offer (absent until a
// check answered), the verified installer waiting to run with the manifest it was checked
// against (empty path: none), the shell's hooks (absent until SetUpdater), and whether the MSI
// move was started in this run.
struct updateOffer {
  std::optional<release::Info> latest;
  std::string readyPath;
  release::Info readyInfo;
  std::optional<Updater> updater;
  bool movedToMSI = false;
};

struct appCore {
  Config cfg;
  // The game folder below which every read and write goes: cfg.Game, or cfg.GameDir opened at
  // each use when none is held.
  base::FolderArg game() const { return base::FolderArg(cfg.Game, cfg.GameDir); }
  // The folder rel below it (base::Folder::Sub: each name as Wine finds it, under the link rule).
  base::Result<base::Folder> gameSub(std::string_view rel) const { return game().Sub(rel); }
  // The game's Logs folder so found; none without a game folder or while it can't be opened.
  std::optional<base::Folder> gameLogs() const {
    if (!cfg.Game && cfg.GameDir.empty()) return std::nullopt;
    auto logs = gameSub("Logs");
    if (!logs) return std::nullopt;
    return std::move(*logs);
  }
  std::shared_ptr<base::Logger> log;
  std::string installID;  // fixed by Open

  // 1: held for a whole sync pass; guards the accounts' working fields, the shared caches and the
  // pass's parts (as theEngine: taken only through engineLock).
  base::Mutex engineMu;

  // 2: guards accounts; opening an account happens under it.
  base::Mutex accountsMu ACQUIRED_AFTER(theEngine) ACQUIRED_BEFORE(theCoach);
  // every account opened so far, by name
  std::map<std::string, AccountPtr> accounts GUARDED_BY(accountsMu);

  // 3: guards accountProblems, status, book and offer.
  base::Mutex statusMu ACQUIRED_AFTER(accountsMu, theCoach);
  // name -> why it could not be opened
  std::map<std::string, std::string, std::less<>> accountProblems GUARDED_BY(statusMu);
  // the status snapshot (each topic writes its own part of it)
  desktop::Status status GUARDED_BY(statusMu);
  statusBook book GUARDED_BY(statusMu);
  // The self-update's offer (update.cpp), with status.LatestApp and status.UpdateReady.
  updateOffer offer GUARDED_BY(statusMu);

  // leaf: the addon folders left alone in this run for a link of another user on their way
  base::Mutex leftAloneMu ACQUIRED_AFTER(theEngine);
  std::set<std::string> leftAloneFolders GUARDED_BY(leftAloneMu);

  // Guarded by engineMu: the caches that the saved files fill, shared with the catch-up; the
  // identities of this machine's characters (by Player GUID); the players whose full names the
  // catch-up asks for (GUID -> when noted).
  std::map<std::string, std::string> names GUARDED_BY(theEngine);
  std::map<std::string, std::string> classes GUARDED_BY(theEngine);
  std::map<std::string, std::string> sexes GUARDED_BY(theEngine);
  std::map<std::string, guildSeen> guilds GUARDED_BY(theEngine);
  std::map<std::string, identity, std::less<>> ids GUARDED_BY(theEngine);
  std::map<std::string, base::WallTime> unnamed GUARDED_BY(theEngine);

  // The transport of the API clients made from now on, one for them all (with the 30 s time-out),
  // so that every account's calls, pass after pass, reuse its connections to the server and the
  // CA certificates it has read. Tests set their own before the first pass.
  std::shared_ptr<const apiclient::HTTPClient> http = std::make_shared<apiclient::HTTPClient>();

  const base::Clock& wall() const { return *cfg.Wall; }
  // The App's current time.
  base::WallTime clock() const { return (cfg.Now ? cfg.Now : cfg.Wall)->Now(); }

  // A new API client for the server with the key (none: the unsigned release check) and the
  // version header (empty: none). The one place clients are made.
  std::shared_ptr<apiclient::Client> client(std::optional<sign::Key> key,
                                            std::string version) const;

  // The accounts (accounts.cpp): every account of the data folder, opened on first sight (those
  // that can't be opened are kept in accountProblems); one by name; its state file loaded.
  base::Result<std::vector<AccountPtr>> listAccounts();
  base::Result<AccountPtr> openAccount(const std::string& name, const std::string& savedFile);
  base::Result<state::State> loadAccountState(const std::string& path);
  // The tally marks the state's reads dropped (state::State::DroppedTally), each said in a Warn,
  // their logs marked as sent to their ends for the tally, the state saved (tally/identity.cpp).
  void settleDroppedMarks(const std::string& account, state::State& st);
  base::Result<AccountPtr> account(std::string_view name);
  // The accounts opened so far, in the order of their names.
  std::vector<Account*> allAccounts() REQUIRES(theEngine);

  // The account's state saved ("saving state" logged on failure) and its view published.
  void saveMarks(Account& acc) REQUIRES(theEngine);
  // Whether err (an addon write's) is the refusal of another user's link (base::ErrForeignLink);
  // the first time for the folder in this run, it is logged as a warning.
  bool leftAlone(const std::string& folder, const base::Error& err) EXCLUDES(leftAloneMu);
  // A notification when the shell gave a Notify; the server address followed by a path.
  void notify(std::string_view title, std::string_view body, std::string_view url);
  std::string serverURL(std::string_view path) const;
  // The first pass's progress for the page: the step (empty: the step stays) and the records
  // read and sent since the last call. Does nothing once a pass ended. Takes statusMu.
  void progress(std::string_view step, int64_t records = 0, int64_t sent = 0) EXCLUDES(statusMu);
};

}  // namespace ostrel::desktop::detail
