// Package coach is the duel coach: it judges one rebuilt duel (a combatlog::Fight) and returns
// at most five scored findings, best first, each with a sentence, an optional tip and the lines
// of evidence behind it.
//
//   coach::DuelInfo info;                       // classes, races, levels, result, talents
//   info.MyClass = "ROGUE";
//   info.TheirClass = "MAGE";
//   std::vector<coach::Finding> best = coach::Analyse(&*fight, info);
//   for (const coach::Finding& f : best) show(f.Text, f.Tip, f.Evidence);
//
// Cost: one pass of about twenty rules over the model, each a few linear walks of the side's
// lists; well under a millisecond for a few minutes of fighting.
// Lifetime: the findings own their texts. Threads: Analyse keeps no state between calls and
// only reads tables that are complete once Init has run (it may run on any task, several at
// once). Errors: nothing fails; missing data makes a rule stay silent.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/combatlog/fight.h"
#include "internal/talents/talents.h"

namespace ostrel::coach {

// One coaching finding of a duel.
struct Finding {
  // The rule that made it: a registry name ("opener", "controlled", ...), or "matchup",
  // "fear-break" or "misses".
  std::string Rule;
  double Score = 0;                   // 0 to 1; larger is more important
  std::string Text;                   // what happened
  std::string Tip;                    // what to do about it; may be empty
  std::vector<std::string> Evidence;  // how the app knows; may be empty
  // The opponent spells a matchup finding is about, so later rules need not repeat them.
  // Empty for every other finding; never shown.
  std::vector<std::string> spells;
};

// What the coach knows of a duel besides its fight model.
struct DuelInfo {
  std::string MyClass;  // upper-case class token ("ROGUE", ...); may be empty
  std::string MyRace;   // race token as the addon records it ("Orc", "Scourge"); may be empty
  int MyLevel = 0;      // 0 when not recorded
  std::string TheirClass;
  std::string TheirRace;
  int TheirLevel = 0;
  std::string Result;  // "won", "lost" or ""
  // Decoded talents; null when none were recorded, they failed to decode or they belong to
  // another class.
  std::shared_ptr<const talents::Loadout> MyTalents;
  std::shared_ptr<const talents::Loadout> TheirTalents;
  bool TournamentOn = false;  // the tournament-rules setting was on
  // Opponent spells the matchup findings already talk about. Left empty by callers; Analyse
  // fills it before the rules run.
  std::set<std::string, std::less<>> said;
};

// Judges the duel: the matchup findings, then every rule in registry order, sorted by score
// (stable: equal scores keep that order) and cut to the best five. No fight: no findings.
std::vector<Finding> Analyse(const combatlog::Fight* fight, DuelInfo info);

// The opener rule on its own: who struck first and what the first seconds cost (the duel
// report shows its text). Rule is left empty.
std::optional<Finding> Opener(const combatlog::Fight& fight, const DuelInfo& info);

// Checks the coach's built-in tables against each other and against the combat-log tables.
// Called once at the program's start after combatlog::Init; a failure must stop the program.
base::Result<void> Init();

}  // namespace ostrel::coach
