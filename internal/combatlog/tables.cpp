// The combat-log game tables, written as sorted constant arrays and checked while compiling:
// row counts, unique keys and the cross references between the source tables.
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/constmap.h"
#include "internal/base/number.h"
#include "internal/base/quote.h"
#include "internal/combatlog/tables.h"
#include "internal/combatlog/tables_internal.h"
#include "internal/talents/talents.h"

namespace ostrel::combatlog {
namespace {

using detail::ControlRow;

using std::string_view;
using namespace std::chrono_literals;

using base::IdMap;
using base::NameMap;
using base::NameSet;

// ---- spellClass: a spell the caster's class betrays.

constexpr auto kSpellClass = NameMap<string_view>({
    {"Heroic Strike", "WARRIOR"},
    {"Charge", "WARRIOR"},
    {"Rend", "WARRIOR"},
    {"Thunder Clap", "WARRIOR"},
    {"Battle Shout", "WARRIOR"},
    {"Sunder Armor", "WARRIOR"},
    {"Mortal Strike", "WARRIOR"},
    {"Bloodthirst", "WARRIOR"},
    {"Whirlwind", "WARRIOR"},
    {"Execute", "WARRIOR"},
    {"Overpower", "WARRIOR"},
    {"Hamstring", "WARRIOR"},
    {"Shield Slam", "WARRIOR"},
    {"Shield Bash", "WARRIOR"},
    {"Intercept", "WARRIOR"},

    {"Holy Light", "PALADIN"},
    {"Flash of Light", "PALADIN"},
    {"Seal of Righteousness", "PALADIN"},
    {"Seal of Command", "PALADIN"},
    {"Judgement", "PALADIN"},
    {"Hammer of Justice", "PALADIN"},
    {"Consecration", "PALADIN"},
    {"Blessing of Might", "PALADIN"},
    {"Blessing of Wisdom", "PALADIN"},
    {"Divine Shield", "PALADIN"},
    {"Holy Shock", "PALADIN"},
    {"Exorcism", "PALADIN"},

    {"Auto Shot", "HUNTER"},
    {"Arcane Shot", "HUNTER"},
    {"Serpent Sting", "HUNTER"},
    {"Multi-Shot", "HUNTER"},
    {"Aimed Shot", "HUNTER"},
    {"Hunter's Mark", "HUNTER"},
    {"Concussive Shot", "HUNTER"},
    {"Raptor Strike", "HUNTER"},
    {"Wing Clip", "HUNTER"},
    {"Mongoose Bite", "HUNTER"},

    {"Sinister Strike", "ROGUE"},
    {"Eviscerate", "ROGUE"},
    {"Backstab", "ROGUE"},
    {"Gouge", "ROGUE"},
    {"Kick", "ROGUE"},
    {"Sprint", "ROGUE"},
    {"Kidney Shot", "ROGUE"},
    {"Cheap Shot", "ROGUE"},
    {"Ambush", "ROGUE"},
    {"Slice and Dice", "ROGUE"},
    {"Rupture", "ROGUE"},
    {"Vanish", "ROGUE"},

    {"Smite", "PRIEST"},
    {"Shadow Word: Pain", "PRIEST"},
    {"Power Word: Shield", "PRIEST"},
    {"Renew", "PRIEST"},
    {"Mind Blast", "PRIEST"},
    {"Flash Heal", "PRIEST"},
    {"Greater Heal", "PRIEST"},
    {"Psychic Scream", "PRIEST"},
    {"Mind Flay", "PRIEST"},
    {"Power Word: Fortitude", "PRIEST"},

    {"Fireball", "MAGE"},
    {"Frostbolt", "MAGE"},
    {"Arcane Missiles", "MAGE"},
    {"Frost Nova", "MAGE"},
    {"Polymorph", "MAGE"},
    {"Arcane Intellect", "MAGE"},
    {"Fire Blast", "MAGE"},
    {"Blink", "MAGE"},
    {"Cone of Cold", "MAGE"},
    {"Pyroblast", "MAGE"},
    {"Scorch", "MAGE"},
    {"Blizzard", "MAGE"},
    {"Counterspell", "MAGE"},

    {"Shadow Bolt", "WARLOCK"},
    {"Corruption", "WARLOCK"},
    {"Immolate", "WARLOCK"},
    {"Curse of Agony", "WARLOCK"},
    {"Drain Life", "WARLOCK"},
    {"Fear", "WARLOCK"},
    {"Life Tap", "WARLOCK"},
    {"Searing Pain", "WARLOCK"},
    {"Death Coil", "WARLOCK"},
    {"Drain Soul", "WARLOCK"},
    {"Siphon Life", "WARLOCK"},

    {"Lightning Bolt", "SHAMAN"},
    {"Earth Shock", "SHAMAN"},
    {"Flame Shock", "SHAMAN"},
    {"Frost Shock", "SHAMAN"},
    {"Healing Wave", "SHAMAN"},
    {"Chain Lightning", "SHAMAN"},
    {"Stormstrike", "SHAMAN"},
    {"Lesser Healing Wave", "SHAMAN"},
    {"Windfury Weapon", "SHAMAN"},
    {"Rockbiter Weapon", "SHAMAN"},

    {"Wrath", "DRUID"},
    {"Moonfire", "DRUID"},
    {"Rejuvenation", "DRUID"},
    {"Healing Touch", "DRUID"},
    {"Regrowth", "DRUID"},
    {"Starfire", "DRUID"},
    {"Entangling Roots", "DRUID"},
    {"Mark of the Wild", "DRUID"},
    {"Bear Form", "DRUID"},
    {"Cat Form", "DRUID"},
    {"Maul", "DRUID"},
    {"Claw", "DRUID"},
});
// The name alone is the key, so a spell has one row however many ranks it has, and it can point to
// one class only. The count is written by hand and has to move with the rows, which catches a line
// lost or added in an edit.
static_assert(kSpellClass.size() == 105);

// ---- drCategory: diminishing-returns bits.

constexpr auto kDRCategory = IdMap<string_view>({
    {1, "root"},
    {4, "stun"},
    {8, "mind_control"},
    {16, "incapacitate"},
    {32, "fear"},
    {64, "silence"},
    {128, "kidney_shot"},
    {512, "random_stun"},
    {0, ""},
});
// The keys are single bits plus zero. Zero needs its own row because buildControls rejects a
// DiminishType it can't find here, and controls such as Frostbite (12494) and Feral Charge (19675)
// carry 0.
static_assert(kDRCategory.size() == 9);

// ---- controls, assembled from what each effect does, its aura facts and two display names.

constexpr auto kControlKind = IdMap<string_view>({
    {118, "incapacitate"},
    {122, "root"},
    {339, "root"},
    {408, "stun"},
    {605, "charm"},
    {700, "sleep"},
    {853, "stun"},
    {865, "root"},
    {1062, "root"},
    {1090, "sleep"},
    {1776, "incapacitate"},
    {1777, "incapacitate"},
    {1833, "stun"},
    {2070, "incapacitate"},
    {2637, "sleep"},
    {3355, "incapacitate"},
    {5195, "root"},
    {5211, "stun"},
    {5246, "fear"},
    {5588, "stun"},
    {5782, "fear"},
    {6358, "charm"},
    {6770, "incapacitate"},
    {6798, "stun"},
    {7922, "stun"},
    {8122, "fear"},
    {8124, "fear"},
    {8643, "stun"},
    {9159, "sleep"},
    {12355, "stun"},
    {12494, "root"},
    {12809, "stun"},
    {12824, "incapacitate"},
    {15269, "stun"},
    {15487, "silence"},
    {18425, "silence"},
    {18469, "silence"},
    {18498, "silence"},
    {19185, "root"},
    {19229, "root"},
    {19410, "stun"},
    {19503, "incapacitate"},
    {19675, "root"},
    {19973, "root"},
    {19974, "root"},
    {19975, "root"},
    {20066, "incapacitate"},
    {20253, "stun"},
    {20549, "stun"},
    {23694, "root"},
    {24394, "stun"},
    {465230, "root"},
    {1238289, "root"},
    {1277331, "root"},
    {1277332, "root"},
    {1277333, "root"},
    {1277334, "root"},
    {1277335, "root"},
    {1277455, "incapacitate"},
});
// This list decides which spells are controls and sets their order; buildControls walks it and
// pulls the rest from kAuraFacts. A new control therefore needs a row in both tables, and both
// counts raised.
static_assert(kControlKind.size() == 59);

// The aura side of a control, joined to kControlKind by spell ID in buildControls. The kind and
// the diminishing category are separate facts and often differ: Kidney Shot (408) is a "stun" with
// its own "kidney_shot" category, and Seduction (6358) is a "charm" that diminishes as "fear".
struct AuraFact {
  int64_t Spell;
  // This is the control's display name unless kControlNameOverride has a row for the spell. It
  // need not be unique: Polymorph stands under both 118 and 12824.
  string_view Name;
  int DiminishType;     // a drCategory bit
  // Zero goes with a non-zero PerUnit, as on both Kidney Shot rows. In that case buildControls
  // ignores this field and gives the control a zero length.
  int64_t Duration;     // ms
  int64_t MaxDuration;  // ms
  int64_t PerUnit;      // ms per combo point; 0 for a fixed length
};

// The combo-point controls carry no fixed Duration: their length is PerUnit per point up to
// MaxDuration.
constexpr AuraFact kAuraFacts[] = {
    {118, "Polymorph", 16, 20000, 20000, 0},
    {122, "Frost Nova", 1, 8000, 8000, 0},
    {339, "Entangling Roots", 1, 12000, 12000, 0},
    {408, "Kidney Shot", 128, 0, 5000, 1000},
    {605, "Mind Control", 8, 60000, 60000, 0},
    {700, "Sleep", 16, 20000, 20000, 0},
    {853, "Hammer of Justice", 4, 3000, 3000, 0},
    {865, "Frost Nova", 1, 8000, 8000, 0},
    {1062, "Entangling Roots", 1, 15000, 15000, 0},
    {1090, "Sleep", 16, 30000, 30000, 0},
    {1776, "Gouge", 16, 4000, 4000, 0},
    {1777, "Gouge", 16, 4000, 4000, 0},
    {1833, "Cheap Shot", 4, 4000, 4000, 0},
    {2070, "Sap", 16, 35000, 35000, 0},
    {2637, "Hibernate", 16, 20000, 20000, 0},
    {3355, "Freezing Trap", 16, 10000, 10000, 0},
    {5195, "Entangling Roots", 1, 18000, 18000, 0},
    {5211, "Bash", 4, 2000, 2000, 0},
    {5246, "Intimidating Shout", 32, 8000, 8000, 0},
    {5588, "Hammer of Justice", 4, 4000, 4000, 0},
    {5782, "Fear", 32, 10000, 10000, 0},
    {6358, "Seduction", 32, 15000, 15000, 0},
    {6770, "Sap", 16, 25000, 25000, 0},
    {6798, "Bash", 4, 3000, 3000, 0},
    {7922, "Charge Stun", 4, 1000, 1000, 0},
    {8122, "Psychic Scream", 32, 8000, 8000, 0},
    {8124, "Psychic Scream", 32, 8000, 8000, 0},
    {8643, "Kidney Shot", 128, 0, 6000, 1000},
    {9159, "Sleep", 16, 10000, 10000, 0},
    {12355, "Impact", 512, 2000, 2000, 0},
    {12494, "Frostbite", 0, 5000, 5000, 0},
    {12809, "Concussion Blow", 4, 5000, 5000, 0},
    {12824, "Polymorph", 16, 30000, 30000, 0},
    {15269, "Blackout", 512, 3000, 3000, 0},
    {15487, "Silence", 64, 5000, 5000, 0},
    {18425, "Silenced - Kick", 64, 2000, 2000, 0},
    {18469, "Counterspell - Silenced", 64, 4000, 4000, 0},
    {18498, "Silenced", 64, 3000, 3000, 0},
    {19185, "Entrapment", 1, 5000, 5000, 0},
    {19229, "Improved Wing Clip", 0, 5000, 5000, 0},
    {19410, "Improved Concussive Shot", 512, 3000, 3000, 0},
    {19503, "Scatter Shot", 16, 4000, 4000, 0},
    {19675, "Feral Charge", 0, 4000, 4000, 0},
    {19973, "Entangling Roots", 1, 18000, 18000, 0},
    {19974, "Entangling Roots", 1, 15000, 15000, 0},
    {19975, "Entangling Roots", 1, 12000, 12000, 0},
    {20066, "Repentance", 16, 6000, 6000, 0},
    {20253, "Intercept Stun", 4, 3000, 3000, 0},
    {20549, "War Stomp", 4, 2000, 2000, 0},
    {23694, "Improved Hamstring", 0, 5000, 5000, 0},
    {24394, "Intimidation", 4, 3000, 3000, 0},
    {465230, "Entrapment", 1, 5000, 5000, 0},
    {1238289, "Earthbound", 1, 5000, 5000, 0},
    {1277331, "Chastise", 16, 2000, 2000, 0},
    {1277332, "Chastise", 16, 2000, 2000, 0},
    {1277333, "Chastise", 16, 2000, 2000, 0},
    {1277334, "Chastise", 16, 2000, 2000, 0},
    {1277335, "Chastise", 16, 2000, 2000, 0},
    {1277455, "Confounding Flash", 16, 3000, 3000, 0},
};
// This equals the size of kControlKind. Since buildControls also demands a fact for each of the 59
// distinct control IDs, the two tables must match one to one, with no spare or repeated row here.
static_assert(std::size(kAuraFacts) == 59);

// These replace the aura's own name in the finished control. ControlByName therefore finds 18425
// as "Silenced - Improved Kick", while "Silenced - Kick" from kAuraFacts matches nothing.
constexpr auto kControlNameOverride = IdMap<string_view>({
    {18425, "Silenced - Improved Kick"},
    {18498, "Silenced - Improved Shield Bash"},
});

// Joins kControlKind, kAuraFacts, kDRCategory and kControlNameOverride into one row per control.
// As a consteval function it runs only in the compiler, so a throw reached here stops the build
// instead of raising an exception at run time. For 118 it yields name "Polymorph", category
// "incapacitate", kind "incapacitate" and a length of 20 s.
consteval std::array<ControlRow, kControlKind.size()> buildControls() {
  std::array<ControlRow, kControlKind.size()> out{};
  for (size_t i = 0; i < kControlKind.size(); i++) {
    const auto& [spell, kind] = kControlKind.rows[i];
    // A plain scan is enough, as the cost falls on the compiler, and kAuraFacts then needs no
    // particular order for the join to work.
    const AuraFact* fact = nullptr;
    for (const auto& f : kAuraFacts) {
      if (f.Spell == spell) fact = &f;
    }
    if (fact == nullptr) throw "control without aura facts";
    const string_view* dr = kDRCategory.find(fact->DiminishType);
    if (dr == nullptr) throw "unknown diminishing-returns bit";
    // A null result is the normal case here, unlike the two lookups above: it means the aura's own
    // name stands.
    const string_view* name = kControlNameOverride.find(spell);
    // Both arms of the length choice become nanoseconds, so 20000 ms is stored as 20,000,000,000
    // ns. A control with a PerUnit gets zero, which means that its length depends on combo points,
    // not that it ends at once; callers have to tell the two apart.
    out[i] =
        ControlRow{spell, Control{name ? *name : fact->Name, *dr, kind,
                                  fact->PerUnit == 0 ? std::chrono::milliseconds(fact->Duration)
                                                     : std::chrono::nanoseconds(0)}};
  }
  return out;  // ascending spell ID, as kControlKind is
}
// ControlBySpell runs a binary search over this array and depends on its ascending spell IDs, so
// nothing may reorder it.
constexpr auto kControls = buildControls();

// ---- name sets.

constexpr auto kStealthAuras = NameSet({"Stealth", "Prowl", "Shadowmeld", "Vanish"});
// The same four names have the kind "stealth" in kAuraKinds. The two tables are looked up
// separately, so a new stealth aura belongs in both.
static_assert(kStealthAuras.size() == 4);

// Answers ForbearanceBlocks. Templar's Bulwark comes from the talents and has its role in
// kTalentAbilityRoles, while the other two are listed among the paladin's class abilities.
constexpr auto kLockoutGroup =
    NameSet({"Divine Protection", "Blessing of Protection", "Templar's Bulwark"});

constexpr auto kFreedomEffects = NameSet({
    "Will of the Forsaken",
    "Escape Artist",
    "Will to Survive",
    "Blessing of Freedom",
    "Divine Protection",
    "Ice Block",
    "Berserker Rage",
    "Free Action",
    "Living Free Action",
});
// Free Action and Living Free Action are also in kConsumables, so one name can pass both
// isFreedomEffect and IsConsumable. The sets are not exclusive, and the order in which a caller
// tests them can matter.
static_assert(kFreedomEffects.size() == 9);

constexpr auto kConsumables = NameSet({
    "Healing Potion",
    "Minor Healthstone",
    "Lesser Healthstone",
    "Healthstone",
    "First Aid",
    "Free Action",
    "Living Free Action",
    "Speed",
    "Restored Healing Potion",
    "Minor Discolored Healing Potion",
    "Lesser Discolored Healing Potion",
    "Discolored Healing Potion",
});
static_assert(kConsumables.size() == 12);

// Earth Shock belongs to this set for isInterruptSpell, but InterruptOnly leaves it out again.
// Adding a spell here changes the answers of both functions.
constexpr auto kInterruptSpells =
    NameSet({"Kick", "Counterspell", "Shield Bash", "Earth Shock", "Silence"});

// Shield Bash and Silence are in kInterruptSpells as well. Freezing Trap is the one trap of kTraps
// not listed here; its effect is a control, under spell 3355.
constexpr auto kOtherUses = NameSet({
    "Shield Bash",
    "Silence",
    "Bear Form",
    "Cat Form",
    "Travel Form",
    "Prowl",
    "Frost Trap",
    "Immolation Trap",
    "Explosive Trap",
});
static_assert(kOtherUses.size() == 9);

constexpr auto kTraps =
    NameSet({"Freezing Trap", "Frost Trap", "Immolation Trap", "Explosive Trap"});

// Holds item names, whereas kBannedItems is keyed by spell ID. Green Whelp Armor is in both, there
// under 9159 and 9160, so that it can be recognised from either kind of key.
constexpr auto kBannedGear = NameSet({"Green Whelp Armor"});

// Prowl counts as a shapeshift here although kAuraKinds files it under "stealth" and not "form".
// IsShapeshift and auraKind therefore disagree on it, and one can't stand in for the other.
constexpr auto kShapeshifts = NameSet({"Bear Form", "Cat Form", "Travel Form", "Prowl"});

// ---- auraKinds and dotKinds.

constexpr auto kAuraKinds = NameMap<string_view>({
    {"Divine Protection", "immune"},
    {"Ice Block", "immune"},
    {"Blessing of Protection", "physical"},
    {"Berserker Rage", "fear-incap"},
    {"Fear Ward", "fear-ward"},
    {"Evasion", "dodge"},
    {"Deterrence", "dodge"},
    {"Stealth", "stealth"},
    {"Prowl", "stealth"},
    {"Vanish", "stealth"},
    {"Shadowmeld", "stealth"},
    {"Bear Form", "form"},
    {"Cat Form", "form"},
    {"Travel Form", "form"},
    {"Hamstring", "snare"},
    {"Wing Clip", "snare"},
    {"Crippling Poison", "snare"},
    {"Concussive Shot", "snare"},
    {"Frost Shock", "snare"},
    {"Earthbind", "snare"},
    {"Chilled", "snare"},
    {"Frostbolt", "snare"},
    {"Cone of Cold", "snare"},
    {"Piercing Howl", "snare"},
    {"Curse of Exhaustion", "snare"},
    {"Dazed", "snare"},
    {"Blessing of Freedom", "freedom"},
    {"Rejuvenation", "hot"},
    {"Regrowth", "hot"},
    {"Renew", "hot"},
    {"Sacrifice", "sacrifice"},
    {"Cozy Fire", "campfire"},
    {"Soul Link", "soul-link"},
});
// Each aura has a single kind. Where an effect could fit several tables the others hold the rest:
// Crippling Poison is a "snare" here and a "poison" in kDotKinds.
static_assert(kAuraKinds.size() == 33);

constexpr auto kDotKinds = NameMap<string_view>({
    {"Rend", "bleed"},
    {"Garrote", "bleed"},
    {"Rupture", "bleed"},
    {"Deep Wounds", "bleed"},
    {"Rake", "bleed"},
    {"Rip", "bleed"},
    {"Instant Poison", "poison"},
    {"Instant Poison II", "poison"},
    {"Instant Poison III", "poison"},
    {"Deadly Poison", "poison"},
    {"Deadly Poison II", "poison"},
    {"Wound Poison", "poison"},
    {"Crippling Poison", "poison"},
    {"Mind-numbing Poison", "poison"},
    {"Serpent Sting", "poison"},
    {"Devouring Plague", "disease"},
});
// Being in this table at all is what IsStoneformHarm tests, so a row with any other kind of damage
// would make that function answer true for it too. Poison ranks that have names of their own, such
// as "Instant Poison II", have rows of their own.
static_assert(kDotKinds.size() == 16);

// ---- auraMaxDuration: the longest an aura can stay up (ms; -1: no limit).

constexpr auto kAuraMaxDuration = IdMap<int64_t>({
    // 1000 ms (1)
    {1307132, 1000},
    // 1500 ms (1)
    {12484, 1500},
    // 2000 ms (2)
    {13322, 2000},
    {24700, 2000},
    // 3000 ms (8)
    {17174, 3000},
    {22914, 3000},
    {27634, 3000},
    {406680, 3000},
    {1231389, 3000},
    {1232234, 3000},
    {1236191, 3000},
    {1296223, 3000},
    // 4000 ms (29)
    {1604, 4000},
    {5116, 4000},
    {9672, 4000},
    {11538, 4000},
    {12675, 4000},
    {15043, 4000},
    {15497, 4000},
    {15530, 4000},
    {15571, 4000},
    {16249, 4000},
    {16799, 4000},
    {17503, 4000},
    {20297, 4000},
    {20792, 4000},
    {20806, 4000},
    {20819, 4000},
    {20822, 4000},
    {21369, 4000},
    {23102, 4000},
    {24942, 4000},
    {28478, 4000},
    {28479, 4000},
    {420526, 4000},
    {420536, 4000},
    {1213276, 4000},
    {1220854, 4000},
    {1244970, 4000},
    {1248148, 4000},
    {1303226, 4000},
    // 5000 ms (13)
    {116, 5000},
    {3600, 5000},
    {6136, 5000},
    {7321, 5000},
    {13439, 5000},
    {15850, 5000},
    {16927, 5000},
    {18101, 5000},
    {20005, 5000},
    {1236177, 5000},
    {1293790, 5000},
    {1298416, 5000},
    {1310023, 5000},
    // 6000 ms (14)
    {120, 6000},
    {205, 6000},
    {498, 6000},
    {837, 6000},
    {1022, 6000},
    {8492, 6000},
    {10159, 6000},
    {10160, 6000},
    {10161, 6000},
    {10576, 6000},
    {12323, 6000},
    {23600, 6000},
    {350025, 6000},
    {1285372, 6000},
    // 7000 ms (2)
    {7322, 7000},
    {8406, 7000},
    // 8000 ms (26)
    {5573, 8000},
    {5599, 8000},
    {8056, 8000},
    {8058, 8000},
    {8407, 8000},
    {8408, 8000},
    {10472, 8000},
    {10473, 8000},
    {12548, 8000},
    {12557, 8000},
    {12611, 8000},
    {13007, 8000},
    {15089, 8000},
    {15244, 8000},
    {15499, 8000},
    {19133, 8000},
    {20828, 8000},
    {21030, 8000},
    {21401, 8000},
    {22582, 8000},
    {22651, 8000},
    {22746, 8000},
    {23115, 8000},
    {30095, 8000},
    {1213300, 8000},
    {1248001, 8000},
    // 9000 ms (6)
    {10179, 9000},
    {10180, 9000},
    {10181, 9000},
    {23412, 9000},
    {25304, 9000},
    {458312, 9000},
    // 10000 ms (24)
    {1044, 10000},
    {2974, 10000},
    {9080, 10000},
    {10278, 10000},
    {11327, 10000},
    {11329, 10000},
    {11958, 10000},
    {13496, 10000},
    {14267, 10000},
    {14268, 10000},
    {18499, 10000},
    {19263, 10000},
    {24223, 10000},
    {26141, 10000},
    {26211, 10000},
    {27543, 10000},
    {27545, 10000},
    {27619, 10000},
    {27633, 10000},
    {442948, 10000},
    {457437, 10000},
    {1242979, 10000},
    {1294092, 10000},
    {1310180, 10000},
    // 12000 ms (34)
    {774, 12000},
    {1058, 12000},
    {1430, 12000},
    {2090, 12000},
    {2091, 12000},
    {3409, 12000},
    {3627, 12000},
    {8070, 12000},
    {8910, 12000},
    {9839, 12000},
    {9840, 12000},
    {9841, 12000},
    {11201, 12000},
    {12160, 12000},
    {15981, 12000},
    {18223, 12000},
    {20664, 12000},
    {20701, 12000},
    {25299, 12000},
    {25809, 12000},
    {27532, 12000},
    {417057, 12000},
    {417058, 12000},
    {417059, 12000},
    {417060, 12000},
    {417061, 12000},
    {417062, 12000},
    {417063, 12000},
    {417064, 12000},
    {417065, 12000},
    {417066, 12000},
    {417068, 12000},
    {458371, 12000},
    {1308568, 12000},
    // 15000 ms (36)
    {139, 15000},
    {1715, 15000},
    {5277, 15000},
    {6074, 15000},
    {6075, 15000},
    {6076, 15000},
    {6077, 15000},
    {6078, 15000},
    {7372, 15000},
    {7373, 15000},
    {10927, 15000},
    {10928, 15000},
    {10929, 15000},
    {11640, 15000},
    {15087, 15000},
    {23895, 15000},
    {25058, 15000},
    {25315, 15000},
    {27584, 15000},
    {27606, 15000},
    {425268, 15000},
    {425269, 15000},
    {425270, 15000},
    {425271, 15000},
    {425272, 15000},
    {425273, 15000},
    {425274, 15000},
    {425275, 15000},
    {425276, 15000},
    {425277, 15000},
    {1236151, 15000},
    {1236307, 15000},
    {1280564, 15000},
    {1289450, 15000},
    {1310499, 15000},
    {1310502, 15000},
    // 18000 ms (1)
    {1317516, 18000},
    // 20000 ms (8)
    {8362, 20000},
    {22168, 20000},
    {24699, 20000},
    {438341, 20000},
    {450658, 20000},
    {1232734, 20000},
    {1234595, 20000},
    {1300180, 20000},
    // 21000 ms (23)
    {8936, 21000},
    {8938, 21000},
    {8939, 21000},
    {8940, 21000},
    {8941, 21000},
    {9750, 21000},
    {9856, 21000},
    {9857, 21000},
    {9858, 21000},
    {16561, 21000},
    {20665, 21000},
    {22373, 21000},
    {22695, 21000},
    {27637, 21000},
    {436937, 21000},
    {436938, 21000},
    {436939, 21000},
    {436940, 21000},
    {436942, 21000},
    {436943, 21000},
    {436944, 21000},
    {436945, 21000},
    {436946, 21000},
    // 30000 ms (9)
    {5101, 30000},
    {7812, 30000},
    {8822, 30000},
    {19438, 30000},
    {19440, 30000},
    {19441, 30000},
    {19442, 30000},
    {19443, 30000},
    {27779, 30000},
    // 60000 ms (2)
    {7353, 60000},
    {7358, 60000},
    // 180000 ms (1)
    {6346, 180000},
    // 240000 ms (3)
    {5759, 240000},
    {1230314, 240000},
    {1230711, 240000},
    // 300000 ms (3)
    {7090, 300000},
    {19030, 300000},
    {1290708, 300000},
    // -1 ms (36)
    {768, -1},
    {783, -1},
    {1784, -1},
    {1785, -1},
    {1786, -1},
    {1787, -1},
    {4086, -1},
    {5215, -1},
    {5487, -1},
    {6783, -1},
    {8152, -1},
    {9913, -1},
    {18309, -1},
    {20580, -1},
    {24450, -1},
    {24452, -1},
    {24453, -1},
    {25228, -1},
    {28716, -1},
    {28744, -1},
    {28807, -1},
    {426694, -1},
    {450667, -1},
    {459699, -1},
    {468879, -1},
    {1234823, -1},
    {1256867, -1},
    {1264489, -1},
    {1270035, -1},
    {1286462, -1},
    {1287162, -1},
    {1289453, -1},
    {1289546, -1},
    {1294462, -1},
    {1318151, -1},
    {1323731, -1},
});
// The number in brackets above each group is its row count, and together they add up to this
// total. A changed row means updating the group's number, this total and, for some durations, the
// check on rowsWithMax below.
static_assert(kAuraMaxDuration.size() == 282);
// The rows are written by duration, starting with 1307132, yet the first key must be 116, the
// lowest. This confirms that the finished map is in key order and not in the order written.
static_assert(kAuraMaxDuration.rows.front().key == 116 &&
              kAuraMaxDuration.rows.back().key == 1323731);

// Counts the rows with a given limit, for the check below. The total size alone would not notice a
// row typed with the wrong duration, since that leaves the number of rows unchanged.
consteval size_t rowsWithMax(int64_t ms) {
  size_t n = 0;
  for (const auto& r : kAuraMaxDuration.rows) n += r.value == ms ? 1 : 0;
  return n;
}
static_assert(rowsWithMax(4000) == 29 && rowsWithMax(12000) == 34 && rowsWithMax(15000) == 36 &&
              rowsWithMax(-1) == 36 && rowsWithMax(21000) == 23);
// Spot checks of the lookup itself. If a key were missing, find would give null, and reading
// through null is not allowed in a constant expression, so the build would stop. 20580 is the
// spell that the ability facts list as Shadowmeld.
static_assert(*kAuraMaxDuration.find(6346) == 180000 && *kAuraMaxDuration.find(768) == -1 &&
              *kAuraMaxDuration.find(20580) == -1);

// ---- bannedItems: item spell ID to the banned item's name.

constexpr auto kBannedItems = IdMap<string_view>({
    {700, "Slumber Sand"},
    {1090, "Magic Dust"},
    {5134, "Flash Bomb"},
    {7233, "Fire Protection Potion"},
    {7239, "Frost Protection Potion"},
    {7242, "Shadow Protection Potion"},
    {7245, "Holy Protection Potion"},
    {7254, "Nature Protection Potion"},
    {9159, "Green Whelp Armor"},
    {9160, "Green Whelp Armor"},
    {13241, "Goblin Sapper Charge"},
    {17543, "Greater Fire Protection Potion"},
    {17544, "Greater Frost Protection Potion"},
    {17545, "Greater Holy Protection Potion"},
    {17546, "Greater Nature Protection Potion"},
    {17548, "Greater Shadow Protection Potion"},
    {17549, "Greater Arcane Protection Potion"},
    {20631, "Furbolg Medicine Pouch"},
    {436432, "Student Fodder"},
    {1302113, "Student Fodder"},
});
// The key is the spell an item casts, so several items or versions can share a name. Some of these
// spells are controls too: 700 is "Sleep" in kAuraFacts and "Slumber Sand" here, and 1090 and 9159
// overlap in the same way.
static_assert(kBannedItems.size() == 20);

// ---- abilityFacts: level and cooldown of class abilities and racials.

struct AbilityFact {
  string_view Owner;  // class token, or "RACIAL"
  string_view Name;
  int64_t Spell;
  int Level;         // 0: not given
  int64_t Cooldown;  // ms; 0: none
};

// Sorts the facts by owner and then name, so that abilityFact can use a binary search and the rows
// may be written in any order. Owner and name together are the key; the same ability name may
// appear under two owners.
consteval auto buildAbilityFacts() {
  // The size has to move with the rows. One row too many does not compile, while one too few
  // leaves a blank entry at the end, which the sort would carry to the front.
  std::array<AbilityFact, 49> f{{
      {"DRUID", "Entangling Roots", 339, 8, 0},
      {"DRUID", "Nature's Grasp", 16689, 10, 60000},
      {"DRUID", "Bash", 5211, 14, 60000},
      {"DRUID", "Dash", 1850, 0, 300000},
      {"DRUID", "Bear Form", 5487, 10, 0},
      {"DRUID", "Cat Form", 768, 20, 0},
      {"DRUID", "Travel Form", 783, 30, 0},
      {"HUNTER", "Concussive Shot", 5116, 8, 12000},
      {"HUNTER", "Wing Clip", 2974, 12, 0},
      {"HUNTER", "Freezing Trap", 1499, 20, 30000},
      {"HUNTER", "Feign Death", 5384, 30, 30000},
      {"MAGE", "Polymorph", 118, 8, 0},
      {"MAGE", "Frost Nova", 122, 10, 25000},
      {"MAGE", "Blink", 1953, 20, 15000},
      {"MAGE", "Mana Shield", 1463, 20, 0},
      {"MAGE", "Counterspell", 2139, 24, 30000},
      {"PALADIN", "Divine Protection", 498, 6, 300000},
      {"PALADIN", "Hammer of Justice", 853, 8, 60000},
      {"PALADIN", "Blessing of Protection", 1022, 10, 300000},
      {"PALADIN", "Lay on Hands", 633, 10, 1200000},
      {"PALADIN", "Blessing of Freedom", 1044, 18, 20000},
      {"PRIEST", "Power Word: Shield", 17, 6, 4000},
      {"PRIEST", "Psychic Scream", 8122, 14, 30000},
      {"PRIEST", "Fear Ward", 6346, 20, 180000},
      {"ROGUE", "Gouge", 1776, 6, 10000},
      {"ROGUE", "Evasion", 5277, 8, 300000},
      {"ROGUE", "Sprint", 2983, 10, 300000},
      {"ROGUE", "Kick", 1766, 12, 10000},
      {"ROGUE", "Vanish", 1856, 22, 300000},
      {"SHAMAN", "Earth Shock", 8042, 4, 6000},
      {"SHAMAN", "Earthbind Totem", 2484, 6, 15000},
      {"SHAMAN", "Tremor Totem", 8143, 18, 0},
      {"SHAMAN", "Frost Shock", 8056, 20, 6000},
      {"SHAMAN", "Ghost Wolf", 2645, 20, 0},
      {"SHAMAN", "Grounding Totem", 8177, 30, 15000},
      {"WARLOCK", "Fear", 5782, 8, 0},
      {"WARRIOR", "Hamstring", 1715, 8, 0},
      {"WARRIOR", "Retaliation", 20230, 20, 900000},
      {"WARRIOR", "Intimidating Shout", 5246, 22, 180000},
      {"WARRIOR", "Berserker Rage", 18499, 30, 30000},
      {"WARRIOR", "Intercept", 20252, 30, 30000},
      {"WARRIOR", "Shield Bash", 72, 12, 12000},
      {"RACIAL", "Escape Artist", 20589, 0, 120000},
      {"RACIAL", "Shadowmeld", 20580, 0, 10000},
      {"RACIAL", "Shatter Curse", 1299026, 0, 180000},
      {"RACIAL", "Stoneform", 20594, 0, 180000},
      {"RACIAL", "War Stomp", 20549, 0, 120000},
      {"RACIAL", "Will of the Forsaken", 7744, 0, 120000},
      {"RACIAL", "Will to Survive", 1259718, 0, 180000},
  }};
  // abilityFact repeats this ordering by hand in its own comparison. If one is changed without the
  // other, the binary search can miss rows that exist.
  auto less = [](const AbilityFact& a, const AbilityFact& b) {
    return a.Owner != b.Owner ? a.Owner < b.Owner : a.Name < b.Name;
  };
  std::sort(f.begin(), f.end(), less);
  // After sorting, equal keys are neighbours, so one pass over adjacent pairs is enough: a pair
  // that is not strictly ascending must have the same owner and name.
  for (size_t i = 1; i < f.size(); i++) {
    if (!less(f[i - 1], f[i])) throw "duplicate ability fact";
  }
  return f;
}
constexpr auto kAbilityFacts = buildAbilityFacts();

// Finds a fact by owner and name, or gives null. It is constexpr because the builders below call
// it while compiling and SpellCooldown and SpellLevel call it at run time. The pointer leads into
// a constant array and stays valid for the whole run.
constexpr const AbilityFact* abilityFact(string_view owner, string_view name) {
  auto it = std::lower_bound(kAbilityFacts.begin(), kAbilityFacts.end(), std::pair(owner, name),
                             [](const AbilityFact& f, std::pair<string_view, string_view> k) {
                               return f.Owner != k.first ? f.Owner < k.first : f.Name < k.second;
                             });
  // The search stops at the first row not below the key, which may be a different ability.
  // ("WARRIOR", "Charge") has no fact and lands on Hamstring, so owner and name both have to be
  // compared before the row is accepted.
  if (it == kAbilityFacts.end() || it->Owner != owner || it->Name != name) return nullptr;
  return &*it;
}

// ---- classAbilities: each class's key abilities, levels and cooldowns from abilityFacts.

struct ClassAbility {
  string_view Class;
  Ability A;
};

// As written: the Level only where abilityFacts gives none (Dash).
constexpr ClassAbility kClassAbilityList[] = {
    {"WARRIOR", {"Hamstring", 0, {}, "control"}},
    {"WARRIOR", {"Retaliation", 0, {}, "defensive"}},
    {"WARRIOR", {"Intimidating Shout", 0, {}, "control"}},
    {"WARRIOR", {"Berserker Rage", 0, {}, "escape", 0, true}},
    {"WARRIOR", {"Intercept", 0, {}, "control", 0, true}},
    {"PALADIN", {"Divine Protection", 0, {}, "defensive"}},
    {"PALADIN", {"Hammer of Justice", 0, {}, "control"}},
    {"PALADIN", {"Blessing of Protection", 0, {}, "defensive"}},
    {"PALADIN", {"Lay on Hands", 0, {}, "heal"}},
    {"PALADIN", {"Blessing of Freedom", 0, {}, "escape"}},
    {"HUNTER", {"Concussive Shot", 0, {}, "control"}},
    {"HUNTER", {"Wing Clip", 0, {}, "control"}},
    {"HUNTER", {"Freezing Trap", 0, {}, "control"}},
    {"HUNTER", {"Feign Death", 0, {}, "escape"}},
    {"ROGUE", {"Gouge", 0, {}, "control"}},
    {"ROGUE", {"Evasion", 0, {}, "defensive"}},
    {"ROGUE", {"Sprint", 0, {}, "escape"}},
    {"ROGUE", {"Kick", 0, {}, "interrupt", 5}},
    {"ROGUE", {"Vanish", 0, {}, "escape"}},
    {"PRIEST", {"Power Word: Shield", 0, {}, "defensive"}},
    {"PRIEST", {"Psychic Scream", 0, {}, "control"}},
    {"PRIEST", {"Fear Ward", 0, {}, "defensive"}},
    {"SHAMAN", {"Earth Shock", 0, {}, "interrupt", 20}},
    {"SHAMAN", {"Earthbind Totem", 0, {}, "control"}},
    {"SHAMAN", {"Tremor Totem", 0, {}, "escape"}},
    {"SHAMAN", {"Frost Shock", 0, {}, "control"}},
    {"SHAMAN", {"Ghost Wolf", 0, {}, "escape"}},
    {"SHAMAN", {"Grounding Totem", 0, {}, "defensive"}},
    {"MAGE", {"Polymorph", 0, {}, "control"}},
    {"MAGE", {"Frost Nova", 0, {}, "control"}},
    {"MAGE", {"Blink", 0, {}, "escape"}},
    {"MAGE", {"Mana Shield", 0, {}, "defensive"}},
    {"MAGE", {"Counterspell", 0, {}, "interrupt", 30}},
    {"WARLOCK", {"Fear", 0, {}, "control"}},
    {"DRUID", {"Entangling Roots", 0, {}, "control"}},
    {"DRUID", {"Nature's Grasp", 0, {}, "control"}},
    {"DRUID", {"Bash", 0, {}, "control"}},
    {"DRUID", {"Dash", 26, {}, "escape"}},
};
// Rows of one class must stay next to each other, because buildClassSpans describes each class as
// a single run. Names have to match the ability facts exactly for the level and cooldown to be
// filled in.
static_assert(std::size(kClassAbilityList) == 38);

// Filled from abilityFacts, each class's rows kept together and sorted by level (stable).
consteval std::array<ClassAbility, std::size(kClassAbilityList)> buildClassAbilities() {
  std::array<ClassAbility, std::size(kClassAbilityList)> out{};
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = kClassAbilityList[i];
    // A name without a fact is not an error here: the row keeps its written level and an empty
    // cooldown. This differs from buildRacials, which refuses to compile in that case.
    if (const AbilityFact* f = abilityFact(out[i].Class, out[i].A.Name)) {
      // Without this test a level that is not given would overwrite the written one. Dash has 0 in
      // the facts and 26 in the list, so it keeps 26 and stays last among the druid's rows.
      if (f->Level > 0) out[i].A.Level = f->Level;
      out[i].A.Cooldown = std::chrono::milliseconds(f->Cooldown);
    }
  }
  // Insertion sort within each class: stable, and constant-evaluable.
  for (size_t i = 1; i < out.size(); i++) {
    // Each row moves up while the row above is of the same class and has a higher level. The class
    // test stops Divine Protection (6) from climbing past the warrior's Intercept (30). The strict
    // comparison keeps ties as written, so Berserker Rage stays ahead of Intercept, both at 30.
    for (size_t j = i;
         j > 0 && out[j - 1].Class == out[j].Class && out[j - 1].A.Level > out[j].A.Level; j--) {
      std::swap(out[j - 1], out[j]);
    }
  }
  return out;
}
constexpr auto kClassAbilities = buildClassAbilities();

// One class's run of rows. Begin is an index into kClassAbilities, and it is equally good for
// kAbilities because that array keeps the same order.
struct ClassSpan {
  string_view Class;
  size_t Begin, Count;
};

// Walks the finished rows once and opens a new span at each change of class. The result begins
// with WARRIOR at 0 with 5 rows, PALADIN at 5 with 5 and HUNTER at 10 with 4.
consteval std::array<ClassSpan, 9> buildClassSpans() {
  std::array<ClassSpan, 9> out{};
  size_t n = 0;
  for (size_t i = 0; i < kClassAbilities.size(); i++) {
    if (i == 0 || kClassAbilities[i].Class != kClassAbilities[i - 1].Class) {
      // A class that has appeared before means its rows are split. ClassAbilities would then
      // return only the first part, so the build is stopped instead.
      for (size_t k = 0; k < n; k++) {
        if (out[k].Class == kClassAbilities[i].Class) throw "class rows not together";
      }
      // This has to come before the write, which would otherwise run past the array.
      if (n == out.size()) throw "more than nine classes";
      out[n++] = ClassSpan{kClassAbilities[i].Class, i, 0};
    }
    // The row counts toward the newest span. The index can't fall below zero, because the first
    // row always opens a span.
    out[n - 1].Count++;
  }
  // With fewer classes the remaining spans would have an empty Class and a zero Count. Adding or
  // removing a class means changing the nine in the return type as well.
  if (n != out.size()) throw "fewer than nine classes";
  return out;
}
constexpr auto kClassSpans = buildClassSpans();

// The class abilities as one array of Ability, for the spans handed out.
consteval std::array<Ability, kClassAbilities.size()> buildAbilityArray() {
  // A span needs the Ability objects directly next to each other, and in ClassAbility each one is
  // preceded by its class token. Copying them in the same order lets the ranges of kClassSpans
  // apply unchanged.
  std::array<Ability, kClassAbilities.size()> out{};
  for (size_t i = 0; i < out.size(); i++) out[i] = kClassAbilities[i].A;
  return out;
}
constexpr auto kAbilities = buildAbilityArray();

// ---- racials.

constexpr string_view kBreaksForsaken[] = {"fear", "charm", "sleep"};
constexpr string_view kBreaksGnome[] = {"root"};
constexpr string_view kBreaksHuman[] = {"stun"};
// These are class tokens, unlike the three lists above, and they go into a different field of
// Racial.
constexpr string_view kAgainstOrc[] = {"WARLOCK", "MAGE", "PRIEST", "SHAMAN"};

// Takes the cooldowns from the "RACIAL" facts so that they are written in one place. Only values
// are changed, never keys, so the order that find relies on is left intact.
consteval auto buildRacials() {
  auto m = NameMap<Racial>({
      {"Dwarf", {"Stoneform", {}, {}, {}}},
      {"Tauren", {"War Stomp", {}, {}, {}}},
      {"NightElf", {"Shadowmeld", {}, {}, {}}},
      {"Scourge", {"Will of the Forsaken", {}, kBreaksForsaken, {}}},
      {"Gnome", {"Escape Artist", {}, kBreaksGnome, {}}},
      {"Human", {"Will to Survive", {}, kBreaksHuman, {}}},
      {"Orc", {"Shatter Curse", {}, {}, kAgainstOrc}},
  });
  for (auto& r : m.rows) {
    const AbilityFact* f = abilityFact("RACIAL", r.value.Name);
    // A misspelt racial name ends the build here; otherwise the racial would show up as having no
    // cooldown.
    if (f == nullptr) throw "racial without facts";
    // Stoneform's 180000 ms becomes 180 s. The exception below applies to this table alone:
    // SpellCooldown("RACIAL", "Shadowmeld") still reads the fact and gives 10 s, while
    // RaceRacial("NightElf") gives 120 s.
    r.value.Cooldown = std::chrono::milliseconds(f->Cooldown);
    // Shadowmeld's fact says 10 s; it is treated as a two-minute cooldown.
    if (r.value.Name == "Shadowmeld") r.value.Cooldown = 120s;
  }
  return m;
}
constexpr auto kRacials = buildRacials();
static_assert(kRacials.size() == 7);

// ---- talentAbilities: roles written here, cooldowns from the talent trees.

constexpr auto kTalentAbilityRoles = NameMap<string_view>({
    {"Ghostly Strike", "defensive"},
    {"Cold Blood", "burst"},
    {"Blade Flurry", "burst"},
    {"Preparation", "reset"},
    {"Adrenaline Rush", "burst"},
    {"Nature's Swiftness", "heal"},
    {"Berserk", "burst"},
    {"Deterrence", "defensive"},
    {"Intimidation", "control"},
    {"Scatter Shot", "control"},
    {"Bestial Wrath", "burst"},
    {"Divine Favor", "heal"},
    {"Repentance", "control"},
    {"Templar's Bulwark", "defensive"},
    {"Ice Block", "defensive"},
    {"Ice Barrier", "defensive"},
    {"Blast Wave", "control"},
    {"Cold Snap", "reset"},
    {"Presence of Mind", "burst"},
    {"Arcane Power", "burst"},
    {"Combustion", "burst"},
    {"Inner Focus", "burst"},
    {"Power Infusion", "burst"},
    {"Last Stand", "defensive"},
    {"Death Wish", "burst"},
    {"Concussion Blow", "control"},
});
// The order of these rows is shared with TalentAbilities, whose entries are found by index. The
// names must be those of the talent trees, which Init checks at run time because the trees are not
// available to the compiler.
static_assert(kTalentAbilityRoles.size() == 26);

struct TalentAbilities {
  std::array<Ability, kTalentAbilityRoles.size()> rows;  // in the order of kTalentAbilityRoles
};

// Built on first use, after the talent trees exist; read-only afterwards.
const TalentAbilities& talentAbilities() {
  // A local static is initialised once, even if several threads arrive together. The cooldowns
  // read in that first call are kept for good, so a call made before the talent trees exist would
  // fix them at zero.
  static const TalentAbilities table = [] {
    TalentAbilities t{};
    for (size_t i = 0; i < kTalentAbilityRoles.size(); i++) {
      const auto& [name, role] = kTalentAbilityRoles.rows[i];
      // Several nodes may carry the name, and only the first one's cooldown is used. An empty
      // result has to be tested before front(), which has no defined behaviour on an empty vector.
      std::vector<talents::Node> nodes = talents::Named(name);
      // The level is 0 because none is looked up for talents. A missing talent gets a zero
      // cooldown here without complaint, and Init reports it.
      t.rows[i] = Ability{
          name, 0, nodes.empty() ? std::chrono::nanoseconds(0) : nodes.front().Cooldown, role};
    }
    return t;
  }();
  return table;
}

}  // namespace

base::Result<void> Init() {
  // Builds the table as a side effect, so later TalentAbility calls only read it. This has to run
  // after the talent trees are set up.
  const auto& rows = talentAbilities().rows;
  for (size_t i = 0; i < rows.size(); i++) {
    // The trees are asked again because the table can't tell: a zero cooldown may mean a missing
    // talent or one that has no cooldown. The first name not found ends the check, so an error
    // names one talent even if several are missing.
    if (talents::Named(rows[i].Name).empty()) {
      return base::Fail(base::Error(fmt::format("combatlog: talent ability {} is in no talent tree",
                                                base::Quote(rows[i].Name))));
    }
  }
  return {};
}

std::chrono::nanoseconds Control::FullOn(std::string_view race) const {
  // The test is on Kind and not on the diminishing category, so Kidney Shot and Impact, whose
  // categories are "kidney_shot" and "random_stun", are shortened as well.
  if (Kind == "stun" && race == "Orc") {
    // Concussion Blow's 5 s becomes 4 s for an Orc. A combo-point stun has a Full of zero and
    // stays zero here, so a caller that works out its length from points has to apply the
    // reduction itself. If the conversion gives no value, the result is zero.
    return std::chrono::nanoseconds(
        base::ToInt64Trunc(static_cast<double>(Full.count()) * 0.8).value_or(0));
  }
  return Full;
}

std::optional<Control> ControlBySpell(int64_t spellID) {
  // The binary search stops at the first ID not below the one asked for, so an unknown spell lands
  // on a neighbour or on the end. Both are ruled out before the row is used.
  auto it = std::lower_bound(kControls.begin(), kControls.end(), spellID,
                             [](const ControlRow& r, int64_t id) { return r.Spell < id; });
  if (it == kControls.end() || it->Spell != spellID) return std::nullopt;
  return it->C;
}

std::optional<Control> ControlByName(std::string_view name) {
  // Names are not unique, and the rows ascend by spell ID, so the lowest ID wins. "Polymorph"
  // gives 118 with 20 s and never 12824 with 30 s; use ControlBySpell when the exact length
  // matters.
  for (const ControlRow& r : kControls) {
    if (r.C.Name == name) return r.C;
  }
  return std::nullopt;
}

// Gives a view into the constant array, sorted by level, which stays valid for the whole run.
// "ROGUE" covers five abilities starting at index 14. An unknown token gives an empty span, so
// callers can loop without a check.
std::span<const Ability> ClassAbilities(std::string_view classToken) {
  for (const ClassSpan& s : kClassSpans) {
    if (s.Class == classToken)
      return std::span<const Ability>(kAbilities).subspan(s.Begin, s.Count);
  }
  return {};
}

std::optional<Ability> TalentAbility(std::string_view name) {
  const auto& rows = talentAbilities().rows;
  // The names are searched in kTalentAbilityRoles and the same index is then used in rows. A
  // listed ability is returned even if no tree has it, with a zero cooldown; an empty result means
  // the name is not listed at all.
  for (size_t i = 0; i < kTalentAbilityRoles.size(); i++) {
    if (kTalentAbilityRoles.rows[i].key == name) return rows[i];
  }
  return std::nullopt;
}

std::optional<Racial> RaceRacial(std::string_view race) {
  // The keys are written without spaces and include "Scourge", so a display name such as "Night
  // Elf" would not match. The racial is returned as a copy.
  if (const Racial* r = kRacials.find(race)) return *r;
  return std::nullopt;
}

// Zero has two meanings: the ability has no cooldown, or the pair of owner and name has no fact.
// The owner counts, so ("ROGUE", "Kick") gives 10 s and ("MAGE", "Kick") gives zero. Racials are
// reached with "RACIAL" as the class token.
std::chrono::nanoseconds SpellCooldown(std::string_view classToken, std::string_view spell) {
  const AbilityFact* f = abilityFact(classToken, spell);
  // The stored number counts milliseconds, so it must pass through that type first. Given straight
  // to nanoseconds, 10000 would mean 10 microseconds.
  return f ? std::chrono::nanoseconds(std::chrono::milliseconds(f->Cooldown))
           : std::chrono::nanoseconds(0);
}

int SpellLevel(std::string_view classToken, std::string_view spell) {
  const AbilityFact* f = abilityFact(classToken, spell);
  // Reads only the facts, so Dash gives 0 here although ClassAbilities lists it at 26, the level
  // written in its own table. An unknown pair also gives 0.
  return f ? f->Level : 0;
}

bool ForbearanceBlocks(std::string_view spell) { return kLockoutGroup.contains(spell); }
bool IsConsumable(std::string_view spell) { return kConsumables.contains(spell); }
bool IsStoneformHarm(std::string_view spell) { return kDotKinds.find(spell) != nullptr; }
bool IsTrap(std::string_view spell) { return kTraps.contains(spell); }
bool InterruptOnly(std::string_view spell) {
  // Leaves Kick, Counterspell, Shield Bash and Silence. isInterruptSpell has no such exception and
  // accepts Earth Shock too.
  return kInterruptSpells.contains(spell) && spell != "Earth Shock";
}

std::optional<std::string_view> BannedItem(int64_t itemSpellID) {
  // The argument is the ID of the spell the item casts and not the item's own ID. Both 436432 and
  // 1302113 give "Student Fodder".
  if (const string_view* n = kBannedItems.find(itemSpellID)) return *n;
  return std::nullopt;
}

bool BannedProc(std::string_view itemName) { return kBannedGear.contains(itemName); }
bool IsShapeshift(std::string_view spell) { return kShapeshifts.contains(spell); }

std::string_view spellClass(std::string_view spell) {
  const string_view* c = kSpellClass.find(spell);
  // An unknown spell gives an empty view, which callers must treat as "class not known"; spells
  // left out of the table, such as Dash, end up here.
  return c ? *c : string_view();
}

namespace detail {

// Expects one bit exactly as stored, not a mask. A combination such as 4 | 16 = 20 has no row and
// gives an empty view.
std::string_view drCategory(int bit) {
  const string_view* c = kDRCategory.find(bit);
  return c ? *c : string_view();
}

// The rows come in ascending spell ID, which lets a caller search them as ControlBySpell does.
std::span<const ControlRow> controls() { return kControls; }
bool isStealthAura(std::string_view aura) { return kStealthAuras.contains(aura); }
bool isFreedomEffect(std::string_view aura) { return kFreedomEffects.contains(aura); }
bool isInterruptSpell(std::string_view spell) { return kInterruptSpells.contains(spell); }
bool isOtherUse(std::string_view spell) { return kOtherUses.contains(spell); }

std::string_view auraKind(std::string_view aura) {
  const string_view* k = kAuraKinds.find(aura);
  // An empty view means that the aura has no kind. Since none of the rows has an empty kind, the
  // result can't be confused with a real one.
  return k ? *k : string_view();
}

std::string_view dotKind(std::string_view spell) {
  const string_view* k = kDotKinds.find(spell);
  // "Crippling Poison" gives "poison" here and "snare" from auraKind, so the choice of function
  // decides which side of the effect is seen.
  return k ? *k : string_view();
}

std::optional<int64_t> auraMaxDurationMs(int64_t spellID) {
  // There are three outcomes to handle: a limit in milliseconds, -1 for an aura that may stay up
  // without limit, and an empty result for a spell not in the table. Polymorph (118) is of the
  // last sort, as its length is held in the controls. Comparing a running time with -1 unchecked
  // would make a limitless aura look overdue.
  if (const int64_t* v = kAuraMaxDuration.find(spellID)) return *v;
  return std::nullopt;
}

}  // namespace detail

}  // namespace ostrel::combatlog
