// Helpers for the tests of the combat-log tail and its tally.
#pragma once

#include "internal/combatlog/parser.h"
#include "internal/desktop/tail_internal.h"

namespace ostrel::desktop::testkit {

// A kept tally row put back together with its take's player and zone, as the parser gave it.
inline combatlog::TallyRow WholeRow(const detail::pendingTally& p) {
  return {p.take->me,   p.row.GUID,   p.row.Name,   p.row.Friendly,
          p.take->zone, p.row.Minute, p.row.Damage, p.row.Healing};
}

}  // namespace ostrel::desktop::testkit
