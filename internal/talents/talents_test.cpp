/*
 * Tests the talent package from both ends: the built-in tables are checked against counts and
 * known rows, and export strings written bit by bit here are fed to Decode, whose Loadouts then go
 * through Spec, Key, Has and DisplaySpec. The encoder walks the node table, so a node's place in
 * that table, not its ID, decides where its bits fall. Decoded results are reached through
 * mustDecode, which keeps them alive for the rest of the run. Failure cases compare the error kind
 * and in many places its exact text, so rewording a message breaks tests here.
 */
#include "internal/talents/talents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/talents/trees.h"

namespace ostrel::talents {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// ---- A test-only writer of export strings, following the bit layout the decoder reads ----

class BitWriter {
 public:
  // Appends the low `n` bits of `v`, least significant first, so put(2, 8) stores 0,1,0,0,0,0,0,0.
  // Higher bits of `v` are dropped without notice, and `n` must not exceed 64, the width of `v`.
  void put(uint64_t v, int n) {
    for (int i = 0; i < n; i++) bits_.push_back((v >> i) & 1);
  }
  size_t size() const { return bits_.size(); }
  // The text, the last character's unused bits set to `tail` (0 for a well-formed string).
  std::string text(unsigned tail = 0) const {
    // A character's index is its six-bit value: A is 0, a is 26, 0 is 52 and / is 63. No padding
    // character such as = is produced.
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Padding goes into a copy, so text can be called several times with different tails and the
    // writer can still take more bits afterwards.
    std::vector<bool> b = bits_;
    // Fills up to a multiple of six. 202 bits leave 4 in the last group, so two bits of `tail` are
    // used; a length that already divides by six uses none, and `tail` then has no effect.
    for (unsigned i = 0; b.size() % 6 != 0; i++) b.push_back((tail >> i) & 1);
    std::string out;
    for (size_t k = 0; k < b.size(); k += 6) {
      unsigned v = 0;
      // The first bit of each group becomes the lowest bit of the character. With version 2 the
      // first six bits are 0,1,0,0,0,0, giving 2 and the letter C.
      for (unsigned j = 0; j < 6; j++) v |= unsigned{b[k + j]} << j;
      out += kAlphabet[v];
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// How one node is written: granted, bought at full rank, bought with `ranks` (partial), and
// optionally with a choice index.
struct Pick {
  // Takes precedence: encodeBits writes nothing after the granted marker, so the other fields are
  // ignored when this is set. A default Pick means bought at full rank.
  bool granted = false;
  int ranks = 0;  // 0: no partial field
  bool partial = false;
  // Any value from 0 up is written as a two-bit index, so 3 is the largest that survives; -1
  // leaves the index out.
  int choice = -1;
};

// Writes 8 + 16 + 64 + 64 = 152 bits, the offset at which the node records begin.
void header(BitWriter& w, int version, int spec) {
  w.put(version, 8);
  w.put(spec, 16);
  w.put(0x0123456789abcdefULL, 64);  // tree hash, ignored
  w.put(0xfedcba9876543210ULL, 64);
}

// Writes one record per node in table order. An untaken node costs 1 bit, a granted one 2, one
// bought in full 4, and one bought partially without a choice 1 + 1 + 1 + 6 + 1 = 10. `specID` has
// to be in the spec table, since the lookup results are used directly. An ID in `picks` that the
// tree lacks is silently left out, and impossible ranks or choices are written as given.
BitWriter encodeBits(int specID, const std::map<int, Pick>& picks) {
  BitWriter w;
  header(w, 2, specID);
  const tree* t = findTree(findSpec(specID)->Tree);
  for (const node& n : t->Nodes) {
    auto it = picks.find(n.ID);
    if (it == picks.end()) {
      w.put(0, 1);
      continue;
    }
    const Pick& p = it->second;
    w.put(1, 1);
    if (p.granted) {
      w.put(0, 1);
      continue;
    }
    w.put(1, 1);
    w.put(p.partial ? 1 : 0, 1);
    // Six bits hold ranks 0 to 63, the same ceiling that checkTables puts on MaxRanks.
    if (p.partial) w.put(p.ranks, 6);
    w.put(p.choice >= 0 ? 1 : 0, 1);
    if (p.choice >= 0) w.put(p.choice, 2);
  }
  return w;
}

std::string encode(int specID, const std::map<int, Pick>& picks) {
  return encodeBits(specID, picks).text();
}

// Returns a reference that stays valid after the call: `keep` holds a shared_ptr to each decoded
// Loadout, and when the vector grows it moves the pointers, not the Loadouts. On failure the test
// is marked failed and an empty Loadout comes back, so callers go on without a null check.
const Loadout& mustDecode(const std::string& s) {
  static std::vector<std::shared_ptr<const Loadout>> keep;
  auto r = Decode(s);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  if (!r) {
    static const Loadout empty;
    return empty;
  }
  keep.push_back(*r);
  return *keep.back();
}

// ---- Built-in tables ----

TEST(Tables, InitPassesAndCountsHold) {
  ASSERT_TRUE(Init().has_value());
  struct Want {
    int id;
    std::string_view cls;
    std::array<std::string_view, 3> names;
    std::array<int, 3> perTree;
    int active;
  };
  const Want want[] = {
      {1082, "SHAMAN", {"Elemental Combat", "Enhancement", "Restoration"}, {16, 18, 16}, 7},
      {1089, "DRUID", {"Balance", "Feral Combat", "Restoration"}, {16, 20, 16}, 9},
      {1091, "HUNTER", {"Beast Mastery", "Marksmanship", "Survival"}, {16, 17, 19}, 9},
      {1100, "PALADIN", {"Holy", "Protection", "Retribution"}, {17, 16, 17}, 9},
      {1111, "ROGUE", {"Assassination", "Combat", "Subtlety"}, {17, 17, 19}, 10},
      {1112, "MAGE", {"Arcane", "Fire", "Frost"}, {18, 17, 19}, 10},
      {1114, "PRIEST", {"Discipline", "Holy", "Shadow Magic"}, {18, 18, 18}, 10},
      {1116, "WARLOCK", {"Affliction", "Demonology", "Destruction"}, {17, 19, 16}, 11},
      {1117, "WARRIOR", {"Arms", "Fury", "Protection"}, {17, 17, 18}, 9},
  };
  ASSERT_EQ(trees().size(), 9u);
  int nodes = 0, active = 0, withCooldown = 0;
  std::set<std::string_view> names;
  std::map<std::string_view, int> nameCount;
  for (const Want& w : want) {
    const tree* t = findTree(w.id);
    ASSERT_NE(t, nullptr) << w.id;
    EXPECT_EQ(t->Class, w.cls);
    EXPECT_EQ(t->Names, w.names);
    std::array<int, 3> per{};
    int act = 0;
    std::set<std::string_view> inClass;
    for (const node& n : t->Nodes) {
      // Tree indexes the array directly, so this counts on the table rule that Tree is 0, 1 or 2.
      per[static_cast<size_t>(n.Tree)]++;
      ASSERT_EQ(n.Entries.size(), 1u);
      const entry& e = n.Entries[0];
      EXPECT_TRUE(e.MaxRanks == 1 || e.MaxRanks == 2 || e.MaxRanks == 3 || e.MaxRanks == 5)
          << e.Name;
      EXPECT_GE(e.Spell, 5570) << e.Name;
      EXPECT_LE(e.Spell, 1323967) << e.Name;
      if (e.Active) {
        act++;
        EXPECT_EQ(e.MaxRanks, 1) << e.Name;
        if (e.Cooldown > 0) withCooldown++;
      } else {
        EXPECT_EQ(e.Cooldown, 0) << e.Name;
      }
      // insert tells whether the name is new to this class. Lightning Reflexes ends at 1 + 100 + 1
      // = 102 (twice hunter, once rogue), Holy Specialization at 101, and Deflection, found in
      // four classes, at 4.
      if (inClass.insert(e.Name).second)
        nameCount[e.Name]++;
      else
        nameCount[e.Name] += 100;  // marks a name repeated within one class
    }
    EXPECT_EQ(per, w.perTree) << w.cls;
    EXPECT_EQ(act, w.active) << w.cls;
    nodes += static_cast<int>(t->Nodes.size());
    active += act;
  }
  EXPECT_EQ(nodes, 469);
  EXPECT_EQ(active, 84);
  // So 84 - 62 = 22 active talents have no cooldown. The loop above demands a cooldown of 0 only
  // from passive ones.
  EXPECT_EQ(withCooldown, 62);
  // Fourteen names stand in more than one node; two of them twice within one class.
  int repeated = 0, withinClass = 0;
  // With nine classes, a count of 100 or more can only come from a repeat inside one class. Such a
  // name also counts as repeated, so the 2 are part of the 14.
  for (auto& [name, c] : nameCount) {
    if (c >= 100) withinClass++;
    if (c >= 2) repeated++;
  }
  EXPECT_EQ(repeated, 14);
  EXPECT_EQ(withinClass, 2);
}

TEST(Tables, SpecsAreTheNineClassWideOnes) {
  struct Want {
    int id;
    std::string_view cls, name;
    int tree;
  };
  const Want want[] = {{1482, "MAGE", "Mage", 1112},      {1484, "DRUID", "Druid", 1089},
                       {1485, "HUNTER", "Hunter", 1091},  {1486, "PALADIN", "Paladin", 1100},
                       {1487, "PRIEST", "Priest", 1114},  {1488, "ROGUE", "Rogue", 1111},
                       {1489, "SHAMAN", "Shaman", 1082},  {1490, "WARLOCK", "Warlock", 1116},
                       {1491, "WARRIOR", "Warrior", 1117}};
  ASSERT_EQ(specs().size(), 9u);
  for (const Want& w : want) {
    const spec* s = findSpec(w.id);
    ASSERT_NE(s, nullptr) << w.id;
    EXPECT_EQ(s->Class, w.cls);
    EXPECT_EQ(s->Name, w.name);
    EXPECT_EQ(s->Tree, w.tree);
    EXPECT_TRUE(s->ClassWide);
  }
  // The only ID between 1482 and 1491 that has no spec.
  EXPECT_EQ(findSpec(1483), nullptr);
}

// Pins seven places that the grid formula doesn't yield. The stored numbers are the expected
// values, so regenerating the canvas places from row and column would fail here.
TEST(Tables, OffGridNodesKeepTheirPlaces) {
  struct Want {
    int tree, id;
    std::string_view name;
    int t, y, x;
  };
  const Want want[] = {{1091, 104982, "Lightning Reflexes", 2, 5740, 102800},
                       {1091, 105003, "Improved Serpent Sting", 1, 39300, 6820},
                       {1100, 110875, "Improved Seal of Fury", 1, 3330, 5030},
                       {1100, 110878, "Swift Judgement", 1, 3930, 5030},
                       {1114, 105865, "Holy Specialization", 1, 21300, 9280},
                       {1116, 105916, "Amplify Curse", 0, 3320, 2220},
                       {1116, 105921, "Improved Life Tap", 0, 2120, 1020}};
  for (const Want& w : want) {
    const tree* t = findTree(w.tree);
    auto it =
        std::find_if(t->Nodes.begin(), t->Nodes.end(), [&](const node& n) { return n.ID == w.id; });
    // Also guards the dereferences below: ASSERT_NE leaves the test when the ID is absent.
    ASSERT_NE(it, t->Nodes.end()) << w.id;
    EXPECT_EQ(it->Entries[0].Name, w.name);
    EXPECT_EQ(it->Tree, w.t);
    EXPECT_EQ(it->Y, w.y);
    EXPECT_EQ(it->X, w.x);
  }
  // A node on the grid: Riptide, tree 2, row 7, column 2.
  const node& riptide = findTree(1082)->Nodes[0];
  // Row 7 is six steps of 600 below the first, at 5730; column 2 is one step to the right of 9080,
  // at 9680.
  EXPECT_EQ(riptide.Y, 2130 + 600 * 6);
  EXPECT_EQ(riptide.X, 9080 + 600);
}

TEST(Tables, CheckFindsEachBrokenInvariant) {
  // These arrays are static because the constexpr nodes below hold spans into them, and a constant
  // may only point at objects with static storage.
  static constexpr entry good[] = {{5570, "A", 1, true, 1000}};
  static constexpr entry noName[] = {{5570, "", 1, false, 0}};
  static constexpr entry activeRanks[] = {{5570, "A", 3, true, 0}};
  static constexpr node okNodes[] = {{1, 0, 0, 0, good}, {2, 1, 0, 0, good}};
  static constexpr node descending[] = {{2, 0, 0, 0, good}, {1, 0, 0, 0, good}};
  static constexpr node badTree[] = {{1, 3, 0, 0, good}};
  static constexpr node noEntry[] = {{1, 0, 0, 0, {}}};
  static constexpr node unnamed[] = {{1, 0, 0, 0, noName}};
  static constexpr node ranks[] = {{1, 0, 0, 0, activeRanks}};
  const tree ok[] = {{7, "MAGE", {"a", "b", "c"}, okNodes}};
  const spec okSpec[] = {{70, "MAGE", "Mage", 7, true}};
  // The baseline has to pass first: the cases reuse its pieces and break one rule each, so a
  // failure below can be put down to that rule. Both nodes sit at 0, 0, so the place on the canvas
  // is not something checkTables objects to.
  ASSERT_TRUE(checkTables(ok, okSpec).has_value());

  auto withNodes = [](std::span<const node> ns) {
    return std::array<tree, 1>{tree{7, "MAGE", {"a", "b", "c"}, ns}};
  };
  struct Case {
    std::string_view what;
    std::vector<tree> ts;
    std::vector<spec> ss;
  };
  // Copies the one-element array into a vector, the type Case holds. The nodes are still reached
  // through spans, so they must outlive the cases, as the static arrays above do.
  auto one = [&](std::span<const node> ns) {
    auto a = withNodes(ns);
    return std::vector<tree>(a.begin(), a.end());
  };
  const Case cases[] = {
      {"descending", one(descending), {okSpec[0]}},
      {"bad tree", one(badTree), {okSpec[0]}},
      {"no entry", one(noEntry), {okSpec[0]}},
      {"unnamed", one(unnamed), {okSpec[0]}},
      {"active with ranks", one(ranks), {okSpec[0]}},
      {"unknown tree", one(okNodes), {{70, "MAGE", "Mage", 8, true}}},
      {"class differs", one(okNodes), {{70, "DRUID", "Druid", 7, true}}},
      {"spec twice", one(okNodes), {okSpec[0], okSpec[0]}},
      {"tree twice", {ok[0], ok[0]}, {okSpec[0]}},
  };
  for (const Case& c : cases) {
    auto r = checkTables(c.ts, c.ss);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith("talents: ")) << c.what;
  }
}

// ---- Named ----

TEST(Named, NaturesSwiftnessIsShamanAndDruid) {
  auto got = Named("Nature's Swiftness");
  ASSERT_EQ(got.size(), 2u);
  std::vector<int> spells;
  for (const Node& n : got) {
    spells.push_back(n.Spell);
    EXPECT_EQ(n.Tree, 2);
    EXPECT_EQ(n.Rank, 1);
    EXPECT_EQ(n.MaxRank, 1);
    EXPECT_TRUE(n.Active);
    EXPECT_FALSE(n.Granted);
    // The table's 180000 milliseconds compare equal to 180s because chrono brings both to a common
    // unit.
    EXPECT_EQ(n.Cooldown, 180s);
  }
  EXPECT_THAT(spells, UnorderedElementsAre(16188, 17116));
}

TEST(Named, Table) {
  // `rank` is expected for both Rank and MaxRank, as Named reports a talent at full rank. Rows
  // with count 0 never reach the inner loop, so their rank and cooldown are not compared.
  struct Case {
    std::string_view name;
    size_t count;
    int rank;
    std::chrono::nanoseconds cooldown;
  };
  const Case cases[] = {
      {"Lightning Reflexes", 3, 5, 0s},
      {"Cold Snap", 1, 1, 600s},
      {"Shadowform", 1, 1, 1500ms},
      {"riptide", 0, 0, 0s},
      {"", 0, 0, 0s},
      {"Riptide", 1, 1, 6s},
  };
  for (const Case& c : cases) {
    auto got = Named(c.name);
    ASSERT_EQ(got.size(), c.count) << c.name;
    for (const Node& n : got) {
      EXPECT_EQ(n.Rank, c.rank) << c.name;
      EXPECT_EQ(n.MaxRank, c.rank) << c.name;
      EXPECT_EQ(n.Cooldown, c.cooldown) << c.name;
      EXPECT_EQ(n.Name, c.name);
    }
  }
  // Two of the three Lightning Reflexes are the hunter's, both spell 19168; Cold Snap is 12472.
  int hunter = 0;
  for (const Node& n : Named("Lightning Reflexes"))
    if (n.Spell == 19168) hunter++;
  EXPECT_EQ(hunter, 2);
  EXPECT_EQ(Named("Cold Snap")[0].Spell, 12472);
  EXPECT_EQ(Named("Shadowform")[0].Spell, 15473);
}

TEST(Named, EveryActiveTalentIsRankOneAtFullRank) {
  int active = 0;
  for (const tree& t : trees())
    for (const node& n : t.Nodes)
      for (const entry& e : n.Entries) {
        if (!e.Active) continue;
        // Named can return several nodes for one name, so only the active ones are held to rank 1.
        // The total counts entries, not names: Nature's Swiftness adds two to the 84.
        for (const Node& got : Named(e.Name)) {
          if (got.Active) {
            EXPECT_EQ(got.Rank, 1) << e.Name;
          }
        }
        active++;
      }
  EXPECT_EQ(active, 84);
}

// ---- Decode ----

TEST(Decode, RejectsTextsOutsideTheAlphabet) {
  const std::string valid = encode(1489, {});
  // Covers both length limits, 0 and one over 512, then characters outside the alphabet. The rows
  // with - and _ replace one character and keep the length, so only that character can cause the
  // refusal. The last row needs its explicit length 5, as a plain literal would end at the zero
  // byte.
  const std::string cases[] = {
      "",
      std::string(513, 'A'),
      valid + "=",
      valid.substr(0, 10) + " " + valid.substr(10),
      valid + "\n",
      valid.substr(0, 5) + "-" + valid.substr(6),
      valid.substr(0, 5) + "_" + valid.substr(6),
      valid.substr(0, 5) + "\xc3\xa9" + valid.substr(6),  // é
      valid.substr(0, 5) + "\xff" + valid.substr(6),      // invalid UTF-8
      std::string("AB\0CD", 5),
  };
  for (const std::string& s : cases) {
    auto r = Decode(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_TRUE(base::Is(r.error(), errNotImportString)) << s << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text(), "talents: not a talent import string");
  }
}

TEST(Decode, HeaderFailures) {
  // 25 characters cannot hold the 152 header bits.
  {
    BitWriter w;
    header(w, 2, 1489);
    auto r = Decode(w.text().substr(0, 25));
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), errNotImportString));
  }
  // 26 characters: the header and four zero bits, which run out before the 50 nodes.
  {
    BitWriter w;
    header(w, 2, 1489);
    std::string s = w.text();
    ASSERT_EQ(s.size(), 26u);
    auto r = Decode(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), errNoFit));
    EXPECT_EQ(r.error().Text(), "talents: the string doesn't fit the spec's tree");
  }
  {
    BitWriter w;
    header(w, 1, 1489);
    // Fifty zero bits complete an otherwise valid empty shaman string, leaving the version as the
    // only thing wrong with it.
    w.put(0, 50);
    auto r = Decode(w.text());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), errVersion));
    EXPECT_EQ(r.error().Text(), "talents: serialization version not supported");
  }
  {
    BitWriter w;
    header(w, 2, 1483);
    w.put(0, 50);
    auto r = Decode(w.text());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), errUnknownSpec));
    EXPECT_EQ(r.error().Text(), "talents: spec not known in this client build");
  }
}

TEST(Decode, EmptyLoadoutAndTrailingBits) {
  BitWriter w = encodeBits(1489, {});
  // One 0 for each of the 50 shaman nodes follows the header, 202 bits in all. The 34 characters
  // carry 204, which leaves two spare bits for the loop below.
  ASSERT_EQ(w.size(), 152u + 50u);
  const std::string s = w.text();
  ASSERT_EQ(s.size(), 34u);
  const Loadout& l = mustDecode(s);
  EXPECT_EQ(l.SpecID, 1489);
  EXPECT_EQ(l.Class, "SHAMAN");
  EXPECT_EQ(l.TreeID, 1082);
  EXPECT_EQ(l.Trees,
            (std::array<std::string, 3>{"Elemental Combat", "Enhancement", "Restoration"}));
  EXPECT_TRUE(l.Nodes.empty());
  EXPECT_EQ(l.Points, (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(Spec(l), "");

  // An extra character is refused even though its six bits are all zero, and tails 1, 2 and 3 are
  // the three nonzero settings of the two spare bits. Unused bits must be zero and fewer than a
  // whole character.
  for (const std::string& bad : {s + "A", w.text(1), w.text(2), w.text(3)}) {
    auto r = Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), errNoFit)) << bad;
  }
}

TEST(Decode, GrantedTalentTakesRankOneAndNoPoints) {
  // Purification, 5 ranks, granted.
  const Loadout& l = mustDecode(encode(1489, {{104725, Pick{.granted = true}}}));
  ASSERT_EQ(l.Nodes.size(), 1u);
  const Node& n = l.Nodes[0];
  EXPECT_EQ(n.ID, 104725);
  EXPECT_EQ(n.Name, "Purification");
  EXPECT_EQ(n.Rank, 1);
  EXPECT_EQ(n.MaxRank, 5);
  EXPECT_TRUE(n.Granted);
  EXPECT_EQ(l.Points, (std::array<int, 3>{0, 0, 0}));
}

TEST(Decode, PerNodeFailuresWrapNoFit) {
  struct Case {
    std::map<int, Pick> picks;
    std::string text;
  };
  const std::string fit = "talents: the string doesn't fit the spec's tree";
  // A partial rank must lie strictly between 0 and the maximum, so a one-rank node can't be
  // partial at all; 63 is the largest value six bits carry. These nodes offer a single entry, so
  // even choice 0 is refused. 104724 is the first shaman node and 104773 the last.
  const Case cases[] = {
      {{{104724, Pick{.ranks = 0, .partial = true}}}, fit + ": node 104724 has 0 of 1 ranks"},
      {{{104724, Pick{.ranks = 1, .partial = true}}}, fit + ": node 104724 has 1 of 1 ranks"},
      {{{104725, Pick{.ranks = 5, .partial = true}}}, fit + ": node 104725 has 5 of 5 ranks"},
      {{{104725, Pick{.ranks = 63, .partial = true}}}, fit + ": node 104725 has 63 of 5 ranks"},
      {{{104724, Pick{.choice = 0}}}, fit + ": node 104724 has no choice 0"},
      {{{104724, Pick{.choice = 3}}}, fit + ": node 104724 has no choice 3"},
      {{{104773, Pick{.choice = 1}}}, fit + ": node 104773 has no choice 1"},
  };
  for (const Case& c : cases) {
    auto r = Decode(encode(1489, c.picks));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(base::Is(r.error(), errNoFit)) << c.text;
  }
}

TEST(Decode, CutStreamFailsWithNoFit) {
  // Every node bought in full, then the text cut at each length from the header on: each fails,
  // and none crashes.
  std::map<int, Pick> all;
  // A default Pick takes 4 bits, so the whole string has 152 + 50 x 4 = 352 bits and 59
  // characters. The talents cost 148 points together and are still expected to decode, so a cap on
  // points below that would fail here.
  for (const node& n : findTree(1082)->Nodes) all[n.ID] = Pick{};
  const std::string full = encode(1489, all);
  ASSERT_TRUE(Decode(full).has_value());
  // Starts at 26, the shortest text that holds the header. The last length tried, 58, carries 348
  // bits, exactly the header and 49 of the 50 nodes.
  for (size_t len = 26; len < full.size(); len++) {
    auto r = Decode(full.substr(0, len));
    ASSERT_FALSE(r) << len;
    EXPECT_TRUE(base::Is(r.error(), errNoFit)) << len;
  }
}

TEST(Decode, RoundTripsEveryClass) {
  // For each spec: every third node bought in full, every fifth granted, and the multi-rank
  // ones among the rest bought one short of full.
  for (const spec& sp : specs()) {
    const tree* t = findTree(sp.Tree);
    std::map<int, Pick> picks;
    std::array<int, 3> points{};
    std::vector<int> ids;
    int k = 0;
    for (const node& n : t->Nodes) {
      k++;
      const int max = n.Entries[0].MaxRanks;
      // The order of the branches decides overlaps: node 15 fits both fives and threes and is
      // granted. In the shaman tree node 1 is skipped, node 2, Purification, is bought at 4 of 5,
      // node 3 in full, and node 5 is granted.
      if (k % 5 == 0) {
        picks[n.ID] = Pick{.granted = true};
      } else if (k % 3 == 0) {
        picks[n.ID] = Pick{};
        points[static_cast<size_t>(n.Tree)] += max;
      } else if (max > 1 && k % 2 == 0) {
        picks[n.ID] = Pick{.ranks = max - 1, .partial = true};
        points[static_cast<size_t>(n.Tree)] += max - 1;
      } else {
        continue;
      }
      // Gathered in table order, so the comparison at the end checks the order of the decoded
      // nodes as well as their IDs.
      ids.push_back(n.ID);
    }
    const Loadout& l = mustDecode(encode(sp.ID, picks));
    EXPECT_EQ(l.Class, sp.Class);
    EXPECT_EQ(l.Points, points) << sp.Class;
    std::vector<int> got;
    for (const Node& n : l.Nodes) {
      got.push_back(n.ID);
      const Pick& p = picks[n.ID];
      EXPECT_EQ(n.Granted, p.granted);
      const int wantRank = p.granted ? 1 : p.partial ? p.ranks : n.MaxRank;
      EXPECT_EQ(n.Rank, wantRank);
      // The expected fixed fields come from Named, and the match is by ID because one name can
      // stand for several nodes.
      auto named = Named(n.Name);
      auto same =
          std::find_if(named.begin(), named.end(), [&](const Node& m) { return m.ID == n.ID; });
      ASSERT_NE(same, named.end());
      EXPECT_EQ(n.Spell, same->Spell);
      EXPECT_EQ(n.Active, same->Active);
      EXPECT_EQ(n.Cooldown, same->Cooldown);
      EXPECT_EQ(n.Tree, same->Tree);
      EXPECT_EQ(n.y, same->y);
      EXPECT_EQ(n.x, same->x);
    }
    EXPECT_EQ(got, ids) << sp.Class;
  }
}

TEST(Decode, LongestValidText) {
  // A text of exactly 512 characters passes the length check (and then fails to fit).
  BitWriter w = encodeBits(1489, {});
  std::string s = w.text();
  // The 34 characters gain 478 more, each six zero bits, so the failure comes from what trails the
  // last node and not from the length limit.
  s.append(512 - s.size(), 'A');
  auto r = Decode(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errNoFit));
}

// ---- Spec, Key, Has, DisplaySpec ----

// The ID of the first node of a class tree with that name.
int idOf(int treeID, std::string_view name) {
  for (const node& n : findTree(treeID)->Nodes)
    if (n.Entries[0].Name == name) return n.ID;
  ADD_FAILURE() << name;
  return 0;
}

// Fills in tree names and points but no nodes, so the points need not match any talents.
Loadout withPoints(int a, int b, int c) {
  Loadout l;
  l.Trees = {"Arms", "Fury", "Protection"};
  l.Points = {a, b, c};
  return l;
}

// The tree with the most points names the spec, and tied trees are joined in tree order: 20, 20,
// 11 gives Arms / Fury. No points at all gives an empty string, not a three-way tie.
TEST(SpecOf, Table) {
  EXPECT_EQ(Spec(withPoints(31, 20, 0)), "Arms");
  EXPECT_EQ(Spec(withPoints(20, 20, 11)), "Arms / Fury");
  EXPECT_EQ(Spec(withPoints(0, 5, 5)), "Fury / Protection");
  EXPECT_EQ(Spec(withPoints(7, 7, 7)), "Arms / Fury / Protection");
  EXPECT_EQ(Spec(withPoints(0, 0, 0)), "");
}

TEST(KeyOf, ActiveFirstThenTreeRowColumn) {
  // Hunter: Bestial Wrath (A, tree 0 row 7), Intimidation (A, tree 0 row 5), Scatter Shot
  // (A, tree 1 row 5), Deadly Aspects (tree 0 row 1), Lightning Reflexes twice (tree 2: the grid
  // one at row 6, the off-grid one stored further down), Hawk Eye (tree 1 row 1).
  std::map<int, Pick> picks;
  for (std::string_view name :
       {"Deadly Aspects", "Bestial Wrath", "Intimidation", "Scatter Shot", "Hawk Eye"})
    picks[idOf(1091, name)] = Pick{};
  picks[104982] = Pick{};
  picks[110859] = Pick{};
  const Loadout& l = mustDecode(encode(1485, picks));
  // Among the active talents Intimidation (row 5) precedes Bestial Wrath (row 7) in tree 0, and
  // Scatter Shot follows from tree 1. The second argument caps the list: 8 is more than the 7
  // taken, 2 keeps the first two and 0 gives none.
  EXPECT_THAT(Key(l, 8),
              ElementsAre("Intimidation", "Bestial Wrath", "Scatter Shot", "Deadly Aspects",
                          "Hawk Eye", "Lightning Reflexes", "Lightning Reflexes"));
  EXPECT_THAT(Key(l, 2), ElementsAre("Intimidation", "Bestial Wrath"));
  EXPECT_TRUE(Key(l, 0).empty());
  EXPECT_TRUE(Key(Loadout{}, 8).empty());
  // The loadout itself keeps table order.
  EXPECT_EQ(l.Nodes.front().ID, 104960);

  // The off-grid one comes after the grid one even when only those two are taken.
  const Loadout& lr = mustDecode(encode(1485, {{104982, {}}, {110859, {}}}));
  ASSERT_EQ(lr.Nodes.size(), 2u);
  EXPECT_EQ(lr.Nodes[0].ID, 104982);
  auto sorted = lr.Nodes;
  // Compares the stored Y values, 5130 for 110859 against 5740 for 104982, which reverses their
  // table order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Node& a, const Node& b) { return a.y < b.y; });
  EXPECT_EQ(sorted[0].ID, 110859);
}

TEST(HasOf, FirstMatchInTableOrder) {
  const Loadout& l =
      mustDecode(encode(1485, {{104982, Pick{.ranks = 2, .partial = true}}, {110859, {}}}));
  // The two nodes carry different ranks, 2 and 5, so the rank shows which one was found. Names
  // must match in case too, and a null loadout gives no result.
  auto n = Has(l, "Lightning Reflexes");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->ID, 104982);
  EXPECT_EQ(n->Rank, 2);
  EXPECT_FALSE(Has(l, "lightning reflexes").has_value());
  EXPECT_FALSE(Has(l, "Bestial Wrath").has_value());
  EXPECT_FALSE(Has(nullptr, "Lightning Reflexes").has_value());
}

TEST(DisplaySpecOf, Table) {
  const Loadout& bm = mustDecode(encode(1485, {{idOf(1091, "Bestial Wrath"), {}}}));
  ASSERT_EQ(Spec(bm), "Beast Mastery");
  const Loadout& none = mustDecode(encode(1485, {}));
  struct Case {
    int id;
    std::string_view name;
    const Loadout* l;
    std::string want;
  };
  // A loadout with points decides the result for a known spec ID. For an unknown ID the given name
  // wins unless it is empty or class-wide; then the loadout's own spec is used. With neither the
  // result is empty, so a bare Hunter is not shown.
  const Case cases[] = {
      {1485, "Beast Mastery", &bm, "Beast Mastery"},
      {1485, "Survival", &bm, "Beast Mastery"},
      {1485, "", nullptr, ""},
      {1485, "Hunter", &none, ""},
      {9999, "Marksmanship", &bm, "Marksmanship"},
      {9999, "Marksmanship", nullptr, "Marksmanship"},
      {9999, "Hunter", &bm, "Beast Mastery"},
      {9999, "Hunter", nullptr, ""},
      {9999, "", nullptr, ""},
      {9999, "", &bm, "Beast Mastery"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DisplaySpec(c.id, c.name, c.l), c.want) << c.id << " " << c.name;
  EXPECT_TRUE(classWideName("Hunter"));
  EXPECT_FALSE(classWideName("hunter"));
  EXPECT_FALSE(classWideName("Beast Mastery"));
}

}  // namespace
}  // namespace ostrel::talents
