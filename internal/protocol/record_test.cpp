/*
 * Checks the conversion between wire and addon records in both directions against fixed values.
 * The copying cases compare wire() with an addon record written out with the same contents, so a
 * change to one literal has to be made in the others too. Refusals are compared by their exact
 * error text.
 */
#include "internal/protocol/record.h"

#include <gtest/gtest.h>

namespace ostrel::protocol {
namespace {

Record wire() {
  return Record{.Kind = "kill",
                .ID = "A:3",
                .Origin = "A",
                .Seq = 3,
                .Prev = "0a1b2c3d",
                .T = 1700000000,
                .Data = {{"n", 2.0}, {"ok", true}, {"zone", std::string("X")}},
                .Hash = "c69a09f3"};
}

TEST(ToRecord, CopiesFieldsAndData) {
  auto r = wire().ToRecord();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  record::Record want{.Kind = "kill",
                      .ID = "A:3",
                      .Origin = "A",
                      .Seq = 3,
                      .Prev = "0a1b2c3d",
                      .T = 1700000000,
                      .Data = {{"n", 2.0}, {"ok", true}, {"zone", std::string("X")}},
                      .Hash = "c69a09f3"};
  EXPECT_EQ(**r, want);
}

TEST(ToRecord, DoesNotValidate) {
  // The conversion takes this record although Validate refuses the result, so success here says
  // nothing about validity.
  Record w{.Kind = "", .ID = "x", .Seq = 0};
  auto r = w.ToRecord();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE((*r)->Validate().has_value());
}

TEST(ToRecord, RefusesValuesThatAreNotPlain) {
  const DataValue bad[] = {nullptr, RawJSON{"{}"}, RawJSON{"[1,2]"}, RawJSON{"{\"a\":null}"}};
  for (const DataValue& v : bad) {
    // A fresh copy for each value leaves q as the only entry that can fail, so the error has to
    // name it.
    Record w = wire();
    w.Data["q"] = v;
    auto r = w.ToRecord();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "data.q is not a plain value");
  }
}

TEST(FromRecord, DropsFlagsAndCopiesData) {
  record::Record r{.Kind = "kill",
                   .ID = "A:3",
                   .Origin = "A",
                   .Seq = 3,
                   .Prev = "0a1b2c3d",
                   .T = 1700000000,
                   .Data = {{"n", 2.0}, {"ok", true}, {"zone", std::string("X")}},
                   .Hash = "c69a09f3",
                   .Live = true,
                   .Tampered = true,
                   .BrokenChain = true,
                   .Test = true};
  EXPECT_EQ(FromRecord(r), wire());
  auto back = FromRecord(r).ToRecord();
  ASSERT_TRUE(back.has_value());
  record::Record plain = r;
  // The round trip loses the flags, so the expected record is r with all four cleared.
  plain.Live = plain.Tampered = plain.BrokenChain = plain.Test = false;
  EXPECT_EQ(**back, plain);
  // r still has its flags set and the converted record has none, so equal bytes show that the
  // flags take no part in the signed form.
  EXPECT_EQ(record::SigningBytes(**back), record::SigningBytes(r));
}

TEST(FromRecord, EmptyDataStaysEmpty) {
  Record w = FromRecord(record::Record{.Kind = "k", .ID = "A:1", .Origin = "A", .Seq = 1});
  EXPECT_TRUE(w.Data.empty());
  EXPECT_EQ(w.Seq, 1);
}

}  // namespace
}  // namespace ostrel::protocol
