// Whole duels with known outcomes: a seeded script of two duellists (classes, pets, stealth
// openers, melee with echoes and off-hands, casts and interrupts, controls and how each ended,
// heals, absorbs, banned items) written as combat-log lines, together with what the rebuilt
// fight model of those lines must hold. The script keeps its own tally as it writes, so the
// outcome does not come from the reader it checks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ostrel::gencombatlog {

struct ControlOutcome {
  int64_t spellID = 0;
  std::string name;
  int64_t startMs = 0;
  int64_t endMs = 0;  // for "fight end": the duel's length
  std::string ended;  // "expired", "broken", "freed", "dispelled", "fight end"
  std::string brokenBy;
  std::string freedBy;
};

struct CastOutcome {
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::string spell;
  bool done = false;
  bool interrupted = false;
};

struct AuraOutcome {
  std::string name;
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::string ended;
};

struct SideOutcome {
  std::string guid;
  std::string cls;
  int64_t taken = 0;                     // from the other side's hits
  int hits = 0;                          // dealt to the other side, pets' included
  std::map<std::string, int64_t> dealt;  // damage by spell
  std::map<std::string, int> crits;
  int missed = 0;
  int failed = 0;
  int interrupts = 0;
  int64_t healed = 0;
  int64_t petTaken = 0;
  std::map<std::string, int64_t> absorbed;
  std::vector<ControlOutcome> cc;  // the controls that lay on this side
  std::vector<CastOutcome> casts;
  std::vector<AuraOutcome> auras;  // watched auras (only stealth appears in these duels)
  int banned = 0;
  std::string freedom;  // the side's freedom effect
  int freedomUses = 0;
  bool fromStealth = false;
  int64_t firstActionMs = 0;
  bool acted = false;
  int positions = 0;  // advanced blocks describing the side from the first blow on
};

struct DuelOutcome {
  std::string winner;  // "me" or "them"
  int64_t startMs = 0;
  int64_t endMs = 0;
  int64_t firstBlowMs = 0;
  int64_t lengthMs = 0;
  SideOutcome me;
  SideOutcome them;
};

struct GeneratedDuel {
  std::vector<std::string> lines;  // times in milliseconds after 5/18/2026 21:00:00.000 UTC
  DuelOutcome outcome;
};

// The same duel for the same seed, its advanced blocks 16 to 19 fields wide (the same duel in
// each: see duelgen::Log).
GeneratedDuel GenerateDuel(uint64_t seed, int blockWidth = 19);

// The duel's lines with their stamps written at a zone offset (minutes east of UTC) as the game
// writes them ("5/18/2026 17:00:00.250-4", "…23:00:00.2502"): the same instants, the same text
// after the stamps.
std::vector<std::string> LinesAt(const std::vector<std::string>& lines, int utcOffsetMinutes);

// The outcome as readable lines (what the model must contain).
std::string DescribeOutcome(const DuelOutcome& o);

}  // namespace ostrel::gencombatlog
