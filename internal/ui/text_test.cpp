// The page's text functions, query and form parsing.

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "internal/ui/ui_internal.h"

namespace ostrel::ui::detail {
namespace {

using namespace std::chrono;
using std::chrono::milliseconds;

// Runs the text functions on fixed inputs and compares their results, mostly at the edges of each
// rule. The expected times are UTC, so the fixture sets the zone before each test; the parsing
// tests use the same fixture but do not depend on it.
class Text : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // localtime_r need not read TZ again by itself, so tzset applies the new value.
    tzset();
  }
};

base::WallTime At(int64_t s) { return base::WallTime(seconds(s)); }

TEST_F(Text, Ago) {
  base::WallTime now = At(1700000000);  // Nov 14 22:13:20 UTC
  EXPECT_EQ(ago(base::WallTime{}, now), "not yet");
  EXPECT_EQ(ago(now - milliseconds(59400), now), "just now");
  EXPECT_EQ(ago(now - milliseconds(59600), now), "1 min ago");
  // 3599.4 s rounds to 3599, and 3599 / 60 is 59; the next case rounds to 3600 and turns into a
  // date.
  EXPECT_EQ(ago(now - minutes(59) - milliseconds(59400), now), "59 min ago");
  EXPECT_EQ(ago(now - minutes(59) - milliseconds(59600), now), "Nov 14 21:13");
  EXPECT_EQ(ago(now + minutes(5), now), "just now");
  EXPECT_EQ(ago(At(1699000000), now), "Nov 3 08:26");
}

TEST_F(Text, Played) {
  base::WallTime now = At(1700000000);
  EXPECT_EQ(played(At(1699920000), now), "played today");  // 00:00 the same day
  // One second before midnight UTC, so the day differs although less than 24 hours have passed.
  EXPECT_EQ(played(At(1699919999), now), "played Nov 13");
  EXPECT_EQ(played(At(1672531200), now), "played Jan 1");
}

TEST_F(Text, TimesOfDay) {
  EXPECT_EQ(monthDayTime(At(1709629620)), "Mar 5 09:07");
  EXPECT_EQ(hourMinute(At(1709629620)), "09:07");
}

TEST_F(Text, Join) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a", "b", "c"}, "/"), "a/b/c");
}

TEST_F(Text, ValidUTF8) {
  EXPECT_EQ(validUTF8("Zoë"), "Zoë");
  // The literals are split because "\xffb" would be read as one longer hex escape. The final \xc3
  // is a lead byte with nothing after it.
  EXPECT_EQ(validUTF8("a\xff"
                      "b\xc3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST_F(Text, ParseQuery) {
  // "t" repeats to show that the first value wins, and "=v" has an empty key, which is kept.
  Values v = parseQuery("t=abc&notice=Saved.+Using+%2Fx.&t=second&bad=%zz&semi=a;b&empty&=v");
  EXPECT_EQ(v.Get("t"), "abc");
  EXPECT_EQ(v.Get("notice"), "Saved. Using /x.");
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("semi"));
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_EQ(v.Get("empty"), "");
  EXPECT_EQ(v.Get(""), "v");
  EXPECT_EQ(parseQuery("a=%4").pairs.size(), 0u);
  EXPECT_EQ(parseQuery("a=%41").Get("a"), "A");
}

TEST_F(Text, QueryEscape) {
  EXPECT_EQ(queryEscape("Sent, thanks."), "Sent%2C+thanks.");
  EXPECT_EQ(queryEscape("a-b_c.d~e/f?g&h=i"), "a-b_c.d~e%2Ff%3Fg%26h%3Di");
  EXPECT_EQ(parseQuery("x=" + queryEscape("Bob:duel:1 <&> ü")).Get("x"), "Bob:duel:1 <&> ü");
}

TEST_F(Text, ParseInt) {
  EXPECT_EQ(parseInt("12"), 12);
  EXPECT_EQ(parseInt("-1"), -1);
  EXPECT_EQ(parseInt("+3"), 3);
  EXPECT_FALSE(parseInt(""));
  EXPECT_FALSE(parseInt("1.5"));
  EXPECT_FALSE(parseInt("x"));
  EXPECT_FALSE(parseInt("++3"));
  EXPECT_FALSE(parseInt(" 3"));
  // Twenty digits exceed the int64_t maximum, which has nineteen.
  EXPECT_FALSE(parseInt("99999999999999999999"));
}

TEST_F(Text, SiteOrigin) {
  for (const char* ok : {"https://ostrel.example", "http://127.0.0.1:8080", "http://[::1]:80"})
    EXPECT_TRUE(validSiteOrigin(ok)) << ok;
  for (const char* bad :
       {"", "ostrel.example", "ftp://x", "https://", "https://x/", "https://x/app", "https://x?y",
        "https://u@x", "https://x; script-src *", "javascript:alert(1)"})
    EXPECT_FALSE(validSiteOrigin(bad)) << bad;
}

}  // namespace
}  // namespace ostrel::ui::detail
