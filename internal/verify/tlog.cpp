/*
 * Hashes a log's Merkle tree, names and cuts its tiles, and builds and checks proofs that an older
 * tree is a prefix of a newer one. ConsistencyProof walks the newer tree and gets its hashes from
 * a NodeReader by way of SubtreeHash; TileReader can answer those requests out of fetched tiles,
 * while TileStore builds tiles from leaves. ConsistencyRoots folds a proof back into both roots,
 * which relies on subproof having put the deepest hashes first.
 */
#include "internal/verify/tlog.h"

#include <sodium.h>

#include <bit>
#include <cstring>

#include "internal/base/number.h"

namespace ostrel::verify {

namespace {

Hash sha256(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (std::string_view part : {a, b, c})
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(part.data()),
                              part.size());
  Hash h;
  crypto_hash_sha256_final(&st, h.data());
  return h;
}

std::string_view view(const Hash& h) { return {reinterpret_cast<const char*>(h.data()), h.size()}; }

// The largest power of two strictly below n (n >= 2).
uint64_t splitPoint(uint64_t n) { return std::bit_floor(n - 1); }

// Proves the first m leaves of [lo, hi), with m counted from lo. While whole is true, those leaves
// are the entire old tree, whose root the checker already has, so it isn't added. From 3 to 7
// leaves the walk goes left to [0, 4), then right to [2, 4) with whole false, and adds [2, 3), [3,
// 4), [0, 2) and [4, 7) on the way back up.
base::Result<void> subproof(uint64_t m, uint64_t lo, uint64_t hi, bool whole,
                            const NodeReader& nodes, std::vector<Hash>& out) {
  uint64_t n = hi - lo;
  if (m == n) {
    if (!whole) {
      OSTREL_ASSIGN_OR_RETURN(Hash h, SubtreeHash(lo, hi, nodes));
      out.push_back(h);
    }
    return {};
  }
  uint64_t k = splitPoint(n);
  if (m <= k) {
    OSTREL_RETURN_IF_ERROR(subproof(m, lo, lo + k, whole, nodes, out));
    OSTREL_ASSIGN_OR_RETURN(Hash h, SubtreeHash(lo + k, hi, nodes));
    out.push_back(h);
  } else {
    OSTREL_RETURN_IF_ERROR(subproof(m - k, lo + k, hi, false, nodes, out));
    OSTREL_ASSIGN_OR_RETURN(Hash h, SubtreeHash(lo, lo + k, nodes));
    out.push_back(h);
  }
  return {};
}

}  // namespace

Hash LeafHash(std::string_view data) { return sha256(std::string_view("\x00", 1), data); }

Hash NodeHash(const Hash& left, const Hash& right) {
  return sha256("\x01", view(left), view(right));
}

Hash EmptyRoot() { return sha256({}); }

std::string TilePath(int level, uint64_t index, uint64_t width) {
  std::string n = fmt::format("{:03d}", index % 1000);
  for (index /= 1000; index > 0; index /= 1000) n = fmt::format("x{:03d}/{}", index % 1000, n);
  std::string path = fmt::format("tile/{}/{}", level, n);
  if (width < kTileWidth) path += fmt::format(".p/{}", width);
  return path;
}

std::optional<TileRef> ParseTilePath(std::string_view path) {
  if (!path.starts_with("tile/")) return std::nullopt;
  path.remove_prefix(5);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 2) return std::nullopt;
  auto level = base::ParseUint64(path.substr(0, slash));
  if (!level || *level > 7) return std::nullopt;
  path.remove_prefix(slash + 1);
  TileRef ref{static_cast<int>(*level), 0, kTileWidth};
  if (size_t p = path.find(".p/"); p != std::string_view::npos) {
    std::string_view w = path.substr(p + 3);
    auto width = base::ParseUint64(w);
    if (!width || *width == 0 || *width >= kTileWidth || w[0] == '0') return std::nullopt;
    ref.width = *width;
    path = path.substr(0, p);
  }
  // Groups of three digits, every one but the last written "x" and followed by a slash.
  for (;;) {
    bool more = path.starts_with('x');
    if (more) path.remove_prefix(1);
    if (path.size() < 3) return std::nullopt;
    for (int i = 0; i < 3; ++i)
      if (path[i] < '0' || path[i] > '9') return std::nullopt;
    if (ref.index > UINT64_MAX / 1000) return std::nullopt;
    ref.index = ref.index * 1000 + static_cast<uint64_t>((path[0] - '0') * 100 +
                                                         (path[1] - '0') * 10 + (path[2] - '0'));
    path.remove_prefix(3);
    if (!more) return path.empty() ? std::optional(ref) : std::nullopt;
    if (!path.starts_with('/')) return std::nullopt;
    path.remove_prefix(1);
  }
}

uint64_t TileWidthAt(int level, uint64_t index, uint64_t tree_size) {
  int shift = level * kTileHeight;
  if (level < 0 || shift >= 64) return 0;
  uint64_t nodes = tree_size >> shift;  // complete nodes at the tile's base level
  // Ruling out tiles past the last one keeps the subtraction below from wrapping.
  if (index > (nodes >> kTileHeight)) return 0;
  uint64_t rest = nodes - (index << kTileHeight);
  return rest < kTileWidth ? rest : kTileWidth;
}

base::Result<Hash> SubtreeHash(uint64_t lo, uint64_t hi, const NodeReader& nodes) {
  uint64_t n = hi - lo;
  if (n == 0) return EmptyRoot();
  // Such a range is one complete node: [4, 6) is node 2 of level 1. [4, 7) isn't, so it splits
  // into [4, 6) and [6, 7), which are both read directly.
  if (std::has_single_bit(n) && lo % n == 0) return nodes(std::countr_zero(n), lo / n);
  uint64_t k = splitPoint(n);
  OSTREL_ASSIGN_OR_RETURN(Hash left, SubtreeHash(lo, lo + k, nodes));
  OSTREL_ASSIGN_OR_RETURN(Hash right, SubtreeHash(lo + k, hi, nodes));
  return NodeHash(left, right);
}

base::Result<std::vector<Hash>> ConsistencyProof(uint64_t m, uint64_t n, const NodeReader& nodes) {
  if (m == 0 || m > n) return base::Failf("no consistency proof from {} to {} entries", m, n);
  std::vector<Hash> proof;
  OSTREL_RETURN_IF_ERROR(subproof(m, 0, n, true, nodes, proof));
  return proof;
}

base::Result<ProofRoots> ConsistencyRoots(uint64_t m, uint64_t n, const std::vector<Hash>& proof,
                                          const Hash& old_root_if_implied) {
  const base::Error bad("invalid transparency proof");
  if (m == 0 || m > n) return base::Fail(bad);
  if (m == n) {
    if (!proof.empty()) return base::Fail(bad);
    return ProofRoots{old_root_if_implied, old_root_if_implied};
  }
  std::vector<Hash> p;
  p.reserve(proof.size() + 1);
  // The proof omits the old root when m is a power of two, so it is put back as the hash the fold
  // starts from.
  if (std::has_single_bit(m)) p.push_back(old_root_if_implied);
  p.insert(p.end(), proof.begin(), proof.end());
  if (p.empty()) return base::Fail(bad);
  uint64_t fn = m - 1, sn = n - 1;
  // fn and sn are the positions of the last old and the last new node at the current level. This
  // climbs to the largest complete subtree that ends with the last old leaf, which is the one p[0]
  // hashes.
  while (fn & 1) {
    fn >>= 1;
    sn >>= 1;
  }
  Hash fr = p[0], sr = p[0];
  for (size_t i = 1; i < p.size(); ++i) {
    const Hash& c = p[i];
    if (sn == 0) return base::Fail(bad);
    // A left sibling belongs to both trees, a right one to the new tree alone. From 3 to 7, fn and
    // sn start at 2 and 6: [3, 4) joins sr, then at 1 and 3 [0, 2) joins both, then at 0 and 1 [4,
    // 7) joins sr.
    if ((fn & 1) || fn == sn) {
      fr = NodeHash(c, fr);
      sr = NodeHash(c, sr);
      // An even fn here equals sn: the node has no sibling on these levels, so they are skipped up
      // to the one where c is its left sibling.
      while (!(fn & 1) && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      sr = NodeHash(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // Levels left over mean that the proof is too short; reaching sn == 0 inside the loop means that
  // it is too long.
  if (sn != 0) return base::Fail(bad);
  return ProofRoots{fr, sr};
}

base::Result<void> VerifyConsistency(uint64_t m, uint64_t n, const Hash& old_root,
                                     const Hash& new_root, const std::vector<Hash>& proof) {
  OSTREL_ASSIGN_OR_RETURN(ProofRoots roots, ConsistencyRoots(m, n, proof, old_root));
  // For m a power of two, the old root went in as an input and comes back unchanged, so there the
  // new root's comparison does the checking.
  if (roots.old_root != old_root || roots.new_root != new_root)
    return base::Failf("invalid transparency proof");
  return {};
}

base::Result<Hash> TileReader::Node(int level, uint64_t index) {
  int tile_level = level / kTileHeight;
  int within = level % kTileHeight;
  // Node 1 of level 9 covers hashes 2 and 3 of a level-1 tile: within is 1, first is 2 and count
  // is 2. As count is at most 128 and divides first, a node lies within a single tile.
  uint64_t first = index << within;  // first base-level hash under the node
  uint64_t count = uint64_t{1} << within;
  uint64_t tile_index = first >> kTileHeight;
  uint64_t offset = first & (kTileWidth - 1);
  uint64_t width = TileWidthAt(tile_level, tile_index, size_);
  if (level >= 64 || offset + count > width)
    return base::Failf("node {} at level {} is not in a tree of {} entries", index, level, size_);

  const std::string* hashes = nullptr;
  for (const Cached& c : cache_)
    if (c.level == tile_level && c.index == tile_index) hashes = &c.hashes;
  if (!hashes) {
    OSTREL_ASSIGN_OR_RETURN(std::string bytes, fetch_(tile_level, tile_index, width));
    // Leaves are added at the end, so a full tile starts with the partial one's hashes and the
    // rest can be cut off.
    if (bytes.size() == kTileWidth * 32 && width < kTileWidth) bytes.resize(width * 32);
    if (bytes.size() != width * 32)
      return base::Failf("tile {} has {} bytes, expected {}",
                         TilePath(tile_level, tile_index, width), bytes.size(), width * 32);
    cache_.push_back({tile_level, tile_index, std::move(bytes)});
    hashes = &cache_.back().hashes;
  }
  std::vector<Hash> row(count);
  for (uint64_t i = 0; i < count; ++i)
    std::memcpy(row[i].data(), hashes->data() + (offset + i) * 32, 32);
  while (row.size() > 1) {
    std::vector<Hash> up(row.size() / 2);
    for (size_t i = 0; i < up.size(); ++i) up[i] = NodeHash(row[2 * i], row[2 * i + 1]);
    row.swap(up);
  }
  return row[0];
}

void TileStore::Append(const Hash& leaf) {
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(leaf);
  // An even row means that the new node completed a pair, whose parent goes one level up. The
  // fourth leaf leaves rows of 4, 2 and 1, and the odd row ends the loop.
  for (size_t k = 0; levels_[k].size() % 2 == 0; ++k) {
    if (k + 1 == levels_.size()) levels_.emplace_back();
    // Taken after emplace_back, which may move the rows.
    auto& row = levels_[k];
    levels_[k + 1].push_back(NodeHash(row[row.size() - 2], row.back()));
  }
}

Hash TileStore::Root() const {
  auto root = SubtreeHash(0, Size(), [this](int level, uint64_t index) -> base::Result<Hash> {
    return levels_[static_cast<size_t>(level)][index];
  });
  return *root;
}

std::optional<std::string> TileStore::Tile(int level, uint64_t index, uint64_t width) const {
  size_t base = static_cast<size_t>(level) * kTileHeight;
  if (level < 0 || base >= levels_.size() || width == 0 || width > kTileWidth) return std::nullopt;
  const auto& row = levels_[base];
  uint64_t first = index * kTileWidth;
  // A width short of what the row holds is served too, so a tile can be read as it was in a
  // smaller tree.
  if (index > row.size() / kTileWidth || first + width > row.size()) return std::nullopt;
  std::string out;
  out.reserve(width * 32);
  for (uint64_t i = 0; i < width; ++i) out += view(row[first + i]);
  return out;
}

}  // namespace ostrel::verify
