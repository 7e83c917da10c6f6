// The status snapshot: how the install, the WoW accounts, the combat log, the coached duels and
// the public-log check stand, as the tray and the local page show it. Plain data copied by value
// out of the App under its status mutex (App::Status); no field refers back into the App.
//
// Besides the data types this header holds the two small pure pieces the page and the tray need
// without linking the engine: UpdateAvailable (whether a version on offer is newer than the
// running one) and ErrTipGone (the sentinel a tip report for a finding no longer shown fails
// with). Times are wall-clock times; base::WallTime{} is "never" (the page shows "not yet").
//
// Include order: this header includes desktop.h (for Report); desktop.h must not include this
// header (it forward-declares Status where it needs it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/coach/coach.h"
#include "internal/desktop/desktop.h"
#include "internal/linkaddon/duelreport.h"
#include "internal/protocol/api.h"
#include "internal/restore/restore.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop {

// What ReportTip returns when the duel card, the finding's index or its rule no longer match what
// the page showed. One object for the whole program (an inline variable), so base::Is finds it
// whichever package made the error.
inline const base::Error ErrTipGone =
    base::Error::Sentinel("that tip isn't shown any more; refresh the page");

// One WoW account as the page shows it.
struct AccountStatus {
  std::string Name;                          // the WoW account's folder name
  std::vector<wowpath::Character> Recent;    // played at most 7 days ago, newest first
  std::vector<wowpath::Character> Older;     // played longer ago, newest first
  std::string SignedInAs;                    // the service user of the account's key; empty: none
  std::vector<protocol::Character> Linked;   // characters the server links to the account
  bool NeedsLogin = false;                   // waits for sign-in
  int64_t Sent = 0;                          // marks in the account's state (every kind)
  std::string CatchupProblem;                // the last catch-up's error text; empty: none
  std::string SideRefused;                   // the side the server refused; empty: none
  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

// The combat log as the pipeline follows it (written under the status mutex).
struct CombatLogStatus {
  std::string File;           // base name of the log being followed; empty: none yet
  base::WallTime ReadAt{};    // when complete lines were last read
  int64_t Deaths = 0;         // deaths read in this run
  int64_t Sent = 0;           // death records uploaded in this run
  int64_t TallySent = 0;      // per-minute tally rows uploaded in this run
  int64_t Waiting = 0;        // deaths waiting for upload after the last attempt
  base::WallTime LastUpload{};  // when death records were last uploaded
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
  std::string ID;         // the duel ID ("<character>:duel:<start>")
  std::string Account;    // the WoW account it belongs to
  std::string Character;  // the own character's full name
  std::string Opponent;   // the opponent's label
  std::string Result;     // "won", "lost", or empty when the duel names no winner
  std::string Zone;       // may be empty
  base::WallTime Start{};  // the duel's start (shown in the local time zone)
  bool Waiting = false;   // waits for the combat log to cover it
  bool NoLog = false;     // not analysed; Report.Why says why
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
  std::string Version;      // the running version
  std::string InstallID;    // app.json's install ID
  std::string LatestApp;    // the newest version the server offers; empty: not known
  std::string UpdateReady;  // the version of a downloaded installer waiting to run
  int64_t AppsRunning = 0;  // the largest AppsRunning of the key answers
  std::vector<AccountStatus> Accounts;     // sorted by Name (byte order)
  std::vector<std::string> AccountProblems;  // "<name>: <problem>", sorted by name
  base::WallTime LastSync{};    // when the last pass ended
  std::string LastSyncErr;      // the last pass's error text; empty: none
  base::WallTime LastSent{};    // the end of the last pass that sent records
  Report Totals;                // sums over this run's passes (NeedsLogin stays empty)
  PassProgress FirstPass;       // the first pass's progress (shown while LastSync is zero)
  base::WallTime LogChecked{};  // the last successful public-log check
  uint64_t LogEntries = 0;      // the log's size at that check
  std::string LogProblem;       // the public-log problem shown; empty: none
  bool LogProblemReported = false;  // the server was told of the shown mismatch
  bool LogCheckOff = false;     // the public log is not checked (no -log-origin or -log-key)
  bool GameMissing = false;     // no game folder is in use
  std::string GameTried;        // the folder the user named, when one was
  std::string GameDir;          // the game folder in use; empty: none
  CombatLogStatus CombatLog;
  std::vector<DuelCard> Duels;  // at most 10, newest Start first
  bool RestoreOn = false;       // the restore addon is kept up to date
  base::WallTime RestoreUpdated{};  // the last time the restore addon changed
  restore::Report Restore;          // the counts of that build

  // The version to offer as an update: LatestApp when UpdateAvailable(Version, LatestApp), else
  // empty.
  std::string Update() const;
};

// Whether latest is newer than running: false when running is "dev"; otherwise true only when
// "v" + running and "v" + latest are both valid semantic versions (major, minor and patch without
// leading zeros, an optional pre-release and build part; "1" and "1.2" count as "1.0.0" and
// "1.2.0" when they carry neither) and latest has the higher precedence (numbers as numbers, a
// pre-release below its release, build parts ignored).
bool UpdateAvailable(std::string_view running, std::string_view latest);

namespace detail {

// A parsed semantic version (numbers kept as their digit texts, so any length compares).
struct SemVer {
  std::string major, minor, patch;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};

inline bool semverIdent(std::string_view s, bool numericNoLeadingZero) {
  if (s.empty()) return false;
  bool digits = true;
  for (char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-') return false;
    if (c < '0' || c > '9') digits = false;
  }
  if (numericNoLeadingZero && digits && s.size() > 1 && s[0] == '0') return false;
  return true;
}

inline bool semverNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return s.size() == 1 || s[0] != '0';
}

// Parses "v<major>[.<minor>[.<patch>[-pre][+build]]]"; false when it isn't one.
inline bool parseSemVer(std::string_view v, SemVer& out) {
  if (v.empty() || v[0] != 'v') return false;
  v.remove_prefix(1);
  auto take = [&](std::string& into) {
    size_t i = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (!semverNumber(v.substr(0, i))) return false;
    into = std::string(v.substr(0, i));
    v.remove_prefix(i);
    return true;
  };
  if (!take(out.major)) return false;
  if (v.empty()) {
    out.minor = out.patch = "0";
    return true;
  }
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!take(out.minor)) return false;
  if (v.empty()) {
    out.patch = "0";
    return true;
  }
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!take(out.patch)) return false;
  auto idents = [](std::string_view s, bool numeric, std::vector<std::string>* keep) {
    while (true) {
      size_t dot = s.find('.');
      std::string_view id = s.substr(0, dot);
      if (!semverIdent(id, numeric)) return false;
      if (keep) keep->emplace_back(id);
      if (dot == std::string_view::npos) return true;
      s.remove_prefix(dot + 1);
    }
  };
  if (!v.empty() && v[0] == '-') {
    size_t plus = v.find('+');
    if (!idents(v.substr(1, plus == std::string_view::npos ? plus : plus - 1), true, &out.pre))
      return false;
    v = plus == std::string_view::npos ? std::string_view{} : v.substr(plus);
  }
  if (!v.empty()) {
    if (v[0] != '+') return false;
    if (!idents(v.substr(1), false, nullptr)) return false;
  }
  return true;
}

// -1, 0 or 1 for decimal digit texts without leading zeros.
inline int compareDigits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

inline int compareSemVer(const SemVer& a, const SemVer& b) {
  if (int c = compareDigits(a.major, b.major)) return c;
  if (int c = compareDigits(a.minor, b.minor)) return c;
  if (int c = compareDigits(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;  // a pre-release sorts below its release
  }
  auto numeric = [](const std::string& s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool nx = numeric(x), ny = numeric(y);
    int c = 0;
    if (nx && ny)
      c = compareDigits(x, y);
    else if (nx != ny)
      c = nx ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    else
      c = x < y ? -1 : (x > y ? 1 : 0);
    if (c) return c;
  }
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace detail

inline bool UpdateAvailable(std::string_view running, std::string_view latest) {
  if (running == "dev") return false;
  detail::SemVer r, l;
  if (!detail::parseSemVer("v" + std::string(running), r)) return false;
  if (!detail::parseSemVer("v" + std::string(latest), l)) return false;
  return detail::compareSemVer(l, r) > 0;
}

inline std::string Status::Update() const {
  return UpdateAvailable(Version, LatestApp) ? LatestApp : std::string();
}

}  // namespace ostrel::desktop
