// Making the decoded catch-up: records kept or dropped in answer order, feeds carried over.

#include "internal/apiclient/catchup.h"
#include "internal/apiclient/catchup_internal.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/file.h"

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

}  // namespace
}  // namespace ostrel::apiclient
