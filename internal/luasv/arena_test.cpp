// Large inputs are read into shared blocks; these tests check that values read that way behave
// like any other and that every block is given back.
#include <gtest/gtest.h>

#include <thread>

#include "internal/luasv/arena_internal.h"
#include "internal/luasv/luasv.h"

namespace ostrel::luasv {
namespace {

// A file over the block threshold, with keys out of order, long and short strings.
std::string bigFile(int rows) {
  std::string s = "db = {\n";
  for (int i = rows; i > 0; --i)
    s += fmt::format("[\"row-{:06d}-with-a-long-key\"] = {{ [\"n\"] = {}, [\"name\"] = \"name number {}\", "
                     "[\"short\"] = \"s{}\", [1] = true }},\n",
                     i, i, i, i % 10);
  s += "}\nother = 'a string that is longer than fourteen bytes'\n";
  return s;
}

TEST(Arena, LargeFileValuesOutliveTheirTree) {
  const size_t before = detail::LiveBlocks();
  std::string text = bigFile(20000);
  ASSERT_GE(text.size(), detail::kArenaMinInput);
  Value kept, keptString;
  {
    auto g = Parse(text);
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    EXPECT_GT(detail::LiveBlocks(), before);
    const Table* db = g->at("db").TableOrNull();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(db->Len(), 20000u);
    EXPECT_EQ(db->Entries()[0].key.AsString(), "row-000001-with-a-long-key");
    const Value& row = db->Get("row-012345-with-a-long-key");
    ASSERT_TRUE(row.IsTable());
    EXPECT_EQ(row.TableOrNull()->Get("n").AsNumber(), 12345);
    EXPECT_EQ(row.TableOrNull()->Get("name").AsString(), "name number 12345");
    kept = row;
    keptString = g->at("other");

    // Changing a table read from the file moves its entries to the heap.
    TablePtr t = row.AsTable();
    t->Set("added", "value");
    t->Set(1, Value());
    t->Set(0, 0);
    EXPECT_EQ(t->Len(), 5u);

    // The same text emitted and read again gives equal values.
    auto again = Parse(*Emit(*g));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->at("other"), g->at("other"));
    EXPECT_EQ(again->at("db").TableOrNull()->Len(), 20000u);
  }
  // The kept row and string still read correctly after the rest of the tree is gone.
  EXPECT_EQ(kept.TableOrNull()->Get("name").AsString(), "name number 12345");
  EXPECT_EQ(kept.TableOrNull()->Get("added").AsString(), "value");
  EXPECT_EQ(keptString.AsString(), "a string that is longer than fourteen bytes");
  EXPECT_GT(detail::LiveBlocks(), before);
  kept = Value();
  keptString = Value();
  EXPECT_EQ(detail::LiveBlocks(), before);
}

TEST(Arena, FailedLargeParseGivesEverythingBack) {
  const size_t before = detail::LiveBlocks();
  std::string text = bigFile(20000);
  text.insert(text.size() / 2, "\x01");
  auto g = Parse(text);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(detail::LiveBlocks(), before);
}

TEST(Arena, ValuesCrossThreads) {
  std::string text = bigFile(10000);
  auto g = Parse(text);
  ASSERT_TRUE(g.has_value());
  Value db = g->at("db");
  g = {};
  // Copies on several threads and the last reference dropped on another thread.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([db] {
      size_t n = 0;
      for (const auto& [k, v] : *db.TableOrNull()) {
        Value copy = v;
        n += copy.TableOrNull()->Len();
      }
      EXPECT_EQ(n, 40000u);
    });
  for (auto& t : threads) t.join();
}

// Files from 8 MiB on get their blocks prepared on another thread.
TEST(Arena, VeryLargeFile) {
  const size_t before = detail::LiveBlocks();
  std::string text = bigFile(90000);
  ASSERT_GE(text.size(), size_t{8} << 20);
  {
    auto g = Parse(text);
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    const Table* db = g->at("db").TableOrNull();
    ASSERT_EQ(db->Len(), 90000u);
    EXPECT_EQ(db->Get("row-089999-with-a-long-key").TableOrNull()->Get("n").AsNumber(), 89999);
  }
  EXPECT_EQ(detail::LiveBlocks(), before);
  text.insert(text.size() / 2, "@");
  EXPECT_FALSE(Parse(text).has_value());
  EXPECT_EQ(detail::LiveBlocks(), before);
}

// Small texts read into blocks give the same values as read on the heap.
TEST(Arena, SameValuesAsOnTheHeap) {
  const char* texts[] = {
      "x = {1, 2, [\"a\"] = {true, false}, nil, -0x10, 1.5e3, .5, 1.#INF}",
      "x = {[3] = 'c', [1] = 'a', [2] = 'b', [1] = 'again', [2] = nil, ['a long string key!'] = 'a long value....'}",
      "s = 'a string well over fourteen bytes' t = {{{{'deep and long string value'}}}}",
      "bad = {1, 2, 'long string before the error', {}",
  };
  const size_t before = detail::LiveBlocks();
  for (const char* text : texts) {
    auto heap = Parse(text);
    detail::SetArenaMinInput(0);
    auto blocks = Parse(text);
    detail::SetArenaMinInput(detail::kArenaMinInput);
    ASSERT_EQ(heap.has_value(), blocks.has_value()) << text;
    if (heap)
      EXPECT_EQ(*heap, *blocks) << text;
    else
      EXPECT_EQ(heap.error().Text(), blocks.error().Text());
  }
  EXPECT_EQ(detail::LiveBlocks(), before);
}

}  // namespace
}  // namespace ostrel::luasv
