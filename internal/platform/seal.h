// The OS seam (package platform), data protection of key files. On Linux a blob is
// sealed with XChaCha20-Poly1305 under a random per-user wrapping key kept outside the data
// folder, in $XDG_CONFIG_HOME/OstrelHollowmere/seal.key (0600; ~/.config when XDG_CONFIG_HOME is
// unset or not absolute). A fixed label is bound into every blob as associated data, so only
// the same user, with the same label, unseals.
//
// A sealed blob is the 24-byte nonce followed by the ciphertext and its 16-byte tag.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::platform {

// Bound into every sealed blob. Files sealed by one build must unseal in the next: never change.
inline constexpr std::string_view kSealLabel = "ostrel-key-sealing-v1";
static_assert(kSealLabel.size() == 21);

// Where this user's wrapping key lives.
base::Result<std::string> SealKeyPath();

// Seals data under this user's wrapping key, creating the key on first use.
base::Result<std::string> Seal(std::string_view data);
// Unseals a blob made by Seal. A blob sealed under another wrapping key, or damaged, fails; a
// missing wrapping key fails without creating one.
base::Result<std::string> Unseal(std::string_view blob);

// The same with the wrapping key at an explicit path.
base::Result<std::string> SealWith(const std::string& keyPath, std::string_view data);
base::Result<std::string> UnsealWith(const std::string& keyPath, std::string_view blob);

}  // namespace ostrel::platform
