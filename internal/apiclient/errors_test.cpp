// The text of an error answer.
#include <gtest/gtest.h>

#include "internal/apiclient/apiclient.h"

namespace ostrel::apiclient {
namespace {

TEST(HTTPError, TextEndsAtTheStatusWhenTheAnswerHasNoText) {
  struct Case {
    HTTPError err;
    std::string text;
  } cases[] = {
      {{"POST", "/v1/records", 302, ""}, "POST /v1/records: 302"},
      {{"POST", "/v1/records", 302, "Found"}, "POST /v1/records: 302 Found"},
      {{"GET", "/v1/app-login/a%2Fb", 404, "no such login"},
       "GET /v1/app-login/a%2Fb: 404 no such login"},
      {{"POST", "/v1/keys", 429, ""}, "POST /v1/keys: 429"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    // ToError wraps the same text and carries the HTTPError as its payload, so callers can still
    // read the status from a plain base::Error.
    base::Error e = c.err.ToError();
    EXPECT_EQ(e.Text(), c.text);
    // ASSERT, not EXPECT: a null here ends the test before the next line dereferences it.
    ASSERT_NE(base::As<HTTPError>(e), nullptr);
    EXPECT_EQ(base::As<HTTPError>(e)->Status, c.err.Status);
    // Only the 429 row may match; the 302 and 404 rows check that other statuses don't.
    EXPECT_EQ(base::Is(e, ErrSlowDown), c.err.Status == 429) << c.text;
  }
}

}  // namespace
}  // namespace ostrel::apiclient
