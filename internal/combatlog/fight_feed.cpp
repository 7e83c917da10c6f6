// The builder's per-line step: the dispatch of one line and the rules that live in it (stealth
// state, casts, interrupts, tracked uses, control spans, misses, heals, absorbs, banned items,
// deaths, first actions).
#include <algorithm>

#include "internal/combatlog/fight_internal.h"

namespace ostrel::combatlog::detail {

namespace {

bool oneOf(std::string_view e, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), e) != names.end();
}

bool isMissEvent(std::string_view e) {
  return oneOf(e, {"SWING_MISSED", "RANGE_MISSED", "SPELL_MISSED", "SPELL_PERIODIC_MISSED"});
}

}  // namespace

// Closes the open span of one spell on this side. openCC maps a spell ID to an index into side.CC,
// and a spell with no entry is ignored, so callers need not check first. The broken mark goes with
// the span; left behind, it would make the next span of the same spell end as "broken".
void fightBuilder::endCC(duellist* d, int64_t spell, std::string_view word, Offset r) {
  auto it = d->st.openCC.find(spell);
  if (it == d->st.openCC.end()) return;
  CCSpan& c = d->side.CC[it->second];
  c.Ended = word;
  c.End = r;
  d->st.openCC.erase(it);
  d->st.brokenCC.erase(spell);
}

void fightBuilder::feed(const fightLine& line) {
  const Fields& f = line.f;
  const size_t n = f.size();
  const std::string_view e = line.event;
  // The source resolves a pet to its owner, while the target must be the duellist itself. So a
  // pet's kick counts for its owner, but a blow on a pet is no blow on the owner.
  duellist* src = side(f[1]);
  duellist* tgt = sideExact(f[5]);

  // Both calls come before the anchor test because they need the lines from before the fight too.
  watch(line, tgt);
  unstealth(line);
  if (line.t < anchorAt_) {
    beforeFight(line, tgt);
    return;
  }
  const Offset r = at(line.t);

  const auto& b = line.block;
  if (b) {
    if (duellist* x = sideExact(f[b->unit()])) note(x, f, *b, r);
  }
  duellist* acting = sideExact(f[1]);
  if (acting && (e == "SPELL_CAST_SUCCESS" || e == "SPELL_AURA_APPLIED"))
    acting->side.Actions.push_back(r);
  if (!src && !tgt) return;

  // Amount and shield name are counted from the end of the line, so the number of fields before
  // them may vary. With 16 fields they are f[13] and f[11].
  if (e == "SPELL_ABSORBED" && src && tgt && src != tgt && n > 15) {
    auto amount = readInt(f[n - 3]);
    if (amount && *amount > 0) {
      int64_t& sum = tgt->side.Absorbed[std::string(f[n - 5])];
      sum = addSat(sum, *amount);
    }
  }

  int64_t id = 0;
  std::string_view spell = "";  // never a null view: copies of it must not see one
  // Swings keep id 0 and an empty name, since their fields from 9 on hold no spell.
  if ((e.starts_with("SPELL_") || e.starts_with("RANGE_") || e == "DAMAGE_SHIELD") && n > 10) {
    id = atoi64(f[9]);
    spell = f[10];
  }

  timelineLine(line, src, tgt, id, spell, r);

  if (src && oneOf(e, {"SPELL_CAST_SUCCESS", "SPELL_AURA_APPLIED", "SPELL_DAMAGE", "SPELL_HEAL"})) {
    if (auto item = BannedItem(id)) {
      std::vector<BannedUse>& banned = src->side.Banned;
      // The gap is measured from the last recorded use, not the last line seen. With lines at 1.0,
      // 2.5 and 3.5 s, the second is dropped and the third, 2.5 s after the first, is a new use.
      if (banned.empty() || banned.back().Item != *item || r - banned.back().At > 2s) {
        banned.push_back(BannedUse{r, std::string(*item), std::string(spell)});
      }
    }
  }

  // False for a pet's line, which keeps pet casts out of the owner's Casts, Failed and Used.
  const bool self = src && owner_(f[1]) == f[1];
  if (e == "UNIT_DIED") {
    if (tgt) tgt->side.Died = true;
  } else if (isHeal(e)) {
    if (b && tgt && n > b->over()) {
      // Only effective healing counts: 900 with 300 over adds 600, 500 with 700 over adds 0, and
      // an overheal of -1 is taken as 0.
      int64_t heal = subSat(atoi64(f[b->amount()]), std::max<int64_t>(0, atoi64(f[b->over()])));
      tgt->side.Healed = addSat(tgt->side.Healed, std::max<int64_t>(0, heal));
    }
  } else if (e == "SPELL_DISPEL" || e == "SPELL_STOLEN") {
    // Field 12 is the aura taken off; id is the spell that removed it. The removal line that
    // follows finds no open span, so "dispelled" stays.
    if (tgt && n > 12) endCC(tgt, atoi64(f[12]), "dispelled", r);
  } else if (e == "SPELL_INTERRUPT") {
    if (src && tgt && src != tgt && n > 13) {
      src->side.Interrupts.push_back(Interrupt{r, std::string(spell), std::string(f[13])});
      // openCast is the index into Casts plus one, so 0 means no cast is open.
      if (tgt->st.openCast > 0) {
        Cast& c = tgt->side.Casts[tgt->st.openCast - 1];
        c.End = r;
        c.Interrupted = true;
        tgt->st.openCast = 0;
      }
    }
  } else if (e == "SPELL_CAST_START") {
    if (self) {
      if (src->st.openCast > 0) src->side.Casts[src->st.openCast - 1].End = r;
      src->side.Casts.push_back(Cast{r, r, std::string(spell), false, false});
      src->st.openCast = src->side.Casts.size();
    }
  } else if (e == "SPELL_CAST_FAILED") {
    if (self) {
      src->side.Failed++;
      if (src->st.openCast > 0) {
        Cast& c = src->side.Casts[src->st.openCast - 1];
        // A failed press of another spell does not stop the cast in progress.
        if (c.Spell == spell) {
          c.End = r;
          src->st.openCast = 0;
        }
      }
    }
  } else if (e == "SPELL_CAST_SUCCESS") {
    if (self) castSuccess(src, spell, r);
  } else if (e == "SPELL_AURA_REMOVED") {
    if (tgt) auraRemoved(tgt, id, spell, r);
  } else if (e == "SPELL_AURA_APPLIED" || e == "SPELL_AURA_REFRESH") {
    auraApplied(line, src, tgt, id, spell, r);
  } else if (isMissEvent(e)) {
    if (src && tgt && src != tgt) missRule(line, src, id, spell, r);
  } else if (e == "SPELL_AURA_BROKEN" || e == "SPELL_AURA_BROKEN_SPELL") {
    if (tgt) auraBroken(line, src, tgt, id, spell);
  } else if (oneOf(e, {"SWING_DAMAGE", "SWING_DAMAGE_LANDED", "RANGE_DAMAGE", "SPELL_DAMAGE",
                       "SPELL_PERIODIC_DAMAGE", "DAMAGE_SHIELD", "DAMAGE_SPLIT"})) {
    // A hit on a pet has no tgt, so it is booked here and not by damage() below.
    if (duellist* p = petOwner(f[5]); p && src) petDamage(line, src, p);
    if (src && tgt && src != tgt)
      damage(src, tgt, e.starts_with("SWING_") ? std::string_view("Melee") : spell, line, r);
  }
}

void fightBuilder::beforeFight(const fightLine& line, duellist* tgt) {
  const Fields& f = line.f;
  const size_t n = f.size();
  const std::string_view e = line.event;
  if (tgt && n > 10 && isStealthAura(f[10])) {
    if (e == "SPELL_AURA_APPLIED") {
      tgt->st.stealthed = true;
    } else if (oneOf(e, {"SPELL_AURA_REMOVED", "SPELL_AURA_BROKEN", "SPELL_AURA_BROKEN_SPELL"})) {
      tgt->st.stealthed = false;
    }
  }
  if (e == "SPELL_CAST_SUCCESS" && n > 10) {
    if (duellist* acting = sideExact(f[1])) {
      const Offset r = at(line.t);
      if (tracked(f[10])) acting->side.Used.push_back(Use{r, std::string(f[10])});
      // Earlier casts can still be tracked uses, but they stay off the timeline.
      if (line.t >= start_) {
        Event ev;
        ev.Kind = "cast";
        ev.At = r;
        ev.SpellID = atoi64(f[9]);
        ev.Spell = f[10];
        record(acting, std::move(ev));
      }
    }
  }
}

// Any success ends the open cast, yet only the same spell marks it Done. An instant has no start
// line, so it adds no entry to Casts.
void fightBuilder::castSuccess(duellist* s, std::string_view spell, Offset r) {
  if (s->st.openCast > 0) {
    Cast& c = s->side.Casts[s->st.openCast - 1];
    c.End = r;
    if (c.Spell == spell) c.Done = true;
    s->st.openCast = 0;
  }
  if (tracked(spell)) {
    s->side.Used.push_back(Use{r, std::string(spell)});
    if (isFreedomEffect(spell)) s->st.lastFreedom = s->side.Used.back();
  }
  act(s, r);
}

// A break outranks a freedom effect, which outranks plain expiry. With removal at 4000 ms, a
// freedom effect at 3500 frees (500 ms, inclusive) and one at 3400 does not.
void fightBuilder::auraRemoved(duellist* t, int64_t id, std::string_view spell, Offset r) {
  if (isStealthAura(spell)) t->st.stealthed = false;
  auto it = t->st.openCC.find(id);
  if (it == t->st.openCC.end()) return;
  if (t->st.brokenCC.contains(id)) {
    endCC(t, id, "broken", r);
  } else if (t->st.lastFreedom && r - t->st.lastFreedom->At <= 500ms) {
    // Must precede endCC, which erases the entry that it points to.
    t->side.CC[it->second].FreedBy = t->st.lastFreedom->Spell;
    endCC(t, id, "freed", r);
  } else {
    endCC(t, id, "expired", r);
  }
}

void fightBuilder::auraApplied(const fightLine& line, duellist* s, duellist* t, int64_t id,
                               std::string_view spell, Offset r) {
  const Fields& f = line.f;
  auto control = ControlBySpell(id);
  if (line.event == "SPELL_AURA_APPLIED" && control) {
    // Runs before the target check, because a controlled pet leaves t null. A refresh is not
    // counted.
    if (duellist* p = petOwner(f[5]); p && s && s != p) p->side.PetCC++;
  }
  if (!t) return;
  if (isStealthAura(spell) && line.event == "SPELL_AURA_APPLIED") t->st.stealthed = true;
  if (!control) return;
  // A refresh or a second application ends the running span and starts a new one at the same
  // instant.
  endCC(t, id, "expired", r);
  CCSpan span;
  span.SpellID = id;
  span.Control = *control;
  span.By = owner_(f[1]);
  span.Start = r;
  span.End = r;
  // Stands unless endCC later overwrites it.
  span.Ended = "fight end";
  t->side.CC.push_back(std::move(span));
  if (s && s != t) {
    act(s, r);
    Event ev;
    ev.Kind = "control";
    ev.At = r;
    ev.SpellID = id;
    ev.Spell = spell;
    ev.Pet = owner_(f[1]) != f[1];
    record(s, std::move(ev));
  }
  t->st.openCC[id] = t->side.CC.size() - 1;
}

void fightBuilder::missRule(const fightLine& line, duellist* s, int64_t id, std::string_view spell,
                            Offset r) {
  const Fields& f = line.f;
  s->side.Missed++;
  Miss m{r, "Melee", 0, "", 1};
  if (line.event == "SWING_MISSED") {
    m.Type = fieldOr(f, 9);  // a line of nine fields has no miss type
  } else if (f.size() > 12) {
    m.Spell = spell;
    m.SpellID = id;
    m.Type = f[12];
    m.School = parseFlags(f[11]);
  }
  s->side.Misses.push_back(std::move(m));
  act(s, r);
}

// Only marks the span and names the breaker. The removal line sets its end, so a span that is
// broken but never removed keeps "fight end".
void fightBuilder::auraBroken(const fightLine& line, duellist* s, duellist* t, int64_t id,
                              std::string_view spell) {
  const Fields& f = line.f;
  if (isStealthAura(spell)) {
    t->st.stealthed = false;
    // Found needs the other duellist to break stealth before this one has acted.
    if (s && s != t && !t->side.Acted) t->side.Found = true;
  }
  auto it = t->st.openCC.find(id);
  if (it == t->st.openCC.end()) return;
  CCSpan& c = t->side.CC[it->second];
  c.BrokenBy =
      line.event == "SPELL_AURA_BROKEN_SPELL" && f.size() > 13 ? f[13] : std::string_view("Melee");
  c.Breaker = owner_(f[1]);
  t->st.brokenCC.insert(id);
}

}  // namespace ostrel::combatlog::detail
