// The answer rules about the player's own cooldowns: answers never used in a lost duel, the
// racial left unused against a control it breaks (with Will of the Forsaken spent at the wrong
// moment and Stoneform left unused), and a defensive used too late or wasted.
#include <algorithm>

#include <fmt/format.h>

#include "internal/coach/coach_internal.h"
#include "internal/combatlog/tables.h"

namespace ostrel::coach::detail {

using combatlog::Readiness;

// 300 s reads as "5 min" and 90 s as "90.0 s". The 60 s test has to stand beside the remainder
// test, because zero also divides evenly and would otherwise read as "0 min".
std::string cooldownText(Offset d) {
  if (d >= 60s && d % 1min == Offset::zero()) return fmt::format("{} min", d / 1min);
  return secs(d);
}

namespace {

// Looks through the whole log, uses before the duel included. UnusedAnswers takes a hit as proof
// that the player owns a quest ability.
bool hasUse(const Side& side, std::string_view spell) {
  for (const combatlog::Use& u : side.Used) {
    if (u.Spell == spell) return true;
  }
  return false;
}

// The lowest of my health at from and every point of mine within [from, to].
double lowestBetween(const Side& me, Offset from, Offset to) {
  // Starting from the health at the window's opening gives a usable value even when no health
  // point falls inside the window.
  double h = me.HealthAt(from);
  for (const combatlog::HealthPoint& p : me.Health) {
    if (p.At >= from && p.At <= to) h = std::min(h, p.Pct);
  }
  return h;
}

// Skip keeps an answer out of the finding, Ready means the log shows it was available, and Maybe
// means the log starts too late to rule out an earlier use that still had it on cooldown.
enum class Verdict { Skip, Ready, Maybe };

// Whether an answer with this cooldown was there to use and stayed unused.
Verdict consider(const Fight& f, std::string_view name, Offset cooldown) {
  const Side& me = f.Me;
  // A use found from the first blow on means the answer was given. Uses before the duel don't
  // count as an answer, but they still matter to the cooldown check below.
  if (me.UsedSpell(name, f.FirstBlow) != nullptr) return Verdict::Skip;
  // Spells of this group lock each other out for 60 s, and the lock is measured at the end of the
  // fight. In a 90 s duel, a use at 40 s is 50 s old at the end and blocks the others; a use at 30
  // s is exactly 60 s old and no longer does.
  if (combatlog::ForbearanceBlocks(name)) {
    for (const combatlog::Use& u : me.Used) {
      if (u.Spell != name && combatlog::ForbearanceBlocks(u.Spell) && u.At <= f.Length &&
          f.Length - u.At < 60s) {
        return Verdict::Skip;  // locked out by another spell of its group
      }
    }
  }
  // Readiness is asked for at the first blow, so a spell still cooling down as the duel opens is
  // left out even if it came back later.
  switch (ready(f, me, name, cooldown, f.FirstBlow)) {
    case Readiness::OnCooldown:
      return Verdict::Skip;
    case Readiness::Ready:
      return Verdict::Ready;
    case Readiness::Maybe:
      return Verdict::Maybe;
  }
  return Verdict::Skip;
}

bool breaks(const combatlog::Racial& r, std::string_view kind) {
  return std::find(r.Breaks.begin(), r.Breaks.end(), kind) != r.Breaks.end();
}

// Copies the names into strings, the form in which this code hands its lists to list().
std::vector<std::string> breakList(const combatlog::Racial& r) {
  return {r.Breaks.begin(), r.Breaks.end()};
}

}  // namespace

std::optional<Finding> UnusedAnswers(const Fight& f, const DuelInfo& info) {
  // Without a loss there is nothing to blame on unused answers, and without a class there is no
  // ability table to weigh.
  if (info.Result != "lost" || info.MyClass.empty()) return std::nullopt;
  const Side& me = f.Me;
  // neverUsed makes the headline and the score. maybe repeats those of its names whose readiness
  // is uncertain, for the evidence. talentMaybe holds names that appear in the evidence alone.
  std::vector<std::string> neverUsed, maybe, talentMaybe;
  for (const combatlog::Ability& a : combatlog::ClassAbilities(info.MyClass)) {
    // Level 0 means the level is unknown, and then no ability is ruled out by it.
    if (info.MyLevel > 0 && a.Level > info.MyLevel) continue;
    if (a.Role == "interrupt") continue;
    // Level alone doesn't show that a quest was done, so such an ability counts once the log holds
    // at least one use of it, before or during the duel.
    if (a.Quest && !hasUse(me, a.Name)) continue;
    Verdict v = consider(f, a.Name, a.Cooldown);
    if (v == Verdict::Skip) continue;
    neverUsed.emplace_back(a.Name);
    if (v == Verdict::Maybe) maybe.emplace_back(a.Name);
  }
  if (info.MyTalents) {
    for (const talents::Node& n : info.MyTalents->Nodes) {
      std::optional<combatlog::Ability> a = combatlog::TalentAbility(n.Name);
      // Many talents are no ability at all, and others have a role that is no answer; both are
      // passed over.
      if (!a || !isAnswerRole(a->Role)) continue;
      Verdict v = consider(f, a->Name, a->Cooldown);
      if (v == Verdict::Ready) neverUsed.emplace_back(a->Name);
      // Unlike a class ability, a talent with uncertain readiness stays out of the headline and
      // adds nothing to the score.
      if (v == Verdict::Maybe) talentMaybe.emplace_back(a->Name);
    }
  }
  if (std::optional<combatlog::Racial> r = combatlog::RaceRacial(info.MyRace)) {
    bool against = r->Against.empty() || std::find(r->Against.begin(), r->Against.end(),
                                                   info.TheirClass) != r->Against.end();
    // A racial that breaks some control is left to RacialUnused, which can name the control it
    // should have ended. An empty Against list means the racial helps against any class.
    if (r->Breaks.empty() && against) {
      Verdict v = consider(f, r->Name, r->Cooldown);
      if (v != Verdict::Skip) neverUsed.emplace_back(r->Name);
      if (v == Verdict::Maybe) maybe.emplace_back(r->Name);
    }
  }
  Finding out;
  if (!neverUsed.empty()) {
    out.Text = fmt::format("You lost with {} never used.", list(neverUsed));
    // Each name adds 0.1 to a base of 0.4: four names give 0.8, five give 0.9, and a sixth changes
    // nothing.
    out.Score = std::min(0.4 + 0.1 * static_cast<double>(neverUsed.size()), 0.9);
  }
  // Starting at 100 means a fight without health points can't trigger the potion remark below.
  double lowest = 100;
  for (const combatlog::HealthPoint& p : me.Health) lowest = std::min(lowest, p.Pct);
  bool consumable = std::any_of(me.Used.begin(), me.Used.end(), [](const combatlog::Use& u) {
    return combatlog::IsConsumable(u.Spell);
  });
  // The limit is strict: a low of 34.9% counts and 35.0% doesn't.
  if (!consumable && lowest < 35) {
    out.Evidence.push_back("no healing potion, healthstone or bandage used (if you carried one)");
    // One unused name already scores 0.5, so this floor takes effect just when no name was found,
    // which is also when the potion sentence becomes the headline.
    out.Score = std::max(out.Score, 0.35);
    if (out.Text.empty())
      out.Text = "You lost without using a healing potion, healthstone or bandage.";
  }
  // Uncertain talents alone don't make a finding: they set no text, so the function ends here
  // before their evidence is written.
  if (out.Text.empty()) return std::nullopt;
  if (!maybe.empty()) {
    out.Evidence.push_back(
        fmt::format("the log goes back only {} before the duel: {} may have been on cooldown",
                    secs(f.Seen), list(maybe)));
  }
  if (!talentMaybe.empty()) {
    out.Evidence.push_back(
        fmt::format("{} went unused, but the log goes back only {} before the duel: it may have "
                    "been on cooldown",
                    list(talentMaybe), secs(f.Seen)));
  }
  for (const combatlog::HealthPoint& p : me.Health) {
    if (p.Pct < 50) {
      out.Evidence.push_back(fmt::format("you fell below half health at {}", clock(p.At)));
      // The first dip below half is the one the tip speaks of, so later ones are not listed.
      break;
    }
  }
  out.Tip =
      "Use a defensive or an escape before you fall below half, while it can still turn the fight.";
  return out;
}

namespace {

// Will of the Forsaken spent on one fear while the next came before it was back.
std::optional<Finding> fearBreak(const Fight& f, const DuelInfo& info,
                                 const combatlog::Racial& racial) {
  if (racial.Name != "Will of the Forsaken") return std::nullopt;
  const Side& me = f.Me;
  const std::vector<CCSpan>& cc = me.CC;
  for (size_t i = 0; i < cc.size(); i++) {
    const CCSpan& a = cc[i];
    // The first fear must have been ended by the racial itself and have begun in the duel. A fear
    // that ran out, or that something else broke, says nothing about how the racial was spent.
    if (!breaks(racial, a.Control.Kind) || a.Ended != "freed" || a.FreedBy != racial.Name ||
        a.Start < f.FirstBlow) {
      continue;
    }
    const combatlog::Use* use = me.UsedSpell(racial.Name, a.Start);
    if (use == nullptr) continue;
    Offset w = use->At;
    double hw = me.HealthAt(w);
    for (size_t j = i + 1; j < cc.size(); j++) {
      const CCSpan& b = cc[j];
      // The later control has to begin after the use and before the racial's cooldown has passed,
      // so that the racial could not have answered it.
      if (!breaks(racial, b.Control.Kind) || !(w < b.Start) || !(b.Start - w < racial.Cooldown))
        continue;
      // A control under 3 s, or one that was ended early, cost too little to blame on the earlier
      // use.
      if (b.Length() < 3s || b.Ended == "freed") continue;
      double low = lowestBetween(me, b.Start, b.End);
      Finding out;
      out.Rule = "fear-break";
      out.Evidence.push_back(fmt::format("{} at {}, broken at {} with {}% health", a.Control.Name,
                                         clock(a.Start), clock(w), fixed0(hw)));
      out.Evidence.push_back(
          fmt::format("{} {}, {}", b.Control.Name, between(b.Start, b.End), secs(b.Length())));
      // Up to 3 s after the use, the lesson is the immediate second fear, whatever the health or
      // the result. A use at 2.0 s and a fear at 5.0 s fall here; a fear at 5.1 s goes on to the
      // next test.
      if (b.Start - w <= 3s) {
        out.Score = 0.45;
        out.Text = fmt::format(
            "Will of the Forsaken leaves no immunity: {} held you again {} after you used it, for "
            "{}.",
            b.Control.Name, secs(b.Start - w), secs(b.Length()));
        out.Tip =
            "Break a fear when they can't fear you again at once: after their cast, or out of "
            "their range.";
        return out;
      }
      // Past 3 s the early use counts as a mistake if health was still 40% or more and the later
      // fear proved costly: health fell under 30% during it, or the duel was lost. Otherwise the
      // search goes on with later fears.
      if (hw >= 40 && (low < 30 || info.Result == "lost")) {
        out.Score = 0.55;
        out.Text = fmt::format(
            "You used Will of the Forsaken on {} at {} ({}% health); {} at {} held you {} while it "
            "was on cooldown.",
            a.Control.Name, clock(w), fixed0(hw), b.Control.Name, clock(b.Start), secs(b.Length()));
        out.Tip =
            "Save Will of the Forsaken for the fear that matters: at low health, or with their "
            "burst coming.";
        return out;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Gives one finding at most, in a fixed order: a control the racial could have ended, then Will of
// the Forsaken spent badly, then Stoneform unused against damage. An earlier match hides the later
// ones.
std::optional<Finding> RacialUnused(const Fight& f, const DuelInfo& info) {
  std::optional<combatlog::Racial> racial = combatlog::RaceRacial(info.MyRace);
  if (!racial) return std::nullopt;
  const Side& me = f.Me;
  for (const CCSpan& s : me.CC) {
    // A span the racial itself ended is "freed" and was answered.
    if (!breaks(*racial, s.Control.Kind) || s.Length() < 1500ms || s.Ended == "freed") continue;
    const combatlog::Use* u = me.UsedSpell(racial->Name, s.Start);
    // Half a second is allowed for reacting. With a fear at 1.0 s, a use at 1.5 s is an answer,
    // while one at 1.6 s still leaves the control reported.
    if (u != nullptr && u->At <= s.Start + 500ms) continue;
    // Readiness is taken at the start of this control and not at the first blow, because the
    // racial may have been spent on an earlier one.
    Readiness r = ready(f, me, racial->Name, racial->Cooldown, s.Start);
    if (r == Readiness::OnCooldown) continue;
    Finding out;
    if (r == Readiness::Ready) {
      // A racial known to be ready weighs 0.6. One that may have been on cooldown weighs 0.4, and
      // its text avoids saying it was ready.
      out.Score = 0.6;
      out.Text = fmt::format("{} held you {} with {} ready.", s.Control.Name, secs(s.Length()),
                             racial->Name);
    } else {
      out.Score = 0.4;
      out.Text = fmt::format("{} held you {} and {} went unused.", s.Control.Name, secs(s.Length()),
                             racial->Name);
    }
    out.Evidence.push_back(fmt::format("{} at {}", s.Control.Name, clock(s.Start)));
    if (r == Readiness::Maybe) {
      out.Evidence.push_back(fmt::format(
          "the log goes back only {} before the duel: it may have been on cooldown", secs(f.Seen)));
    }
    out.Tip = fmt::format("{} breaks {}.", racial->Name, list(breakList(*racial)));
    return out;
  }
  if (auto fb = fearBreak(f, info, *racial)) return fb;
  if (racial->Name == "Stoneform" && me.UsedSpell("Stoneform", f.FirstBlow) == nullptr) {
    int64_t harm = 0;
    for (const combatlog::Hit& h : f.Them.Hits) {
      if (combatlog::IsStoneformHarm(h.Spell)) harm += h.Amount;
    }
    int64_t share = pct(harm, me.MaxHealth);
    // The share is a whole number, so this means 10% or more: of 3000 health, 270 damage is 9% and
    // stays silent, 300 is 10% and is reported.
    if (share > 9) {
      Finding out;
      out.Text = fmt::format(
          "Their bleeds, poisons and diseases did {} ({}% of your health) and Stoneform went "
          "unused.",
          harm, share);
      out.Tip = "Stoneform removes bleeds, poisons and diseases.";
      out.Score = 0.5;
      return out;
    }
  }
  return std::nullopt;
}

namespace {

// How long, in the 5 s before t, the side stood at 30% health or more and was free to act.
Offset chanceBefore(const Side& side, const Cover& held, Offset t) {
  // Samples 50 moments 100 ms apart and credits 100 ms for each that passes both checks. Ten good
  // samples make the full second DefensiveTiming asks for, and they need not be in a row.
  Offset chance{0};
  for (int i = 0; i < 50; i++) {
    Offset s = t - 5s + i * 100ms;
    if (s >= t) break;
    if (side.HealthAt(s) >= 30 && held.between(s, s + 1ms) == Offset::zero()) chance += 100ms;
  }
  return chance;
}

bool isControlSpell(const combatlog::Miss& m) {
  // The spell id decides first and the name is the fallback. Plain swings carry the name Melee, so
  // they are kept out of the name lookup.
  if (combatlog::ControlBySpell(m.SpellID)) return true;
  return m.Spell != "Melee" && combatlog::ControlByName(m.Spell).has_value();
}

// One of the side's controls failed on an immunity, a dodge or a parry in the window.
bool controlStopped(const Side& side, Offset from, Offset to) {
  for (const combatlog::Miss& m : side.Misses) {
    // Both ends belong to the window, so a control stopped at the very moment the defensive was
    // pressed counts.
    if (m.At < from || m.At > to) continue;
    if ((m.Type == "IMMUNE" || m.Type == "DODGE" || m.Type == "PARRY") && isControlSpell(m))
      return true;
  }
  return false;
}

// The class table is asked before the talents. Zero means that neither knows the spell, and it
// would be printed as "0.0 s".
Offset defensiveCooldown(std::string_view myClass, std::string_view spell) {
  for (const combatlog::Ability& a : combatlog::ClassAbilities(myClass)) {
    if (a.Name == spell) return a.Cooldown;
  }
  if (auto t = combatlog::TalentAbility(spell)) return t->Cooldown;
  return Offset::zero();
}

}  // namespace

// Judges each defensive by the player's health when it was pressed. Under 30% it may be too late,
// above 70% it may be wasted, and from 30% to 70% nothing is said. A late finding is returned at
// once, while an early one is held back until all uses have been checked, so the late one wins.
std::optional<Finding> DefensiveTiming(const Fight& f, const DuelInfo& info) {
  const Side& me = f.Me;
  const Side& them = f.Them;
  Cover heldMe = heldCover(me);
  std::optional<Finding> early;
  for (const combatlog::Use& u : me.Used) {
    std::optional<bool> physical = immunityPhysical(u.Spell);
    // Spells that aren't an immunity of some kind, and uses before the first blow, are not judged.
    if (!physical || u.At < f.FirstBlow) continue;
    Offset d = u.At;
    Offset cd = defensiveCooldown(info.MyClass, u.Spell);
    double h = me.HealthAt(d);
    double before = me.HealthAt(d - 5s);
    // A log that doesn't reach a whole cooldown back can't tell: both paths stay silent then.
    Readiness r = ready(f, me, u.Spell, cd, d - 5s);
    if (h < 30) {
      const CCSpan* stun = nullptr;
      for (const CCSpan& s : me.CC) {
        // The stun must touch the 5 s before the press and have begun by then. If several do, the
        // last in the list is named.
        if (s.Control.Kind == "stun" && s.Start <= d && s.End >= d - 5s) stun = &s;
      }
      // Being late needs a cause, either a stun or a fall of at least 30 points: from 64% to 29%
      // is 35 and qualifies. It also needs proof that the spell was ready 5 s earlier, or pressing
      // it sooner may not have been possible.
      if (!(stun != nullptr || before - h >= 30) || r != Readiness::Ready) continue;
      // If the player got a cast off within 5 s, the defensive still bought something. With less
      // than 1 s of freedom at 30% health or more, there was no fair chance to press it sooner.
      if (castIn(me, d, d + 5s) || chanceBefore(me, heldMe, d) < 1s) continue;
      std::string cause =
          stun != nullptr
              ? fmt::format("{} held you as you fell from {}%", stun->Control.Name, fixed0(before))
              : fmt::format("their burst took you from {}% in {}", fixed0(before), secs(5s));
      Finding out;
      out.Text = fmt::format("{} at {} came at {}% health, after {}.", u.Spell, clock(d), fixed0(h),
                             cause);
      out.Tip = fmt::format(
          "Use {} as the trouble starts (the stun, the burst), while it can still save the fight.",
          u.Spell);
      out.Score = 0.5;
      return out;
    }
    // Once one wasted use is found, later ones aren't examined, though the loop still looks for a
    // late one. Exactly 70% is not yet early.
    if (early || !(h > 70) || r == Readiness::Maybe) continue;
    // The margin of 1 s on each side also excuses a press just before a control lands or just
    // after it ends.
    bool near = std::any_of(me.CC.begin(), me.CC.end(),
                            [&](const CCSpan& s) { return s.Start <= d + 1s && s.End >= d - 1s; });
    bool dotBefore = std::any_of(them.Hits.begin(), them.Hits.end(), [&](const combatlog::Hit& x) {
      return x.Periodic && x.At >= d - 5s && x.At <= d;
    });
    bool casting = std::any_of(them.Casts.begin(), them.Casts.end(), [&](const combatlog::Cast& c) {
      return c.Start <= d && d <= c.End;
    });
    // Each of these is a good reason to press at high health: a control near the press, damage
    // over time in the last 5 s, an enemy cast under way, or a control the defensive stopped.
    if (near || dotBefore || casting || controlStopped(them, d, d + 5s)) continue;
    int tries = 0;
    for (const combatlog::Hit& x : them.Hits) {
      // Periodic ticks are no new attack, so they don't count. A defensive against physical
      // attacks is measured by school 1 alone, the others by all schools.
      if (!x.Periodic && x.At >= d && x.At <= d + 5s && (!*physical || x.School == 1)) tries++;
    }
    // Attacks the defensive turned aside show up as misses and not as hits. Without them, a
    // defensive that worked well would look wasted.
    for (const combatlog::Miss& m : them.Misses) {
      if (m.At >= d && m.At <= d + 5s && (!*physical || m.School == 1)) tries++;
    }
    // Two attempts are enough to justify the use, so a finding reports 0 or 1.
    if (tries > 1) continue;
    std::string noun = *physical ? "physical attack" : "attack";
    // Zero takes the plural as well: "0 attacks", "1 attack".
    if (tries != 1) noun += "s";
    Finding out;
    out.Text = fmt::format(
        "{} at {} came at {}% health with no control on you, and they made {} {} it could stop in "
        "the next {}.",
        u.Spell, clock(d), fixed0(h), tries, noun, secs(5s));
    out.Tip = fmt::format("Keep {} for damage it can stop: its cooldown is {}.", u.Spell,
                          cooldownText(cd));
    out.Score = 0.4;
    early = std::move(out);
  }
  return early;
}

}  // namespace ostrel::coach::detail
