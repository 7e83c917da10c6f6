// Counting what Catchup.lua holds for the game's Lua: the distinct constants (strings and
// numbers) of the file as it will be written, and the record lists cut, one record of every
// account at a time, to stay within a limit (fitConstants over entry tables, fitParts over the
// parts that writeCatchups writes). Why the file is bounded so: catchup_lua.cpp.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/desktop/catchup_internal.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/luasv/luasv.h"

namespace ostrel::desktop {

namespace {

// Hands set every string and number of v, and for a table every key and value it holds.
template <class Set>
void addConstants(Set& set, const luasv::Value& v) {
  switch (v.type()) {
    case luasv::Value::Type::String:
      set.addString(v.AsString());
      return;
    case luasv::Value::Type::Number:
      set.addNumber(v.AsNumber());
      return;
    case luasv::Value::Type::Table:
      for (const luasv::Table::Entry& e : *v.TableOrNull()) {
        addConstants(set, e.key);
        addConstants(set, e.value);
      }
      return;
    default:
      return;
  }
}

// The distinct constants Lua 5.1 makes of a written Catchup.lua: every string (by its bytes) and
// every number (by its value) the file holds as a key or a value, and the global's name. The
// text adds no others but nil, true and false, counted always. Each addition is noted until
// keep() so that the last ones can be taken back.
class constantSet {
 public:
  size_t size() const { return strings_.size() + numbers_.size() + kLiterals; }

  void addString(std::string_view s) {
    if (strings_.insert(s).second) addedStrings_.push_back(s);
  }
  void addNumber(double d) {
    if (d == 0) d = 0;  // -0 is the constant 0
    if (numbers_.insert(std::bit_cast<uint64_t>(d)).second)
      addedNumbers_.push_back(std::bit_cast<uint64_t>(d));
  }
  // The value and, for a table, every key and value it holds.
  void add(const luasv::Value& v) { addConstants(*this, v); }
  void keep() {
    addedStrings_.clear();
    addedNumbers_.clear();
  }
  void takeBack() {
    for (std::string_view s : addedStrings_) strings_.erase(s);
    for (uint64_t n : addedNumbers_) numbers_.erase(n);
    keep();
  }

 private:
  static constexpr size_t kLiterals = 3;  // nil, true, false
  // Views into the tables' strings, which outlive the set.
  std::unordered_set<std::string_view> strings_;
  std::unordered_set<uint64_t> numbers_;
  std::vector<std::string_view> addedStrings_;
  std::vector<uint64_t> addedNumbers_;
};

// The same count for fitParts, kept in flat tables by open addressing: texts by their bytes (views
// into the tables and records, which outlive the set), numbers by their bits (-0 as 0). Each value
// is hashed once and takes one slot; nothing is ever removed (a fit stops at the first row that
// does not fit, so it needs only the count from before that row).
class distinctValues {
 public:
  // Room for about this many texts and numbers before a table grows.
  distinctValues(size_t texts, size_t numbers)
      : texts_(slotsFor(texts)), numbers_(slotsFor(numbers)) {}

  size_t size() const { return nTexts_ + nNumbers_ + (zero_ ? 1 : 0) + huge_.size() + kLiterals; }

  void addString(std::string_view s) {
    if (s.size() > UINT32_MAX) {  // never in a file the game loads; kept apart to stay exact
      huge_.insert(s);
      return;
    }
    uint64_t h = hashText(s);
    uint32_t tag = static_cast<uint32_t>(h >> 32) | 1;
    size_t mask = texts_.size() - 1;
    size_t i = h & mask;
    for (; texts_[i].tag != 0; i = (i + 1) & mask) {
      const text& t = texts_[i];
      if (t.tag == tag && t.n == s.size() && (s.empty() || std::memcmp(t.p, s.data(), t.n) == 0))
        return;
    }
    texts_[i] = {s.data(), static_cast<uint32_t>(s.size()), tag};
    if (++nTexts_ > texts_.size() / 8 * 5) growTexts();
  }

  void addNumber(double d) {
    if (d == 0) d = 0;  // -0 is the constant 0
    uint64_t b = std::bit_cast<uint64_t>(d);
    if (b == 0) {  // 0 marks a free slot
      zero_ = true;
      return;
    }
    if (placeNumber(numbers_, b) && ++nNumbers_ > numbers_.size() / 8 * 5) growNumbers();
  }

  // The value and, for a table, every key and value it holds.
  void add(const luasv::Value& v) { addConstants(*this, v); }

 private:
  static constexpr size_t kLiterals = 3;  // nil, true, false
  struct text {
    const char* p = nullptr;
    uint32_t n = 0;
    uint32_t tag = 0;  // high bits of the hash, never 0 in a used slot
  };

  // A power of two at which n values fill at most 5/8 of the slots.
  static size_t slotsFor(size_t n) { return std::bit_ceil(std::max<size_t>(64, n / 5 * 8 + 8)); }

  static uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }
  static uint64_t hashText(std::string_view s) {
    constexpr uint64_t k = 0x9e3779b97f4a7c15ULL;
    uint64_t h = s.size() * k;
    const char* p = s.data();
    size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = std::rotl((h ^ w) * k, 29);
    }
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return mix((h ^ w) * k);
  }

  // Puts b in its slot; false when it was there already.
  static bool placeNumber(std::vector<uint64_t>& slots, uint64_t b) {
    size_t mask = slots.size() - 1;
    size_t i = mix(b) & mask;
    for (; slots[i] != 0; i = (i + 1) & mask)
      if (slots[i] == b) return false;
    slots[i] = b;
    return true;
  }

  void growTexts() {
    std::vector<text> old(texts_.size() * 2);
    old.swap(texts_);
    size_t mask = texts_.size() - 1;
    for (const text& t : old) {
      if (t.tag == 0) continue;
      size_t i = hashText({t.p, t.n}) & mask;
      while (texts_[i].tag != 0) i = (i + 1) & mask;
      texts_[i] = t;
    }
  }
  void growNumbers() {
    std::vector<uint64_t> old(numbers_.size() * 2);
    old.swap(numbers_);
    for (uint64_t b : old)
      if (b != 0) placeNumber(numbers_, b);
  }

  std::vector<text> texts_;
  std::vector<uint64_t> numbers_;
  size_t nTexts_ = 0, nNumbers_ = 0;
  bool zero_ = false;
  std::unordered_set<std::string_view> huge_;
};

}  // namespace

namespace detail {

catchupFit fitConstants(std::map<std::string, luasv::TablePtr>& entries, size_t limit) {
  catchupFit fit;
  constantSet set;
  set.addString("OstrelAppCatchup");
  struct list {
    const std::string* mark;
    luasv::TablePtr entry;
    const luasv::Table* records;
  };
  std::vector<list> lists;
  for (const auto& [mark, e] : entries) {
    if (!e) continue;
    set.addString(mark);
    const luasv::Table* records = nullptr;
    for (const luasv::Table::Entry& x : *e) {
      set.add(x.key);
      if (x.key.AsString() == "records" && x.value.IsTable())
        records = x.value.TableOrNull();
      else
        set.add(x.value);
    }
    lists.push_back({&mark, e, records});
    fit.kept[mark] = records ? records->Len() : 0;
  }
  set.keep();
  fit.constants = set.size();
  if (set.size() > limit) {
    fit.fits = false;
    return fit;
  }

  // One record of every account at a time, as long as the file stays within the limit.
  std::vector<size_t> kept(lists.size(), 0);
  bool full = false;
  for (size_t r = 0; !full; ++r) {
    bool any = false;
    for (size_t i = 0; i < lists.size() && !full; ++i) {
      if (!lists[i].records || r >= lists[i].records->Len()) continue;
      any = true;
      const luasv::Table::Entry& row = lists[i].records->Entries()[r];
      set.add(row.key);
      set.add(row.value);
      if (set.size() > limit) {
        set.takeBack();
        full = true;
      } else {
        set.keep();
        kept[i] = r + 1;
      }
    }
    if (!any) break;
  }
  fit.constants = set.size();
  for (size_t i = 0; i < lists.size(); ++i) {
    const luasv::Table* records = lists[i].records;
    fit.kept[*lists[i].mark] = kept[i];
    if (!records || kept[i] == records->Len()) continue;
    luasv::TablePtr cut = luasv::NewTable();
    for (const luasv::Table::Entry& e : records->Entries().first(kept[i])) cut->Set(e.key, e.value);
    lists[i].entry->Set("records", cut);  // the old list goes; `records` is not used again
  }
  return fit;
}

catchupFit fitParts(std::map<std::string, linkaddon::CatchupPart>& parts, size_t limit) {
  catchupFit fit;
  size_t rows = 0;
  for (const auto& [mark, p] : parts) rows += p.records.size();
  // Each row brings about two texts and one number of its own (its ID and hash, its time).
  distinctValues set(2 * rows + 4096, rows + 4096);
  set.addString("OstrelAppCatchup");
  std::vector<std::pair<const std::string*, linkaddon::CatchupPart*>> lists;
  for (auto& [mark, p] : parts) {
    if (!p.entry) continue;
    set.addString(mark);
    for (const luasv::Table::Entry& x : *p.entry) {
      set.add(x.key);
      if (x.key.AsString() != "records") set.add(x.value);  // the rows are the records
    }
    lists.emplace_back(&mark, &p);
    fit.kept[mark] = p.records.size();
  }
  fit.constants = set.size();
  if (fit.constants > limit) {
    fit.fits = false;
    return fit;
  }

  // One record of every account at a time, as long as the file stays within the limit; the rows'
  // keys come in with the first row.
  std::vector<size_t> kept(lists.size(), 0);
  bool full = false, keys = false;
  for (size_t r = 0; !full; ++r) {
    bool any = false;
    for (size_t i = 0; i < lists.size() && !full; ++i) {
      const std::vector<const record::Record*>& records = lists[i].second->records;
      if (r >= records.size()) continue;
      any = true;
      size_t before = set.size();
      set.addNumber(static_cast<double>(r + 1));
      if (!keys)
        for (std::string_view k : linkaddon::kRowKeys) set.addString(k);
      linkaddon::rowValues(
          *records[r], [&](std::string_view s) { set.addString(s); },
          [&](double d) { set.addNumber(d); });
      if (set.size() > limit) {
        fit.constants = before;  // this row left out, and every one after it
        full = true;
      } else {
        keys = true;
        kept[i] = r + 1;
      }
    }
    if (!any) break;
  }
  if (!full) fit.constants = set.size();
  for (size_t i = 0; i < lists.size(); ++i) {
    fit.kept[*lists[i].first] = kept[i];
    lists[i].second->records.resize(kept[i]);
  }
  return fit;
}

}  // namespace detail

}  // namespace ostrel::desktop
