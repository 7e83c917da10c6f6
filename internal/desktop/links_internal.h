// The link addon's pieces (links.cpp): the addon keys' limits and marks, web addresses, and the
// steps that write Links.lua and send the addon keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/protocol/api.h"

namespace ostrel::desktop::detail {

// Addon keys: at most this many a call; the waits after a refusal or a failure.
inline constexpr size_t kAddonKeyBatch = 60;
inline constexpr std::chrono::hours kAddonKeyNoFeature{6};
inline constexpr std::chrono::minutes kAddonKeyRetry{30};
// A key reset time further ahead of the App clock than this is not believed (see renewAddonSeed).
inline constexpr std::chrono::minutes kResetAhead{5};

// The mark key of one addon key in State.Sent.
std::string addonKeyMark(const protocol::AddonKey& k);
// An http or https address with a host, its scheme in lower case; else "not a web address".
base::Result<std::string> webAddress(std::string_view text);

struct appCore;

// The link addon's steps over the App's shared fields (the App's, which outlives them).
struct linkSteps {
  explicit linkSteps(appCore& app) : app_(app) {}

  // links.cpp (engineMu held, but writeStopped, which takes it itself)
  void writeLinksWith(const std::vector<AccountPtr>& accounts, bool stopped) REQUIRES(theEngine);
  void uploadAddonKeys(const base::Context& ctx, Account& acc) REQUIRES(theEngine);
  void renewAddonSeed(Account& acc, int64_t resetAt) REQUIRES(theEngine);
  // Links.lua with the stopped flag set, for the end of the main loop; takes engineMu itself.
  void writeStopped() EXCLUDES(theEngine);

 private:
  appCore& app_;
};

}  // namespace ostrel::desktop::detail
