// The answer rules about interrupts: their casts that went through while the player's interrupt
// was ready, and the interrupts the two traded (casts cut off, interrupts that hit nothing).
#include <algorithm>

#include <fmt/format.h>

#include "internal/coach/coach_internal.h"
#include "internal/combatlog/tables.h"

namespace ostrel::coach::detail {

using combatlog::Readiness;

// Sorts their finished casts into three groups by what stood between the player and the interrupt.
// The strongest group that isn't empty picks the text: in reach, then out of reach. Casts finished
// while the player was controlled are evidence and don't make a finding unless the interrupt was
// used.
std::optional<Finding> Interrupts(const Fight& f, const DuelInfo& info) {
  const combatlog::Ability* kick = nullptr;
  // The first interrupt in table order that the level allows is taken, so the order of the table
  // matters. A level of 0 or less turns the level test off.
  for (const combatlog::Ability& a : combatlog::ClassAbilities(info.MyClass)) {
    if (info.MyLevel > 0 && a.Level > info.MyLevel) continue;
    if (a.Role == "interrupt") {
      kick = &a;
      break;
    }
  }
  if (kick == nullptr) return std::nullopt;
  const Side& me = f.Me;
  Samples mine(me), theirs(f.Them);
  std::vector<std::string> inReach, outOfReach, controlled;
  for (const combatlog::Cast& c : f.Them.Casts) {
    if (!c.Done || c.End - c.Start < 1s) continue;
    // Readiness, control and distance are all judged at one instant, 300 ms before the cast ends.
    // A cast from 10.0s to 12.5s is judged at 12.2s, so an interrupt that came back at 12.3s
    // doesn't count as ready.
    Offset t = c.End - 300ms;
    // Uses after t are ignored, and a use exactly one cooldown before t counts as ready again.
    bool onCooldown = std::any_of(me.Used.begin(), me.Used.end(), [&](const combatlog::Use& u) {
      return u.Spell == kick->Name && u.At <= t && t - u.At < kick->Cooldown;
    });
    if (onCooldown) continue;
    std::string line =
        fmt::format("{} at {} ({} cast)", c.Spell, clock(c.Start), secs(c.End - c.Start));
    // Control is tested before distance, so a cast that finished while the player was both held
    // and far away is listed once, as controlled.
    if (me.ControlledAt(t)) {
      controlled.push_back(std::move(line));
      continue;
    }
    std::optional<double> dist = distance(mine, theirs, t);
    // The 3 yd of slack means a range of 5 still counts 8 yd as in reach. An unknown distance also
    // counts as in reach.
    if (dist && *dist > kick->Range + 3) {
      outOfReach.push_back(
          fmt::format("{} at {}, {} yd away", c.Spell, clock(c.Start), fixed0(*dist)));
    } else {
      inReach.push_back(std::move(line));
    }
  }
  int64_t uses = std::count_if(me.Used.begin(), me.Used.end(),
                               [&](const combatlog::Use& u) { return u.Spell == kick->Name; });
  size_t cut = me.Interrupts.size();
  Finding out;
  // The groups are copied rather than moved because their sizes and lines are still needed for the
  // text below.
  out.Evidence = inReach;
  out.Evidence.insert(out.Evidence.end(), outOfReach.begin(), outOfReach.end());
  out.Evidence.insert(out.Evidence.end(), controlled.begin(), controlled.end());
  auto subject = [](size_t n) {
    return n == 1 ? std::string("Their cast") : fmt::format("{} of their casts", n);
  };
  if (!inReach.empty()) {
    // One cast scores 0.70, two score 0.85, and three or more stop at 0.9.
    out.Score = std::min(0.55 + 0.15 * static_cast<double>(inReach.size()), 0.9);
    out.Text = fmt::format("{} went through while {} was ready and they were in reach.",
                           subject(inReach.size()), kick->Name);
    out.Tip = fmt::format("Save {} for their heals and long casts.", kick->Name);
  } else if (!outOfReach.empty()) {
    out.Score = 0.45;
    std::string lines;
    for (size_t i = 0; i < outOfReach.size(); i++) {
      if (i > 0) lines += "; ";
      lines += outOfReach[i];
    }
    out.Text = fmt::format("{} went through out of {}'s reach ({} yd): {}.",
                           subject(outOfReach.size()), kick->Name, fixed0(kick->Range), lines);
    out.Tip =
        fmt::format("{} needs you within {} yd of the caster.", kick->Name, fixed0(kick->Range));
  } else if (uses == 0) {
    // No cast got past a ready interrupt and it was never pressed, so there is nothing to say;
    // controlled lines already in the evidence are dropped too.
    return std::nullopt;
  } else {
    out.Score = 0.2;
    out.Text = fmt::format("You used {} {} times and cut off {} casts.", kick->Name, uses, cut);
  }
  // The fallback text scores exactly 0.2 and already gives these two numbers, so the test keeps
  // them from appearing twice.
  if (uses > 0 && out.Score > 0.2)
    out.Evidence.push_back(
        fmt::format("{} used {} times, {} casts cut off", kick->Name, uses, cut));
  return out;
}

namespace {

// The side's interrupts that cut nothing while the other side was not casting.
std::vector<const combatlog::Use*> hitNothingUses(const Fight& f, const Side& side,
                                                  const Side& other) {
  // The pointers lead into side.Used, so the Fight must outlive the returned vector.
  std::vector<const combatlog::Use*> out;
  for (const combatlog::Use& u : side.Used) {
    if (u.At < f.FirstBlow || !combatlog::InterruptOnly(u.Spell) || u.Spell == "Silence") continue;
    // Both differences are tested so that the event may come up to 500 ms before or after the use.
    auto near = [&](Offset at) { return at - u.At <= 500ms && u.At - at <= 500ms; };
    if (std::any_of(side.Interrupts.begin(), side.Interrupts.end(),
                    [&](const auto& i) { return near(i.At); }))
      continue;
    // A miss must carry the same spell name as the use, while the interrupt test above goes by
    // time alone.
    if (std::any_of(side.Misses.begin(), side.Misses.end(),
                    [&](const combatlog::Miss& m) { return m.Spell == u.Spell && near(m.At); })) {
      continue;
    }
    // The cast's window runs 500 ms past its end, so an interrupt pressed just too late isn't
    // reported as thrown at nobody.
    if (std::any_of(other.Casts.begin(), other.Casts.end(), [&](const combatlog::Cast& c) {
          return c.Start <= u.At && u.At <= c.End + 500ms;
        })) {
      continue;
    }
    out.push_back(&u);
  }
  return out;
}

std::vector<std::string> hitNothing(const Fight& f, const Side& side, const Side& other) {
  std::vector<std::string> lines;
  for (const combatlog::Use* u : hitNothingUses(f, side, other))
    lines.push_back(fmt::format("{} at {}", u->Spell, clock(u->At)));
  return lines;
}

struct Part {
  double score = 0;
  std::string text;
  std::string tip;
};

Offset cooldownOf(std::string_view spell) {
  return combatlog::SpellCooldown(interruptClass(spell), spell);
}

}  // namespace

// Collects up to three parts: my casts cut off, my wasted interrupts and their wasted one. The
// highest score gives the text and tip, and the others become evidence.
std::optional<Finding> InterruptTrade(const Fight& f, const DuelInfo&) {
  const Side& me = f.Me;
  const Side& them = f.Them;
  std::vector<Part> parts;
  Samples mine(me), theirs(them);

  // My casts they cut off while their interrupt was ready and I stood in its reach.
  std::vector<std::string> lines;
  std::string firstSpell, firstBy;
  Offset firstEnd{0};
  double firstDist = 0;
  for (const combatlog::Cast& c : me.Casts) {
    if (!c.Interrupted || c.Start < f.FirstBlow) continue;
    const combatlog::Interrupt* by = nullptr;
    for (const combatlog::Interrupt& i : them.Interrupts) {
      // A cut cast is paired with the first interrupt in list order within 500 ms of its end, not
      // with the nearest.
      if (i.At - c.End <= 500ms && c.End - i.At <= 500ms) {
        by = &i;
        break;
      }
    }
    if (by == nullptr) continue;
    double reach = interruptRange(by->Spell);
    if (reach <= 0) continue;
    // Distance and readiness are taken at the start of the cast, when the player chose to begin
    // it. Here an unknown distance drops the cast, unlike in Interrupts.
    std::optional<double> dist = distance(mine, theirs, c.Start);
    if (!dist || *dist > reach + 3) continue;
    if (ready(f, them, by->Spell, cooldownOf(by->Spell), c.Start) != Readiness::Ready) continue;
    if (lines.empty()) {
      firstSpell = c.Spell;
      firstBy = by->Spell;
      firstEnd = c.End;
      firstDist = *dist;
    }
    lines.push_back(fmt::format("{} at {} ({} yd)", c.Spell, clock(c.End), fixed0(*dist)));
  }
  if (lines.size() == 1) {
    parts.push_back(
        Part{0.5,
             fmt::format("Your {} was cut off by {} at {}: it was ready and you were {} yd away.",
                         firstSpell, firstBy, clock(firstEnd), fixed0(firstDist)),
             fmt::format("Fake-cast to draw their {}, or cast once it is spent.", firstBy)});
  } else if (lines.size() > 1) {
    // Two casts score 0.6, three 0.7, and four or more stop at 0.75.
    parts.push_back(Part{
        std::min(0.5 + 0.1 * static_cast<double>(lines.size() - 1), 0.75),
        fmt::format("{} of your casts were cut off by {} while it was ready and you were in its "
                    "reach: {}.",
                    lines.size(), firstBy, list(lines)),
        fmt::format("Fake-cast to draw their {}, or cast once it is spent.", firstBy)});
  }

  // My interrupts that hit nothing.
  std::vector<std::string> wasted = hitNothing(f, me, them);
  if (!wasted.empty()) {
    // One wasted interrupt scores 0.35, two 0.45, and from four on the cap of 0.6 holds.
    parts.push_back(
        Part{std::min(0.35 + 0.1 * static_cast<double>(wasted.size() - 1), 0.6),
             fmt::format("Your {} interrupted nothing: they weren't casting.", list(wasted)),
             "Keep your interrupt for their heal or their long cast."});
  }

  // Their interrupt that hit nothing, and the casting window it left me.
  for (const combatlog::Use* u : hitNothingUses(f, them, me)) {
    Offset cd = cooldownOf(u->Spell);
    if (cd == Offset::zero()) continue;
    // The window is cut at the end of the fight. A 10s cooldown spent at 20s in a 26s fight leaves
    // 6s, which is below the 8s minimum.
    Offset until = std::min(f.Length, u->At + cd);
    Offset window = until - u->At;
    if (window < 8s || me.Casts.size() < 2) continue;
    Offset free = freeTime(me, u->At, until);
    if (free < 6s) continue;
    int64_t began = std::count_if(me.Casts.begin(), me.Casts.end(), [&](const combatlog::Cast& c) {
      return u->At <= c.Start && c.Start < until;
    });
    // Two or more casts begun in the window count as having used it, so only none or one is worth
    // a remark.
    if (began > 1) continue;
    parts.push_back(
        Part{0.35,
             fmt::format(
                 "Their {} at {} interrupted nothing; in the {} before it was ready again ({} free "
                 "to act) you began {}.",
                 u->Spell, clock(u->At), secs(window), secs(free),
                 began == 1 ? std::string("1 cast") : fmt::format("{} casts", began)),
             fmt::format("When their {} is spent, cast your long spells.", u->Spell)});
    // One example is enough: the first use that passes all the tests ends the search.
    break;
  }

  if (parts.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < parts.size(); i++) {
    // The strict comparison keeps the earlier part on a tie, so the order of the pushes above
    // decides between equal scores.
    if (parts[i].score > parts[best].score) best = i;
  }
  Finding out;
  out.Score = parts[best].score;
  out.Text = parts[best].text;
  out.Tip = parts[best].tip;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i == best || parts[i].text == parts[best].text) continue;
    std::string t = parts[i].text;
    if (!t.empty() && t.back() == '.') t.pop_back();
    out.Evidence.push_back(std::move(t));
  }
  return out;
}

}  // namespace ostrel::coach::detail
