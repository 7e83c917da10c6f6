#include "internal/base/base.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {
TEST(Smoke, Builds) { EXPECT_EQ(FormatNumber(1), "1"); }
}  // namespace
}  // namespace ostrel::base
