// What the link addon's file writers share: the texts of Links.lua and Catchup.lua and the
// write-if-different step.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/luasv/luasv.h"

namespace ostrel::linkaddon::detail {

// The text of Links.lua for those arguments.
std::string linksText(const std::map<std::string, std::string>& links, std::string_view running,
                      std::string_view latest, int64_t seen, bool stopped, int64_t apps,
                      const std::map<std::string, std::string>& seeds);

// The text of Catchup.lua for those entries.
base::Result<std::string> catchupText(const std::map<std::string, luasv::TablePtr>& entries);

// The text of Catchup.lua for those parts (WriteCatchupParts).
base::Result<std::string> catchupPartsText(const std::map<std::string, CatchupPart>& parts);

// Whether the folder's file may be written: no part of its way from the game folder (Interface,
// AddOns, the addon's folder, the file) is a symbolic link of another user (base::CheckOwnLinks).
base::Result<void> checkLinks(const std::string& gameDir, std::string_view file);

// The write-if-different step of every file of the folder: nothing is written when the file
// already holds exactly these bytes (its mode is still set to `mode` if it differs); otherwise
// a unique temporary file in the same folder gets the bytes and is renamed over the path.
WriteResult writeFile(const std::string& path, std::string_view content, mode_t mode = kFileMode);

}  // namespace ostrel::linkaddon::detail
