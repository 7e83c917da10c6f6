/*
 * Checks the tree hashing against published roots, the tile paths and widths against fixed
 * examples, and the consistency proofs against a second tree implementation. BruteTree works out
 * hashes straight from the leaves and acts as the reference; TileStore serves the same leaves as
 * tiles, which TileReader turns back into nodes. The last test counts fetches and alters tile
 * sizes to pin down the caching and the size check.
 */
#include "internal/verify/tlog.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "internal/base/encoding.h"

namespace ostrel::verify {
namespace {

std::string hex(const Hash& h) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

// The leaves of the published RFC 6962 test tree.
const std::vector<std::string> kRfcLeaves = {
    "",
    std::string("\x00", 1),
    "\x10",
    "\x20\x21",
    "\x30\x31",
    "\x40\x41\x42\x43",
    "\x50\x51\x52\x53\x54\x55\x56\x57",
    "\x60\x61\x62\x63\x64\x65\x66\x67\x68\x69\x6a\x6b\x6c\x6d\x6e\x6f",
};

// roots[i] belongs to the first i + 1 leaves, so one growing store is compared after each Append.
TEST(Tlog, PublishedRootsOfSmallTrees) {
  const char* roots[] = {
      "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
      "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125",
      "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77",
      "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7",
      "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4",
      "76e67dadbcdf1e10e1b74ddc608abd2f98dfb16fbce75277b5232a127f2087ef",
      "ddb89be403809e325750d3d263cd78929c2942b7942a34b77e122c9594a74c8c",
      "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328",
  };
  EXPECT_EQ(hex(EmptyRoot()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  TileStore store;
  for (size_t i = 0; i < kRfcLeaves.size(); ++i) {
    store.Append(LeafHash(kRfcLeaves[i]));
    EXPECT_EQ(hex(store.Root()), roots[i]) << "tree of " << i + 1;
  }
}

TEST(Tlog, TilePathsAndWidths) {
  EXPECT_EQ(TilePath(0, 0, 256), "tile/0/000");
  EXPECT_EQ(TilePath(0, 1234067, 256), "tile/0/x001/x234/067");
  EXPECT_EQ(TilePath(1, 5, 17), "tile/1/005.p/17");
  EXPECT_EQ(TilePath(2, 1000, 1), "tile/2/x001/000.p/1");
  for (auto [level, index, width] : {std::tuple{0, 0ull, 256ull},
                                     {0, 1234067ull, 256ull},
                                     {1, 5ull, 17ull},
                                     {2, 1000ull, 1ull},
                                     {7, 999999ull, 255ull}}) {
    auto ref = ParseTilePath(TilePath(level, index, width));
    ASSERT_TRUE(ref) << TilePath(level, index, width);
    EXPECT_EQ(ref->level, level);
    EXPECT_EQ(ref->index, index);
    EXPECT_EQ(ref->width, width);
  }
  // In order: a group under three digits, an "x" group with none after it, a first group lacking
  // its "x", a level above 7, widths of 0, 256 and with a leading zero, a two-digit group, a wrong
  // prefix and a trailing slash.
  for (std::string_view bad :
       {"tile/0/1", "tile/0/x001", "tile/0/001/002", "tile/8/000", "tile/0/000.p/0",
        "tile/0/000.p/256", "tile/0/000.p/017", "tile/0/x01/000", "tiles/0/000", "tile/0/000/"})
    EXPECT_FALSE(ParseTilePath(bad)) << bad;
  EXPECT_EQ(TileWidthAt(0, 0, 255), 255u);
  EXPECT_EQ(TileWidthAt(0, 0, 256), 256u);
  EXPECT_EQ(TileWidthAt(0, 1, 256), 0u);
  EXPECT_EQ(TileWidthAt(0, 1, 257), 1u);
  // 65535 >> 8 is 255, so the tile's last node is still incomplete; one more leaf completes it.
  EXPECT_EQ(TileWidthAt(1, 0, 65535), 255u);
  EXPECT_EQ(TileWidthAt(1, 0, 65536), 256u);
  EXPECT_EQ(TileWidthAt(2, 0, 65536), 1u);
  EXPECT_EQ(TileWidthAt(1, 1, 70000), 17u);  // 70000 >> 8 = 273 level-8 nodes
  // Level 8 would need a shift by all 64 bits, so the width is 0 whatever the tree's size.
  EXPECT_EQ(TileWidthAt(8, 0, UINT64_MAX), 0u);
}

// A plain recursive tree over the leaves, independent of tiles: MTH as RFC 6962 defines it.
class BruteTree {
 public:
  explicit BruteTree(std::vector<Hash> leaves) : leaves_(std::move(leaves)) {}
  // The range must not be empty. Hashes of longer ranges are kept by (lo, hi), as the sweep asks
  // for the same large subtrees again and again.
  Hash Mth(uint64_t lo, uint64_t hi) {
    if (hi - lo == 1) return leaves_[lo];
    auto key = std::make_pair(lo, hi);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    // Ends at the largest power of two strictly below the length: 4 for 7 leaves and also for 8.
    uint64_t k = 1;
    while (k * 2 < hi - lo) k *= 2;
    Hash h = NodeHash(Mth(lo, lo + k), Mth(lo + k, hi));
    memo_[key] = h;
    return h;
  }
  // The returned reader points to this tree, which therefore has to outlive it.
  NodeReader Nodes() {
    return [this](int level, uint64_t index) -> base::Result<Hash> {
      uint64_t w = uint64_t{1} << level;
      return Mth(index * w, index * w + w);
    };
  }

 private:
  std::vector<Hash> leaves_;
  std::map<std::pair<uint64_t, uint64_t>, Hash> memo_;
};

TEST(Tlog, ConsistencyProofSweepAgainstBruteForce) {
  // The sizes sit on both sides of where a level-0 tile fills (256) and where a level-1 tile fills
  // (65536). 70000 leaves end in partial tiles at levels 0, 1 and 2, with 112, 17 and 1 hashes.
  const uint64_t sizes[] = {1, 2, 3, 7, 8, 255, 256, 257, 65535, 65536, 65537, 70000};
  std::vector<Hash> leaves;
  TileStore store;
  for (uint64_t i = 0; i < 70000; ++i) {
    leaves.push_back(LeafHash(fmt::format("record {}", i)));
    store.Append(leaves.back());
  }
  BruteTree brute(leaves);
  TileReader tiles(70000,
                   [&](int level, uint64_t index, uint64_t width) -> base::Result<std::string> {
                     auto t = store.Tile(level, index, width);
                     if (!t) return base::Failf("no tile");
                     return *t;
                   });
  EXPECT_EQ(store.Root(), brute.Mth(0, 70000));
  for (uint64_t m : sizes) {
    for (uint64_t n : sizes) {
      if (m > n) continue;
      SCOPED_TRACE(fmt::format("{} -> {}", m, n));
      Hash old_root = brute.Mth(0, m), new_root = brute.Mth(0, n);
      auto proof = ConsistencyProof(m, n, brute.Nodes());
      ASSERT_TRUE(proof);
      EXPECT_TRUE(VerifyConsistency(m, n, old_root, new_root, *proof));
      // Every proof hash matters: flipping any one breaks it.
      for (size_t i = 0; i < proof->size(); ++i) {
        auto bad = *proof;
        bad[i][0] ^= 1;
        EXPECT_FALSE(VerifyConsistency(m, n, old_root, new_root, bad)) << "hash " << i;
      }
      if (m < n) {
        // A right new root isn't enough: here it also stands in for the old root, which has to
        // fail.
        EXPECT_FALSE(VerifyConsistency(m, n, new_root, new_root, *proof));
        // With m below n a proof holds at least one hash, so there is one to take off.
        auto shorter = *proof;
        shorter.pop_back();
        EXPECT_FALSE(VerifyConsistency(m, n, old_root, new_root, shorter));
      }
      // The same proof comes out of the tiles when the tree has exactly n leaves.
      if (n == 70000) {
        auto from_tiles = ConsistencyProof(m, n, tiles.AsNodeReader());
        ASSERT_TRUE(from_tiles);
        EXPECT_EQ(*from_tiles, *proof);
      }
    }
  }
}

// 300 leaves give a full level-0 tile, a partial one of 300 - 256 = 44 hashes and a level-1 tile
// with a single hash, so one small tree covers each kind.
TEST(Tlog, TileReaderChecksTileSizes) {
  TileStore store;
  for (int i = 0; i < 300; ++i) store.Append(LeafHash(std::to_string(i)));
  std::map<std::string, int> asked;
  auto reader = [&](std::function<std::string(int, uint64_t, uint64_t)> serve) {
    // serve is copied into the fetch function, while asked is shared by reference so that its
    // counts can be read after the calls.
    return TileReader(300,
                      [serve, &asked](int l, uint64_t i, uint64_t w) -> base::Result<std::string> {
                        asked[TilePath(l, i, w)]++;
                        return serve(l, i, w);
                      });
  };
  auto honest = [&](int l, uint64_t i, uint64_t w) { return *store.Tile(l, i, w); };
  auto r = reader(honest);
  auto node = r.Node(8, 0);  // the first 256 leaves: one hash of the level-1 tile
  ASSERT_TRUE(node);
  // The level-1 tile's hash agrees with the one worked out from the leaves' tile.
  EXPECT_EQ(*node, NodeHash(r.Node(7, 0).value(), r.Node(7, 1).value()));
  EXPECT_TRUE(r.Node(0, 299));  // in the partial tile of 44 leaves
  // Node 128 of level 1 covers leaves 256 and 257, the first two of the partial tile, and so needs
  // no new fetch.
  EXPECT_TRUE(r.Node(1, 128));
  EXPECT_EQ(asked["tile/1/000.p/1"], 1);
  // Both level-7 nodes, of 128 leaves each, come out of this tile with one fetch.
  EXPECT_EQ(asked["tile/0/000"], 1);
  EXPECT_EQ(asked["tile/0/001.p/44"], 1);  // cached after the first read

  // A full tile in place of the partial one is accepted; a short or long one is not.
  auto full_for_partial = reader([&](int l, uint64_t i, uint64_t w) {
    std::string t = *store.Tile(l, i, w);
    // The zeros lie past the 44 hashes that the reader keeps, so leaf 299 is still read from its
    // own bytes.
    if (w < 256) t.resize(256 * 32, '\0');
    return t;
  });
  EXPECT_TRUE(full_for_partial.Node(0, 299));
  auto short_tile =
      reader([&](int l, uint64_t i, uint64_t w) { return store.Tile(l, i, w)->substr(32); });
  auto e = short_tile.Node(0, 299);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "tile tile/0/001.p/44 has 1376 bytes, expected 1408");
  // Offset 44 plus one hash exceeds the tile's width of 44, which fails before a fetch.
  EXPECT_FALSE(r.Node(0, 300));  // beyond the tree
}

}  // namespace
}  // namespace ostrel::verify
