// The talent trees of the nine classes, as data. Within a class tree the nodes are listed in
// ascending node ID, the order in which the game's loadout export string carries them.
//
// Each node: ID, tree (0, 1, 2), Y and X on the talent canvas, then its entries: spell ID, name,
// maximum ranks, Active (an ability the player uses), cooldown in milliseconds.
// Canvas places follow the game's grid: Y = 2130 + 600 x (row - 1), X = tree base (1020, 5020,
// 9080) + 600 x (column - 1); a few nodes are stored off that grid.
//
// Spell IDs: these are the client's: Riptide 408521, Nature's
// Swiftness 16188 (shaman) and 17116 (druid), Cold Snap 12472, Shadowform 15473, Lightning
// Reflexes 19168 (hunter) and Insect Swarm 5570. The others are stand-ins from 1300000 up, one
// per class and talent name, until the client's own are filled in; nothing reads a talent's
// spell ID today.
#include "internal/talents/trees.h"

namespace ostrel::talents {
namespace {

// SHAMAN, class tree 1082.
constexpr entry e104724[] = {{408521, "Riptide", 1, true, 6000}};
// Each talent has its own named array because a node keeps only a span, which doesn't own what it
// points at. Constexpr arrays at namespace scope live for the whole run, so those spans stay
// valid. The array's name repeats the node ID, but the link is made solely by the row in
// nodes1082; a row that names the wrong array would still compile.
constexpr entry e104725[] = {{1300000, "Purification", 5, false, 0}};
// Shares its name with a druid talent, which has spell 17116, so a lookup by name yields two nodes
// and the spell ID tells them apart. 180000 milliseconds is the 180 seconds that the tests expect
// from Named.
constexpr entry e104726[] = {{16188, "Nature's Swiftness", 1, true, 180000}};
// With three ranks, a partial purchase can be written as 1 or 2. Rank 3 is written as a full
// purchase without the rank field, since Decode refuses a partial rank equal to the maximum.
constexpr entry e104727[] = {{1300001, "Healing Way", 3, false, 0}};
constexpr entry e104728[] = {{1300002, "Mana Tide Totem", 1, true, 300000}};
constexpr entry e104729[] = {{1300003, "Totemic Focus", 5, false, 0}};
constexpr entry e104730[] = {{1300004, "Restorative Totems", 5, false, 0}};
constexpr entry e104731[] = {{1300005, "Ancestral Healing", 3, false, 0}};
// An active talent may have no cooldown, and 0 is how that is stored. A passive talent has no such
// freedom: it must keep 0 to pass the table test.
constexpr entry e104732[] = {{1300006, "Water Shield", 1, true, 0}};
constexpr entry e104733[] = {{1300007, "Healing Focus", 3, false, 0}};
constexpr entry e104734[] = {{1300008, "Mindfulness", 3, false, 0}};
constexpr entry e104735[] = {{1300009, "Tidal Focus", 5, false, 0}};
constexpr entry e104736[] = {{1300010, "Natural Grace", 3, false, 0}};
// Two ranks leave a single partial value, 1. On the canvas this is the fourth column of
// Restoration: 9080 + 3 x 600 = 10880.
constexpr entry e104737[] = {{1300011, "Improved Reincarnation", 2, false, 0}};
constexpr entry e104738[] = {{1300012, "Tidal Mastery", 5, false, 0}};
constexpr entry e104739[] = {{1300013, "Improved Healing Wave", 5, false, 0}};
// The shaman nodes change from tree 2 to tree 1 here, and to tree 0 at 104758. Ascending node ID
// therefore runs against tree order in this class, so code that wants talents tree by tree has to
// sort on the Tree field.
constexpr entry e104740[] = {{1300014, "Rage of the Farseer", 1, true, 180000}};
constexpr entry e104741[] = {{1300015, "Maelstrom Weapon", 5, false, 0}};
constexpr entry e104742[] = {{1300016, "Improved Stormstrike", 2, false, 0}};
constexpr entry e104743[] = {{1300017, "Stormstrike", 1, true, 8000}};
constexpr entry e104744[] = {{1300018, "Mental Quickness", 2, false, 0}};
// One rank doesn't make a talent active. The rule goes one way only: Active requires a maximum of
// 1, while a passive talent such as this may have 1 as well. Granted or bought in full, it gets
// rank 1 either way, but only the purchase adds a point.
constexpr entry e104745[] = {{1300019, "Spirit Weapons", 1, false, 0}};
// The paladin tree has a talent of this name with its own spell ID, 1300166. Spell IDs go by class
// and name together, so a change to one entry must not be copied to the other merely because the
// names match.
constexpr entry e104746[] = {{1300020, "Toughness", 5, false, 0}};
constexpr entry e104747[] = {{1300021, "Flurry", 5, false, 0}};
// Three ranks here, five for the paladin and warrior talents of the same name. Rank limits belong
// to the entry and can't be looked up by name alone.
constexpr entry e104748[] = {{1300022, "Anticipation", 3, false, 0}};
constexpr entry e104749[] = {{1300023, "Shamanistic Focus", 1, false, 0}};
constexpr entry e104750[] = {{1300024, "Elemental Weapons", 3, false, 0}};
constexpr entry e104751[] = {{1300025, "Improved Lightning Shield", 3, false, 0}};
constexpr entry e104752[] = {{1300026, "Improved Ghost Wolf", 2, false, 0}};
constexpr entry e104753[] = {{1300027, "Thundering Strikes", 5, false, 0}};
constexpr entry e104754[] = {{1300028, "Guardian Totems", 2, false, 0}};
constexpr entry e104755[] = {{1300029, "Mental Dexterity", 3, false, 0}};
constexpr entry e104756[] = {{1300030, "Ancestral Knowledge", 5, false, 0}};
constexpr entry e104757[] = {{1300031, "Earth's Grasp", 2, false, 0}};
// Elemental Combat starts here with its bottom row, Y 5730 being row 7. This is the only active
// talent among the tree's 16 nodes.
constexpr entry e104758[] = {{1300032, "Lava Burst", 1, true, 10000}};
constexpr entry e104759[] = {{1300033, "Lightning Overload", 3, false, 0}};
constexpr entry e104760[] = {{1300034, "Earthbound", 1, false, 0}};
constexpr entry e104761[] = {{1300035, "Elemental Reach", 2, false, 0}};
constexpr entry e104762[] = {{1300036, "Call of Thunder", 1, false, 0}};
constexpr entry e104763[] = {{1300037, "Eye of the Storm", 3, false, 0}};
constexpr entry e104764[] = {{1300038, "Improved Fire Nova", 2, false, 0}};
constexpr entry e104765[] = {{1300039, "Elemental Alacrity", 3, false, 0}};
// Five is the highest maximum in the tables. The table test admits 1, 2, 3 and 5, so a talent with
// four ranks would fail it even though checkTables accepts 1 to 63.
constexpr entry e104766[] = {{1300040, "Elemental Fury", 5, false, 0}};
constexpr entry e104767[] = {{1300041, "Reverberation", 5, false, 0}};
constexpr entry e104768[] = {{1300042, "Elemental Focus", 1, false, 0}};
constexpr entry e104769[] = {{1300043, "Elemental Devastation", 3, false, 0}};
constexpr entry e104770[] = {{1300044, "Call of Flame", 3, false, 0}};
constexpr entry e104771[] = {{1300045, "Elemental Warding", 3, false, 0}};
constexpr entry e104772[] = {{1300046, "Concussion", 5, false, 0}};
// Last of the fifty shaman nodes, so its bits close the export string. One of the decode tests
// gives it choice index 1 and expects a refusal, as a node with a single entry offers no choice.
constexpr entry e104773[] = {{1300047, "Convection", 5, false, 0}};
// The position of a row decides which bits belong to it: after the 152 header bits come 50 records
// in this order. Adding, removing or moving a row shifts the records after it, so existing strings
// would decode differently or fail. To read a place back, take 104725 at 5130, 10280: (5130 -
// 2130) / 600 + 1 is row 6, and (10280 - 9080) / 600 + 1 is column 3.
constexpr node nodes1082[] = {
    {104724, 2, 5730, 9680, e104724},  {104725, 2, 5130, 10280, e104725},
    {104726, 2, 4530, 10280, e104726}, {104727, 2, 4530, 9680, e104727},
    {104728, 2, 3930, 10280, e104728}, {104729, 2, 2130, 10280, e104729},
    {104730, 2, 3930, 9680, e104730},  {104731, 2, 3330, 9080, e104731},
    {104732, 2, 3330, 10280, e104732}, {104733, 2, 3330, 9680, e104733},
    {104734, 2, 2730, 9080, e104734},  {104735, 2, 2730, 10280, e104735},
    {104736, 2, 2730, 9680, e104736},  {104737, 2, 2730, 10880, e104737},
    {104738, 2, 3930, 9080, e104738},  {104739, 2, 2130, 9680, e104739},
    {104740, 1, 5730, 5620, e104740},  {104741, 1, 5130, 6220, e104741},
    {104742, 1, 4530, 6220, e104742},  {104743, 1, 3930, 6220, e104743},
    {104744, 1, 4530, 5620, e104744},  {104745, 1, 4530, 5020, e104745},
    {104746, 1, 3930, 5020, e104746},  {104747, 1, 3930, 5620, e104747},
    {104748, 1, 3330, 6820, e104748},  {104749, 1, 3330, 6220, e104749},
    {104750, 1, 3330, 5020, e104750},  {104751, 1, 2730, 6820, e104751},
    {104752, 1, 2730, 6220, e104752},  {104753, 1, 2130, 5620, e104753},
    {104754, 1, 2730, 5020, e104754},  {104755, 1, 2730, 5620, e104755},
    {104756, 1, 2130, 6220, e104756},  {104757, 1, 2130, 5020, e104757},
    {104758, 0, 5730, 1620, e104758},  {104759, 0, 4530, 1620, e104759},
    {104760, 0, 4530, 2820, e104760},  {104761, 0, 4530, 1020, e104761},
    {104762, 0, 3930, 2220, e104762},  {104763, 0, 3930, 1620, e104763},
    {104764, 0, 3930, 1020, e104764},  {104765, 0, 3330, 2220, e104765},
    {104766, 0, 5130, 2220, e104766},  {104767, 0, 2730, 1620, e104767},
    {104768, 0, 3330, 1620, e104768},  {104769, 0, 2730, 2820, e104769},
    {104770, 0, 2730, 2220, e104770},  {104771, 0, 2730, 1020, e104771},
    {104772, 0, 2130, 2220, e104772},  {104773, 0, 2130, 1620, e104773},
};

// DRUID, class tree 1089.
constexpr entry e104909[] = {{1300048, "Improved Tranquility", 2, false, 0}};
// Spell IDs carry on from the shaman list: 1300048 for the first druid talent, 1300049 here. The
// two druid talents with IDs outside that run, 17116 and 5570, do not use up a number, so it ends
// at 1300097 after 50 talents.
constexpr entry e104910[] = {{1300049, "Wild Growth", 1, true, 6000}};
constexpr entry e104911[] = {{1300050, "Living Spirit", 3, false, 0}};
constexpr entry e104912[] = {{1300051, "Swiftmend", 1, true, 15000}};
constexpr entry e104913[] = {{1300052, "Improved Regrowth", 5, false, 0}};
constexpr entry e104914[] = {{1300053, "Improved Rejuvenation", 3, false, 0}};
constexpr entry e104915[] = {{1300054, "Tranquil Spirit", 5, false, 0}};
constexpr entry e104916[] = {{1300055, "Gift of Nature", 5, false, 0}};
constexpr entry e104917[] = {{1300056, "Reflection", 3, false, 0}};
constexpr entry e104918[] = {{1300057, "Gift of the Earthmother", 1, false, 0}};
constexpr entry e104919[] = {{1300058, "Natural Shapeshifter", 3, false, 0}};
// Subtlety is also the name of the rogue's third tree. Talent names sit in entry and tree names in
// tree, two separate fields, so the two uses don't meet.
constexpr entry e104920[] = {{1300059, "Subtlety", 3, false, 0}};
// Same name, rank limit and cooldown as the shaman talent; spell ID and node differ. Both stand in
// row 5 of their class's Restoration tree, in column 1 here (X 9080) and column 3 for the shaman
// (X 10280).
constexpr entry e104921[] = {{17116, "Nature's Swiftness", 1, true, 180000}};
constexpr entry e104922[] = {{1300060, "Naturalist", 5, false, 0}};
constexpr entry e104923[] = {{1300061, "Improved Wrath", 5, false, 0}};
constexpr entry e104924[] = {{1300062, "Genesis", 5, false, 0}};
constexpr entry e104925[] = {{1300063, "Moonglow", 3, false, 0}};
constexpr entry e104926[] = {{1300064, "Improved Entangling Roots", 3, false, 0}};
constexpr entry e104927[] = {{1300065, "Nature's Majesty", 2, false, 0}};
constexpr entry e104928[] = {{1300066, "Nature's Splendor", 1, false, 0}};
constexpr entry e104929[] = {{1300067, "Nature's Reach", 2, false, 0}};
// 5570 is the lowest spell ID in the tables and the lower bound the table test sets, so a talent
// with a smaller ID would need that bound moved too.
constexpr entry e104930[] = {{5570, "Insect Swarm", 1, true, 0}};
constexpr entry e104931[] = {{1300068, "Improved Moonfire", 2, false, 0}};
// Five ranks, against three for the paladin talent of this name. Code that looks talents up by
// name alone has to expect both.
constexpr entry e104932[] = {{1300069, "Vengeance", 5, false, 0}};
constexpr entry e104933[] = {{1300070, "Improved Starfire", 5, false, 0}};
constexpr entry e104934[] = {{1300071, "Nature's Grace", 1, false, 0}};
constexpr entry e104935[] = {{1300072, "Eclipse", 3, false, 0}};
constexpr entry e104936[] = {{1300073, "Moonfury", 5, false, 0}};
// Bottom row of Balance: 2130 + 6 x 600 = 5730. With a cooldown of 0 it counts towards the 84
// active talents but not towards the 62 that have a cooldown.
constexpr entry e104937[] = {{1300074, "Moonkin Form", 1, true, 0}};
// The hunter has a five-rank talent of the same name under spell 1300105; the pair counts once
// among the fourteen repeated names. Feral Combat begins with this node and runs on to 104956.
constexpr entry e104938[] = {{1300075, "Ferocity", 5, false, 0}};
constexpr entry e104939[] = {{1300076, "Heart of the Wild", 5, false, 0}};
constexpr entry e104940[] = {{1300077, "Feral Instinct", 3, false, 0}};
constexpr entry e104941[] = {{1300078, "Brutal Impact", 2, false, 0}};
constexpr entry e104942[] = {{1300079, "Thick Hide", 3, false, 0}};
constexpr entry e104943[] = {{1300080, "Feral Swiftness", 2, false, 0}};
constexpr entry e104944[] = {{1300081, "Feral Charge", 1, true, 15000}};
constexpr entry e104945[] = {{1300082, "Shredding Attacks", 3, false, 0}};
constexpr entry e104946[] = {{1300083, "Sharpened Claws", 2, false, 0}};
constexpr entry e104947[] = {{1300084, "Blood Frenzy", 2, false, 0}};
constexpr entry e104948[] = {{1300085, "Savage Fury", 2, false, 0}};
constexpr entry e104949[] = {{1300086, "Primal Bite", 1, true, 6000}};
constexpr entry e104950[] = {{1300087, "Natural Instinct", 2, false, 0}};
// Row 4, column 1 of Feral Combat. Improved Shifting Power stands right below it on the canvas, at
// 4530, 5020, but comes last in the table because its node ID is 113563.
constexpr entry e104951[] = {{1300088, "Shifting Power", 1, true, 16000}};
constexpr entry e104952[] = {{1300089, "Predatory Strikes", 3, false, 0}};
constexpr entry e104953[] = {{1300090, "Rend and Tear", 5, false, 0}};
constexpr entry e104954[] = {{1300091, "Natural Reaction", 5, false, 0}};
constexpr entry e104955[] = {{1300092, "Leader of the Pack", 1, false, 0}};
constexpr entry e104956[] = {{1300093, "Berserk", 1, true, 180000}};
// Belongs to Restoration although it follows the Feral Combat block. This node and 104958 make up
// the tree's first row, in columns 2 and 3.
constexpr entry e104957[] = {{1300094, "Nature's Focus", 5, false, 0}};
constexpr entry e104958[] = {{1300095, "Furor", 5, false, 0}};
// The ID jumps from 104958 to 110844. Only the ascending order matters, since the string carries
// one record per row and nothing for the IDs in between.
constexpr entry e110844[] = {{1300096, "Overgrowth", 2, false, 0}};
// A row can't be placed next to its neighbours on the canvas: it has to go where its ID falls,
// here after 110844. checkTables refuses an ID that isn't above the one before it.
constexpr entry e113563[] = {{1300097, "Improved Shifting Power", 2, false, 0}};
// Fifty-two rows: 16 in tree 0, 20 in tree 1 and 16 in tree 2, the figures the table test asks
// for. An empty druid string is 152 + 52 = 204 bits and fills 34 characters exactly, leaving no
// spare bits. The tree changes five times down the list (2, 0, 1, 2, 0, 1), so the Tree column,
// not a block of rows, says where a talent belongs.
constexpr node nodes1089[] = {
    {104909, 2, 4530, 10880, e104909}, {104910, 2, 5730, 9680, e104910},
    {104911, 2, 4530, 9680, e104911},  {104912, 2, 3930, 10880, e104912},
    {104913, 2, 5130, 10280, e104913}, {104914, 2, 3930, 10280, e104914},
    {104915, 2, 3930, 9680, e104915},  {104916, 2, 3330, 10280, e104916},
    {104917, 2, 3330, 9680, e104917},  {104918, 2, 3330, 10880, e104918},
    {104919, 2, 2730, 10280, e104919}, {104920, 2, 2730, 9680, e104920},
    {104921, 2, 4530, 9080, e104921},  {104922, 2, 2730, 9080, e104922},
    {104923, 0, 2130, 1620, e104923},  {104924, 0, 2130, 2220, e104924},
    {104925, 0, 2730, 1020, e104925},  {104926, 0, 3330, 1020, e104926},
    {104927, 0, 2730, 2220, e104927},  {104928, 0, 3330, 2220, e104928},
    {104929, 0, 2730, 2820, e104929},  {104930, 0, 3930, 1020, e104930},
    {104931, 0, 2730, 1620, e104931},  {104932, 0, 3930, 1620, e104932},
    {104933, 0, 3930, 2220, e104933},  {104934, 0, 4530, 1620, e104934},
    {104935, 0, 4530, 2220, e104935},  {104936, 0, 5130, 1620, e104936},
    {104937, 0, 5730, 1620, e104937},  {104938, 1, 2130, 5620, e104938},
    {104939, 1, 2130, 6220, e104939},  {104940, 1, 2730, 5620, e104940},
    {104941, 1, 2730, 6220, e104941},  {104942, 1, 2730, 6820, e104942},
    {104943, 1, 2730, 5020, e104943},  {104944, 1, 3330, 6220, e104944},
    {104945, 1, 3330, 5020, e104945},  {104946, 1, 3330, 6820, e104946},
    {104947, 1, 3930, 6820, e104947},  {104948, 1, 3330, 5620, e104948},
    {104949, 1, 3930, 5620, e104949},  {104950, 1, 4530, 6820, e104950},
    {104951, 1, 3930, 5020, e104951},  {104952, 1, 3930, 6220, e104952},
    {104953, 1, 5130, 6220, e104953},  {104954, 1, 5130, 5020, e104954},
    {104955, 1, 4530, 5620, e104955},  {104956, 1, 5730, 5620, e104956},
    {104957, 2, 2130, 9680, e104957},  {104958, 2, 2130, 10280, e104958},
    {110844, 0, 4530, 1020, e110844},  {113563, 1, 4530, 5020, e113563},
};

// HUNTER, class tree 1091.
constexpr entry e104960[] = {{1300098, "Deadly Aspects", 5, false, 0}};
// Buying just this one point is enough for the loadout to be named Beast Mastery in the tests,
// because tree 0 then leads with 1 against 0 and 0.
constexpr entry e104961[] = {{1300099, "Bestial Wrath", 1, true, 120000}};
constexpr entry e104962[] = {{1300100, "Frenzy", 5, false, 0}};
constexpr entry e104963[] = {{1300101, "Bestial Discipline", 2, false, 0}};
// Its ID is above that of Bestial Wrath, yet it comes first when talents are listed by place: row
// 5 (Y 4530) against row 7 (Y 5730), both in column 2.
constexpr entry e104964[] = {{1300102, "Intimidation", 1, true, 60000}};
constexpr entry e104965[] = {{1300103, "Spirit Bond", 2, false, 0}};
constexpr entry e104966[] = {{1300104, "Summon Hawk", 1, true, 6000}};
constexpr entry e104967[] = {{1300105, "Ferocity", 5, false, 0}};
constexpr entry e104968[] = {{1300106, "Improved Mend Pet", 2, false, 0}};
constexpr entry e104969[] = {{1300107, "Unleashed Fury", 5, false, 0}};
constexpr entry e104970[] = {{1300108, "Bestial Swiftness", 1, false, 0}};
// There is no node 104971, so this row follows 104970 directly. The gap costs no bit in the
// string: the record after that of 104970 is this one.
constexpr entry e104972[] = {{1300109, "Improved Revive Pet", 2, false, 0}};
constexpr entry e104973[] = {{1300110, "Pathfinding", 2, false, 0}};
constexpr entry e104974[] = {{1300111, "Improved Aspect of the Monkey", 3, false, 0}};
constexpr entry e104975[] = {{1300112, "Focused Fire", 2, false, 0}};
constexpr entry e104976[] = {{1300113, "Endurance Training", 5, false, 0}};
// Survival (tree 2) begins here, ahead of Marksmanship (tree 1), whose first node is 104997. A
// decoded Loadout keeps this table order, and the tests check that Key leaves it alone while
// returning its own.
constexpr entry e104981[] = {{1300114, "Strider Kick", 1, true, 8000}};
// One of two hunter nodes with this name and spell. It is stored at 5740, 102800, which the grid
// doesn't yield: (102800 - 9080) / 600 is 156.2. The tests rely on its Y being above the other's
// 5130, so that the grid node is listed first. Has returns this node when both are taken, as it
// comes earlier in the table.
constexpr entry e104982[] = {{19168, "Lightning Reflexes", 5, false, 0}};
constexpr entry e104983[] = {{1300115, "Resourcefulness", 2, false, 0}};
constexpr entry e104984[] = {{1300116, "Lacerating Strikes", 1, false, 0}};
constexpr entry e104985[] = {{1300117, "Expose Prey", 2, false, 0}};
constexpr entry e104986[] = {{1300118, "Deterrence", 1, true, 300000}};
constexpr entry e104987[] = {{1300119, "Surefooted", 3, false, 0}};
constexpr entry e104988[] = {{1300120, "Survival Tactics", 2, false, 0}};
constexpr entry e104989[] = {{1300121, "Counterattack", 1, true, 5000}};
constexpr entry e104990[] = {{1300122, "Improved Wing Clip", 3, false, 0}};
constexpr entry e104991[] = {{1300123, "Clever Traps", 2, false, 0}};
constexpr entry e104992[] = {{1300124, "Survivalist", 5, false, 0}};
constexpr entry e104993[] = {{1300125, "Savage Strikes", 2, false, 0}};
constexpr entry e104994[] = {{1300126, "Entrapment", 5, false, 0}};
constexpr entry e104995[] = {{1300127, "Deflection", 5, false, 0}};
constexpr entry e104996[] = {{1300128, "Improved Tracking", 5, false, 0}};
constexpr entry e104997[] = {{1300129, "Sniper Shot", 1, true, 15000}};
constexpr entry e104998[] = {{1300130, "Ranged Weapon Specialization", 5, false, 0}};
constexpr entry e104999[] = {{1300131, "Rapid Recuperation", 2, false, 0}};
// Active talents lead the Key list whatever their tree, so the tests expect this one from tree 1,
// row 5 ahead of Deadly Aspects from tree 0, row 1.
constexpr entry e105000[] = {{1300132, "Scatter Shot", 1, true, 30000}};
constexpr entry e105001[] = {{1300133, "Barrage", 3, false, 0}};
constexpr entry e105002[] = {{1300134, "Mortal Shots", 5, false, 0}};
// Stored with Y 39300, while X 6820 is the regular fourth column. Sorting by Y puts it after the
// other Marksmanship nodes, whose Y values end at 5730. The tests pin both numbers, so they can't
// be recomputed from the grid.
constexpr entry e105003[] = {{1300135, "Improved Serpent Sting", 5, false, 0}};
// The only active hunter talent without a cooldown; the other eight have one.
constexpr entry e105004[] = {{1300136, "Trueshot Aura", 1, true, 0}};
constexpr entry e105005[] = {{1300137, "Rapid Killing", 2, false, 0}};
constexpr entry e105006[] = {{1300138, "Improved Arcane Shot", 5, false, 0}};
constexpr entry e105007[] = {{1300139, "Lone Wolf", 1, false, 0}};
constexpr entry e105008[] = {{1300140, "Careful Aim", 5, false, 0}};
constexpr entry e105009[] = {{1300141, "Efficiency", 5, false, 0}};
constexpr entry e105011[] = {{1300142, "Lethal Attacks", 5, false, 0}};
constexpr entry e105012[] = {{1300143, "Improved Concussive Shot", 5, false, 0}};
// Row 1, column 1 of Marksmanship. In the ordering test it follows Deadly Aspects, which is also
// in row 1, because the tree is compared before the row.
constexpr entry e105013[] = {{1300144, "Hawk Eye", 3, false, 0}};
// Repeats the spell and name of 104982 as a separate node with its own five ranks. Ranks go with
// the node, not the spell: 2 ranks there and all 5 here decode to two nodes, not to one with 7.
constexpr entry e110859[] = {{19168, "Lightning Reflexes", 5, false, 0}};
constexpr entry e110860[] = {{1300145, "Survivalist's Discipline", 2, false, 0}};
constexpr entry e110861[] = {{1300146, "Predator's Edge", 5, false, 0}};
// Tree 1 again after three Survival rows. It holds row 2, column 1 of Marksmanship, beside 105009
// and 105008 in columns 2 and 3.
constexpr entry e110870[] = {{1300147, "Improved Stings", 3, false, 0}};
// Beast Mastery has 16 nodes here, Marksmanship 17 and Survival 19, in 52 rows. A string with both
// Lightning Reflexes nodes bought in full and nothing else takes 152 + 50 + 2 x 4 = 210 bits, 35
// characters. The first of the two, 104982, is at index 17 counting from 0, so its record begins
// at bit 152 + 17 = 169.
constexpr node nodes1091[] = {
    {104960, 0, 2130, 1620, e104960},  {104961, 0, 5730, 1620, e104961},
    {104962, 0, 5130, 2220, e104962},  {104963, 0, 4530, 2820, e104963},
    {104964, 0, 4530, 1620, e104964},  {104965, 0, 4530, 1020, e104965},
    {104966, 0, 3930, 2820, e104966},  {104967, 0, 3930, 2220, e104967},
    {104968, 0, 3930, 1020, e104968},  {104969, 0, 3330, 2220, e104969},
    {104970, 0, 3330, 1620, e104970},  {104972, 0, 2730, 2820, e104972},
    {104973, 0, 2730, 2220, e104973},  {104974, 0, 2730, 1620, e104974},
    {104975, 0, 2730, 1020, e104975},  {104976, 0, 2130, 2220, e104976},
    {104981, 2, 4530, 10880, e104981}, {104982, 2, 5740, 102800, e104982},
    {104983, 2, 4530, 9080, e104983},  {104984, 2, 5730, 9680, e104984},
    {104985, 2, 4530, 9680, e104985},  {104986, 2, 3330, 10280, e104986},
    {104987, 2, 3330, 9680, e104987},  {104988, 2, 3930, 9080, e104988},
    {104989, 2, 3930, 10280, e104989}, {104990, 2, 2730, 10880, e104990},
    {104991, 2, 3330, 9080, e104991},  {104992, 2, 2730, 10280, e104992},
    {104993, 2, 2730, 9680, e104993},  {104994, 2, 2730, 9080, e104994},
    {104995, 2, 2130, 10280, e104995}, {104996, 2, 2130, 9680, e104996},
    {104997, 1, 5730, 5620, e104997},  {104998, 1, 5130, 6220, e104998},
    {104999, 1, 4530, 5020, e104999},  {105000, 1, 4530, 6820, e105000},
    {105001, 1, 4530, 6220, e105001},  {105002, 1, 3930, 6220, e105002},
    {105003, 1, 39300, 6820, e105003}, {105004, 1, 3930, 5620, e105004},
    {105005, 1, 3330, 5020, e105005},  {105006, 1, 3330, 5620, e105006},
    {105007, 1, 3330, 6820, e105007},  {105008, 1, 2730, 6220, e105008},
    {105009, 1, 2730, 5620, e105009},  {105011, 1, 2130, 6220, e105011},
    {105012, 1, 2130, 5620, e105012},  {105013, 1, 2130, 5020, e105013},
    {110859, 2, 5130, 10280, e110859}, {110860, 2, 4530, 10280, e110860},
    {110861, 2, 3930, 9680, e110861},  {110870, 1, 2730, 5020, e110870},
};

// PALADIN, class tree 1100.
constexpr entry e105320[] = {{1300148, "Light's Vigil", 1, true, 6000}};
constexpr entry e105321[] = {{1300149, "Holy Power", 5, false, 0}};
// 105322 is not a node, and neither are 105326 and 105328 further down the Holy block. Putting one
// in would insert a record and move those that follow it.
constexpr entry e105323[] = {{1300150, "Holy Shock", 1, true, 10000}};
constexpr entry e105324[] = {{1300151, "Divine Precision", 3, false, 0}};
constexpr entry e105325[] = {{1300152, "Divine Favor", 1, true, 120000}};
constexpr entry e105327[] = {{1300153, "Purifying Power", 2, false, 0}};
constexpr entry e105329[] = {{1300154, "Illumination", 5, false, 0}};
constexpr entry e105330[] = {{1300155, "Voice of Truth", 1, true, 180000}};
constexpr entry e105331[] = {{1300156, "Unyielding Faith", 2, false, 0}};
constexpr entry e105332[] = {{1300157, "Divine Intellect", 5, false, 0}};
constexpr entry e105333[] = {{1300158, "Healing Light", 3, false, 0}};
constexpr entry e105334[] = {{1300159, "Improved Seals", 3, false, 0}};
constexpr entry e105335[] = {{1300160, "Spiritual Focus", 2, false, 0}};
// Protection starts here with a jump from 105335 to 105625. Its cooldown of 300000 milliseconds,
// five minutes, is the longest in the paladin tables.
constexpr entry e105625[] = {{1300161, "Templar's Bulwark", 1, true, 300000}};
constexpr entry e105626[] = {{1300162, "Redoubt", 5, false, 0}};
constexpr entry e105627[] = {{1300163, "Reckoning", 5, false, 0}};
constexpr entry e105628[] = {{1300164, "Holy Shield", 1, true, 10000}};
constexpr entry e105629[] = {{1300165, "One-Handed Weapon Specialization", 3, false, 0}};
// Five ranks, as for the shaman, but a different spell ID. The table test counts the name once
// among the fourteen that stand in more than one node.
constexpr entry e105630[] = {{1300166, "Toughness", 5, false, 0}};
constexpr entry e105632[] = {{1300167, "Sacred Duty", 2, false, 0}};
constexpr entry e105633[] = {{1300168, "Improved Hammer of Justice", 3, false, 0}};
constexpr entry e105634[] = {{1300169, "Improved Righteous Fury", 3, false, 0}};
constexpr entry e105636[] = {{1300170, "Anticipation", 5, false, 0}};
constexpr entry e105637[] = {{1300171, "Guardian's Favor", 2, false, 0}};
constexpr entry e105638[] = {{1300172, "Precision", 3, false, 0}};
// A tree 0 node between the other trees' rows: the one before it is Protection and the one after
// it Retribution. Reading the tree off the neighbouring rows would put its points in the wrong
// total.
constexpr entry e105639[] = {{1300173, "Divine Strength", 5, false, 0}};
constexpr entry e105692[] = {{1300174, "Twist of Light", 1, false, 0}};
// Three ranks, so the highest partial rank is 2; the druid's five-rank talent of the same name
// allows up to 4.
constexpr entry e105693[] = {{1300175, "Vengeance", 3, false, 0}};
constexpr entry e105694[] = {{1300176, "Repentance", 1, true, 60000}};
// The one active paladin talent with cooldown 0, so eight of the class's nine count towards the 62
// that have a cooldown.
constexpr entry e105696[] = {{1300177, "Seal of Command", 1, true, 0}};
constexpr entry e105697[] = {{1300178, "Two-Handed Weapon Specialization", 3, false, 0}};
constexpr entry e105698[] = {{1300179, "Eye for an Eye", 2, false, 0}};
constexpr entry e105699[] = {{1300180, "Pursuit of Justice", 2, false, 0}};
constexpr entry e105700[] = {{1300181, "Sacred Arbiter", 1, false, 0}};
constexpr entry e105701[] = {{1300182, "Sanctified Judgement", 3, false, 0}};
constexpr entry e105702[] = {{1300183, "Vindication", 3, false, 0}};
constexpr entry e105703[] = {{1300184, "Conviction", 5, false, 0}};
constexpr entry e105704[] = {{1300185, "Holy Conduit", 2, false, 0}};
constexpr entry e105705[] = {{1300186, "Improved Judgement", 2, false, 0}};
constexpr entry e105706[] = {{1300187, "Benediction", 5, false, 0}};
// Four classes have a talent of this name: hunter, paladin and warrior with five ranks, rogue with
// three. No other name is found in as many classes, and each class has its own spell ID for it.
constexpr entry e105707[] = {{1300188, "Deflection", 5, false, 0}};
constexpr entry e110871[] = {{1300189, "Reverence", 3, false, 0}};
constexpr entry e110872[] = {{1300190, "Consecrated Ground", 2, false, 0}};
constexpr entry e110873[] = {{1300191, "Infusion of Light", 2, false, 0}};
// Three ranks here and five for the warrior talent of the same name, so a partial rank of 3 or 4
// is valid there and refused here.
constexpr entry e110874[] = {{1300192, "Shield Specialization", 3, false, 0}};
// X is 5030, ten past the first column's 5020, while Y 3330 is the regular third row. The offset
// is too small to change the order within the row, where the next node is at 5620, but a
// comparison with the exact column would not match.
constexpr entry e110875[] = {{1300193, "Improved Seal of Fury", 1, false, 0}};
// Also at X 5030, one row down at Y 3930. Working out the column by integer division still gives
// the first one: (5030 - 5020) / 600 is 0.
constexpr entry e110878[] = {{1300194, "Swift Judgement", 1, true, 60000}};
constexpr entry e110879[] = {{1300195, "Iron Creed", 5, false, 0}};
constexpr entry e110880[] = {{1300196, "Instrument of Law", 2, false, 0}};
constexpr entry e110882[] = {{1300197, "Champion of the Light", 3, false, 0}};
// Fifty rows, 17 Holy, 16 Protection and 17 Retribution. As for the shaman, an empty string has
// 202 bits and two spare ones in its 34th character, which must be zero. The nine rows from 110871
// on are spread over all three trees: Holy has 14 nodes before them and 3 among them.
constexpr node nodes1100[] = {
    {105320, 0, 5730, 1620, e105320},  {105321, 0, 5130, 2220, e105321},
    {105323, 0, 4530, 1620, e105323},  {105324, 0, 4530, 1020, e105324},
    {105325, 0, 3930, 2220, e105325},  {105327, 0, 3330, 2220, e105327},
    {105329, 0, 3930, 1620, e105329},  {105330, 0, 3330, 1020, e105330},
    {105331, 0, 2730, 2820, e105331},  {105332, 0, 2130, 2220, e105332},
    {105333, 0, 2730, 1020, e105333},  {105334, 0, 2730, 2220, e105334},
    {105335, 0, 2730, 1620, e105335},  {105625, 1, 4530, 5620, e105625},
    {105626, 1, 2130, 6220, e105626},  {105627, 1, 4530, 6220, e105627},
    {105628, 1, 5730, 5620, e105628},  {105629, 1, 3930, 5620, e105629},
    {105630, 1, 2130, 5620, e105630},  {105632, 1, 3330, 6820, e105632},
    {105633, 1, 3930, 6220, e105633},  {105634, 1, 3330, 5620, e105634},
    {105636, 1, 2730, 6820, e105636},  {105637, 1, 2730, 5620, e105637},
    {105638, 1, 2730, 5020, e105638},  {105639, 0, 2130, 1620, e105639},
    {105692, 2, 5730, 9680, e105692},  {105693, 2, 4530, 9680, e105693},
    {105694, 2, 4530, 10280, e105694}, {105696, 2, 3330, 10280, e105696},
    {105697, 2, 4530, 9080, e105697},  {105698, 2, 3930, 9080, e105698},
    {105699, 2, 3330, 10880, e105699}, {105700, 2, 3930, 10280, e105700},
    {105701, 2, 3330, 9680, e105701},  {105702, 2, 3330, 9080, e105702},
    {105703, 2, 2730, 10280, e105703}, {105704, 2, 2730, 9680, e105704},
    {105705, 2, 2730, 9080, e105705},  {105706, 2, 2130, 10280, e105706},
    {105707, 2, 2130, 9680, e105707},  {110871, 0, 3330, 1620, e110871},
    {110872, 0, 4530, 2220, e110872},  {110873, 0, 3930, 1020, e110873},
    {110874, 1, 3330, 6220, e110874},  {110875, 1, 3330, 5030, e110875},
    {110878, 1, 3930, 5030, e110878},  {110879, 1, 5130, 6220, e110879},
    {110880, 2, 5130, 10280, e110880}, {110882, 2, 5130, 9680, e110882},
};

// ROGUE, class tree 1111.
constexpr entry e105708[] = {{1300198, "Improved Eviscerate", 3, false, 0}};
// Active without a cooldown, and in tree 0, unlike the node before it, 105708, which is in tree 1.
// The rogue table mixes its trees from the first rows on.
constexpr entry e105709[] = {{1300199, "Mutilate", 1, true, 0}};
constexpr entry e105710[] = {{1300200, "Seal Fate", 5, false, 0}};
constexpr entry e105711[] = {{1300201, "Improved Kidney Shot", 2, false, 0}};
constexpr entry e105712[] = {{1300202, "Venom", 1, true, 0}};
constexpr entry e105713[] = {{1300203, "Improved Poisons", 5, false, 0}};
constexpr entry e105714[] = {{1300204, "Vile Poisons", 5, false, 0}};
constexpr entry e105715[] = {{1300205, "Cold Blood", 1, true, 180000}};
constexpr entry e105716[] = {{1300206, "Lethality", 5, false, 0}};
constexpr entry e105717[] = {{1300207, "Improved Expose Armor", 2, false, 0}};
constexpr entry e105718[] = {{1300208, "Vigor", 2, false, 0}};
// A Combat node between Assassination nodes 105718 and 105720, so its three ranks count for tree
// 1.
constexpr entry e105719[] = {{1300209, "Puncturing Wounds", 3, false, 0}};
constexpr entry e105720[] = {{1300210, "Murder", 2, false, 0}};
constexpr entry e105721[] = {{1300211, "Ruthlessness", 3, false, 0}};
constexpr entry e105722[] = {{1300212, "Malice", 5, false, 0}};
constexpr entry e105723[] = {{1300213, "Remorseless Attacks", 2, false, 0}};
constexpr entry e105724[] = {{1300214, "Adrenaline Rush", 1, true, 300000}};
// The Combat rows skip 105725, 105729, 105731 and 105734. A row's index therefore can't be had by
// subtracting the first ID; a lookup has to compare IDs.
constexpr entry e105726[] = {{1300215, "Weapon Expertise", 2, false, 0}};
constexpr entry e105727[] = {{1300216, "Hack and Slash", 5, false, 0}};
constexpr entry e105728[] = {{1300217, "Blade Flurry", 1, true, 120000}};
constexpr entry e105730[] = {{1300218, "Aggression", 3, false, 0}};
constexpr entry e105732[] = {{1300219, "Improved Sprint", 2, false, 0}};
constexpr entry e105733[] = {{1300220, "Improved Kick", 2, false, 0}};
constexpr entry e105735[] = {{1300221, "Riposte", 1, true, 6000}};
constexpr entry e105736[] = {{1300222, "Endurance", 2, false, 0}};
// Same name and three ranks as the paladin talent, so the spell ID, the node and the class are
// what tell the two apart.
constexpr entry e105737[] = {{1300223, "Precision", 3, false, 0}};
// Three ranks where the other three classes with this talent have five. A full purchase adds 3
// points, and a partial rank of 3, valid for them, is refused here.
constexpr entry e105738[] = {{1300224, "Deflection", 3, false, 0}};
// Fourth column of Assassination, X 2820 = 1020 + 3 x 600, although the rows before and after it
// are Combat.
constexpr entry e105739[] = {{1300225, "Improved Slice and Dice", 3, false, 0}};
constexpr entry e105740[] = {{1300226, "Dual Wield Specialization", 5, false, 0}};
constexpr entry e105741[] = {{1300227, "Improved Sinister Strike", 2, false, 0}};
constexpr entry e105742[] = {{1300228, "Improved Gouge", 3, false, 0}};
constexpr entry e105743[] = {{1300229, "Premeditation", 1, true, 120000}};
constexpr entry e105745[] = {{1300230, "Dirty Deeds", 2, false, 0}};
// 600000 milliseconds, ten minutes, is the longest cooldown in the tables, shared with Cold Snap.
// The 32-bit field has ample room, as it can hold more than 24 days.
constexpr entry e105746[] = {{1300231, "Preparation", 1, true, 600000}};
constexpr entry e105747[] = {{1300232, "Heightened Senses", 2, false, 0}};
constexpr entry e105748[] = {{1300233, "Hemorrhage", 1, true, 0}};
constexpr entry e105749[] = {{1300234, "Improved Ambush", 3, false, 0}};
constexpr entry e105750[] = {{1300235, "Cutthroat", 5, false, 0}};
constexpr entry e105751[] = {{1300236, "Setup", 3, false, 0}};
constexpr entry e105752[] = {{1300237, "Serrated Blades", 3, false, 0}};
constexpr entry e105753[] = {{1300238, "Elusiveness", 2, false, 0}};
constexpr entry e105754[] = {{1300239, "Ghostly Strike", 1, true, 20000}};
constexpr entry e105755[] = {{1300240, "Initiative", 3, false, 0}};
constexpr entry e105756[] = {{1300241, "Camouflage", 5, false, 0}};
constexpr entry e105757[] = {{1300242, "Dirty Tricks", 2, false, 0}};
// Row 3, column 1 of Assassination, listed between Subtlety nodes 105757 and 105760. It is passive
// with a single rank, so it has no valid partial form.
constexpr entry e105759[] = {{1300243, "Relentless Strikes", 1, false, 0}};
constexpr entry e105760[] = {{1300244, "Opportunity", 2, false, 0}};
constexpr entry e105761[] = {{1300245, "Master of Deception", 3, false, 0}};
// IDs climb from 105761 to 108100 here, then to 110866 in the next row and 113398 in the last. The
// Tree and place columns, not the size of the ID, tie these rows to their trees.
constexpr entry e108100[] = {{1300246, "Flawless Execution", 1, false, 0}};
constexpr entry e110866[] = {{1300247, "Thousand Cuts", 1, false, 0}};
constexpr entry e110867[] = {{1300248, "Quietus", 5, false, 0}};
constexpr entry e110868[] = {{1300249, "Improved Distract", 2, false, 0}};
// The rogue's talent of this name has its own spell ID, not the hunter's 19168. A lookup by name
// gives three nodes, and the tests pick out the hunter's two by the spell.
constexpr entry e113398[] = {{1300250, "Lightning Reflexes", 5, false, 0}};
// Fifty-three rows make an empty string of 205 bits, so its 35 characters carry 210 and the last
// five bits must be zero. The trees hold 17, 17 and 19 nodes, in rows that switch between tree 0
// and tree 1 several times before Subtlety starts at 105743.
constexpr node nodes1111[] = {
    {105708, 1, 2130, 5020, e105708},  {105709, 0, 4530, 1620, e105709},
    {105710, 0, 5130, 2220, e105710},  {105711, 0, 4530, 2220, e105711},
    {105712, 0, 5730, 1620, e105712},  {105713, 0, 3930, 2220, e105713},
    {105714, 0, 3930, 1020, e105714},  {105715, 0, 3930, 1620, e105715},
    {105716, 0, 3330, 2220, e105716},  {105717, 0, 3330, 1620, e105717},
    {105718, 0, 4530, 1020, e105718},  {105719, 1, 2730, 5020, e105719},
    {105720, 0, 2730, 1620, e105720},  {105721, 0, 2730, 1020, e105721},
    {105722, 0, 2130, 2220, e105722},  {105723, 0, 2130, 1620, e105723},
    {105724, 1, 5730, 5620, e105724},  {105726, 1, 5130, 5620, e105726},
    {105727, 1, 4530, 6220, e105727},  {105728, 1, 4530, 5620, e105728},
    {105730, 1, 5130, 6220, e105730},  {105732, 1, 3330, 6820, e105732},
    {105733, 1, 3930, 5020, e105733},  {105735, 1, 3330, 5620, e105735},
    {105736, 1, 3330, 5020, e105736},  {105737, 1, 2730, 6220, e105737},
    {105738, 1, 2730, 5620, e105738},  {105739, 0, 2730, 2820, e105739},
    {105740, 1, 3930, 6220, e105740},  {105741, 1, 2130, 5620, e105741},
    {105742, 0, 2130, 1020, e105742},  {105743, 2, 3930, 9680, e105743},
    {105745, 2, 4530, 9080, e105745},  {105746, 2, 4530, 9680, e105746},
    {105747, 2, 3930, 9080, e105747},  {105748, 2, 4530, 10280, e105748},
    {105749, 2, 2730, 10880, e105749}, {105750, 2, 5130, 10280, e105750},
    {105751, 2, 2730, 9080, e105751},  {105752, 2, 3930, 10280, e105752},
    {105753, 2, 2730, 9680, e105753},  {105754, 2, 3330, 9680, e105754},
    {105755, 2, 3330, 9080, e105755},  {105756, 2, 2130, 9080, e105756},
    {105757, 2, 2730, 10280, e105757}, {105759, 0, 3330, 1020, e105759},
    {105760, 2, 2130, 10280, e105760}, {105761, 2, 2130, 9680, e105761},
    {108100, 1, 3930, 5620, e108100},  {110866, 2, 5730, 9680, e110866},
    {110867, 2, 5130, 9080, e110867},  {110868, 2, 3330, 10280, e110868},
    {113398, 1, 2130, 6220, e113398},
};

// MAGE, class tree 1112.
constexpr entry e105762[] = {{1300251, "Ice Barrier", 1, true, 30000}};
constexpr entry e105763[] = {{1300252, "Winter's Chill", 5, false, 0}};
constexpr entry e105764[] = {{1300253, "Fingers of Frost", 2, false, 0}};
constexpr entry e105765[] = {{1300254, "Improved Cone of Cold", 3, false, 0}};
// The tests know this talent by its spell ID, 12472, and by a cooldown of 600 seconds, the 600000
// milliseconds stored here.
constexpr entry e105766[] = {{12472, "Cold Snap", 1, true, 600000}};
// One of three active mage talents without a cooldown, one in each tree; Pyroblast and Arcane
// Blast are the others.
constexpr entry e105767[] = {{1300255, "Ice Lance", 1, true, 0}};
constexpr entry e105768[] = {{1300256, "Shatter", 3, false, 0}};
constexpr entry e105769[] = {{1300257, "Ice Block", 1, true, 300000}};
constexpr entry e105770[] = {{1300258, "Arctic Reach", 2, false, 0}};
constexpr entry e105771[] = {{1300259, "Improved Blizzard", 3, false, 0}};
constexpr entry e105772[] = {{1300260, "Frost Channeling", 3, false, 0}};
constexpr entry e105773[] = {{1300261, "Piercing Ice", 3, false, 0}};
constexpr entry e105774[] = {{1300262, "Frostbite", 3, false, 0}};
constexpr entry e105775[] = {{1300263, "Improved Frost Nova", 2, false, 0}};
constexpr entry e105776[] = {{1300264, "Permafrost", 3, false, 0}};
constexpr entry e105777[] = {{1300265, "Ice Shards", 5, false, 0}};
constexpr entry e105778[] = {{1300266, "Elemental Precision", 5, false, 0}};
constexpr entry e105779[] = {{1300267, "Improved Frostbolt", 5, false, 0}};
constexpr entry e105780[] = {{1300268, "Frost Warding", 2, false, 0}};
// Fire (tree 1) starts here after 19 Frost rows. Its record begins at bit 152 + 19 = 171 when no
// Frost talent is taken; each Frost talent bought in full lengthens its own record from 1 bit to 4
// and so moves this one 3 bits further.
constexpr entry e105781[] = {{1300269, "Combustion", 1, true, 180000}};
constexpr entry e105782[] = {{1300270, "Fire Power", 5, false, 0}};
constexpr entry e105783[] = {{1300271, "Blast Wave", 1, true, 45000}};
constexpr entry e105784[] = {{1300272, "Critical Mass", 3, false, 0}};
constexpr entry e105785[] = {{1300273, "Master of Elements", 3, false, 0}};
constexpr entry e105786[] = {{1300274, "Heating Up", 1, false, 0}};
constexpr entry e105787[] = {{1300275, "Improved Fire Ward", 2, false, 0}};
constexpr entry e105788[] = {{1300276, "Improved Scorch", 3, false, 0}};
constexpr entry e105789[] = {{1300277, "Burning Soul", 3, false, 0}};
constexpr entry e105790[] = {{1300278, "Pyroblast", 1, true, 0}};
constexpr entry e105791[] = {{1300279, "Improved Flamestrike", 3, false, 0}};
constexpr entry e105792[] = {{1300280, "Impact", 3, false, 0}};
constexpr entry e105793[] = {{1300281, "Flame Throwing", 2, false, 0}};
// Bought at 3 of 5, this is written as 1, 1, 1, then 3 in six bits with the lowest first (1, 1, 0,
// 0, 0, 0), then 0 for no choice. That is ten bits, against four for all five ranks.
constexpr entry e105794[] = {{1300282, "Ignite", 5, false, 0}};
constexpr entry e105795[] = {{1300283, "Improved Fireball", 5, false, 0}};
constexpr entry e105796[] = {{1300284, "Incineration", 3, false, 0}};
constexpr entry e105797[] = {{1300285, "Wake of Fire", 2, false, 0}};
// Arcane is tree 0 but comes last in the table. With Ice Barrier, Combustion and this talent
// taken, ordering by tree gives Arcane Power, Combustion, Ice Barrier, the reverse of their table
// order.
constexpr entry e105798[] = {{1300286, "Arcane Power", 1, true, 180000}};
constexpr entry e105799[] = {{1300287, "Arcane Instability", 3, false, 0}};
constexpr entry e105800[] = {{1300288, "Arcane Mind", 5, false, 0}};
constexpr entry e105801[] = {{1300289, "Presence of Mind", 1, true, 180000}};
constexpr entry e105802[] = {{1300290, "Missile Barrage", 1, false, 0}};
constexpr entry e105803[] = {{1300291, "Arcane Meditation", 3, false, 0}};
constexpr entry e105804[] = {{1300292, "Improved Counterspell", 2, false, 0}};
constexpr entry e105805[] = {{1300293, "Arcane Shielding", 2, false, 0}};
constexpr entry e105806[] = {{1300294, "Arcane Blast", 1, true, 0}};
constexpr entry e105807[] = {{1300295, "Arcane Impact", 3, false, 0}};
constexpr entry e105808[] = {{1300296, "Arcane Geometry", 2, false, 0}};
constexpr entry e105809[] = {{1300297, "Arcane Resilience", 2, false, 0}};
constexpr entry e105810[] = {{1300298, "Arcane Concentration", 5, false, 0}};
constexpr entry e105811[] = {{1300299, "Magic Absorption", 2, false, 0}};
constexpr entry e105812[] = {{1300300, "Arcane Subtlety", 2, false, 0}};
constexpr entry e105813[] = {{1300301, "Improved Channeling", 5, false, 0}};
constexpr entry e105814[] = {{1300302, "Arcane Focus", 5, false, 0}};
// Two ranks, as for the priest, with a separate spell ID. It is the last mage node, so its record
// closes the string and is the first to be lost when the text is cut short.
constexpr entry e105815[] = {{1300303, "Wand Specialization", 2, false, 0}};
// As with the shaman, the IDs run without a gap: 105815 - 105762 + 1 = 54 rows, in blocks of 19
// Frost, 17 Fire and 18 Arcane. An empty string has 206 bits in 35 characters, with four spare
// bits. Taking the index from the ID would work for these two trees only, since the other seven do
// have gaps.
constexpr node nodes1112[] = {
    {105762, 2, 5730, 9680, e105762},  {105763, 2, 5130, 10280, e105763},
    {105764, 2, 4530, 10280, e105764}, {105765, 2, 4530, 9080, e105765},
    {105766, 2, 4530, 9680, e105766},  {105767, 2, 3330, 10280, e105767},
    {105768, 2, 3930, 10880, e105768}, {105769, 2, 3930, 9680, e105769},
    {105770, 2, 3930, 9080, e105770},  {105771, 2, 3330, 10880, e105771},
    {105772, 2, 3330, 9680, e105772},  {105773, 2, 3330, 9080, e105773},
    {105774, 2, 2730, 10880, e105774}, {105775, 2, 2730, 10280, e105775},
    {105776, 2, 2730, 9680, e105776},  {105777, 2, 2730, 9080, e105777},
    {105778, 2, 2130, 10280, e105778}, {105779, 2, 2130, 9680, e105779},
    {105780, 2, 2130, 9080, e105780},  {105781, 1, 5730, 5620, e105781},
    {105782, 1, 5130, 6220, e105782},  {105783, 1, 4530, 6220, e105783},
    {105784, 1, 4530, 5620, e105784},  {105785, 1, 3930, 6820, e105785},
    {105786, 1, 3930, 6220, e105786},  {105787, 1, 3930, 5620, e105787},
    {105788, 1, 3930, 5020, e105788},  {105789, 1, 3330, 5020, e105789},
    {105790, 1, 3330, 6220, e105790},  {105791, 1, 3330, 5620, e105791},
    {105792, 1, 2730, 6220, e105792},  {105793, 1, 2730, 5620, e105793},
    {105794, 1, 2730, 5020, e105794},  {105795, 1, 2130, 6220, e105795},
    {105796, 1, 2130, 5620, e105796},  {105797, 1, 2130, 5020, e105797},
    {105798, 0, 5730, 1620, e105798},  {105799, 0, 5130, 2220, e105799},
    {105800, 0, 4530, 2220, e105800},  {105801, 0, 4530, 1620, e105801},
    {105802, 0, 3930, 2820, e105802},  {105803, 0, 3930, 2220, e105803},
    {105804, 0, 3930, 1620, e105804},  {105805, 0, 3930, 1020, e105805},
    {105806, 0, 3330, 2820, e105806},  {105807, 0, 3330, 1620, e105807},
    {105808, 0, 3330, 1020, e105808},  {105809, 0, 2730, 2820, e105809},
    {105810, 0, 2730, 2220, e105810},  {105811, 0, 2730, 1620, e105811},
    {105812, 0, 2730, 1020, e105812},  {105813, 0, 2130, 2220, e105813},
    {105814, 0, 2130, 1620, e105814},  {105815, 0, 2130, 1020, e105815},
};

// PRIEST, class tree 1114.
constexpr entry e105817[] = {{15473, "Shadowform", 1, true, 1500}};
constexpr entry e105818[] = {{1300304, "Darkness", 5, false, 0}};
constexpr entry e105819[] = {{1300305, "Devouring Contagion", 2, false, 0}};
constexpr entry e105820[] = {{1300306, "Vampiric Embrace", 1, true, 60000}};
constexpr entry e105821[] = {{1300307, "Shadow Weaving", 3, false, 0}};
constexpr entry e105823[] = {{1300308, "Improved Fade", 2, false, 0}};
constexpr entry e105824[] = {{1300309, "Silence", 1, true, 45000}};
constexpr entry e105825[] = {{1300310, "Improved Mind Flay", 2, false, 0}};
// One of three active priest talents without a cooldown; Binding Heal and Holy Nova, both in tree
// 1, are the others.
constexpr entry e105826[] = {{1300311, "Mind Flay", 1, true, 0}};
constexpr entry e105827[] = {{1300312, "Improved Mind Blast", 5, false, 0}};
constexpr entry e105828[] = {{1300313, "Improved Psychic Scream", 2, false, 0}};
constexpr entry e105829[] = {{1300314, "Shadow Reach", 2, false, 0}};
// The colon is part of the name. The tests show that lookups heed case (riptide finds nothing), so
// a name has to be stored exactly as it will be asked for.
constexpr entry e105830[] = {{1300315, "Improved Shadow Word: Pain", 2, false, 0}};
constexpr entry e105831[] = {{1300316, "Shadow Affinity", 3, false, 0}};
constexpr entry e105832[] = {{1300317, "Blackout", 5, false, 0}};
constexpr entry e105833[] = {{1300318, "Spirit Tap", 5, false, 0}};
// First tree 0 node in the table, after 16 Shadow Magic rows. Row 5, column 2: 2130 + 4 x 600 =
// 4530 and 1020 + 600 = 1620.
constexpr entry e105834[] = {{1300319, "Penance", 1, true, 12000}};
constexpr entry e105835[] = {{1300320, "Renewed Hope", 5, false, 0}};
constexpr entry e105836[] = {{1300321, "Power Infusion", 1, true, 180000}};
constexpr entry e105837[] = {{1300322, "Mental Strength", 5, false, 0}};
constexpr entry e105838[] = {{1300323, "Improved Mana Burn", 2, false, 0}};
constexpr entry e105839[] = {{1300324, "Soul Warding", 1, false, 0}};
constexpr entry e105840[] = {{1300325, "Divine Aegis", 3, false, 0}};
constexpr entry e105841[] = {{1300326, "Improved Inner Fire", 3, false, 0}};
constexpr entry e105842[] = {{1300327, "Mental Agility", 3, false, 0}};
constexpr entry e105843[] = {{1300328, "Meditation", 3, false, 0}};
constexpr entry e105844[] = {{1300329, "Inner Focus", 1, true, 180000}};
constexpr entry e105845[] = {{1300330, "Martyrdom", 2, false, 0}};
constexpr entry e105846[] = {{1300331, "Improved Power Word: Shield", 3, false, 0}};
constexpr entry e105848[] = {{1300332, "Silent Resolve", 3, false, 0}};
constexpr entry e105849[] = {{1300333, "Twin Disciplines", 5, false, 0}};
// The mage has the same name and rank limit under spell 1300303. The two entries share no data, so
// editing one leaves the other as it was.
constexpr entry e105850[] = {{1300334, "Wand Specialization", 2, false, 0}};
constexpr entry e105851[] = {{1300335, "Prayer of Mending", 1, true, 10000}};
constexpr entry e105852[] = {{1300336, "Spiritual Healing", 3, false, 0}};
constexpr entry e105853[] = {{1300337, "Spiritual Guidance", 5, false, 0}};
constexpr entry e105854[] = {{1300338, "Spirit of Redemption", 1, false, 0}};
constexpr entry e105855[] = {{1300339, "Litany of Light", 2, false, 0}};
constexpr entry e105856[] = {{1300340, "Binding Heal", 1, true, 0}};
constexpr entry e105857[] = {{1300341, "Searing Light", 2, false, 0}};
constexpr entry e105858[] = {{1300342, "Improved Healing", 3, false, 0}};
constexpr entry e105859[] = {{1300343, "Holy Reach", 2, false, 0}};
constexpr entry e105860[] = {{1300344, "Inspiration", 3, false, 0}};
constexpr entry e105861[] = {{1300345, "Blessed Recovery", 3, false, 0}};
constexpr entry e105862[] = {{1300346, "Holy Nova", 1, true, 0}};
constexpr entry e105863[] = {{1300347, "Divine Fury", 5, false, 0}};
constexpr entry e105864[] = {{1300348, "Spell Warding", 5, false, 0}};
// Twin of 110855: same spell, name and five ranks, and both in tree 1. Its place is 21300, 9280,
// and that X falls among the Shadow Magic columns, 9080 to 10880. The tree must therefore be taken
// from the Tree field, not worked out from X. Sorting by Y puts this node last in Holy, after
// 5730.
constexpr entry e105865[] = {{1300349, "Holy Specialization", 5, false, 0}};
constexpr entry e105866[] = {{1300350, "Improved Renew", 3, false, 0}};
constexpr entry e105867[] = {{1300351, "Twilight Focus", 3, false, 0}};
// The rows 110851 to 110855 go to trees 2, 0, 0, 2 and 1 in turn and bring each tree to 18 nodes.
constexpr entry e110851[] = {{1300352, "Shadow Focus", 5, false, 0}};
constexpr entry e110852[] = {{1300353, "Holy Precision", 3, false, 0}};
constexpr entry e110853[] = {{1300354, "Power in Light", 5, false, 0}};
constexpr entry e110854[] = {{1300355, "Early Demise", 2, false, 0}};
// The second Holy Specialization node, on the grid at row 1, column 3 (2130, 6220). It reuses
// spell 1300349, so that number appears twice, as 19168 does for the hunter. These are the two
// names that the table test finds repeated within a class.
constexpr entry e110855[] = {{1300349, "Holy Specialization", 5, false, 0}};
// Three trees of 18 nodes, 54 rows. A priest string with no talents is 206 bits, so 35 characters
// leave four bits that must be zero. 105822 and 105847 are not nodes and have no record. Moving
// 110855 up beside its twin 105865 would break the ascending order, and checkTables would refuse
// the table.
constexpr node nodes1114[] = {
    {105817, 2, 5730, 9680, e105817},  {105818, 2, 5130, 10280, e105818},
    {105819, 2, 4530, 10280, e105819}, {105820, 2, 3930, 9680, e105820},
    {105821, 2, 3930, 10280, e105821}, {105823, 2, 3930, 9080, e105823},
    {105824, 2, 4530, 9080, e105824},  {105825, 2, 3330, 10880, e105825},
    {105826, 2, 3330, 10280, e105826}, {105827, 2, 3330, 9080, e105827},
    {105828, 2, 3330, 9680, e105828},  {105829, 2, 2730, 10880, e105829},
    {105830, 2, 2730, 10280, e105830}, {105831, 2, 2730, 9080, e105831},
    {105832, 2, 2130, 9680, e105832},  {105833, 2, 2130, 10280, e105833},
    {105834, 0, 4530, 1620, e105834},  {105835, 0, 4530, 2220, e105835},
    {105836, 0, 5730, 1620, e105836},  {105837, 0, 3930, 1620, e105837},
    {105838, 0, 3930, 2820, e105838},  {105839, 0, 3930, 2220, e105839},
    {105840, 0, 5130, 2220, e105840},  {105841, 0, 3930, 1020, e105841},
    {105842, 0, 3330, 1020, e105842},  {105843, 0, 3330, 2820, e105843},
    {105844, 0, 3330, 1620, e105844},  {105845, 0, 2730, 2820, e105845},
    {105846, 0, 2730, 2220, e105846},  {105848, 0, 2730, 1020, e105848},
    {105849, 0, 2130, 2220, e105849},  {105850, 0, 2130, 1620, e105850},
    {105851, 1, 5730, 5620, e105851},  {105852, 1, 5130, 6220, e105852},
    {105853, 1, 4530, 6220, e105853},  {105854, 1, 4530, 5620, e105854},
    {105855, 1, 4530, 5020, e105855},  {105856, 1, 3930, 6820, e105856},
    {105857, 1, 3930, 6220, e105857},  {105858, 1, 3930, 5620, e105858},
    {105859, 1, 3930, 5020, e105859},  {105860, 1, 3330, 6820, e105860},
    {105861, 1, 3330, 5620, e105861},  {105862, 1, 3330, 5020, e105862},
    {105863, 1, 2730, 6220, e105863},  {105864, 1, 2730, 5620, e105864},
    {105865, 1, 21300, 9280, e105865}, {105866, 1, 2130, 5620, e105866},
    {105867, 1, 2130, 5020, e105867},  {110851, 2, 2130, 9080, e110851},
    {110852, 0, 2730, 1620, e110852},  {110853, 0, 2130, 1020, e110853},
    {110854, 2, 5130, 9080, e110854},  {110855, 1, 2130, 6220, e110855},
};

// WARLOCK, class tree 1116.
constexpr entry e105874[] = {{1300356, "Incinerate", 1, true, 0}};
constexpr entry e105875[] = {{1300357, "Shadow and Flame", 5, false, 0}};
// Seven of the eleven active warlock talents have cooldown 0, this among them; Conflagrate,
// Shadowburn, Fel Domination and Amplify Curse are the four that have one.
constexpr entry e105876[] = {{1300358, "Bane of Havoc", 1, true, 0}};
constexpr entry e105877[] = {{1300359, "Fire and Brimstone", 3, false, 0}};
constexpr entry e105878[] = {{1300360, "Pyroclasm", 2, false, 0}};
constexpr entry e105879[] = {{1300361, "Agonizing Flames", 3, false, 0}};
constexpr entry e105880[] = {{1300362, "Conflagrate", 1, true, 10000}};
// Row 1, column 1, although the nodes before and after it in the table are in row 4. Within a tree
// the IDs don't follow the rows, so a list in canvas order needs a sort on Y and X.
constexpr entry e105881[] = {{1300363, "Destructive Reach", 2, false, 0}};
constexpr entry e105882[] = {{1300364, "Intensity", 3, false, 0}};
constexpr entry e105883[] = {{1300365, "Ruin", 5, false, 0}};
constexpr entry e105884[] = {{1300366, "Shadowburn", 1, true, 15000}};
constexpr entry e105885[] = {{1300367, "Molten Skin", 5, false, 0}};
constexpr entry e105886[] = {{1300368, "Aftermath", 5, false, 0}};
constexpr entry e105887[] = {{1300369, "Cataclysm", 3, false, 0}};
constexpr entry e105888[] = {{1300370, "Bane", 5, false, 0}};
constexpr entry e105889[] = {{1300371, "Improved Shadow Bolt", 5, false, 0}};
// A passive talent in the bottom row, where the warlock's other two trees have active ones,
// Incinerate and Wrack. Neither a single rank nor row 7 implies Active; the flag has to be read.
constexpr entry e105890[] = {{1300372, "Demonic Pact", 1, false, 0}};
constexpr entry e105891[] = {{1300373, "Master Demonologist", 5, false, 0}};
constexpr entry e105892[] = {{1300374, "Soul Link", 1, true, 0}};
constexpr entry e105893[] = {{1300375, "Demonic Knowledge", 3, false, 0}};
constexpr entry e105894[] = {{1300376, "Improved Felhunter", 3, false, 0}};
// 300000 milliseconds, five minutes, is the longest of the four warlock cooldowns; the others are
// 10000, 15000 and 180000.
constexpr entry e105895[] = {{1300377, "Fel Domination", 1, true, 300000}};
constexpr entry e105896[] = {{1300378, "Demonic Brand", 3, false, 0}};
constexpr entry e105897[] = {{1300379, "Decimation", 2, false, 0}};
constexpr entry e105898[] = {{1300380, "Master Summoner", 2, false, 0}};
constexpr entry e105899[] = {{1300381, "Demonic Energies", 2, false, 0}};
constexpr entry e105900[] = {{1300382, "Demonic Sacrifice", 1, true, 0}};
constexpr entry e105901[] = {{1300383, "Improved Sayaad", 3, false, 0}};
constexpr entry e105902[] = {{1300384, "Demonic Aegis", 2, false, 0}};
constexpr entry e105903[] = {{1300385, "Fel Vitality", 3, false, 0}};
constexpr entry e105904[] = {{1300386, "Improved Voidwalker", 3, false, 0}};
constexpr entry e105905[] = {{1300387, "Improved Health Funnel", 2, false, 0}};
// Row 1 of Demonology has four nodes, 105905 to 105908, one in each column, though not in column
// order. This one is in the fourth: 5020 + 3 x 600 = 6820.
constexpr entry e105906[] = {{1300388, "Unholy Power", 5, false, 0}};
constexpr entry e105907[] = {{1300389, "Demonic Embrace", 5, false, 0}};
constexpr entry e105908[] = {{1300390, "Improved Imp", 3, false, 0}};
constexpr entry e105909[] = {{1300391, "Wrack", 1, true, 0}};
constexpr entry e105910[] = {{1300392, "Shadow Mastery", 5, false, 0}};
constexpr entry e105911[] = {{1300393, "Soul Siphon", 3, false, 0}};
constexpr entry e105912[] = {{1300394, "Siphon Life", 1, true, 0}};
constexpr entry e105913[] = {{1300395, "Curse of Exhaustion", 1, true, 0}};
constexpr entry e105914[] = {{1300396, "Nightfall", 2, false, 0}};
// Y is 3320, ten less than row 3's 3330, while X 2220 is column 3. By a plain comparison of Y it
// comes before the row's other nodes, including those in columns 1 and 2.
constexpr entry e105916[] = {{1300397, "Amplify Curse", 1, true, 180000}};
constexpr entry e105917[] = {{1300398, "Pandemic", 3, false, 0}};
constexpr entry e105918[] = {{1300399, "Fel Concentration", 3, false, 0}};
constexpr entry e105919[] = {{1300400, "Improved Bane of Agony", 2, false, 0}};
constexpr entry e105920[] = {{1300401, "Improved Drains", 3, false, 0}};
// Y is 2120, ten less than the first row's 2130; X 1020 is column 1. It would lead that row by
// column anyway, so the offset doesn't alter the order. Integer division still gives the first
// row, since (2120 - 2130) / 600 is 0 when C++ rounds towards zero.
constexpr entry e105921[] = {{1300402, "Improved Life Tap", 2, false, 0}};
constexpr entry e105922[] = {{1300403, "Soul Harvest", 2, false, 0}};
constexpr entry e105923[] = {{1300404, "Malediction", 5, false, 0}};
constexpr entry e105924[] = {{1300405, "Improved Corruption", 5, false, 0}};
constexpr entry e105925[] = {{1300406, "Suppression", 5, false, 0}};
// The ID jumps from 105925 to this last row. It is the seventeenth Affliction node and holds row
// 4, column 1, beside Nightfall and Curse of Exhaustion.
constexpr entry e110876[] = {{1300407, "Malevolence", 5, false, 0}};
// Destruction (16 rows), Demonology (19) and Affliction (17) follow one another as unbroken
// blocks, the trees in reverse order. The 52 rows give an empty string of 204 bits, 34 full
// characters with no spare bits. Buying Incinerate alone lengthens it by 3 bits to 207, which
// needs a 35th character and leaves three bits that must be zero.
constexpr node nodes1116[] = {
    {105874, 2, 5730, 9680, e105874},  {105875, 2, 5130, 10280, e105875},
    {105876, 2, 4530, 9680, e105876},  {105877, 2, 4530, 10280, e105877},
    {105878, 2, 4530, 9080, e105878},  {105879, 2, 3930, 9680, e105879},
    {105880, 2, 3930, 10280, e105880}, {105881, 2, 2130, 9080, e105881},
    {105882, 2, 3930, 9080, e105882},  {105883, 2, 3330, 9680, e105883},
    {105884, 2, 3330, 10280, e105884}, {105885, 2, 2730, 9080, e105885},
    {105886, 2, 2730, 10280, e105886}, {105887, 2, 2730, 9680, e105887},
    {105888, 2, 2130, 10280, e105888}, {105889, 2, 2130, 9680, e105889},
    {105890, 1, 5730, 5620, e105890},  {105891, 1, 5130, 6220, e105891},
    {105892, 1, 4530, 5620, e105892},  {105893, 1, 4530, 6220, e105893},
    {105894, 1, 4530, 5020, e105894},  {105895, 1, 3930, 6220, e105895},
    {105896, 1, 3930, 6820, e105896},  {105897, 1, 3930, 5020, e105897},
    {105898, 1, 3330, 6220, e105898},  {105899, 1, 2730, 6820, e105899},
    {105900, 1, 3330, 5620, e105900},  {105901, 1, 3330, 5020, e105901},
    {105902, 1, 2730, 5020, e105902},  {105903, 1, 2730, 6220, e105903},
    {105904, 1, 2730, 5620, e105904},  {105905, 1, 2130, 5020, e105905},
    {105906, 1, 2130, 6820, e105906},  {105907, 1, 2130, 6220, e105907},
    {105908, 1, 2130, 5620, e105908},  {105909, 0, 5730, 1620, e105909},
    {105910, 0, 5130, 2220, e105910},  {105911, 0, 4530, 2220, e105911},
    {105912, 0, 4530, 1620, e105912},  {105913, 0, 3930, 2220, e105913},
    {105914, 0, 3930, 1620, e105914},  {105916, 0, 3320, 2220, e105916},
    {105917, 0, 3330, 2820, e105917},  {105918, 0, 3330, 1620, e105918},
    {105919, 0, 3330, 1020, e105919},  {105920, 0, 2730, 2220, e105920},
    {105921, 0, 2120, 1020, e105921},  {105922, 0, 2730, 1620, e105922},
    {105923, 0, 2730, 1020, e105923},  {105924, 0, 2130, 2220, e105924},
    {105925, 0, 2130, 1620, e105925},  {110876, 0, 3930, 1020, e110876},
};

// WARRIOR, class tree 1117.
constexpr entry e105926[] = {{1300408, "Improved Intercept", 2, false, 0}};
constexpr entry e105927[] = {{1300409, "Death Wish", 1, true, 180000}};
// Five ranks under spell 1300410; the shaman talent of the same name also has five but is spell
// 1300021.
constexpr entry e105928[] = {{1300410, "Flurry", 5, false, 0}};
constexpr entry e105930[] = {{1300411, "Bloodthirst", 1, true, 6000}};
constexpr entry e105931[] = {{1300412, "Enrage", 5, false, 0}};
constexpr entry e105932[] = {{1300413, "Improved Execute", 2, false, 0}};
// Rogue and warrior share this name and its five ranks. A search by name gives one node from each,
// and spell 1300414 marks the warrior's.
constexpr entry e105933[] = {{1300414, "Dual Wield Specialization", 5, false, 0}};
constexpr entry e105934[] = {{1300415, "Blood Craze", 3, false, 0}};
// The only active warrior talent with no cooldown; the other eight range from 6000 to 180000
// milliseconds.
constexpr entry e105935[] = {{1300416, "Piercing Howl", 1, true, 0}};
constexpr entry e105937[] = {{1300417, "Unbridled Wrath", 5, false, 0}};
constexpr entry e105938[] = {{1300418, "Booming Voice", 5, false, 0}};
constexpr entry e105939[] = {{1300419, "Cruelty", 5, false, 0}};
// Row 7 of Arms. A loadout with just Mortal Strike, Bloodthirst and Shield Slam has one point in
// each tree, so by the tie rule its spec reads Arms / Fury / Protection.
constexpr entry e105941[] = {{1300420, "Mortal Strike", 1, true, 6000}};
constexpr entry e105942[] = {{1300421, "Improved Hamstring", 3, false, 0}};
constexpr entry e105944[] = {{1300422, "Weaponmaster", 5, false, 0}};
constexpr entry e105945[] = {{1300423, "Sweeping Strikes", 1, true, 30000}};
constexpr entry e105947[] = {{1300424, "Impale", 2, false, 0}};
// Paladin and warrior both have three ranks under this name, as spells 1300178 and 1300425.
constexpr entry e105948[] = {{1300425, "Two-Handed Weapon Specialization", 3, false, 0}};
constexpr entry e105949[] = {{1300426, "Spearing Strike", 1, true, 20000}};
constexpr entry e105950[] = {{1300427, "Deep Wounds", 3, false, 0}};
constexpr entry e105951[] = {{1300428, "Anger Management", 1, false, 0}};
constexpr entry e105952[] = {{1300429, "Improved Overpower", 2, false, 0}};
// A Fury node inside the Arms block, between 105952 and 105954. Its three ranks count towards tree
// 1, so adding up points by block of rows could give a loadout the wrong spec.
constexpr entry e105953[] = {{1300430, "Furious Precision", 3, false, 0}};
constexpr entry e105954[] = {{1300431, "Improved Tactical Mastery", 5, false, 0}};
constexpr entry e105955[] = {{1300432, "Improved Charge", 2, false, 0}};
constexpr entry e105956[] = {{1300433, "Improved Rend", 3, false, 0}};
constexpr entry e105957[] = {{1300434, "Deflection", 5, false, 0}};
constexpr entry e105958[] = {{1300435, "Improved Heroic Strike", 3, false, 0}};
constexpr entry e105959[] = {{1300436, "Shield Slam", 1, true, 6000}};
constexpr entry e105961[] = {{1300437, "Focused Rage", 3, false, 0}};
constexpr entry e105962[] = {{1300438, "Bastion", 5, false, 0}};
constexpr entry e105963[] = {{1300439, "Improved Shield Bash", 2, false, 0}};
constexpr entry e105964[] = {{1300440, "Improved Shield Wall", 2, false, 0}};
constexpr entry e105965[] = {{1300441, "Concussion Blow", 1, true, 45000}};
constexpr entry e105966[] = {{1300442, "Vanguard", 1, false, 0}};
constexpr entry e105967[] = {{1300443, "Improved Disarm", 3, false, 0}};
constexpr entry e105968[] = {{1300444, "Improved Sunder Armor", 3, false, 0}};
constexpr entry e105969[] = {{1300445, "Improved Revenge", 3, false, 0}};
constexpr entry e105970[] = {{1300446, "Last Stand", 1, true, 180000}};
constexpr entry e105971[] = {{1300447, "Master of Defense", 2, false, 0}};
constexpr entry e105972[] = {{1300448, "Improved Thunder Clap", 3, false, 0}};
constexpr entry e105974[] = {{1300449, "Improved Bloodrage", 2, false, 0}};
// Five ranks, like the paladin's; the shaman talent of this name stops at three.
constexpr entry e105975[] = {{1300450, "Anticipation", 5, false, 0}};
// Two ranks more than the paladin's three. Bought partially, it may hold 1 to 4.
constexpr entry e105976[] = {{1300451, "Shield Specialization", 5, false, 0}};
// Back to Fury for two rows after the Protection block, this one and 105978.
constexpr entry e105977[] = {{1300452, "Raging Blows", 1, false, 0}};
constexpr entry e105978[] = {{1300453, "Improved Berserker Rage", 2, false, 0}};
// From here on each row changes tree: 0, 2, 1, 0, 1, 2. These last six rows hold two nodes of each
// tree.
constexpr entry e110524[] = {{1300454, "Bloodthrill", 5, false, 0}};
constexpr entry e110856[] = {{1300455, "Defiance", 3, false, 0}};
constexpr entry e110857[] = {{1300456, "Lingering Rage", 5, false, 0}};
constexpr entry e110858[] = {{1300457, "Improved Slam", 2, false, 0}};
constexpr entry e113569[] = {{1300458, "Gore Drinker", 2, false, 0}};
// The highest node ID in all nine trees. A further warrior node with a lower ID would have to go
// in above this row, which would push this record further along the string.
constexpr entry e113570[] = {{1300459, "Iron Will", 5, false, 0}};
// Fifty-two rows, 17 Arms, 17 Fury and 18 Protection. Each row joins an ID, a tree, a place and an
// entry array. By its stated rules checkTables refuses a Tree outside 0 to 2, an ID out of order
// or an empty entry list, but it has no rule about places or about which array a row names. Those
// need a test that names the node, such as the one for the off-grid places.
constexpr node nodes1117[] = {
    {105926, 1, 4530, 6820, e105926},  {105927, 1, 4530, 5620, e105927},
    {105928, 1, 5130, 5620, e105928},  {105930, 1, 5730, 5620, e105930},
    {105931, 1, 3930, 6220, e105931},  {105932, 1, 3930, 6820, e105932},
    {105933, 1, 3930, 5020, e105933},  {105934, 1, 3330, 6220, e105934},
    {105935, 1, 3330, 5620, e105935},  {105937, 1, 2730, 6220, e105937},
    {105938, 1, 2130, 5620, e105938},  {105939, 1, 2130, 6220, e105939},
    {105941, 0, 5730, 1620, e105941},  {105942, 0, 5130, 2220, e105942},
    {105944, 0, 4530, 2220, e105944},  {105945, 0, 4530, 1620, e105945},
    {105947, 0, 3930, 2220, e105947},  {105948, 0, 3930, 1620, e105948},
    {105949, 0, 3930, 1020, e105949},  {105950, 0, 3330, 2220, e105950},
    {105951, 0, 3330, 1620, e105951},  {105952, 0, 2730, 2820, e105952},
    {105953, 1, 3330, 5020, e105953},  {105954, 0, 2730, 1620, e105954},
    {105955, 0, 2730, 1020, e105955},  {105956, 0, 2130, 2220, e105956},
    {105957, 0, 2130, 1620, e105957},  {105958, 0, 2130, 1020, e105958},
    {105959, 2, 5730, 9680, e105959},  {105961, 2, 4530, 10280, e105961},
    {105962, 2, 5130, 10280, e105962}, {105963, 2, 3930, 10280, e105963},
    {105964, 2, 4530, 9080, e105964},  {105965, 2, 4530, 9680, e105965},
    {105966, 2, 3930, 9680, e105966},  {105967, 2, 3330, 10280, e105967},
    {105968, 2, 3930, 9080, e105968},  {105969, 2, 2730, 10280, e105969},
    {105970, 2, 3330, 9080, e105970},  {105971, 2, 3330, 9680, e105971},
    {105972, 2, 2730, 10880, e105972}, {105974, 2, 2130, 9080, e105974},
    {105975, 2, 2730, 9080, e105975},  {105976, 2, 2130, 9680, e105976},
    {105977, 1, 3930, 5620, e105977},  {105978, 1, 4530, 5020, e105978},
    {110524, 0, 4530, 1020, e110524},  {110856, 2, 3330, 10880, e110856},
    {110857, 1, 2730, 5620, e110857},  {110858, 0, 5130, 1020, e110858},
    {113569, 1, 5130, 6220, e113569},  {113570, 2, 2130, 10280, e113570},
};

// Joins each class to its nodes and tree names. Names is indexed by a node's Tree, so the order of
// the three strings is part of the data: Tree 2 in nodes1089 means Restoration. Restoration, Holy
// and Protection each occur in two classes, so a tree name identifies a tree only together with
// Class. The Class text must equal the one in specList, which checkTables compares. Another class
// would also need a spec row and new totals in the tests.
constexpr tree treeList[] = {
    {1082, "SHAMAN", {"Elemental Combat", "Enhancement", "Restoration"}, nodes1082},
    {1089, "DRUID", {"Balance", "Feral Combat", "Restoration"}, nodes1089},
    {1091, "HUNTER", {"Beast Mastery", "Marksmanship", "Survival"}, nodes1091},
    {1100, "PALADIN", {"Holy", "Protection", "Retribution"}, nodes1100},
    {1111, "ROGUE", {"Assassination", "Combat", "Subtlety"}, nodes1111},
    {1112, "MAGE", {"Arcane", "Fire", "Frost"}, nodes1112},
    {1114, "PRIEST", {"Discipline", "Holy", "Shadow Magic"}, nodes1114},
    {1116, "WARLOCK", {"Affliction", "Demonology", "Destruction"}, nodes1116},
    {1117, "WARRIOR", {"Arms", "Fury", "Protection"}, nodes1117},
};

// Specs an export string can name. All stand for their class as a whole.
constexpr spec specList[] = {
    {1482, "MAGE", "Mage", 1112, true},       {1484, "DRUID", "Druid", 1089, true},
    {1485, "HUNTER", "Hunter", 1091, true},   {1486, "PALADIN", "Paladin", 1100, true},
    {1487, "PRIEST", "Priest", 1114, true},   {1488, "ROGUE", "Rogue", 1111, true},
    {1489, "SHAMAN", "Shaman", 1082, true},   {1490, "WARLOCK", "Warlock", 1116, true},
    {1491, "WARRIOR", "Warrior", 1117, true},
};

}  // namespace

// The array turns into a span over all its rows with the length taken from its type, so a new row
// is picked up without a count to update. The span refers to constant data that exists for the
// whole run, so callers may keep it and pointers into it.
std::span<const tree> trees() { return treeList; }
// The rows are ordered by spec ID, which isn't the order of the class trees: the first spec is the
// mage's while the first tree is the shaman's. Pair the two through the spec's Tree field, not by
// position.
std::span<const spec> specs() { return specList; }

}  // namespace ostrel::talents
