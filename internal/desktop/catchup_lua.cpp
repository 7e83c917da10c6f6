// Writing Catchup.lua: every account's Catchup (catchup.cpp) as one entry of the link addon's
// file, within what the game's Lua loads.
//
// Catchup.lua is one Lua chunk, and Lua 5.1 compiles at most 262,143 distinct constants into
// one function: every distinct string and number the file holds, as a key or a value, is one
// (the compiler keeps each once). A file with more does not load at all ("constant table
// overflow") and the game gets nothing. So writeCatchups bounds what one file carries, in two
// steps:
//   - records: at most kCatchupRecords (40,000) over all accounts, shared fairly (fairShares).
//     A record row brings about four constants of its own (its list index or sequence number,
//     its ID, its hash and its time; its kind, origin and data keys repeat from row to row, its
//     prev is the hash of the row before): 40,000 records are about 160,000 constants, which
//     leaves some 90,000 below kCatchupConstants for data values that differ from record to
//     record and for the other sections (notices, requests, feeds, duel reports...). At that
//     rate the limit itself lies near 65,000 records, so the budget keeps a wide margin.
//   - constants: the rows are then counted exactly (fitParts counts every distinct string and
//     number of the file as it will be written, the rows' values straight from the records;
//     fitConstants is the same count over the entry tables with their rows), and records are cut
//     further, fairly, where they carry more distinct values than that. kCatchupConstants
//     (250,000) stays below the limit although the count is exact, so even an error in it would
//     have room.
// The entries are built without their rows, and the rows are written straight from the records
// (linkaddon::WriteCatchupParts): 40,000 rows as tables cost more than their text.
// Records left out are not lost: the catch-up asks for what lies above the chain heads of the
// account's saved file, so they come again once the game has taken the first ones in. And a
// catch-up stops asking for more pages once its account has what its share of the file can
// hold, so a pass doesn't fetch records only to leave them out.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "internal/base/file.h"
#include "internal/desktop/catchup_internal.h"
#include "internal/desktop/desktop_internal.h"
#include "internal/linkaddon/linkaddon.h"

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

std::vector<size_t> fairShares(const std::vector<size_t>& counts, size_t budget) {
  std::vector<size_t> order(counts.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return counts[x] < counts[y]; });
  std::vector<size_t> out(counts.size());
  size_t left = budget;
  for (size_t i = 0; i < order.size(); ++i) {
    size_t give = std::min(counts[order[i]], left / (order.size() - i));
    out[order[i]] = give;
    left -= give;
  }
  return out;
}

CatchupFit fitConstants(std::map<std::string, luasv::TablePtr>& entries, size_t limit) {
  CatchupFit fit;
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

CatchupFit fitParts(std::map<std::string, linkaddon::CatchupPart>& parts, size_t limit) {
  CatchupFit fit;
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

void App::Impl::writeCatchups(const std::vector<AccountPtr>& accounts) {
  if (cfg.GameDir.empty()) return;
  std::map<std::string, const linkaddon::Catchup*> byMark;
  for (const AccountPtr& acc : accounts) {
    const Account::Impl& a = acc->impl();
    if (a.catchup.result && linkaddon::ValidMark(a.mark))
      byMark.insert_or_assign(a.mark, &*a.catchup.result);
  }

  // Each account's fair share of the file's records: the first ones of its list.
  std::vector<size_t> counts;
  for (const auto& [mark, c] : byMark) counts.push_back(c->Records.size());
  std::vector<size_t> shares = detail::fairShares(counts, catchupMem.records);
  // Each entry without its rows, and the records of its rows (the records stay the catch-ups').
  std::map<std::string, linkaddon::CatchupPart> parts;
  size_t i = 0, had = 0;
  for (const auto& [mark, c] : byMark) {
    size_t share = shares[i++];
    had += c->Records.size();
    linkaddon::CatchupPart& p = parts[mark];
    p.entry = linkaddon::entryWithoutRecords(*c);
    p.records.reserve(share);
    for (size_t k = 0; k < share; ++k)
      if (c->Records[k]) p.records.push_back(c->Records[k].get());
  }

  // And no more distinct values than the game's Lua loads in one file.
  detail::CatchupFit fit = detail::fitParts(parts, detail::kCatchupConstants);
  if (!fit.fits) {
    log->Warn("Catchup.lua not written: it would hold more distinct values than the game loads",
              {{"constants", fit.constants}, {"limit", detail::kCatchupConstants}});
    return;
  }
  size_t written = 0;
  for (const auto& [mark, n] : fit.kept) written += n;
  // Records stay left out until the game takes the first ones in, so every rewrite until then
  // would say the same: said once for each change of the counts.
  const std::array<size_t, 3> leftOut =
      written < had ? std::array<size_t, 3>{had, written, byMark.size()} : std::array<size_t, 3>{};
  if (catchupMem.noteLeftOut(leftOut) && written < had)
    log->Warn("catch-up records left out of Catchup.lua until the game has taken in the first ones",
              {{"records", had}, {"written", written}, {"accounts", byMark.size()}});
  linkaddon::WriteResult w = linkaddon::WriteCatchupParts(cfg.GameDir, parts);
  if (w.Err() && !leftAlone(linkaddon::Folder(cfg.GameDir), *w.Err()))
    log->Warn("writing the catch-up", {{"err", *w.Err()}});
}

}  // namespace ostrel::desktop
