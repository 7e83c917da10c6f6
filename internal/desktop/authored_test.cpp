#include <gtest/gtest.h>

#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/savedfile_internal.h"

namespace ostrel::desktop::detail {
namespace {

using testing::Chain;
using testing::MakeRecord;

std::vector<record::RecordPtr> ptrs(const std::vector<record::Record>& rs) {
  std::vector<record::RecordPtr> out;
  for (const auto& r : rs) out.push_back(std::make_shared<const record::Record>(r));
  return out;
}

const std::set<std::string> kOwn = {"Bob Aggra"};

TEST(Authored, OwnOriginWithRightHashes) {
  auto chain = Chain("Bob Aggra", 3);
  auto other = Chain("Eve Aggra", 2);
  chain.insert(chain.end(), other.begin(), other.end());
  EXPECT_EQ(authored(ptrs(chain), kOwn, {}),
            (std::set<std::string>{"Bob Aggra:1", "Bob Aggra:2", "Bob Aggra:3"}));
}

TEST(Authored, FlagsHashAndHeadLimits) {
  auto chain = Chain("Bob Aggra", 4);
  chain[0].Live = true;
  chain[1].Hash = "deadbeef";  // wrong hash
  chain[3].Test = true;
  chain[3].Hash = record::AddonHash(chain[3]);
  auto own = authored(ptrs(chain), kOwn, {});
  // 1 is live, 2 has a wrong hash, 4 is a test record; 3's successor is gone, so 3 counts.
  EXPECT_EQ(own, (std::set<std::string>{"Bob Aggra:3"}));
  auto plain = Chain("Bob Aggra", 4);
  EXPECT_EQ(authored(ptrs(plain), kOwn, {{"Bob Aggra", {2, ""}}}),
            (std::set<std::string>{"Bob Aggra:1", "Bob Aggra:2"}));
}

TEST(Authored, ChainsMustAgree) {
  auto chain = Chain("Bob Aggra", 3);
  // 2's successor names another Prev: 2 is not own, 3 itself can be.
  chain[2].Prev = "ffffffff";
  chain[2].Hash = record::AddonHash(chain[2]);
  EXPECT_EQ(authored(ptrs(chain), kOwn, {}), (std::set<std::string>{"Bob Aggra:1", "Bob Aggra:3"}));
  auto good = Chain("Bob Aggra", 3);
  // A head whose hash disagrees with the record at its sequence rules out the whole origin.
  EXPECT_TRUE(authored(ptrs(good), kOwn, {{"Bob Aggra", {3, "12345678"}}}).empty());
  // "?" and an empty hash disable the head check.
  EXPECT_EQ(authored(ptrs(good), kOwn, {{"Bob Aggra", {3, "?"}}}).size(), 3u);
  EXPECT_EQ(authored(ptrs(good), kOwn, {{"Bob Aggra", {3, good[2].Hash}}}).size(), 3u);
}

}  // namespace
}  // namespace ostrel::desktop::detail
