// The files of the game's Logs folder: listing its combat logs and finding the newest
// (tail_backlog.cpp).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/folder.h"

namespace ostrel::desktop::detail {

// The names of the combat logs ("WoWCombatLog-*.txt") in the Logs folder held, in name order.
std::vector<std::string> combatLogNames(const base::Folder& logs);
// How far ahead of the clock a log's modification time may lie and the log still be taken for the
// newest: a little, for a clock set a little wrong.
inline constexpr std::chrono::minutes kLogDatedAhead{5};
struct newestLog {
  std::string path;  // "" when there is none
  // The player's logs dated more than kLogDatedAhead ahead.
  std::vector<std::string> ahead;
};
// The newest "WoWCombatLog-*.txt" of the Logs folder held among the player's own regular files (a
// link followed only under the link rule), as the tail finds it (newestOf), its path the folder's
// PathOf its name: a file of another user, or one dated more than kLogDatedAhead after now (a
// wrong clock when it was written, a copy from elsewhere), would hide the log the game writes
// now, so such a log is the newest only when every log is.
newestLog findNewestCombatLog(const base::Folder& logs, base::WallTime now);
// Its path alone, by the system's clock.
std::string newestCombatLog(const base::Folder& logs);

}  // namespace ostrel::desktop::detail
