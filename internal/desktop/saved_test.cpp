/*
 * Builds saved-file texts in Lua, runs them through the parser and checks which entries come out
 * in savedData and which are left out. Small section checks are rows of one table: each row's text
 * is wrapped in an OstrelDB, parsed by a shared helper and handed to the row's own check. Larger
 * inputs come from the generator, from loops that overfill a list, or from a table built in memory
 * and written out as text. The tests share no changing state, so their order does not matter.
 * Failure is tested apart from omission: a bad entry vanishes quietly, while bad Lua or a
 * non-table OstrelDB must give an error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/base/file.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/savedfile_internal.h"
#include "tools/gen-savedvars/generate.h"

namespace ostrel::desktop::detail {
namespace {

// A failed parse is recorded as a non-fatal failure along with the Lua text, and an empty
// savedData is returned. The caller therefore goes on, and its later checks may fail too; the
// first message is the one to read.
savedData parseOK(const std::string& lua) {
  auto d = parseSaved(testkit::Lua(lua));
  EXPECT_TRUE(d) << d.error().Text() << "\n" << lua;
  return d ? std::move(*d) : savedData{};
}

// The generator's files (both its styles) are read as the addon's: every chain's head with its
// newest number and hash, origins that are the own characters' full names, and so the records of
// those characters counted as their own.
TEST(ReadSaved, GeneratedFilesGiveTheirChainHeadsAndOwnRecords) {
  // Both styles go through the same checks, so a change to either output format that the reader
  // can't follow shows up here.
  for (gensv::Style style : {gensv::Style::Game, gensv::Style::Emit}) {
    gensv::Options opt;
    opt.records = 400;
    opt.style = style;
    auto d = parseSaved(gensv::Generate(opt));
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_EQ(d->records.size(), 400u);
    std::map<std::string, chainHead> newest;
    size_t notLive = 0;
    for (const record::RecordPtr& r : d->records) {
      // The first record of an origin creates its head with number 0, and a higher Seq then
      // replaces number and hash together. The expected heads so come from the records themselves,
      // whatever their order, and not from the chains section they are compared with.
      chainHead& h = newest[r->Origin];
      if (r->Seq > h.seq) h = {r->Seq, r->Hash};
      notLive += !r->Live;
    }
    EXPECT_EQ(d->heads, newest);
    // chains and heads are filled side by side from the same rows, so both must hold the same
    // origins and the same numbers.
    EXPECT_EQ(d->chains.size(), newest.size());
    for (const auto& [origin, head] : newest) EXPECT_EQ(d->chains.at(origin), head.seq) << origin;
    // Origins have the form "Name Realm", so the generator's character names need a blank in place
    // of "-" before the two can match.
    std::set<std::string> ownNames;
    for (std::string name : gensv::Characters(opt)) {
      std::replace(name.begin(), name.end(), '-', ' ');  // as a character folder is read
      ownNames.insert(name);
    }
    for (const auto& [origin, head] : newest) EXPECT_TRUE(ownNames.contains(origin)) << origin;
    // Every origin is an own character by now, so authored has to return each record that is not
    // live and none of the live ones.
    EXPECT_EQ(authored(d->records, ownNames, d->heads).size(), notLive);
    // Without this, a generator that made live records alone would let the line above pass as 0 ==
    // 0.
    EXPECT_GT(notLive, 0u);
  }
}

// With no OstrelDB global, fromGlobals returns before any section or record reader runs, so this
// is a success with nothing in it. The optional readings stay absent, duelGUIDs included, which
// differs from an OstrelDB that is there but empty.
TEST(ReadSaved, NoOstrelDBGivesAnEmptyResult) {
  savedData d = parseOK("Other = { x = 1 }\n");
  EXPECT_TRUE(d.records.empty());
  EXPECT_TRUE(d.names.empty());
  EXPECT_FALSE(d.readings.guildKos);
  EXPECT_FALSE(d.duelGUIDs);
  EXPECT_EQ(d.mark, "");
}

TEST(ReadSaved, FailsOnlyForUnreadableBadLuaOrANonTable) {
  // An OstrelDB assigned nil is not the same as one never named: the global is found, no section
  // is read, and the record reader then refuses the value.
  auto nil = parseSaved("OstrelDB = nil\n");
  ASSERT_FALSE(nil);
  EXPECT_NE(nil.error().Text().find("not a table"), std::string::npos) << nil.error().Text();
  auto num = parseSaved("OstrelDB = 5\n");
  ASSERT_FALSE(num);
  EXPECT_NE(num.error().Text().find("not a table"), std::string::npos);
  auto bad = parseSaved("OstrelDB = { [\"records\"] = \n");
  ASSERT_FALSE(bad);
  // The parser's message reaches the caller as it is, beginning with the line; readWith adds the
  // path to memory errors alone.
  EXPECT_TRUE(bad.error().Text().starts_with("line ")) << bad.error().Text();
  auto code = parseSaved("print('hello')\n");
  ASSERT_FALSE(code);
  EXPECT_TRUE(code.error().Text().starts_with("line 1")) << code.error().Text();
  // This goes through the overload that takes a path, and the error must still be recognisable as
  // ErrNotExist after readWith has passed it on.
  auto missing = readSaved("/nonexistent/OstrelHollowmere.lua");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // An empty OstrelDB has every map empty, guildKos absent and the duel map present.
  savedData d = parseOK("OstrelDB = {}\n");
  EXPECT_FALSE(d.readings.guildKos);
  ASSERT_TRUE(d.duelGUIDs);
  EXPECT_TRUE(d.duelGUIDs->empty());
}

// One row of the section table. The name becomes part of the test's name, so it must be unique and
// hold letters, digits or underscores, as GoogleTest demands.
struct Case {
  const char* name;
  const char* db;  // the inside of OstrelDB = { ... }
  std::function<void(const savedData&)> check;
};

class Sections : public ::testing::TestWithParam<Case> {};

TEST_P(Sections, Read) {
  const Case& c = GetParam();
  savedData d = parseOK(std::string("OstrelDB = {") + c.db + "}\n");
  c.check(d);
}

// The Lua sits in raw strings, so an escape such as \1 reaches the Lua parser untouched instead of
// being turned into a byte by the C++ compiler.
const Case kCases[] = {
    {"MarkAndFaction", R"(accountMark = "\1x y", faction = "Horde")",
     [](const savedData& d) {
       EXPECT_EQ(d.mark, "\x01x y");
       EXPECT_EQ(d.faction, "Horde");
     }},
    {"LowerCaseFaction", R"(faction = "horde", accountMark = 5)",
     [](const savedData& d) {
       // The faction is compared with its exact spelling, and a mark that is a number is not
       // converted to text.
       EXPECT_EQ(d.faction, "");
       EXPECT_EQ(d.mark, "");
     }},
    {"SyncChannelPasswordNeedsAnEpoch", R"(syncChannel = { e = 0, n = "chan", p = "pw" })",
     [](const savedData& d) { EXPECT_FALSE(d.readings.syncChannel); }},
    {"SyncChannelWithoutPassword", R"(syncChannel = { e = 0, n = "chan" })",
     [](const savedData& d) {
       // Without a password an epoch of 0 is enough; the row before has the same epoch with a
       // password, which needs at least 1, and gives nothing.
       ASSERT_TRUE(d.readings.syncChannel);
       EXPECT_EQ(d.readings.syncChannel->Epoch, 0);
       EXPECT_EQ(d.readings.syncChannel->Name, "chan");
     }},
    {"SyncChannelEpochTruncated", R"(syncChannel = { e = 2.7, n = "chan", p = "pw" })",
     [](const savedData& d) {
       ASSERT_TRUE(d.readings.syncChannel);
       // The range is checked on 2.7 and the fraction is cut afterwards, giving 2.
       EXPECT_EQ(d.readings.syncChannel->Epoch, 2);
       EXPECT_EQ(d.readings.syncChannel->Password, "pw");
     }},
    {"SyncChannelHugeEpochLeftOut", R"(syncChannel = { e = 1e300, n = "chan", p = "pw" })",
     [](const savedData& d) { EXPECT_FALSE(d.readings.syncChannel); }},
    {"ChannelState", R"(syncChannelState = { mainOpen = true, at = 5.5, epoch = 1 })",
     [](const savedData& d) {
       ASSERT_TRUE(d.readings.channelState);
       EXPECT_TRUE(d.readings.channelState->MainOpen);
       EXPECT_FALSE(d.readings.channelState->MainRefused);
       EXPECT_EQ(d.readings.channelState->At, 5);
     }},
    {"ChannelStateNeedsAt", R"(syncChannelState = { mainOpen = true, epoch = 1 })",
     [](const savedData& d) { EXPECT_FALSE(d.readings.channelState); }},
    {"Channel", R"(channel = { name = "c", realm = "r", members = 3.9, t = 10 })",
     [](const savedData& d) {
       ASSERT_TRUE(d.readings.channel);
       EXPECT_EQ(d.readings.channel->Members, 3);
     }},
    {"ChannelWithoutMembers", R"(channel = { name = "c", realm = "r", t = 10 })",
     [](const savedData& d) { EXPECT_FALSE(d.readings.channel); }},
    {"Realm", R"(realm = { id = 42, name = "Aggra" })",
     [](const savedData& d) {
       ASSERT_TRUE(d.readings.realm);
       // The id must lie strictly between 0 and 1e9, so the 1000000000 of the next row is the
       // first whole number refused.
       EXPECT_EQ(d.readings.realm->ID, 42);
     }},
    {"RealmOutOfRange", R"(realm = { id = 1000000000, name = "Aggra" })",
     [](const savedData& d) { EXPECT_FALSE(d.readings.realm); }},
    {"PvpSeason",
     R"(pvpSeason = { season = 3, week = -1, endsAt = 0, weekMax = 10, seasonMax = 20, at = 9 })",
     [](const savedData& d) {
       ASSERT_TRUE(d.readings.season);
       EXPECT_EQ(d.readings.season->Week, -1);
       EXPECT_EQ(d.readings.season->At, 9);
     }},
    {"PvpSeasonHalfWeek",
     R"(pvpSeason = { season = 3, week = 3.5, endsAt = 0, weekMax = 10, seasonMax = 20, at = 9 })",
     [](const savedData& d) { EXPECT_FALSE(d.readings.season); }},
    {"PvpSeasonMissingField",
     R"(pvpSeason = { season = 3, week = 1, endsAt = 0, seasonMax = 20, at = 9 })",
     [](const savedData& d) { EXPECT_FALSE(d.readings.season); }},
    {"Chains",
     R"(chains = { ["A B"] = { seq = 12.9, lastHash = 7 }, C = { seq = 0 }, D = { seq = 2, lastHash = "ab" } })",
     [](const savedData& d) {
       EXPECT_EQ(d.chains.at("A B"), 12);
       // A lastHash of the wrong type reads as "" and does not cost the chain its row: 12.9 is cut
       // to 12 and kept with no hash. A seq of 0, as in C, does drop the row.
       EXPECT_EQ(d.heads.at("A B"), (chainHead{12, ""}));
       EXPECT_FALSE(d.chains.contains("C"));
       EXPECT_EQ(d.heads.at("D"), (chainHead{2, "ab"}));
     }},
    {"ChainsInfiniteSeqLeftOut", R"(chains = { A = { seq = 1e999 } })",
     [](const savedData& d) { EXPECT_TRUE(d.chains.empty()); }},
    {"AddonVersions",
     R"(addonVersions = { OstrelHollowmere = { v = "1.2", t = 3 }, X = { v = "", t = 3 }, [1] = { v = "1", t = 1 } })",
     [](const savedData& d) {
       // X falls out for its empty version and [1] because its key is not a string.
       ASSERT_EQ(d.readings.versions.size(), 1u);
       EXPECT_EQ(d.readings.versions.at("OstrelHollowmere").V, "1.2");
     }},
    {"ResetAtHalf", R"(signing = { resetAt = 0.5 })",
     [](const savedData& d) { EXPECT_EQ(d.resetAt, 0); }},
    {"ResetAtTooLarge", R"(signing = { resetAt = 1099511627777 })",
     [](const savedData& d) { EXPECT_EQ(d.resetAt, 0); }},
    {"ResetAtTruncated", R"(signing = { resetAt = 1.5 })",
     [](const savedData& d) { EXPECT_EQ(d.resetAt, 1); }},
    {"HonorBook",
     R"(hkBook = { ["Player-1-A"] = { n = "Bob", f = "H", hk = 5, t = 10 },
                  ["Player-1-B"] = { n = "Bo|b", f = "H", hk = 5, t = 10 },
                  ["Player-1-C"] = { n = "Cat", f = "Horde", hk = 5, t = 10 },
                  ["Player-1-D"] = { n = "Dan", f = "A", hk = 5.5, t = 10 } })",
     [](const savedData& d) {
       // Each of the other three rows has one flaw: a "|" in the name, the faction as a word
       // instead of a letter, and an hk that is not whole.
       ASSERT_EQ(d.readings.hks.size(), 1u);
       EXPECT_EQ(d.readings.hks.at("Player-1-A").HK, 5);
     }},
    {"MyPvp",
     R"(myPvp = { ["Player-1-A"] = { n = "Bob", f = "A", rank = 14, points = 1, honor = 2, hk = 3, season = 4, t = 5 },
                 ["Player-1-B"] = { n = "Bob", f = "A", rank = 15, points = 1, honor = 2, hk = 3, season = 4, t = 5 } })",
     [](const savedData& d) {
       ASSERT_EQ(d.readings.myPvp.size(), 1u);
       EXPECT_EQ(d.readings.myPvp.at("Player-1-A").Rank, 14);
     }},
    {"BlizzRanks",
     R"(blizzRanks = { k1 = { r = 14, s = 1000, t = 2.5 }, k2 = { r = 15, s = 1, t = 1 }, k3 = { r = 1, s = 1, t = 0 } })",
     [](const savedData& d) {
       // k2 goes for its rank of 15 and k3 for its time of 0; k1 stays although it has no faction,
       // which then reads as "".
       ASSERT_EQ(d.readings.blizzRanks.size(), 1u);
       EXPECT_EQ(d.readings.blizzRanks.at("k1").T, 2);
       EXPECT_EQ(d.readings.blizzRanks.at("k1").F, "");
     }},
    {"Presence",
     R"(presence = {
          ok = { g = "Player-1-A", n = "Bob", f = "Horde", p = "north-gate", s = 5, c = 2, l = "L-1" },
          dash = { g = "Player-1-A", n = "Bob", f = "Horde", p = "p", s = 5, c = 2, l = "a--b" },
          long = { g = "Player-1-A", n = "Bob", f = "Horde", p = "p", s = 5, c = 2, l = "abcdefghijabcdefghijabcdefghijabc" },
          c11 = { g = "Player-1-A", n = "Bob", f = "Horde", p = "p", s = 5, c = 11 },
          s0 = { g = "Player-1-A", n = "Bob", f = "Horde", p = "p", s = 0, c = 1 },
          letter = { g = "Player-1-A", n = "Bob", f = "H", p = "p", s = 5, c = 1 } })",
     [](const savedData& d) {
       // A bad layer is emptied and its row kept, as in dash with its double hyphen and long with
       // its 33 characters. A count of 11, an s of 0 or a faction given as a letter loses the
       // whole row.
       ASSERT_EQ(d.readings.presence.size(), 3u);
       EXPECT_EQ(d.readings.presence.at("ok").Layer, "L-1");
       EXPECT_EQ(d.readings.presence.at("ok").P, "north-gate");
       EXPECT_EQ(d.readings.presence.at("dash").Layer, "");
       EXPECT_EQ(d.readings.presence.at("long").Layer, "");
     }},
    {"GuildRanks",
     R"(guildRanks = { ["Player-1-A"] = { g = "G", rn = "Officer", ri = 1.7, o = true, t = 3 },
                      ["Player-1-B"] = { t = 3 }, ["Player-1-C"] = { g = "G", t = 0 } })",
     [](const savedData& d) {
       ASSERT_EQ(d.readings.ranks.size(), 2u);
       EXPECT_EQ(d.readings.ranks.at("Player-1-A").RankIndex, 1);
       EXPECT_TRUE(d.readings.ranks.at("Player-1-A").Officer);
       // A row with no guild is kept with an empty one, while a time of 0 drops the row even
       // though it names a guild.
       EXPECT_EQ(d.readings.ranks.at("Player-1-B").Guild, "");
     }},
    {"RequestAnswers",
     R"(requestAnswers = { ["r-1"] = { state = "posted", reason = 4 }, ["r 2"] = { state = "posted" },
                          r3 = { state = "maybe" } })",
     [](const savedData& d) {
       // "r 2" has a blank in its ID and r3 an unknown state. A reason that is not a string is
       // emptied without losing the answer.
       ASSERT_EQ(d.readings.answers.size(), 1u);
       EXPECT_EQ(d.readings.answers.at("r-1").ID, "r-1");
       EXPECT_EQ(d.readings.answers.at("r-1").Reason, "");
     }},
    {"GuildKos",
     R"(guildKos = { Horde = { guild = "A" }, ["Alliance:x"] = { guild = "B",
                      settings = { enabled = true, mode = "m", rank = 2, t = 4, by = "me" },
                      entries = { { kind = "k", name = "n", eby = "e", t = 1 }, { kind = "k", name = "n", eby = "e", t = 0.5 } } },
                    ["horde:y"] = { guild = "C" }, Other = { guild = "D" } })",
     [](const savedData& d) {
       ASSERT_TRUE(d.readings.guildKos);
       // Books are filed under the faction, so "Alliance:x" is found as Alliance. The keys
       // "horde:y" and "Other" do not begin with a faction in its exact spelling and are left out.
       ASSERT_EQ(d.readings.guildKos->size(), 2u);
       EXPECT_EQ(d.readings.guildKos->at("Horde").at(0).Guild, "A");
       const protocol::GuildKosBook& b = d.readings.guildKos->at("Alliance").at(0);
       ASSERT_TRUE(b.Settings);
       EXPECT_EQ(b.Settings->Rank, 2);
       EXPECT_EQ(b.Entries.size(), 1u);
     }},
    {"PlayersAndNames",
     R"(players = { ["Player-1-A"] = { name = "Bob Aggra", class = "MAGE", sex = "male", g = "", gt = 5 },
                   ["Player-1-B"] = { name = "Solo", class = "ROGUE", sex = "other" },
                   NotAGuid = { name = "X Y" } },
        names = { ["Player-1-A"] = { n = "Robert Aggra" }, ["Player-1-B"] = { n = "Solo", class = "WARRIOR" } })",
     [](const savedData& d) {
       // names is read after players and overrides it field by field: Robert replaces Bob, while
       // the class and sex that names does not give stay.
       EXPECT_EQ(d.names.at("Player-1-A"), "Robert Aggra");
       EXPECT_FALSE(d.names.contains("Player-1-B"));
       EXPECT_EQ(d.classes.at("Player-1-A"), "MAGE");
       // The second row's name has no blank and is dropped, yet its class still replaces ROGUE,
       // since each field is judged alone.
       EXPECT_EQ(d.classes.at("Player-1-B"), "WARRIOR");
       EXPECT_EQ(d.sexes.at("Player-1-A"), "male");
       EXPECT_FALSE(d.sexes.contains("Player-1-B"));
       // An empty guild string with a time is kept as a reading of its own; a missing g would
       // leave no entry.
       EXPECT_EQ(d.guilds.at("Player-1-A"), (guildSeen{"", 5}));
       EXPECT_EQ(d.names.size(), 1u);
     }},
    {"WrongTypesEverywhere",
     R"(accountMark = {}, faction = 1, chains = "x", players = 7, presence = { a = 5 }, realm = "r",
        records = { ["A B:1"] = { kind = 5 } }, duels = 3)",
     [](const savedData& d) {
       // A record that can't be read is left out like any other entry, so parseOK still succeeds
       // here.
       EXPECT_EQ(d.mark, "");
       EXPECT_TRUE(d.chains.empty());
       EXPECT_TRUE(d.records.empty());
       EXPECT_TRUE(d.duels.empty());
     }},
};

INSTANTIATE_TEST_SUITE_P(All, Sections, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadSaved, OfficersKeepTheFirst200InKeyOrder) {
  std::string lua = "OstrelDB = { guildOfficers = { g = { t = 1, m = {";
  // The number is padded to three digits so that key order as text equals number order; unpadded,
  // "10" would sort before "2". The second pair of braces takes the value i % 10 and is not an
  // empty Lua table.
  for (int i = 0; i < 250; ++i) lua += fmt::format("[\"Player-1-{:03}\"] = {}, ", i, i % 10);
  lua += "x = 1 } } } }\n";
  savedData d = parseOK(lua);
  const auto& m = d.readings.officers.at("g").Members;
  ASSERT_EQ(m.size(), 200u);
  EXPECT_EQ(m.begin()->first, "Player-1-000");
  EXPECT_EQ(m.rbegin()->first, "Player-1-199");
}

TEST(ReadSaved, KosBookKeepsAtMost300Entries) {
  std::string lua = "OstrelDB = { guildKos = { Horde = { guild = \"G\", entries = {";
  // All 310 entries are identical, so a result of 300 shows both the cap and that duplicates are
  // not merged.
  for (int i = 0; i < 310; ++i) lua += "{ kind = \"k\", name = \"n\", eby = \"e\", t = 1 },";
  lua += "} } } }\n";
  EXPECT_EQ(parseOK(lua).readings.guildKos->at("Horde").at(0).Entries.size(), 300u);
}

TEST(ReadSaved, RecordsComeThroughTheRecordReader) {
  using namespace testkit;
  auto chain = Chain("Bob Aggra", 3);
  auto db = DB(chain);
  luasv::TablePtr bad = luasv::NewTable();
  bad->Set("kind", "kill");
  bad->Set("seq", "one");
  // The broken record is added straight to the records table before it is written out as text. Its
  // seq is a word, so it must vanish and leave the three good ones.
  db->Get("records").TableOrNull()->Set("Bob Aggra:9", bad);
  savedData d = parseOK(SavedText(db));
  ASSERT_EQ(d.records.size(), 3u);
  EXPECT_EQ(d.records[0]->ID, "Bob Aggra:1");
  EXPECT_EQ(d.mark, "M1");
}

TEST(CheckPresence, LayerIsCleanedWhetherOrNotTheRestPasses) {
  auto [p, ok] = checkPresence("Player-1-A", "Bob", "Horde", "p", 1, 1, "-bad");
  EXPECT_TRUE(ok);
  EXPECT_EQ(p.Layer, "");
  auto [q, ok2] = checkPresence("Player-1-A", "Bob", "Horde", "P", 1, 1, "Good-1");
  EXPECT_FALSE(ok2);  // upper case is not a point ID
  EXPECT_EQ(q.Layer, "Good-1");
  EXPECT_FALSE(checkPresence("Player-1-A", "", "Horde", "p", 1, 1, "").second);
  // One above the largest value accepted; the next check takes exactly 10'000'000'000 together
  // with a count of 10, the highest that passes.
  EXPECT_FALSE(checkPresence("Player-1-A", "Bob", "Horde", "p", 10'000'000'001, 1, "").second);
  EXPECT_TRUE(checkPresence("Player-1-A", "Bob", "Alliance", "p", 10'000'000'000, 10, "").second);
  // "Player-" and 58 more characters make 65 bytes, too long for a GUID here although the prefix
  // is right.
  EXPECT_FALSE(
      checkPresence(std::string("Player-") + std::string(58, 'x'), "Bob", "Horde", "p", 1, 1, "")
          .second);
}

}  // namespace
}  // namespace ostrel::desktop::detail
