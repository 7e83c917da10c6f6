/*
 * Pins down how Retry-After values become waits. The date tests feed ParseHTTPDate accepted and
 * refused texts, the RetryWait tests pass a fixed time as now so that waits until a date come out
 * exact, and the last test covers the rounding in WaitText. The loops over cases print the input
 * that failed.
 */
#include "internal/apiclient/retry_internal.h"

#include <gtest/gtest.h>

namespace ostrel::apiclient::detail {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// value() throws on an empty optional, so a date that can't be read fails the test here.
int64_t unix(std::optional<int64_t> t) { return t.value(); }

TEST(ParseHTTPDate, ReadsTheThreeForms) {
  // 1994-11-06 08:49:37 UTC, the example of the HTTP standard.
  const int64_t want = 784111777;
  // A wrong weekday ("Mon") and a one-digit hour are accepted; the day of the month needs two
  // digits except in the asctime form.
  for (std::string s :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994", "sun, 06 nov 1994 08:49:37 GMT",
        "Mon, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 8:49:37 GMT"}) {
    auto t = ParseHTTPDate(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(unix(t), want) << s;
  }
  EXPECT_EQ(unix(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT")), 0);
  EXPECT_EQ(unix(ParseHTTPDate("Tuesday, 01-Jan-68 00:00:00 GMT")), 3092601600);  // 2068
  EXPECT_EQ(unix(ParseHTTPDate("Thu, 29 Feb 2024 23:59:59 GMT")), 1709251199);
  EXPECT_EQ(unix(ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT")), 253402300799);
}

TEST(ParseHTTPDate, RefusesOtherTexts) {
  // Near misses of the three forms: a field out of range, a blank at either end, a short weekday
  // name with the dashed date, or a two-digit year where four digits are needed.
  for (std::string s :
       {"", "soon", "120", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 Nov 1994 08:49:37 GMT ",
        " Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 94 08:49:37 GMT", "Sun, 31 Nov 1994 08:49:37 GMT",
        "Sun, 29 Feb 2023 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT", "Sun, 06 Nov 1994 08:49:60 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 94"})
    EXPECT_FALSE(ParseHTTPDate(s)) << s;
}

TEST(RetryWait, SecondsDatesAndTheDoubling) {
  // The extra 250 ms show that a near date is subtracted to the nanosecond and not in whole
  // seconds.
  const base::WallTime now = base::FromUnixSeconds(1700000000) + 250ms;
  struct Case {
    std::string header;
    int limited;
    nanoseconds want;
  };
  const Case cases[] = {
      {"120", 0, 120s},
      {" 120\t", 5, 120s},
      {"+7", 0, 7s},
      {"0", 3, 0s},
      {"3600", 0, 30min},
      {"1800", 0, 30min},
      // Far beyond any duration: clamped before it is multiplied, no overflow.
      {"9223372036854775807", 0, 30min},
      // Not a number that fits: read as a date, then as nothing.
      {"99999999999999999999", 2, 120s},
      {"-5", 0, 30s},
      {"soon", 0, 30s},
      {"soon", 1, 60s},
      {"soon", 2, 120s},
      {"", 5, 16min},
      {"", 6, 30min},
      {"", 10, 30min},
      {"", 1000, 30min},
      {"Tue, 14 Nov 2023 22:13:30 GMT", 0, 9750ms},  // 10 s after 1700000000, less the 250 ms
      {"Tue, 14 Nov 2023 22:13:10 GMT", 0, 0s},      // in the past
      {"Sun, 06 Nov 1994 08:49:37 GMT", 4, 0s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 0, 30min},
      {"Tuesday, 14-Nov-23 22:14:20 GMT", 0, 59750ms},
      {"Tue Nov 14 22:13:30 2023", 0, 9750ms},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RetryWait(c.header, now, c.limited), c.want) << c.header << " / " << c.limited;
}

TEST(RetryWait, MissingHeaderWaitsDoubleEachTime) {
  const base::WallTime now = base::FromUnixSeconds(1700000000);
  // Doubling from 30 s would give 32 min at i = 6, so from there on the cap of 30 min shows.
  const nanoseconds want[] = {30s, 1min, 2min, 4min, 8min, 16min, 30min, 30min};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(RetryWait("", now, i), want[i]) << i;
}

TEST(WaitText, RoundsToWholeSeconds) {
  struct Case {
    nanoseconds left;
    std::string want;
  };
  for (const Case& c :
       {Case{20s, "20s"}, Case{45s, "45s"}, Case{90s, "1m30s"}, Case{30min, "30m0s"},
        Case{499ms, "0s"}, Case{500ms, "1s"}, Case{19500ms, "20s"}, Case{19499ms, "19s"},
        Case{0s, "0s"}, Case{2h + 1s, "2h0m1s"}})
    EXPECT_EQ(WaitText(c.left), c.want) << c.left.count();
}

}  // namespace
}  // namespace ostrel::apiclient::detail
