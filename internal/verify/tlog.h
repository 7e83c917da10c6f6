// Merkle trees of a transparency log (RFC 6962 hashing), their hash tiles (tiles of height 8, so
// 256 hashes of 32 bytes in a full tile) and consistency proofs built from tiles.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::verify {

using Hash = std::array<unsigned char, 32>;

inline constexpr int kTileHeight = 8;
inline constexpr uint64_t kTileWidth = 1u << kTileHeight;

// SHA-256(0x00 || data), and SHA-256(0x01 || left || right).
Hash LeafHash(std::string_view data);
Hash NodeHash(const Hash& left, const Hash& right);
// The root of the empty tree, SHA-256 of nothing.
Hash EmptyRoot();

// The tile path below the log's root: "tile/<level>/<index in 3-digit groups>", with ".p/<width>"
// for a partial tile (width below 256). Index 1234067 is "x001/x234/067".
std::string TilePath(int level, uint64_t index, uint64_t width);

// The reverse of TilePath: level, index and width (256 for a full tile) of a tile path, or
// nothing when the path is not one.
struct TileRef {
  int level;
  uint64_t index;
  uint64_t width;
};
std::optional<TileRef> ParseTilePath(std::string_view path);

// The number of hashes of tile (level, index) in a tree of the given size (0 when the tile
// doesn't exist yet, 256 when it is full).
uint64_t TileWidthAt(int level, uint64_t index, uint64_t tree_size);

// Where node hashes come from: the hash of the complete subtree at `level` (0 = a leaf) and
// `index` (its position among the nodes of that level).
using NodeReader = std::function<base::Result<Hash>(int level, uint64_t index)>;

// The hash of leaves [lo, hi) (any range; the empty range gives EmptyRoot()), built from
// complete-subtree hashes as RFC 6962 splits the range.
base::Result<Hash> SubtreeHash(uint64_t lo, uint64_t hi, const NodeReader& nodes);

// The RFC 6962 consistency proof from a tree of m leaves to one of n (0 < m <= n).
base::Result<std::vector<Hash>> ConsistencyProof(uint64_t m, uint64_t n, const NodeReader& nodes);

// The roots of both trees as the proof implies them, given the hash of the old tree where the
// proof leaves it implied (m a power of two, whose root the proof omits). Fails when the proof
// has the wrong shape for m and n.
struct ProofRoots {
  Hash old_root;
  Hash new_root;
};
base::Result<ProofRoots> ConsistencyRoots(uint64_t m, uint64_t n, const std::vector<Hash>& proof,
                                          const Hash& old_root_if_implied);

// Standard verification: the proof shows that the tree (m, old_root) is a prefix of (n, new_root).
base::Result<void> VerifyConsistency(uint64_t m, uint64_t n, const Hash& old_root,
                                     const Hash& new_root, const std::vector<Hash>& proof);

// Reads node hashes out of tiles fetched through `fetch` for a tree of `tree_size` leaves,
// caching each tile. A tile must hold exactly its width of hashes (a full tile's 256 hashes are
// also accepted in place of a partial one, as a fallback fetch returns).
using TileFetch =
    std::function<base::Result<std::string>(int level, uint64_t index, uint64_t width)>;
class TileReader {
 public:
  TileReader(uint64_t tree_size, TileFetch fetch) : size_(tree_size), fetch_(std::move(fetch)) {}
  base::Result<Hash> Node(int level, uint64_t index);
  NodeReader AsNodeReader() {
    return [this](int level, uint64_t index) { return Node(level, index); };
  }

 private:
  uint64_t size_;
  TileFetch fetch_;
  struct Cached {
    int level;
    uint64_t index;
    std::string hashes;
  };
  std::vector<Cached> cache_;
};

// Builds tiles from leaf hashes: the tile bytes of (level, index, width) for a tree of the given
// leaves. For the devserver and tests.
class TileStore {
 public:
  void Append(const Hash& leaf);
  uint64_t Size() const { return levels_.empty() ? 0 : levels_[0].size(); }
  Hash Root() const;
  // The hashes of tile (level, index) of width `width`; empty when it doesn't exist.
  std::optional<std::string> Tile(int level, uint64_t index, uint64_t width) const;

 private:
  // levels_[k] holds the hashes of all complete nodes at tree level k.
  std::vector<std::vector<Hash>> levels_;
};

}  // namespace ostrel::verify
