// The rules about space and the less obvious traps: a root or slow with a way out left unused,
// a stealth pulled out by damage over time, a warlock's Soul Link feeding the pet the player's
// damage, and time spent at the wrong distance for the class.
#include <algorithm>

#include <fmt/format.h>

#include "internal/coach/coach_internal.h"
#include "internal/combatlog/tables.h"

namespace ostrel::coach::detail {

using combatlog::Readiness;

namespace {

// One way out of roots or slows for the player's class.
struct WayOut {
  // The text fields are views. The entries made in waysOut use string literals, so a copied WayOut
  // stays valid after the vector it came from is gone.
  std::string_view name;
  std::string_view tip;
  // They must all be ready for the way to count, but using a single one during the hold is enough
  // to rule out a finding.
  std::vector<std::string_view> spells;
  Offset cooldown{0};
  // Set for ways that don't lift slows; readyWayOut passes over them when the hold is a slow.
  bool rootsOnly = false;
  bool spell = false;  // a silence stops it
};

// Finds an ability the class has by this level; a level of 0 or less accepts it at any level. The
// result points into the table behind ClassAbilities, so it is borrowed, and null means not known.
const combatlog::Ability* known(std::string_view cls, int level, std::string_view name) {
  for (const combatlog::Ability& a : combatlog::ClassAbilities(cls)) {
    if (a.Name == name && (level <= 0 || a.Level <= level)) return &a;
  }
  return nullptr;
}

// Both ends of the span count, so the very instant of a shift is still in form.
bool inAnimalForm(const Side& side, Offset at) {
  for (const combatlog::AuraSpan& a : side.Auras) {
    if (a.Kind == "form" && a.Start <= at && at <= a.End) return true;
  }
  return false;
}

// A druid is a melee opponent only while in form, so the answer can change during a fight and has
// to be asked for each instant.
bool meleeOpponent(const DuelInfo& info, const Fight& f, Offset at) {
  return isMelee(info.TheirClass) || (info.TheirClass == "DRUID" && inAnimalForm(f.Them, at));
}

// The end is left out: at the instant a root ends the player can move again.
bool rootedAt(const Side& side, Offset at) {
  for (const CCSpan& s : side.CC) {
    if (s.Control.Kind == "root" && s.Start <= at && at < s.End) return true;
  }
  return false;
}

// Lists the class's ways out in order of preference, since readyWayOut returns the first one that
// fits. A class without a branch here gets an empty list and so no finding from Rooted. `from`
// matters only for the druid, whose form at the start of the hold is checked.
std::vector<WayOut> waysOut(const Fight& f, Offset from, const DuelInfo& info) {
  std::vector<WayOut> ways;
  const std::string& cls = info.MyClass;
  int level = info.MyLevel;
  if (cls == "DRUID") {
    std::vector<std::string_view> forms;
    for (std::string_view form : {"Bear Form", "Cat Form", "Travel Form"}) {
      int l = combatlog::SpellLevel("DRUID", form);
      if (l > 0 && l <= level) forms.push_back(form);
    }
    // Already being in one form, the druid needs a second to change into. One who is in no form at
    // the start gets no way out here.
    if (forms.size() >= 2 && inAnimalForm(f.Me, from)) {
      ways.push_back({"a shapeshift", "Changing form clears roots and slows.", forms,
                      Offset::zero(), false, true});
    }
  } else if (cls == "ROGUE") {
    if (const combatlog::Ability* a = known(cls, level, "Vanish")) {
      ways.push_back({"Vanish", "Vanish clears roots.", {"Vanish"}, a->Cooldown, true, false});
    }
    if (const combatlog::Ability* a = known(cls, level, "Sprint")) {
      // Sprint counts only with every rank of the talent taken; at rank 1 of 2 it isn't offered.
      std::optional<talents::Node> n = talents::Has(info.MyTalents.get(), "Improved Sprint");
      if (n && n->Rank == n->MaxRank) {
        ways.push_back({"Sprint (with Improved Sprint)",
                        "With Improved Sprint, Sprint clears roots and slows.",
                        {"Sprint"},
                        a->Cooldown,
                        false,
                        false});
      }
    }
  } else if (cls == "PALADIN") {
    if (const combatlog::Ability* a = known(cls, level, "Blessing of Freedom")) {
      ways.push_back(
          {"Blessing of Freedom",
           "Blessing of Freedom frees you from roots and slows for 10 s: use it to reach them.",
           {"Blessing of Freedom"},
           a->Cooldown,
           false,
           true});
    }
  } else if (cls == "MAGE") {
    if (const combatlog::Ability* a = known(cls, level, "Blink")) {
      ways.push_back({"Blink",
                      "Blink breaks roots: use it to get out of their reach.",
                      {"Blink"},
                      a->Cooldown,
                      true,
                      true});
    }
  }
  return ways;
}

struct ReadyWay {
  // The part of the hold in which no other control kept the player from using the way.
  Offset free{0};
  WayOut way;
};

// Gives the first way the player could have used and didn't, with at least `need` of free time in
// the hold. Nothing is returned if no way fits or if the player used one.
std::optional<ReadyWay> readyWayOut(const Fight& f, Offset from, Offset to, Offset need, bool snare,
                                    const DuelInfo& info) {
  const Side& me = f.Me;
  std::vector<WayOut> ways = waysOut(f, from, info);
  // This pass covers all ways before any is judged, so a rogue who used Sprint isn't told about
  // Vanish. It doesn't look at rootsOnly: a Vanish during a slow also ends the search.
  for (const WayOut& w : ways) {
    for (std::string_view s : w.spells) {
      const combatlog::Use* u = me.UsedSpell(s, from);
      if (u != nullptr && u->At <= to) return std::nullopt;  // the player did take a way out
    }
  }
  for (const WayOut& w : ways) {
    if (snare && w.rootsOnly) continue;
    std::vector<const CCSpan*> busy;
    for (const CCSpan& s : me.CC) {
      // The root itself never blocks its own way out, and a silence blocks only ways that are
      // spells.
      if (s.Control.Kind == "root" || (!w.spell && s.Control.Kind == "silence")) continue;
      busy.push_back(&s);
    }
    // A 6 s root with a 2.5 s stun inside it leaves 3.5 s free, enough for the 2 s a root asks
    // for.
    Offset free = (to - from) - controlledBetween(busy, from, to);
    if (free < need) continue;
    bool allReady = std::all_of(w.spells.begin(), w.spells.end(), [&](std::string_view s) {
      // Readiness is asked for the end of the hold, and an answer other than Ready drops the way.
      return ready(f, me, s, w.cooldown, to) == Readiness::Ready;
    });
    if (!allReady) continue;
    return ReadyWay{free, w};
  }
  return std::nullopt;
}

struct Gap {
  bool mostlyFar = false;
  double mean = 0;
};

// Samples the distance every 500 ms, both ends included, and skips instants where it isn't known
// for both sides. Fewer than two samples give no answer.
std::optional<Gap> gapDuring(const Samples& me, const Samples& them, Offset from, Offset to) {
  int n = 0, far = 0;
  double sum = 0;
  for (Offset t = from; t <= to; t += 500ms) {
    std::optional<double> d = pairedDistance(me, them, t);
    if (!d) continue;
    n++;
    sum += *d;
    if (*d > 8) far++;
  }
  if (n < 2) return std::nullopt;
  // Far means over 8 yd in more than half the samples: 4 of 6 is enough, 3 of 6 isn't.
  return Gap{far * 2 > n, sum / n};
}

struct Stuck {
  // Only a view of the control's or aura's name, so it must not outlive the fight.
  std::string_view name;
  Offset from{0}, to{0};
  bool snare = false;
  WayOut out;
  Offset free{0};
  double dist = 0;
  // How much the distance grew from start to end; filled for slows only.
  double gain = 0;
};

}  // namespace

// Collects roots and slows on the player, drops those that were short, harmless or without a ready
// way out, and reports the longest one left. An unknown level ends it at once, because known would
// then accept every ability.
std::optional<Finding> Rooted(const Fight& f, const DuelInfo& info) {
  if (info.MyLevel == 0) return std::nullopt;
  struct Hold {
    std::string_view name;
    Offset from, to;
    bool snare;
  };
  std::vector<Hold> holds;
  for (const CCSpan& s : f.Me.CC) {
    // A root that was freed or dispelled already had its answer, so it isn't held against the
    // player.
    if (s.Control.Kind == "root" && s.Start >= f.FirstBlow && s.Ended != "freed" &&
        s.Ended != "dispelled") {
      holds.push_back({s.Control.Name, s.Start, s.End, false});
    }
  }
  for (const combatlog::AuraSpan& a : f.Me.Auras) {
    // Slows are stricter than roots: they must come from the opponent and have ended as removed or
    // broken.
    if (a.Kind == "snare" && a.Start >= f.FirstBlow && a.By == f.Them.GUID &&
        (a.Ended == "removed" || a.Ended == "broken")) {
      holds.push_back({a.Name, a.Start, a.End, true});
    }
  }
  std::optional<Stuck> kept;
  Samples mine(f.Me), theirs(f.Them);
  for (const Hold& h : holds) {
    Offset length = h.to - h.from;
    if (length < 2s || (h.snare && length < 3s)) continue;
    auto way = readyWayOut(f, h.from, h.to, h.snare ? 3s : 2s, h.snare, info);
    if (!way) continue;
    auto gap = gapDuring(mine, theirs, h.from, h.to);
    if (!gap) continue;
    double gain = 0;
    if (info.MyClass == "MAGE") {
      // For a mage the danger is the reverse of the other classes: being held close to a melee
      // opponent, not far from one.
      if (h.snare || !meleeOpponent(info, f, h.from) || gap->mostlyFar) continue;
    } else {
      if (!gap->mostlyFar) continue;
      if (h.snare) {
        auto a = pairedDistance(mine, theirs, h.from);
        auto b = pairedDistance(mine, theirs, h.to);
        // A slow matters only if they gained ground: from 10 to 14 yd counts as 4, from 10 to 12
        // yd is dropped.
        if (!a || !b || *b - *a < 3) continue;
        gain = *b - *a;
      }
    }
    // Only a strictly longer hold replaces the kept one. Roots were collected first, so a root
    // wins a tie with a slow.
    if (!kept || length > kept->to - kept->from) {
      kept = Stuck{h.name, h.from, h.to, h.snare, way->way, way->free, gap->mean, gain};
    }
  }
  if (!kept) return std::nullopt;
  const Stuck& k = *kept;
  Offset length = k.to - k.from;
  std::string extra =
      k.free < length ? fmt::format(" ({} of it free to act)", secs(k.free)) : std::string();
  Finding out;
  // A 2 s hold scores 0.4 and a 5 s hold 0.55; from 8 s on the score stays at 0.7.
  out.Score = std::min(0.4 + 0.05 * seconds(length - 2s), 0.7);
  out.Tip = std::string(k.out.tip);
  out.Evidence.push_back(
      fmt::format("{} {}, {}; {} ready", k.name, between(k.from, k.to), secs(length), k.out.name));
  if (info.MyClass == "MAGE") {
    out.Text =
        fmt::format("{} held you {} {} within their reach ({} yd){}; {} would have freed you.",
                    k.name, secs(length), between(k.from, k.to), fixed0(k.dist), extra, k.out.name);
  } else if (k.snare) {
    out.Text = fmt::format(
        "{} slowed you for {} {} while they got {} yd further away{}; {} would have freed you.",
        k.name, secs(length), between(k.from, k.to), fixed0(k.gain), extra, k.out.name);
  } else {
    out.Text =
        fmt::format("{} held you {} {} while they were {} yd away{}; {} would have freed you.",
                    k.name, secs(length), between(k.from, k.to), fixed0(k.dist), extra, k.out.name);
  }
  return out;
}

namespace {

struct Pulled {
  // Worded to follow both "You" and "they" in VanishDot's texts.
  std::string verb;
  Offset start{0};
  std::string_view tick;
  Offset tickAt{0};
};

// The side's first short stealth that a tick of the other side ended (not an opener).
std::optional<Pulled> pulledOut(const Fight& f, const Side& side, const Side& other) {
  for (const combatlog::AuraSpan& a : side.Auras) {
    // Stealth from before the first blow belongs to the opening and is left out.
    if (a.Kind != "stealth" || a.Start < f.FirstBlow ||
        (a.Ended != "removed" && a.Ended != "broken"))
      continue;
    if (a.End - a.Start > 3s) continue;
    const combatlog::Hit* tick = nullptr;
    for (const combatlog::Hit& h : other.Hits) {
      // The tick may be logged just before or just after the stealth ends, so 200 ms either way is
      // accepted.
      if (h.Periodic && h.At - a.End <= 200ms && a.End - h.At <= 200ms) {
        tick = &h;
        break;
      }
    }
    if (tick == nullptr) continue;
    // An opener or Sap within 5 s suggests the side left stealth to attack, so the tick isn't
    // blamed. Hits and controls are both searched, since an opener may show up as either.
    bool opened = std::any_of(side.Hits.begin(), side.Hits.end(), [&](const combatlog::Hit& h) {
      return a.End <= h.At && h.At <= a.End + 5s && isOpener(h.Spell);
    });
    opened = opened || std::any_of(other.CC.begin(), other.CC.end(), [&](const CCSpan& s) {
               return s.By == side.GUID && a.End <= s.Start && s.Start <= a.End + 5s &&
                      (isOpener(s.Control.Name) || s.Control.Name == "Sap");
             });
    if (opened) continue;
    std::string verb = "went into " + a.Name;
    // A Vanish within 1 s either side of the stealth's start changes the wording from "went into"
    // to "Vanished".
    const combatlog::Use* v = side.UsedSpell("Vanish", a.Start - 1s);
    if (v != nullptr && v->At <= a.Start + 1s) verb = "Vanished";
    return Pulled{verb, a.Start, tick->Spell, tick->At};
  }
  return std::nullopt;
}

}  // namespace

// The player's own broken stealth comes first and carries a tip; the opponent's is reported only
// without it, at a lower score.
std::optional<Finding> VanishDot(const Fight& f, const DuelInfo&) {
  if (auto p = pulledOut(f, f.Me, f.Them)) {
    Finding out;
    out.Score = 0.45;
    out.Text = fmt::format("You {} at {} with {} on you; its tick pulled you out {} later.",
                           p->verb, clock(p->start), p->tick, secs(p->tickAt - p->start));
    out.Evidence.push_back(fmt::format("{} ticked at {}", p->tick, clock(p->tickAt)));
    out.Tip = "Damage over time breaks stealth: let it run out, or clear it, before you Vanish.";
    return out;
  }
  if (auto p = pulledOut(f, f.Them, f.Me)) {
    Finding out;
    out.Score = 0.2;
    out.Text = fmt::format("Your {} broke their stealth at {}, {} after they {}.", p->tick,
                           clock(p->tickAt), secs(p->tickAt - p->start), p->verb);
    out.Evidence.push_back(fmt::format("they {} at {}", p->verb, clock(p->start)));
    return out;
  }
  return std::nullopt;
}

// Speaks up only if damage was split to the pet and the pet was neither hit nor controlled. An
// opponent level of 0 fails the level test too.
std::optional<Finding> SoulLink(const Fight& f, const DuelInfo& info) {
  const Side& them = f.Them;
  if (info.TheirClass != "WARLOCK" || info.TheirLevel < 30 || them.Split <= 0 ||
      them.PetTaken > 0 || them.PetCC > 0) {
    return std::nullopt;
  }
  double end = them.HealthAt(f.Length);
  // A win that left them at 30% health or less needs no advice, so only a loss or a healthier
  // warlock goes on.
  if (!(info.Result == "lost" || end > 30)) return std::nullopt;
  Finding out;
  // The share is taken of both parts together: 300 split and 700 taken gives 30%.
  out.Text = fmt::format(
      "Soul Link sent {} of your damage ({}%) to their pet, and you never struck or controlled the "
      "pet.",
      them.Split, pct(them.Split, them.Split + them.Taken));
  out.Evidence.push_back(
      fmt::format("you did {} to the warlock, {} went to the pet; they ended at {}% health",
                  them.Taken, them.Split, fixed0(end)));
  // The more health they kept, the higher the score: 50% left gives 0.55.
  out.Score = 0.4 + 0.3 * clamp(end / 100);
  out.Tip =
      "Control or kill the pet before your burst: while it lives, it takes 30% of the damage you "
      "deal to the "
      "warlock.";
  return out;
}

// Samples the fight every 500 ms and measures how much of the player's free time was spent at the
// wrong distance for the class. Fewer than 10 positions on either side during the fight would make
// that a guess, so it gives up.
std::optional<Finding> Range(const Fight& f, const DuelInfo& info) {
  auto positionsIn = [&](const Side& s) {
    return std::count_if(s.Positions.begin(), s.Positions.end(), [&](const combatlog::Position& p) {
      return p.At >= f.FirstBlow && p.At <= f.Length;
    });
  };
  if (positionsIn(f.Me) < 10 || positionsIn(f.Them) < 10) return std::nullopt;
  const std::string& cls = info.MyClass;
  bool hunter = cls == "HUNTER", melee = isMelee(cls), caster = isCaster(cls);
  if (!hunter && !melee && !caster) return std::nullopt;
  int counted = 0, bad = 0;
  Samples mine(f.Me), theirs(f.Them);
  for (Offset t = f.FirstBlow; t < f.Length; t += 500ms) {
    // Time spent controlled or rooted is left out, because the player couldn't have changed the
    // distance.
    if (f.Me.ControlledAt(t) || rootedAt(f.Me, t)) continue;
    std::optional<double> d = pairedDistance(mine, theirs, t);
    if (!d) continue;
    if (hunter) {
      // Hunters are judged only while the opponent is above 30% health. Written as a negated test,
      // it also skips a health that is not a number.
      if (!(theirs.healthAt(t) > 30)) continue;
      counted++;
      bad += *d < 8 ? 1 : 0;
    } else if (melee) {
      counted++;
      bad += *d > 8 ? 1 : 0;
    } else {
      // Being close is a fault for a caster only against someone who fights in melee at that
      // instant.
      if (!meleeOpponent(info, f, t)) continue;
      counted++;
      bad += *d < 5 ? 1 : 0;
    }
  }
  // 20 samples stand for 10 s; below, at least 12 bad ones, 6 s, are needed as well.
  if (counted < 20) return std::nullopt;
  Offset badTime = bad * 500ms;
  double share = static_cast<double>(bad) / counted;
  if (badTime < 6s) return std::nullopt;
  // Rounds to the nearest whole percent: 15 bad samples of 40 are 37.5%, shown as 38.
  int64_t percent = static_cast<int64_t>(share * 100 + 0.5);
  Finding out;
  out.Score = std::min(0.3 + 0.3 * share, 0.6);
  out.Evidence.push_back(fmt::format("{} of {} sampled while you were free to act", secs(badTime),
                                     secs(counted * 500ms)));
  // Each class has its own bar. Those 15 of 40 samples, 7.5 s, are enough for a hunter at 0.3 but
  // not for a melee class at 0.4 or a caster at 0.5.
  if (hunter && share >= 0.3) {
    out.Text = fmt::format(
        "You spent {} within 8 yd of them (your dead zone and their melee) while they were above "
        "30% "
        "health: {}% of the time you were free to act.",
        secs(badTime), percent);
    out.Tip = "Inside 8 yd your shots don't work: slow or trap them, then step out.";
  } else if (melee && share >= 0.4) {
    out.Text = fmt::format(
        "You were out of melee reach (over 8 yd) for {}: {}% of the time you were free to act.",
        secs(badTime), percent);
    out.Tip = "Your damage needs melee reach: close in before you spend your cooldowns.";
  } else if (caster && share >= 0.5) {
    out.Text =
        fmt::format("They were within 5 yd of you for {}: {}% of the time you were free to act.",
                    secs(badTime), percent);
    out.Tip = "Keep melee players out of reach: control them, then step away before you cast.";
  } else {
    // Below the bar the half-filled finding is thrown away.
    return std::nullopt;
  }
  return out;
}

}  // namespace ostrel::coach::detail
