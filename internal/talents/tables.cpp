/*
 * Looks up talent trees and specs in the built-in tables and checks those tables for consistency.
 * Init runs checkTables over them, and Decode leans on what it establishes: a node has at least
 * one entry, its talent tree is 0 to 2, and a spec's tree exists. The lookups are linear scans
 * that return null when nothing matches.
 */
#include <set>
#include <string>

#include "internal/talents/talents.h"
#include "internal/talents/trees.h"

namespace ostrel::talents {

const tree* findTree(int id) {
  for (const tree& t : trees())
    if (t.ID == id) return &t;
  return nullptr;
}

const spec* findSpec(int id) {
  for (const spec& s : specs())
    if (s.ID == id) return &s;
  return nullptr;
}

bool classWideName(std::string_view name) {
  for (const spec& s : specs())
    if (s.ClassWide && s.Name == name) return true;
  return false;
}

// Stops at the first problem and names the tree, node or spec concerned. The tables come in as
// spans, so the same checks can run over other data.
base::Result<void> checkTables(std::span<const tree> ts, std::span<const spec> ss) {
  std::set<int> treeIDs;
  for (const tree& t : ts) {
    if (!treeIDs.insert(t.ID).second) return base::Failf("talents: tree {} twice", t.ID);
    if (t.Class.empty()) return base::Failf("talents: tree {} has no class", t.ID);
    int32_t last = 0;
    bool first = true;
    for (const node& n : t.Nodes) {
      // Strictly ascending IDs also rule out duplicates. The flag exempts the first node, so no
      // starting value is needed that a real ID might equal.
      if (!first && n.ID <= last)
        return base::Failf("talents: tree {}: node {} does not follow node {}", t.ID, n.ID, last);
      first = false;
      last = n.ID;
      if (n.Tree < 0 || n.Tree > 2)
        return base::Failf("talents: tree {}: node {} in talent tree {}", t.ID, n.ID, int{n.Tree});
      if (n.Entries.empty())
        return base::Failf("talents: tree {}: node {} has no entry", t.ID, n.ID);
      for (const entry& e : n.Entries) {
        if (e.Name.empty())
          return base::Failf("talents: tree {}: node {} has an unnamed entry", t.ID, n.ID);
        // 63 is the largest number that the six-bit rank field read by Decode can hold. An active
        // talent must have exactly one rank.
        if (e.MaxRanks < 1 || e.MaxRanks > 63 || (e.Active && e.MaxRanks != 1))
          return base::Failf("talents: tree {}: node {} ({}) has {} ranks", t.ID, n.ID, e.Name,
                             int{e.MaxRanks});
        if (e.Cooldown < 0)
          return base::Failf("talents: tree {}: node {} ({}) has a negative cooldown", t.ID, n.ID,
                             e.Name);
      }
    }
  }
  std::set<int> specIDs;
  for (const spec& s : ss) {
    if (!specIDs.insert(s.ID).second) return base::Failf("talents: spec {} twice", s.ID);
    const tree* t = nullptr;
    // At most one tree can match, because repeated tree IDs were refused above.
    for (const tree& c : ts)
      if (c.ID == s.Tree) t = &c;
    if (!t) return base::Failf("talents: spec {} names the unknown tree {}", s.ID, s.Tree);
    if (t->Class != s.Class)
      return base::Failf("talents: spec {} is {} but tree {} is {}", s.ID, s.Class, s.Tree,
                         t->Class);
  }
  return {};
}

base::Result<void> Init() { return checkTables(trees(), specs()); }

std::vector<Node> Named(std::string_view name) {
  std::vector<Node> out;
  for (const tree& t : trees()) {
    for (const node& n : t.Nodes) {
      // Looks at every entry, so a talent that is the second option of a choice node is found too.
      for (const entry& e : n.Entries) {
        if (e.Name != name) continue;
        Node nd;
        nd.ID = n.ID;
        nd.Tree = n.Tree;
        nd.y = n.Y;
        nd.x = n.X;
        nd.Spell = e.Spell;
        nd.Name = std::string(e.Name);
        nd.Active = e.Active;
        nd.Rank = e.MaxRanks;
        nd.MaxRank = e.MaxRanks;
        nd.Granted = false;
        nd.Cooldown = std::chrono::milliseconds(e.Cooldown);
        out.push_back(std::move(nd));
      }
    }
  }
  return out;
}

}  // namespace ostrel::talents
