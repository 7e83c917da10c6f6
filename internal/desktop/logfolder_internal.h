// The files of the game's Logs folder: listing a folder and finding the newest combat log
// (tail_backlog.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::desktop::detail {

// The entries of folder matching the file-name pattern (name order); none on a listing error.
std::vector<std::string> listFolder(const std::string& folder, std::string_view pattern);
// The newest "WoWCombatLog-*.txt" of the folder by modification time (ties: the first name), or "".
std::string newestCombatLog(const std::string& folder);

}  // namespace ostrel::desktop::detail
