// The built-in talent tables as the package stores them, and the checks run on them at start.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::talents {

// One talent that a node offers.
struct entry {
  int32_t Spell;
  std::string_view Name;
  uint8_t MaxRanks;
  bool Active;       // every Active entry has MaxRanks 1
  int32_t Cooldown;  // milliseconds; 0 for none
};

// One place in a class tree.
struct node {
  int32_t ID;
  int8_t Tree;  // 0, 1 or 2
  int32_t Y;
  int32_t X;
  std::span<const entry> Entries;  // a choice node would offer several
};

// One class tree.
struct tree {
  int ID;
  std::string_view Class;
  std::array<std::string_view, 3> Names;
  std::span<const node> Nodes;  // ascending ID: the export string's order
};

// One specialisation an export string can name.
struct spec {
  int ID;
  std::string_view Class;
  std::string_view Name;
  int Tree;
  bool ClassWide;
};

// The built-in tables.
std::span<const tree> trees();
std::span<const spec> specs();

// Lookups by ID over the built-in tables; null when absent.
const tree* findTree(int id);
const spec* findSpec(int id);

// Whether `name` is the Name of a class-wide spec.
bool classWideName(std::string_view name);

// The invariants every table must hold: unique tree and spec IDs; each spec's tree exists and has
// the specialisation's class; each node has at least one entry, a tree of 0, 1 or 2 and an ID above
// the previous node's; each entry has a name and 1 to 63 ranks, an Active one exactly 1, and no
// negative cooldown.
base::Result<void> checkTables(std::span<const tree> ts, std::span<const spec> ss);

}  // namespace ostrel::talents
