// The fight model's insides: the builder behind BuildFight and the position samples behind the
// distances. The builder reads the kept lines through views into the caller's texts, which live
// for the whole build; everything it puts into the model is copied.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/combatlog/fight.h"
#include "internal/combatlog/lines.h"
#include "internal/combatlog/tables_internal.h"

namespace ostrel::combatlog::detail {

using namespace std::chrono_literals;

// One kept line.
struct fightLine {
  Time t;
  std::string_view event;
  Fields f;
  std::optional<Block> block;  // its advanced block (advancedBlock)
};

// Owner GUIDs of pets and summons, learned from every kept line.
class ownerMap {
 public:
  void note(const fightLine& line);
  // The unit's owner, or the unit itself.
  std::string_view operator()(std::string_view guid) const;

 private:
  std::unordered_map<std::string_view, std::string_view> owners_;
};

// One melee swing remembered for the echo check.
struct swingKey {
  Time t;
  std::string_view src;
  std::string_view dst;
  int64_t amount = 0;
  size_t event = SIZE_MAX;  // index of its timeline event, if it made one
};

// The builder's open state for one duellist.
struct sideState {
  bool stealthed = false;
  std::map<int64_t, size_t> openCC;  // control spell -> index in CC
  size_t openCast = 0;               // index + 1 in Casts; 0 = none open
  std::optional<Use> lastFreedom;
  std::map<std::string, size_t, std::less<>> openAuras;      // aura name -> index in Auras
  std::map<std::string, size_t, std::less<>> inferredAuras;  // stealth ended by inference
  std::set<int64_t> brokenCC;
};

struct duellist {
  Side side;
  sideState st;
};

// Saturating arithmetic for amounts read from the log.
int64_t addSat(int64_t a, int64_t b);
int64_t subSat(int64_t a, int64_t b);
// A decimal field as an integer, 0 when it doesn't read.
inline int64_t atoi64(std::string_view s) { return readInt(s).value_or(0); }
// Field i, or "" when the line has none (a view that is never null, so copying it is safe).
inline std::string_view fieldOr(const Fields& f, size_t i) {
  return i < f.size() ? f[i] : std::string_view("");
}
// Whether an event is an exchange of damage ("..._DAMAGE", DAMAGE_SHIELD, DAMAGE_SPLIT).
inline bool damageEvent(std::string_view e) { return isDamage(e); }
// A spell whose uses the model keeps.
bool tracked(std::string_view name);

class fightBuilder {
 public:
  fightBuilder(std::string_view me, std::string_view them, const ownerMap& owner, Time start);

  // The instant of the first blow, or nothing.
  std::optional<Time> anchor(std::span<const fightLine> lines, Time from, Time start) const;
  void setAnchor(Time at) {
    anchorAt_ = at;
    firstBlow_ = at - start_;
  }
  void feed(const fightLine& line);
  void finish(Time end);
  bool empty() const;
  Fight take(Time start, std::chrono::nanoseconds seen);

 private:
  duellist* side(std::string_view guid);
  duellist* sideExact(std::string_view guid);
  duellist* petOwner(std::string_view guid);
  const duellist* side(std::string_view guid) const;
  const duellist* sideExact(std::string_view guid) const;
  bool blow(const fightLine& line) const;
  Offset at(Time t) const { return t - start_; }
  bool isMe(const duellist* d) const { return d == &me_; }
  void act(duellist* d, Offset r);
  void record(duellist* d, Event e);
  void endCC(duellist* d, int64_t spell, std::string_view word, Offset r);

  // The feed (rules per event).
  void beforeFight(const fightLine& line, duellist* target);
  void castSuccess(duellist* s, std::string_view spell, Offset r);
  void auraRemoved(duellist* t, int64_t id, std::string_view spell, Offset r);
  void auraApplied(const fightLine& line, duellist* s, duellist* t, int64_t id,
                   std::string_view spell, Offset r);
  void missRule(const fightLine& line, duellist* s, int64_t id, std::string_view spell, Offset r);
  void auraBroken(const fightLine& line, duellist* s, duellist* t, int64_t id,
                  std::string_view spell);

  // Damage, auras and samples.
  void watch(const fightLine& line, duellist* t);
  void unstealth(const fightLine& line);
  void petDamage(const fightLine& line, duellist* s, duellist* p);
  void note(duellist* x, const Fields& f, const Block& b, Offset r);
  void damage(duellist* s, duellist* t, std::string_view spell, const fightLine& line, Offset r);
  // The swing an echo line repeats: one of the recent swings with the same source, target and
  // amount, taken from the list so that each swing has at most one echo.
  std::optional<swingKey> echoOf(std::deque<swingKey>& swings, const fightLine& line,
                                 int64_t amount);
  static void remember(std::deque<swingKey>& swings, swingKey k);

  // Timeline.
  void timelineLine(const fightLine& line, duellist* s, duellist* t, int64_t id,
                    std::string_view spell, Offset r);
  void timelineHit(duellist* s, duellist* t, int64_t id, bool tick, bool pet, const Hit& h);
  void landed(duellist* s, duellist* t, Offset r, bool pet, size_t swingEvent);
  void timelineControls();

  duellist me_;
  duellist them_;
  const ownerMap& owner_;
  Time anchorAt_;
  Time start_;
  Offset firstBlow_{0};
  Offset length_{0};
  Offset lastBlow_{0};
  std::deque<swingKey> swings_;     // recent melee swings between the sides
  std::deque<swingKey> petSwings_;  // recent melee swings on a side's pet
  std::vector<Event> events_;
};

// The position samples behind Distance and PairedDistance.
std::optional<Position> positionAt(std::span<const Position> positions, Offset at);
std::optional<Position> nearest(std::span<const Position> positions, Offset at);

}  // namespace ostrel::combatlog::detail
