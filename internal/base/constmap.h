// Small maps and sets fixed while compiling, for built-in tables. The rows are written in any
// order; a consteval builder sorts them by key (operator<) and rejects a repeated key, so a
// duplicate row fails the build. Lookups are binary searches, usable in constant expressions.
//
//   constexpr auto kWords = base::NameMap<int>({{"two", 2}, {"one", 1}});
//   static_assert(*kWords.find("one") == 1 && kWords.find("three") == nullptr);
//   constexpr auto kIDs = base::IdMap<std::string_view>({{122, "Frost Nova"}});
//   constexpr auto kNames = base::NameSet({"b", "a"});  // kNames.contains("a")
//
// rows (and keys) are public and stay in key order: builders may adjust the values of a map
// they have just made, and callers may walk the rows in that order.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::base {

template <class K, class V>
struct ConstRow {
  K key;
  V value;
};

template <class K, class V, size_t N>
struct ConstMap {
  std::array<ConstRow<K, V>, N> rows{};

  // The value of key k; nullptr when there is none.
  constexpr const V* find(const K& k) const {
    auto it = std::lower_bound(rows.begin(), rows.end(), k,
                               [](const ConstRow<K, V>& r, const K& x) { return r.key < x; });
    if (it == rows.end() || it->key != k) return nullptr;
    return &it->value;
  }
  static constexpr size_t size() { return N; }
};

template <class K, size_t N>
struct ConstSet {
  std::array<K, N> keys{};

  constexpr bool contains(const K& k) const {
    return std::binary_search(keys.begin(), keys.end(), k);
  }
  static constexpr size_t size() { return N; }
};

// The map of the given rows, sorted by key; a repeated key fails the build.
template <class K, class V, size_t N>
consteval ConstMap<K, V, N> MakeConstMap(const ConstRow<K, V> (&rows)[N]) {
  ConstMap<K, V, N> m{};
  std::copy(rows, rows + N, m.rows.begin());
  std::sort(m.rows.begin(), m.rows.end(),
            [](const ConstRow<K, V>& a, const ConstRow<K, V>& b) { return a.key < b.key; });
  for (size_t i = 1; i < N; i++) {
    if (m.rows[i - 1].key == m.rows[i].key) throw "duplicate key";
  }
  return m;
}

// The set of the given keys, sorted; a repeated key fails the build.
template <class K, size_t N>
consteval ConstSet<K, N> MakeConstSet(const K (&keys)[N]) {
  ConstSet<K, N> s{};
  std::copy(keys, keys + N, s.keys.begin());
  std::sort(s.keys.begin(), s.keys.end());
  for (size_t i = 1; i < N; i++) {
    if (s.keys[i - 1] == s.keys[i]) throw "duplicate key";
  }
  return s;
}

// The usual shapes: keyed by a name, keyed by a numeric ID, a set of names.
template <class V, size_t N>
consteval ConstMap<std::string_view, V, N> NameMap(const ConstRow<std::string_view, V> (&rows)[N]) {
  return MakeConstMap(rows);
}
template <class V, size_t N>
consteval ConstMap<int64_t, V, N> IdMap(const ConstRow<int64_t, V> (&rows)[N]) {
  return MakeConstMap(rows);
}
template <size_t N>
consteval ConstSet<std::string_view, N> NameSet(const std::string_view (&names)[N]) {
  return MakeConstSet(names);
}

}  // namespace ostrel::base
