/*
 * Decodes talent export strings and derives display texts from the result. Decode checks the
 * alphabet, reads the header through a bit reader, finds the spec and its tree, then walks the
 * tree's nodes in table order, taking a few bits for each. The resulting Loadout feeds Spec, Key,
 * Has and DisplaySpec. The format has no node IDs, so the node tables must match the string bit
 * for bit.
 */
#include "internal/talents/talents.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/talents/trees.h"

namespace ostrel::talents {

const base::Error errNotImportString = base::Error::Sentinel("talents: not a talent import string");
const base::Error errVersion =
    base::Error::Sentinel("talents: serialization version not supported");
const base::Error errUnknownSpec =
    base::Error::Sentinel("talents: spec not known in this client build");
const base::Error errNoFit =
    base::Error::Sentinel("talents: the string doesn't fit the spec's tree");

namespace {

constexpr size_t kMaxLength = 512;
constexpr int kVersion = 2;

// The 6-bit value of a character of the base64 alphabet, or -1.
int sextet(char c) {
  // The alphabet runs A-Z, a-z, 0-9, + and /, so 'C' is 2, 'a' is 26 and '0' is 52.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A cursor over the bit stream of an export string: each character gives six bits, least
// significant first. Once a read fails, the failure mark stays set and every later read gives 0.
class reader {
 public:
  // Keeps only a view, so the text must outlive the reader. Positions count bits, six to a
  // character.
  explicit reader(std::string_view s) : s_(s), end_(6 * s.size()) {}

  // Builds the value with its first bit lowest; n may be at most 64, the width of v. A string
  // starting "CA" gives take(8) the bits 0,1,0,0,0,0 and 0,0, which is 2.
  uint64_t take(int n) {
    if (pos_ + static_cast<size_t>(n) > end_) {
      failed_ = true;
      // Moving to the end makes later reads fail as well, so callers may read several fields
      // before testing failed().
      pos_ = end_;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= uint64_t{bit(pos_ + static_cast<size_t>(i))} << i;
    pos_ += static_cast<size_t>(n);
    return v;
  }

  // Non-zero when a read failed or any bit from the position on is set.
  bool rest() {
    if (failed_) return true;
    for (size_t k = pos_; k < end_; k++)
      if (bit(k)) return true;
    return false;
  }

  bool failed() const { return failed_; }
  size_t unread() const { return end_ - pos_; }

 private:
  unsigned bit(size_t k) {
    int v = sextet(s_[k / 6]);
    if (v < 0) {
      failed_ = true;
      return 0;
    }
    return (static_cast<unsigned>(v) >> (k % 6)) & 1u;
  }

  std::string_view s_;
  size_t end_;
  size_t pos_ = 0;
  bool failed_ = false;
};

base::Error noFit(std::string text) { return base::WrapText(errNoFit, errNoFit.Text() + text); }

}  // namespace

base::Result<std::shared_ptr<const Loadout>> Decode(std::string_view s) {
  if (s.empty() || s.size() > kMaxLength) return base::Fail(errNotImportString);
  // Every byte of a character outside ASCII is outside the alphabet too, so a byte check is
  // the same as a check of the decoded characters.
  for (char c : s)
    if (sextet(c) < 0) return base::Fail(errNotImportString);

  reader r(s);
  const uint64_t version = r.take(8);
  const int specID = static_cast<int>(r.take(16));
  r.take(64);  // the tree hash, not checked
  r.take(64);
  // Tested before the version, so a string shorter than the 152-bit header (26 characters) counts
  // as no import string at all.
  if (r.failed()) return base::Fail(errNotImportString);
  if (version != kVersion) return base::Fail(errVersion);
  const spec* sp = findSpec(specID);
  if (!sp) return base::Fail(errUnknownSpec);
  const tree* t = findTree(sp->Tree);
  if (!t) return base::Fail(errUnknownSpec);  // ruled out by the start-up check

  auto l = std::make_shared<Loadout>();
  l->SpecID = specID;
  l->Class = std::string(sp->Class);
  l->TreeID = sp->Tree;
  for (int i = 0; i < 3; i++) l->Trees[i] = std::string(t->Names[i]);

  // A taken node has a leading 1 bit and an untaken one is a single 0. One node too many or too
  // few in the table would shift the meaning of all later bits.
  for (const node& n : t->Nodes) {
    if (r.take(1) == 0) continue;
    Node nd;
    nd.ID = n.ID;
    nd.Tree = n.Tree;
    nd.y = n.Y;
    nd.x = n.X;
    const entry* e = &n.Entries[0];
    // A second 0 bit marks a talent that was taken without being bought: it gets rank 1 of the
    // node's first entry and adds no points.
    if (r.take(1) == 0) {
      nd.Rank = 1;
      nd.Granted = true;
    } else {
      // The rank count comes before the choice in the stream, but can be checked only once the
      // chosen entry, and so its maximum, is known.
      const bool partial = r.take(1) == 1;
      const uint64_t ranks = partial ? r.take(6) : 0;
      if (r.take(1) == 1) {
        const uint64_t choice = r.take(2);
        // Two bits can say 0 to 3, so the index is checked before use; a node with one entry may
        // not carry a choice at all.
        if (n.Entries.size() < 2 || choice >= n.Entries.size())
          return base::Fail(noFit(fmt::format(": node {} has no choice {}", n.ID, choice)));
        e = &n.Entries[choice];
      }
      nd.Rank = e->MaxRanks;
      if (partial) {
        // A partial count must lie strictly between zero and the maximum: a five-rank talent takes
        // 1 to 4 here, and full rank is told by leaving the partial flag unset.
        if (ranks == 0 || ranks >= e->MaxRanks)
          return base::Fail(
              noFit(fmt::format(": node {} has {} of {} ranks", n.ID, ranks, int{e->MaxRanks})));
        nd.Rank = static_cast<int>(ranks);
      }
      l->Points[static_cast<size_t>(n.Tree)] += nd.Rank;
    }
    nd.Spell = e->Spell;
    nd.Name = std::string(e->Name);
    nd.Active = e->Active;
    nd.MaxRank = e->MaxRanks;
    nd.Cooldown = std::chrono::milliseconds(e->Cooldown);
    l->Nodes.push_back(std::move(nd));
    if (r.failed()) break;
  }
  // Only the zero padding of the last character may be left. If 200 bits were read, 34 characters
  // hold 204 and the last four must be 0; six or more unread bits mean a surplus character.
  if (r.failed() || r.unread() >= 6 || r.rest()) return base::Fail(errNoFit);
  return std::shared_ptr<const Loadout>(std::move(l));
}

std::string Spec(const Loadout& l) {
  const int best = std::max({l.Points[0], l.Points[1], l.Points[2]});
  // Without this, three trees at zero would tie and all be named.
  if (best == 0) return "";
  std::string out;
  for (size_t i = 0; i < 3; i++) {
    // Points of 25, 25 and 1 give the first two names joined, while 20, 31 and 0 give just the
    // second.
    if (l.Points[i] != best) continue;
    if (!out.empty()) out += " / ";
    out += l.Trees[i];
  }
  return out;
}

// Sorts a copy, so the shared loadout keeps its node order. An n beyond the number of talents
// returns them all.
std::vector<std::string> Key(const Loadout& l, size_t n) {
  std::vector<Node> nodes = l.Nodes;
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    if (a.Active != b.Active) return a.Active;
    if (a.Tree != b.Tree) return a.Tree < b.Tree;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < std::min(n, nodes.size()); i++) out.push_back(nodes[i].Name);
  return out;
}

// Returns a copy of the node, which stays valid after the loadout is gone.
std::optional<Node> Has(const Loadout* l, std::string_view name) {
  if (!l) return std::nullopt;
  for (const Node& n : l->Nodes)
    if (n.Name == name) return n;
  return std::nullopt;
}

// For a known spec that is not class-wide, the saved name goes before the table's name. For a
// class-wide one the saved name is ignored and the text comes from the points spent, or is empty
// without a loadout.
std::string DisplaySpec(int specID, std::string_view name, const Loadout* l) {
  if (const spec* s = findSpec(specID)) {
    if (!s->ClassWide) return name.empty() ? std::string(s->Name) : std::string(name);
    return l ? Spec(*l) : "";
  }
  // With an unknown ID the saved name is used, unless it is merely a class-wide name; then the
  // points decide here too.
  if (!name.empty() && !classWideName(name)) return std::string(name);
  return l ? Spec(*l) : "";
}

}  // namespace ostrel::talents
