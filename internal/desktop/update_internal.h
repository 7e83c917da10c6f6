// The self-update's offer and the pieces that are tested on their own (update.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/desktop/desktop.h"
#include "internal/release/release.h"

namespace ostrel::desktop::detail {

// The largest installer accepted, and the limit on one whole download.
inline constexpr int64_t kMaxInstallerBytes = 200ll << 20;
inline constexpr std::chrono::minutes kDownloadLimit{10};
// What the self-update offers, held by the App as one field guarded by its statusMu, together
// with the snapshot's LatestApp and UpdateReady: the release on offer (absent until a check
// answered), the verified installer waiting to run with the manifest it was checked against
// (empty path: none), the shell's hooks (absent until SetUpdater), and whether the MSI move was
// started in this run.
struct updateOffer {
  std::optional<release::Info> latest;
  std::string readyPath;
  release::Info readyInfo;
  std::optional<Updater> updater;
  bool movedToMSI = false;
};

// Whether a file name is one of the installer names accepted: "OstrelHollowmere-Setup-" +
// [0-9A-Za-z.-]+ + ".exe" or "OstrelHollowmere-" + [0-9A-Za-z.-]+ + ".msi" (so no folder
// separator ever gets in).
bool installerName(std::string_view file);
// Whether the file at path is exactly size bytes long with the given SHA-256 (hex, any letter
// case): "the download is N bytes, the release M" or "the download's SHA-256 doesn't match the
// release" when not; the error of opening or reading it.
base::Result<void> checkFile(const std::string& path, std::string_view sha256, int64_t size);
// GETs the address (a plain request, none of the API's headers) into path (created or truncated,
// mode 0600), at most size + 1 bytes of the body, under kDownloadLimit; "download: 404 Not Found"
// for an answer other than 200.
base::Result<void> download(const base::Context& ctx, const std::string& url,
                            const std::string& path, int64_t size);

}  // namespace ostrel::desktop::detail
