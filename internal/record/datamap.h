// A record's data: plain values by key, each key once, in byte order of the keys.
//
// Held flat, in one vector of (key, value) pairs sorted by key. A record's data is a handful of
// entries and a catch-up holds hundreds of thousands of records: a tree node per entry (with its
// own allocation and three pointers) cost more memory than the keys and values themselves, and
// the first touch of that memory set the decode's speed.
//
// It reads as the std::map it replaced: iteration in key order yields pairs with .first (the key)
// and .second (the value); find, contains, count and at take any string_view; two maps are equal
// when their entries are. The inserting calls keep std::map's rule for a key that is already
// there: emplace, try_emplace, emplace_hint and the constructors keep the entry that is there
// (or the first of the given entries), operator[] gives it for assignment.
//
// Unlike std::map: an insertion moves the entries after it, so it invalidates iterators and
// references into the map; a key must never be changed through an iterator. Inserting one key
// at a time costs a search and a move of the later entries, fine for the few keys of a record;
// a map of many entries in any order is best built whole by the vector constructor, which sorts
// once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::record {

// A plain value of a record's data: a boolean, a finite number or a string (any bytes).
using PlainValue = std::variant<bool, double, std::string>;

class DataMap {
 public:
  using key_type = std::string;
  using mapped_type = PlainValue;
  using value_type = std::pair<std::string, PlainValue>;
  using container_type = std::vector<value_type>;
  using iterator = container_type::iterator;
  using const_iterator = container_type::const_iterator;
  using size_type = std::size_t;

  DataMap() = default;
  // The entries in any order; of entries with the same key the first is kept. The vector is
  // taken as it is (no copy, no new allocation) when its keys are already strictly in order.
  explicit DataMap(container_type entries);
  DataMap(std::initializer_list<value_type> entries) : DataMap(container_type(entries)) {}
  DataMap& operator=(std::initializer_list<value_type> entries) { return *this = DataMap(entries); }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.begin(); }
  const_iterator cend() const noexcept { return entries_.end(); }

  bool empty() const noexcept { return entries_.empty(); }
  size_type size() const noexcept { return entries_.size(); }
  void clear() noexcept { entries_.clear(); }
  void reserve(size_type n) { entries_.reserve(n); }

  iterator find(std::string_view key) {
    auto it = lowerBound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  const_iterator find(std::string_view key) const {
    auto it = lowerBound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The value of key; throws std::out_of_range when there is none, as std::map's does.
  PlainValue& at(std::string_view key);
  const PlainValue& at(std::string_view key) const;

  // The value of key, a new `false` when there was none.
  PlainValue& operator[](const std::string& key) { return try_emplace(key).first->second; }
  PlainValue& operator[](std::string&& key) { return try_emplace(std::move(key)).first->second; }

  // Adds key with a value made of args unless the key is there; either way the entry with the
  // key and whether it was added. Nothing is taken from the arguments when the key is there.
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const std::string_view k(key);
    auto it = lowerBound(k);
    if (it != entries_.end() && it->first == k) return {it, false};
    return {insertAt(it, std::forward<K>(key), std::forward<Args>(args)...), true};
  }
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    return try_emplace(std::forward<K>(key), std::forward<V>(value));
  }
  // As emplace, with no search when the key belongs right before hint (end() for keys that
  // come in order); the entry with the key.
  template <class K, class V>
  iterator emplace_hint(const_iterator hint, K&& key, V&& value) {
    const std::string_view k(key);
    if ((hint == entries_.cend() || k < hint->first) &&
        (hint == entries_.cbegin() || std::prev(hint)->first < k)) {
      return insertAt(hint, std::forward<K>(key), std::forward<V>(value));
    }
    return try_emplace(std::forward<K>(key), std::forward<V>(value)).first;
  }

  friend bool operator==(const DataMap&, const DataMap&) = default;

 private:
  // The first entry whose key is not below key.
  iterator lowerBound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key, keyBelow);
  }
  const_iterator lowerBound(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key, keyBelow);
  }
  static bool keyBelow(const value_type& e, std::string_view key) {
    return std::string_view(e.first) < key;
  }
  template <class K, class... Args>
  iterator insertAt(const_iterator at, K&& key, Args&&... args) {
    return entries_.emplace(at, std::piecewise_construct,
                            std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
  }

  container_type entries_;
};

}  // namespace ostrel::record
