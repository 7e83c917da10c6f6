#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/savedfile_internal.h"

namespace ostrel::desktop::detail {
namespace {

using testkit::Chain;
using testkit::MakeRecord;

std::vector<record::RecordPtr> ptrs(const std::vector<record::Record>& rs) {
  std::vector<record::RecordPtr> out;
  for (const auto& r : rs) out.push_back(std::make_shared<const record::Record>(r));
  return out;
}

const std::set<std::string> kOwn = {"Bob Aggra"};

TEST(Authored, OwnOriginWithRightHashes) {
  auto chain = Chain("Bob Aggra", 3);
  auto other = Chain("Eve Aggra", 2);
  chain.insert(chain.end(), other.begin(), other.end());
  EXPECT_EQ(authored(ptrs(chain), kOwn, {}),
            (std::set<std::string>{"Bob Aggra:1", "Bob Aggra:2", "Bob Aggra:3"}));
}

TEST(Authored, FlagsHashAndHeadLimits) {
  auto chain = Chain("Bob Aggra", 4);
  chain[0].Live = true;
  chain[1].Hash = "deadbeef";  // wrong hash
  chain[3].Test = true;
  chain[3].Hash = record::AddonHash(chain[3]);
  auto own = authored(ptrs(chain), kOwn, {});
  // 1 is live, 2 has a wrong hash, 4 is a test record; 3's successor is gone, so 3 counts.
  EXPECT_EQ(own, (std::set<std::string>{"Bob Aggra:3"}));
  auto plain = Chain("Bob Aggra", 4);
  EXPECT_EQ(authored(ptrs(plain), kOwn, {{"Bob Aggra", {2, ""}}}),
            (std::set<std::string>{"Bob Aggra:1", "Bob Aggra:2"}));
}

TEST(Authored, ChainsMustAgree) {
  auto chain = Chain("Bob Aggra", 3);
  // 2's successor names another Prev: 2 is not own, 3 itself can be.
  chain[2].Prev = "ffffffff";
  chain[2].Hash = record::AddonHash(chain[2]);
  EXPECT_EQ(authored(ptrs(chain), kOwn, {}), (std::set<std::string>{"Bob Aggra:1", "Bob Aggra:3"}));
  auto good = Chain("Bob Aggra", 3);
  // A head whose hash disagrees with the record at its sequence rules out the whole origin.
  EXPECT_TRUE(authored(ptrs(good), kOwn, {{"Bob Aggra", {3, "12345678"}}}).empty());
  // "?" and an empty hash disable the head check.
  EXPECT_EQ(authored(ptrs(good), kOwn, {{"Bob Aggra", {3, "?"}}}).size(), 3u);
  EXPECT_EQ(authored(ptrs(good), kOwn, {{"Bob Aggra", {3, good[2].Hash}}}).size(), 3u);
}

// The rule written plainly, as a map of chains: the result every faster way of reading it must
// give.
std::set<std::string> plainAuthored(const std::vector<record::RecordPtr>& records,
                                    const std::set<std::string>& ownNames,
                                    const std::map<std::string, chainHead>& heads) {
  std::map<std::string, std::map<int64_t, const record::Record*>> groups;
  for (const record::RecordPtr& p : records) {
    const record::Record& r = *p;
    if (!ownNames.contains(r.Origin)) continue;
    if (r.Live || r.Tampered || r.BrokenChain || r.IsTest()) continue;
    if (r.Hash != record::AddonHash(r)) continue;
    auto h = heads.find(r.Origin);
    if (h != heads.end() && h->second.seq > 0 && r.Seq > h->second.seq) continue;
    groups[r.Origin][r.Seq] = &r;
  }
  std::set<std::string> out;
  for (const auto& [origin, group] : groups) {
    if (auto h = heads.find(origin); h != heads.end()) {
      auto at = group.find(h->second.seq);
      if (at != group.end() && !h->second.hash.empty() && h->second.hash != "?" &&
          at->second->Hash != h->second.hash)
        continue;
    }
    for (const auto& [seq, r] : group) {
      if (seq < INT64_MAX) {
        auto next = group.find(seq + 1);
        if (next != group.end() && next->second->Prev != r->Hash) continue;
      }
      out.insert(r->ID);
    }
  }
  return out;
}

record::Record rehashed(record::Record r) {
  r.Hash = record::AddonHash(r);
  return r;
}

// MakeRecord for any sequence number (its time does not grow with the number).
record::Record recordAt(const std::string& origin, int64_t seq, const std::string& prev) {
  record::Record r = MakeRecord(origin, 1, prev);
  r.Seq = seq;
  r.ID = origin + ":" + std::to_string(seq);
  r.Data = {{"n", double(seq % 1000)}};
  return rehashed(r);
}

// Chains with gaps, repeated sequence numbers, heads of every kind, the largest sequence
// numbers, flagged records and interleaved origins, each with the IDs that count.
TEST(Authored, ChainsOfEveryShape) {
  const int64_t kMax = INT64_MAX;
  auto chain = Chain("Bob Aggra", 4);
  auto gap = Chain("Bob Aggra", 2);
  auto tail = Chain("Bob Aggra", 2, 4);  // 4 and 5 chained, 3 missing
  gap.insert(gap.end(), tail.begin(), tail.end());
  // A second record 2 later in the list takes the place of the first: 1 -> 2 is then broken,
  // and 2 -> 3 holds only if the later one is what 3 names.
  auto repeatLater = chain;
  repeatLater.push_back(rehashed(MakeRecord("Bob Aggra", 2, "ffffffff")));
  repeatLater.back().Data = {{"n", 99.0}};
  repeatLater.back() = rehashed(repeatLater.back());
  auto repeatFirst = repeatLater;
  std::rotate(repeatFirst.begin(), repeatFirst.end() - 1, repeatFirst.end());
  // Two own origins taking turns, one a prefix of the other.
  std::vector<record::Record> interleaved;
  auto a = Chain("Bob Aggra", 3), b = Chain("Bob Aggra2", 3);
  for (size_t i = 0; i < 3; i++) interleaved.insert(interleaved.end(), {a[i], b[i]});
  interleaved[3].Prev = "ffffffff";  // Bob Aggra2:2 no longer follows Bob Aggra2:1
  interleaved[3] = rehashed(interleaved[3]);
  std::vector<record::Record> top = {recordAt("Bob Aggra", kMax - 1, "00000000")};
  top.push_back(recordAt("Bob Aggra", kMax, top[0].Hash));
  auto topBroken = top;
  topBroken[1].Prev = "ffffffff";
  topBroken[1] = rehashed(topBroken[1]);
  auto flagged = Chain("Bob Aggra", 6);
  flagged[0].Live = true;
  flagged[1].Tampered = true;
  flagged[2].BrokenChain = true;
  flagged[3].Test = true;
  flagged[4].ID = "TEST:5";
  for (auto& r : flagged) r = rehashed(r);
  auto low = std::vector<record::Record>{rehashed(MakeRecord("Bob Aggra", 0)),
                                         rehashed(MakeRecord("Bob Aggra", -1))};

  const std::set<std::string> two = {"Bob Aggra", "Bob Aggra2"};
  using heads = std::map<std::string, chainHead>;
  struct testCase {
    const char* name;
    std::vector<record::Record> records;
    std::set<std::string> own;
    heads h;
    std::set<std::string> want;
  };
  const testCase cases[] = {
      {"gap", gap, kOwn, {}, {"Bob Aggra:1", "Bob Aggra:2", "Bob Aggra:4", "Bob Aggra:5"}},
      {"repeat later", repeatLater, kOwn, {}, {"Bob Aggra:3", "Bob Aggra:4"}},
      {"repeat first",
       repeatFirst,
       kOwn,
       {},
       {"Bob Aggra:1", "Bob Aggra:2", "Bob Aggra:3", "Bob Aggra:4"}},
      {"head at the replaced record", repeatLater, kOwn, {{"Bob Aggra", {2, chain[1].Hash}}}, {}},
      {"head at the replacement",
       repeatLater,
       kOwn,
       {{"Bob Aggra", {2, repeatLater.back().Hash}}},
       {"Bob Aggra:2"}},
      {"head of another origin",
       chain,
       kOwn,
       {{"Eve Aggra", {2, "12345678"}}},
       {"Bob Aggra:1", "Bob Aggra:2", "Bob Aggra:3", "Bob Aggra:4"}},
      {"head beyond the records",
       chain,
       kOwn,
       {{"Bob Aggra", {9, "12345678"}}},
       {"Bob Aggra:1", "Bob Aggra:2", "Bob Aggra:3", "Bob Aggra:4"}},
      {"head in a gap",
       gap,
       kOwn,
       {{"Bob Aggra", {3, "12345678"}}},
       {"Bob Aggra:1", "Bob Aggra:2"}},
      {"head of seq 0 limits nothing",
       chain,
       kOwn,
       {{"Bob Aggra", {0, "12345678"}}},
       {"Bob Aggra:1", "Bob Aggra:2", "Bob Aggra:3", "Bob Aggra:4"}},
      {"head of seq 0 over a record 0", low, kOwn, {{"Bob Aggra", {0, "12345678"}}}, {}},
      {"head ?",
       chain,
       kOwn,
       {{"Bob Aggra", {4, "?"}}},
       {"Bob Aggra:1", "Bob Aggra:2", "Bob Aggra:3", "Bob Aggra:4"}},
      {"interleaved",
       interleaved,
       two,
       {{"Bob Aggra2", {3, b[2].Hash}}},
       {"Bob Aggra:1", "Bob Aggra:2", "Bob Aggra:3", "Bob Aggra2:3"}},
      {"interleaved, one origin's head disagrees",
       interleaved,
       two,
       {{"Bob Aggra", {3, "12345678"}}},
       {"Bob Aggra2:3"}},
      {"largest seq",
       top,
       kOwn,
       {},
       {"Bob Aggra:9223372036854775806", "Bob Aggra:9223372036854775807"}},
      {"largest seq, broken link",
       topBroken,
       kOwn,
       {{"Bob Aggra", {kMax, topBroken[1].Hash}}},
       {"Bob Aggra:9223372036854775807"}},
      {"flags", flagged, kOwn, {}, {"Bob Aggra:6"}},
      {"seq 0 and below", low, kOwn, {}, {"Bob Aggra:0"}},
  };
  for (const testCase& c : cases) {
    auto got = authored(ptrs(c.records), c.own, c.h);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(got, plainAuthored(ptrs(c.records), c.own, c.h)) << c.name;
  }
}

// Random lists of records of three origins (two own), with repeated and missing sequence
// numbers, wrong hashes and links, flags, any order, and random heads: the same IDs as the plain
// rule every time.
TEST(Authored, AgreesWithThePlainRule) {
  std::mt19937_64 rng(7);
  const std::string names[] = {"Bob Aggra", "Bob Aggra2", "Eve Aggra"};
  const std::set<std::string> own = {"Bob Aggra", "Bob Aggra2"};
  auto pick = [&](int n) { return int(rng() % uint64_t(n)); };
  for (int round = 0; round < 2000; round++) {
    std::vector<record::Record> rs;
    std::map<std::string, std::string> lastHash;
    const int n = pick(24);
    for (int i = 0; i < n; i++) {
      const std::string& origin = names[pick(3)];
      const int64_t seq = pick(10) == 0 ? INT64_MAX - pick(2) : 1 + pick(8);
      record::Record r = recordAt(origin, seq, pick(3) == 0 ? "ffffffff" : lastHash[origin]);
      r.Live = pick(12) == 0;
      r.Tampered = pick(12) == 0;
      r.BrokenChain = pick(12) == 0;
      r.Test = pick(12) == 0;
      if (pick(12) == 0) r.Data = {{"n", double(pick(3))}};
      r = rehashed(r);
      if (pick(10) == 0) r.Hash = "deadbeef";
      lastHash[origin] = r.Hash;
      rs.push_back(std::move(r));
    }
    if (pick(2) == 0) std::sort(rs.begin(), rs.end(), [](auto& x, auto& y) { return x.ID < y.ID; });
    std::map<std::string, chainHead> heads;
    for (const std::string& origin : names) {
      if (pick(2) == 0) continue;
      chainHead h{pick(6) == 0 ? INT64_MAX : pick(10), ""};
      const int kind = pick(4);
      if (kind == 1) h.hash = "?";
      if (kind == 2) h.hash = "12345678";
      if (kind == 3 && !rs.empty()) h.hash = rs[size_t(pick(int(rs.size())))].Hash;
      heads[origin] = h;
    }
    auto p = ptrs(rs);
    ASSERT_EQ(authored(p, own, heads), plainAuthored(p, own, heads)) << "round " << round;
  }
}

}  // namespace
}  // namespace ostrel::desktop::detail
