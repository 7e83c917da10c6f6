// Inside the luasv package: random Lua values for the round-trip and oracle tests.
#pragma once

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "internal/luasv/luasv.h"

namespace ostrel::luasv::detail {

// Builds pseudo-random Lua keys, values and sets of globals from one seeded generator. globals
// fills a name map through value, which calls itself for nested tables and takes its leaves from
// number, string and pick; deep builds a narrow chain instead. Each draw advances the shared
// engine, so adding, removing or reordering a pick changes everything generated after it for the
// same seed.
class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1: with 0 the upper bound wraps round to the largest
  // size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Edge cases, integers of every size, arbitrary bit patterns and plain fractions.
  double number() {
    // 9007199254740993 (2^53 + 1) has no double of its own and rounds to 9007199254740992, so
    // those two entries are equal.
    static const double special[] = {0,
                                     -0.0,
                                     1,
                                     -1,
                                     0.1,
                                     0.5,
                                     1e15,
                                     -1e15,
                                     999999999999999,
                                     9007199254740992,
                                     9007199254740993.0,
                                     9007199254740994.0,
                                     1234567.5,
                                     123456.5,
                                     5e-324,
                                     2.2250738585072014e-308,
                                     2.225073858507201e-308,
                                     std::numeric_limits<double>::max(),
                                     -std::numeric_limits<double>::max(),
                                     1e-5,
                                     0.0001,
                                     1e21,
                                     1e22,
                                     1e23,
                                     1.0 / 3,
                                     4294967296,
                                     -2147483648,
                                     18446744073709551616.0};
    switch (pick(4)) {
      case 0:
        return special[pick(std::size(special))];
      case 1:
        // The shift spreads the magnitudes: 63 leaves 0 or 1, 0 keeps all 64 bits and may turn
        // negative in the cast. A zero times -1 gives -0.0.
        return static_cast<double>(static_cast<int64_t>(rng_() >> pick(64))) * (pick(2) ? 1 : -1);
      case 2: {
        double d;
        uint64_t bits = rng_();
        std::memcpy(&d, &bits, sizeof d);
        // Infinities and NaN are replaced, so number() is finite and Table::Set accepts it as a
        // key.
        return std::isfinite(d) ? d : 0.25;
      }
      default:
        return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
    }
  }

  // Any bytes, mostly short.
  std::string string() {
    std::string s(pick(3) == 0 ? pick(40) : pick(6), '\0');
    for (char& c : s) c = static_cast<char>(pick(256));
    return s;
  }

  Value key() {
    switch (pick(3)) {
      case 0:
        return number();
      case 1:
        return string();
      default:
        return pick(2) == 1;
    }
  }

  // A value with tables nested at most maxDepth - depth levels.
  Value value(int depth, int maxDepth) {
    // At maxDepth the pick stops at 3, so the table case can't be drawn and the recursion ends.
    switch (pick(depth < maxDepth ? 5 : 4)) {
      case 0:
        return pick(2) == 1;
      case 1:
        return number();
      case 2:
      case 3:
        return string();
      default: {
        auto t = NewTable();
        size_t n = pick(6);
        // A repeated key replaces the earlier entry, so the table may end up with fewer than n.
        // The order in which the two arguments are drawn is left to the compiler.
        for (size_t i = 0; i < n; ++i) t->Set(key(), value(depth + 1, maxDepth));
        if (pick(4) == 0)
          for (int i = 1; i <= 3; ++i) t->Set(i, value(depth + 1, maxDepth));
        return t;
      }
    }
  }

  // A chain of `levels` nested tables.
  Value deep(int levels) {
    Value v = string();
    for (int i = 0; i < levels; ++i) {
      auto t = NewTable();
      t->Set(key(), v);
      t->Set(key(), number());
      v = t;
    }
    return v;
  }

  // Random globals; every twentieth set also holds a 100-level chain and all 256 bytes.
  Globals globals(int round) {
    Globals g;
    size_t n = 1 + pick(5);
    // Names run from v0 to v9 and may repeat, so the set can hold fewer than n globals.
    for (size_t i = 0; i < n; ++i) g["v" + std::to_string(pick(10))] = value(0, 6);
    if (round % 20 == 0) {
      g["deep"] = deep(100);
      std::string all(256, '\0');
      for (int c = 0; c < 256; ++c) all[c] = static_cast<char>(c);
      g["bytes"] = all;
    }
    return g;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace ostrel::luasv::detail
