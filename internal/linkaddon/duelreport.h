// Duel reports: one coached duel as the duel pipeline keeps it, and the `duelReports` section of
// an account's catch-up entry that carries the reports to the in-game addon. Every report is
// squeezed into a fixed budget (at most 4096 bytes of Lua text without its timeline, at most
// 32,768 bytes of timeline lines); the newest 50 reports are written and only the newest 20
// carry a timeline.
//
// Times are seconds from the duel's start; percentages run from 0 to 100.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/luasv/luasv.h"

namespace ostrel::linkaddon {

// One point of a side's health curve (the report's own type, not the fight model's sample).
struct HealthPoint {
  double T = 0;    // seconds
  double Pct = 0;  // health percent
};

// One crowd-control span on a side.
struct DuelCC {
  std::string Spell;  // the control's name
  double From = 0;
  double To = 0;
  std::string How;  // how the control ended
};

// A defensive or answer spell a side used.
struct DuelUse {
  std::string Spell;
  double T = 0;
};

// A side's talent build.
struct DuelBuild {
  std::string Spec;                  // the specialisation as shown
  std::vector<int64_t> Points;       // points per talent tree (three when known)
  std::vector<std::string> Talents;  // talent names (at most 8 from the pipeline)
};

struct DuelReportSide {
  int64_t Damage = 0;               // damage this side dealt
  std::vector<HealthPoint> Health;  // in time order
  std::vector<DuelCC> CC;
  std::vector<DuelUse> Cooldowns;
  std::optional<DuelBuild> Build;  // absent when the pipeline has no build for the side
};

// One coaching finding.
struct DuelFinding {
  std::string Rule;
  std::string Text;
  std::string Tip;    // may be empty
  double Weight = 0;  // the finding's score, 0 to 1
};

// One timeline event. Kind is one letter: "c" cast, "s" cast started, "h" hit, "k" periodic
// damage tick, "m" miss, "e" heal, "x" control, "i" interrupt, "d" dispel, "D" died.
struct DuelEvent {
  double T = 0;
  bool Mine = false;  // the player's side (else the opponent's)
  bool Pet = false;
  std::string Kind;
  int64_t SpellID = 0;
  int64_t Amount = 0;  // damage or healing
  bool Crit = false;
  double Health = -1;   // health percent logged with the event; negative when none
  bool Tick = false;    // a periodic heal
  double End = 0;       // when a control ended
  std::string Note;     // a miss's kind, or how a control ended
  int64_t OtherID = 0;  // the interrupted or dispelled spell
};

// One coached duel. With NoLog only Why (and Start) mean anything.
struct DuelReport {
  int64_t Start = 0;  // Unix seconds; orders the reports
  bool NoLog = false;
  std::string Why;
  bool Partial = false;  // no combat log reaches the end of the duel's window
  std::string Mode;      // "tournament" or empty
  double Length = 0;
  std::string Opener;
  DuelReportSide Me;
  DuelReportSide Them;
  std::vector<DuelFinding> Findings;  // best first
  std::vector<DuelEvent> Events;      // in time order
};

// An account's reports by duel ID. The account owns one such map and its catch-up shares it.
using DuelReportMap = std::map<std::string, DuelReport>;

// At most n points of a health curve: the first and the last point and, between them, the
// lowest point of each of n - 2 equal time buckets. n of 1 or less, or at least the number of
// points, returns the curve unchanged; n of 2 returns its ends.
std::vector<HealthPoint> ThinHealth(const std::vector<HealthPoint>& points, int n);

}  // namespace ostrel::linkaddon
