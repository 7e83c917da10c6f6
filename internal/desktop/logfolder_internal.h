// The files of the game's Logs folder: listing a folder and finding the newest combat log
// (tail_backlog.cpp).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"

namespace ostrel::desktop::detail {

// The game folder's Logs folder as it lies on disk, found as the game under Wine finds it (a
// player's "logs" is the game's Logs); "" without a game folder, or while another user's link
// stands in its place (the next pass looks again).
std::string gameLogsFolder(const std::string& gameDir);
// The entries of folder matching the file-name pattern (name order); none on a listing error.
std::vector<std::string> listFolder(const std::string& folder, std::string_view pattern);
// How far ahead of the clock a log's modification time may lie and the log still be taken for the
// newest: a little, for a clock set a little wrong.
inline constexpr std::chrono::minutes kLogDatedAhead{5};
struct newestLog {
  std::string path;  // "" when there is none
  // The player's logs passed over for a modification time more than kLogDatedAhead ahead.
  std::vector<std::string> ahead;
};
// The newest "WoWCombatLog-*.txt" of the folder by modification time (ties: the first name) among
// the player's own regular files (a link of the player's or root's followed), passing over one
// dated more than kLogDatedAhead after now: a file of another user, or one whose time lies far
// ahead (a wrong clock when it was written, a copy from elsewhere), would hide the log the game
// writes now.
newestLog findNewestCombatLog(const std::string& folder, base::WallTime now);
// Its path alone, by the system's clock.
std::string newestCombatLog(const std::string& folder);

}  // namespace ostrel::desktop::detail
