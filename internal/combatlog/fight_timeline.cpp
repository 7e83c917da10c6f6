// The timeline: one event per line at most (casts, cast starts, hits, ticks, misses,
// interrupts, dispels, heals, deaths), and the health of a melee hit completed from its echo.
#include <algorithm>

#include "internal/combatlog/fight_internal.h"

namespace ostrel::combatlog::detail {

void fightBuilder::timelineLine(const fightLine& line, duellist* s, duellist* t, int64_t id,
                                std::string_view spell, Offset r) {
  const Fields& f = line.f;
  const size_t n = f.size();
  const std::string_view e = line.event;
  const bool self = s && owner_(f[1]) == f[1];
  Event ev;
  ev.At = r;
  ev.SpellID = id;
  ev.Spell = spell;

  if (e == "UNIT_DIED") {
    if (!t) return;
    Event died;
    died.Kind = "died";
    died.At = r;
    record(t, std::move(died));
  } else if (isHeal(e)) {
    const auto& b = line.block;
    if (!b || !s || !t || n <= b->over()) return;
    int64_t heal = subSat(atoi64(f[b->amount()]), std::max<int64_t>(0, atoi64(f[b->over()])));
    if (heal < 1) return;
    ev.Kind = "heal";
    ev.Amount = heal;
    ev.Tick = e == "SPELL_PERIODIC_HEAL";
    record(s, std::move(ev));
  } else if (e == "SPELL_DISPEL" || e == "SPELL_STOLEN") {
    if (!s || n <= 13) return;
    ev.Kind = "dispel";
    ev.OtherID = atoi64(f[12]);
    ev.Other = f[13];
    record(s, std::move(ev));
  } else if (e == "SPELL_INTERRUPT") {
    if (!s || !t || s == t || n <= 13) return;
    ev.Kind = "interrupt";
    ev.OtherID = atoi64(f[12]);
    ev.Other = f[13];
    record(s, std::move(ev));
  } else if (e == "SPELL_CAST_START" || e == "SPELL_CAST_SUCCESS") {
    if (!self) return;
    ev.Kind = e == "SPELL_CAST_START" ? "start" : "cast";
    record(s, std::move(ev));
  } else if (e == "SWING_MISSED" || e == "RANGE_MISSED" || e == "SPELL_MISSED" ||
             e == "SPELL_PERIODIC_MISSED") {
    if (!s || !t || s == t) return;
    ev.Kind = "miss";
    ev.Pet = !self;
    std::string_view absorbed;
    if (e == "SWING_MISSED") {
      ev.SpellID = 6603;
      ev.Spell = "Melee";
      ev.Note = fieldOr(f, 9);  // a line of nine fields has no miss type
      if (n >= 12) absorbed = f[11];
    } else {
      if (n >= 13) ev.Note = f[12];
      if (n >= 15) absorbed = f[14];
    }
    if (ev.Note == "ABSORB") ev.Amount = atoi64(absorbed);
    record(s, std::move(ev));
  }
}

void fightBuilder::timelineHit(duellist* s, duellist* t, int64_t id, bool tick, bool pet,
                               const Hit& h) {
  Event ev;
  ev.At = h.At;
  ev.Pet = pet;
  ev.Kind = h.Periodic || tick ? "tick" : "hit";
  ev.SpellID = h.Spell == "Melee" ? 6603 : id;
  ev.Spell = h.Spell;
  ev.Amount = h.Amount;
  ev.Crit = h.Crit;
  const std::vector<HealthPoint>& hp = t->side.Health;
  ev.Health = !hp.empty() && hp.back().At == h.At ? hp.back().Pct : -1;
  record(s, std::move(ev));
}

// The echo of a melee swing fills the health of the swing's own event, when the echo carries a
// new health reading of the target and the event has none yet.
void fightBuilder::landed(duellist* s, duellist* t, Offset r, bool pet, size_t swingEvent) {
  const std::vector<HealthPoint>& hp = t->side.Health;
  if (hp.empty() || hp.back().At != r || swingEvent >= events_.size()) return;
  Event& ev = events_[swingEvent];
  if (ev.Mine != isMe(s) || ev.Pet != pet || ev.Kind != "hit" || ev.SpellID != 6603 ||
      r - ev.At > 50ms)
    return;
  if (ev.Health < 0) ev.Health = hp.back().Pct;
}

}  // namespace ostrel::combatlog::detail
