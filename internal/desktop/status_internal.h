// The status's steps (status.cpp, publiclog.cpp): the writers of the snapshot's parts that are no
// other topic's (the sync pass's counts, the public-log check's outcome, the restore addon's last
// build, the accounts' key information), the character folders as last walked, and app.json,
// which holds the public log's trusted checkpoint and the last upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop.h"
#include "internal/restore/restore.h"
#include "internal/state/state.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::desktop::detail {

// The status desk, over the App's core: the record* calls take statusMu themselves (recordSync
// also appMu, after statusMu is released).
class statusDesk {
 public:
  explicit statusDesk(appCore& app) : app_(app) {}
  statusDesk(const statusDesk&) = delete;
  statusDesk& operator=(const statusDesk&) = delete;

  // leaf: guards appState (never taken with statusMu held)
  base::Mutex appMu ACQUIRED_AFTER(app_.accountsMu);
  state::State appState GUARDED_BY(appMu);  // app.json

  // The character folders of each account as last walked (status.cpp), with when (steady
  // clock). Guarded by playedMu, a leaf never held across a walk: Status uses a walk younger than
  // kPlayedFresh and walks itself otherwise; the main loop renews the older half after its passes.
  struct playedWalk {
    std::vector<wowpath::Character> chars;
    base::MonoTime at{};
  };
  base::Mutex playedMu;
  std::map<std::string, playedWalk> played GUARDED_BY(playedMu);
  std::vector<wowpath::Character> charactersPlayed(const std::string& account,
                                                   std::chrono::nanoseconds maxAge)
      EXCLUDES(playedMu);
  void renewPlayed() EXCLUDES(playedMu);

  // The main loop's and the snapshot's (status.cpp).
  void recordSync(const std::optional<base::Error>& err, const Report& rep)
      EXCLUDES(app_.statusMu, appMu);
  void recordLogCheck(uint64_t entries, const std::optional<base::Error>& err)
      EXCLUDES(app_.statusMu);
  void recordRestore(const restore::Report& rep) EXCLUDES(app_.statusMu);
  void refreshAccounts(const base::Context& ctx);

  // publiclog.cpp: App::CheckLog (the check against the checkpoint trusted so far, kept in
  // appState), and the report to the server when the log's history changed or the log shrank
  // (whether the server was told).
  base::Result<uint64_t> checkLog(const base::Context& ctx) EXCLUDES(appMu);
  bool reportMismatch(const base::Context& ctx, const base::Error& err);

 private:
  appCore& app_;
};

}  // namespace ostrel::desktop::detail
