// A generator of realistic combat logs, deterministic from a seed: world PvP with deaths and
// heals, duels with controls, pets and summons, misses, advanced-logging blocks, zone and map
// changes. The tests and the parser's benchmark read what it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::gencombatlog {

struct Options {
  uint64_t seed = 1;
  // Stop after the line that reaches this many bytes, counted as the log is at UTC-4: the
  // stamps' text is longer or shorter at other offsets, and counting it would end the log at
  // another line. So a seed and a size give the same lines at every offset.
  uint64_t bytes = 1 << 20;
  // The logging character ("Player-..." GUID and "Name-Realm" as logged); empty: one of the seed.
  std::string meGUID{};
  std::string meName{};
  // The zone offset the stamps are written at, in minutes east of UTC. The instants the lines
  // name do not depend on it: only the clock text and the offset after it change.
  int utcOffsetMinutes = -240;
  // The width of the advanced blocks, as the game clients write them: 19 (the target clients),
  // 18 (the classic-era client 1.15.5, which ends spell damage with the damage-type word "ST"),
  // 17 (retail 11.0.2) or 16 (a 2024 client); a narrower block lacks figures of its middle, never
  // of its ends. The scenes do not depend on it, and the size is counted as at 19.
  int blockWidth = 19;
};

// Hands the log to `sink` in pieces of whole lines (each ending "\n"), about a mebibyte each.
void Generate(const Options& opt, const std::function<void(std::string_view)>& sink);

// The whole log as one text (for small sizes).
std::string GenerateText(const Options& opt);

// A zone offset as the game writes it after a stamp's milliseconds: "-H" or "-H:MM" west of
// UTC, a bare "H" or "H:MM" with no sign east of it and at UTC itself; the minutes only when
// there are some ("-4", "2", "0", "10", "5:30", "-3:30").
std::string OffsetText(int minutes);

// A zone offset as a person types it: "H" or "H:MM" after an optional "+" or "-", with H from
// 0 to 14 (one or two digits) and MM from 00 to 59 ("-4", "+2", "0", "5:30", "-3:30"); the
// minutes east of UTC. Nothing for any other text.
std::optional<int> ParseOffset(std::string_view text);

// The stamp the game writes for an instant (Unix milliseconds) at a zone offset: the local
// clock of that offset, then the offset ("5/18/2026 17:00:00.250-4").
std::string StampText(int64_t unixMs, int utcOffsetMinutes);

}  // namespace ostrel::gencombatlog
