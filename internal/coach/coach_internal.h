// What the coach's own files share: the knowledge tables, the text and span helpers, the rule
// functions and the registry that lists them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/coach/coach.h"

namespace ostrel::coach::detail {

using namespace std::chrono_literals;
using combatlog::CCSpan;
using combatlog::Fight;
using combatlog::Side;
using Offset = std::chrono::nanoseconds;

// ---- knowledge tables

// The kind of a threat: links a threat row to the counter tips for it.
enum Kind : int {
  kindCast = 0,
  kindChannel,
  kindHeal,
  kindPolymorph,
  kindFear,
  kindRoot,
  kindShield,
  kindHot,
  kindScream,
  kindNova,
  kindStun,
  kindDot,
  kindCurse,
  kindSting,
  kindShots,
  kindTrap,
  kindMelee,
  kindOpener,
  kindCount
};

// A short constant list of names (at most four).
struct Names {
  std::array<std::string_view, 4> items{};
  size_t n = 0;
  constexpr Names() = default;
  constexpr Names(std::initializer_list<std::string_view> l) {
    for (std::string_view s : l) {
      if (n == items.size()) throw "more than four names";
      items[n++] = s;
    }
  }
  constexpr const std::string_view* begin() const { return items.data(); }
  constexpr const std::string_view* end() const { return items.data() + n; }
  constexpr size_t size() const { return n; }
  constexpr bool empty() const { return n == 0; }
  constexpr bool contains(std::string_view s) const {
    for (size_t i = 0; i < n; i++) {
      if (items[i] == s) return true;
    }
    return false;
  }
};

// How a threat is weighed in a fight.
enum Measure : int { measureDamage = 0, measureAbsorb = 1, measureHealing = 2, measureControl = 3 };

// One opponent threat.
struct Threat {
  std::string_view cls;  // the opponent class it is for
  Names spells;          // never empty; the first names the threat's cooldown
  Kind kind;
  Measure measure;
  double threshold;  // a fraction of health, or seconds held for controls
};

// One counter tip of a player class against a kind of threat.
struct Counter {
  std::string_view cls;  // the player's class ("" for the class-independent rows)
  Kind kind;
  Names needs;           // the player's own spells the tip relies on
  std::string_view tip;  // may hold "{cooldown}"
  Names vs;              // opponent classes it is for; empty: any
};

std::span<const Threat> threats();
// Every class counter row, each class's and kind's rows in their order.
std::span<const Counter> counters();
// The class-independent counter for a kind, or null.
const Counter* anyCounter(Kind kind);
// The level the class learns the spell at from the coach's own list; 0 when unknown.
int learnedAt(std::string_view cls, std::string_view spell);

bool isAnswerRole(std::string_view role);
bool isOpener(std::string_view spell);
bool isChannelled(std::string_view spell);
// The words for a pre-duel buff kind ("" when the kind has none).
std::string_view preBuffWords(std::string_view auraKind);
// Whether the aura is an immunity, and whether it stops physical attacks only.
std::optional<bool> immunityPhysical(std::string_view aura);
std::string_view immuneTip(std::string_view cause);
double interruptRange(std::string_view spell);
std::string_view interruptClass(std::string_view spell);
std::string_view missWord(std::string_view type);
bool isCaster(std::string_view cls);
bool isMelee(std::string_view cls);
bool isFreeze(int64_t spellID);

// ---- text and span helpers

// "%s%d:%02d": whole minutes and seconds, rounded to the nearest second (halves away from zero).
std::string clock(Offset d);
// "at 0:10" when both clock texts agree, else "from 0:10 to 0:16".
std::string between(Offset from, Offset to);
// "%.1f s".
std::string secs(Offset d);
// "a", "a and b", "a, b and c".
std::string list(std::span<const std::string> items);
double clamp(double x);
// Integer percent rounded half up; 0 when whole is 0 or less.
int64_t pct(int64_t part, int64_t whole);
// A %.0f or %.1f of a plain number, rounded as printf does.
std::string fixed0(double v);
double seconds(Offset d);

// One chain of controls.
struct Chain {
  Offset from{0};
  Offset to{0};
  std::vector<std::string_view> names;
};

std::vector<const CCSpan*> held(std::span<const CCSpan> spans);
std::vector<Chain> merged(std::span<const CCSpan* const> spans, Offset until, Offset gap);
Offset controlledBetween(std::span<const CCSpan* const> spans, Offset from, Offset to);
// held() and controlledBetween() together: the time in [from, to] the side was held by
// controls other than roots.
Offset heldBetween(const Side& side, Offset from, Offset to);
// to - from less heldBetween.
Offset freeTime(const Side& side, Offset from, Offset to);

// The union of a set of spans, for many questions of the time covered within a window: the
// same answers as controlledBetween, without sorting the spans again for every window.
class Cover {
 public:
  void add(Offset start, Offset end);
  // After the last add and before the first question.
  void build();
  Offset between(Offset from, Offset to) const;

 private:
  std::vector<std::pair<Offset, Offset>> iv_;
};
// A Cover of the side's controls other than roots.
Cover heldCover(const Side& side);

// A side's position and health lookups for rules that ask many times: the same answers as the
// fight model's PairedDistance, Distance and HealthAt, found by binary search while the samples
// are in time order (as the builder records them), by the model's own walk when they are not.
class Samples {
 public:
  explicit Samples(const Side& side);
  double healthAt(Offset at) const;
  const Side& side() const { return *side_; }

 private:
  friend std::optional<double> pairedDistance(const Samples& a, const Samples& b, Offset at);
  friend std::optional<double> distance(const Samples& a, const Samples& b, Offset at);
  std::optional<combatlog::Position> positionAt(Offset at) const;
  std::optional<combatlog::Position> nearest(Offset at) const;
  const Side* side_;
  bool positionsSorted_;
  bool healthSorted_;
};
std::optional<double> pairedDistance(const Samples& a, const Samples& b, Offset at);
std::optional<double> distance(const Samples& a, const Samples& b, Offset at);
void appendTalentNote(std::vector<std::string>& evidence, const talents::Loadout* loadout,
                      std::string_view name);
bool castIn(const Side& side, Offset from, Offset to);
combatlog::Readiness ready(const Fight& f, const Side& side, std::string_view spell,
                           Offset cooldown, Offset at);

// ---- matchups

std::optional<std::string> answerFor(const Threat& t, std::string_view myClass, int myLevel);
std::optional<Finding> weigh(const Threat& t, const Fight& fight);
std::string cooldown(Offset d);
std::vector<Finding> Matchups(const Fight& fight, const DuelInfo& info);

// ---- rules (each a pure function of the fight and the info)

using Rule = std::optional<Finding> (*)(const Fight&, const DuelInfo&);
struct RuleEntry {
  std::string_view name;
  Rule fn;
};
std::span<const RuleEntry> registry();
// Sorts findings best first (stable; a score that is not a number last) and keeps the first cap.
void rankFindings(std::vector<Finding>& findings, size_t cap);

std::optional<Finding> Opener(const Fight& f, const DuelInfo& info);
std::optional<Finding> Controlled(const Fight& f, const DuelInfo& info);
std::optional<Finding> UnusedAnswers(const Fight& f, const DuelInfo& info);
std::optional<Finding> OwnBreaks(const Fight& f, const DuelInfo& info);
std::optional<Finding> Interrupts(const Fight& f, const DuelInfo& info);
std::optional<Finding> Diminishing(const Fight& f, const DuelInfo& info);
std::optional<Finding> RacialUnused(const Fight& f, const DuelInfo& info);
std::optional<Finding> DamageRace(const Fight& f, const DuelInfo& info);
std::optional<Finding> Immune(const Fight& f, const DuelInfo& info);
std::optional<Finding> Rooted(const Fight& f, const DuelInfo& info);
std::optional<Finding> InterruptTrade(const Fight& f, const DuelInfo& info);
std::optional<Finding> VanishDot(const Fight& f, const DuelInfo& info);
std::optional<Finding> Tournament(const Fight& f, const DuelInfo& info);
std::optional<Finding> SoulLink(const Fight& f, const DuelInfo& info);
std::optional<Finding> Range(const Fight& f, const DuelInfo& info);
std::optional<Finding> DefensiveTiming(const Fight& f, const DuelInfo& info);
std::optional<Finding> Shatter(const Fight& f, const DuelInfo& info);
std::optional<Finding> CCWindow(const Fight& f, const DuelInfo& info);
std::optional<Finding> LevelGap(const Fight& f, const DuelInfo& info);

// ---- helpers of single rules, open to their tests

bool givenOpener(std::string_view mine, std::string_view theirs);
struct Idle {
  Offset idle{0};
  std::vector<std::string> lines;
};
Idle idleTime(const Fight& f);
std::string failedWords(const std::array<int, 5>& counts);
std::string kindsText(const std::array<int, 5>& counts);
std::string missTip(const std::array<int, 5>& counts);
std::string cooldownText(Offset d);
bool diminishedOut(const Side& side, const combatlog::Control& control, Offset at);
bool usedWindow(const Fight& f, Offset from, Offset to);

// The miss types that count as failed attacks, in their order.
inline constexpr std::array<std::string_view, 5> kMissTypes = {"MISS", "DODGE", "PARRY", "BLOCK",
                                                               "RESIST"};

}  // namespace ostrel::coach::detail
