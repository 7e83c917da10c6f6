/*
 * Brings given entries into strictly rising key order, which the binary search behind find relies
 * on, and builds the two throwing lookups on find.
 */
#include "internal/record/datamap.h"

#include <stdexcept>

namespace ostrel::record {

DataMap::DataMap(container_type entries) : entries_(std::move(entries)) {
  auto notBefore = [](const value_type& a, const value_type& b) { return !(a.first < b.first); };
  // An equal neighbour counts as out of place like a falling one: a, b, c return here with their
  // storage untouched, while a, b, b go on to be sorted and stripped.
  if (std::adjacent_find(entries_.begin(), entries_.end(), notBefore) == entries_.end()) return;
  // A stable sort keeps entries of one key in their given order, so unique keeps the first.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  // unique only drops equal neighbours, hence the sort before it.
  entries_.erase(
      std::unique(entries_.begin(), entries_.end(),
                  [](const value_type& a, const value_type& b) { return a.first == b.first; }),
      entries_.end());
}

PlainValue& DataMap::at(std::string_view key) {
  auto it = find(key);
  if (it == entries_.end()) throw std::out_of_range("DataMap::at: no such key");
  return it->second;
}

const PlainValue& DataMap::at(std::string_view key) const {
  auto it = find(key);
  if (it == entries_.end()) throw std::out_of_range("DataMap::at: no such key");
  return it->second;
}

}  // namespace ostrel::record
