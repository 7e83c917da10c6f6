// The catch-up bodies byte for byte: a request and an answer that use every key, read and written
// back; and the keys that are easy to get wrong.

#include <gtest/gtest.h>

#include <string>

#include "internal/base/file.h"
#include "internal/protocol/protocol.h"

namespace ostrel::protocol {
namespace {

// The compact form of a hand-formatted JSON file: blanks and line breaks outside strings removed.
std::string Compact(std::string_view text) {
  std::string out;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out += c;
    }
  }
  return out;
}

std::string Golden(const std::string& name) {
  auto text = base::ReadFile("testdata/" + name, 64 << 20);
  EXPECT_TRUE(text.has_value()) << name;
  return text ? Compact(*text) : "";
}

// The first difference, for a readable failure.
std::string FirstDiff(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  size_t from = i < 40 ? 0 : i - 40;
  return "at byte " + std::to_string(i) + "\n got: ..." + got.substr(from, 100) + "\nwant: ..." +
         want.substr(from, 100);
}

TEST(Golden, FullRequestReadAndWrittenBack) {
  std::string want = Golden("catchup_request.json");
  auto req = Unmarshal<CatchUpRequest>(want);
  ASSERT_TRUE(req.has_value()) << req.error().Text();
  auto got = Marshal(*req);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want) << FirstDiff(*got, want);
  EXPECT_EQ(req->Have.at("Alpha-Hollowmere"), 12);
  ASSERT_TRUE(req->Realm.has_value());
  EXPECT_EQ(req->Realm->ID, 1084);
  ASSERT_EQ(req->GuildRoster.size(), 1u);
  EXPECT_EQ(req->GuildRoster[0].RealmID, 1084);
  ASSERT_TRUE(req->SyncChannel.has_value());
  EXPECT_EQ(req->SyncChannel->Password, "hunter2");
}

TEST(Golden, FullAnswerReadAndWrittenBack) {
  std::string want = Golden("catchup_answer.json");
  auto answer = Unmarshal<CatchUpResponse>(want);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_TRUE(answer->MalformedRecords.empty());
  auto got = Marshal(*answer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want) << FirstDiff(*got, want);

  // A few fields by name, so a key matched to the wrong member shows.
  ASSERT_EQ(answer->Records.size(), 3u);
  EXPECT_EQ(answer->Records[0].Data.at("ratio"), DataValue(2.5));
  ASSERT_TRUE(answer->Feeds.GuildWars.has_value());
  const WarsState& wars = *answer->Feeds.GuildWars;
  EXPECT_EQ(wars.Characters.at("Player-1084-0000000A").Name, "Iron Wolves");
  ASSERT_EQ(wars.Declare.size(), 1u);
  EXPECT_EQ(wars.Declare[0].SideTotal, 301.25);
  EXPECT_EQ(wars.Declare[0].Influence, 120.5);
  EXPECT_EQ(wars.Live.at("41").Friends.H, 20);
  EXPECT_EQ(wars.Guilds.at("5").TaxNext, std::optional<std::int64_t>(0));
  ASSERT_TRUE(answer->Feeds.Races.has_value());
  EXPECT_EQ(answer->Feeds.Races->Tonight[0].MapID, 1417);
  EXPECT_EQ(answer->Feeds.SyncChannel->Epoch, 9);
  EXPECT_EQ(answer->Feeds.Notices[0].Amount, 12.5);
  ASSERT_TRUE(answer->Feeds.Events.has_value());
  EXPECT_EQ((*answer->Feeds.Events)[0].ID, 77);
}

TEST(Request, EmptyRequestWritesHaveAsNullAndTheNineFlags) {
  CatchUpRequest req;
  req.Faction = "Alliance";
  req.SetFlags();
  auto got = Marshal(req);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(
      *got,
      R"({"faction":"Alliance","have":null,"serverChannels":true,"challenges":true,"links":true,)"
      R"("rulesets":true,"guildKosOstrel":true,"blizzRanksOstrel":true,"achievementsOstrel":true,)"
      R"("pointsOstrel":true,"warsOstrel":true})");
}

TEST(Request, TrickyKeys) {
  CatchUpRequest req;
  req.SyncChannel = SyncChannel{.Epoch = 0, .Name = "c", .Password = ""};
  req.Realm = RealmInfo{.ID = 0, .Name = ""};
  req.GuildRoster.push_back(GuildRosterReport{.Reporter = "R", .RealmID = 7});
  std::string s = *Marshal(req);
  // SyncChannel goes under "sync", the realm record under "realm" (written although all zero:
  // it is present), and a roster's realm ID under "realm" too.
  EXPECT_NE(s.find(R"("sync":{"e":0,"n":"c"})"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("realm":{"id":0,"name":""})"), std::string::npos) << s;
  EXPECT_NE(
      s.find(R"("guildRoster":[{"reporter":"R","guild":"","realm":7,"leader":"","ranks":null,)"
             R"("members":null,"seenAt":0}])"),
      std::string::npos)
      << s;
}

TEST(Answer, TrickyKeys) {
  RaceInfo race{.N = 1, .MapID = 1417};
  std::string r = *Marshal(race);
  EXPECT_NE(r.find(R"("mapID":1417)"), std::string::npos);
  EXPECT_EQ(r.find("mapId"), std::string::npos);
  Duel duel{.ID = "d", .MapID = 1417};
  EXPECT_NE(Marshal(duel)->find(R"("mapId":1417)"), std::string::npos);

  WarsState w;
  w.Live["12"] = WarLive{};
  w.Characters["Player-1"] = CharacterGuild{};
  DeclareOpen d;
  d.SideTotal = 2.5;
  w.Declare.push_back(d);
  std::string s = *Marshal(w);
  EXPECT_NE(s.find(R"("warLive":{"12":{)"), std::string::npos) << s;
  EXPECT_EQ(s.find(R"("live")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("guild":{"Player-1":)"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("sideInfluence":2.5)"), std::string::npos) << s;
  EXPECT_EQ(s.find("sideTotal"), std::string::npos) << s;
  // An empty war state writes nothing at all.
  EXPECT_EQ(*Marshal(WarsState{}), "{}");

  auto back = Unmarshal<CatchUpResponse>(R"({"sync":{"e":4,"n":"x","p":"y"}})");
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->Feeds.SyncChannel.has_value());
  EXPECT_EQ(back->Feeds.SyncChannel->Password, "y");
}

TEST(Answer, CosmeticAndMyCard) {
  Cosmetic c;
  c.Card = CardPicks{};
  EXPECT_EQ(*Marshal(c), R"({"c":{"p":"","b":"","g":"","s":["","",""]}})");
  EXPECT_EQ(*Marshal(Cosmetic{}), "{}");
  MyCard m;
  m.Unlocked = {"oak"};
  m.Stats = {{"kills", "4"}};
  EXPECT_EQ(*Marshal(m), R"({"card":{"p":"","b":"","g":"","s":["","",""]},"unlocked":["oak"],)"
                         R"("stats":{"kills":"4"}})");
  WeekBoards wb;
  EXPECT_EQ(*Marshal(wb), R"({"start":0,"end":0,"boards":null})");
}

TEST(Answer, MalformedRecordsAreMarkedNotFatal) {
  // Record 1 holds a text where seq belongs; record 3 is not an object; record 4's data is a
  // list. The others read whole, and so does everything after the records.
  auto r = Unmarshal<CatchUpResponse>(
      R"({"records":[{"kind":"k","id":"A:1","origin":"A","seq":1,"data":{}},)"
      R"({"kind":"k","id":"A:2","origin":"A","seq":"2","t":5,"data":{"x":1}},)"
      R"({"kind":"k","id":"A:3","origin":"A","seq":3,"data":{}},)"
      R"(7,)"
      R"({"kind":"k","id":"A:5","origin":"A","seq":5,"data":[1,2]},)"
      R"({"kind":"k","id":"A:6","origin":"A","seq":6,"t":6.5,"data":{}}],"more":true})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Records.size(), 6u);
  EXPECT_EQ(r->MalformedRecords, (std::vector<std::size_t>{1, 3, 4, 5}));
  // What could be read of a malformed record is kept.
  EXPECT_EQ(r->Records[1].Origin, "A");
  EXPECT_EQ(r->Records[1].T, 5);
  EXPECT_EQ(r->Records[1].Data.size(), 1u);
  EXPECT_EQ(r->Records[4].Seq, 5);
  EXPECT_TRUE(r->More);

  // A bad value outside the records still fails the answer.
  auto bad = Unmarshal<CatchUpResponse>(R"({"records":[],"more":"yes"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "more: want boolean, got text");
  // A records value that is not a list is not one record's fault.
  EXPECT_FALSE(Unmarshal<CatchUpResponse>(R"({"records":{"a":1}})").has_value());
  // A second records list replaces the first, marks included.
  auto twice = Unmarshal<CatchUpResponse>(R"({"records":[5],"records":[{"seq":1}]})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->Records.size(), 1u);
  EXPECT_TRUE(twice->MalformedRecords.empty());
}

}  // namespace
}  // namespace ostrel::protocol
