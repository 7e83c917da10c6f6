// The game knowledge the combat-log parser, the fight model and the coach share: which class a
// spell betrays, which auras are crowd control, which abilities each class, talent and race
// brings, and a handful of name sets. Every table is fixed data, checked when the program is
// compiled; the one derived from the talent trees is built on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::combatlog {

// Builds the table taken from the talent trees and checks it: every talent ability must stand in
// a tree. Called at the program's start after talents::Init; a failure must stop the program.
// (The lookups build the table on first use too, so tests need not call it.)
base::Result<void> Init();

// One crowd-control effect.
struct Control {
  std::string_view Name;
  // Diminishing-returns category: "root", "stun", "mind_control", "incapacitate", "fear",
  // "silence", "kidney_shot", "random_stun", or "" for none.
  std::string_view DR;
  // What it does to its target: "stun", "incapacitate", "silence", "fear", "root", "charm",
  // "sleep".
  std::string_view Kind;
  // Full length; zero when the length depends on combo points.
  std::chrono::nanoseconds Full{0};

  // The full length against a target of the given race: orcs shorten stuns by a fifth.
  std::chrono::nanoseconds FullOn(std::string_view race) const;
};

// One class or talent ability.
struct Ability {
  std::string_view Name;
  int Level = 0;  // the level it is learned at; 0 when not known
  std::chrono::nanoseconds Cooldown{0};
  // "control", "defensive", "escape", "interrupt" or "heal" for class abilities; "burst",
  // "reset", "heal", "defensive" or "control" for talent abilities.
  std::string_view Role;
  double Range = 0;    // reach of an interrupt in yards; 0 when not given
  bool Quest = false;  // learned through a class quest
};

// One race's active racial.
struct Racial {
  std::string_view Name;
  std::chrono::nanoseconds Cooldown{0};
  std::span<const std::string_view> Breaks;   // control kinds that using it ends
  std::span<const std::string_view> Against;  // class tokens it is meant against; empty: any
};

// Exported lookups. None fails: a missing key gives nothing, zero or false.
std::optional<Control> ControlBySpell(int64_t spellID);
// The control of that exact name with the smallest spell ID.
std::optional<Control> ControlByName(std::string_view name);
// The class's key abilities by level (empty for an unknown class).
std::span<const Ability> ClassAbilities(std::string_view classToken);
std::optional<Ability> TalentAbility(std::string_view name);
std::optional<Racial> RaceRacial(std::string_view race);
std::chrono::nanoseconds SpellCooldown(std::string_view classToken, std::string_view spell);
int SpellLevel(std::string_view classToken, std::string_view spell);
// Divine Protection, Blessing of Protection and Templar's Bulwark lock each other out.
bool ForbearanceBlocks(std::string_view spell);
bool IsConsumable(std::string_view spell);
// A bleed, poison or disease (what Stoneform removes).
bool IsStoneformHarm(std::string_view spell);
bool IsTrap(std::string_view spell);
// An interrupt that does nothing else (Earth Shock also deals damage).
bool InterruptOnly(std::string_view spell);
std::optional<std::string_view> BannedItem(int64_t itemSpellID);
bool BannedProc(std::string_view itemName);
bool IsShapeshift(std::string_view spell);

// The class token a spell betrays, or "" (the parser learns classes with it; tools that read
// lines do too).
std::string_view spellClass(std::string_view spell);

}  // namespace ostrel::combatlog
