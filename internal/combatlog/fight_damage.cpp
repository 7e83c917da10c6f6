// The builder's work on watched auras, stealth inference, damage to pets, health and position
// samples, and hits between the two duellists.
#include <algorithm>
#include <cmath>

#include "internal/combatlog/fight_internal.h"

namespace ostrel::combatlog::detail {

// Turns parsed combat log lines into the running record of a two-sided fight: aura spans, hits,
// damage totals, health and position samples. Spans live in a side's Auras vector, while the open
// and inferred maps hold indices into it, so a later line can still amend a span; acting out of
// stealth moves an entry from the first map to the second. Swings are queued with the raw amount
// and, for hits between the sides, the index of their timeline event, so that a landed line
// arriving shortly after is recognised as a repeat and not counted twice.
void fightBuilder::watch(const fightLine& line, duellist* t) {
  const Fields& f = line.f;
  const std::string_view e = line.event;
  if (!t || f.size() <= 10 || !e.starts_with("SPELL_AURA_")) return;
  std::string_view name = f[10];
  std::string_view kind = auraKind(name);
  if (kind.empty()) return;
  sideState& st = t->st;
  const Offset r = at(line.t);
  auto open = st.openAuras.find(name);
  std::optional<size_t> idx;
  if (open != st.openAuras.end()) {
    // An open span wins over an inferred one, so a removal ends the current application and not an
    // older guess.
    idx = open->second;
  } else if (auto inf = st.inferredAuras.find(name); inf != st.inferredAuras.end()) {
    idx = inf->second;
  }
  auto close = [&](std::string_view word) {
    AuraSpan& a = t->side.Auras[*idx];
    a.End = r;
    a.Ended = word;
    if (auto it = st.openAuras.find(name); it != st.openAuras.end()) st.openAuras.erase(it);
    if (auto it = st.inferredAuras.find(name); it != st.inferredAuras.end())
      st.inferredAuras.erase(it);
  };
  if (e == "SPELL_AURA_APPLIED" || e == "SPELL_AURA_REFRESH") {
    // The first start stands: an apply or refresh of an open aura changes nothing. A refresh with
    // no open span does start one, at the time of the refresh.
    if (open != st.openAuras.end()) return;
    AuraSpan a;
    a.Name = name;
    a.Kind = kind;
    a.SpellID = atoi64(f[9]);
    a.By = owner_(f[1]);
    a.Start = r;
    a.End = r;
    a.Ended = "fight end";
    t->side.Auras.push_back(std::move(a));
    st.openAuras.emplace(std::string(name), t->side.Auras.size() - 1);
    if (auto it = st.inferredAuras.find(name); it != st.inferredAuras.end())
      st.inferredAuras.erase(it);
  } else if (e == "SPELL_AURA_REMOVED") {
    // For a span with an inferred end this overwrites the guess: inferred at 8000 ms, removed at
    // 9000 ms, it ends at 9000 as "removed".
    if (idx) close("removed");
  } else if (e == "SPELL_AURA_BROKEN" || e == "SPELL_AURA_BROKEN_SPELL") {
    if (idx) close("broken");
  }
}

void fightBuilder::unstealth(const fightLine& line) {
  const Fields& f = line.f;
  const std::string_view e = line.event;
  duellist* a = sideExact(f[1]);
  if (!a) return;
  static constexpr std::string_view kActs[] = {"SWING_DAMAGE",      "RANGE_DAMAGE", "SPELL_DAMAGE",
                                               "SWING_MISSED",      "RANGE_MISSED", "SPELL_MISSED",
                                               "SPELL_CAST_SUCCESS"};
  if (std::find(std::begin(kActs), std::end(kActs), e) == std::end(kActs)) return;
  bool swing = e == "SWING_DAMAGE" || e == "SWING_MISSED";
  // Sap and the stealth spells themselves are used from stealth without leaving it.
  if (!swing && f.size() > 10 && (f[10] == "Sap" || isStealthAura(f[10]))) return;
  const Offset r = at(line.t);
  sideState& st = a->st;
  for (auto it = st.openAuras.begin(); it != st.openAuras.end();) {
    AuraSpan& span = a->side.Auras[it->second];
    // Stealth must be more than 200 ms old to be ended: applied 100 ms before a swing it stays
    // open, 300 ms before it ends at the swing.
    if (span.Kind == "stealth" && span.Start < r - 200ms) {
      span.End = r;
      span.Ended = "inferred";
      // Keep the index under the inferred map before erasing, so a later removal line can still
      // correct the end.
      st.inferredAuras[it->first] = it->second;
      it = st.openAuras.erase(it);
    } else {
      ++it;
    }
  }
}

// Melee echoes: the log follows a melee hit with a landed line of the same source, target and
// amount a few milliseconds later. Swings of both duellists interleave, and a second weapon swings
// at the same instant, so every swing of the last 50 ms is kept, and each landed line is matched
// with the oldest of them that it repeats; a swing has at most one echo.
void fightBuilder::remember(std::deque<swingKey>& swings, swingKey k) {
  while (!swings.empty() && (k.t - swings.front().t > 50ms || swings.size() >= 64))
    swings.pop_front();
  swings.push_back(k);
}

std::optional<swingKey> fightBuilder::echoOf(std::deque<swingKey>& swings, const fightLine& line,
                                             int64_t amount) {
  for (auto it = swings.begin(); it != swings.end(); ++it) {
    // The age is tested here too, because old swings are dropped only when a new one is
    // remembered. A gap of 50 ms still matches, 51 ms does not.
    if (it->src == line.f[1] && it->dst == line.f[5] && it->amount == amount &&
        line.t - it->t <= 50ms) {
      // Copy first: erase destroys the element. Erasing makes a third identical landed line after
      // two swings count as a hit of its own.
      swingKey k = *it;
      swings.erase(it);
      return k;
    }
  }
  return std::nullopt;
}

void fightBuilder::petDamage(const fightLine& line, duellist* s, duellist* p) {
  const Fields& f = line.f;
  const auto& b = line.block;
  if (!b || f.size() <= b->over()) return;
  int64_t amount = atoi64(f[b->amount()]);
  if (line.event == "SWING_DAMAGE") {
    // Remembered before overkill is taken off, since echoes are matched on the raw amount.
    remember(petSwings_, swingKey{line.t, f[1], f[5], amount});
  } else if (line.event == "SWING_DAMAGE_LANDED") {
    if (echoOf(petSwings_, line, amount)) return;
  }
  // A negative overkill such as -1 counts as zero; 500 with 100 overkill leaves 400.
  amount = subSat(amount, std::max<int64_t>(0, atoi64(f[b->over()])));
  if (line.event == "DAMAGE_SPLIT") {
    // A split counts only when the source side also owns the pet; other splits are dropped.
    if (s == p) p->side.Split = addSat(p->side.Split, amount);
    return;
  }
  if (s != p) p->side.PetTaken = addSat(p->side.PetTaken, amount);
}

void fightBuilder::note(duellist* x, const Fields& f, const Block& b, Offset r) {
  Side& s = x->side;
  auto hp = readInt(f[b.health()]), max = readInt(f[b.maxHealth()]);
  // A pair that is unreadable, has no positive maximum or has health above it is skipped; negative
  // health passes.
  if (hp && max && *max > 0 && *max >= *hp) {
    s.MaxHealth = std::max(s.MaxHealth, *max);
    // Rounds to one decimal: 4321 of 10000 gives 432.1, rounded to 432, then 43.2.
    double pct = std::round(static_cast<double>(*hp) * 1000 / static_cast<double>(*max)) / 10;
    if (s.Health.empty() || s.Health.back().Pct != pct) s.Health.push_back(HealthPoint{r, pct});
  }
  auto px = readFloat(f[b.x()]), py = readFloat(f[b.y()]);
  if (px && py) s.Positions.push_back(Position{r, *px, *py});
}

void fightBuilder::damage(duellist* s, duellist* t, std::string_view spell, const fightLine& line,
                          Offset r) {
  const Fields& f = line.f;
  const size_t n = f.size();
  const std::string_view e = line.event;
  const auto& b = line.block;
  if (!b || n <= b->over()) return;
  int64_t amount = atoi64(f[b->amount()]);
  const bool pet = owner_(f[1]) != f[1];
  if (e == "SWING_DAMAGE_LANDED") {
    if (auto swing = echoOf(swings_, line, amount)) {
      // The swing already counted this damage, so the echo is handed on with the index of the
      // swing's event and adds no hit.
      landed(s, t, r, pet, swing->event);
      return;
    }
    if (amount == 0) return;
  }
  int64_t overkill = atoi64(f[b->over()]);
  bool crit = n > b->crit() && f[b->crit()] == "1";
  int64_t school = 1;
  if (!e.starts_with("SWING_") && n >= 12) school = parseFlags(f[11]);

  Hit h;
  h.At = r;
  h.Spell = spell;
  h.Amount = subSat(amount, std::max<int64_t>(0, overkill));
  h.Crit = crit;
  h.Periodic = e == "SPELL_PERIODIC_DAMAGE";
  h.School = school;
  s->side.Hits.push_back(h);
  size_t eventIndex = SIZE_MAX;
  if (e != "DAMAGE_SPLIT") {
    timelineHit(s, t, atoi64(f[9]), e == "DAMAGE_SHIELD", pet, h);
    // Read straight after timelineHit, while the hit's event is still the last one.
    eventIndex = events_.size() - 1;
  }
  // Stores the raw amount, not h.Amount: with overkill the two differ and the landed line would
  // not match.
  if (e == "SWING_DAMAGE") remember(swings_, swingKey{line.t, f[1], f[5], amount, eventIndex});
  t->side.Taken = addSat(t->side.Taken, h.Amount);
  if (!s->side.HitAny) {
    s->side.HitAny = true;
    s->side.FirstHit = r;
  }
  act(s, r);
  lastBlow_ = std::max(lastBlow_, r);
}

}  // namespace ostrel::combatlog::detail
