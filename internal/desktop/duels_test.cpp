/*
 * Feeds small Lua texts through luasv::Parse and readDuels and checks which duel entries survive
 * and what their fields hold. The checks start from one valid entry and append Lua fields to it,
 * so a rejected case points at the appended field. Single outcomes are listed in a parameterized
 * table, while the plain tests look at field values, list order, the GUID map and duelOwner.
 * Nothing here touches an account, the network or the disk through the code under test.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/luasv/luasv.h"

namespace ostrel::desktop::detail {
namespace {

// The duels of an OstrelDB whose duels section is the given Lua text.
std::vector<protocol::Duel> duelsOf(const std::string& section) {
  auto g = luasv::Parse(testkit::Lua("OstrelDB = { duels = " + section + " }\n"));
  EXPECT_TRUE(g) << g.error().Text();
  // A text that does not parse gives an empty list, since ASSERT_TRUE cannot be used in a function
  // that returns a value.
  return g ? readDuels(g->at("OstrelDB")) : std::vector<protocol::Duel>{};
}

// One duel entry made of a valid base and the given extra fields (later keys win in Lua).
bool valid(const std::string& extra, protocol::Duel* out = nullptr) {
  // The digits in id must stay equal to startAt, or duelIDOK refuses the base itself. The extra
  // text lands after the them table, so it has to begin with a comma.
  auto ds =
      duelsOf(R"({ { id = "Bob Aggra:duel:1700000000", startAt = 1700000000, endAt = 1700000060,
      result = "won", zone = "Elwynn Forest", me = { guid = "Player-1-AB", name = "Bob", level = 60 },
      them = { guid = "Player-1-CD", name = "Éowyn-Ölf", class = "MAGE" } )" +
              extra + " } }");
  // A rejected entry leaves out as it was, so callers that reuse one Duel assert the result before
  // reading it.
  if (out && !ds.empty()) *out = ds[0];
  return ds.size() == 1;
}

TEST(ReadDuel, ValidBase) {
  protocol::Duel d;
  ASSERT_TRUE(valid("", &d));
  EXPECT_EQ(d.ID, "Bob Aggra:duel:1700000000");
  EXPECT_EQ(d.Winner, "me");
  EXPECT_EQ(d.Finish, 1700000060);
  EXPECT_EQ(d.Me.GUID, "");  // the own side's name and GUID are cleared
  EXPECT_EQ(d.Me.Name, "");
  EXPECT_EQ(d.Me.Level, 60);
  EXPECT_EQ(d.Them.Name, "Éowyn-Ölf");
  // x is absent, so the optional is empty, which differs from a position of 0.
  EXPECT_FALSE(d.X);
}

struct Case {
  const char* extra;
  bool valid;
};

class DuelCases : public ::testing::TestWithParam<Case> {};
TEST_P(DuelCases, Validity) {
  EXPECT_EQ(valid(GetParam().extra), GetParam().valid) << GetParam().extra;
}

// Pairs of cases sit on both sides of a limit: x of 100 passes and 100.5 fails, length 3600 passes
// and 3600.5 fails, and a class of 17 letters exceeds the 16 allowed. The talents with a hole fail
// because index 2 reads as nil, which is no number.
INSTANTIATE_TEST_SUITE_P(
    All, DuelCases,
    ::testing::Values(Case{R"(, id = "Bob Aggra:duel:01700000000")", false},  // leading zero
                      Case{R"(, id = "Bob Aggra:duel:1700000001")", false},   // not the start
                      Case{R"(, id = "Bob:duel:1700000000")", false},  // owner without a realm
                      Case{R"(, id = "Bob Ag:gra:duel:1700000000")",
                           false},                             // a colon in the owner
                      Case{R"(, endAt = nil)", true},          // no end
                      Case{R"(, endAt = 1699999999)", false},  // ends before it starts
                      Case{R"(, result = "none")", true}, Case{R"(, result = nil)", true},
                      Case{R"(, result = "draw")", false}, Case{R"(, result = 5)", false},
                      Case{R"(, x = 100, y = 0)", true}, Case{R"(, x = 100.5)", false},
                      Case{R"(, fled = 1)", false}, Case{R"(, zone = 7)", false},
                      Case{R"(, mapId = 1000001)", false}, Case{R"(, length = 3600)", true},
                      Case{R"(, length = 3600.5)", false}, Case{R"(, me = "x")", false},
                      Case{R"(, them = { guid = "Creature-1" })", false},
                      Case{R"(, them = { name = "Bob!" })", false},
                      Case{R"(, them = { specId = 12.5, loadout = "has blank" })", true},
                      Case{R"(, them = { talents = { 31, 20, 0 } })", true},
                      Case{R"(, them = { talents = { [1] = 31, [3] = 20 } })", false},
                      Case{R"(, them = { talents = { 1, 2, 3, 4, 5 } })", false},
                      Case{R"(, them = { talents = { 1, 101 } })", false},
                      Case{R"(, them = { level = 0 })", false},
                      Case{R"(, them = { class = "ABCDEFGHIJKLMNOPQ" })", false}));

TEST(ReadDuel, IgnoredSideFieldsAndTalents) {
  protocol::Duel d;
  // The new them table replaces the base's whole table and is not merged with it.
  ASSERT_TRUE(
      valid(R"(, them = { specId = 12.5, loadout = "has blank", talents = { 31, 20, 0 } })", &d));
  EXPECT_EQ(d.Them.SpecID, 0);
  EXPECT_EQ(d.Them.Loadout, "");
  EXPECT_EQ(d.Them.Talents, (std::vector<int64_t>{31, 20, 0}));
  // This loadout holds one character from every group loadoutOK accepts, including all five signs.
  ASSERT_TRUE(valid(R"(, them = { specId = 62, loadout = "Ab+/=_-9" })", &d));
  EXPECT_EQ(d.Them.SpecID, 62);
  EXPECT_EQ(d.Them.Loadout, "Ab+/=_-9");
}

TEST(ReadDuel, ZoneKeptWhenPlainOrKnown) {
  protocol::Duel d;
  ASSERT_TRUE(valid(R"(, zone = "  Nowhere   Land ")", &d));
  EXPECT_EQ(d.Zone, "Nowhere Land");
  // The exclamation mark costs the zone its text, but the duel itself is kept.
  ASSERT_TRUE(valid(R"(, zone = "Nowhere!")", &d));
  EXPECT_EQ(d.Zone, "");
}

// Entry d has an id ending in 3 but starts at 9, so readDuels drops it, while readDuelGUIDs does
// not compare the two and keeps it. Its GUID "Player-" has exactly the 7 characters required.
TEST(ReadDuel, OrderGuidsAndNonTables) {
  auto g = luasv::Parse(testkit::Lua(R"(OstrelDB = { duels = {
      b = { id = "Bob Aggra:duel:2", startAt = 2, me = { guid = "Player-1-B" } },
      [1] = { id = "Bob Aggra:duel:1", startAt = 1, me = { guid = "Player-1-A" } },
      c = 5,
      d = { id = "Bob Aggra:duel:3", startAt = 9, me = { guid = "Player-" } },
      e = { id = "", me = { guid = "Player-1-E" } } } }
)"));
  ASSERT_TRUE(g) << g.error().Text();
  auto ds = readDuels(g->at("OstrelDB"));
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].Start, 1);  // numbers before strings
  EXPECT_EQ(ds[1].Start, 2);
  auto guids = readDuelGUIDs(g->at("OstrelDB"));
  EXPECT_EQ(guids, (std::map<std::string, std::string>{{"Bob Aggra:duel:1", "Player-1-A"},
                                                       {"Bob Aggra:duel:2", "Player-1-B"},
                                                       {"Bob Aggra:duel:3", "Player-"}}));
  EXPECT_TRUE(readDuels(luasv::Value(5.0)).empty());
}

TEST(DuelOwner, BeforeTheFirstMarker) {
  protocol::Duel d;
  d.ID = "Bob Aggra:duel:5";
  EXPECT_EQ(duelOwner(d), "Bob Aggra");
  // Without the marker the whole id comes back as the owner.
  d.ID = "plain";
  EXPECT_EQ(duelOwner(d), "plain");
}

}  // namespace
}  // namespace ostrel::desktop::detail
