/*
 * Checks Base64Encode and Base64Decode against fixed texts, against inputs the strict reader must
 * refuse, and by reading random bytes back.
 */
#include "internal/base/base64/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ostrel::base {
namespace {

TEST(Base64, VariantsAndStrictReading) {
  // The bits fall into the groups 62, 63, 63, 62, so the text is made of just the two characters
  // in which the standard and URL alphabets differ.
  std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(Base64Encode(bytes, Base64::Std), "+//+");
  EXPECT_EQ(Base64Encode(bytes, Base64::URL), "-__-");
  EXPECT_EQ(Base64Encode("a", Base64::Std), "YQ==");
  EXPECT_EQ(Base64Encode("a", Base64::StdRaw), "YQ");
  EXPECT_EQ(Base64Encode("a", Base64::URLRaw), "YQ");
  EXPECT_EQ(Base64Decode("YQ==", Base64::Std), "a");
  EXPECT_FALSE(Base64Decode("YQ", Base64::Std));       // padding required
  EXPECT_FALSE(Base64Decode("YQ==", Base64::StdRaw));  // padding refused
  // "a" leaves four unused bits in the second character. "Q" is 16, with those bits zero; "R" is
  // 17 and sets the last one.
  EXPECT_FALSE(Base64Decode("YR", Base64::StdRaw));    // non-zero unused bits
  EXPECT_FALSE(Base64Decode("-__-", Base64::Std));     // wrong alphabet
  EXPECT_FALSE(Base64Decode("YQ==\n", Base64::Std));
  EXPECT_EQ(Base64Decode("", Base64::StdRaw), "");
}

// RFC 4648's test vectors, and random bytes of every length up to 64 read back in every variant.
TEST(Base64, PublishedVectorsAndRoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (auto [in, want] : vectors) {
    EXPECT_EQ(Base64Encode(in, Base64::Std), want);
    EXPECT_EQ(Base64Decode(want, Base64::Std), in);
  }
  // The fixed seed gives the same bytes on each run. Lengths 0 to 64 cover full groups of three as
  // well as tails of one and two bytes.
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 64; ++n) {
    std::string b(n, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    for (Base64 v : {Base64::Std, Base64::StdRaw, Base64::URL, Base64::URLRaw})
      EXPECT_EQ(Base64Decode(Base64Encode(b, v), v), b) << n;
  }
}

}  // namespace
}  // namespace ostrel::base
