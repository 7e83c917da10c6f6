// The status snapshot: how the install, the WoW accounts, the combat log, the coached duels and
// the public-log check stand, as the tray and the local page show it. Plain data copied by value
// out of the App under its status mutex (App::Status); no field refers back into the App.
//
// A header-only piece of the desktop package that depends on none of the engine's code (only on
// the data types of the packages below it), so the page and the tray read these values without
// linking the engine; desktop.h includes it, so the programs see the same names. Besides the
// data types it holds two small pure pieces: Status::Update (whether the version on offer is
// newer than the running one, by release::UpdateAvailable) and ErrTipGone (the sentinel a tip
// report for a finding no longer shown fails with). Times are wall-clock times;
// base::WallTime{} is "never" (the page shows "not yet").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/quote.h"
#include "internal/coach/coach.h"
#include "internal/linkaddon/duelreport.h"
#include "internal/protocol/api.h"
#include "internal/release/semver.h"
#include "internal/restore/restore.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {

// What ReportTip returns when the duel card, the finding's index or its rule no longer match what
// the page showed. One object for the whole program (an inline variable), so base::Is finds it
// whichever package made the error.
inline const base::Error ErrTipGone =
    base::Error::Sentinel("that tip isn't shown any more; refresh the page");

// The counts of one sync pass.
struct Report {
  // Names of the WoW accounts that wait for sign-in after their step, in account order.
  std::vector<std::string> NeedsLogin;
  // Saved files read without error.
  int64_t FilesRead = 0;
  // Records uploaded in batches that the server answered and whose marks were saved.
  int64_t Sent = 0;
  // Sums of the server's counts.
  int64_t Accepted = 0;
  int64_t Duplicates = 0;
  int64_t Conflicts = 0;
  // Records the server rejected.
  int64_t Rejected = 0;

  // Adds the six counts of another report (not its NeedsLogin).
  void Add(const Report& o) {
    FilesRead += o.FilesRead;
    Sent += o.Sent;
    Accepted += o.Accepted;
    Duplicates += o.Duplicates;
    Conflicts += o.Conflicts;
    Rejected += o.Rejected;
  }
  friend bool operator==(const Report&, const Report&) = default;
};

// One WoW account as the page shows it.
struct AccountStatus {
  std::string Name;                         // the WoW account's folder name
  std::vector<wowpath::Character> Recent;   // played at most 7 days ago, newest first
  std::vector<wowpath::Character> Older;    // played longer ago, newest first
  std::string SignedInAs;                   // the service user of the account's key; empty: none
  std::vector<protocol::Character> Linked;  // characters the server links to the account
  bool NeedsLogin = false;                  // waits for sign-in
  int64_t Sent = 0;                         // marks in the account's state (every kind)
  std::string CatchupProblem;               // the last catch-up's error text; empty: none
  std::string SideRefused;                  // the side the server refused; empty: none
  std::string SavedProblem;  // why the saved file could not be read; empty: it was, or is missing
  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

// A combat log whose lines don't read: a read of it took lines none of which had a time stamp in
// a form the app knows, or most of its lines so far had none.
struct UnreadableLog {
  std::string File;        // the log's base name; empty: no such log
  int64_t Lines = 0;       // lines read of it
  int64_t Unreadable = 0;  // of those, the lines whose time stamp did not read
  std::string First;       // the first such line's stamp text, cut short
  bool Head = false;       // only the log's first bytes were read (the status command's check)
  friend bool operator==(const UnreadableLog&, const UnreadableLog&) = default;

  // What the page and the status command say of it: of a log read only in part, how many of the
  // lines read.
  std::string Text() const {
    const std::string lines = std::to_string(Lines), unreadable = std::to_string(Unreadable);
    std::string which = unreadable + " of its " + lines + " lines";
    if (Head && Unreadable == Lines) {
      which = "the first " + lines + " lines of it";
    } else if (Head) {
      which = unreadable + " of its first " + lines + " lines";
    }
    return "Couldn't read the combat log " + File + ": " + which +
           " have no time stamp the app can read (the first begins " + base::Quote(First) +
           "), so their deaths and tallies aren't sent.";
  }
};

// The combat log as the pipeline follows it (written under the status mutex).
struct CombatLogStatus {
  std::string File;             // base name of the log being followed; empty: none yet
  base::WallTime ReadAt{};      // when complete lines were last read
  int64_t Deaths = 0;           // deaths read in this run
  int64_t Sent = 0;             // death records uploaded in this run
  int64_t TallySent = 0;        // per-minute tally rows uploaded in this run
  int64_t Waiting = 0;          // deaths waiting for upload after the last attempt
  base::WallTime LastUpload{};  // when death records were last uploaded
  UnreadableLog Unreadable;     // the followed log, while its lines don't read
  friend bool operator==(const CombatLogStatus&, const CombatLogStatus&) = default;
};

// How far the run's first pass got while it runs, so a long first pass (a big saved file, a big
// combat log) shows its work. Written by the engine as the pass goes, under the status mutex;
// left as it is once a pass ended.
struct PassProgress {
  std::string Step;     // what the run works on now ("reading the combat log"); empty: not begun
  int64_t Records = 0;  // records read from the saved files so far
  int64_t Sent = 0;     // of those, uploaded so far
  friend bool operator==(const PassProgress&, const PassProgress&) = default;
};

// One duel as the page shows it: waiting for its combat log, not analysed, or coached.
struct DuelCard {
  std::string ID;          // the duel ID ("<character>:duel:<start>")
  std::string Account;     // the WoW account it belongs to
  std::string Character;   // the own character's full name
  std::string Opponent;    // the opponent's label
  std::string Result;      // "won", "lost", or empty when the duel names no winner
  std::string Zone;        // may be empty
  base::WallTime Start{};  // the duel's start (shown in the local time zone)
  bool Waiting = false;    // waits for the combat log to cover it
  bool NoLog = false;      // not analysed; Report.Why says why
  linkaddon::DuelReport Report;
  std::vector<coach::Finding> Findings;  // best first
  bool MyTalentsUnread = false;          // that side's recorded talents couldn't be decoded
  bool TheirTalentsUnread = false;
  std::string MyClass;
  std::string MySpec;
  std::string TheirClass;
  std::string TheirSpec;
  int64_t MyLevel = 0;
};

// The snapshot, returned by value.
struct Status {
  std::string Version;                  // the running version
  std::string InstallID;                // app.json's install ID
  std::string LatestApp;                // the newest version the server offers; empty: not known
  std::string UpdateReady;              // the version of a downloaded installer waiting to run
  int64_t AppsRunning = 0;              // the largest AppsRunning of the key answers
  std::vector<AccountStatus> Accounts;  // sorted by Name (byte order)
  std::vector<std::string> AccountProblems;  // "<name>: <problem>", sorted by name
  base::WallTime LastSync{};                 // when the last pass ended
  std::string LastSyncErr;                   // the last pass's error text; empty: none
  base::WallTime LastSent{};                 // the end of the last pass that sent records
  Report Totals;                             // sums over this run's passes (NeedsLogin stays empty)
  PassProgress FirstPass;           // the first pass's progress (shown while LastSync is zero)
  base::WallTime LogChecked{};      // the last successful public-log check
  uint64_t LogEntries = 0;          // the log's size at that check
  std::string LogProblem;           // the public-log problem shown; empty: none
  bool LogProblemReported = false;  // the server was told of the shown mismatch
  bool LogCheckOff = false;         // the public log is not checked (no -log-origin or -log-key)
  bool GameMissing = false;         // no game folder is in use
  std::string GameTried;            // the folder the user named, when one was
  std::string GameDir;              // the game folder in use; empty: none
  CombatLogStatus CombatLog;
  std::vector<DuelCard> Duels;      // at most 10, newest Start first
  bool RestoreOn = false;           // the restore addon is kept up to date
  base::WallTime RestoreUpdated{};  // the last time the restore addon changed
  restore::Report Restore;          // the counts of that build

  // The version to offer as an update: LatestApp when release::UpdateAvailable(Version,
  // LatestApp), else empty.
  std::string Update() const {
    return release::UpdateAvailable(Version, LatestApp) ? LatestApp : std::string();
  }
};

}  // namespace ostrel::desktop
