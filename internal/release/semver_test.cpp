#include "internal/release/semver.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::release {
namespace {

TEST(UpdateAvailable, SemanticOrder) {
  struct Case {
    const char* running;
    const char* latest;
    bool want;
  };
  const Case cases[] = {
      // A development build is never offered anything.
      {"dev", "9.9.9", false},
      {"dev", "dev", false},
      // Numbers compare as numbers, part by part.
      {"1.2.3", "1.2.10", true},
      {"1.2.10", "1.2.9", false},
      {"1.2.3", "1.2.4", true},
      {"1.2.3", "1.3.0", true},
      {"1.9.9", "2.0.0", true},
      {"2.0.0", "1.99.99", false},
      {"1.2.3", "1.2.99999999999999999999", true},
      {"1.2.99999999999999999999", "1.2.100000000000000000000", true},
      // Equal or older: not offered.
      {"1.2.3", "1.2.3", false},
      {"1.2.4", "1.2.3", false},
      // Short forms count with zeros, and carry no pre-release or build part.
      {"1", "1.0.1", true},
      {"1.2", "1.2.0", false},
      {"1.2", "1.3", true},
      {"1", "2", true},
      {"1.3", "1.2.9", false},
      {"1.2.3", "1.3", true},
      {"1.2", "1.3-beta", false},
      {"1.2", "1.3+b", false},
      // A pre-release sorts below its release, and by its identifiers.
      {"1.2.3", "1.2.3-beta", false},
      {"1.2.3-beta", "1.2.3", true},
      {"1.2.3", "1.2.4-beta", true},
      {"1.2.3-alpha", "1.2.3-beta", true},
      {"1.2.3-alpha", "1.2.3-alpha.1", true},
      {"1.2.3-alpha.1", "1.2.3-alpha.beta", true},
      {"1.2.3-alpha.2", "1.2.3-alpha.10", true},
      {"1.2.3-rc.1", "1.2.3-rc.1", false},
      {"1.2.3-1", "1.2.3-a", true},
      {"1.2.3-0", "1.2.3-1", true},
      // Build parts are ignored in the order.
      {"1.2.3", "1.2.3+build.5", false},
      {"1.2.3+a", "1.2.4+b", true},
      {"1.2.3+zzz", "1.2.3+aaa", false},
      // Malformed on either side: not offered.
      {"1.2.3", "word", false},
      {"1.2.3", "", false},
      {"word", "1.2.4", false},
      {"", "1.2.4", false},
      {"1.2.3", "v1.2.4", false},  // the "v" is added here; "vv1.2.4" is no version
      {"1.2.3", "01.2.4", false},
      {"1.2.3", "1.02.4", false},
      {"1.2.3", "1.2.04", false},
      {"01.2.3", "1.2.4", false},
      {"1.2.3", "1.2.3.4", false},
      {"1.2.3", "1.2.4-", false},
      {"1.2.3", "1.2.4+", false},
      {"1.2.3", "1.2.4-beta..1", false},
      {"1.2.3", "1.2.4-rc.01", false},  // a numeric pre-release identifier without leading zeros
      {"1.2.3", "1.2.4-beta_1", false},
      {"1.2.3", "1.2.4+build_1", false},
      {"1.2.3", " 1.2.4", false},
      {"1.2.3", "1.2.4 ", false},
      {"1.2.3", "-1.2.4", false},
      {"1.2.3", "1..4", false},
      {"1.2.3", "1.2.", false},
      {"1.2.3", "1.2.4-beta+exp.sha.5114f85", true},
      {"1.2.3", "1.2.4+001", true},  // build identifiers may have leading zeros
  };
  for (const Case& c : cases)
    EXPECT_EQ(UpdateAvailable(c.running, c.latest), c.want)
        << "running " << c.running << ", latest " << c.latest;
}

TEST(SemVer, ParsesTheParts) {
  std::optional<SemVer> v = ParseSemVer("v1.20.3-rc.1.x-y+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, "1");
  EXPECT_EQ(v->minor, "20");
  EXPECT_EQ(v->patch, "3");
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  // The short forms count with zeros; the build part is dropped.
  v = ParseSemVer("v7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->minor + "." + v->patch, "0.0");
  v = ParseSemVer("v7.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->patch, "0");
  v = ParseSemVer("v1.2.3+b");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->pre.empty());
  for (const char* bad : {"", "v", "1.2.3", "v1.2.3-", "v1.2-rc", "V1.2.3", "v1.2.3 "})
    EXPECT_FALSE(ParseSemVer(bad)) << bad;
}

TEST(SemVer, CompareIsAnOrder) {
  // In rising precedence; every pair compares as its places do, both ways round.
  const char* rising[] = {
      "v1.0.0-1",    "v1.0.0-2", "v1.0.0-10", "v1.0.0-alpha", "v1.0.0-alpha.1", "v1.0.0-alpha.beta",
      "v1.0.0-beta", "v1.0.0",   "v1.0.1",    "v1.2.0",       "v1.10.0",        "v2.0.0"};
  const size_t n = std::size(rising);
  for (size_t i = 0; i < n; i++) {
    for (size_t j = 0; j < n; j++) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(CompareSemVer(*ParseSemVer(rising[i]), *ParseSemVer(rising[j])), want)
          << rising[i] << " against " << rising[j];
    }
  }
  EXPECT_EQ(CompareSemVer(*ParseSemVer("v1.2.3+a"), *ParseSemVer("v1.2.3+b")), 0);
}

}  // namespace
}  // namespace ostrel::release
