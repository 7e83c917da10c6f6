// Checks notes, roots, proofs and tile paths against fixtures that an independent implementation
// of the same standard formats wrote (tools/tlogfixtures).
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/verify/verify.h"

namespace ostrel::verify {
namespace {

// Reads the fixture as blank-separated records, each led by its kind, and compares this package's
// results with the recorded ones. A store of 70000 leaves is built first and serves the notes and
// proofs. Order in the fixture counts: a key must precede the notes it verifies, and roots must
// precede the proofs between them.
Hash hashOf(std::string_view hex) {
  Hash h{};
  auto bytes = base::HexDecode(hex).value();
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

TEST(CrossCheck, AgreesWithAnIndependentImplementation) {
  auto text = base::ReadFile("testdata/go-tlog.txt", 64 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  TileStore store;
  // The leaf texts must equal those behind the fixture, or the recorded roots would not match.
  for (int i = 0; i < 70000; ++i) store.Append(LeafHash(fmt::format("record {}", i)));
  std::map<uint64_t, Hash> roots;
  std::istringstream in(*text);
  std::string kind;
  int proofs = 0;
  std::string vkey;
  while (in >> kind) {
    if (kind == "vkey") {
      in >> vkey;
    } else if (kind == "note") {
      std::string hex;
      in >> hex;
      auto checker = NewChecker("ostrel.example/log", vkey);
      ASSERT_TRUE(checker) << checker.error().Text();
      auto c = checker->Parse(base::HexDecode(hex).value());
      ASSERT_TRUE(c) << c.error().Text();
      EXPECT_EQ(c->size, 70000u);
      EXPECT_EQ(c->root, store.Root());
    } else if (kind == "root") {
      uint64_t n;
      std::string hex;
      in >> n >> hex;
      roots[n] = hashOf(hex);
      TileStore prefix;
      for (uint64_t i = 0; i < n; ++i) prefix.Append(LeafHash(fmt::format("record {}", i)));
      EXPECT_EQ(prefix.Root(), roots[n]) << n;
    } else if (kind == "proof") {
      uint64_t m, n;
      std::string list;
      in >> m >> n >> list;
      std::vector<Hash> want;
      // For "aa,bb" the first hash ends at 2 and start moves to 3; the list's end closes the
      // second.
      for (size_t start = 0; start < list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        want.push_back(hashOf(list.substr(start, comma - start)));
        start = comma + 1;
      }
      // The reader is for size n, but its tiles come from the full store, which may have grown
      // past n.
      TileReader tiles(n, [&](int l, uint64_t i, uint64_t w) -> base::Result<std::string> {
        return store.Tile(l, i, w).value();
      });
      auto got = ConsistencyProof(m, n, tiles.AsNodeReader());
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << m << " -> " << n;
      // roots.at throws when no earlier root record gave the size m or n.
      EXPECT_TRUE(VerifyConsistency(m, n, roots.at(m), roots.at(n), want)) << m << " -> " << n;
      ++proofs;
    } else if (kind == "tile") {
      int level;
      uint64_t index, width;
      std::string path;
      in >> level >> index >> width >> path;
      EXPECT_EQ(TilePath(level, index, width), path);
    }
  }
  // Fails a fixture without proof records, which would otherwise pass with no proof checked.
  EXPECT_GT(proofs, 0);
}

}  // namespace
}  // namespace ostrel::verify
