#include "internal/base/constmap.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace ostrel::base {
namespace {

using std::string_view;

constexpr auto kWords = NameMap<int>({{"pear", 4}, {"apple", 1}, {"fig", 3}, {"banana", 2}});
constexpr auto kIDs = IdMap<string_view>({{865, "b"}, {-1, "neg"}, {122, "a"}, {12494, "c"}});
constexpr auto kNames = NameSet({"Stealth", "Prowl", "Vanish", "Shadowmeld"});

// Lookups are usable while compiling.
static_assert(kWords.size() == 4 && *kWords.find("fig") == 3 && kWords.find("kiwi") == nullptr);
static_assert(*kIDs.find(-1) == "neg" && kIDs.find(0) == nullptr);
static_assert(kNames.contains("Prowl") && !kNames.contains("prowl"));

// A builder may adjust the values of a map it has just made.
consteval auto doubled() {
  auto m = NameMap<int>({{"b", 2}, {"a", 1}});
  for (auto& r : m.rows) r.value *= 2;
  return m;
}
static_assert(*doubled().find("a") == 2 && *doubled().find("b") == 4);

TEST(ConstMap, RowsStandInKeyOrder) {
  const string_view keys[] = {"apple", "banana", "fig", "pear"};
  for (size_t i = 0; i < kWords.size(); i++) EXPECT_EQ(kWords.rows[i].key, keys[i]) << i;
  const int64_t ids[] = {-1, 122, 865, 12494};
  for (size_t i = 0; i < kIDs.size(); i++) EXPECT_EQ(kIDs.rows[i].key, ids[i]) << i;
  const string_view names[] = {"Prowl", "Shadowmeld", "Stealth", "Vanish"};
  for (size_t i = 0; i < kNames.size(); i++) EXPECT_EQ(kNames.keys[i], names[i]) << i;
}

TEST(ConstMap, FindsEveryKeyAndNothingElse) {
  const std::pair<string_view, int> present[] = {
      {"apple", 1}, {"banana", 2}, {"fig", 3}, {"pear", 4}};
  for (const auto& [key, want] : present) {
    const int* got = kWords.find(key);
    ASSERT_NE(got, nullptr) << key;
    EXPECT_EQ(*got, want) << key;
  }
  // Before the first row, before it too, longer and shorter than a row's key, between rows,
  // after the last row, and a key that differs only in case (keys compare byte for byte).
  for (string_view key : {"", "aardvark", "apples", "appl", "cherry", "zebra", "Apple"})
    EXPECT_EQ(kWords.find(key), nullptr) << key;
  for (int64_t id : {-2, 0, 121, 123, 864, 866, 12493, 12495})
    EXPECT_EQ(kIDs.find(id), nullptr) << id;
  EXPECT_EQ(*kIDs.find(12494), "c");
  for (string_view n : {"", "Prowls", "Stealt", "Zzz", "A"}) EXPECT_FALSE(kNames.contains(n)) << n;
  for (string_view n : {"Prowl", "Shadowmeld", "Stealth", "Vanish"})
    EXPECT_TRUE(kNames.contains(n)) << n;
}

TEST(ConstMap, OneRowAndEmptyLookups) {
  constexpr auto one = NameMap<bool>({{"only", true}});
  EXPECT_TRUE(*one.find("only"));
  EXPECT_EQ(one.find("other"), nullptr);
  EXPECT_EQ(one.find(""), nullptr);
}

}  // namespace
}  // namespace ostrel::base
