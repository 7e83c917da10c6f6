// A generator of realistic combat logs, deterministic from a seed: world PvP with deaths and
// heals, duels with controls, pets and summons, misses, advanced-logging blocks, zone and map
// changes. The tests and the parser's benchmark read what it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel::gencombatlog {

struct Options {
  uint64_t seed = 1;
  uint64_t bytes = 1 << 20;  // stop after the line that reaches this many bytes
  // The logging character ("Player-..." GUID and "Name-Realm" as logged); empty: one of the seed.
  std::string meGUID{};
  std::string meName{};
};

// Hands the log to `sink` in pieces of whole lines (each ending "\n"), about a mebibyte each.
void Generate(const Options& opt, const std::function<void(std::string_view)>& sink);

// The whole log as one text (for small sizes).
std::string GenerateText(const Options& opt);

}  // namespace ostrel::gencombatlog
