// The self-update (update.cpp): its steps, which work on the offer the App's core keeps
// (detail::updateOffer, guarded by statusMu), and the pieces that are tested on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop.h"
#include "internal/release/release.h"

namespace ostrel::desktop::detail {

// The largest installer accepted, and the limit on one whole download.
inline constexpr int64_t kMaxInstallerBytes = 200ll << 20;
inline constexpr std::chrono::minutes kDownloadLimit{10};
// Whether a file name is one of the installer names accepted: "OstrelHollowmere-Setup-" +
// [0-9A-Za-z.-]+ + ".exe" or "OstrelHollowmere-" + [0-9A-Za-z.-]+ + ".msi" (so no folder
// separator ever gets in).
bool installerName(std::string_view file);
// Whether the file at path is exactly size bytes long with the given SHA-256 (hex, any letter
// case): "the download is N bytes, the release M" or "the download's SHA-256 doesn't match the
// release" when not; the error of opening or reading it.
base::Result<void> checkFile(const std::string& path, std::string_view sha256, int64_t size);
// GETs the address (a plain request, none of the API's headers) into the open file out (path
// names it in the messages), at most size + 1 bytes of the body, under kDownloadLimit;
// "download: 404 Not Found" for an answer other than 200.
base::Result<void> download(const base::Context& ctx, const std::string& url, int out,
                            const std::string& path, int64_t size);

// The self-update's steps, over the App's core (its config, log, API clients and, under
// statusMu, the offer and the snapshot's LatestApp and UpdateReady).
class updateSteps {
 public:
  explicit updateSteps(appCore& app) : app_(app) {}
  updateSteps(const updateSteps&) = delete;
  updateSteps& operator=(const updateSteps&) = delete;

  // The lock that lets one update step run at a time, held across one update check or one
  // UpdateOnce (the download included), so two never run at once. Taken with no other lock
  // held; only statusMu and leaf locks are taken under it.
  base::Mutex updateMu ACQUIRED_BEFORE(app_.statusMu);
  // The main loop's update step at every outer step: CheckForUpdate, then UpdateOnce (Run task,
  // no lock held).
  void updateStep(const base::Context& ctx) EXCLUDES(updateMu, app_.statusMu);
  void checkForUpdate(const base::Context& ctx) EXCLUDES(updateMu, app_.statusMu);
  void updateOnce(const base::Context& ctx) EXCLUDES(updateMu, app_.statusMu);
  // Clears the offer's installer (readyPath, UpdateReady) when it is no longer in updates/. Takes
  // statusMu itself, never across the file check; Status calls it before it takes statusMu.
  void dropGoneUpdate() EXCLUDES(app_.statusMu);
  // Checks the ready installer again (size and SHA-256) and hands it to the Install hook; a file
  // that fails the check is deleted and the offer cleared.
  base::Result<void> installReady(const Updater& hooks, const std::string& path,
                                  const release::Info& info) EXCLUDES(app_.statusMu);
  // App::SetUpdater and App::InstallUpdateNow: the shell's hooks kept in the offer; the ready
  // installer (dropGoneUpdate first) handed to installReady, "no update downloaded yet" when
  // there is none or no hooks were set.
  void setUpdater(Updater hooks) EXCLUDES(app_.statusMu);
  base::Result<void> installUpdateNow() EXCLUDES(app_.statusMu);

 private:
  appCore& app_;
};

}  // namespace ostrel::desktop::detail
