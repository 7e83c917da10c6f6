// Shared fixtures of the fight-model tests (not part of the library).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/combatlog/duelgen.h"
#include "internal/combatlog/fight.h"

namespace ostrel::combatlog::fighttest {

using namespace std::chrono_literals;
using duelgen::HitOpt;
using duelgen::Unit;

inline Unit meUnit() { return Unit{"Player-4701-0A1B2C3D", "Mira-Hollowmere", "0x511"}; }
inline Unit themUnit() { return Unit{"Player-4701-0F000001", "Grub-Stonemaul", "0x548"}; }
inline Unit otherUnit() { return Unit{"Player-4701-0F000002", "Zork-Stonemaul", "0x548"}; }
// The opponent's pet, whose owner its advanced blocks name.
inline Unit petUnit() {
  Unit u{"Pet-0-4701-0-1-416-0100000001", "Fang", "0x1148"};
  u.owner = themUnit().guid;
  return u;
}

// A duel between me and them with a log writer; start at 0 ms, end at 30 s unless told.
struct Duel {
  Unit me = meUnit();
  Unit them = themUnit();
  Unit other = otherUnit();
  Unit pet = petUnit();
  duelgen::Log log;
  int64_t startMs = 0;
  int64_t endMs = 30000;
  int64_t sinceMs = INT64_MIN;

  std::optional<Fight> build(const std::string& opponent) const {
    Time since = sinceMs == INT64_MIN ? Time{} : duelgen::at(sinceMs);
    return BuildFight(std::span<const std::string>(log.lines), me.guid, opponent,
                      duelgen::at(startMs), duelgen::at(endMs), since);
  }
  std::optional<Fight> build() const { return build(them.guid); }
};

inline Offset ms(int64_t v) { return std::chrono::milliseconds(v); }

}  // namespace ostrel::combatlog::fighttest
