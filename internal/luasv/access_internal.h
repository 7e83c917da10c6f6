// Inside the luasv package: access to the private layout of Value and Table for the package's
// own reader and key order.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/luasv/arena_internal.h"
#include "internal/luasv/luasv.h"
#include "internal/luasv/strblock_internal.h"

namespace ostrel::luasv::detail {

// Builds the parser's values in its arena.
struct Access {
  static constexpr size_t kInlineMax = Value::kInlineMax;

  // With a null arena, strings and tables go on the heap as NewTable's do.
  static Value String(Arena* arena, std::string_view s) {
    if (s.size() <= Value::kInlineMax || !arena) return Value(s);
    auto* blk = new (arena->Alloc(sizeof(StrBlock) + s.size())) StrBlock{};
    if (s.size() >= 16 && s.size() <= 32) {
      // Most long strings of a saved file (names, record IDs): two overlapping 16-byte copies
      // rather than a call.
      char a[16], b[16];
      std::memcpy(a, s.data(), 16);
      std::memcpy(b, s.data() + s.size() - 16, 16);
      std::memcpy(blk->data(), a, 16);
      std::memcpy(blk->data() + s.size() - 16, b, 16);
    } else {
      std::memcpy(blk->data(), s.data(), s.size());
    }
    Value v;
    std::memcpy(v.b_, &blk, sizeof blk);
    uint64_t n = s.size();
    std::memcpy(v.b_ + 8, &n, 6);
    v.b_[Value::kLen] = Value::kInBlock;
    v.b_[Value::kTag] = Value::kLongString;
    return v;
  }

#ifdef __SSE2__
  // Stores in out (nil, or a value read before) a string of at most kInlineMax bytes, the first
  // size bytes of v. The value is made in a register and stored whole: narrow stores followed by
  // a wide load of the same bytes would stall the processor.
  [[gnu::always_inline]] static void PutShortString(Value& out, __m128i v, size_t size) {
    const __m128i keep =
        _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(size)),
                       _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    v = _mm_and_si128(v, keep);
    v = _mm_insert_epi16(v, static_cast<int>(size) | (Value::kShortString << 8), 7);
    out.release();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.b_), v);
  }
#endif

  // Stores a number in out (nil, or a value read before), made whole in registers as above.
  [[gnu::always_inline]] static void PutNumber(Value& out, double d) {
    uint64_t lo = std::bit_cast<uint64_t>(d), hi = uint64_t{Value::kNumber} << 56;
    out.release();
    std::memcpy(out.b_, &lo, 8);
    std::memcpy(out.b_ + 8, &hi, 8);
  }

  // Where a large table's key summaries go: memory the caller has spare (the rest of its entry
  // stack's block, already faulted in), else a buffer of their own. `stack` is that entry stack
  // and `stackFrom` the offset of the table's first entry in it.
  struct SortSpace {
    char* spare;  // 8-aligned
    size_t spareBytes;
    ScratchBuffer* more;
    ScratchBuffer* stack;
    size_t stackFrom;
  };

  // A new table from entries [first, first + n), of which `nils` have nil values. The entries
  // are in text order and may repeat keys or hold nil values: a later entry replaces an earlier
  // one with the same key and a nil value removes the key. Build takes the entries over: on
  // success they were moved into the table or destroyed, and when memory runs out they are
  // destroyed before the error goes on (the caller forgets them either way).
  static Value Build(Arena* arena, Table::Entry* first, size_t n, size_t nils,
                     SortSpace sortSpace) {
    bool ordered = true;
    for (size_t i = 1; i < n; ++i)
      if (Compare(first[i - 1].key, first[i].key) >= 0) {
        ordered = false;
        break;
      }
    if (!ordered && arena && n >= kHugeTable) return buildHuge(*arena, first, n, sortSpace);
    try {
      return build(arena, first, n, nils, ordered, sortSpace);
    } catch (...) {
      for (size_t i = 0; i < n; ++i) first[i].~Entry();
      throw;
    }
  }

 private:
  // Build for all but the largest unordered tables; when memory runs out the entries are all
  // still there, perhaps reordered.
  static Value build(Arena* arena, Table::Entry* first, size_t n, size_t nils, bool ordered,
                     SortSpace sortSpace) {
    // The entries in key order, equal keys in text order: the entries themselves when they are
    // in order already or few (sorted in place), else through a sorted list of key summaries.
    // Of a run of equal keys the last is kept, unless its value is nil.
    SortKey* keys = nullptr;
    bool keepSmall[kSmallTable];
    uint8_t order[kSmallTable];  // a small table's entries in key order, when not moved
    bool reordered = false;
    size_t kept = n - nils;
    if (!ordered) {
      kept = 0;
      if (n <= kSmallTable) {
        unsigned __int128 k[kSmallTable];
        if (shortKeys(first, n, k)) {
          // All keys inline strings: sorted as numbers, the entries left where they are.
          for (size_t i = 1; i < n; ++i) {
            unsigned __int128 x = k[i];
            size_t j = i;
            for (; j > 0 && x < k[j - 1]; --j) k[j] = k[j - 1];
            k[j] = x;
          }
          for (size_t i = 0; i < n; ++i) {
            order[i] = static_cast<uint8_t>(k[i]);
            keepSmall[i] = (nils == 0 || !first[order[i]].value.IsNil()) &&
                           (i + 1 == n || (k[i] >> 8) != (k[i + 1] >> 8));
            kept += keepSmall[i];
          }
          reordered = true;
        } else {
          insertionSort(first, n);
          for (size_t i = 0; i < n; ++i) {
            keepSmall[i] = !first[i].value.IsNil() &&
                           (i + 1 == n || Compare(first[i].key, first[i + 1].key) != 0);
            kept += keepSmall[i];
          }
        }
      } else {
        keys = sortedKeys(first, n, sortSpace);
        for (size_t i = 0; i < n; ++i) {
          keys[i].keep =
              keys[i].keep && (i + 1 == n || compareSummaries(first, keys[i], keys[i + 1]) != 0);
          kept += keys[i].keep;
        }
      }
    }

    // A table read into blocks holds its entries right after itself, as one object.
    Table* t;
    if (arena) {
      t = new (arena->Alloc(sizeof(Table) + kept * sizeof(Table::Entry))) Table();
      t->flags_ = Table::kInArena | Table::kEntriesInline;
      if (kept > 0) t->data_ = reinterpret_cast<Table::Entry*>(t + 1);
    } else {
      t = new Table();
      if (kept > 0) {
        t->data_ = static_cast<Table::Entry*>(std::malloc(kept * sizeof(Table::Entry)));
        if (!t->data_) {
          delete t;
          throw std::bad_alloc();
        }
      }
    }
    // Entries are moved byte for byte: a Value's bytes are all of its state.
    Table::Entry* to = t->data_;
    if (ordered && nils == 0) {
      if (n > 0) std::memcpy(static_cast<void*>(to), first, n * sizeof(Table::Entry));
    } else {
      for (size_t i = 0; i < n; ++i) {
        Table::Entry& e = keys ? first[keys[i].idx] : first[reordered ? order[i] : i];
        bool keep = keys ? keys[i].keep : ordered ? !e.value.IsNil() : keepSmall[i];
        if (keep)
          std::memcpy(static_cast<void*>(to++), &e, sizeof e);
        else
          e.~Entry();
      }
    }
    t->size_ = t->cap_ = kept;
    return tableValue(t);
  }

  static Value tableValue(Table* t) {
    Value v;
    std::memcpy(v.b_, &t, sizeof t);
    v.b_[Value::kTag] = Value::kTable;
    return v;
  }

  // From this many entries (8 MiB of them) an unordered table takes buildHuge's way.
  static constexpr size_t kHugeTable = (size_t{8} << 20) / sizeof(Table::Entry);

  // A table of very many entries in no order (the records of a large file): the entries move into
  // the table first, in text order, and the entry stack's memory is given back before the key
  // summaries are made, so the entries are not held twice beside the summaries. Sorted and
  // thinned in place as build would; the block holds room for all n entries.
  static Value buildHuge(Arena& arena, Table::Entry* first, size_t n, SortSpace space) {
    Table* t;
    try {
      t = new (arena.Alloc(sizeof(Table) + n * sizeof(Table::Entry))) Table();
    } catch (...) {
      for (size_t i = 0; i < n; ++i) first[i].~Entry();
      throw;
    }
    t->flags_ = Table::kInArena | Table::kEntriesInline;
    t->data_ = reinterpret_cast<Table::Entry*>(t + 1);
    std::memcpy(static_cast<void*>(t->data_), first, n * sizeof(Table::Entry));
    t->size_ = t->cap_ = n;  // from here on the table owns the entries
    Table::Entry* e = t->data_;
    try {
      space.stack->Discard(space.stackFrom);
      space.spare = space.stack->data() + space.stackFrom;
      space.spareBytes = space.stack->room() - space.stackFrom;
      SortKey* keys = sortedKeys(e, n, space);
      size_t kept = 0;
      for (size_t i = 0; i < n; ++i) {
        keys[i].keep =
            keys[i].keep && (i + 1 == n || compareSummaries(e, keys[i], keys[i + 1]) != 0);
        kept += keys[i].keep;
      }
      // Entry i of the key order is entry keys[i].idx of the text: move them along each cycle
      // of that permutation, marking each place done by making it its own source.
      alignas(Table::Entry) unsigned char held[sizeof(Table::Entry)];
      for (size_t i = 0; i < n; ++i) {
        if (keys[i].idx == i) continue;
        std::memcpy(held, static_cast<void*>(e + i), sizeof held);
        size_t j = i;
        for (;;) {
          const size_t from = keys[j].idx;
          keys[j].idx = static_cast<uint32_t>(j);
          if (from == i) {
            std::memcpy(static_cast<void*>(e + j), held, sizeof held);
            break;
          }
          std::memcpy(static_cast<void*>(e + j), static_cast<void*>(e + from), sizeof held);
          j = from;
        }
      }
      // Then the entries not kept go, the others closing up in order.
      size_t to = 0;
      for (size_t i = 0; i < n; ++i) {
        if (!keys[i].keep) {
          e[i].~Entry();
        } else {
          if (to != i)
            std::memcpy(static_cast<void*>(e + to), static_cast<void*>(e + i), sizeof *e);
          ++to;
        }
      }
      t->size_ = t->cap_ = kept;
      if (kept == 0) t->data_ = nullptr;
    } catch (...) {
      Table::destroy(t);
      throw;
    }
    return tableValue(t);
  }

 public:
  // Moves v into out byte for byte (Value's move assignment, always inlined).
  [[gnu::always_inline]] static void Put(Value& out, Value&& v) {
    out.release();
    std::memcpy(out.b_, v.b_, sizeof v.b_);
    v.b_[Value::kTag] = Value::kNil;
  }

  // Places a key and a value read by the parser at `to` (uninitialised memory) and leaves them
  // nil, so that nothing is counted twice.
  static void Place(Table::Entry* to, Value& key, Value& value) {
    std::memcpy(static_cast<void*>(&to->key), key.b_, sizeof key.b_);
    std::memcpy(static_cast<void*>(&to->value), value.b_, sizeof value.b_);
    key.b_[Value::kTag] = Value::kNil;
    value.b_[Value::kTag] = Value::kNil;
  }

  // Destroys a table whose last reference went (Table::destroy), and what only it referred to,
  // giving arena objects back through the batch.
  static void Destroy(Table* t, ReleaseBatch& batch);
  // Drops a value's reference, through the batch for arena objects; leaves the value nil.
  static void Drop(Value& v, ReleaseBatch& batch);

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
      case 1:
        return compareBytes(a.AsString(), b.AsString());
      case 2:
        return static_cast<int>(a.b_[0] != 0) - static_cast<int>(b.b_[0] != 0);
      default:
        return 0;
    }
  }

 private:
  static bool less(const Table::Entry& a, const Table::Entry& b) {
    return Compare(a.key, b.key) < 0;
  }

  static constexpr size_t kSmallTable = 16;
  // Key summaries from this size on are kept in block memory (huge pages where the system
  // offers them) rather than in heap memory faulted in 4 KiB at a time.
  static constexpr size_t kMapSortKeys = size_t{64} << 10;

  // When every key of entries [0, n) is an inline string: their keys as numbers in the same
  // order, bytes 0 to 13 big-endian (zero-padded), then the length, then the entry's place (so
  // that a sort is stable and two keys are equal when the numbers agree above the lowest byte).
  static bool shortKeys(const Table::Entry* e, size_t n, unsigned __int128* k) {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char* b = e[i].key.b_;
      if (b[Value::kTag] != Value::kShortString) return false;
      uint64_t lo = (load64(b + 8) & ~uint64_t{0xFF}) | i;  // load64 puts the tag lowest
      k[i] = (static_cast<unsigned __int128>(load64(b)) << 64) | lo;
    }
    return true;
  }

  // Stable, moving entries byte for byte.
  static void insertionSort(Table::Entry* r, size_t n) {
    for (size_t i = 1; i < n; ++i) {
      if (!less(r[i], r[i - 1])) continue;
      alignas(Table::Entry) unsigned char e[sizeof(Table::Entry)];
      std::memcpy(e, static_cast<void*>(r + i), sizeof e);
      const auto& key = *reinterpret_cast<const Table::Entry*>(e);
      size_t j = i;
      for (; j > 0 && Compare(key.key, r[j - 1].key) < 0; --j)
        std::memcpy(static_cast<void*>(r + j), static_cast<void*>(r + j - 1), sizeof e);
      std::memcpy(static_cast<void*>(r + j), e, sizeof e);
    }
  }

  // A key's summary for sorting large tables without following string pointers: its rank, a
  // number's value or a string's first 24 bytes (big-endian words, zero-padded) and length, and
  // the entry's place in the text.
  struct SortKey {
    uint64_t w[3];
    uint64_t rankLen;  // rank in the top byte, a string's length below
    uint32_t idx;
    bool keep;  // the value is not nil; once sorted, whether Build keeps the entry
  };
  static constexpr size_t kPrefix = 24;

  static SortKey summarize(const Value& k, uint32_t idx) {
    static constexpr unsigned char kRank[6] = {3, 2, 0, 1, 1, 3};
    unsigned tag = k.b_[Value::kTag];
    SortKey s{{0, 0, 0}, uint64_t{tag < 6 ? kRank[tag] : 3u} << 56, idx, false};
    if (tag == Value::kNumber || tag == Value::kBool) {
      std::memcpy(&s.w[0], k.b_, 8);
      if (tag == Value::kBool) s.w[0] = k.b_[0] != 0;
    } else if (tag == Value::kShortString || tag == Value::kLongString) {
      std::string_view str = k.AsString();
      unsigned char buf[kPrefix] = {};
      std::memcpy(buf, str.data(), std::min(str.size(), kPrefix));
      for (int i = 0; i < 3; ++i) s.w[i] = load64(buf + 8 * i);
      s.rankLen |= str.size();
    }
    return s;
  }

  // The key order on summaries; strings that agree on their first 24 bytes and are longer are
  // compared in full.
  static int compareSummaries(const Table::Entry* entries, const SortKey& a, const SortKey& b) {
    unsigned ra = static_cast<unsigned>(a.rankLen >> 56),
             rb = static_cast<unsigned>(b.rankLen >> 56);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
      case 0: {
        double x = std::bit_cast<double>(a.w[0]), y = std::bit_cast<double>(b.w[0]);
        if (x < y) return -1;
        if (x > y) return 1;
        if (x == y) return 0;
        bool nx = std::isnan(x), ny = std::isnan(y);
        return nx == ny ? 0 : (nx ? -1 : 1);
      }
      case 1: {
        for (int i = 0; i < 3; ++i)
          if (int c = cmp64(a.w[i], b.w[i])) return c;
        uint64_t la = a.rankLen & ((uint64_t{1} << 56) - 1),
                 lb = b.rankLen & ((uint64_t{1} << 56) - 1);
        if (la <= kPrefix && lb <= kPrefix) return cmp64(la, lb);
        return compareBytes(entries[a.idx].key.AsString(), entries[b.idx].key.AsString());
      }
      case 2:
        return cmp64(a.w[0], b.w[0]);
      default:
        return 0;
    }
  }

  // The summaries of entries [0, n) sorted by key, equal keys in text order, in space (valid
  // until space is used again). A large list goes straight into block memory.
  static SortKey* sortedKeys(const Table::Entry* entries, size_t n, SortSpace space) {
    if (n > UINT32_MAX) throw std::bad_alloc();
    const size_t bytes = n * sizeof(SortKey);
    char* at = space.spare;
    if (bytes > space.spareBytes) {
      if (bytes >= kMapSortKeys) space.more->Reserve(bytes);
      space.more->Grow(bytes, 0);
      at = space.more->data();
    }
    auto* keys = reinterpret_cast<SortKey*>(at);
    constexpr size_t kAhead = 8;  // long keys lie apart in the blocks: ask for them early
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        const Value& k = entries[i + kAhead].key;
        if (k.b_[Value::kTag] == Value::kLongString) __builtin_prefetch(k.ptr());
      }
      keys[i] = summarize(entries[i].key, static_cast<uint32_t>(i));
      keys[i].keep = !entries[i].value.IsNil();  // until sorted: whether the value is not nil
    }
    std::sort(keys, keys + n, [entries](const SortKey& a, const SortKey& b) {
      int c = compareSummaries(entries, a, b);
      return c != 0 ? c < 0 : a.idx < b.idx;
    });
    return keys;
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

}  // namespace ostrel::luasv::detail
