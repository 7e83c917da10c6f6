// The coach's game knowledge: the opponent threats and how each is weighed, every class's counter
// tips, the levels those answers are learned at, and the small word lists and sets the rules
// read. Constant data, checked while compiling (row counts, order, unique keys); Init checks
// what needs the combat-log tables too.
#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/constmap.h"
#include "internal/coach/coach_internal.h"
#include "internal/combatlog/tables.h"

namespace ostrel::coach {
namespace detail {
namespace {

using std::string_view;

// ---- threats, in the order Matchups weighs them.

constexpr Threat kThreats[] = {
    {"PRIEST", {"Power Word: Shield"}, kindShield, measureAbsorb, 0.1},
    {"PRIEST", {"Psychic Scream"}, kindScream, measureControl, 2},
    {"PRIEST", {"Shadow Word: Pain"}, kindDot, measureDamage, 0.1},
    {"PRIEST", {"Mind Blast", "Smite"}, kindCast, measureDamage, 0.1},
    {"PRIEST",
     {"Flash Heal", "Lesser Heal", "Heal", "Greater Heal"},
     kindHeal,
     measureHealing,
     0.15},
    {"PRIEST", {"Renew"}, kindHot, measureHealing, 0.15},
    {"MAGE", {"Polymorph"}, kindPolymorph, measureControl, 2},
    {"MAGE", {"Frost Nova"}, kindNova, measureControl, 2},
    {"MAGE", {"Frostbolt", "Fireball"}, kindCast, measureDamage, 0.15},
    {"MAGE", {"Arcane Missiles"}, kindChannel, measureDamage, 0.15},
    {"WARLOCK", {"Fear"}, kindFear, measureControl, 2},
    {"WARLOCK", {"Corruption", "Immolate", "Siphon Life"}, kindDot, measureDamage, 0.15},
    {"WARLOCK", {"Curse of Agony"}, kindCurse, measureDamage, 0.1},
    {"WARLOCK", {"Shadow Bolt"}, kindCast, measureDamage, 0.15},
    {"WARLOCK", {"Drain Life"}, kindChannel, measureDamage, 0.1},
    {"HUNTER",
     {"Auto Shot", "Arcane Shot", "Multi-Shot", "Aimed Shot"},
     kindShots,
     measureDamage,
     0.2},
    {"HUNTER", {"Serpent Sting"}, kindSting, measureDamage, 0.1},
    {"HUNTER", {"Freezing Trap"}, kindTrap, measureControl, 2},
    {"WARRIOR", {"Intimidating Shout"}, kindScream, measureControl, 2},
    {"WARRIOR", {"Mortal Strike"}, kindMelee, measureDamage, 0.2},
    {"PALADIN", {"Hammer of Justice"}, kindStun, measureControl, 2},
    {"PALADIN", {"Holy Light", "Flash of Light"}, kindHeal, measureHealing, 0.15},
    {"SHAMAN", {"Lightning Bolt"}, kindCast, measureDamage, 0.15},
    {"SHAMAN", {"Healing Wave", "Lesser Healing Wave"}, kindHeal, measureHealing, 0.15},
    {"SHAMAN", {"Windfury Weapon", "Stormstrike"}, kindMelee, measureDamage, 0.2},
    {"DRUID", {"Entangling Roots"}, kindRoot, measureControl, 2},
    {"DRUID", {"Healing Touch", "Regrowth"}, kindHeal, measureHealing, 0.15},
    {"DRUID", {"Rejuvenation"}, kindHot, measureHealing, 0.15},
    {"DRUID", {"Wrath", "Starfire"}, kindCast, measureDamage, 0.15},
    {"ROGUE", {"Kidney Shot", "Cheap Shot"}, kindOpener, measureControl, 2},
};
// Adding or removing a threat means changing this number as well, or the build stops.
static_assert(std::size(kThreats) == 30);

// ---- counters: the player's class, the threat kind, the spells needed, the tip, the opponents.

constexpr string_view kKickCast =
    "It has a cast time: Kick it. A Kick also locks that school for 5 s.";
// Shared by the rogue's damage-over-time and curse rows, since either kind of tick breaks stealth.
constexpr string_view kVanishDot =
    "Its damage keeps pulling you out of stealth, so a Vanish while it's on you won't hold: Vanish "
    "after it falls off.";
// Shared by the warrior's root, nova and stun rows. A potion isn't a class spell, so those rows
// list no needed spells.
constexpr string_view kFreeAction =
    "A Free Action Potion makes you immune to roots and stuns for 30 s: drink it before you close "
    "in.";
// Shared by the hunter's cast, Polymorph and root rows. The row for a warlock's Fear has its own
// text, which adds to save it for that.
constexpr string_view kFeign = "Feign Death drops you as their target and stops the cast.";
// Shared by the hunter's rows for cast heals and heals over time. It depends on a pet and not on a
// spell, so both rows leave the needed spells empty.
constexpr string_view kDismember =
    "A Crocolisk's Dismember cuts their healing by 50%: it's the pet to bring against a healer.";
// Shared by the priest's fear and scream rows, which both need Fear Ward.
constexpr string_view kFearWard =
    "Put Fear Ward on yourself before their fear: it makes the next one fail.";
// Shared by the shaman's cast row and by the open Polymorph and root rows, which follow the
// narrower ones for mages and druids.
constexpr string_view kShockCast =
    "It has a cast time: Earth Shock it. That also locks that school for 2 s.";
// Shared by the shaman's open fear row and the scream row. The row for a warlock's Fear has a text
// of its own, because Earth Shock can stop that cast too.
constexpr string_view kTremor =
    "Drop Tremor Totem before their fear: it pulses as soon as it lands and every 4 s after.";
// Shared by the paladin's cast and heal rows against druids.
constexpr string_view kHojDruid =
    "Hammer of Justice them while they're in caster form: that's your window to kill them.";

// An empty opponent list means the row fits whoever brings that kind of threat, and an empty spell
// list means the tip needs no spell. Where a class has both a narrow and an open row for one kind,
// the narrow one stands first: the mage's heal tip against druids comes before the general one.
// Keep that order when adding rows. A tip may contain {cooldown}, and then Init demands that the
// matching threats have a cooldown to put there.
constexpr Counter kCounters[] = {
    // ROGUE (13)
    {"ROGUE", kindCast, {"Kick"}, kKickCast, {"PRIEST", "MAGE", "WARLOCK"}},
    {"ROGUE",
     kindChannel,
     {"Kick"},
     "It's channelled: Kick it. A Kick also locks that school for 5 s.",
     {}},
    {"ROGUE",
     kindHeal,
     {"Kick"},
     "Their heals have a cast time: Kick them. A Kick also locks that school for 5 s.",
     {}},
    {"ROGUE", kindPolymorph, {"Kick"}, kKickCast, {}},
    {"ROGUE", kindFear, {"Kick"}, kKickCast, {}},
    {"ROGUE", kindRoot, {"Vanish"}, "Once you're rooted, Vanish breaks it.", {}},
    {"ROGUE",
     kindNova,
     {"Vanish"},
     "Frost Nova roots you, and it's back within {cooldown}. Vanish breaks the root.",
     {"MAGE"}},
    {"ROGUE",
     kindStun,
     {},
     "Against a Retribution Paladin, drink a Free Action Potion before their Hammer of Justice: "
     "you can't drink one "
     "while stunned.",
     {"PALADIN"}},
    {"ROGUE", kindDot, {"Vanish"}, kVanishDot, {}},
    {"ROGUE", kindCurse, {"Vanish"}, kVanishDot, {}},
    {"ROGUE",
     kindTrap,
     {},
     "Freezing Trap is back within {cooldown}, and Scatter Shot with it: kill them quickly in "
     "between.",
     {"HUNTER"}},
    {"ROGUE",
     kindMelee,
     {"Evasion"},
     "Evasion still helps against Mortal Strike, though each dodge gives them an Overpower.",
     {"WARRIOR"}},
    {"ROGUE",
     kindOpener,
     {"Gouge"},
     "Gouge them as their stun ends: it breaks their momentum.",
     {}},
    // WARRIOR (9)
    {"WARRIOR",
     kindCast,
     {"Pummel"},
     "Pummel their Mind Blast (Berserker Stance): it also locks their Shadow spells for 4 s.",
     {"PRIEST"}},
    {"WARRIOR",
     kindCast,
     {"Pummel"},
     "Use your cooldowns against their burst, and Pummel (Berserker Stance) a Lightning Bolt that "
     "matters.",
     {"SHAMAN"}},
    {"WARRIOR",
     kindHeal,
     {"Intercept"},
     "They leave Bear Form to heal: Intercept them (Berserker Stance) in caster form and spend "
     "your rage then.",
     {"DRUID"}},
    {"WARRIOR",
     kindFear,
     {"Berserker Rage"},
     "Berserker Rage (Berserker Stance) makes you immune to fear for 10 s: use it just before "
     "their Fear.",
     {"WARLOCK"}},
    {"WARRIOR", kindRoot, {}, kFreeAction, {}},
    {"WARRIOR", kindNova, {}, kFreeAction, {}},
    {"WARRIOR", kindStun, {}, kFreeAction, {}},
    {"WARRIOR",
     kindTrap,
     {"Intercept"},
     "They set up Freezing Trap with Scatter Shot: when the trap ends, Intercept them (Berserker "
     "Stance) before they "
     "get away.",
     {"HUNTER"}},
    {"WARRIOR",
     kindMelee,
     {"Disarm"},
     "Disarm them (Defensive Stance): without a weapon they lose their big hits for 10 s.",
     {"WARRIOR"}},
    // PALADIN (7)
    {"PALADIN",
     kindCast,
     {"Hammer of Justice"},
     "Save Hammer of Justice for right after they Blink.",
     {"MAGE"}},
    {"PALADIN", kindCast, {"Hammer of Justice"}, kHojDruid, {"DRUID"}},
    {"PALADIN",
     kindHeal,
     {"Hammer of Justice"},
     "Save Hammer of Justice for when they're low and need to heal.",
     {"PALADIN", "PRIEST"}},
    {"PALADIN", kindHeal, {"Hammer of Justice"}, kHojDruid, {"DRUID"}},
    {"PALADIN",
     kindRoot,
     {"Blessing of Freedom"},
     "Blessing of Freedom frees you from Entangling Roots.",
     {"DRUID"}},
    {"PALADIN",
     kindShield,
     {"Hammer of Justice"},
     "Stun them once their Power Word: Shield is down: at half health they may not live through "
     "the stun.",
     {"PRIEST"}},
    {"PALADIN",
     kindNova,
     {"Blessing of Freedom"},
     "Blessing of Freedom frees you from Frost Nova: keep hitting them and outlast their mana.",
     {"MAGE"}},
    // HUNTER (13)
    {"HUNTER", kindCast, {"Feign Death"}, kFeign, {"PRIEST", "SHAMAN", "MAGE", "DRUID"}},
    {"HUNTER", kindHeal, {}, kDismember, {}},
    {"HUNTER", kindPolymorph, {"Feign Death"}, kFeign, {}},
    {"HUNTER",
     kindFear,
     {"Feign Death"},
     "Save Feign Death for their Fear: it drops you as their target and stops the cast.",
     {"WARLOCK"}},
    {"HUNTER", kindRoot, {"Feign Death"}, kFeign, {}},
    {"HUNTER",
     kindShield,
     {"Scatter Shot", "Freezing Trap"},
     "Once their shield breaks, Scatter Shot and trap them, then use your full burst.",
     {}},
    {"HUNTER", kindHot, {}, kDismember, {}},
    {"HUNTER",
     kindScream,
     {},
     "Stay more than 8 yd from them: Psychic Scream can't reach you there.",
     {"PRIEST"}},
    {"HUNTER",
     kindNova,
     {"Feign Death", "Freezing Trap"},
     "If they Frost Nova you up close, Feign Death and drop Freezing Trap.",
     {"MAGE"}},
    {"HUNTER",
     kindStun,
     {"Scatter Shot", "Freezing Trap"},
     "After their Hammer of Justice, Scatter Shot them and drop Freezing Trap, then bandage.",
     {"PALADIN"}},
    {"HUNTER",
     kindShots,
     {"Scatter Shot"},
     "Stay at your longest range so you can step out of range of their big shots. If they start "
     "one up close, "
     "Scatter Shot stops it.",
     {"HUNTER"}},
    {"HUNTER",
     kindMelee,
     {"Wing Clip", "Concussive Shot", "Deterrence"},
     "Keep Wing Clip on them in melee and Concussive Shot them at range, and use Deterrence if "
     "they catch you.",
     {"WARRIOR"}},
    {"HUNTER",
     kindOpener,
     {"Scatter Shot", "Freezing Trap"},
     "When their stun ends, Scatter Shot them and drop Freezing Trap: in Razariz the trap works in "
     "combat.",
     {}},
    // PRIEST (8)
    {"PRIEST", kindFear, {"Fear Ward"}, kFearWard, {}},
    {"PRIEST",
     kindShield,
     {"Dispel Magic"},
     "Dispel Magic takes their shield off. They may hide it under other buffs, so it can take more "
     "than one.",
     {"PRIEST"}},
    {"PRIEST",
     kindHot,
     {"Dispel Magic"},
     "It's magic: Dispel Magic on them takes it off.",
     {"PRIEST"}},
    {"PRIEST", kindScream, {"Fear Ward"}, kFearWard, {}},
    {"PRIEST",
     kindNova,
     {"Dispel Magic"},
     "Frost Nova holds you for their Shatter: Dispel Magic on yourself takes it off.",
     {"MAGE"}},
    {"PRIEST",
     kindDot,
     {"Dispel Magic"},
     "It's magic: Dispel Magic on yourself takes it off.",
     {"PRIEST"}},
    {"PRIEST",
     kindMelee,
     {"Power Word: Shield"},
     "Keep Power Word: Shield on you: blows on the shield give them no rage unless they crit.",
     {"WARRIOR"}},
    {"PRIEST",
     kindOpener,
     {"Psychic Scream", "Mind Blast"},
     "Psychic Scream as soon as their stun ends, then cast Mind Blast while they run. Damage can "
     "end the fear early.",
     {}},
    // SHAMAN (15)
    {"SHAMAN", kindCast, {"Earth Shock"}, kShockCast, {}},
    {"SHAMAN",
     kindChannel,
     {"Earth Shock"},
     "It's channelled: Earth Shock it. That also locks that school for 2 s.",
     {}},
    {"SHAMAN",
     kindHeal,
     {"Earth Shock"},
     "Their heals have a cast time: Earth Shock them. That also locks that school for 2 s.",
     {}},
    {"SHAMAN",
     kindPolymorph,
     {"Earth Shock", "Grounding Totem"},
     "Earth Shock their Polymorph, or drop Grounding Totem to take it.",
     {"MAGE"}},
    {"SHAMAN", kindPolymorph, {"Earth Shock"}, kShockCast, {}},
    {"SHAMAN",
     kindFear,
     {"Earth Shock", "Tremor Totem"},
     "Earth Shock their Fear, or drop Tremor Totem before it.",
     {"WARLOCK"}},
    {"SHAMAN", kindFear, {"Tremor Totem"}, kTremor, {}},
    {"SHAMAN",
     kindRoot,
     {"Earth Shock", "Grounding Totem"},
     "Drop Grounding Totem to take their Entangling Roots, or Earth Shock it.",
     {"DRUID"}},
    {"SHAMAN", kindRoot, {"Earth Shock"}, kShockCast, {}},
    {"SHAMAN", kindShield, {"Purge"}, "Purge takes their Power Word: Shield off.", {"PRIEST"}},
    {"SHAMAN", kindHot, {"Purge"}, "It's magic: Purge takes it off them.", {}},
    {"SHAMAN", kindScream, {"Tremor Totem"}, kTremor, {}},
    {"SHAMAN",
     kindTrap,
     {"Grounding Totem"},
     "Drop Grounding Totem when they Scatter Shot you: it can take their Freezing Trap.",
     {"HUNTER"}},
    {"SHAMAN",
     kindMelee,
     {"Earthbind Totem", "Frost Shock"},
     "Mortal Strike cuts your healing, so don't try to heal through it: slow them with Earthbind "
     "Totem and Frost "
     "Shock and keep away.",
     {"WARRIOR"}},
    {"SHAMAN",
     kindOpener,
     {"Earthbind Totem", "Frost Shock"},
     "When their stun ends, slow them with Earthbind Totem and Frost Shock, and heal while you "
     "have distance.",
     {}},
    // MAGE (8)
    {"MAGE",
     kindCast,
     {"Counterspell"},
     "Save Counterspell for their heals, not Mind Blast or Smite.",
     {"PRIEST"}},
    {"MAGE",
     kindCast,
     {"Counterspell"},
     "Bait their Counterspell with a spell of another school, and use instant spells so your main "
     "school doesn't "
     "get locked.",
     {"MAGE"}},
    {"MAGE",
     kindHeal,
     {"Counterspell"},
     "Keep up steady damage and wait to Counterspell a heal, then burst them.",
     {"DRUID"}},
    {"MAGE",
     kindHeal,
     {"Counterspell"},
     "Counterspell their heal: it also locks that school for 10 s.",
     {}},
    {"MAGE", kindCurse, {"Remove Lesser Curse"}, "Remove their curses as soon as they land.", {}},
    {"MAGE",
     kindMelee,
     {"Frost Nova", "Polymorph", "Blink"},
     "When they Charge you, Frost Nova them and walk away, then Polymorph them. Save Blink for "
     "after they Intercept "
     "you.",
     {"WARRIOR"}},
    {"MAGE",
     kindMelee,
     {},
     "One Windfury hit can kill you: never let them reach melee range. Their Ghost Wolf is "
     "instant, so they close "
     "the gap fast.",
     {"SHAMAN"}},
    {"MAGE",
     kindOpener,
     {"Blink", "Polymorph", "Fireball"},
     "After their opener, Blink away and Polymorph them, then put a rank 1 Fireball on them so "
     "they can't Vanish.",
     {}},
    // WARLOCK (7)
    {"WARLOCK",
     kindHeal,
     {"Spell Lock"},
     "Your Felhunter's Spell Lock stops a heal: use it when they're low and go for the kill.",
     {"PRIEST", "DRUID"}},
    {"WARLOCK",
     kindPolymorph,
     {"Spell Lock", "Curse of Tongues"},
     "Curse of Tongues slows their casting, so your Felhunter can Spell Lock their Polymorph.",
     {"MAGE"}},
    {"WARLOCK",
     kindShield,
     {"Devour Magic"},
     "Have your Felhunter Devour Magic early and often, so it gets through their other buffs to "
     "the shield.",
     {}},
    {"WARLOCK",
     kindHot,
     {"Devour Magic"},
     "It's magic: your Felhunter's Devour Magic takes it off them.",
     {}},
    {"WARLOCK",
     kindScream,
     {},
     "Play around Psychic Scream: it's back within {cooldown}.",
     {"PRIEST"}},
    {"WARLOCK",
     kindMelee,
     {"Fear"},
     "Keep them off you with Fear while your damage over time ticks.",
     {"WARRIOR"}},
    {"WARLOCK",
     kindOpener,
     {"Corruption", "Curse of Agony", "Fear"},
     "Keep Corruption or Curse of Agony on them so they can't restealth, and Fear them when the "
     "stun ends.",
     {}},
    // DRUID (11)
    {"DRUID",
     kindCast,
     {"Feral Charge", "Bash"},
     "Feral Charge or Bash them to stop Mind Blast.",
     {"PRIEST"}},
    {"DRUID", kindCast, {"Feral Charge"}, "Feral Charge them to stop their casts.", {"MAGE"}},
    {"DRUID",
     kindPolymorph,
     {"Bear Form"},
     "You can't be Polymorphed in an animal form: stay in one against a Mage.",
     {"MAGE"}},
    {"DRUID",
     kindFear,
     {"Feral Charge", "Bash"},
     "Feral Charge or Bash them to stop their Fear, then use the time to heal.",
     {"WARLOCK"}},
    {"DRUID", kindRoot, {"Bear Form"}, "Shifting form takes their roots off you.", {}},
    {"DRUID",
     kindScream,
     {},
     "Psychic Scream is back within {cooldown}: expect it whenever you're within 8 yd.",
     {"PRIEST"}},
    {"DRUID", kindNova, {"Bear Form"}, "Shifting form takes Frost Nova off you.", {"MAGE"}},
    {"DRUID", kindTrap, {"Bear Form"}, "When you expect a trap, be in Bear Form.", {}},
    {"DRUID",
     kindMelee,
     {"Bear Form", "Entangling Roots", "Rejuvenation"},
     "Spend the fight in Bear Form. Root them to get away, refresh your damage over time and "
     "Rejuvenation, then go "
     "back to Bear.",
     {"WARRIOR"}},
    {"DRUID",
     kindMelee,
     {"Bear Form"},
     "Bear Form is good against physical attackers like them.",
     {"SHAMAN"}},
    {"DRUID",
     kindOpener,
     {"Bear Form"},
     "Stay in Bear Form so their stuns catch you there, not in caster form.",
     {}},
};
// The sum of the class counts checked below: 13 + 9 + 7 + 13 + 8 + 15 + 8 + 7 + 11.
static_assert(std::size(kCounters) == 91);

// Counts the rows of one player class. It exists for the compile-time check below and can't be
// called while the program runs.
consteval size_t countersOf(string_view cls) {
  size_t n = 0;
  for (const Counter& c : kCounters) n += c.cls == cls ? 1 : 0;
  return n;
}
// The total alone would miss a row filed under the wrong class: 91 would still hold, but one class
// would be a row over and another a row short.
static_assert(countersOf("ROGUE") == 13 && countersOf("WARRIOR") == 9 &&
              countersOf("PALADIN") == 7 && countersOf("HUNTER") == 13 &&
              countersOf("PRIEST") == 8 && countersOf("SHAMAN") == 15 && countersOf("MAGE") == 8 &&
              countersOf("WARLOCK") == 7 && countersOf("DRUID") == 11);

// Each class's rows stand together, so one class's list order is the table's.
consteval bool classesTogether() {
  // Starts at 1 because each row is compared with the one before it.
  for (size_t i = 1; i < std::size(kCounters); i++) {
    // Still inside the same class's block, so there is nothing to look up.
    if (kCounters[i].cls == kCounters[i - 1].cls) continue;
    // A new block starts at i, so its class must not have appeared earlier. Row i - 1 was just
    // found to differ, which is why the search stops before it. For ROGUE, WARRIOR, ROGUE the
    // change at i = 2 finds ROGUE again at j = 0 and the check fails.
    for (size_t j = 0; j + 1 < i; j++) {
      if (kCounters[j].cls == kCounters[i].cls) return false;
    }
  }
  return true;
}
static_assert(classesTogether());

// A counter row has no field for the player's race, so the condition has to be part of the
// sentence.
constexpr string_view kForsakenFear =
    "If you're Undead, Will of the Forsaken breaks the fear at once.";
// Tips that don't depend on the player's class, which is why the class is empty. They stay out of
// kCounters because the row check there accepts just the nine class names. Keep one row per kind:
// anyCounter returns the first match, so a second row for the same kind would not be reached.
constexpr Counter kAnyCounters[] = {
    {"", kindFear, {}, kForsakenFear, {}},
    {"", kindScream, {}, kForsakenFear, {}},
    {"",
     kindOpener,
     {},
     "Drink a Free Action Potion before their opener: for 30 s their stuns can't hold you.",
     {}},
};

struct Learned {
  // Class and spell joined by a slash, as in "MAGE/Fireball".
  string_view key;
  // Must be above 0, because learnedAt answers 0 for a spell that isn't listed.
  int level;
};
// The order of these rows doesn't matter, since the lookup matches the whole key. If a key were
// repeated, the first row would win.
constexpr Learned kLearnedAt[] = {
    {"WARRIOR/Disarm", 18},     {"WARRIOR/Pummel", 38},        {"PRIEST/Dispel Magic", 18},
    {"PRIEST/Mind Blast", 10},  {"SHAMAN/Purge", 12},          {"MAGE/Remove Lesser Curse", 18},
    {"MAGE/Fireball", 1},       {"WARLOCK/Spell Lock", 36},    {"WARLOCK/Devour Magic", 30},
    {"WARLOCK/Corruption", 4},  {"WARLOCK/Curse of Agony", 8}, {"WARLOCK/Curse of Tongues", 26},
    {"DRUID/Feral Charge", 20}, {"DRUID/Rejuvenation", 4},     {"HUNTER/Scatter Shot", 30},
    {"HUNTER/Deterrence", 20},
};
static_assert(std::size(kLearnedAt) == 16);

using base::NameMap;
using base::NameSet;

// The sets and maps from here on match the exact spelling, capitals included.
constexpr auto kAnswerRoles = NameSet({"defensive", "escape", "control", "heal"});
constexpr auto kOpeners = NameSet({"Ambush", "Cheap Shot", "Garrote", "Pounce", "Ravage"});
// Both spells that kThreats files under kindChannel, Arcane Missiles and Drain Life, are listed
// here too. The compile-time checks don't compare the two tables, so keep them in step by hand.
constexpr auto kChannelled =
    NameSet({"Drain Life", "Drain Mana", "Drain Soul", "Health Funnel", "Mind Flay",
             "Arcane Missiles", "Blizzard", "Rain of Fire", "Hurricane", "Volley", "Tranquility"});
// The values are fragments to go inside a sentence, so they have no full stop.
constexpr auto kPreBuffs = NameMap<string_view>({
    {"hot", "heals over time from before the duel"},
    {"sacrifice", "a Sacrifice from before the duel"},
    {"campfire", "campfire buffs"},
});
// False marks an aura that stops spells as well as blows, such as Ice Block; true marks one that
// concerns physical blows, such as Blessing of Protection. An aura missing from the map is a third
// answer, which immunityPhysical keeps apart from false.
constexpr auto kImmunities = NameMap<bool>({
    {"Divine Protection", false},
    {"Ice Block", false},
    {"Templar's Bulwark", false},
    {"Blessing of Protection", true},
    {"Evasion", true},
    {"Deterrence", true},
    {"Retaliation", true},
});
// The keys are causes and not just auras: "diminishing returns" is one as well. The keys differ
// from those of kImmunities on both sides. Fear Ward has a tip here but no entry there, while
// Retaliation has an entry there and no tip here.
constexpr auto kImmuneTips = NameMap<string_view>({
    {"Divine Protection",
     "Divine Protection stops every blow and spell, and they can't attack in it: back off, bandage "
     "or pool your "
     "energy until it ends."},
    {"Ice Block",
     "Ice Block stops every blow and spell, and they can't act in it: back off and get ready for "
     "when it ends."},
    {"Blessing of Protection",
     "Blessing of Protection stops physical blows only, and they can't attack in it: wait it out, "
     "or use a spell."},
    {"Berserker Rage",
     "Berserker Rage makes them immune to fears and incapacitates for 10 s: hold that control "
     "until it ends."},
    {"Fear Ward",
     "Fear Ward makes the next fear fail: spend something cheap on it first, or wait for it to "
     "go."},
    {"diminishing returns",
     "A fourth control of one kind within 15 s does nothing: wait for the category to reset."},
    {"Evasion",
     "Evasion makes your blows likely to be dodged: keep the controls that can be dodged until it "
     "ends."},
    {"Deterrence",
     "Deterrence makes your blows likely to be dodged or parried: keep the controls that can be "
     "until it ends."},
});
static_assert(kImmuneTips.rows.size() == 8);
// Reach in yards as the spell gives it, without the leeway that the rules allow on top. The
// InterruptTrade test accepts a Kick at 8 yd and refuses one at 8.1 yd, although the entry here is
// 5.
constexpr auto kInterruptRange = NameMap<double>({
    {"Kick", 5},
    {"Shield Bash", 5},
    {"Counterspell", 30},
    {"Earth Shock", 20},
});
// The keys are the same four as in kInterruptRange. Init takes the class from here to look up the
// cooldown, so a new interrupt needs a row in both maps and a place in Init's own list to be
// checked.
constexpr auto kInterruptClass = NameMap<string_view>({
    {"Kick", "ROGUE"},
    {"Shield Bash", "WARRIOR"},
    {"Counterspell", "MAGE"},
    {"Earth Shock", "SHAMAN"},
});
// The keys must be exactly the entries of kMissTypes, which rowsSound compares in both directions.
constexpr auto kMissWords = NameMap<string_view>({
    {"MISS", "missed"},
    {"DODGE", "dodged"},
    {"PARRY", "parried"},
    {"BLOCK", "blocked"},
    {"RESIST", "resisted"},
});
// Hunters, shamans and druids are in neither this set nor the next one, so a class that isn't a
// caster can't be taken for a melee class.
constexpr auto kCasters = NameSet({"MAGE", "WARLOCK", "PRIEST"});
constexpr auto kMelee = NameSet({"ROGUE", "WARRIOR", "PALADIN"});
// Compared by exact id, so a spell with another id doesn't count, even under the same name.
constexpr int64_t kFreezes[] = {122, 865, 12494};

constexpr string_view kClassTokens[] = {"WARRIOR", "PALADIN", "HUNTER",  "ROGUE", "PRIEST",
                                        "SHAMAN",  "MAGE",    "WARLOCK", "DRUID"};
// The comparison is exact, so an empty or lower-case class name is not a class.
constexpr bool isClass(string_view s) {
  return std::find(std::begin(kClassTokens), std::end(kClassTokens), s) != std::end(kClassTokens);
}

// Every row names known classes and kinds, and every threat has spells.
consteval bool rowsSound() {
  for (const Threat& t : kThreats) {
    // The kind must lie from 0 to kindCount - 1. The spell list may not be empty because Init
    // reads a threat's first spell without checking that there is one.
    if (!isClass(t.cls) || t.spells.empty() || t.kind < 0 || t.kind >= kindCount ||
        t.threshold <= 0)
      return false;
  }
  for (const Counter& c : kCounters) {
    // An empty list of needed spells is allowed here, unlike for threats, because tips such as the
    // potion ones need none.
    if (!isClass(c.cls) || c.tip.empty() || c.kind < 0 || c.kind >= kindCount) return false;
    // An empty opponent list passes without a single turn of this loop, which is what rows open to
    // all opponents rely on.
    for (string_view v : c.vs) {
      if (!isClass(v)) return false;
    }
  }
  for (const Learned& l : kLearnedAt) {
    // For "WARRIOR/Disarm" the slash is at 7, so the first seven characters are checked as the
    // class. A key without a slash has to be refused first, because its whole text would otherwise
    // be taken as the class.
    size_t slash = l.key.find('/');
    if (slash == string_view::npos || !isClass(l.key.substr(0, slash)) || l.level <= 0)
      return false;
  }
  // Every miss word has its type among the failure types, and the other way round.
  for (string_view t : kMissTypes) {
    // Catches a failure type that has no word, for which missWord would return nothing.
    if (kMissWords.find(t) == nullptr) return false;
  }
  // With a word found for each type, equal sizes leave no room for a word whose type doesn't
  // exist, as long as neither list repeats an entry.
  return kMissWords.rows.size() == kMissTypes.size();
}
// A bad row stops the build here, so the lookups below can rely on these rules without testing
// them again.
static_assert(rowsSound());

}  // namespace

// A view of the constant table in its written order, valid for as long as the program runs.
std::span<const Threat> threats() { return kThreats; }
std::span<const Counter> counters() { return kCounters; }
// Returns a pointer into the constant table, or null for kinds without a general tip. Fear, scream
// and opener have one, so callers must expect null for the rest.
const Counter* anyCounter(Kind kind) {
  for (const Counter& c : kAnyCounters) {
    if (c.kind == kind) return &c;
  }
  return nullptr;
}
// Finds the level for a class and spell by comparing the parts against the joined key, so no
// string has to be built for the lookup.
int learnedAt(string_view cls, string_view spell) {
  for (const Learned& l : kLearnedAt) {
    // The length test has to come first. It keeps the slash lookup inside the key, and it stops
    // partial names from matching: without it, "HUNTER" with "Shot" would fit "HUNTER/Scatter
    // Shot", which begins and ends the right way. For "MAGE" and "Fireball" the length is 4 + 1 +
    // 8 = 13.
    if (l.key.size() == cls.size() + 1 + spell.size() && l.key.starts_with(cls) &&
        l.key[cls.size()] == '/' && l.key.ends_with(spell)) {
      return l.level;
    }
  }
  // Means that the table doesn't know the spell. It can't be confused with a real entry, because
  // rowsSound demands levels above 0.
  return 0;
}
bool isAnswerRole(string_view role) { return kAnswerRoles.contains(role); }
bool isOpener(string_view spell) { return kOpeners.contains(spell); }
bool isChannelled(string_view spell) { return kChannelled.contains(spell); }
string_view preBuffWords(string_view kind) {
  const string_view* w = kPreBuffs.find(kind);
  // An unknown kind gives an empty view, so the caller can test for that instead of handling a
  // null pointer.
  return w ? *w : string_view();
}
// Has three answers: empty when the aura isn't listed, false when it stops spells too, and true
// when it concerns physical blows. Testing the optional itself tells whether the aura is listed
// and not which sort it is, so a caller must read the value as well.
std::optional<bool> immunityPhysical(string_view aura) {
  const bool* p = kImmunities.find(aura);
  return p ? std::optional<bool>(*p) : std::nullopt;
}
string_view immuneTip(string_view cause) {
  const string_view* t = kImmuneTips.find(cause);
  // Empty for causes without advice, which includes Templar's Bulwark and Retaliation although
  // kImmunities lists both.
  return t ? *t : string_view();
}
double interruptRange(string_view spell) {
  const double* r = kInterruptRange.find(spell);
  // 0 means the spell isn't among the known interrupts; Init makes sure that the four listed ones
  // have a reach above 0.
  return r ? *r : 0;
}
string_view interruptClass(string_view spell) {
  const string_view* c = kInterruptClass.find(spell);
  // Empty for a spell that isn't listed, such as Silence or Pummel.
  return c ? *c : string_view();
}
string_view missWord(string_view type) {
  const string_view* w = kMissWords.find(type);
  return w ? *w : string_view();
}
bool isCaster(string_view cls) { return kCasters.contains(cls); }
bool isMelee(string_view cls) { return kMelee.contains(cls); }
bool isFreeze(int64_t spellID) {
  return std::find(std::begin(kFreezes), std::end(kFreezes), spellID) != std::end(kFreezes);
}

}  // namespace detail

// The checks that need the combat-log tables: a tip that names the threat's cooldown must have
// one to name, and every spell the interrupt tables know is an interrupt of its class.
base::Result<void> Init() {
  using namespace detail;
  // Goes through the class rows only. The general tips in kAnyCounters are not checked here, and
  // none of them mentions a cooldown.
  for (const Counter& c : counters()) {
    if (c.tip.find("{cooldown}") == std::string_view::npos) continue;
    bool served = false;
    for (const Threat& t : threats()) {
      // Matches on the threat's kind and the opponent's class; c.cls is the player's own class and
      // plays no part. The druid's scream tip is limited to priests, so Psychic Scream is checked
      // and the warrior's Intimidating Shout, of the same kind, is skipped. With an empty opponent
      // list both would need a cooldown.
      if (t.kind != c.kind || (!c.vs.empty() && !c.vs.contains(t.cls))) continue;
      // Set before the cooldown is looked up, so a threat without one gets the error that names it
      // and not the one about serving no threat.
      served = true;
      // Where a threat has several spells, the first one listed speaks for it, so that one must
      // have the cooldown.
      if (combatlog::SpellCooldown(t.cls, *t.spells.begin()) <= Offset::zero()) {
        return std::unexpected(base::Error(fmt::format(
            "coach: the {} tip for {}'s {} names a cooldown the ability facts don't give", c.cls,
            t.cls, *t.spells.begin())));
      }
    }
    // Reached when no threat has both this kind and a fitting opponent, as after a threat is
    // removed while its tip stays behind.
    if (!served) {
      return std::unexpected(
          base::Error(fmt::format("coach: the {} tip \"{}\" serves no threat", c.cls, c.tip)));
    }
  }
  for (std::string_view spell : {"Kick", "Shield Bash", "Counterspell", "Earth Shock"}) {
    // A name missing from the maps fails here as well: interruptRange answers 0 for it, which is
    // not above 0.
    if (combatlog::SpellCooldown(interruptClass(spell), spell) <= Offset::zero() ||
        interruptRange(spell) <= 0) {
      return std::unexpected(
          base::Error(fmt::format("coach: the interrupt {} has no cooldown or reach", spell)));
    }
  }
  // Success means that each check passed; the first failure returns at once, so its error may not
  // be the only problem in the tables.
  return {};
}

}  // namespace ostrel::coach
