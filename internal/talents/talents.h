// Talent trees of the nine classes, as the game client build that the program serves has them,
// and the decoder of the game's talent-loadout export strings (the text a player copies from the
// talent window). The trees are built-in data, checked once by Init at start and read-only after
// that; every function here may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::talents {

// One talent as a loadout holds it.
struct Node {
  int ID = 0;     // the game's node ID
  int Tree = 0;   // which of the class's three talent trees: 0, 1 or 2
  int Spell = 0;  // the talent's spell ID
  std::string Name;
  int Rank = 0;  // ranks taken
  int MaxRank = 0;
  bool Granted = false;                  // given by the game without a point being spent
  bool Active = false;                   // an ability the player uses, not a passive bonus
  std::chrono::nanoseconds Cooldown{0};  // zero for none

  // The node's place on the game's talent canvas. Only the ordering of Key reads them.
  int32_t y = 0;
  int32_t x = 0;

  bool operator==(const Node&) const = default;
};

// Every talent of every class tree whose name equals `name` byte for byte, each at full rank
// (Rank = MaxRank), Granted false. The order of the classes is not fixed; within a class the
// nodes come in table order. Empty when no talent has that name.
std::vector<Node> Named(std::string_view name);

// A decoded talent-loadout string.
struct Loadout {
  int SpecID = 0;
  std::string Class;                 // the specialisation's class token ("MAGE", ...)
  int TreeID = 0;                    // the class tree used
  std::array<std::string, 3> Trees;  // names of talent trees 0, 1 and 2
  std::array<int, 3> Points{};       // ranks bought per tree (granted talents add nothing)
  std::vector<Node> Nodes;           // every taken talent, ascending node ID
};

// The errors of Decode. The per-node failures wrap errNoFit, so base::Is(err, errNoFit) holds
// for them too.
extern const base::Error errNotImportString;  // "talents: not a talent import string"
extern const base::Error errVersion;          // "talents: serialization version not supported"
extern const base::Error errUnknownSpec;      // "talents: spec not known in this client build"
extern const base::Error errNoFit;            // "talents: the string doesn't fit the spec's tree"

// Reads a version-2 export string against the built-in trees. The loadout is shared and never
// changed afterwards. Every problem of the text is an error; no partial loadout is returned.
base::Result<std::shared_ptr<const Loadout>> Decode(std::string_view s);

// The name of the tree with the most points, tied trees' names in tree order joined by " / ",
// or "" when no points were bought.
std::string Spec(const Loadout& l);

// The names of the first n talents, Active ones first, then by tree, row and column (talents
// that compare equal keep their table order).
std::vector<std::string> Key(const Loadout& l, size_t n);

// The first talent in l->Nodes named exactly `name`; nothing when there is none or l is null.
std::optional<Node> Has(const Loadout* l, std::string_view name);
inline std::optional<Node> Has(const Loadout& l, std::string_view name) { return Has(&l, name); }

// The specialisation text for one side of a duel, from the side's specialisation ID, the
// specialisation name the addon saved for it and its decoded loadout (null when there is none).
std::string DisplaySpec(int specID, std::string_view name, const Loadout* l);

// Checks the built-in trees and specs. Called once at the program's start, before the tables
// that take talent data (the combat-log tables) are built; a failure must stop the program.
base::Result<void> Init();

}  // namespace ostrel::talents
