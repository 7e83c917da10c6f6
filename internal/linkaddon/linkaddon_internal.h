// What the link addon's file writers share: the texts of Links.lua and Catchup.lua and the
// write-if-different step.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/folder.h"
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

// The addon's folder, opened from the game folder name by name as Wine finds each one and
// created where missing (base::Folder: a link is followed only where no other user could have
// put it; one the rule refuses fails, matching base::ErrForeignLink). Every file of the folder is
// then read, written and renamed relative to it.
base::Result<base::Folder> openFolder(const base::FolderArg& game);

// The name Wine takes for `file` in the folder (its own spelling there, else file itself), once
// no symbolic link of another user stands there (base::ErrForeignLink otherwise).
base::Result<std::string> fileName(const base::Folder& dir, std::string_view file);

// The write-if-different step of every file of the folder: nothing is written when the file
// `name` in dir is the player's own regular file and already holds exactly these bytes (its mode
// is still set to `mode` if it differs); otherwise a unique temporary file in the folder gets
// the bytes and is renamed over the name.
WriteResult writeFile(const base::Folder& dir, std::string_view name, std::string_view content,
                      mode_t mode = kFileMode);

}  // namespace ostrel::linkaddon::detail
