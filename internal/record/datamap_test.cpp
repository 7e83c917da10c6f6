/*
 * Drives a DataMap and a std::map through the same calls and compares them. A Step holds one call
 * with its key and value; apply runs it on both maps, checks the call's own result and then the
 * whole contents, so neither the fixed step tables nor the random runs need expected values. Both
 * maps must start out equal, as every step builds on the state left by the one before. Building a
 * map whole is held against the same model, while equality and the reuse of a vector's storage are
 * checked directly.
 */
#include "internal/record/datamap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrel::record {
namespace {

using namespace std::string_literals;

// The map the flat one replaced: every result is checked against it.
using Model = std::map<std::string, PlainValue, std::less<>>;

// Both maps are copied into one vector type, so that a comparison covers the order of the entries
// as well as their content.
std::vector<DataMap::value_type> entries(const DataMap& m) { return {m.begin(), m.end()}; }
std::vector<DataMap::value_type> entries(const Model& m) { return {m.begin(), m.end()}; }

// Keys that sort differently as signed and unsigned bytes, a NUL inside, prefixes of each other.
const std::string kKeys[] = {""s,  "a"s,        "ab"s,   "a\0b"s, "Z"s,         "\x01"s,
                             "~"s, "\xc3\xa9"s, "\xff"s, "zone"s, "victimName"s};

// The remainder by 4 picks the type, so overwriting a key can change its type too: 4 gives false,
// 8 true, 5 gives 1.25, 6 gives "v6" and 7 forty times 'h'.
PlainValue valueFor(int n) {
  switch (n % 4) {
    case 0:
      return n % 8 == 0;
    case 1:
      return double(n) / 4;
    case 2:
      return fmt::format("v{}", n);
    default:
      return std::string(40, char('a' + n % 26));  // long enough to live outside the string
  }
}

// One step of a table: what it does to both maps, and a name for the failure message.
enum class Op { Emplace, TryEmplace, HintEnd, HintBegin, HintAtKey, Assign, Read, Find };

// Read and Find ignore value; the tables pass {} for it, which is the variant's first alternative,
// false.
struct Step {
  Op op;
  std::string key;
  PlainValue value;
};

std::string describe(const Step& s) {
  // Indexed by the number of the Op, so the names must stay in the order of the enum.
  static const char* const names[] = {"emplace",
                                      "try_emplace",
                                      "emplace_hint(end)",
                                      "emplace_hint(begin)",
                                      "emplace_hint(at key)",
                                      "[]=",
                                      "[]",
                                      "find"};
  std::string key;
  // Written as hex so that a NUL or a control byte shows in the trace: "a" becomes \x61. The
  // unsigned char keeps 0xff from turning into a negative number.
  for (unsigned char c : s.key) key += fmt::format("\\x{:02x}", c);
  return fmt::format("{} \"{}\"", names[int(s.op)], key);
}

// Runs one step on both maps and checks that the call's own result matches std::map's.
void apply(const Step& s, DataMap& flat, Model& model) {
  SCOPED_TRACE(describe(s));
  switch (s.op) {
    case Op::Emplace: {
      auto [fi, fok] = flat.emplace(s.key, s.value);
      auto [mi, mok] = model.emplace(s.key, s.value);
      EXPECT_EQ(fok, mok);
      EXPECT_EQ(fi->first, mi->first);
      EXPECT_EQ(fi->second, mi->second);
      break;
    }
    case Op::TryEmplace: {
      std::string key = s.key;  // moved from only when it is added
      auto [fi, fok] = flat.try_emplace(std::move(key), s.value);
      auto [mi, mok] = model.try_emplace(s.key, s.value);
      EXPECT_EQ(fok, mok);
      EXPECT_EQ(fi->second, mi->second);
      if (!fok) {
        EXPECT_EQ(key, s.key);
      }
      break;
    }
    case Op::HintEnd:
    case Op::HintBegin:
    case Op::HintAtKey: {
      // For a missing key find gives end(), so HintAtKey then acts as HintEnd; for a key that is
      // there the hint is its own entry, which is not above the key, and emplace_hint must fall
      // back to the search.
      DataMap::const_iterator fh = s.op == Op::HintEnd     ? flat.cend()
                                   : s.op == Op::HintBegin ? flat.cbegin()
                                                           : flat.find(s.key);
      Model::const_iterator mh = s.op == Op::HintEnd     ? model.cend()
                                 : s.op == Op::HintBegin ? model.cbegin()
                                                         : model.find(s.key);
      auto fi = flat.emplace_hint(fh, s.key, s.value);
      auto mi = model.emplace_hint(mh, s.key, s.value);
      EXPECT_EQ(fi->first, mi->first);
      EXPECT_EQ(fi->second, mi->second);
      break;
    }
    case Op::Assign:
      flat[s.key] = s.value;
      model[s.key] = s.value;
      break;
    case Op::Read: {
      // A copy, because flat may move from it while the model still needs s.key.
      std::string key = s.key;
      EXPECT_EQ(flat[std::move(key)], model[s.key]);
      break;
    }
    case Op::Find: {
      auto fi = flat.find(s.key);
      auto mi = model.find(s.key);
      // An ASSERT leaves apply at once, so the code below never dereferences an end iterator when
      // the maps disagree.
      ASSERT_EQ(fi == flat.end(), mi == model.end());
      if (mi != model.end()) {
        EXPECT_EQ(fi->second, mi->second);
      }
      EXPECT_EQ(flat.contains(s.key), model.contains(s.key));
      EXPECT_EQ(flat.count(s.key), model.count(s.key));
      if (mi == model.end()) {
        EXPECT_THROW(flat.at(s.key), std::out_of_range);
        // as_const selects the const overload of at, which has a body of its own.
        EXPECT_THROW(std::as_const(flat).at(s.key), std::out_of_range);
      } else {
        EXPECT_EQ(flat.at(s.key), mi->second);
        EXPECT_EQ(std::as_const(flat).at(s.key), mi->second);
      }
      break;
    }
  }
  // Compared after every step, so a misplaced entry shows at the step that caused it and not at
  // some later lookup.
  EXPECT_EQ(entries(flat), entries(model));
  EXPECT_EQ(flat.size(), model.size());
  EXPECT_EQ(flat.empty(), model.empty());
}

// In the hint case, "a" at end() comes after "m", and "z" at begin() stands before "a"; both hints
// are wrong, and the entries must still land in order.
TEST(DataMap, StepsAsStdMap) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order", {{Op::HintEnd, "a", 1.0}, {Op::HintEnd, "b", true}, {Op::HintEnd, "c", "x"s}}},
      {"reverse order",
       {{Op::Emplace, "c", 1.0}, {Op::Emplace, "b", true}, {Op::Emplace, "a", "x"s}}},
      {"byte order, not signed char order",
       {{Op::Assign, "\xff", 1.0},
        {Op::Assign, "~", 2.0},
        {Op::Assign, "\x01", 3.0},
        {Op::Assign, "a\0b"s, 4.0},
        {Op::Assign, "a", 5.0},
        {Op::Assign, "", 6.0}}},
      {"emplace keeps the first",
       {{Op::Emplace, "k", 1.0}, {Op::Emplace, "k", 2.0}, {Op::TryEmplace, "k", "x"s}}},
      {"a wrong or a right hint keeps the first",
       {{Op::HintEnd, "m", 1.0},
        {Op::HintEnd, "m", 2.0},
        {Op::HintBegin, "m", 3.0},
        {Op::HintAtKey, "m", 4.0},
        {Op::HintEnd, "a", 5.0},
        {Op::HintBegin, "z", 6.0},
        {Op::HintAtKey, "n", 7.0}}},
      {"assignment keeps the last",
       {{Op::Assign, "k", 1.0}, {Op::Assign, "k", "two"s}, {Op::Assign, "k", false}}},
      {"a read adds false",
       {{Op::Read, "k", {}}, {Op::Read, "a", {}}, {Op::Assign, "k", 2.0}, {Op::Read, "k", {}}}},
      {"lookups, missing and present",
       {{Op::Find, "a", {}},
        {Op::Emplace, "ab", 1.0},
        {Op::Find, "a", {}},
        {Op::Find, "ab", {}},
        {Op::Find, "abc", {}},
        {Op::Find, "", {}},
        {Op::Emplace, "", true},
        {Op::Find, "", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataMap flat;
    Model model;
    for (const Step& s : c.steps) apply(s, flat, model);
  }
}

// Long random runs of every step over a small set of keys, so that each key is added, found,
// repeated and overwritten many times in every order.
TEST(DataMap, RandomStepsAsStdMap) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    DataMap flat;
    Model model;
    for (int i = 0; i < 200; ++i) {
      // The 8 is the number of Op values and must grow with the enum. Braces evaluate from left to
      // right, so the three draws come in a fixed order and a seed always replays the same steps.
      Step s{Op(rng() % 8), kKeys[rng() % std::size(kKeys)], valueFor(int(rng() % 1000))};
      apply(s, flat, model);
      // Once the maps differ, later steps would only repeat the failure, so the whole test ends
      // here, other seeds included.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(DataMap, BuiltWholeAsStdMap) {
  // Covers both ways through the constructor: empty, single and rising keys keep the vector, the
  // others get sorted. From the mixed b and a entries, a = true and b = "x" must survive.
  const std::vector<std::vector<DataMap::value_type>> cases = {
      {},
      {{"a", 1.0}},
      {{"a", 1.0}, {"b", 2.0}, {"c", 3.0}},
      {{"c", 1.0}, {"b", 2.0}, {"a", 3.0}},
      {{"k", 1.0}, {"k", 2.0}},
      {{"b", "x"s}, {"a", true}, {"b", "y"s}, {"a", false}, {"b", "z"s}},
      {{"\xff", 1.0}, {"\x01", 2.0}, {"a\0b"s, 3.0}, {"a", 4.0}, {"", 5.0}, {"\xff", 6.0}},
  };
  for (const auto& given : cases) {
    Model model;
    for (const auto& [k, v] : given) model.insert({k, v});  // keeps the first of a key
    EXPECT_EQ(entries(DataMap(given)), entries(model));
  }
  // The initializer lists of the callers, repeated key and all.
  DataMap listed = {{"zone", "X"s}, {"n", 2.0}, {"ok", true}, {"n", 3.0}};
  Model modelListed = {{"zone", "X"s}, {"n", 2.0}, {"ok", true}, {"n", 3.0}};
  EXPECT_EQ(entries(listed), entries(modelListed));
  // Assigning a list replaces everything: zone, n and ok go, leaving a = true and b = false.
  listed = {{"b", false}, {"a", true}, {"b", true}};
  modelListed = {{"b", false}, {"a", true}, {"b", true}};
  EXPECT_EQ(entries(listed), entries(modelListed));
  listed = {};
  EXPECT_TRUE(listed.empty());
}

TEST(DataMap, Equality) {
  const DataMap a = {{"a", 1.0}, {"b", "x"s}, {"c", true}};
  const DataMap sameOtherOrder = {{"c", true}, {"a", 1.0}, {"b", "x"s}};
  DataMap addedOneByOne;
  addedOneByOne["b"] = "x"s;
  addedOneByOne.emplace("c", true);
  // "a" belongs before "b", so this hint is right and the entry goes in without a search.
  addedOneByOne.emplace_hint(addedOneByOne.cbegin(), "a", 1.0);
  EXPECT_EQ(a, sameOtherOrder);
  EXPECT_EQ(a, addedOneByOne);
  // Mostly near misses: an entry too few or too many, another value, type or key case. The s
  // suffix keeps the NUL in "x\0", making it two bytes long and unequal to "x".
  const DataMap differ[] = {
      {},
      {{"a", 1.0}, {"b", "x"s}},
      {{"a", 1.0}, {"b", "x"s}, {"c", true}, {"d", true}},
      {{"a", 1.0}, {"b", "x"s}, {"c", false}},
      {{"a", 1.0}, {"b", "x"s}, {"c", 1.0}},  // a number is not a boolean
      {{"a", 1.0}, {"b", "x"s}, {"C", true}},
      {{"a", 1.0}, {"b", "x\0"s}, {"c", true}},
  };
  // Checked both ways round, so that a shorter map on either side is seen as different.
  for (const DataMap& d : differ) {
    EXPECT_NE(a, d);
    EXPECT_NE(d, a);
  }
}

// A map built in order from a vector keeps that vector's storage: no second allocation.
TEST(DataMap, SortedVectorTakenAsItIs) {
  std::vector<DataMap::value_type> v;
  v.reserve(3);
  v.emplace_back("a", 1.0);
  v.emplace_back("b", 2.0);
  v.emplace_back("c", 3.0);
  // Noted before the move, as v no longer owns the entries afterwards. Moving a vector hands over
  // its buffer, so an equal address shows that the constructor neither copied nor reallocated.
  const DataMap::value_type* storage = v.data();
  DataMap m(std::move(v));
  EXPECT_EQ(&*m.begin(), storage);
}

}  // namespace
}  // namespace ostrel::record
