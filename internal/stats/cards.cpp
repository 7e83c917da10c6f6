/*
 * Expands fixed tables of ranks, card sets, achievements, weekly boards, playstyles and progress
 * families into the list of card items a player can unlock. String keys tie it together: an item
 * carries the key of the thing that unlocks it, and UnlockText looks that key up again to word the
 * condition. The family list is built from its own tables, and the catalogue then reads it to make
 * the zone and class items. The family, cosmetic and catalogue lists are each built on first use,
 * kept for the life of the process and handed out by const reference.
 */
#include <array>

#include <fmt/format.h>

#include "internal/base/ascii.h"
#include "internal/stats/stats.h"
#include "internal/stats/tables.h"

namespace ostrel::stats {

namespace {

// One rank. Key goes into the item ID and the item's Rank, while Name is both the plate's name and
// the word UnlockText prints for the rank.
struct material {
  std::string_view Key, Name;
  int Number;  // the rank's place on the service's ladder; the catalogue does not use it
};
constexpr material kMaterials[] = {
    {"linen", "Linen", 10},
    {"light-leather", "Light Leather", 25},
    {"copper", "Copper", 50},
    {"wool", "Wool", 80},
    {"medium-leather", "Medium Leather", 120},
    {"bronze", "Bronze", 170},
    {"silk", "Silk", 230},
    {"heavy-leather", "Heavy Leather", 300},
    {"iron", "Iron", 390},
    {"steel", "Steel", 500},
    {"mageweave", "Mageweave", 640},
    {"thick-leather", "Thick Leather", 800},
    {"mithril", "Mithril", 1000},
    {"truesilver", "Truesilver", 1250},
    {"runecloth", "Runecloth", 1550},
    {"rugged-leather", "Rugged Leather", 1900},
    {"thorium", "Thorium", 2350},
    {"dark-iron", "Dark Iron", 2900},
    {"mooncloth", "Mooncloth", 3600},
    {"devilsaur", "Devilsaur Leather", 4500},
    {"black-dragonscale", "Black Dragonscale", 5600},
    {"arcanite", "Arcanite", 7000},
    {"elementium", "Elementium", 9000},
};

// The names of one core family's items. Family must equal an ID in kStaticFamilies, or UnlockText
// shows the raw key instead of the family's name. An empty AllianceBackground means one background
// for both factions, and an empty LegendPlate or LegendBorder means that item is not made.
struct cardSet {
  std::string_view Family, Plate, Border, Emblem, Background, AllianceBackground, Legend,
      LegendPlate, LegendBorder;
};
constexpr cardSet kCardSets[] = {
    {"killer", "Rusted Iron", "Rusted Iron", "Skull and Swords", "Top Killer", "Top Killer",
     "Black Dragon", "Blood Running", "Blood Iron"},
    {"honor", "War Banner", "Riveted Steel", "Medal of Honour", "Horde Charge", "Alliance Gates",
     "Titan Ruins", "Titan-forged", "Titan-forged"},
    {"headhunter", "Leather Strap", "Stitched Leather", "Wolf", "Duskwood Hunt", "", "The Bounty",
     "Gold Skulls", "Gold"},
    {"patron", "Holy", "Holy", "Coin Purse", "Undercity", "Ironforge", "The Vault", "", ""},
    {"defender", "Riveted Steel", "Carved Stone", "Tower Shield", "Defender", "Defender",
     "Shield of Light", "", ""},
    {"underdog", "Bone-lashed", "Bone", "Giant's Crown", "Crossroads", "", "Giant Slayer", "", ""},
    {"streak", "Frost", "Frost", "Arrow Ward", "Moonglade", "", "Untouched", "Shadow", "Shadow"},
    {"multi", "Venom", "Venom", "Ring of Skulls", "Redridge Brawl", "", "Blackrock", "Warlord", ""},
    {"witness", "Carved Stone", "Arcane", "Watchful Eye", "Graveyard", "", "Frozen Citadel", "Lich",
     ""},
    {"battles", "Fel", "Fel", "War Banners", "Arathi", "", "Clash of Armies", "Dragon Scale",
     "Dragon Scale"},
    {"champion", "Arcane", "Burning", "Trophy", "Tarren Mill", "Southshore", "The Podium",
     "Burning", ""},
    {"challenger", "Silver Filigree", "Rope", "Hourglass", "Wetlands", "", "Fel Storm", "Void",
     "Void"},
};

// Key links an achievement to its emblem, to its background if it has one, and to its cosmetic, so
// a changed key changes all those IDs.
struct achievement {
  std::string_view Key, Name, Description;
};
constexpr achievement kAchievements[] = {
    {"headhunter", "Headhunter", "Claim a bounty on a wanted player."},
    {"patron", "Patron", "Put a bounty on a player's head."},
    {"untouchable", "Untouchable", "Make 10 kills in a row without dying."},
    {"outlaw-catcher", "Outlaw Catcher", "Bring down a player with a bounty of the top tier."},
    {"witness", "Witness", "See a hundred players fall in world PvP."},
    {"hot-zone-regular", "Hot Zone Regular", "Fight in the week's hot zone on five days."},
    {"bodyguard", "Bodyguard", "Kill a player who was attacking a lower-level one."},
    {"founding-hunter", "Founding Hunter", "Played Ostrel in the WoW Razariz beta."},
};

// Achievement must match a Key in kAchievements, since UnlockText finds the name through it. Equal
// names in both background columns still give a Horde and Alliance pair; an empty last column is
// what gives a single item.
struct achievementBackground {
  std::string_view Achievement, Background, AllianceBackground;
};
constexpr achievementBackground kAchievementBackgrounds[] = {
    {"founding-hunter", "Founding Hunters", ""},
    {"hot-zone-regular", "Stranglethorn Ambush", "Stranglethorn Ambush"},
    {"bodyguard", "Alterac Pass", ""},
    {"untouchable", "Winterspring", ""},
    {"witness", "Ashenvale Raid", ""},
    {"outlaw-catcher", "Silithus", ""},
};

// Each board yields three medal emblems and one cosmetic, all with IDs made from Key.
struct board {
  std::string_view Key, Name, Description, Unit;
};
constexpr board kBoards[] = {
    {"top-killer", "Top Killer", "The most kills of the week.", "kills"},
    {"defender", "Defender", "The most kills of the week in defence of one's own faction.",
     "kills"},
    {"weekly-challenger", "Weekly Challenger", "The most challenge points of the week.", "points"},
    {"bounty-hunter", "Bounty Hunter", "The most bounties claimed in the week.", "bounties"},
};

constexpr std::string_view kPlaystyles[] = {"Bully", "Underdog", "Lone Wolf", "Duo",
                                            "Gang",  "Serial",   "Camper",    "Field Medic"};

// The zone names feed the family IDs, names and texts, so a respelled zone becomes a different
// family with different item IDs.
constexpr std::string_view kFamilyZones[] = {
    "Hillsbrad Foothills",
    "Stranglethorn Vale",
    "Ashenvale",
    "The Barrens",
    "Duskwood",
    "Redridge Mountains",
    "Westfall",
    "Elwynn Forest",
    "Stonetalon Mountains",
    "Arathi Highlands",
    "Wetlands",
    "Thousand Needles",
    "Moonglade",
    "Loch Modan",
    "Tanaris",
    "Swamp of Sorrows",
    "Silverpine Forest",
    "Alterac Mountains",
    "Badlands",
    "Desolace",
    "Dustwallow Marsh",
    "Feralas",
    "Searing Gorge",
    "Blasted Lands",
    "Felwood",
    "Un'Goro Crater",
    "Azshara",
    "Burning Steppes",
    "Winterspring",
    "Western Plaguelands",
    "Eastern Plaguelands",
    "Silithus",
};

// Each row is a token, lowercased into the family ID, and a display name. The family text adds an
// "s" to the name, so it has to be one that takes a plain plural.
constexpr std::array<std::string_view, 2> kFamilyClasses[] = {
    {"WARRIOR", "Warrior"}, {"PALADIN", "Paladin"}, {"HUNTER", "Hunter"},
    {"ROGUE", "Rogue"},     {"PRIEST", "Priest"},   {"SHAMAN", "Shaman"},
    {"MAGE", "Mage"},       {"WARLOCK", "Warlock"}, {"DRUID", "Druid"},
};

// Rows are filled by position, so the field order matters. Tiers holds five rising thresholds,
// with tier 1 at index 0: for "killer", tier 3 is 500.
struct staticFamily {
  std::string_view ID, Name, Text, Unit;
  std::array<int64_t, 5> Tiers;
  bool Max, External;
};
constexpr staticFamily kStaticFamilies[] = {
    {"killer",
     "Killer",
     "World PvP kills that count toward challenges (no ganks, no camping).",
     "kills",
     {10, 100, 500, 2000, 10000},
     false,
     false},
    {"honor",
     "Honor",
     "Your lifetime honorable kills, as the game counts them.",
     "honorable kills",
     {500, 2500, 10000, 25000, 100000},
     true,
     true},
    {"headhunter",
     "Headhunter",
     "Bounties you claimed by killing a wanted player.",
     "bounties",
     {1, 5, 25, 100, 250},
     false,
     false},
    {"patron",
     "Patron",
     "Bounties you placed that another player claimed.",
     "bounties",
     {1, 5, 25, 100, 250},
     false,
     false},
    {"defender",
     "Defender",
     "Kills of players attacking your faction's towns and travellers.",
     "kills",
     {5, 25, 100, 500, 2000},
     false,
     false},
    {"underdog",
     "Underdog",
     "Kills of players above your level or outnumbering you.",
     "kills",
     {5, 25, 100, 500, 1500},
     false,
     false},
    {"streak",
     "Untouchable",
     "Your longest run of kills without dying in between.",
     "kills in a row",
     {5, 10, 20, 35, 50},
     true,
     false},
    {"multi",
     "Massacre",
     "Your longest chain of kills, each within 30 seconds of the last: a double, triple, quad, "
     "quint, then six or more.",
     "kills in a chain",
     {2, 3, 4, 5, 6},
     true,
     false},
    {"witness",
     "Witness",
     "Deaths you saw happen nearby in world PvP.",
     "deaths",
     {50, 500, 2500, 10000, 50000},
     false,
     false},
    {"battles",
     "Battle-hardened",
     "World PvP battles you took part in.",
     "battles",
     {5, 25, 100, 300, 750},
     false,
     false},
    {"champion",
     "Champion",
     "Medals you won on the weekly boards.",
     "medals",
     {1, 5, 15, 40, 100},
     false,
     true},
    {"challenger",
     "Challenger",
     "Weekly challenges you completed.",
     "weekly challenges",
     {5, 25, 100, 300, 750},
     false,
     true},
};

// Full item IDs as buildCatalogue composes them, such as "mat-" plus a rank key or a family plus
// "-plate". They are matched exactly, so an entry must change along with the ID it names.
constexpr std::string_view kDarkNamePlates[] = {"mat-mithril",   "killer-plate",
                                                "patron-plate",  "underdog-plate",
                                                "witness-plate", "challenger-plate"};

// Ordered by metal number less one: 1 is gold, 2 silver, 3 bronze. The medal IDs, the unlock texts
// and metalNames() all rely on this order.
constexpr std::array<std::string_view, 3> kMetalNames = {"gold", "silver", "bronze"};

// Changes a to z and leaves other bytes alone, so the result does not depend on the locale and
// UTF-8 text is not damaged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Raises the first letter if it is a to z and keeps the rest, so "bronze" gives "Bronze". The
// check for empty comes before out[0] is read.
std::string capitalised(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Fills in what items share. The caller must still set the field that says how the item is
// unlocked, or UnlockText returns an empty string.
CardItem item(std::string id, std::string_view part, std::string_view name) {
  CardItem c;
  c.ID = std::move(id);
  c.Part = std::string(part);
  c.Name = std::string(name);
  return c;
}

// One background, or a Horde/Alliance pair of them when the Alliance has its own.
void addBackgrounds(std::vector<CardItem>& out, const std::string& id, std::string_view horde,
                    std::string_view alliance, const CardItem& proto) {
  // The prototype brings the part, the tier and the unlock key; ID and name are set here for
  // either form.
  if (alliance.empty()) {
    CardItem c = proto;
    c.ID = id;
    c.Name = std::string(horde);
    out.push_back(std::move(c));
    return;
  }
  // "honor-bg" becomes "honor-bg-horde", named "Horde Charge (Horde)", and "honor-bg-alliance",
  // named "Alliance Gates (Alliance)". Neither item keeps the bare ID.
  CardItem h = proto, a = proto;
  h.ID = id + "-horde";
  h.Name = std::string(horde) + " (Horde)";
  h.Faction = "horde";
  a.ID = id + "-alliance";
  a.Name = std::string(alliance) + " (Alliance)";
  a.Faction = "alliance";
  // Each half points at the other by ID. Both links must be set before the moves below, which
  // leave h and a with unspecified strings.
  h.Pair = a.ID;
  a.Pair = h.ID;
  out.push_back(std::move(h));
  out.push_back(std::move(a));
}

// Returns the text unchanged when it does not end in the suffix, which lets calls be chained for
// names that carry one of several endings.
std::string withoutSuffix(const std::string& s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

// Builds the items group by group, and that order is the order of the catalogue. IDs are not
// checked for duplicates; the prefixes and suffixes given to each group keep them apart.
std::vector<CardItem> buildCatalogue() {
  std::vector<CardItem> out;
  // 1. What every player starts with.
  for (auto [id, part, name] :
       {std::array<std::string_view, 3>{"starter-plate", "plate", "Rough Wood"},
        {"starter-border", "border", "Rough Wood"},
        {"starter-bg", "background", "Bounty Board"}}) {
    CardItem c = item(std::string(id), part, name);
    c.Starter = true;
    out.push_back(std::move(c));
  }
  // 2. The rank plates, and the top rank's border.
  for (const material& m : kMaterials) {
    CardItem c = item("mat-" + std::string(m.Key), "plate", m.Name);
    c.Rank = std::string(m.Key);
    out.push_back(std::move(c));
  }
  {
    // The border shares its rank key and name with the last plate, so both give the same unlock
    // text. The "-border" ending keeps its ID distinct from "mat-elementium".
    CardItem c = item("mat-elementium-border", "border", "Elementium");
    c.Rank = "elementium";
    out.push_back(std::move(c));
  }
  // 3. The card sets of the progress families, tier by tier.
  for (const cardSet& s : kCardSets) {
    // The family key doubles as the ID prefix. With all columns filled, as for "killer", a set
    // gives eight items; "patron" gives six, having a background pair but no legend plate or
    // border.
    const std::string id(s.Family);
    CardItem proto;
    proto.Family = id;
    auto add = [&](std::string suffix, std::string_view part, std::string_view name, int tier,
                   bool legend = false) {
      CardItem c = proto;
      c.ID = id + suffix;
      c.Part = std::string(part);
      c.Name = std::string(name);
      c.Tier = tier;
      c.Legend = legend;
      out.push_back(std::move(c));
    };
    add("-plate", "plate", s.Plate, 1);
    add("-border", "border", s.Border, 2);
    add("-emblem", "emblem", s.Emblem, 3);
    // Built by hand rather than through add, because tier 4 may turn into two items and
    // addBackgrounds decides that.
    CardItem bg = proto;
    bg.Part = "background";
    bg.Tier = 4;
    addBackgrounds(out, id + "-bg", s.Background, s.AllianceBackground, bg);
    // Tier 5 can unlock up to three items, but the background alone is flagged as Legend.
    add("-legend", "background", s.Legend, 5, true);
    if (!s.LegendPlate.empty()) add("-legend-plate", "plate", s.LegendPlate, 5);
    if (!s.LegendBorder.empty()) add("-legend-border", "border", s.LegendBorder, 5);
  }
  // 4. Achievement backgrounds.
  for (const achievementBackground& b : kAchievementBackgrounds) {
    CardItem proto;
    proto.Part = "background";
    proto.Achievement = std::string(b.Achievement);
    // The "ach-" prefix is needed because some achievements share a key with a family: without it,
    // "witness" would produce "witness-bg" twice.
    addBackgrounds(out, "ach-" + std::string(b.Achievement) + "-bg", b.Background,
                   b.AllianceBackground, proto);
  }
  // 5. Achievement emblems.
  for (const achievement& a : kAchievements) {
    CardItem c = item("ach-" + std::string(a.Key) + "-emblem", "emblem", a.Name);
    c.Achievement = std::string(a.Key);
    out.push_back(std::move(c));
  }
  // 6. Medals of the weekly boards, bronze to gold.
  for (const board& b : kBoards) {
    // Counting down puts bronze first, since a lower number is a better metal.
    for (int metal : {3, 2, 1}) {
      const std::string_view metalName = kMetalNames[static_cast<size_t>(metal - 1)];
      // For the "top-killer" board and metal 3 this gives the ID "medal-top-killer-bronze-emblem"
      // and the name "Top Killer Bronze".
      CardItem c = item(fmt::format("medal-{}-{}-emblem", b.Key, metalName), "emblem",
                        fmt::format("{} {}", b.Name, capitalised(metalName)));
      c.Medal = std::string(b.Key);
      c.Metal = metal;
      out.push_back(std::move(c));
    }
  }
  // 7. Playstyle emblems.
  std::vector<std::string_view> styles(std::begin(kPlaystyles), std::end(kPlaystyles));
  // An extra style that is not in kPlaystyles. Playstyle keeps this exact spelling, while the name
  // shown is "All Three" and the ID is "style-all-three-emblem".
  styles.push_back("All three");
  for (std::string_view s : styles) {
    CardItem c =
        item("style-" + PlaystyleSlug(s) + "-emblem", "emblem", s == "All three" ? "All Three" : s);
    c.Playstyle = std::string(s);
    out.push_back(std::move(c));
  }
  // 8. Five items for every zone and class family.
  for (const Family& f : Families()) {
    // Core families already got their items from kCardSets in step 3; going on here would repeat
    // IDs such as "killer-plate".
    if (f.Group == "core") continue;
    // Turns "Duskwood mastery" into "Duskwood" and "Warrior slayer" into "Warrior". A family name
    // ends in one of the two at most, so the other call changes nothing.
    const std::string name = withoutSuffix(withoutSuffix(f.Name, " mastery"), " slayer");
    const std::array<std::pair<std::string_view, std::string_view>, 5> parts = {{
        {"-plate", "plate"},
        {"-border", "border"},
        {"-emblem", "emblem"},
        {"-bg", "background"},
        {"-legend", "background"},
    }};
    for (size_t i = 0; i < parts.size(); i++) {
      CardItem c = item(f.ID + std::string(parts[i].first), parts[i].second, name);
      c.Family = f.ID;
      // The order of parts sets the tier: index 0, the plate, is tier 1, and index 4, the legend
      // background, is tier 5.
      c.Tier = static_cast<int>(i) + 1;
      // Tiers 4 and 5 are both backgrounds, so the last one gets a longer name to tell them apart.
      if (i == 4) {
        c.Name = name + " Legend";
        c.Legend = true;
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace

// Lowercases the zone, turns spaces into hyphens and drops apostrophes: "Un'Goro Crater" gives
// "zone-ungoro-crater". Families() takes its zone IDs from here, so a change of rule renames those
// families and their items.
std::string zoneFamilyID(std::string_view zone) {
  std::string out = "zone-";
  for (char c : base::ToLowerASCII(zone)) {
    if (c == ' ')
      out += '-';
    else if (c != '\'')
      out += c;
  }
  return out;
}

// "Lone Wolf" gives "lone-wolf". Unlike zoneFamilyID, it adds no prefix and keeps apostrophes.
std::string PlaystyleSlug(std::string_view name) {
  std::string out = base::ToLowerASCII(name);
  for (char& c : out)
    if (c == ' ') c = '-';
  return out;
}

// The set is allocated once and not freed, so it stays valid even for code that runs while the
// program shuts down. C++ makes the first call's initialisation thread-safe.
const std::set<std::string>& darkNamePlates() {
  static const auto* s =
      new std::set<std::string>(std::begin(kDarkNamePlates), std::end(kDarkNamePlates));
  return *s;
}

// Keys are the metal numbers from 1 to 3, one above the index in kMetalNames.
const std::map<int, std::string>& metalNames() {
  static const auto* m = new std::map<int, std::string>{{1, std::string(kMetalNames[0])},
                                                        {2, std::string(kMetalNames[1])},
                                                        {3, std::string(kMetalNames[2])}};
  return *m;
}

// Lists the core families first, then zones, then classes. The lambda runs once, on the first
// call; the references handed out stay good because the vector is const afterwards and is not
// freed.
const std::vector<Family>& Families() {
  static const auto* v = [] {
    auto* out = new std::vector<Family>;
    for (const staticFamily& s : kStaticFamilies)
      out->push_back(Family{std::string(s.ID), std::string(s.Name), std::string(s.Text),
                            std::string(s.Unit), "", s.Tiers, s.Max, s.External});
    // All zones share one set of thresholds, and class families differ from them at the first tier
    // alone, 10 instead of 25.
    for (std::string_view z : kFamilyZones)
      out->push_back(Family{zoneFamilyID(z),
                            std::string(z) + " mastery",
                            "World PvP kills in " + std::string(z) + ".",
                            "kills",
                            "zone",
                            {25, 100, 500, 2000, 5000},
                            false,
                            false});
    // The "WARRIOR" row gives the ID "class-warrior", the name "Warrior slayer" and the text
    // "World PvP kills of Warriors." The endings " slayer" and " mastery" must match those
    // buildCatalogue strips off.
    for (const auto& [token, name] : kFamilyClasses)
      out->push_back(Family{"class-" + base::ToLowerASCII(token),
                            std::string(name) + " slayer",
                            "World PvP kills of " + std::string(name) + "s.",
                            "kills",
                            "class",
                            {10, 100, 500, 2000, 5000},
                            false,
                            false});
    // Static rows were added with an empty group, so they are the ones this marks. buildCatalogue
    // tests for "core" to skip them.
    for (Family& f : *out)
      if (f.Group.empty()) f.Group = "core";
    return out;
  }();
  return *v;
}

// One entry for each achievement, under its bare key, and then one for each board. The title is
// uppercased, while the text that says how to earn it keeps the normal spelling.
const std::vector<CosmeticDef>& Cosmetics() {
  static const auto* v = [] {
    auto* out = new std::vector<CosmeticDef>;
    for (const achievement& a : kAchievements)
      out->push_back(CosmeticDef{std::string(a.Key), upper(a.Name),
                                 "The " + std::string(a.Name) + " achievement"});
    // The "board-" prefix separates board IDs from achievement keys: "top-killer" gives
    // "board-top-killer" with the title "TOP KILLER".
    for (const board& b : kBoards)
      out->push_back(CosmeticDef{"board-" + std::string(b.Key), upper(b.Name),
                                 "A gold medal on " + std::string(b.Name)});
    return out;
  }();
  return *v;
}

// The first call also triggers Families() through buildCatalogue. Families() must not call back
// into this function, as re-entering a static while it is being initialised is undefined
// behaviour.
const std::vector<CardItem>& CardCatalogue() {
  static const auto* v = new std::vector<CardItem>(buildCatalogue());
  return *v;
}

// Looks up the full ID, so a family's "-legend-plate" does not inherit the answer given for its
// "-plate".
bool CardItem::DarkName() const { return darkNamePlates().contains(ID); }

// Tests the unlock fields in a fixed order and words the first that applies. Catalogue items are
// made with one kind of source each, so the order would matter just for an item that had several.
std::string CardItem::UnlockText() const {
  if (Starter) return "Yours from the start.";
  // Prints the item's name, not the rank key, which works because rank items are named after their
  // rank: "mat-mithril" reads "Reach the Mithril rank."
  if (!Rank.empty()) return fmt::format("Reach the {} rank.", Name);
  if (!Family.empty()) {
    // Starts as the key, which remains as the fallback if no family has that ID. For
    // "zone-duskwood-bg" the lookup gives "Reach tier 4 of Duskwood mastery."
    std::string family = Family;
    for (const stats::Family& f : Families())
      if (f.ID == Family) family = f.Name;
    return fmt::format("Reach tier {} of {}.", Tier, family);
  }
  if (!Achievement.empty()) {
    for (const achievement& a : kAchievements)
      if (a.Key == Achievement) return fmt::format("The {} achievement.", a.Name);
  }
  if (!Medal.empty()) {
    // The range check on Metal guards the array index: a 0 would wrap to a huge size_t. A bad
    // metal or an unknown board falls through to the tests below.
    for (const board& b : kBoards)
      if (b.Key == Medal && Metal >= 1 && Metal <= 3)
        return fmt::format("A {} medal on {}.", kMetalNames[static_cast<size_t>(Metal - 1)],
                           b.Name);
  }
  if (!Playstyle.empty()) return fmt::format("Play the {} way.", Name);
  // Reached when no source is set, or when an achievement or medal key matched nothing in its
  // table.
  return "";
}

}  // namespace ostrel::stats
