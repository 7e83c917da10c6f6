// The control rules: how long the player was held, the player's control on them that ran out
// unused or that the player's own damage broke, controls cut short by diminishing returns,
// controls and attacks that went into an immunity, and a mage's freeze not spent casting.
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/ascii.h"
#include "internal/coach/coach_internal.h"
#include "internal/combatlog/tables.h"

namespace ostrel::coach::detail {
namespace {

// Ownership goes by exact GUID, so a control that anyone else put on the opponent doesn't count as
// the player's.
bool mine(const CCSpan& s, const Fight& f) { return s.By == f.Me.GUID; }

// Outside a tournament nothing is banned. CCWindow and OwnBreaks skip a banned item's control, so
// no advice is built on it.
bool banned(const CCSpan& s, const DuelInfo& info) {
  return info.TournamentOn && combatlog::BannedItem(s.SpellID).has_value();
}

// The highest of my health at from and every point of mine within [from, to].
double highestBetween(const Side& me, Offset from, Offset to) {
  // Seeding with the health at from gives a value even when no point falls inside the window.
  double h = me.HealthAt(from);
  for (const combatlog::HealthPoint& p : me.Health) {
    if (p.At >= from && p.At <= to) h = std::max(h, p.Pct);
  }
  return h;
}

// Damage over time of theirs ticked on me within [from, to].
bool ticksOn(const Fight& f, Offset from, Offset to) {
  // Direct hits are passed over. CCWindow drops a window on a single tick, and both ends of the
  // range count.
  for (const combatlog::Hit& h : f.Them.Hits) {
    if (h.Periodic && h.At >= from && h.At <= to) return true;
  }
  return false;
}

}  // namespace

// Tells whether the player did anything between from and to: an action, a hit, a use or a cast is
// enough. CCWindow reports a control only when this is false.
bool usedWindow(const Fight& f, Offset from, Offset to) {
  const Side& me = f.Me;
  // The first 300 ms are a grace period for actions: with from at 1.0 s, one at 1.30 s is ignored
  // and one at 1.31 s counts.
  for (Offset a : me.Actions) {
    if (a > from + 300ms && a <= to) return true;
  }
  // Hits and uses get no grace period, so one at exactly from already counts.
  for (const combatlog::Hit& h : me.Hits) {
    if (h.At >= from && h.At <= to) return true;
  }
  for (const combatlog::Use& u : me.Used) {
    if (u.At >= from && u.At <= to) return true;
  }
  return castIn(me, from, to);
}

// Measures how much of the fight the player spent held, and returns nothing below 1.5 s. The share
// of the fight sets both the text and the score; the rest goes into the evidence.
std::optional<Finding> Controlled(const Fight& f, const DuelInfo& info) {
  const Side& me = f.Me;
  // The pointers in h point into me.CC, so they hold only while the fight does. Roots aren't part
  // of this total and are added up separately below.
  std::vector<const CCSpan*> h = held(me.CC);
  Offset under = controlledBetween(h, f.FirstBlow, f.Length);
  if (under < 1500ms) return std::nullopt;
  // Spans up to 1 s apart join into one chain, and the gap counts in its length: 4 s, a 1 s gap
  // and 5 s make a 10 s chain but 9 s of control.
  std::vector<Chain> chains = merged(h, f.Length, 1s);
  const Chain* longest = nullptr;
  // The strict comparison keeps the earlier of two equally long chains.
  for (const Chain& c : chains) {
    if (longest == nullptr || c.to - c.from > longest->to - longest->from) longest = &c;
  }
  Offset fight = f.Length - f.FirstBlow;
  // The floor of one second avoids a division by zero when the fight ends at or right after the
  // first blow.
  double share = seconds(under) / std::max(seconds(fight), 1.0);
  Finding out;
  for (const CCSpan* s : h) {
    out.Evidence.push_back(
        fmt::format("{} {} at {}", s->Control.Name, secs(s->Length()), clock(s->Start)));
  }
  std::vector<const CCSpan*> roots;
  // Root time is evidence only: it changes neither the share nor the score, and can't bring about
  // a finding by itself.
  for (const CCSpan& s : me.CC) {
    if (s.Control.Kind == "root") roots.push_back(&s);
  }
  Offset rooted = controlledBetween(roots, f.FirstBlow, f.Length);
  if (rooted > Offset::zero()) {
    out.Evidence.push_back(
        fmt::format("also rooted for {} (free to act, not to move)", secs(rooted)));
  }
  // Goes over me.CC rather than h, so a root can earn a talent note too.
  for (const CCSpan& s : me.CC)
    appendTalentNote(out.Evidence, info.TheirTalents.get(), s.Control.Name);
  // With a single name the chain line would add little to the span lines above.
  if (longest != nullptr && longest->names.size() > 1) {
    std::string names;
    for (size_t i = 0; i < longest->names.size(); i++) {
      if (i > 0) names += ", ";
      names += longest->names[i];
    }
    out.Evidence.push_back(fmt::format("longest chain {} ({}): {}",
                                       between(longest->from, longest->to), names,
                                       secs(longest->to - longest->from)));
  }
  out.Text = fmt::format("You were under control for {} of the {} fight ({}%).", secs(under),
                         secs(fight), static_cast<int64_t>(share * 100 + 0.5));
  // A 30% share scores 0.45; the product reaches 1 at two thirds of the fight.
  out.Score = clamp(1.5 * share);
  return out;
}

// Reports the first control on the opponent, in the order of f.Them.CC, that ran its full course
// while the player was hurt, free to act and did nothing. The checks after the length and kind
// tests each drop a window that was used or couldn't be.
std::optional<Finding> CCWindow(const Fight& f, const DuelInfo& info) {
  const Side& me = f.Me;
  Cover heldMe = heldCover(me);
  for (const CCSpan& s : f.Them.CC) {
    std::string_view kind = s.Control.Kind;
    // A broken or still open control is skipped, because only one that expired shows how long the
    // player really had.
    if (!mine(s, f) || s.Ended != "expired" || s.Length() < 5s || s.Start < f.FirstBlow) continue;
    if (kind != "incapacitate" && kind != "sleep" && kind != "fear") continue;
    if (banned(s, info)) continue;
    double h = me.HealthAt(s.Start);
    // Exactly 70% doesn't qualify. The negated form also skips a NaN.
    if (!(h < 70)) continue;
    if (ticksOn(f, s.Start, s.End)) continue;
    // Time the player was held doesn't count as free: an 8 s control with 4 s of it spent stunned
    // leaves 4 s and is skipped.
    if (s.Length() - heldMe.between(s.Start, s.End) < 5s) continue;
    if (usedWindow(f, s.Start, s.End)) continue;
    // A rise of more than one point over the starting health counts as recovery, even when
    // usedWindow saw nothing.
    if (highestBetween(me, s.Start, s.End) > h + 1) continue;
    std::string ending;
    // For a hunter, opening distance is a use of the control too. Without positions at both ends
    // that can't be judged, so the window is skipped; a gain of 9.9 is reported, one of 10 isn't.
    if (info.MyClass == "HUNTER") {
      auto a = combatlog::PairedDistance(me, f.Them, s.Start);
      auto b = combatlog::PairedDistance(me, f.Them, s.End);
      if (!a || !b || !(*b - *a < 10)) continue;
      ending = ", and no distance gained";
    }
    Finding out;
    out.Text = fmt::format(
        "Your {} held them {} {} while you were at {}% health, and you used none of it: no "
        "bandage, potion or heal{}.",
        s.Control.Name, secs(s.Length()), between(s.Start, s.End), fixed0(h), ending);
    out.Tip =
        "A control on them is time to recover: bandage (if you carry bandages), drink a potion or "
        "heal before you "
        "go back in.";
    // Lower health scores higher: at 50% it is 0.45 + 0.2 * 20/70, about 0.51, and it can't pass
    // 0.65.
    out.Score = 0.45 + 0.2 * clamp((70 - h) / 70);
    return out;
  }
  return std::nullopt;
}

// Looks through all the player's controls that the player broke and reports the one with the most
// time left, unlike CCWindow, which stops at the first match.
std::optional<Finding> OwnBreaks(const Fight& f, const DuelInfo& info) {
  const CCSpan* chosen = nullptr;
  Offset chosenLeft{0};
  for (const CCSpan& s : f.Them.CC) {
    if (banned(s, info) || !mine(s, f) || s.Ended != "broken" || s.Breaker != f.Me.GUID) continue;
    // A control begun at the first blow itself is out, and so is one broken by an opener such as
    // Ambush, where the break is how the opener is meant to land.
    if (s.Control.Full < 10s || !(s.Start > f.FirstBlow) || isOpener(s.BrokenBy)) continue;
    // What is left is counted from the full length, not from what diminishing returns may have
    // allowed: begun at 1 s, broken at 2 s, full 10 s leaves 9 s.
    Offset left = s.Control.Full + s.Start - s.End;
    if (left < 8s) continue;
    // On a tie the earlier control stays chosen.
    if (chosen == nullptr || left > chosenLeft) {
      chosen = &s;
      chosenLeft = left;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  const CCSpan& s = *chosen;
  Offset full = s.Control.Full;
  double h = f.Me.HealthAt(s.End);
  Finding out;
  // Above 10 s the full length is worded as an upper limit and no exact remainder is claimed.
  // Diminishing draws its line at 10 s as well.
  if (full <= 10s) {
    out.Text =
        fmt::format("Your {} on them was broken by your own {} after {}, with {} of its {} left.",
                    s.Control.Name, s.BrokenBy, secs(s.Length()), secs(chosenLeft), secs(full));
  } else {
    out.Text =
        fmt::format("Your {} on them was broken by your own {} after {}; it can last up to {}.",
                    s.Control.Name, s.BrokenBy, secs(s.Length()), secs(full));
  }
  out.Evidence.push_back(fmt::format("{} at {}, broken at {}, when you had {}% health",
                                     s.Control.Name, clock(s.Start), clock(s.End), fixed0(h)));
  // The bandage advice relies on the 8 s minimum above: even the longest bandage it names fits
  // into what was left.
  if (h < 60) {
    std::string left = full <= 10s ? secs(chosenLeft) : "up to " + secs(chosenLeft);
    out.Tip = fmt::format(
        "Any damage breaks it: with {} left and {}% health, a bandage (6 to 8 s) fits before the "
        "first hit.",
        left, fixed0(h));
  } else {
    out.Tip = "Any damage breaks it: use the time to reset before the first hit.";
  }
  // With 9 of 10 s left this gives 0.86. The division is sound because full is at least 10 s here.
  out.Score = 0.5 + 0.4 * clamp(seconds(chosenLeft) / seconds(full));
  return out;
}

// Reports the first control of the player's that expired short because another of its category had
// ended less than 15 s earlier.
std::optional<Finding> Diminishing(const Fight& f, const DuelInfo& info) {
  const std::vector<CCSpan>& cc = f.Them.CC;
  for (size_t i = 0; i < cc.size(); i++) {
    const CCSpan& s = cc[i];
    if (!mine(s, f) || s.Control.DR.empty() || s.Ended != "expired") continue;
    const CCSpan* p = nullptr;
    // Walks back to the nearest earlier span of the same category, passing over other categories.
    // Testing j before the decrement keeps the unsigned index from wrapping when i is 0. The
    // earlier span may be anyone's, as mine isn't asked here.
    for (size_t j = i; j-- > 0;) {
      if (cc[j].Control.DR != s.Control.DR) continue;
      Offset gap = s.Start - cc[j].End;
      // A negative gap means the two overlapped; such a span is passed over and the search goes
      // on.
      if (gap >= Offset::zero() && gap < 15s) {
        p = &cc[j];
        break;
      }
    }
    if (p == nullptr) continue;
    // The full length depends on the target's race: an orc's 3 s stun is 2.4 s. Zero means there
    // is no length to compare with.
    Offset full = s.Control.FullOn(info.TheirRace);
    // More than nine tenths of the full length counts as unshortened: 9.0 s of 10 s is reported,
    // 9.001 s isn't. Without a full length this test is skipped.
    if (full > Offset::zero() && s.Length() > Offset(full.count() * 9 / 10)) continue;
    Offset gap = s.Start - p->End;
    Finding out;
    out.Score = 0.5;
    out.Evidence.push_back(fmt::format("{} ended at {}, {} began at {}", p->Control.Name,
                                       clock(p->End), s.Control.Name, clock(s.Start)));
    out.Tip = fmt::format("Controls of one kind shorten each other for {} after the last ends.",
                          secs(20s));
    // With no full length, or one above 10 s, the text gives no "instead of" figure. Otherwise the
    // wait is what remains of 20 s: a gap of 14.9 s asks for 5.1 s more.
    if (full == Offset::zero() || full > 10s) {
      out.Text =
          fmt::format("Your {} came {} after {} ended, so it was cut short by diminishing returns.",
                      s.Control.Name, secs(gap), p->Control.Name);
    } else {
      out.Text = fmt::format(
          "Your {} lasted {} instead of {}: diminishing returns from {} {} before. Waiting {} more "
          "would have given it "
          "full length.",
          s.Control.Name, secs(s.Length()), secs(full), p->Control.Name, secs(gap),
          secs(20s - gap));
    }
    return out;
  }
  return std::nullopt;
}

// True when three or more controls of this category ran on the side in an unbroken row before at,
// each less than 15 s from the next.
bool diminishedOut(const Side& side, const combatlog::Control& control, Offset at) {
  if (control.DR.empty()) return false;
  std::vector<const CCSpan*> same;
  for (const CCSpan& s : side.CC) {
    if (s.Control.DR == control.DR && s.End <= at) same.push_back(&s);
  }
  std::stable_sort(same.begin(), same.end(),
                   [](const CCSpan* a, const CCSpan* b) { return a->Start < b->Start; });
  int count = 0;
  // Moving at back to the start of the span just counted makes the next test measure the pause
  // between two controls. For stuns at 1-4 s, 10-11.5 s and 20-20.75 s and a miss at 30 s, the
  // pauses are 9.25, 8.5 and 6 s, so the count is 3.
  for (size_t i = same.size(); i-- > 0;) {
    const CCSpan& s = *same[i];
    if (!(at - s.End < 15s && at >= s.End)) break;
    count++;
    at = s.Start;
  }
  return count >= 3;
}

namespace {

// An empty cause means the miss stays unexplained. The view points at string literals in
// immuneCause, so it outlives the call.
struct Cause {
  std::string_view cause;
  Offset since{0};
  // True when since holds the start of an aura. Diminishing returns have no such start, and Immune
  // then skips its reaction time checks.
  bool timed = false;
};

// Why one of my misses did nothing: an immunity aura of theirs, or diminishing returns.
Cause immuneCause(const Fight& f, const combatlog::Miss& m, bool isControl,
                  const combatlog::Control& control) {
  const Side& them = f.Them;
  auto aura = [&](std::string_view name) -> std::optional<Cause> {
    if (const combatlog::AuraSpan* a = them.AuraAt(name, m.At)) return Cause{name, a->Start, true};
    return std::nullopt;
  };
  // A dodge or parry is explained only for a control. Evasion accounts for dodges alone,
  // Deterrence for both; a plain attack that was dodged gets no cause.
  if ((m.Type == "DODGE" || m.Type == "PARRY") && isControl) {
    if (m.Type == "DODGE") {
      if (auto c = aura("Evasion")) return *c;
    }
    if (auto c = aura("Deterrence")) return *c;
    return {};
  }
  if (m.Type != "IMMUNE") return {};
  if (auto c = aura("Divine Protection")) return *c;
  if (auto c = aura("Ice Block")) return *c;
  // School 1 is physical, the one kind of damage this blessing stops, so an immune spell of
  // another school needs a different cause.
  if (m.School == 1) {
    if (auto c = aura("Blessing of Protection")) return *c;
  }
  if (!isControl) return {};
  if (control.Kind == "fear" || control.Kind == "incapacitate") {
    if (auto c = aura("Berserker Rage")) return *c;
  }
  if (control.Kind == "fear") {
    // The ward ends as it takes the fear, so its end may fall just before the miss.
    for (const combatlog::AuraSpan& a : them.Auras) {
      if (a.Name == "Fear Ward" && a.Start <= m.At && m.At <= a.End + 500ms)
        return Cause{"Fear Ward", a.Start, true};
    }
  }
  // Comes last, so an aura that was up takes the blame before diminishing returns do.
  if (diminishedOut(them, control, m.At))
    return Cause{"diminishing returns", Offset::zero(), false};
  return {};
}

struct ImmuneHit {
  // Points into f.Me.Misses, so the fight must outlive it.
  const combatlog::Miss* m;
  std::string_view cause;
  bool control;
};

}  // namespace

// Explains each miss through immuneCause, drops those the player had no time to react to, then
// words controls one by one and plain attacks grouped by cause.
std::optional<Finding> Immune(const Fight& f, const DuelInfo&) {
  std::vector<ImmuneHit> hits;
  for (const combatlog::Miss& m : f.Me.Misses) {
    if (m.At < f.FirstBlow) continue;
    std::optional<combatlog::Control> control = combatlog::ControlBySpell(m.SpellID);
    // The name is a fallback for an id the table doesn't know. Melee swings are kept out of it.
    if (!control && m.Spell != "Melee") control = combatlog::ControlByName(m.Spell);
    bool isControl = control.has_value();
    Cause c = immuneCause(f, m, isControl, control.value_or(combatlog::Control{}));
    if (c.cause.empty()) continue;
    if (c.timed && isControl) {
      // An instant has no matching cast, so it is judged by the time of the miss. A cast is
      // matched when it ended at most 300 ms before the miss.
      Offset castStart = m.At;
      for (const combatlog::Cast& k : f.Me.Casts) {
        if (k.Spell == m.Spell && k.Start <= m.At && m.At - k.End <= 300ms) {
          castStart = k.Start;
          break;
        }
      }
      // The cast began before the immunity had been up for half a second: nothing to learn.
      if (castStart < c.since + 500ms) continue;
    }
    // Plain attacks get a full second to stop: with the aura up at 1.0 s, a swing at 1.9 s is
    // dropped.
    if (!c.timed || isControl || m.At >= c.since + 1s)
      hits.push_back(ImmuneHit{&m, c.cause, isControl});
  }
  // These pointers stay valid because hits doesn't grow after this point.
  std::vector<const ImmuneHit*> controls;
  std::vector<std::pair<std::string_view, std::vector<const ImmuneHit*>>> groups;
  for (const ImmuneHit& h : hits) {
    if (h.control) {
      controls.push_back(&h);
      continue;
    }
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == h.cause; });
    if (it == groups.end()) {
      groups.push_back({h.cause, {&h}});
    } else {
      it->second.push_back(&h);
    }
  }
  std::vector<std::string> parts;
  Finding out;
  double score = 0;
  std::string_view tipCause;
  if (!controls.empty()) {
    std::vector<std::string> lines;
    for (const ImmuneHit* h : controls) {
      std::string into;
      if (h->m->Type == "DODGE") {
        into = "was dodged in " + std::string(h->cause);
      } else if (h->m->Type == "PARRY") {
        into = "was parried in " + std::string(h->cause);
      } else if (h->cause == "diminishing returns") {
        into = "did nothing: diminishing returns had made them immune";
      } else {
        into = "went into " + std::string(h->cause);
      }
      lines.push_back(fmt::format("{} at {} {}", h->m->Spell, clock(h->m->At), into));
      out.Evidence.push_back(fmt::format("{} at {}: {}", h->m->Spell, clock(h->m->At),
                                         base::ToLowerASCII(h->m->Type)));
    }
    if (lines.size() == 1) {
      parts.push_back(fmt::format("Your {}.", lines[0]));
    } else {
      parts.push_back(
          fmt::format("{} of your controls didn't land: {}.", lines.size(), list(lines)));
    }
    // Each further control adds 0.05: two score 0.55, and from five on the cap of 0.7 holds.
    score = std::min(0.5 + 0.05 * static_cast<double>(lines.size() - 1), 0.7);
    tipCause = controls.front()->cause;
  }
  for (const auto& [cause, group] : groups) {
    // Taking the front and back as first and last relies on the misses being in time order.
    Offset spread = group.back()->m->At - group.front()->m->At;
    // Two swings less than 2 s apart are let go; three swings, or two at least 2 s apart, are
    // reported.
    if (!(group.size() > 2 || spread >= 2s)) continue;
    parts.push_back(fmt::format("{} of your attacks went into {} {}.", group.size(), cause,
                                between(group.front()->m->At, group.back()->m->At)));
    // Attacks from 3 s to 5 s score 0.5, and the cap is 0.55. The larger of this and the controls'
    // score stands.
    score = std::max(score, 0.3 + std::min(seconds(spread) / 10, 0.25));
    // A control's cause, if there is one, keeps the tip; otherwise the first reported group sets
    // it.
    if (tipCause.empty()) tipCause = cause;
  }
  if (parts.empty()) return std::nullopt;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.Text += ' ';
    out.Text += parts[i];
  }
  out.Score = score;
  out.Tip = std::string(immuneTip(tipCause));
  return out;
}

// Applies to a mage with the Shatter talent and reports the first freeze of at least 3 s that
// brought no cast, no further control and at most one direct blow.
std::optional<Finding> Shatter(const Fight& f, const DuelInfo& info) {
  if (info.MyClass != "MAGE" || !talents::Has(info.MyTalents.get(), "Shatter")) return std::nullopt;
  const Side& me = f.Me;
  Cover heldMe = heldCover(me);
  const std::vector<CCSpan>& cc = f.Them.CC;
  for (const CCSpan& s : cc) {
    if (!isFreeze(s.SpellID) || !mine(s, f) || s.Start < f.FirstBlow || s.Length() < 3s) continue;
    // When someone else broke the freeze, the lost time wasn't the player's doing.
    if (s.Ended == "broken" && s.Breaker != me.GUID) continue;
    auto a = combatlog::PairedDistance(me, f.Them, s.Start);
    auto b = combatlog::PairedDistance(me, f.Them, s.End);
    // Gaining 10 or more means the freeze was spent on getting away. Unlike in CCWindow, missing
    // positions don't drop the finding.
    if (a && b && *b - *a >= 10) continue;
    if (s.Length() - heldMe.between(s.Start, s.End) < 3s) continue;
    if (castIn(me, s.Start, s.End)) continue;
    bool other = false;
    for (const CCSpan& o : cc) {
      // Following up with another control during the freeze also counts as using it.
      if (&o != &s && mine(o, f) && o.Start > s.Start && o.Start <= s.End) other = true;
    }
    if (other) continue;
    int blows = 0;
    for (const combatlog::Hit& h : me.Hits) {
      // Ticks are left out because they come from spells cast earlier.
      if (!h.Periodic && h.At >= s.Start && h.At <= s.End) blows++;
    }
    if (blows > 1) continue;
    Finding out;
    out.Text =
        fmt::format("{} held them {} {} and you landed {} in it.", s.Control.Name, secs(s.Length()),
                    between(s.Start, s.End), blows == 1 ? "one blow" : "no blow");
    out.Tip =
        "With Shatter your spells crit far more often against a frozen target: spend the freeze "
        "casting.";
    if (talents::Has(info.MyTalents.get(), "Ice Lance"))
      out.Tip += " Ice Lance deals extra damage to frozen targets.";
    out.Score = 0.45;
    return out;
  }
  return std::nullopt;
}

}  // namespace ostrel::coach::detail
