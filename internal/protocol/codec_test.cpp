// The encoding rules of the wire records, one behaviour at a time, on small records.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/base/json.h"
#include "internal/protocol/protocol.h"
#include "internal/release/release.h"

namespace ostrel::protocol {
namespace {

// A failed Marshal is recorded without ending the test and gives "", so the caller's comparison
// still runs and fails as well.
template <class T>
std::string JSON(const T& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : "";
}

// On failure the test is marked failed and goes on with an empty record, so checks that follow may
// fail only as a consequence.
template <class T>
T Read(std::string_view text) {
  auto r = Unmarshal<T>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().Text());
  return r ? std::move(*r) : T{};
}

// Whole outputs are compared, not fragments, so a key out of order fails just as a missing or
// extra one does.
TEST(Write, OmitMarksAndFieldOrder) {
  struct Case {
    std::string got, want;
  };
  CardPicks plain{
      .Plate = "stone", .Border = "thorns", .Emblem = "", .Background = "night", .Stats = {}};
  Duel noPosition{.ID = "A B:duel:5", .Start = 5};
  // Copied from the record without a position, so the two cases differ in X and Y alone.
  Duel atOrigin = noPosition;
  atOrigin.X = 0.0;
  atOrigin.Y = 0.0;
  OfficersRequest officers{.GUID = "Player-1", .Ranks = {0, 1}};
  RosterRequest roster{.GUID = "Player-1", .War = 3, .Roster = {"Player-2"}};
  const Case cases[] = {
      // An empty emblem is left out; the three stats are always there, empty texts included.
      {JSON(plain), R"({"p":"stone","b":"thorns","g":"night","s":["","",""]})"},
      // No position: neither key; a known position of 0,0: both, as 0.
      {JSON(noPosition), R"({"id":"A B:duel:5","start":5,"me":{},"them":{}})"},
      {JSON(atOrigin), R"({"id":"A B:duel:5","start":5,"x":0,"y":0,"me":{},"them":{}})"},
      {JSON(officers), R"({"guid":"Player-1","ranks":[0,1]})"},
      {JSON(roster), R"({"guid":"Player-1","war":3,"roster":["Player-2"]})"},
      // Not marked: written even when empty; an empty list as null.
      {JSON(ErrorResponse{}), R"({"error":""})"},
      {JSON(UploadResponse{}), R"({"accepted":0,"duplicates":0,"conflicts":0,"rejected":null})"},
      {JSON(AddonKey{.Name = "A", .GUID = "G", .PK = "K", .ResetAt = 0}),
       R"({"name":"A","guid":"G","pk":"K"})"},
      {JSON(AddonKey{.Name = "A", .GUID = "G", .PK = "K", .ResetAt = 9}),
       R"({"name":"A","guid":"G","pk":"K","resetAt":9})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The same field is tried as a present 0 and as absent, which shows that presence decides and not
// the value.
TEST(Write, PresentOptionalsAreWrittenEvenWhenZero) {
  GuildInfo g;
  g.TaxNext = 0;
  std::string s = JSON(g);
  // Searches for a fragment because a GuildInfo writes other keys too; the DuelSide below writes
  // nothing else and is compared whole.
  EXPECT_NE(s.find(R"("taxNext":0)"), std::string::npos) << s;
  g.TaxNext.reset();
  EXPECT_EQ(JSON(g).find("taxNext"), std::string::npos);

  DuelSide side;
  side.Health = 0.0;
  EXPECT_EQ(JSON(side), R"({"health":0})");
}

TEST(Write, AbsentEmptyAndFilledLists) {
  // A list that can be absent or present and empty: null, [] and the items.
  OfficersInfo o;
  EXPECT_EQ(JSON(o), R"({"ranks":null,"now":null})");
  // emplace() with no arguments makes the list present but empty, the state that must come out as
  // [] and not null.
  o.Ranks.emplace();
  o.Now.emplace();
  EXPECT_EQ(JSON(o), R"({"ranks":[],"now":[]})");
  o.Ranks->push_back(2);
  // Added is false and its key is missing from the expected text, so this also checks an
  // omitted-when-empty field inside a list item.
  o.Now->push_back(OfficerEntry{.GUID = "G", .Name = "N", .Rank = 2, .Added = false});
  EXPECT_EQ(JSON(o), R"({"ranks":[2],"now":[{"guid":"G","name":"N","rank":2}]})");

  WarLive live;
  EXPECT_NE(JSON(live).find(R"("points":null)"), std::string::npos);
  live.Points.emplace();
  EXPECT_NE(JSON(live).find(R"("points":[])"), std::string::npos);

  // A plain list or map that is empty stands for an absent one.
  MyCard card;
  EXPECT_EQ(JSON(card),
            R"({"card":{"p":"","b":"","g":"","s":["","",""]},"unlocked":null,"stats":null})");
}

// Reading must keep apart the same states that writing does: a missing key and null both give an
// absent list, while [] gives a present one with no items.
TEST(Read, NullEmptyAndAbsentLists) {
  struct Case {
    std::string text;
    bool present;
  };
  const Case cases[] = {
      {R"({})", false},
      {R"({"events":null})", false},
      {R"({"events":[]})", true},
  };
  for (const auto& c : cases) {
    auto r = Read<CatchUpResponse>(c.text);
    // The list is a member of Feeds, yet its key sits at the top level of the JSON, with no
    // "feeds" object around it.
    EXPECT_EQ(r.Feeds.Events.has_value(), c.present) << c.text;
    if (r.Feeds.Events) {
      EXPECT_TRUE(r.Feeds.Events->empty());
    }
  }
  auto r = Read<CatchUpResponse>(R"({"events":[{"id":1,"title":"T","startsAt":2,"kind":"k"}]})");
  ASSERT_TRUE(r.Feeds.Events.has_value());
  ASSERT_EQ(r.Feeds.Events->size(), 1u);
  EXPECT_EQ((*r.Feeds.Events)[0].Title, "T");

  // One list present and one absent in the same record, so neither state can come from a setting
  // shared by both.
  auto o = Read<OfficersInfo>(R"({"ranks":[],"now":null})");
  EXPECT_TRUE(o.Ranks.has_value());
  EXPECT_FALSE(o.Now.has_value());
}

TEST(Read, NullReadsAsEmpty) {
  // Puts null in fields of several types: text, integer, optionals and lists.
  auto g = Read<GuildInfo>(
      R"({"name":null,"tax":null,"taxNext":null,"week":null,"rankNames":null,"rankInvite":null,"tabard":null})");
  EXPECT_EQ(g.Name, "");
  EXPECT_EQ(g.Tax, 0);
  EXPECT_FALSE(g.TaxNext.has_value());
  EXPECT_FALSE(g.Tabard.has_value());
  EXPECT_TRUE(g.RankNames.empty());

  // Null is accepted for the record as a whole too, and gives an empty one.
  auto top = Read<KeyInfoResponse>("null");
  EXPECT_EQ(top.KeyID, "");
}

TEST(Read, UnknownKeysAreSkippedAndMissingKeysStayZero) {
  // Unknown values stand before, between and after the known keys, and inside a list item. The
  // first is nested five brackets deep, so a skip that ended one bracket early or late would lose
  // the keyId that follows it.
  auto k = Read<KeyInfoResponse>(
      R"({"extra":{"deep":[1,{"x":[[]]},"s"]},"keyId":"k1","more":[{"a":1}],"characters":[)"
      R"({"guid":"G","status":"confirmed","shoe":42}],"zz":null})");
  EXPECT_EQ(k.KeyID, "k1");
  EXPECT_EQ(k.User, "");
  EXPECT_EQ(k.AppsRunning, 0);
  ASSERT_EQ(k.Characters.size(), 1u);
  EXPECT_EQ(k.Characters[0].GUID, "G");
  EXPECT_EQ(k.Characters[0].Name, "");
  EXPECT_EQ(k.Characters[0].Status, "confirmed");
}

TEST(Read, KeysMatchExactly) {
  // Keys differing only in case are other keys: mapId is the duel's, mapID the race's.
  auto race = Read<RaceInfo>(R"({"mapId":5,"MapID":6})");
  // Neither "mapId" nor "MapID" is this record's spelling, so both are skipped and the field stays
  // 0.
  EXPECT_EQ(race.MapID, 0);
  race = Read<RaceInfo>(R"({"mapID":1417})");
  EXPECT_EQ(race.MapID, 1417);
  auto duel = Read<Duel>(R"({"mapID":5})");
  EXPECT_EQ(duel.MapID, 0);
  duel = Read<Duel>(R"({"mapId":1429})");
  EXPECT_EQ(duel.MapID, 1429);
}

TEST(Read, WrongTypesFailWithThePath) {
  struct Case {
    std::string text, error;
  };
  // The integer cases cover wrong type, fraction, exponent form and one more than the 64-bit
  // maximum. The last case fails at the root, where there is no path and the message starts with
  // "want".
  const Case cases[] = {
      {R"({"accepted":"3"})", "accepted: want integer, got text"},
      {R"({"accepted":1.5})", "accepted: 1.5 is not an integer"},
      {R"({"accepted":3e2})", "accepted: 3e2 is not an integer"},
      {R"({"accepted":9223372036854775808})",
       "accepted: 9223372036854775808 is out of range for an integer"},
      {R"({"rejected":{"id":"x"}})", "rejected: want list, got object"},
      {R"({"rejected":[{"id":"a"},{"id":"b","reason":false}]})",
       "rejected[1].reason: want text, got boolean"},
      {R"([])", "want object, got list"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<UploadResponse>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // A map key appears in the path as a name between dots, "41", while a list position appears in
  // brackets.
  auto deep =
      Unmarshal<CatchUpResponse>(R"({"guildWars":{"warLive":{"41":{"points":[{"cost":"x"}]}}}})");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "guildWars.warLive.41.points[0].cost: want integer, got text");
  // Positions count from 0, so the text in third place is reported as border[2].
  auto arr = Unmarshal<GuildTabard>(R"({"border":[1,2,"3"]})");
  ASSERT_FALSE(arr.has_value());
  EXPECT_EQ(arr.error().Text(), "border[2]: want integer, got text");
}

// Reading can stop in different ways: on a value the reader refuses, on text that ends early and
// on junk after a complete record. The items that were complete by then must remain in each case.
TEST(Read, IntoKeepsTheElementsReadWholeBeforeAFault) {
  struct Case {
    std::string name, text;
    std::vector<std::string> ids;  // the results kept
  };
  // A cut inside the second item loses it, but a cut just after its closing brace keeps it, since
  // the item was finished even though the list was not. The last case has no complete item before
  // the fault and keeps none, although a good one follows.
  const Case cases[] = {
      {"a wrong type in the second",
       R"({"results":[{"id":"a","result":"saved"},{"id":5}]})",
       {"a"}},
      {"a wrong type after the second's first key",
       R"({"results":[{"id":"a"},{"id":"b","result":"saved","reason":7},{"id":"c"}]})",
       {"a"}},
      {"an element that is not an object", R"({"results":[{"id":"a"},{"id":"b"},5]})", {"a", "b"}},
      {"a list that is not one", R"({"results":[{"id":"a"},[1,2]]})", {"a"}},
      {"cut short inside an element", R"({"results":[{"id":"a"},{"id":"b","res)", {"a"}},
      {"cut short between elements", R"({"results":[{"id":"a"},{"id":"b"})", {"a", "b"}},
      {"junk after the list", R"({"results":[{"id":"a"},{"id":"b"}]} x)", {"a", "b"}},
      {"a fault in the first", R"({"results":[{"id":[]},{"id":"b"}]})", {}},
  };
  for (const auto& c : cases) {
    // Starts with an item already in the list, so a read that failed to clear the record would
    // show "stale" among the ids.
    DuelsResponse out{.Results = {{.ID = "stale"}}};
    auto r = UnmarshalInto(c.text, out);
    // Every text here must fail, or the ids would prove nothing about a broken read.
    ASSERT_FALSE(r.has_value()) << c.name;
    std::vector<std::string> ids;
    for (const auto& res : out.Results) ids.push_back(res.ID);
    EXPECT_EQ(ids, c.ids) << c.name << ": " << r.error().Text();
  }
  // The error is Unmarshal's, and a whole answer reads as Unmarshal reads it.
  DuelsResponse out;
  auto r = UnmarshalInto(R"({"results":[{"id":"a","result":"saved"},{"id":5}]})", out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "results[1].id: want text, got integer");
  // Reuses the record left by the failed read; the single item expected shows that it was cleared
  // first.
  ASSERT_TRUE(UnmarshalInto(R"({"results":[{"id":"a","result":"saved"}]})", out));
  ASSERT_EQ(out.Results.size(), 1u);
  EXPECT_EQ(out.Results[0].Result, "saved");

  // Nested lists: the unfinished inner element and the outer element holding it both go.
  ReportsRequest reports;
  // The fault is the 3 in the second report's log. That log item goes first and then report "b" as
  // a whole, so only "a" is left, with its log intact.
  auto nested = UnmarshalInto(
      R"({"reports":[{"id":"a","log":["x","y"]},{"id":"b","log":["x",3]}]})", reports);
  ASSERT_FALSE(nested.has_value());
  ASSERT_EQ(reports.Reports.size(), 1u);
  EXPECT_EQ(reports.Reports[0].Log, (std::vector<std::string>{"x", "y"}));
  // Lists of booleans too.
  GuildInfo g;
  // The place for the third value is added before its type is known, so dropping it must leave
  // exactly the first two.
  ASSERT_FALSE(UnmarshalInto(R"({"rankInvite":[true,false,7]})", g).has_value());
  EXPECT_EQ(g.RankInvite, (std::vector<bool>{true, false}));
}

// Empty and cut-off texts are reported by the parser as syntax errors, with a byte position, like
// plain junk. The last text has a bad byte outside any string: it is replaced by U+FFFD before
// parsing, which is still not JSON there.
TEST(Read, NotJSON) {
  for (std::string_view text :
       {"", "{", "nope", R"({"error":"x"} trailing)", "{\"error\":\"x\"}\xff"}) {
    auto r = Unmarshal<ErrorResponse>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().Text().starts_with("invalid JSON near byte ")) << r.error().Text();
  }
}

TEST(Read, InvalidUTF8InStringsBecomesReplacementCharacters) {
  // 0xff can never occur in UTF-8, and 0xc3 needs a continuation byte but is followed by "(". That
  // makes two bad bytes and two replacements, and the "(" survives. The valid three-byte character
  // in "code" must pass unchanged.
  auto e = Read<ErrorResponse>("{\"error\":\"a\xff\xc3(b\",\"code\":\"\xe2\x82\xac\"}");
  EXPECT_EQ(e.Error, "a\xef\xbf\xbd\xef\xbf\xbd(b");
  EXPECT_EQ(e.Code, "\xe2\x82\xac");
}

TEST(Read, DeepNestingNeedsNoDeepStack) {
  // Skipped and captured values count their brackets instead of nesting frames.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // keyId follows the deep value, so it is read only if the skip ended at the matching bracket.
  auto k = Read<KeyInfoResponse>(R"({"unknown":)" + deep + R"(,"keyId":"k"})");
  EXPECT_EQ(k.KeyID, "k");
  // The same nesting in a data value is kept instead of skipped, and must come back as the exact
  // source text.
  auto r = Read<Record>(R"({"data":{"v":)" + deep + "}}");
  EXPECT_EQ(std::get<RawJSON>(r.Data.at("v")).Text, deep);
}

TEST(Read, Numbers) {
  auto n = Read<Notice>(R"({"a":-0.5,"t":-12})");
  EXPECT_EQ(n.Amount, -0.5);
  EXPECT_EQ(n.T, -12);
  // The integer 7 is accepted for a floating-point field, and "t" holds the largest value that
  // readInt's range test lets through.
  n = Read<Notice>(R"({"a":7,"t":9223372036854775807})");
  EXPECT_EQ(n.Amount, 7.0);
  EXPECT_EQ(n.T, std::numeric_limits<std::int64_t>::max());
  // The smallest 64-bit value arrives as a negative integer, a different branch of readInt from
  // the maximum above.
  n = Read<Notice>(R"({"t":-9223372036854775808})");
  EXPECT_EQ(n.T, std::numeric_limits<std::int64_t>::min());
  // 1e400 is beyond the largest double, about 1.8e308, and must fail instead of turning into
  // infinity.
  EXPECT_FALSE(Unmarshal<Notice>(R"({"a":1e400})").has_value());
}

// JSON has no spelling for NaN or infinity, so Marshal must give an error and no text.
TEST(Write, NonFiniteNumbersFail) {
  Notice n;
  n.Amount = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Marshal(n).has_value());
  n.Amount = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(Marshal(n).has_value());
}

TEST(Maps, KeysInByteOrder) {
  CatchUpRequest req;
  req.Faction = "Horde";
  // Upper case before lower case, "a" before "a-", multi-byte UTF-8 after ASCII.
  for (std::string k : {"b", "a-", "\xc3\xa9", "B", "a", "~", "10", "9"}) req.Names[k] = "x";
  // Keys compare as bytes, not as numbers, which puts "10" before "9". "have" is an unmarked empty
  // list and so appears as null.
  EXPECT_EQ(JSON(req),
            "{\"faction\":\"Horde\",\"have\":null,\"names\":{\"10\":\"x\",\"9\":\"x\",\"B\":\"x\","
            "\"a\":\"x\",\"a-\":\"x\",\"b\":\"x\",\"~\":\"x\",\"\xc3\xa9\":\"x\"}}");
}

TEST(Maps, RepeatedKeyKeepsTheLast) {
  // Taking the second "a" must overwrite the first: one entry with 3, and "b" untouched.
  auto o = Read<GuildOfficers>(R"({"m":{"a":1,"b":2,"a":3}})");
  EXPECT_EQ(o.Members, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 2}}));
}

TEST(Bytes, PaddedStandardBase64) {
  // These five bytes encode to text with both "+" and "/", the two characters that differ in the
  // URL variant, and with one "=" of padding.
  PortraitRequest p{.Character = "A B", .Image = {0xfb, 0xff, 0xfe, 0x00, 0x3e}};
  EXPECT_EQ(JSON(p), R"({"character":"A B","image":"+//+AD4="})");
  EXPECT_EQ(Read<PortraitRequest>(R"({"image":"+//+AD4="})").Image, p.Image);
  EXPECT_EQ(JSON(PortraitRequest{}), R"({"character":"","image":""})");
  // The other variants are refused.
  for (std::string_view bad : {"+//+AD4", "-__-AD4=", "-__-AD4", "+//+AD4==", "+//+A D4="}) {
    // The doubled braces are fmt's escape for literal ones; only the inner {} takes the value.
    auto r = Unmarshal<PortraitRequest>(fmt::format(R"({{"image":"{}"}})", bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "image: not padded standard base64");
  }
}

TEST(Strings, GoEscaping) {
  Refusal r{.Code = "a<b>&\"\\\n\t\x01", .Detail = "\xe2\x80\xa8"};
  EXPECT_EQ(JSON(r), R"({"code":"a\u003cb\u003e\u0026\"\\\n\t\u0001","detail":"\u2028"})");
  EXPECT_EQ(Read<Refusal>(JSON(r)).Code, r.Code);
}

TEST(Indent, WriterForm) {
  // Passing true selects the indented form, two spaces a level; Write works with whichever writer
  // it is given.
  base::JsonWriter w(true);
  Write(w, RealmInfo{.ID = 1084, .Name = "Hollowmere"});
  EXPECT_EQ(w.Text(), "{\n  \"id\": 1084,\n  \"name\": \"Hollowmere\"\n}");
}

TEST(Release, InfoMatchesTheReleasePackage) {
  release::Info info{
      .Version = "1.4.0", .File = "ostrel-1.4.0.msi", .SHA256 = "ab12", .Size = 1234, .Sig = ""};
  StatusResponse s{.LogOrigin = "o",
                   .Checkpoint = "c",
                   .LatestApp = "1.4.0",
                   .Latest = info,
                   .Mac = {},
                   .Windows = info};
  // Windows gets a signature while Latest keeps an empty one, so the comparison covers the field
  // both filled and empty.
  s.Windows->Sig = "c2ln";
  // The expected text is built with release::ToJSON, so a difference in key names, order or
  // omission between the two encoders fails here. The absent Mac leaves no key.
  EXPECT_EQ(JSON(s), R"({"logOrigin":"o","checkpoint":"c","latestApp":"1.4.0","latest":)" +
                         release::ToJSON(info) + R"(,"windows":)" + release::ToJSON(*s.Windows) +
                         "}");
  auto back = Read<StatusResponse>(JSON(s));
  EXPECT_EQ(back.Latest, s.Latest);
  EXPECT_FALSE(back.Mac.has_value());
  EXPECT_EQ(back.Windows, s.Windows);
}

TEST(ErrorBody, NotJSONReadsEmpty) {
  // A body that is not JSON gives an empty record and no error, so the caller sees blank fields.
  auto e = ReadErrorResponse("<html>502 Bad Gateway</html>");
  EXPECT_EQ(e.Error, "");
  EXPECT_EQ(e.Code, "");
  e = ReadErrorResponse(R"({"error":"sign in","code":"login_required"})");
  EXPECT_EQ(e.Error, "sign in");
  EXPECT_EQ(e.Code, "login_required");
}

// ok alone does not decide: an answer with "ok":true and a refusal counts as not done, while a
// null refusal counts as none.
TEST(Action, RefusalMeansNotDone) {
  struct Case {
    std::string text;
    bool done;
  };
  const Case cases[] = {
      {R"({"ok":true})", true},
      {R"({"ok":true,"refusal":{"code":"no_stake"}})", false},
      {R"({"ok":false})", false},
      {R"({"ok":true,"refusal":null})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Read<ActionResponse>(c.text).Done(), c.done) << c.text;
  auto a = Read<ActionResponse>(R"({"ok":false,"refusal":{"code":"no_stake","detail":"too low"}})");
  ASSERT_TRUE(a.Refusal.has_value());
  EXPECT_EQ(a.Refusal->Code, "no_stake");
  EXPECT_EQ(a.Refusal->Detail, "too low");
}

TEST(WireRecord, DataValuesAndKeys) {
  Record r{.Kind = "kill",
           .ID = "A:1",
           .Origin = "A",
           .Seq = 1,
           .Prev = "",
           .T = 1700000000,
           .Data = {},
           .Hash = "00000000"};
  // Every key is written; an empty data map is {}.
  EXPECT_EQ(JSON(r),
            R"({"kind":"kill","id":"A:1","origin":"A","seq":1,"prev":"","t":1700000000,"data":{},)"
            R"("hash":"00000000"})");
  // Filled out of order and with each plain kind of value; the keys come out sorted, and 3.0 is
  // written as 3.
  r.Data = {{"z", 3.0}, {"b", true}, {"s", std::string("x")}, {"f", 2.5}, {"n", nullptr}};
  // Cuts the text before "hash", so only the part up to the end of the data is compared.
  EXPECT_EQ(JSON(r).substr(0, JSON(r).find(",\"hash\"")),
            R"({"kind":"kill","id":"A:1","origin":"A","seq":1,"prev":"","t":1700000000,)"
            R"("data":{"b":true,"f":2.5,"n":null,"s":"x","z":3})");

  auto back =
      Read<Record>(R"({"data":{"o":{"a":[1,{"b":null}],"c":"\u003c"},"l":[],"i":12,"e":{}}})");
  EXPECT_EQ(back.Data.at("o"), DataValue(RawJSON{R"({"a":[1,{"b":null}],"c":"\u003c"})"}));
  EXPECT_EQ(back.Data.at("l"), DataValue(RawJSON{"[]"}));
  EXPECT_EQ(back.Data.at("e"), DataValue(RawJSON{"{}"}));
  EXPECT_EQ(back.Data.at("i"), DataValue(12.0));
  EXPECT_FALSE(back.ToRecord().has_value());
  // A data value that is neither kept nor refused by type: a string for seq is a wrong type.
  EXPECT_FALSE(Unmarshal<Record>(R"({"seq":"1"})").has_value());
}

}  // namespace
}  // namespace ostrel::protocol
