// Large inputs are read into shared blocks; these tests check that values read that way behave
// like any other and that every block is given back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "internal/luasv/arena_internal.h"
#include "internal/luasv/luasv.h"
#include "tools/gen-savedvars/generate.h"

namespace ostrel::luasv {
namespace {

// A file over the block threshold, with keys out of order, long and short strings.
std::string bigFile(int rows) {
  std::string s = "db = {\n";
  for (int i = rows; i > 0; --i)
    s += fmt::format(
        "[\"row-{:06d}-with-a-long-key\"] = {{ [\"n\"] = {}, [\"name\"] = \"name number {}\", "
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
      // One text over two lines (the parentheses say so to clang).
      ("x = {[3] = 'c', [1] = 'a', [2] = 'b', [1] = 'again', [2] = nil, ['a long string key!'] = "
       "'a long value....'}"),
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

// "x = {" and n copies of item, then "}".
std::string listOf(std::string_view item, size_t n) {
  std::string s = "x = {";
  s.reserve(s.size() + item.size() * n + 2);
  for (size_t i = 0; i < n; ++i) s += item;
  s += "}\n";
  return s;
}

// A file of tiny tables costs some 30 times its size in values: the reader stops at its budget
// with an error that says so, and gives every block back.
TEST(Budget, TinyTablesStopAtTheBudget) {
  const size_t before = detail::LiveBlocks();
  std::string text = listOf("{},", 4'000'000);  // 12 MB; about 400 MB without a limit
  auto g = Parse(text);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(base::Is(g.error(), ErrMemoryLimit)) << g.error().Text();
  EXPECT_EQ(g.error().Text(), "line 1: reading the values takes more than " +
                                  std::to_string(detail::ReadBudget(text.size())) +
                                  " bytes of memory, the limit for a file of " +
                                  std::to_string(text.size()) + " bytes");
  EXPECT_EQ(detail::ReadBudget(text.size()), text.size() * 4 + (size_t{64} << 20));
  EXPECT_EQ(detail::LiveBlocks(), before);
}

// Every shape that piles up values is counted, on the heap (small inputs) and in blocks alike;
// the same texts read with the budget their size gives.
TEST(Budget, EveryShapeIsCounted) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty tables", listOf("{},", 100'000)},
      {"numbers", listOf("0,", 150'000)},
      {"long strings", listOf("'a string of thirty bytes ....',", 25'000)},
      {"nested tables", listOf("{{{1}}},", 50'000)},
      {"keyed entries", listOf("[1]=1,", 150'000)},
  };
  constexpr size_t kSmall = size_t{2} << 20;
  const size_t before = detail::LiveBlocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.text.size(), detail::kArenaMinInput);
    for (size_t arenaFrom : {detail::kArenaMinInput, size_t{0}}) {
      detail::SetArenaMinInput(arenaFrom);
      auto small = detail::ParseWithBudget(c.text, kSmall);
      auto full = Parse(c.text);
      detail::SetArenaMinInput(detail::kArenaMinInput);
      ASSERT_FALSE(small.has_value()) << arenaFrom;
      EXPECT_TRUE(base::Is(small.error(), ErrMemoryLimit)) << small.error().Text();
      EXPECT_TRUE(full.has_value()) << full.error().Text();
    }
  }
  EXPECT_EQ(detail::LiveBlocks(), before);
}

// Files of the addon's shape need far less than the budget: they read even without its
// constant part, in both layouts and with duels.
TEST(Budget, RealFilesFitWithoutTheConstant) {
  const gensv::Options files[] = {
      {.records = 20'000, .style = gensv::Style::Game},
      {.records = 20'000, .style = gensv::Style::Emit},
      {.records = 2'000, .style = gensv::Style::Game, .duels = 3'000},
  };
  for (const gensv::Options& o : files) {
    std::string text = gensv::Generate(o);
    SCOPED_TRACE(text.size());
    auto g = detail::ParseWithBudget(text, text.size() * detail::kBudgetPerByte);
    EXPECT_TRUE(g.has_value()) << g.error().Text();
  }
}

// A reader that gives its input back as it goes never looks at what it gave back: the given-back
// bytes are overwritten at once, and the result (values, or the error and its line) is Parse's.
TEST(GiveBack, OverwrittenInputReadsTheSame) {
  std::string good = gensv::Generate({.records = 40'000, .style = gensv::Style::Game});
  ASSERT_GT(good.size(), size_t{8} << 20);
  std::string cut = good.substr(0, good.size() - 100);
  std::string bad = good;
  bad.insert(bad.size() - 2000, "\"\\q\"");
  struct Scribble {
    std::string* text;
    size_t done = 0;
    int calls = 0;
    bool grew = true;
    static void Done(void* c, size_t n) {
      auto* s = static_cast<Scribble*>(c);
      s->grew = s->grew && n > s->done && n <= s->text->size();
      std::memset(s->text->data() + s->done, '{', n - std::min(n, s->done));
      s->done = std::max(s->done, n);
      ++s->calls;
    }
  };
  for (const std::string* original : {&good, &cut, &bad}) {
    auto want = Parse(*original);
    std::string copy = *original;
    Scribble s{&copy};
    auto got = Parse(copy, &Scribble::Done, &s);
    EXPECT_GT(s.calls, 1);
    EXPECT_TRUE(s.grew);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().Text(), want.error().Text());
    }
  }
}

// The system refusing memory fails the read, never the program. (AddressSanitizer's shadow
// memory can't live under an address-space limit, so this runs in other builds only.)
TEST(Budget, OutOfMemoryIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit and AddressSanitizer don't mix";
#else
  std::string text = listOf("{},", 1'300'000);  // under the prefetching size: no thread
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    size_t vm = static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    rlimit lim{vm + (size_t{32} << 20), vm + (size_t{32} << 20)};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    auto g = detail::ParseWithBudget(text, SIZE_MAX);
    if (g.has_value()) _exit(4);
    if (!base::Is(g.error(), ErrMemoryLimit)) _exit(5);
    _exit(g.error().Text().ends_with(": out of memory") ? 0 : 6);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0);
#endif
}

}  // namespace
}  // namespace ostrel::luasv
