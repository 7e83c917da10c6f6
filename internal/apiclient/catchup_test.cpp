// Making the decoded catch-up: records kept or dropped in answer order, feeds carried over.

#include "internal/apiclient/catchup.h"
#include "internal/apiclient/catchup_internal.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/file.h"
#include "internal/protocol/codec.h"

namespace ostrel::apiclient {
namespace {

std::string Rec(std::string_view body) { return "{" + std::string(body) + "}"; }

std::string Answer(std::initializer_list<std::string> records, std::string_view rest = "") {
  std::string s = R"({"records":[)";
  bool first = true;
  for (const auto& r : records) {
    if (!first) s += ',';
    first = false;
    s += r;
  }
  s += "]";
  s += rest;
  s += "}";
  return s;
}

const std::string kGood1 =
    Rec(R"("kind":"kill","id":"A:1","origin":"A","seq":1,"t":5,"data":{"z":"x"})");
const std::string kGood3 = Rec(R"("kind":"kill","id":"A:3","origin":"A","seq":3,"data":{"n":2})");

TEST(CatchUp, BadRecordsAreDroppedInOrder) {
  struct Case {
    std::string name, record;
  };
  const Case cases[] = {
      {"data holds null", Rec(R"("kind":"k","id":"A:2","origin":"A","seq":2,"data":{"v":null})")},
      {"data holds an object",
       Rec(R"("kind":"k","id":"A:2","origin":"A","seq":2,"data":{"v":{"a":1}})")},
      {"data holds a list", Rec(R"("kind":"k","id":"A:2","origin":"A","seq":2,"data":{"v":[]})")},
      {"id is not origin:seq", Rec(R"("kind":"k","id":"A:02","origin":"A","seq":2,"data":{})")},
      {"seq 0", Rec(R"("kind":"k","id":"A:0","origin":"A","seq":0,"data":{})")},
      {"no kind", Rec(R"("id":"A:2","origin":"A","seq":2,"data":{})")},
      {"no origin", Rec(R"("kind":"k","id":":2","seq":2,"data":{})")},
      // Values of the wrong JSON type: the record is dropped, the others stay.
      {"seq as text", Rec(R"("kind":"k","id":"A:2","origin":"A","seq":"2","data":{})")},
      {"seq with a fraction", Rec(R"("kind":"k","id":"A:2","origin":"A","seq":2.0,"data":{})")},
      {"kind as number", Rec(R"("kind":7,"id":"A:2","origin":"A","seq":2,"data":{})")},
      {"data as list", Rec(R"("kind":"k","id":"A:2","origin":"A","seq":2,"data":[1])")},
      {"data as text", Rec(R"("kind":"k","id":"A:2","origin":"A","seq":2,"data":"x")")},
      {"not an object", "[1,2]"},
      {"a number", "12"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    auto got = DecodeCatchUp(Answer({kGood1, c.record, kGood3}, R"(,"more":true)"));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    ASSERT_EQ(got->Records.size(), 2u) << c.name;
    EXPECT_EQ(got->Records[0]->ID, "A:1") << c.name;
    EXPECT_EQ(got->Records[1]->ID, "A:3") << c.name;
    ASSERT_EQ(got->Dropped.size(), 1u) << c.name;
    EXPECT_TRUE(got->More) << c.name;
  }
}

TEST(CatchUp, KeptRecordsAreConvertedAndDroppedOnesStayAsTheyCame) {
  auto got = DecodeCatchUp(Answer(
      {kGood1,
       Rec(R"("kind":"k","id":"B:9","origin":"B","seq":9,"t":3,"prev":"p","data":{"v":[1,{"a":null}]},)"
           R"("hash":"h")"),
       Rec(R"("kind":"k","id":"C:4","origin":"C","seq":"4","t":8,"data":{})")}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->Records.size(), 1u);
  const record::Record& kept = *got->Records[0];
  EXPECT_EQ(kept.Kind, "kill");
  EXPECT_EQ(kept.Origin, "A");
  EXPECT_EQ(kept.Seq, 1);
  EXPECT_EQ(kept.T, 5);
  EXPECT_EQ(kept.Data.at("z"), record::PlainValue(std::string("x")));
  EXPECT_FALSE(kept.Live || kept.Tampered || kept.BrokenChain || kept.Test);

  ASSERT_EQ(got->Dropped.size(), 2u);
  EXPECT_EQ(got->Dropped[0].ID, "B:9");
  EXPECT_EQ(got->Dropped[0].Prev, "p");
  EXPECT_EQ(got->Dropped[0].Hash, "h");
  EXPECT_EQ(got->Dropped[0].Data.at("v"),
            protocol::DataValue(protocol::RawJSON{R"([1,{"a":null}])"}));
  // A record with a value of the wrong type keeps what could be read, so its origin can be
  // stepped past; the bad field stays zero.
  EXPECT_EQ(got->Dropped[1].Origin, "C");
  EXPECT_EQ(got->Dropped[1].Seq, 0);
  EXPECT_EQ(got->Dropped[1].T, 8);
}

TEST(CatchUp, FailuresOutsideTheRecordsFailTheCall) {
  for (std::string_view body :
       {"", "not json", R"({"records":[],"notices":[{"a":"1"}]})", R"({"records":"none"})",
        R"({"guildWars":{"wars":[{"id":"x"}]}})"}) {
    auto got = DecodeCatchUp(body);
    EXPECT_FALSE(got.has_value()) << body;
  }
}

TEST(CatchUp, AnAnswerThatIsNotAnObjectIsRefused) {
  const struct {
    std::string_view body;
    std::string_view err;
  } cases[] = {
      {"null", "want object, got null"},
      {" \r\n\tnull \n", "want object, got null"},
      {"[]", "want object, got list"},
      {"7", "want object, got integer"},
  };
  for (const auto& c : cases) {
    auto got = DecodeCatchUp(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Text(), c.err) << c.body;
  }
}

TEST(CatchUp, EventsKeepTheirThreeStates) {
  auto absent = DecodeCatchUp(R"({"records":[]})");
  auto null = DecodeCatchUp(R"({"events":null})");
  auto empty = DecodeCatchUp(R"({"events":[]})");
  ASSERT_TRUE(absent && null && empty);
  EXPECT_FALSE(absent->Feeds.Events.has_value());
  EXPECT_FALSE(null->Feeds.Events.has_value());
  ASSERT_TRUE(empty->Feeds.Events.has_value());
  EXPECT_TRUE(empty->Feeds.Events->empty());
}

TEST(CatchUp, EveryFeedIsCarriedOver) {
  auto text = base::ReadFile("../protocol/testdata/catchup_answer.json", 64 << 20);
  ASSERT_TRUE(text.has_value());
  auto answer = protocol::Unmarshal<protocol::CatchUpResponse>(*text);
  ASSERT_TRUE(answer.has_value());
  protocol::CatchUpResponse copy = *answer;
  CatchUp got = detail::MakeCatchUp(std::move(*answer));

  // The answer's second record has a nested data value and is dropped; the others are kept.
  ASSERT_EQ(got.Records.size(), 2u);
  EXPECT_EQ(got.Records[0]->ID, "Gamma-Hollowmere:1");
  EXPECT_EQ(got.Records[1]->ID, "Gamma-Hollowmere:3");
  ASSERT_EQ(got.Dropped.size(), 1u);
  EXPECT_EQ(got.Dropped[0], copy.Records[1]);

  // Put the carried parts back into an answer: it encodes as the original did.
  protocol::CatchUpResponse back;
  back.More = got.More;
  back.Feeds = got.Feeds;
  back.Records = copy.Records;
  EXPECT_EQ(*protocol::Marshal(back), *protocol::Marshal(copy));
}

// The general reading of an answer: the protocol's reader over the whole text, then MakeCatchUp.
base::Result<CatchUp> GeneralDecode(std::string_view body) {
  auto answer = protocol::Unmarshal<protocol::CatchUpResponse>(body);
  if (!answer) return base::Fail(std::move(answer).error());
  return detail::MakeCatchUp(std::move(*answer));
}

// DecodeCatchUp reads most answers in a quicker way of its own; whatever it reads, the result
// (or the error) is the general reading's.
TEST(CatchUp, EveryAnswerDecodesAsTheGeneralReadingDoes) {
  auto fixture = base::ReadFile("../protocol/testdata/catchup_answer.json", 64 << 20);
  ASSERT_TRUE(fixture.has_value());
  const std::string kRec =
      R"("kind":"kill","id":"A:1","origin":"A","seq":1,"prev":"p","t":5,"hash":"h")";
  // Many data keys in reverse order; the same with a key repeated far from its first place.
  std::string reversed;
  for (int i = 99; i >= 0; --i)
    reversed += (i == 99 ? "\"k" : ",\"k") + std::to_string(100 + i) + "\":" + std::to_string(i);
  const std::string repeated = reversed + R"(,"k150":"again")";
  const std::string bodies[] = {
      *fixture,
      Answer({kGood1, kGood3}, R"(,"more":true)"),
      Answer({}),
      "{}",
      " \r\n\t{ \"records\" : [ " + kGood1 + " , " + kGood3 + " ] , \"more\" : false } \n",
      // Data values of every plain kind, numbers of every form.
      Answer({Rec(
          kRec + R"(,"data":{"a":true,"b":false,"c":-0,"d":1.5e3,"e":-12,"f":18446744073709551615,)"
                 R"("g":99999999999999999999999,"h":-99999999999999999999,"i":0.1,"j":1E-5,"k":"")"
                 R"(,"l":"x y","m":123456789012345678})")}),
      // Data keys out of order, and repeated (the last one counts).
      Answer({Rec(kRec + R"(,"data":{"z":1,"a":2,"m":3})")}),
      Answer({Rec(kRec + R"(,"data":{"a":1,"a":2})")}),
      Answer({Rec(kRec + R"(,"data":{"b":1,"a":2,"b":"x"})")}),
      Answer({Rec(kRec + R"(,"data":{)" + reversed + "}")}),
      Answer({Rec(kRec + R"(,"data":{)" + repeated + "}")}),
      // Escapes, UTF-8 and what isn't valid UTF-8 (repaired by the general reading).
      Answer({Rec(R"("kind":"k\u00e9\n\t\"\\\/\b\f\r","id":"A:1","origin":"A","seq":1,)"
                  R"("data":{"n\u0041me":"\u20ac\ud83d\ude00 \u0000","\u00fc":"\u00fc"})")}),
      Answer({Rec("\"kind\":\"k\xc3\xa9\",\"id\":\"A:1\",\"origin\":\"A\",\"seq\":1,\"data\":{"
                  "\"x\":\"\xe2\x82\xac\"}")}),
      Answer({Rec("\"kind\":\"k\xff\",\"id\":\"A:1\",\"origin\":\"A\",\"seq\":1,\"data\":{}")},
             ",\"more\":true"),
      Answer({kGood1}, ",\"notices\":[{\"b\":\"\xc3\x28\"}]"),
      Answer({Rec(R"("kind":"k","id":"A:1","origin":"A","seq":1,"data":{"x":"\ud800"})")}),
      // Records the quick way leaves to the general one: unknown or repeated keys, nulls, kinds
      // of value it does not take, records that are dropped.
      Answer({Rec(kRec + R"(,"data":{},"extra":[1,{"a":2}])")}),
      Answer({Rec(kRec + R"(,"data":{},"kind":"death")")}),
      Answer({Rec(kRec + R"(,"data":{"a":null})")}),
      Answer({Rec(R"("kind":null,"id":"A:1","origin":"A","seq":1,"data":{})")}),
      Answer({Rec(R"("k\u0069nd":"kill","id":"A:1","origin":"A","seq":1,"data":{})")}),
      Answer({Rec(R"("kind":"k","id":"A:1","origin":"A","seq":1.0,"data":{})")}),
      Answer({Rec(R"("kind":"k","id":"A:1","origin":"A","seq":9223372036854775808,"data":{})")}),
      Answer({Rec(R"("kind":"k","id":"A:-1","origin":"A","seq":-1,"data":{})")}),
      Answer({Rec(R"("kind":"k","id":"A:1","origin":"A","seq":1,"t":-7,"data":{"v":1e999})")}),
      Answer({kGood1, "7", kGood3}),
      Answer(
          {kGood1, Rec(R"("kind":"k","id":"A:2","origin":"A","seq":2,"data":{"v":[]})"), kGood3}),
      // Feeds around, before and after the records, repeated; "records" twice or not a list.
      R"({"more":true,"records":[)" + kGood1 + R"(],"sync":{"e":9,"n":"x","p":"y"},"more":false})",
      R"({"events":[],"records":[)" + kGood1 + R"(],"events":null})",
      R"({"rec\u006frds":[)" + kGood1 + R"(]})",
      R"({"records":[)" + kGood1 + R"(],"records":[)" + kGood3 + R"(]})",
      R"({"records":null})",
      R"({"records":"none"})",
      R"({"records":[],"notices":[{"a":"1"}]})",
      R"({"guildWars":{"wars":[{"id":"x"}]}})",
      // Syntax errors, in the records and in the feeds.
      "",
      "not json",
      "\xef\xbb\xbf{\"records\":[]}",
      R"({"records":[)" + kGood1 + R"(,]})",
      R"({"records":[)" + kGood1 + R"(]} x)",
      R"({"records":[)" + kGood1 + R"(],})",
      R"({"records":[)" + kGood1 + R"(],"more":tru})",
      R"({"records":[)" + kGood1 + R"(],"sync":{"e":9,]})",
      R"({"records":[)" + kGood1 + R"(],"sync":{"e":[9}})",
      R"({"records":[)" + kGood1 + R"(],"sync":"open)",
      R"({"records":[{"kind":"k","id":"A:1","origin":"A","seq":01,"data":{}}]})",
      R"({"records":[{"kind":"k","id":"A:1","origin":"A","seq":1,"data":{"x":"a)"
      "\x01"
      R"("}}]})",
      R"({"records":[{"kind":"k","id":"A:1","origin":"A","seq":1,"data":{"x":truex}}]})",
      R"({"records":[{"kind":"k","id":"A:1","origin":"A","seq":1,"data":{"x":-}}]})",
      R"({"records":[{"kind":"k","id":"A:1","origin":"A","seq":1,"data":{"x":"\q"}}]})",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto got = DecodeCatchUp(body);
    auto want = GeneralDecode(body);
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().Text());
    if (!want) {
      EXPECT_EQ(got.error().Text(), want.error().Text());
      continue;
    }
    ASSERT_EQ(got->Records.size(), want->Records.size());
    for (size_t i = 0; i < want->Records.size(); ++i)
      EXPECT_EQ(*got->Records[i], *want->Records[i]) << i;
    EXPECT_EQ(got->Dropped, want->Dropped);
    EXPECT_EQ(got->More, want->More);
    protocol::CatchUpResponse a, b;
    a.Feeds = got->Feeds;
    b.Feeds = want->Feeds;
    EXPECT_EQ(*protocol::Marshal(a), *protocol::Marshal(b));
    EXPECT_EQ(got->Feeds.Events.has_value(), want->Feeds.Events.has_value());
  }
}

}  // namespace
}  // namespace ostrel::apiclient
