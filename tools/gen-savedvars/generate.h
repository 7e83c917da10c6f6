// Builds large saved-variables files shaped like the addon's OstrelHollowmere.lua, for
// benchmarks and tests of the readers.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::gensv {

enum class Style {
  Game,  // as the game writes saved variables: tab indentation, keys in no particular order
  Emit,  // as luasv::Emit writes them: no indentation, keys sorted
};

struct Options {
  int64_t records = 1000;
  uint64_t seed = 1;
  Style style = Style::Game;
};

// The whole file: one global OstrelDB holding accountMark, faction, chains and records.
std::string Generate(const Options& opt);

}  // namespace ostrel::gensv
