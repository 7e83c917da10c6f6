// Lookups into the game tables for the readers inside this package (parser and fight model).
// Other packages read the tables through the exported accessors of tables.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/combatlog/tables.h"

namespace ostrel::combatlog::detail {

// The category of a diminishing-returns bit, or "" (also for unknown bits).
std::string_view drCategory(int bit);
// Every control by ascending spell ID.
struct ControlRow {
  int64_t Spell;
  Control C;
};
std::span<const ControlRow> controls();
bool isStealthAura(std::string_view aura);
bool isFreedomEffect(std::string_view aura);
bool isInterruptSpell(std::string_view spell);
bool isOtherUse(std::string_view spell);
// The aura's kind word ("immune", "snare", "stealth", ...), or "".
std::string_view auraKind(std::string_view aura);
// The damage-over-time kind ("bleed", "poison", "disease"), or "".
std::string_view dotKind(std::string_view spell);
// The longest an aura of the spell can stay up, in milliseconds; -1 for no limit; nothing when
// the spell is not in the table (no limit either).
std::optional<int64_t> auraMaxDurationMs(int64_t spellID);

}  // namespace ostrel::combatlog::detail
