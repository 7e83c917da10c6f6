// Who set the pace of the duel: the opener, the damage race with the player's idle time, the
// items, buffs and traps the duel tournament bans, and a level gap or many failed attacks.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/base/ascii.h"
#include "internal/coach/coach_internal.h"
#include "internal/combatlog/tables.h"

namespace ostrel::coach::detail {
namespace {

int64_t burst(const Side& side, Offset from) { return side.DealtBetween(from, from + 5s); }

// Takes the first span in list order that began by the given time. It doesn't ask whether that
// control had already ended.
const CCSpan* firstControl(const Side& side, Offset until) {
  for (const CCSpan& s : side.CC) {
    if (s.Start <= until) return &s;
  }
  return nullptr;
}

std::string noFinalStop(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

struct Part {
  double score = 0;
  std::string text;
  std::string tip;
};

// The part with the highest score (the first of equals) becomes the finding; every other
// part's text becomes an evidence line.
Finding bestOf(const std::vector<Part>& parts) {
  // The list must not be empty, because parts[best] is read without a check; Tournament returns
  // before calling when it has no parts.
  size_t best = 0;
  for (size_t i = 1; i < parts.size(); i++) {
    if (parts[i].score > parts[best].score) best = i;
  }
  Finding f;
  f.Score = parts[best].score;
  f.Text = parts[best].text;
  f.Tip = parts[best].tip;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i != best) f.Evidence.push_back(noFinalStop(parts[i].text));
  }
  return f;
}

}  // namespace

// Says whether the class pairing hands them the opener. A mage gives it to a rogue, druid or
// warrior; a warrior gives it to a rogue or druid but not to another warrior; two stealth classes
// give it to nobody. An empty class name also gives false.
bool givenOpener(std::string_view mine, std::string_view theirs) {
  if (mine.empty() || theirs.empty()) return false;
  bool mineStealth = mine == "ROGUE" || mine == "DRUID";
  if (theirs == "ROGUE" || theirs == "DRUID") return !mineStealth;
  if (theirs == "WARRIOR") return !mineStealth && mine != "WARRIOR";
  return false;
}

// Tells one of two stories. If they landed a hit before the player acted, it measures the damage
// taken until then; otherwise, if the player landed a hit, it compares both sides' first five
// seconds.
std::optional<Finding> Opener(const Fight& f, const DuelInfo& info) {
  const Side& me = f.Me;
  const Side& them = f.Them;
  // Equal times don't count as them being first, so a first hit at the very moment of the player's
  // first action falls through to the second story.
  if (them.HitAny && (!me.Acted || them.FirstHit < me.FirstAction)) {
    // A player who never acted is treated as if the first action came at the end of the fight, so
    // all the damage until then counts.
    Offset firstAction = me.Acted ? me.FirstAction : f.Length;
    // The extra millisecond puts a hit logged at the same instant as the first action inside the
    // window.
    int64_t damage = them.DealtBetween(f.FirstBlow, firstAction + 1ms);
    int64_t share = pct(damage, me.MaxHealth);
    // A share below 10% is too small to mention unless stealth was involved on either side.
    if (share < 10 && !them.FromStealth && !me.Found) return std::nullopt;
    std::string_view phrase =
        me.Found ? (them.FromStealth ? "They found you in stealth and opened from stealth"
                                     : "They found you in stealth and struck first")
                 : (them.FromStealth ? "They opened from stealth" : "They struck first");
    Finding out;
    out.Text = fmt::format("{}: {} damage ({}% of your health) before your first action at {}.",
                           phrase, damage, share, clock(firstAction));
    // The score grows with the share of health lost: 15% gives 0.1 + 0.7 * 0.5 = 0.45, and stealth
    // lifts that to 0.60.
    out.Score = 0.1 + 0.7 * clamp(static_cast<double>(share) / 30);
    if (me.Found || them.FromStealth) out.Score += 0.15;
    if (const CCSpan* c = firstControl(me, firstAction)) {
      out.Evidence.push_back(
          fmt::format("{} held you {}", c->Control.Name, between(c->Start, c->End)));
      appendTalentNote(out.Evidence, info.TheirTalents.get(), c->Control.Name);
    }
    out.Evidence.push_back(fmt::format("first {}: they did {}, you did {}", secs(5s),
                                       burst(them, f.FirstBlow), burst(me, f.FirstBlow)));
    if (me.Found)
      out.Tip = "Stealth didn't hide you: open on them first, or wait out of their sight.";
    // Comes last on purpose: the 0.6 factor also scales the stealth bonus, taking 0.60 to 0.36,
    // and this tip replaces the one about being found.
    if (info.TournamentOn && givenOpener(info.MyClass, info.TheirClass)) {
      out.Score *= 0.6;
      out.Tip =
          "Tournament rules give them the opener: have your answer ready for the moment it ends.";
      out.Evidence.push_back("the Razariz Open gives " + base::ToLowerASCII(info.TheirClass) +
                             "s the opener against you");
    }
    return out;
  }
  if (!me.HitAny) return std::nullopt;
  int64_t mine = burst(me, f.FirstBlow), theirs = burst(them, f.FirstBlow);
  std::string_view lead = me.FromStealth ? "You opened from stealth" : "You struck first";
  Finding out;
  // An exact tie goes to the milder branch below.
  if (theirs > mine) {
    out.Score = 0.45;
    out.Text =
        fmt::format("{} but lost the first {}: {} to their {}.", lead, secs(5s), mine, theirs);
  } else {
    out.Score = 0.25;
    out.Text =
        fmt::format("{} and did {} in the first {} to their {}.", lead, mine, secs(5s), theirs);
  }
  return out;
}

// Puts every sign of activity on one timeline and walks it, adding up the gaps of at least 3s that
// remain once busy time is taken out. DamageRace uses both the total and the lines.
Idle idleTime(const Fight& f) {
  const Side& me = f.Me;
  std::vector<Offset> instants;
  instants.reserve(me.Hits.size() + me.Actions.size() + me.Misses.size() + 2 * me.Casts.size() + 1);
  for (const combatlog::Hit& h : me.Hits) {
    // A periodic tick lands without the player doing anything, so it doesn't end a gap unless the
    // spell is channelled.
    if (!h.Periodic || isChannelled(h.Spell)) instants.push_back(h.At);
  }
  instants.insert(instants.end(), me.Actions.begin(), me.Actions.end());
  for (const combatlog::Miss& m : me.Misses) instants.push_back(m.At);
  for (const combatlog::Cast& c : me.Casts) {
    instants.push_back(c.Start);
    instants.push_back(c.End);
  }
  std::sort(instants.begin(), instants.end());
  // The end of the fight is added after the sort as a closing mark, so that idle time after the
  // last action is counted too.
  instants.push_back(f.Length);

  // Busy: held by a control, holding them in a control that damage would break, or casting.
  Cover busy;
  for (const CCSpan& s : me.CC) {
    // A root leaves the player able to act, so time spent rooted can still count as idle.
    if (s.Control.Kind != "root") busy.add(s.Start, s.End);
  }
  for (const CCSpan& s : f.Them.CC) {
    // Only controls the player applied count here; holding off so as not to break them isn't
    // idleness.
    if (s.By == me.GUID && (s.Control.Kind == "incapacitate" || s.Control.Kind == "sleep"))
      busy.add(s.Start, s.End);
  }
  for (const combatlog::Cast& c : me.Casts) busy.add(c.Start, c.End);
  // All spans are added before build(), and between() is asked only afterwards; keep that order
  // when adding a new kind of busy time.
  busy.build();

  Idle out;
  // Time before the player's first action is left out of the idle total. If there was none,
  // counting starts at the first blow.
  Offset cursor = me.Acted ? me.FirstAction : f.FirstBlow;
  for (Offset t : instants) {
    if (t <= cursor) continue;
    // With the cursor at 10s, the next instant at 18s and a stun from 11s to 14s, the gap is 8 - 3
    // = 5s. The line names the whole stretch from 10s to 18s, while the total grows by 5s.
    Offset gap = (t - cursor) - busy.between(cursor, t);
    if (gap >= 3s) {
      out.lines.push_back("no attack " + between(cursor, t));
      out.idle += gap;
    }
    // The cursor moves on after short gaps too, so several pauses under 3s don't add up to a long
    // one.
    cursor = t;
  }
  return out;
}

// Builds up to two sentences, one on their biggest source of damage and one on idle time. The
// totals go into the evidence first but are lost if neither sentence applies.
std::optional<Finding> DamageRace(const Fight& f, const DuelInfo& info) {
  const Side& me = f.Me;
  const Side& them = f.Them;
  Finding out;
  out.Evidence.push_back(fmt::format("damage: you {}, they {}; healing taken: you {}, they {}",
                                     me.DamageDealt(), them.DamageDealt(), me.Healed, them.Healed));
  std::vector<std::string> parts;
  double score = 0;
  if (!them.Dealt.empty() && me.Taken > 0) {
    // The front entry is taken as the biggest source, so this relies on Dealt being ordered with
    // the largest damage first.
    const combatlog::AbilityDamage& top = them.Dealt.front();
    int64_t share = pct(top.Damage, me.Taken);
    // A spell already in info.said is passed over, so the same ability isn't brought up again. A
    // share of 60% scores 0.25 + 0.3 * 0.5 = 0.40.
    if (share >= 40 && !info.said.contains(top.Spell)) {
      parts.push_back(fmt::format(
          "Their {} did {}% of the damage you took ({}).",
          top.Spell == "Melee" ? std::string_view("melee") : std::string_view(top.Spell), share,
          top.Damage));
      score = 0.25 + 0.3 * clamp(static_cast<double>(share - 40) / 40);
      appendTalentNote(out.Evidence, info.TheirTalents.get(), top.Spell);
    }
  }
  Idle idle = idleTime(f);
  if (idle.idle >= 3s) {
    parts.push_back(fmt::format("You made no attack for {} while free to act.", secs(idle.idle)));
    out.Evidence.insert(out.Evidence.end(), idle.lines.begin(), idle.lines.end());
    // Idle time is weighed against the length of the fight: 6s idle in a 60s span gives 0.15. The
    // maximum keeps the stronger of the two reasons instead of adding them.
    score = std::max(score, clamp(1.5 * seconds(idle.idle) / seconds(f.Span())));
  }
  if (parts.empty()) return std::nullopt;
  out.Text = parts.size() == 1 ? parts[0] : parts[0] + " " + parts[1];
  out.Score = score;
  return out;
}

namespace {

// A side's banned uses as the texts name them, and whether one is worn gear.
struct Banned {
  std::vector<std::string> entries;
  // One such entry is enough to set this, and it then picks the sentence used for the whole list.
  bool proc = false;
};

Banned bannedOf(const Side& side) {
  Banned b;
  for (const combatlog::BannedUse& u : side.Banned) {
    if (combatlog::BannedProc(u.Item)) {
      b.entries.push_back(fmt::format("{}'s {} at {}", u.Item, u.Spell, clock(u.At)));
      b.proc = true;
    } else {
      b.entries.push_back(fmt::format("{} at {}", u.Item, clock(u.At)));
    }
  }
  return b;
}

void beforeTheDuel(const Fight& f, const Side& side, std::string_view word, double score,
                   std::vector<Part>& parts) {
  // The origin is the earlier of time zero and the first blow. A first blow at -2s moves the
  // cut-off for early buffs from -10s to -12s.
  Offset origin = std::min(Offset::zero(), f.FirstBlow);
  for (const combatlog::AuraSpan& a : side.Auras) {
    std::string_view words = preBuffWords(a.Kind);
    if (words.empty()) continue;
    // A buff must have begun at least 10s before the origin, while a campfire counts whenever it
    // began.
    if (!(a.Start <= origin - 10s || a.Kind == "campfire")) continue;
    // A buff that ran out before the first blow gave no advantage in the fight, so it is left out.
    if (!(a.Start <= f.FirstBlow && f.FirstBlow <= a.End)) continue;
    // The origin is at most zero, so the second wording can only be reached by a campfire lit at
    // or after time zero.
    std::string text =
        a.Start < Offset::zero()
            ? fmt::format(
                  "{} {} was up from {}, before the duel, at the first blow: the Razariz Open bans "
                  "{}.",
                  word, a.Name, clock(a.Start), words)
            : fmt::format("{} {} was up at the first blow, from {}: the Razariz Open bans {}.",
                          word, a.Name, clock(a.Start), words);
    parts.push_back(Part{score, std::move(text), ""});
  }
  for (const combatlog::Use& u : side.Used) {
    // With the origin at zero, a trap counts from just after -60s up to and including -10s.
    if (!combatlog::IsTrap(u.Spell) || !(origin - 60s < u.At && u.At <= origin - 10s)) continue;
    parts.push_back(Part{
        score,
        fmt::format("{} {} was placed at {}, before the duel: the Razariz Open bans placing traps "
                    "beforehand.",
                    word, u.Spell, clock(u.At)),
        ""});
  }
}

}  // namespace

// Scores are fixed by kind. The player's own banned items lead at 0.85; their items and the
// player's early buffs tie at 0.3, and bestOf then prefers their items because they are pushed
// first.
std::optional<Finding> Tournament(const Fight& f, const DuelInfo& info) {
  if (!info.TournamentOn) return std::nullopt;
  std::vector<Part> parts;
  Banned mine = bannedOf(f.Me);
  if (!mine.entries.empty()) {
    std::string_view pron = mine.entries.size() == 1 ? "it" : "them";
    parts.push_back(Part{
        0.85,
        mine.proc ? fmt::format("Your {}: the Razariz Open bans {}.", list(mine.entries), pron)
                  : fmt::format("You used {}: the Razariz Open bans {}.", list(mine.entries), pron),
        "Leave the banned items out of your bags for tournament duels."});
  }
  Banned theirs = bannedOf(f.Them);
  if (!theirs.entries.empty()) {
    parts.push_back(
        Part{0.3,
             theirs.proc
                 ? fmt::format("Their {}, which the Razariz Open bans.", list(theirs.entries))
                 : fmt::format("They used {}, which the Razariz Open bans.", list(theirs.entries)),
             ""});
  }
  beforeTheDuel(f, f.Me, "Your", 0.3, parts);
  beforeTheDuel(f, f.Them, "Their", 0.2, parts);
  if (parts.empty()) return std::nullopt;
  return bestOf(parts);
}

namespace {

// A side's attacks on the other side and how many failed, by miss type (in kMissTypes order),
// with the dodges and parries the other side's dodge auras explain.
struct Attacks {
  int attacks = 0;
  int failures = 0;
  // Indexed in step with kMissTypes, so the size must grow along with that list or the loops below
  // would run past the end.
  std::array<int, 5> counts{};
  std::vector<std::string> explained;
};

const combatlog::AuraSpan* dodgeAuraAt(const Side& side, Offset at) {
  for (const combatlog::AuraSpan& a : side.Auras) {
    if (a.Kind == "dodge" && a.Start <= at && at <= a.End) return &a;
  }
  return nullptr;
}

// Three direct hits, one miss and two dodges under a dodge aura give 6 attacks and 1 failure, with
// the two dodges going to the explained lines.
Attacks attacks(const Side& side, const Side& other) {
  Attacks out;
  for (const combatlog::Hit& h : side.Hits) out.attacks += h.Periodic ? 0 : 1;
  std::vector<std::pair<std::string, int>> keys;
  for (const combatlog::Miss& m : side.Misses) {
    // Counted before the type is looked at, so a miss type without a word still adds to the
    // attacks but not to the failures.
    out.attacks++;
    std::string_view word = missWord(m.Type);
    if (word.empty()) continue;
    if (m.Type == "DODGE" || m.Type == "PARRY") {
      const combatlog::AuraSpan* a = dodgeAuraAt(other, m.At);
      // Any dodge aura explains a dodge, but a parry is explained only by Deterrence.
      if (a != nullptr && (m.Type == "DODGE" || a->Name == "Deterrence")) {
        std::string key = fmt::format("{} in their {}", word, a->Name);
        // A vector with a linear search keeps the explained lines in the order they first
        // happened, which a map would not.
        auto it =
            std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
        if (it == keys.end()) {
          keys.emplace_back(std::move(key), 1);
        } else {
          it->second++;
        }
        continue;
      }
    }
    out.failures++;
    for (size_t i = 0; i < kMissTypes.size(); i++) {
      if (kMissTypes[i] == m.Type) out.counts[i]++;
    }
  }
  for (const auto& [key, n] : keys) out.explained.push_back(fmt::format("{} {}", n, key));
  return out;
}

}  // namespace

// Gives the verb phrase that follows "N of your M attacks". With all counts at zero it falls back
// to "didn't land", so the sentence still reads properly.
std::string failedWords(const std::array<int, 5>& counts) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < kMissTypes.size(); i++) {
    if (counts[i] > 0) words.push_back(missWord(kMissTypes[i]));
  }
  if (words.empty()) return "didn't land";
  // Joins the words from the given index on, with commas and a final "or": three words become "a,
  // b or c".
  auto joinOr = [&](size_t from) {
    std::string s;
    for (size_t i = from; i < words.size(); i++) {
      if (i > from) s += i + 1 == words.size() ? " or " : ", ";
      s += words[i];
    }
    return s;
  };
  // "missed" takes no "were", so it is split off from the rest. This works because misses come
  // first in kMissTypes and so can only be words[0].
  if (words[0] == "missed") {
    if (words.size() == 1) return "missed";
    if (words.size() == 2) return "missed or were " + std::string(words[1]);
    return "missed, were " + joinOr(1);
  }
  return "were " + joinOr(0);
}

std::string kindsText(const std::array<int, 5>& counts) {
  std::vector<size_t> order;
  for (size_t i = 0; i < kMissTypes.size(); i++) {
    if (counts[i] > 0) order.push_back(i);
  }
  // Largest count first. Ties go by type name, which keeps the output the same each time although
  // std::sort isn't stable: 3 BLOCK comes before 3 DODGE.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (counts[a] != counts[b]) return counts[a] > counts[b];
    return kMissTypes[a] < kMissTypes[b];
  });
  std::string out;
  for (size_t i = 0; i < order.size(); i++) {
    if (i > 0) out += ", ";
    out += fmt::format("{} {}", counts[order[i]], missWord(kMissTypes[order[i]]));
  }
  return out;
}

std::string missTip(const std::array<int, 5>& counts) {
  // counts: MISS, DODGE, PARRY, BLOCK, RESIST.
  std::vector<std::string_view> clauses;
  // The clauses go by position in counts, so reordering kMissTypes would attach the wrong advice.
  if (counts[0] > 0 || counts[4] > 0) clauses.push_back("more hit on your gear means fewer misses");
  if (counts[2] > 0 || counts[3] > 0) clauses.push_back("from behind they can't parry or block");
  // Dodges have no clause of their own; the dodge advice appears when there were no misses,
  // resists, parries or blocks.
  if (clauses.empty()) {
    return "Many of your attacks were dodged: hit on gear doesn't lower dodges, but weapon skill "
           "does, so fight "
           "with a weapon type you've trained up.";
  }
  std::string out = "Many of your attacks didn't land: ";
  for (size_t i = 0; i < clauses.size(); i++) {
    if (i > 0) out += ", and ";
    out += clauses[i];
  }
  return out + ".";
}

// Three outcomes, tried in order: they were at least 3 levels higher, the player was at least 3
// higher, or the levels don't explain it and many attacks failed anyway.
std::optional<Finding> LevelGap(const Fight& f, const DuelInfo& info) {
  // If either level is unknown the gap is 0, which leaves only the failed attacks to report.
  int gap = info.TheirLevel > 0 && info.MyLevel > 0 ? info.TheirLevel - info.MyLevel : 0;
  Attacks mine = attacks(f.Me, f.Them);
  Finding out;
  if (gap >= 3) {
    out.Score = 0.85;
    out.Text = fmt::format("They were level {} to your {}.", info.TheirLevel, info.MyLevel);
    out.Tip = fmt::format(
        "{} levels is a big gap: your attacks miss far more often and their abilities and gear are "
        "stronger. This "
        "fight wasn't even: read the other tips with that in mind.",
        gap);
    // Below 10 attacks a percentage would say little, so the plain sentence stays.
    if (mine.attacks >= 10) {
      out.Text = fmt::format("They were level {} to your {}: {} of your {} attacks {} ({}%).",
                             info.TheirLevel, info.MyLevel, mine.failures, mine.attacks,
                             failedWords(mine.counts), pct(mine.failures, mine.attacks));
      out.Evidence.push_back(kindsText(mine.counts));
      out.Evidence.insert(out.Evidence.end(), mine.explained.begin(), mine.explained.end());
    }
    return out;
  }
  if (gap <= -3) {
    // The sides are swapped, so their dodges and parries are explained by the player's own dodge
    // auras.
    Attacks theirs = attacks(f.Them, f.Me);
    out.Score = 0.15;
    out.Text = fmt::format("You were level {} to their {}: the fight was in your favour.",
                           info.MyLevel, info.TheirLevel);
    if (theirs.attacks >= 10) {
      out.Text = fmt::format("You were level {} to their {}: {} of their {} attacks {} ({}%).",
                             info.MyLevel, info.TheirLevel, theirs.failures, theirs.attacks,
                             failedWords(theirs.counts), pct(theirs.failures, theirs.attacks));
    }
    return out;
  }
  // Needs 20 attacks and a quarter of them failed: 5 of 20 qualifies, 5 of 21 doesn't. Dodges and
  // parries explained by an aura are in the total but not in the failures.
  if (mine.attacks >= 20 &&
      static_cast<double>(mine.failures) >= 0.25 * static_cast<double>(mine.attacks)) {
    // Set in this branch alone, because the finding here is about failed attacks and not about
    // levels.
    out.Rule = "misses";
    out.Score = 0.3;
    out.Text = fmt::format("{} of your {} attacks {} ({}%).", mine.failures, mine.attacks,
                           failedWords(mine.counts), pct(mine.failures, mine.attacks));
    out.Evidence.push_back(kindsText(mine.counts));
    out.Evidence.insert(out.Evidence.end(), mine.explained.begin(), mine.explained.end());
    out.Tip = missTip(mine.counts);
    return out;
  }
  return std::nullopt;
}

}  // namespace ostrel::coach::detail
