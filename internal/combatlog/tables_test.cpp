/*
 * Pins the fixed game tables by looking up single rows, through the exported accessors and the
 * package-internal ones, and comparing the answers with literal values. Lookups are probed with
 * keys they know and with keys they lack, since a miss gives an empty optional, zero, false or an
 * empty string, not an error. The tests share no state of their own; the talent table is built by
 * whichever call needs it first. A game value changed in the tables has to be changed here as
 * well.
 */
#include <gtest/gtest.h>

#include "internal/combatlog/tables.h"
#include "internal/combatlog/tables_internal.h"

namespace ostrel::combatlog {
namespace {

using namespace std::chrono_literals;

// Names match as a whole and by case: "Silenced" misses although a longer name begins with it, and
// "polymorph" misses where "Polymorph" hits. Kidney Shot's 0s is a real answer, so the optional,
// not the length, tells a hit from a miss.
TEST(Controls, ByNameTakesTheSmallestSpellID) {
  struct Case {
    std::string_view name;
    bool found;
    std::chrono::nanoseconds full;
  };
  for (const Case& c : {
           Case{"Sap", true, 35s},               // 2070, not 6770
           Case{"Entangling Roots", true, 12s},  // 339
           Case{"Kidney Shot", true, 0s},        // 408, per combo point
           Case{"Polymorph", true, 20s},         // 118
           Case{"Silenced", false, 0s},          // 18498 is renamed
           Case{"Silenced - Improved Shield Bash", true, 3s},
           Case{"polymorph", false, 0s},
       }) {
    auto got = ControlByName(c.name);
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->Full, c.full) << c.name;
    }
  }
}

// DR and Kind are independent: 6358 diminishes as fear but its kind is charm, and 1277333
// diminishes as incapacitate but roots. An empty DR, as on 12494, is a valid row without a
// category.
TEST(Controls, RowsAsAssembled) {
  auto seduction = ControlBySpell(6358);
  ASSERT_TRUE(seduction);
  EXPECT_EQ(seduction->DR, "fear");
  EXPECT_EQ(seduction->Kind, "charm");
  auto chastise = ControlBySpell(1277333);
  ASSERT_TRUE(chastise);
  EXPECT_EQ(chastise->DR, "incapacitate");
  EXPECT_EQ(chastise->Kind, "root");
  EXPECT_EQ(chastise->Full, 2s);
  EXPECT_EQ(ControlBySpell(12355)->DR, "random_stun");
  EXPECT_EQ(ControlBySpell(12494)->DR, "");
  EXPECT_EQ(ControlBySpell(18425)->Name, "Silenced - Improved Kick");
  EXPECT_EQ(ControlBySpell(18469)->Name, "Counterspell - Silenced");
  EXPECT_EQ(ControlBySpell(8643)->Full, 0s);
  EXPECT_EQ(ControlBySpell(605)->DR, "mind_control");
  EXPECT_FALSE(ControlBySpell(0));
  EXPECT_FALSE(ControlBySpell(119));

  auto all = detail::controls();
  ASSERT_EQ(all.size(), 59u);
  EXPECT_EQ(all.front().Spell, 118);
  EXPECT_EQ(all.back().Spell, 1277455);
  // Strictly less, so a duplicate spell ID fails as well as a wrong order.
  for (size_t i = 1; i < all.size(); i++) EXPECT_LT(all[i - 1].Spell, all[i].Spell);
}

// Stuns lose a fifth, and only for the exact spelling "Orc": 4 s becomes 3200 ms, 1 s becomes 800
// ms. The zero of 408 stays zero.
TEST(Controls, FullOnShortensStunsForOrcsOnly) {
  auto cheap = ControlBySpell(1833);
  ASSERT_TRUE(cheap);
  EXPECT_EQ(cheap->FullOn("Orc"), 3200ms);
  EXPECT_EQ(cheap->FullOn("orc"), 4s);
  EXPECT_EQ(cheap->FullOn(""), 4s);
  EXPECT_EQ(ControlBySpell(122)->FullOn("Orc"), 8s);  // a root
  EXPECT_EQ(ControlBySpell(408)->FullOn("Orc"), 0s);
  EXPECT_EQ(ControlBySpell(7922)->FullOn("Orc"), 800ms);
}

TEST(Abilities, ClassLists) {
  auto druid = ClassAbilities("DRUID");
  ASSERT_EQ(druid.size(), 4u);
  EXPECT_EQ(druid.back().Name, "Dash");
  EXPECT_EQ(druid.back().Level, 26);
  EXPECT_EQ(druid.back().Cooldown, 300s);

  auto warrior = ClassAbilities("WARRIOR");
  std::vector<std::string_view> names;
  for (const Ability& a : warrior) names.push_back(a.Name);
  // The order matters: the checks below index into this list, so an ability inserted at a lower
  // level shifts them.
  EXPECT_EQ(names, (std::vector<std::string_view>{"Hamstring", "Retaliation", "Intimidating Shout",
                                                  "Berserker Rage", "Intercept"}));
  EXPECT_TRUE(warrior[3].Quest);
  EXPECT_TRUE(warrior[4].Quest);
  EXPECT_FALSE(warrior[0].Quest);
  EXPECT_EQ(warrior[1].Cooldown, 900s);
  EXPECT_EQ(warrior[0].Cooldown, 0s);

  auto shaman = ClassAbilities("SHAMAN");
  ASSERT_EQ(shaman.size(), 6u);
  EXPECT_EQ(shaman[0].Name, "Earth Shock");
  EXPECT_EQ(shaman[0].Range, 20);
  EXPECT_EQ(shaman[0].Role, "interrupt");
  EXPECT_EQ(ClassAbilities("ROGUE")[3].Name, "Kick");
  EXPECT_EQ(ClassAbilities("ROGUE")[3].Range, 5);

  size_t total = 0;
  // Ties in level are allowed within a list. The total of 38 catches an ability added to or
  // dropped from any of the nine classes.
  for (auto c :
       {"WARRIOR", "PALADIN", "HUNTER", "ROGUE", "PRIEST", "SHAMAN", "MAGE", "WARLOCK", "DRUID"}) {
    auto list = ClassAbilities(c);
    total += list.size();
    for (size_t i = 1; i < list.size(); i++) EXPECT_LE(list[i - 1].Level, list[i].Level) << c;
  }
  EXPECT_EQ(total, 38u);
  EXPECT_TRUE(ClassAbilities("DEATHKNIGHT").empty());
  EXPECT_TRUE(ClassAbilities("druid").empty());
}

// These lookups do not mirror the others. SpellLevel gives 0 for Dash, which ClassAbilities lists
// at level 26, and Shadowmeld has 10 s under the token "RACIAL" but 120 s as the NightElf racial.
// Do not swap one source for the other.
TEST(Abilities, CooldownsAndLevels) {
  EXPECT_EQ(SpellCooldown("WARLOCK", "Fear"), 0s);
  EXPECT_EQ(SpellCooldown("MAGE", "Fireball"), 0s);
  EXPECT_EQ(SpellCooldown("WARRIOR", "Shield Bash"), 12s);
  EXPECT_EQ(SpellCooldown("PALADIN", "Lay on Hands"), 1200s);
  EXPECT_EQ(SpellCooldown("RACIAL", "Shadowmeld"), 10s);
  EXPECT_EQ(SpellLevel("ROGUE", "Vanish"), 22);
  EXPECT_EQ(SpellLevel("DRUID", "Dash"), 0);
  EXPECT_EQ(SpellLevel("DRUID", "Travel Form"), 30);
  EXPECT_EQ(SpellLevel("ROGUE", "Fireball"), 0);
}

TEST(Abilities, TalentCooldownsComeFromTheTrees) {
  struct Case {
    std::string_view name, role;
    std::chrono::nanoseconds cooldown;
  };
  for (const Case& c : {
           Case{"Ghostly Strike", "defensive", 20s}, Case{"Cold Blood", "burst", 180s},
           Case{"Blade Flurry", "burst", 120s},      Case{"Preparation", "reset", 600s},
           Case{"Adrenaline Rush", "burst", 300s},   Case{"Nature's Swiftness", "heal", 180s},
           Case{"Berserk", "burst", 180s},           Case{"Deterrence", "defensive", 300s},
           Case{"Intimidation", "control", 60s},     Case{"Scatter Shot", "control", 30s},
           Case{"Bestial Wrath", "burst", 120s},     Case{"Divine Favor", "heal", 120s},
           Case{"Repentance", "control", 60s},       Case{"Templar's Bulwark", "defensive", 300s},
           Case{"Ice Block", "defensive", 300s},     Case{"Ice Barrier", "defensive", 30s},
           Case{"Blast Wave", "control", 45s},       Case{"Cold Snap", "reset", 600s},
           Case{"Presence of Mind", "burst", 180s},  Case{"Arcane Power", "burst", 180s},
           Case{"Combustion", "burst", 180s},        Case{"Inner Focus", "burst", 180s},
           Case{"Power Infusion", "burst", 180s},    Case{"Last Stand", "defensive", 180s},
           Case{"Death Wish", "burst", 180s},        Case{"Concussion Blow", "control", 45s},
       }) {
    auto a = TalentAbility(c.name);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->Name, c.name);
    EXPECT_EQ(a->Role, c.role) << c.name;
    EXPECT_EQ(a->Cooldown, c.cooldown) << c.name;
    EXPECT_EQ(a->Level, 0);
  }
  EXPECT_FALSE(TalentAbility("Riptide"));
}

// Init fails when a listed talent ability stands in no tree, so a renamed talent shows up here
// before it stops the program at its start. An earlier lookup may already have built the table;
// Init must still report success.
TEST(Tables, InitFindsEveryTalentAbility) { EXPECT_TRUE(Init().has_value()); }

TEST(Racials, Rows) {
  auto elf = RaceRacial("NightElf");
  ASSERT_TRUE(elf);
  EXPECT_EQ(elf->Name, "Shadowmeld");
  EXPECT_EQ(elf->Cooldown, 120s);
  EXPECT_FALSE(RaceRacial("Troll"));

  auto forsaken = RaceRacial("Scourge");
  ASSERT_TRUE(forsaken);
  // std::span has no operator==, so both sides become vectors; the order of the kinds is compared
  // too.
  EXPECT_EQ(std::vector<std::string_view>(forsaken->Breaks.begin(), forsaken->Breaks.end()),
            (std::vector<std::string_view>{"fear", "charm", "sleep"}));
  EXPECT_TRUE(forsaken->Against.empty());
  auto orc = RaceRacial("Orc");
  EXPECT_EQ(orc->Name, "Shatter Curse");
  EXPECT_EQ(orc->Cooldown, 180s);
  EXPECT_EQ(orc->Against.size(), 4u);
  EXPECT_TRUE(orc->Breaks.empty());
  EXPECT_EQ(RaceRacial("Human")->Breaks[0], "stun");
  EXPECT_EQ(RaceRacial("Gnome")->Breaks[0], "root");
  EXPECT_EQ(RaceRacial("Tauren")->Cooldown, 120s);
  EXPECT_EQ(RaceRacial("Dwarf")->Cooldown, 180s);
}

TEST(NameSets, Lookups) {
  // Earth Shock is in the interrupt set but not in this narrower one, because it also deals
  // damage.
  EXPECT_FALSE(InterruptOnly("Earth Shock"));
  EXPECT_TRUE(InterruptOnly("Silence"));
  EXPECT_TRUE(InterruptOnly("Kick"));
  EXPECT_TRUE(detail::isInterruptSpell("Earth Shock"));
  EXPECT_FALSE(IsShapeshift("Moonkin Form"));
  EXPECT_TRUE(IsShapeshift("Prowl"));
  EXPECT_TRUE(ForbearanceBlocks("Templar's Bulwark"));
  EXPECT_FALSE(ForbearanceBlocks("Divine Shield"));
  EXPECT_TRUE(IsConsumable("Minor Discolored Healing Potion"));
  EXPECT_FALSE(IsConsumable("healing potion"));
  EXPECT_TRUE(IsStoneformHarm("Devouring Plague"));
  EXPECT_FALSE(IsStoneformHarm("Corruption"));
  EXPECT_TRUE(IsTrap("Explosive Trap"));
  EXPECT_FALSE(IsTrap("Snake Trap"));
  EXPECT_EQ(BannedItem(9160), std::optional<std::string_view>("Green Whelp Armor"));
  EXPECT_EQ(BannedItem(1302113), std::optional<std::string_view>("Student Fodder"));
  EXPECT_FALSE(BannedItem(0));
  EXPECT_TRUE(BannedProc("Green Whelp Armor"));
  EXPECT_FALSE(BannedProc("Flash Bomb"));
  EXPECT_TRUE(detail::isStealthAura("Vanish"));
  EXPECT_TRUE(detail::isFreedomEffect("Living Free Action"));
  EXPECT_TRUE(detail::isOtherUse("Immolation Trap"));
  EXPECT_FALSE(detail::isOtherUse("Freezing Trap"));
}

TEST(Tables, SpellClassAndKinds) {
  EXPECT_EQ(spellClass("Fireball"), "MAGE");
  EXPECT_EQ(spellClass("Power Word: Shield"), "PRIEST");
  EXPECT_EQ(spellClass("Hunter's Mark"), "HUNTER");
  EXPECT_EQ(spellClass("Claw"), "DRUID");
  EXPECT_EQ(spellClass("fireball"), "");
  EXPECT_EQ(spellClass(""), "");
  EXPECT_EQ(detail::drCategory(512), "random_stun");
  EXPECT_EQ(detail::drCategory(0), "");
  // 2 is a single bit too, yet it has no category, so callers must expect an empty answer for a
  // set bit.
  EXPECT_EQ(detail::drCategory(2), "");
  EXPECT_EQ(detail::auraKind("Cozy Fire"), "campfire");
  EXPECT_EQ(detail::auraKind("Earthbind"), "snare");
  EXPECT_EQ(detail::auraKind("Power Word: Shield"), "");
  EXPECT_EQ(detail::dotKind("Rip"), "bleed");
  EXPECT_EQ(detail::dotKind("Serpent Sting"), "poison");
  // Three answers differ: a limit in milliseconds, -1 for a listed aura without a limit, and
  // nothing for a spell not listed.
  EXPECT_EQ(detail::auraMaxDurationMs(6346), 180000);
  EXPECT_EQ(detail::auraMaxDurationMs(768), -1);
  EXPECT_EQ(detail::auraMaxDurationMs(116), 5000);
  EXPECT_EQ(detail::auraMaxDurationMs(1307132), 1000);
  EXPECT_FALSE(detail::auraMaxDurationMs(117));
}

}  // namespace
}  // namespace ostrel::combatlog
