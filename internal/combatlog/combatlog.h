// Package combatlog reads the game's combat logs: the line format and its readers, the game
// tables the readers need, and the streaming parser that reports cross-faction player deaths and
// the per-minute PvP tally.
#pragma once

#include "internal/combatlog/fight.h"
#include "internal/combatlog/lines.h"
#include "internal/combatlog/parser.h"
#include "internal/combatlog/tables.h"
