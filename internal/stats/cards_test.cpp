/*
 * Pins the card tables by comparing them with literal values: the families, the cosmetics, the
 * card catalogue and the slug helpers. The tests read the tables through their accessors and share
 * no state they change; catalogue items are mostly looked up by ID with find. Many checks name a
 * fixed position, so inserting or moving a row breaks them even when the row itself is right. A
 * change to a table's size, order or wording therefore has to be made here as well.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/stats/stats.h"
#include "internal/stats/tables.h"

namespace ostrel::stats {
namespace {

// Scans the catalogue from the front and returns the address of the matching element, or null when
// no ID matches. The loop variable has to stay a reference: the address of a per-iteration copy
// would dangle on return.
const CardItem* find(std::string_view id) {
  for (const CardItem& c : CardCatalogue())
    if (c.ID == id) return &c;
  return nullptr;
}

TEST(Families, List) {
  const auto& f = Families();
  // Stops the test on a wrong size, because the fixed indexes below go up to 52 and would read
  // past the end of a shorter list.
  ASSERT_EQ(f.size(), 53u);
  EXPECT_EQ(f[0].ID, "killer");
  EXPECT_EQ(f[0].Text, "World PvP kills that count toward challenges (no ganks, no camping).");
  EXPECT_EQ(f[0].Group, "core");
  // The extra parentheses keep the commas of the braced list from being taken as separate macro
  // arguments.
  EXPECT_EQ(f[0].Tiers, (std::array<int64_t, 5>{10, 100, 500, 2000, 10000}));
  EXPECT_EQ(f[1].ID, "honor");
  EXPECT_TRUE(f[1].Max);
  EXPECT_TRUE(f[1].External);
  EXPECT_EQ(f[1].Unit, "honorable kills");
  EXPECT_EQ(f[6].ID, "streak");
  EXPECT_EQ(f[6].Name, "Untouchable");
  // Max and External are independent flags: honor has both, while streak has Max without External.
  EXPECT_TRUE(f[6].Max);
  EXPECT_FALSE(f[6].External);
  EXPECT_EQ(f[7].Text,
            "Your longest chain of kills, each within 30 seconds of the last: a double, triple, "
            "quad, quint, then six or more.");
  EXPECT_EQ(f[11].ID, "challenger");
  EXPECT_TRUE(f[11].External);

  // The zone block starts at 12, after the core families, and runs for 32 entries, so the class
  // block starts at 12 + 32 = 44 and ends at 52.
  const Family& z = f[12];
  EXPECT_EQ(z.ID, "zone-hillsbrad-foothills");
  EXPECT_EQ(z.Name, "Hillsbrad Foothills mastery");
  EXPECT_EQ(z.Text, "World PvP kills in Hillsbrad Foothills.");
  EXPECT_EQ(z.Unit, "kills");
  EXPECT_EQ(z.Group, "zone");
  EXPECT_EQ(z.Tiers, (std::array<int64_t, 5>{25, 100, 500, 2000, 5000}));
  EXPECT_EQ(f[12 + 25].ID, "zone-ungoro-crater");
  EXPECT_EQ(f[12 + 3].ID, "zone-the-barrens");

  const Family& c = f[44];
  EXPECT_EQ(c.ID, "class-warrior");
  EXPECT_EQ(c.Name, "Warrior slayer");
  EXPECT_EQ(c.Text, "World PvP kills of Warriors.");
  EXPECT_EQ(c.Group, "class");
  EXPECT_EQ(c.Tiers, (std::array<int64_t, 5>{10, 100, 500, 2000, 5000}));
  EXPECT_EQ(f[52].ID, "class-druid");

  // Tallies by group name, so a family with a misspelled group shows up as an extra key in the
  // comparison. The flags are bools and add 0 or 1 to their counters.
  std::map<std::string, int> groups;
  int maxes = 0, externals = 0;
  for (const Family& x : f) {
    groups[x.Group]++;
    maxes += x.Max;
    externals += x.External;
  }
  // The three counts add up to the size checked at the top: 12 + 32 + 9 = 53.
  EXPECT_EQ(groups, (std::map<std::string, int>{{"core", 12}, {"zone", 32}, {"class", 9}}));
  EXPECT_EQ(maxes, 3);
  EXPECT_EQ(externals, 3);
}

TEST(Cosmetics, List) {
  const auto& c = Cosmetics();
  // Guards the indexes below, the last of which is 11.
  ASSERT_EQ(c.size(), 12u);
  EXPECT_EQ(c[0].ID, "headhunter");
  EXPECT_EQ(c[0].Name, "HEADHUNTER");
  EXPECT_EQ(c[0].Unlock, "The Headhunter achievement");
  EXPECT_EQ(c[5].ID, "hot-zone-regular");
  EXPECT_EQ(c[5].Name, "HOT ZONE REGULAR");
  EXPECT_EQ(c[8].ID, "board-top-killer");
  EXPECT_EQ(c[8].Name, "TOP KILLER");
  EXPECT_EQ(c[8].Unlock, "A gold medal on Top Killer");
  EXPECT_EQ(c[11].ID, "board-bounty-hunter");
}

TEST(Catalogue, CountsAndUniqueIDs) {
  const auto& cat = CardCatalogue();
  EXPECT_EQ(cat.size(), 348u);
  std::map<std::string, int> parts;
  std::set<std::string> ids;
  for (const CardItem& c : cat) {
    parts[c.Part]++;
    // insert reports false in second when the ID is already in the set. As an EXPECT it lets the
    // loop go on and name further duplicates.
    EXPECT_TRUE(ids.insert(c.ID).second) << c.ID;
    // Pairs must be mutual: killer-bg-horde names killer-bg-alliance, and that item must name
    // killer-bg-horde back. A Pair naming an ID that isn't in the catalogue ends the test before
    // it is dereferenced.
    if (!c.Pair.empty()) {
      const CardItem* other = find(c.Pair);
      ASSERT_NE(other, nullptr) << c.ID;
      EXPECT_EQ(other->Pair, c.ID);
    }
  }
  // These add up to the catalogue's size: 86 + 61 + 82 + 119 = 348. An item with an unexpected
  // Part adds a key and fails the comparison too.
  EXPECT_EQ(parts, (std::map<std::string, int>{
                       {"plate", 86}, {"border", 61}, {"emblem", 82}, {"background", 119}}));
  EXPECT_EQ(cat[0].ID, "starter-plate");
  EXPECT_EQ(cat[3].ID, "mat-linen");
  EXPECT_EQ(cat.back().ID, "class-druid-legend");
}

TEST(Catalogue, Items) {
  // The rows below fill this struct by position, so reordering its fields means reordering each
  // row. An empty family, faction or pair is an expected value too: the item must have none.
  struct Want {
    std::string id, part, name;
    int tier;
    bool legend;
    std::string family, faction, pair;
  };
  // The killer rows show the ladder: plate at tier 1, border at 2, emblem at 3, background at 4
  // and the legend items at 5. Among the tier 5 rows, Legend is set on the backgrounds but not on
  // the plates or borders. Rows without a family have tier 0.
  const Want want[] = {
      {"starter-bg", "background", "Bounty Board", 0, false, "", "", ""},
      {"mat-devilsaur", "plate", "Devilsaur Leather", 0, false, "", "", ""},
      {"mat-elementium-border", "border", "Elementium", 0, false, "", "", ""},
      {"killer-plate", "plate", "Rusted Iron", 1, false, "killer", "", ""},
      {"killer-border", "border", "Rusted Iron", 2, false, "killer", "", ""},
      {"killer-emblem", "emblem", "Skull and Swords", 3, false, "killer", "", ""},
      {"killer-bg-horde", "background", "Top Killer (Horde)", 4, false, "killer", "horde",
       "killer-bg-alliance"},
      {"killer-bg-alliance", "background", "Top Killer (Alliance)", 4, false, "killer", "alliance",
       "killer-bg-horde"},
      {"killer-legend", "background", "Black Dragon", 5, true, "killer", "", ""},
      {"killer-legend-plate", "plate", "Blood Running", 5, false, "killer", "", ""},
      {"killer-legend-border", "border", "Blood Iron", 5, false, "killer", "", ""},
      {"honor-bg-alliance", "background", "Alliance Gates (Alliance)", 4, false, "honor",
       "alliance", "honor-bg-horde"},
      {"headhunter-bg", "background", "Duskwood Hunt", 4, false, "headhunter", "", ""},
      {"multi-legend-plate", "plate", "Warlord", 5, false, "multi", "", ""},
      {"zone-ungoro-crater-plate", "plate", "Un'Goro Crater", 1, false, "zone-ungoro-crater", "",
       ""},
      {"zone-ungoro-crater-legend", "background", "Un'Goro Crater Legend", 5, true,
       "zone-ungoro-crater", "", ""},
      {"class-rogue-bg", "background", "Rogue", 4, false, "class-rogue", "", ""},
      {"ach-founding-hunter-bg", "background", "Founding Hunters", 0, false, "", "", ""},
      {"ach-hot-zone-regular-bg-horde", "background", "Stranglethorn Ambush (Horde)", 0, false, "",
       "horde", "ach-hot-zone-regular-bg-alliance"},
      {"ach-witness-emblem", "emblem", "Witness", 0, false, "", "", ""},
      {"medal-top-killer-bronze-emblem", "emblem", "Top Killer Bronze", 0, false, "", "", ""},
      {"style-lone-wolf-emblem", "emblem", "Lone Wolf", 0, false, "", "", ""},
      {"style-all-three-emblem", "emblem", "All Three", 0, false, "", "", ""},
  };
  for (const Want& w : want) {
    const CardItem* c = find(w.id);
    // The checks that follow dereference c, so a missing item has to end the test here, with its
    // ID in the message.
    ASSERT_NE(c, nullptr) << w.id;
    EXPECT_EQ(c->Part, w.part) << w.id;
    EXPECT_EQ(c->Name, w.name) << w.id;
    EXPECT_EQ(c->Tier, w.tier) << w.id;
    EXPECT_EQ(c->Legend, w.legend) << w.id;
    EXPECT_EQ(c->Family, w.family) << w.id;
    EXPECT_EQ(c->Faction, w.faction) << w.id;
    EXPECT_EQ(c->Pair, w.pair) << w.id;
  }
  // Families don't all have the same items: multi has a legend plate but no legend border, and
  // headhunter has one shared background instead of a pair by faction. A null pointer counts as
  // false here.
  EXPECT_FALSE(find("patron-legend-plate"));
  EXPECT_FALSE(find("multi-legend-border"));
  EXPECT_FALSE(find("headhunter-bg-horde"));
  EXPECT_TRUE(find("starter-plate")->Starter);
  EXPECT_EQ(find("mat-dark-iron")->Rank, "dark-iron");
  EXPECT_EQ(find("ach-bodyguard-bg")->Achievement, "bodyguard");
  const CardItem* gold = find("medal-bounty-hunter-gold-emblem");
  ASSERT_NE(gold, nullptr);
  EXPECT_EQ(gold->Medal, "bounty-hunter");
  // Metal is a rank that counts down from gold: gold is 1, silver 2 and bronze 3, the reverse of
  // the order in which the medals stand in the catalogue.
  EXPECT_EQ(gold->Metal, 1);
  EXPECT_EQ(gold->Name, "Bounty Hunter Gold");
  EXPECT_EQ(find("medal-defender-silver-emblem")->Metal, 2);
  // Playstyle holds the style's own wording, "All three", which differs in case from the item's
  // Name, "All Three".
  EXPECT_EQ(find("style-all-three-emblem")->Playstyle, "All three");
  EXPECT_EQ(find("style-field-medic-emblem")->Playstyle, "Field Medic");

  // Medals come bronze, silver, gold for each board.
  const auto& cat = CardCatalogue();
  // Gives an item's position, or the catalogue's size when the ID is missing. If the bronze ID
  // were gone, the checks below would ask for positions past the size, which this never returns,
  // so they would fail.
  auto at = [&](std::string_view id) {
    for (size_t i = 0; i < cat.size(); i++)
      if (cat[i].ID == id) return i;
    return cat.size();
  };
  EXPECT_EQ(at("medal-top-killer-silver-emblem"), at("medal-top-killer-bronze-emblem") + 1);
  EXPECT_EQ(at("medal-top-killer-gold-emblem"), at("medal-top-killer-bronze-emblem") + 2);
}

TEST(Catalogue, DarkNamesAndUnlockTexts) {
  std::set<std::string> dark;
  for (const CardItem& c : CardCatalogue())
    if (c.DarkName()) dark.insert(c.ID);
  // Comparing whole sets catches both an item that newly reports a dark name and one that stops
  // doing so.
  EXPECT_EQ(dark, (std::set<std::string>{"mat-mithril", "killer-plate", "patron-plate",
                                         "underdog-plate", "witness-plate", "challenger-plate"}));
  // Three kinds of unlock are spelled out: a starter item, a family tier and a medal. The medal's
  // text is the wording of the matching cosmetic's Unlock plus a full stop.
  EXPECT_EQ(find("starter-plate")->UnlockText(), "Yours from the start.");
  EXPECT_EQ(find("killer-emblem")->UnlockText(), "Reach tier 3 of Killer.");
  EXPECT_EQ(find("medal-top-killer-gold-emblem")->UnlockText(), "A gold medal on Top Killer.");
  // An item whose way of unlocking had no text would come back empty, and its ID is printed.
  for (const CardItem& c : CardCatalogue()) EXPECT_FALSE(c.UnlockText().empty()) << c.ID;
}

TEST(Slugs, Table) {
  EXPECT_EQ(PlaystyleSlug("Field Medic"), "field-medic");
  EXPECT_EQ(PlaystyleSlug("All three"), "all-three");
  // The apostrophe is dropped, not turned into a hyphen: "Un'Goro" gives "ungoro", while the space
  // does become a hyphen.
  EXPECT_EQ(zoneFamilyID("Un'Goro Crater"), "zone-ungoro-crater");
  EXPECT_EQ(zoneFamilyID("The Barrens"), "zone-the-barrens");
  EXPECT_EQ(metalNames().at(3), "bronze");
}

}  // namespace
}  // namespace ostrel::stats
