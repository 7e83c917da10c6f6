// Access to the private layout of Value and Table for the package's own reader and key order.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "internal/luasv/arena.h"
#include "internal/luasv/luasv.h"
#include "internal/luasv/strblock.h"

namespace ostrel::luasv {

// Builds the parser's values in its arena.
struct Access {
  // With a null arena, strings and tables go on the heap as NewTable's do.
  static Value String(detail::Arena* arena, std::string_view s) {
    if (s.size() <= Value::kInlineMax || !arena) return Value(s);
    auto* blk = new (arena->Alloc(sizeof(StrBlock) + s.size())) StrBlock{};
    blk->refs.store(1 | StrBlock::kInArena, std::memory_order_relaxed);
    std::memcpy(blk->data(), s.data(), s.size());
    Value v;
    std::memcpy(v.b_, &blk, sizeof blk);
    uint64_t n = s.size();
    std::memcpy(v.b_ + 8, &n, 6);
    v.b_[Value::kTag] = Value::kLongString;
    return v;
  }

  // A new table from entries [first, last), moved out. The entries are in text order and may
  // repeat keys or hold nil values: a later entry replaces an earlier one with the same key and
  // a nil value removes the key.
  static Value Build(detail::Arena* arena, Table::Entry* first, Table::Entry* last, bool anyNil) {
    size_t n = static_cast<size_t>(last - first);
    bool ascending = !anyNil;
    for (size_t i = 1; ascending && i < n; ++i) ascending = Compare(first[i - 1].key, first[i].key) < 0;
    auto keep = [&](size_t i) {
      return (i + 1 == n || Compare(first[i].key, first[i + 1].key) != 0) && !first[i].value.IsNil();
    };
    size_t kept = n;
    if (!ascending) {
      sortEntries(first, n);
      kept = 0;
      for (size_t i = 0; i < n; ++i) kept += keep(i);
    }
    Table* t;
    if (arena) {
      t = new (arena->Alloc(sizeof(Table))) Table();
      t->flags_ = Table::kInArena;
    } else {
      t = new Table();
    }
    if (kept > 0) {
      if (arena) {
        t->data_ = static_cast<Table::Entry*>(arena->Alloc(kept * sizeof(Table::Entry)));
        t->flags_ |= Table::kEntriesInArena;
      } else {
        t->data_ = static_cast<Table::Entry*>(std::malloc(kept * sizeof(Table::Entry)));
        if (!t->data_) {
          delete t;
          throw std::bad_alloc();
        }
      }
      for (size_t i = 0; i < n; ++i)
        if (ascending || keep(i)) new (t->data_ + t->size_++) Table::Entry(std::move(first[i]));
      t->cap_ = kept;
    }
    Value v;
    std::memcpy(v.b_, &t, sizeof t);
    v.b_[Value::kTag] = Value::kTable;
    return v;
  }

  // The key order (CompareKeys), inlined for the reader's sorting.
  static int Compare(const Value& a, const Value& b) {
    static constexpr unsigned char kRank[6] = {3, 2, 0, 1, 1, 3};  // by tag
    unsigned ta = a.b_[Value::kTag], tb = b.b_[Value::kTag];
    if (ta == Value::kShortString && tb == Value::kShortString) return compareShort(a, b);
    unsigned ra = ta < 6 ? kRank[ta] : 3, rb = tb < 6 ? kRank[tb] : 3;
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
      case 0: {
        double x, y;
        std::memcpy(&x, a.b_, sizeof x);
        std::memcpy(&y, b.b_, sizeof y);
        if (x < y) return -1;
        if (x > y) return 1;
        if (x == y) return 0;
        bool nx = std::isnan(x), ny = std::isnan(y);
        return nx == ny ? 0 : (nx ? -1 : 1);
      }
      case 1: return compareBytes(a.AsString(), b.AsString());
      case 2: return static_cast<int>(a.b_[0] != 0) - static_cast<int>(b.b_[0] != 0);
      default: return 0;
    }
  }

 private:
  static bool less(const Table::Entry& a, const Table::Entry& b) { return Compare(a.key, b.key) < 0; }

  // Stable sort by key: insertion sort of short runs, then merges through a buffer. Entries are
  // moved byte for byte in the merges (a Value's bytes are all of its state).
  static void sortEntries(Table::Entry* a, size_t n) {
    constexpr size_t kRun = 16;
    for (size_t lo = 0; lo < n; lo += kRun) {
      size_t m = std::min(kRun, n - lo);
      Table::Entry* r = a + lo;
      for (size_t i = 1; i < m; ++i) {
        if (!less(r[i], r[i - 1])) continue;
        Table::Entry e = std::move(r[i]);
        size_t j = i;
        for (; j > 0 && less(e, r[j - 1]); --j) r[j] = std::move(r[j - 1]);
        r[j] = std::move(e);
      }
    }
    if (n <= kRun) return;
    auto* buf = static_cast<Table::Entry*>(std::malloc(n * sizeof(Table::Entry)));
    if (!buf) throw std::bad_alloc();
    Table::Entry* src = a;
    Table::Entry* dst = buf;
    for (size_t width = kRun; width < n; width *= 2) {
      for (size_t lo = 0; lo < n; lo += 2 * width) {
        size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
        size_t i = lo, j = mid, k = lo;
        while (i < mid && j < hi) {
          size_t from = less(src[j], src[i]) ? j++ : i++;
          std::memcpy(static_cast<void*>(dst + k++), src + from, sizeof(Table::Entry));
        }
        if (i < mid) std::memcpy(static_cast<void*>(dst + k), src + i, (mid - i) * sizeof(Table::Entry));
        k += mid - i;
        if (j < hi) std::memcpy(static_cast<void*>(dst + k), src + j, (hi - j) * sizeof(Table::Entry));
      }
      std::swap(src, dst);
    }
    if (src != a) std::memcpy(static_cast<void*>(a), src, n * sizeof(Table::Entry));
    std::free(buf);
  }

  static uint64_t load64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return std::byteswap(v);  // big-endian, so integer order is byte order
  }
  static int cmp64(uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); }

  // Two inline strings: their 14 content bytes are zero-padded, and a zero pad compares like a
  // prefix ending, so the padded bytes and then the lengths give byte order.
  static int compareShort(const Value& a, const Value& b) {
    if (int c = cmp64(load64(a.b_), load64(b.b_))) return c;
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.b_ + 8, 6);
    std::memcpy(&y, b.b_ + 8, 6);
    if (int c = cmp64(std::byteswap(x), std::byteswap(y))) return c;
    return cmp64(a.b_[Value::kLen], b.b_[Value::kLen]);
  }

  static int compareBytes(std::string_view x, std::string_view y) {
    size_t n = std::min(x.size(), y.size());
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
      if (int c = cmp64(load64(x.data() + i), load64(y.data() + i))) return c;
    if (int c = n > i ? std::memcmp(x.data() + i, y.data() + i, n - i) : 0) return c < 0 ? -1 : 1;
    return cmp64(x.size(), y.size());
  }
};

}  // namespace ostrel::luasv
