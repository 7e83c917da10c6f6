// Builds large saved-variables files shaped like the addon's OstrelHollowmere.lua, for
// benchmarks and tests of the readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::gensv {

enum class Style {
  Game,  // as the game writes saved variables: tab indentation, keys in no particular order
  Emit,  // as luasv::Emit writes them: no indentation, keys sorted
};

struct Options {
  int64_t records = 1000;
  uint64_t seed = 1;
  Style style = Style::Game;
  // The realm of the account's own characters (the records' origins are "<Name> <realm>").
  std::string realm = "Aggra";
  std::string accountMark = "A7K2Q9";
  // Duels in OstrelDB.duels, fought by the account's characters; none by default.
  int64_t duels = 0;
};

// The whole file: one global OstrelDB holding accountMark, faction, chains, records and, when
// asked for, duels, in the addon's shapes: records of the own characters' chains, whose origins
// are the characters' full names ("<Name> <realm>"), and each chain's head under chains as
// { seq = <newest sequence number>, lastHash = <that record's hash> }. The records and their
// order depend only on records, seed and realm, so adding duels leaves them as they were.
std::string Generate(const Options& opt);

// The account's own characters as "<Name>-<realm>", the form of the character folders under
// WTF/Account/<account>/<realm>/ and of the combat log's names (the program reads a folder
// "<Name>-<realm>" as the full name "<Name> <realm>").
std::vector<std::string> Characters(const Options& opt);

}  // namespace ostrel::gensv
