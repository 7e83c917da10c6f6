// The fight model: one duel between the player (me) and one opponent (them), rebuilt from the
// combat-log lines around it. BuildFight is its only maker; the duel coach and the duel pipeline
// read it. Offsets are nanoseconds from the duel's start (negative before it). The model owns its
// strings, so it outlives the lines it was built from; its lists refer to nothing by pointer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/combatlog/lines.h"
#include "internal/combatlog/tables.h"

namespace ostrel::combatlog {

using Offset = std::chrono::nanoseconds;

// One control that lay on a side.
struct CCSpan {
  int64_t SpellID = 0;
  combatlog::Control Control;  // the controls-table record (its texts are static table data)
  std::string By;              // who applied it (a pet's owner stands in for the pet)
  Offset Start{0};
  Offset End{0};  // equal to Start while open
  // "expired", "broken", "freed", "dispelled", or "fight end" while open and when the duel
  // ended with it on.
  std::string Ended;
  std::string BrokenBy;  // the spell whose damage broke it ("Melee" for a melee hit)
  std::string Breaker;   // who broke it, owner-resolved
  std::string FreedBy;   // the freedom effect that ended it

  Offset Length() const { return End - Start; }
};

// One watched aura that lay on a side.
struct AuraSpan {
  std::string Name;
  std::string Kind;  // the aura-kind word ("stealth", "immune", "snare", ...)
  int64_t SpellID = 0;
  std::string By;
  Offset Start{0};
  Offset End{0};
  std::string Ended;  // "removed", "broken", "inferred", or "fight end" while open
};

// One hit dealt.
struct Hit {
  Offset At{0};
  std::string Spell;   // "Melee" for melee swings; empty for a damage-split line
  int64_t Amount = 0;  // damage less overkill
  bool Crit = false;
  bool Periodic = false;
  int64_t School = 0;  // spell school bits; 1 for melee
};

// One missed attack.
struct Miss {
  Offset At{0};
  std::string Spell;  // "Melee" for melee
  int64_t SpellID = 0;
  std::string Type;  // as the log writes it ("DODGE", "ABSORB", ...)
  int64_t School = 1;
};

// One cast a side began.
struct Cast {
  Offset Start{0};
  Offset End{0};
  std::string Spell;
  bool Done = false;
  bool Interrupted = false;
};

// A tracked spell a side cast.
struct Use {
  Offset At{0};
  std::string Spell;
};

struct Interrupt {
  Offset At{0};
  std::string Spell;        // the interrupting spell
  std::string Interrupted;  // the spell cut off
};

// A world position in yards.
struct Position {
  Offset At{0};
  double X = 0;
  double Y = 0;
};

// A use of an item the duel tournament bans.
struct BannedUse {
  Offset At{0};
  std::string Item;
  std::string Spell;
};

// A side's hits summed by spell.
struct AbilityDamage {
  std::string Spell;
  int64_t Damage = 0;
  int Hits = 0;
  int Crits = 0;
};

// The side's health percent, one decimal.
struct HealthPoint {
  Offset At{0};
  double Pct = 0;
};

// How a spell's cooldown stood at a moment.
enum class Readiness { OnCooldown, Ready, Maybe };

// One timeline entry.
struct Event {
  Offset At{0};
  bool Mine = false;  // the acting side is me (for "died": the side that died)
  bool Pet = false;   // the actor was a pet of the side
  // "cast", "start", "hit", "tick", "miss", "interrupt", "dispel", "heal", "died", "control".
  std::string Kind;
  int64_t SpellID = 0;  // 6603 for melee
  std::string Spell;    // "Melee" for melee
  int64_t Amount = 0;
  bool Crit = false;
  double Health = 0;  // hits and ticks: the target's health percent then, -1 when unknown
  bool Tick = false;  // heals: periodic
  Offset End{0};      // controls: when it ended
  std::string Note;   // misses: the miss type; controls: how it ended
  int64_t OtherID = 0;
  std::string Other;  // the interrupted spell, the removed aura, or the spell that broke a control
};

// What one duellist did and suffered. Lines before the first blow add only to Auras, Used and
// the stealth state behind FromStealth.
struct Side {
  std::string GUID;
  int64_t MaxHealth = 0;
  std::vector<HealthPoint> Health;   // a point only when the percent changes
  std::vector<Hit> Hits;             // dealt to the other side, pets' included
  std::vector<AbilityDamage> Dealt;  // Hits by spell: largest first, then by name
  int64_t Taken = 0;
  std::map<std::string, int64_t>
      Absorbed;  // absorbing spell -> amount absorbed of the other side's attacks
  int64_t Healed = 0;
  Offset FirstAction{0};
  Offset FirstHit{0};
  bool Acted = false;
  bool HitAny = false;
  bool FromStealth = false;  // stealthed when it first acted
  bool Found = false;        // its stealth was broken by the other side before it acted
  std::vector<CCSpan> CC;
  std::vector<Use> Used;
  std::vector<Cast> Casts;
  std::vector<Interrupt> Interrupts;
  int Failed = 0;
  int Missed = 0;
  std::vector<Miss> Misses;
  std::vector<AuraSpan> Auras;
  std::vector<BannedUse> Banned;
  std::vector<Offset> Actions;  // its own successful casts and applied auras
  int64_t Split = 0;            // damage it split onto its own pet
  int64_t PetTaken = 0;         // damage the other side dealt to its pets
  int PetCC = 0;                // controls the other side put on its pets
  std::vector<Position> Positions;
  bool Died = false;

  // A control other than a root covers the offset (Start <= at < End).
  bool ControlledAt(Offset at) const;
  int64_t DamageDealt() const;
  // Damage of the hits with from <= At < to.
  int64_t DealtBetween(Offset from, Offset to) const;
  // The health percent at the offset; 100 before the first point.
  double HealthAt(Offset at) const;
  // The health percent just before the offset; 100 when there is none.
  double StartHealth(Offset at) const;
  // The first use of the spell at or after from, or null.
  const Use* UsedSpell(std::string_view spell, Offset from) const;
  // Whether the spell was on cooldown at the offset, surely ready, or may have been used before
  // the kept log begins (seen: how far the log reaches back before the start).
  Readiness Ready(std::string_view spell, std::chrono::nanoseconds cooldown, Offset at,
                  std::chrono::nanoseconds seen) const;
  // The first span of the aura that covers the offset (ends included), or null.
  const AuraSpan* AuraAt(std::string_view name, Offset at) const;
};

// One rebuilt duel.
struct Fight {
  Time Start;           // as the caller gave it; the origin of every offset
  Offset FirstBlow{0};  // the first blow; may be negative
  Offset Length{0};
  std::chrono::nanoseconds Seen{0};  // how far before Start the kept lines reach
  Side Me;
  Side Them;
  std::vector<Event> Events;  // in line order

  // Length - FirstBlow, but at least one second.
  std::chrono::nanoseconds Span() const;
};

// Rebuilds the duel between me and them (or, when them is empty, the player who traded the most
// damage with me and has a first blow) from the raw lines around it. since: no blow before it
// counts (Time{} for none). Nothing when no duel can be rebuilt.
std::optional<Fight> BuildFight(std::span<const std::string_view> lines, std::string_view me,
                                std::string_view them, Time start, Time end, Time since);
std::optional<Fight> BuildFight(std::span<const std::string> lines, std::string_view me,
                                std::string_view them, Time start, Time end, Time since);

// How a side's position at an instant is read from its position samples. Between the samples on
// either side of the instant, when they lie at most kPositionSpan apart, it is interpolated;
// otherwise it is the nearer of the two (only the earlier when none lies after) within
// kPositionSnap, the earlier on a tie. The sample nearest in time, as Distance takes it, counts
// within kPositionSpan.
inline constexpr Offset kPositionSnap = std::chrono::milliseconds(500);
inline constexpr Offset kPositionSpan = std::chrono::seconds(2);

// The position at `at` by that rule, from the samples around it: next is the index of the first
// sample not earlier than at (positions.size() when there is none), so that positions[next - 1]
// is the last one before it. Nothing when no sample is near enough. For callers that find next
// their own way (a binary search over samples known to be in time order).
std::optional<Position> PositionAround(std::span<const Position> positions, size_t next, Offset at);

// The distance in yards between two sides at an offset, each from its sample nearest in time
// within kPositionSpan; nothing when either has none.
std::optional<double> Distance(const Side& a, const Side& b, Offset at);
// The same with each side's position at the instant (interpolated between close samples).
std::optional<double> PairedDistance(const Side& a, const Side& b, Offset at);

}  // namespace ostrel::combatlog
