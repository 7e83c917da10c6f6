// ParseOwnedInput: the reader takes over the input's mapping, reuses the parts it has read for
// its values and unmaps the rest. Its results are Parse's, and no memory is kept or lost.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "internal/luasv/arena_internal.h"
#include "internal/luasv/luasv.h"
#include "tools/gen-savedvars/generate.h"

namespace ostrel::luasv {
namespace {

constexpr size_t kHuge = size_t{2} << 20;

// Whether any page of [p, p + n) is still mapped.
bool anyMapped(const char* p, size_t n) {
  for (size_t off = 0; off < n; off += 4096)
    if (::msync(const_cast<char*>(p) + off, 4096, MS_ASYNC) == 0 || errno != ENOMEM) return true;
  return false;
}

// The text copied into a fresh mapping of `room` bytes at `offset` bytes past a 2 MiB boundary
// (the reader must cope with a start that is not on one). Returns the mapping's start.
char* mapped(const std::string& text, size_t room, size_t offset) {
  void* m = ::mmap(nullptr, room + offset + kHuge, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(m, MAP_FAILED);
  auto base = reinterpret_cast<uintptr_t>(m);
  uintptr_t start = ((base + kHuge - 1) & ~(kHuge - 1)) + offset;
  if (start > base) ::munmap(m, start - base);
  uintptr_t end = base + room + offset + kHuge;
  if (end > start + room) ::munmap(reinterpret_cast<void*>(start + room), end - start - room);
  char* p = reinterpret_cast<char*>(start);
  std::memcpy(p, text.data(), text.size());
  return p;
}

TEST(OwnedInput, ReadsAsParseAndGivesEverythingBack) {
  std::string good = gensv::Generate({.records = 40'000, .style = gensv::Style::Game});
  ASSERT_GT(good.size(), size_t{8} << 20);  // large enough for the block preparer too
  std::string bad = good;
  bad.insert(bad.size() - 3000, "\"\\q\"");
  const std::string texts[] = {
      good,
      good.substr(0, good.size() - 100),  // cut short
      bad,
      gensv::Generate({.records = 4'000, .style = gensv::Style::Emit}),  // one block and a bit
      "x = {1, 'a string longer than fourteen bytes'}",                  // under the block size
  };
  for (const std::string& text : texts) {
    for (size_t offset : {size_t{0}, size_t{4096} * 3}) {
      SCOPED_TRACE(testing::Message() << text.size() << " bytes at offset " << offset);
      auto want = Parse(text);
      const size_t before = detail::LiveBlocks();  // want's own
      const size_t room = (text.size() + kHuge) / kHuge * kHuge;
      char* p = mapped(text, room, offset);
      {
        auto got = ParseOwnedInput(p, text.size(), room);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want)
          EXPECT_EQ(*got, *want);
        else
          EXPECT_EQ(got.error().Text(), want.error().Text());
      }
      // Nothing of the mapping is left once the values are gone, and no block is kept.
      EXPECT_FALSE(anyMapped(p, room));
      EXPECT_EQ(detail::LiveBlocks(), before);
    }
  }
}

// A large file whose line ends are partly long comments holding line ends, read from disk (through
// the memory the reader takes over) and from a text, gives the values of the same file with blank
// lines in their place, and the same error and line when broken late.
TEST(OwnedInput, LongCommentsReadAsBlankLines) {
  const std::string plain = gensv::Generate({.records = 20'000, .style = gensv::Style::Game});
  ASSERT_GT(plain.size(), size_t{2} << 20);
  std::string withBlanks, withComments;
  size_t lineEnds = 0;
  for (char c : plain) {
    if (c == '\n' && ++lineEnds % 7 == 0) {
      withBlanks += "\n\n";
      withComments += lineEnds % 2 ? "--[[ skipped\n userdata ]]\n" : "--[==[\n]] ]=] ]==]\n";
    } else {
      withBlanks += c;
      withComments += c;
    }
  }
  const std::string broken = "\n--[[\n]] y = {1 2}";
  const std::string file = testing::TempDir() + "luasv_owned_comments.lua";
  for (const auto& [text, want] : {std::pair{withComments, withBlanks},
                                   std::pair{withComments + broken, withBlanks + broken}}) {
    {
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f << text;
    }
    auto wanted = Parse(want);
    for (auto got : {ParseFile(file, uint64_t{1} << 30), Parse(text)}) {
      ASSERT_EQ(got.has_value(), wanted.has_value());
      if (wanted)
        EXPECT_EQ(*got, *wanted);
      else
        EXPECT_EQ(got.error().Text(), wanted.error().Text());
    }
  }
  ASSERT_FALSE(Parse(withBlanks + broken).has_value());
  std::remove(file.c_str());
}

// Values read into the input's own memory outlive the rest of the tree like any others.
TEST(OwnedInput, KeptValuesKeepTheirMemory) {
  std::string text = gensv::Generate({.records = 20'000, .style = gensv::Style::Game});
  auto want = Parse(text);  // first, so that its blocks can't land where the input was
  ASSERT_TRUE(want.has_value());
  const size_t room = (text.size() + kHuge) / kHuge * kHuge;
  char* p = mapped(text, room, 0);
  Value records;
  {
    auto g = ParseOwnedInput(p, text.size(), room);
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    records = g->at("OstrelDB").TableOrNull()->Get("records");
  }
  EXPECT_EQ(records, want->at("OstrelDB").TableOrNull()->Get("records"));
  const size_t before = detail::LiveBlocks();
  records = Value();
  EXPECT_LT(detail::LiveBlocks(), before);
  EXPECT_FALSE(anyMapped(p, room));
}

}  // namespace
}  // namespace ostrel::luasv
