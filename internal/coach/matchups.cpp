// Class against class: the opponent class's threats weighed in the fight, kept when they reached
// their threshold and the player's class has a counter tip the player can use at their level.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/coach/coach_internal.h"
#include "internal/combatlog/tables.h"

namespace ostrel::coach::detail {

// Whole minutes read as minutes and anything else as seconds: 120 s gives "2 min", 90 s gives "90
// s". A part of a second is dropped.
std::string cooldown(Offset d) {
  if (d >= 1min && d % 1min == Offset::zero()) return fmt::format("{} min", d / 1min);
  return fmt::format("{} s", d / 1s);
}

namespace {

// A spell the player's class needs is known unless both its level and the player's are known
// and its level is the higher.
bool known(std::string_view myClass, int myLevel, std::string_view spell) {
  int level = combatlog::SpellLevel(myClass, spell);
  if (level == 0) level = learnedAt(myClass, spell);
  return level <= 0 || myLevel <= 0 || level <= myLevel;
}

// Gives nothing when the player lacks one of the needed spells, or when the tip quotes a cooldown
// and cd is zero, so a tip can't go out with its placeholder unfilled.
std::optional<std::string> tipFrom(const Counter& c, std::string_view myClass, int myLevel,
                                   Offset cd) {
  for (std::string_view need : c.needs) {
    if (!known(myClass, myLevel, need)) return std::nullopt;
  }
  constexpr std::string_view kPlace = "{cooldown}";
  std::string tip(c.tip);
  if (tip.find(kPlace) == std::string::npos) return tip;
  if (cd == Offset::zero()) return std::nullopt;
  std::string text = cooldown(cd);
  // The search resumes behind the inserted text, so several placeholders are filled and the
  // replacement itself is not scanned again.
  for (size_t at = tip.find(kPlace); at != std::string::npos;
       at = tip.find(kPlace, at + text.size())) {
    tip.replace(at, kPlace.size(), text);
  }
  return tip;
}

// Names in the order first seen, each once; the melee swing reads "melee".
void addName(std::vector<std::string>& names, std::string_view spell) {
  std::string n = spell == "Melee" ? std::string("melee") : std::string(spell);
  if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
}

}  // namespace

// The first usable counter in table order wins, so the order of counters() is a priority. One
// whose tip can't be used gives way to the next, and the general counter for the kind is tried
// last.
std::optional<std::string> answerFor(const Threat& t, std::string_view myClass, int myLevel) {
  // Takes the first spell of the set as the one whose cooldown is quoted; t.spells must not be
  // empty.
  Offset cd = combatlog::SpellCooldown(t.cls, *t.spells.begin());
  for (const Counter& c : counters()) {
    if (c.cls != myClass || c.kind != t.kind) continue;
    // An empty vs means the counter holds against any class.
    if (!c.vs.empty() && !c.vs.contains(t.cls)) continue;
    if (auto tip = tipFrom(c, myClass, myLevel, cd)) return tip;
  }
  if (const Counter* c = anyCounter(t.kind)) return tipFrom(*c, myClass, myLevel, cd);
  return std::nullopt;
}

std::optional<Finding> weigh(const Threat& t, const Fight& fight) {
  std::vector<std::string> names;
  std::vector<Offset> times;
  int64_t total = 0;
  Offset held{0};
  double share = 0;
  double threshold = t.threshold;
  const Side& me = fight.Me;
  const Side& them = fight.Them;
  auto shareOf = [](int64_t amount, int64_t whole) {
    return whole > 0 ? static_cast<double>(amount) / static_cast<double>(whole) : 0.0;
  };
  switch (t.measure) {
    case measureDamage:
    case measureHealing:
      for (const combatlog::Event& e : fight.Events) {
        if (e.Mine || e.Pet || !t.spells.contains(e.Spell)) continue;
        bool fits =
            t.measure == measureDamage ? (e.Kind == "hit" || e.Kind == "tick") : e.Kind == "heal";
        if (!fits) continue;
        addName(names, e.Spell);
        times.push_back(e.At);
        total += e.Amount;
      }
      share = shareOf(total, t.measure == measureDamage ? me.MaxHealth : them.MaxHealth);
      break;
    case measureAbsorb:
      // Absorbs come from totals per spell and carry no times, so times stays empty and the text
      // below gives no starting point.
      for (std::string_view spell : t.spells) {
        auto it = them.Absorbed.find(std::string(spell));
        if (it == them.Absorbed.end() || it->second <= 0) continue;
        addName(names, spell);
        total += it->second;
      }
      share = shareOf(total, them.MaxHealth);
      break;
    case measureControl: {
      for (const CCSpan& s : me.CC) {
        if (!t.spells.contains(s.Control.Name)) continue;
        addName(names, s.Control.Name);
        times.push_back(s.Start);
        held += s.Length();
      }
      // The floor of one second avoids dividing by a zero-length fight.
      double span = std::max(seconds(fight.Span()), 1.0);
      share = seconds(held) / span;
      // For control the threshold is in seconds, so it is divided by the same span as the share.
      // Eight seconds held in a 40 s fight is 0.2, and a threshold of 6 becomes 0.15, which is
      // reached.
      threshold = t.threshold / span;
      break;
    }
  }
  // Past this point, every measure except absorb has at least one time, because names and times
  // are filled together; times.front() below depends on it.
  if (names.empty()) return std::nullopt;
  if (std::isnan(share) || share < threshold) return std::nullopt;
  Finding f;
  std::string who = list(names);
  switch (t.measure) {
    case measureDamage:
      f.Text = fmt::format("Their {} did {} damage to you ({}% of your health), from {}.", who,
                           total, pct(total, me.MaxHealth), clock(times.front()));
      break;
    case measureAbsorb:
      f.Text = fmt::format("Their {} absorbed {} of your damage ({}% of their health).", who, total,
                           pct(total, them.MaxHealth));
      break;
    case measureHealing:
      f.Text = fmt::format("Their {} healed them for {} ({}% of their health), from {}.", who,
                           total, pct(total, them.MaxHealth), clock(times.front()));
      break;
    case measureControl:
      f.Text =
          fmt::format("Their {} held you for {}, from {}.", who, secs(held), clock(times.front()));
      break;
  }
  // Scores run from 0.45 to 0.85 and reach the top once the share is one half. A share of 0.2
  // gives 0.45 + 0.4 * 0.4 = 0.61.
  f.Score = 0.45 + 0.4 * clamp(2 * share);
  f.spells.assign(t.spells.begin(), t.spells.end());
  // A single time is already in the text, so the list is added from two upwards.
  if (times.size() > 1 && t.measure != measureAbsorb) {
    std::string when;
    for (size_t i = 0; i < times.size(); i++) {
      if (i > 0) when += ", ";
      when += clock(times[i]);
    }
    f.Evidence.push_back(fmt::format("{} times: {}", times.size(), when));
  }
  return f;
}

// A threat needs both a usable tip and enough weight in the fight to be reported, and at most the
// three best scores are kept.
std::vector<Finding> Matchups(const Fight& fight, const DuelInfo& info) {
  std::vector<Finding> out;
  for (const Threat& t : threats()) {
    if (t.cls != info.TheirClass) continue;
    std::optional<std::string> tip = answerFor(t, info.MyClass, info.MyLevel);
    if (!tip) continue;
    std::optional<Finding> f = weigh(t, fight);
    if (!f) continue;
    f->Rule = "matchup";
    f->Tip = std::move(*tip);
    out.push_back(std::move(*f));
  }
  rankFindings(out, 3);
  return out;
}

}  // namespace ostrel::coach::detail
