#include <gtest/gtest.h>

#include "internal/apiclient/apiclient.h"

namespace ostrel::apiclient {
namespace {

TEST(ResponseMessage, SixLinesEachEndingInALineFeed) {
  EXPECT_EQ(ResponseMessage("00ff", "GET", "/v1/app-login/a/b", 200, ""),
            "ostrel-response-v1\n00ff\nGET\n/v1/app-login/a/b\n200\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
  // SHA-256 of "abc", the published test vector.
  EXPECT_EQ(ResponseMessage("", "POST", "/api/v1/keys", 429, "abc"),
            "ostrel-response-v1\n\nPOST\n/api/v1/keys\n429\n"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
}

}  // namespace
}  // namespace ostrel::apiclient
