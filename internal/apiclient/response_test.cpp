/*
 * Checks the text that ResponseMessage builds for a response and the key that detail::MissingKey
 * reports for a JSON text, both by comparing exact results.
 */
#include <gtest/gtest.h>

#include "internal/apiclient/apiclient.h"
#include "internal/apiclient/client_internal.h"

namespace ostrel::apiclient {
namespace {

// The last line is the SHA-256 of the body in hex, so an empty body still gives 64 digits. An
// empty first argument keeps its own blank line, so the count stays six.
TEST(ResponseMessage, SixLinesEachEndingInALineFeed) {
  EXPECT_EQ(ResponseMessage("00ff", "GET", "/v1/app-login/a/b", 200, ""),
            "ostrel-response-v1\n00ff\nGET\n/v1/app-login/a/b\n200\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
  // SHA-256 of "abc", the published test vector.
  EXPECT_EQ(ResponseMessage("", "POST", "/api/v1/keys", 429, "abc"),
            "ostrel-response-v1\n\nPOST\n/api/v1/keys\n429\n"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
}

TEST(MissingKey, TheFirstTopLevelKeyWithoutAValue) {
  struct Case {
    const char* text;
    std::optional<std::string_view> missing;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[null],"c":{"x":null}})", std::nullopt},
      {R"({"c":"","b":false,"a":0.5})", std::nullopt},
      {R"({"a":1,"c":2})", "b"},
      {R"({"a":1,"b":null,"c":2})", "b"},
      {R"({"x":{"a":1,"b":2,"c":3}})", "a"},  // only the top level counts
      {R"({"a":1,"x":[{"b":2}],"c":3})", "b"},
      {R"({})", "a"},
      {R"([{"a":1,"b":2,"c":3}])", "a"},
      {R"("abc")", "a"},
      {"", "a"},
      {R"({"a":1,"b":2,"c":3)", "a"},  // cut short
      {R"({"a":1,"b":2,"c":3} x)", "a"},
  };
  // The order of the asked names decides the answer: a text that is cut short or is no object
  // reports "a", the first one, even when that key stands in it.
  for (const Case& c : cases)
    EXPECT_EQ(detail::MissingKey(c.text, {"a", "b", "c"}), c.missing) << c.text;
}

}  // namespace
}  // namespace ostrel::apiclient
