// Values, tables and the key order.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "internal/luasv/access_internal.h"
#include "internal/luasv/arena_internal.h"
#include "internal/luasv/luasv.h"
#include "internal/luasv/strblock_internal.h"

namespace ostrel::luasv {

namespace {

// Stores Lua values as tagged 16-byte cells and tables as arrays of entries sorted by key. Long
// strings and tables are shared by reference count: copying a value raises a count, and dropping
// the last reference to a table takes it apart through Access::Destroy. Set keeps the entries
// ordered and free of duplicate keys, which lookups and deepEqual rely on. A lookup that finds
// nothing returns a reference to this one nil.
const Value kNilValue;

// compareWithString tests for the string rank as a literal 1, so the numbers here and there must
// change together.
int keyRank(const Value& v) {
  switch (v.type()) {
    case Value::Type::Number:
      return 0;
    case Value::Type::String:
      return 1;
    case Value::Type::Boolean:
      return 2;
    default:
      return 3;
  }
}

bool deepEqual(const Value& a, const Value& b, int depth);

}  // namespace

// ---- TablePtr

TablePtr::TablePtr(const TablePtr& o) : p_(o.p_) {
  // Relaxed is enough for taking a reference: the source already holds one, so the count can't
  // reach zero meanwhile. The ordering matters when references are dropped.
  if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
}

// The new reference is taken before tmp drops the old one, so assigning a pointer to itself, or
// one kept alive by the old table, doesn't free the table too early.
TablePtr& TablePtr::operator=(const TablePtr& o) {
  TablePtr tmp(o);
  std::swap(p_, tmp.p_);
  return *this;
}

TablePtr& TablePtr::operator=(TablePtr&& o) noexcept {
  if (this != &o) {
    TablePtr tmp(std::move(o));
    std::swap(p_, tmp.p_);
  }
  return *this;
}

TablePtr::~TablePtr() {
  if (p_ && detail::DropRef(p_->refs_)) Table::destroy(p_);
}

TablePtr NewTable() { return TablePtr(new Table()); }

// ---- Value

Value::Value(TablePtr t) : Value() {
  if (!t) return;
  // The reference moves from t into the value: t is left null, so its destructor drops nothing and
  // the count stays as it was.
  Table* p = std::exchange(t.p_, nullptr);
  std::memcpy(b_, &p, sizeof p);
  b_[kTag] = kTable;
}

// Writes just the bytes it uses, so b_ must be zeroed beforehand: getString compares short keys as
// whole 16-byte cells, and leftover padding would make equal strings differ.
void Value::setString(std::string_view s) {
  if (s.size() <= kInlineMax) {
    if (!s.empty()) std::memcpy(b_, s.data(), s.size());
    b_[kLen] = static_cast<unsigned char>(s.size());
    b_[kTag] = kShortString;
    return;
  }
  void* mem = std::malloc(sizeof(detail::StrBlock) + s.size());
  if (!mem) throw std::bad_alloc();
  auto* blk = new (mem) detail::StrBlock{};
  blk->refs.store(1, std::memory_order_relaxed);
  std::memcpy(blk->data(), s.data(), s.size());
  std::memcpy(b_, &blk, sizeof blk);
  uint64_t n = s.size();
  // Six bytes of the length go after the pointer, leaving kLen and kTag alone. On a little-endian
  // machine these are the low 48 bits: a length of 100 puts 100 in b_[8] and zeros in the next
  // five.
  std::memcpy(b_ + 8, &n, 6);
  b_[kTag] = kLongString;
}

const char* Value::longData() const { return static_cast<detail::StrBlock*>(ptr())->data(); }

// Overwrites b_ without releasing it, so the target must not hold a reference of its own.
void Value::copyFrom(const Value& o) {
  std::memcpy(b_, o.b_, sizeof b_);
  if (b_[kTag] == kLongString) {
    if (b_[kLen] == kInBlock)
      detail::Retain(ptr());
    else
      static_cast<detail::StrBlock*>(ptr())->refs.fetch_add(1, std::memory_order_relaxed);
  } else if (b_[kTag] == kTable)
    static_cast<Table*>(ptr())->refs_.fetch_add(1, std::memory_order_relaxed);
}

void Value::releaseSlow() {
  if (b_[kTag] == kLongString) {
    auto* blk = static_cast<detail::StrBlock*>(ptr());
    // For a long string the kLen byte is a mark, not a length: kInBlock means the reference was
    // counted in the arena block, so the string's own count must not be touched.
    if (b_[kLen] == kInBlock) {
      detail::Release(blk);
    } else if (detail::DropRef(blk->refs)) {
      std::destroy_at(blk);
      std::free(blk);
    }
  } else if (b_[kTag] == kTable) {
    auto* t = static_cast<Table*>(ptr());
    if (detail::DropRef(t->refs_)) Table::destroy(t);
  }
  std::memset(b_, 0, sizeof b_);
}

TablePtr Value::AsTable() const {
  if (!IsTable()) return {};
  auto* t = static_cast<Table*>(ptr());
  // The TablePtr built below takes over a reference without adding one, so it is counted here
  // first.
  t->refs_.fetch_add(1, std::memory_order_relaxed);
  return TablePtr(t);
}

std::string_view Value::TypeName() const {
  switch (type()) {
    case Type::Nil:
      return "<nil>";
    case Type::Boolean:
      return "bool";
    case Type::Number:
      return "float64";
    case Type::String:
      return "string";
    case Type::Table:
      return "*luasv.Table";
  }
  return "<nil>";
}

namespace {

bool deepEqual(const Value& a, const Value& b, int depth) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::Nil:
      return true;
    case Value::Type::Boolean:
      return a.AsBool() == b.AsBool();
    case Value::Type::Number:
      return a.AsNumber() == b.AsNumber();
    case Value::Type::String:
      return a.AsString() == b.AsString();
    case Value::Type::Table: {
      const Table* x = a.TableOrNull();
      const Table* y = b.TableOrNull();
      // The same table equals itself without a walk, even if it holds a NaN, which differs from
      // itself when compared as a number.
      if (x == y) return true;
      // The depth limit bounds the recursion, also for tables that contain themselves: separate
      // tables nested past kMaxDepth count as unequal.
      if (depth > kMaxDepth || x->Len() != y->Len()) return false;
      auto ex = x->Entries();
      auto ey = y->Entries();
      // Both lists are sorted, without duplicates and equally long, so equal tables must match
      // index by index and no lookup is needed.
      for (size_t i = 0; i < ex.size(); ++i) {
        if (detail::Access::Compare(ex[i].key, ey[i].key) != 0) return false;
        if (!deepEqual(ex[i].value, ey[i].value, depth + 1)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool operator==(const Value& a, const Value& b) { return deepEqual(a, b, 0); }

// ---- key order

int CompareKeys(const Value& a, const Value& b) { return detail::Access::Compare(a, b); }

// ---- Table

namespace {

// Three-way comparison of a stored key with a string key.
int compareWithString(const Value& k, std::string_view s) {
  int r = keyRank(k);
  if (r != 1) return r < 1 ? -1 : 1;
  int c = k.AsString().compare(s);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool validKey(const Value& k) {
  switch (k.type()) {
    case Value::Type::Number:
      return !std::isnan(k.AsNumber());
    case Value::Type::String:
    case Value::Type::Boolean:
      return true;
    default:
      return false;
  }
}

}  // namespace

// After Access::Destroy, size_ is 0 and data_ is null, so nothing is released twice. Inline
// entries share the table's own memory and need no release of their own.
Table::~Table() {
  for (size_t i = 0; i < size_; ++i) data_[i].~Entry();
  if (!data_ || (flags_ & kEntriesInline)) return;
  if (flags_ & kEntriesInArena)
    detail::Release(data_);
  else
    std::free(data_);
}

void Table::destroy(Table* t) {
  // The one batch is handed down through all nested tables, gathering their references to arena
  // blocks.
  detail::ReleaseBatch batch;
  detail::Access::Destroy(t, batch);
}

void detail::Access::Destroy(Table* t, ReleaseBatch& batch) {
  // A large table's subtables lie in the order they were read, not in key order: ask for the
  // memory of the ones a few entries ahead while this one is taken apart.
  constexpr size_t kAhead = 4;
  for (size_t i = 0; i < t->size_; ++i) {
    // With six entries, entries 0 and 1 look ahead to 4 and 5, and the rest have nothing left to
    // ask for.
    if (i + kAhead < t->size_) {
      const Value& next = t->data_[i + kAhead].value;
      if (next.b_[Value::kTag] == Value::kTable) {
        // A record's header and entries (a few hundred bytes), and what lies just before them:
        // the parser places a table's subtables and strings before the table itself. A
        // prefetch never faults, wherever it points.
        const char* p = static_cast<const char*>(next.ptr());
        for (int line = -3; line < 6; ++line) __builtin_prefetch(p + 64 * line);
      }
    }
    Drop(t->data_[i].key, batch);
    Drop(t->data_[i].value, batch);
  }
  // The entries have been dropped by hand, so ~Table must not walk them again.
  t->size_ = 0;
  if (t->data_ && !(t->flags_ & Table::kEntriesInline)) {
    if (t->flags_ & Table::kEntriesInArena)
      batch.Add(t->data_);
    else
      std::free(t->data_);
  }
  t->data_ = nullptr;
  if (t->flags_ & Table::kInArena) {
    // An arena table's memory belongs to its block, so the destructor is called directly and the
    // block's reference is handed to the batch instead of using delete.
    t->~Table();
    batch.Add(t);
  } else {
    delete t;
  }
}

void detail::Access::Drop(Value& v, ReleaseBatch& batch) {
  if (v.b_[Value::kTag] == Value::kLongString) {
    auto* blk = static_cast<StrBlock*>(v.ptr());
    if (v.b_[Value::kLen] == Value::kInBlock) {
      batch.Add(blk);
    } else if (DropRef(blk->refs)) {
      std::destroy_at(blk);
      std::free(blk);
    }
  } else if (v.b_[Value::kTag] == Value::kTable) {
    auto* t = static_cast<Table*>(v.ptr());
    if (DropRef(t->refs_)) Destroy(t, batch);
  }
  v.b_[Value::kTag] = Value::kNil;
}

// The result refers into the entry array or to kNilValue. A later Set on this table may move,
// replace or erase that entry, so copy the value if it must outlive a change.
const Value& Table::getString(std::string_view key) const {
  if (key.size() <= Value::kInlineMax) {
    // The usual key (a field name): compared as an inline value, a few word compares a probe.
    const Value probe(key);
    if (size_ <= 16) {
      // A small table (a record): the one entry whose key has the probe's 16 bytes, if any.
      uint64_t p[2], k[2];
      std::memcpy(p, &probe, sizeof p);
      // Length and tag are part of the 16 bytes, so the string "1" can't match the number 1. This
      // relies on short string keys being stored inline with zero padding.
      for (const Entry& e : *this) {
        std::memcpy(k, &e.key, sizeof k);
        if (((k[0] ^ p[0]) | (k[1] ^ p[1])) == 0) return e.value;
      }
      return kNilValue;
    }
    const Entry* it = lowerBound(probe);
    if (it != end() && detail::Access::Compare(it->key, probe) == 0) return it->value;
    return kNilValue;
  }
  // Searches with the view itself, so a long key needs no allocation for a probe value.
  const Entry* it = std::lower_bound(begin(), end(), key, [](const Entry& e, std::string_view s) {
    return compareWithString(e.key, s) < 0;
  });
  if (it != end() && compareWithString(it->key, key) == 0) return it->value;
  return kNilValue;
}

const Table::Entry* Table::lowerBound(const Value& key) const {
  return std::lower_bound(begin(), end(), key, [](const Entry& e, const Value& k) {
    return detail::Access::Compare(e.key, k) < 0;
  });
}

const Value& Table::getValue(const Value& key) const {
  if (key.IsString()) return getString(key.AsString());
  if (!validKey(key)) return kNilValue;
  const Entry* it = lowerBound(key);
  if (it != end() && detail::Access::Compare(it->key, key) == 0) return it->value;
  return kNilValue;
}

// The caller passes the sorted position of an absent key. Key and value come by value, so they
// stay intact while the entries move.
void Table::insertAt(size_t at, Value key, Value value) {
  if (size_ == cap_ || (flags_ & (kEntriesInArena | kEntriesInline))) {
    // Move onto a larger heap buffer (entry lists read by Parse are sized exactly).
    size_t cap = std::max<size_t>(4, size_ * 2);
    auto* nd = static_cast<Entry*>(std::malloc(cap * sizeof(Entry)));
    if (!nd) throw std::bad_alloc();
    for (size_t i = 0; i < size_; ++i) {
      // Leaves a gap for the new entry: with three entries and at = 1, they go to slots 0, 2 and
      // 3.
      new (nd + (i < at ? i : i + 1)) Entry(std::move(data_[i]));
      data_[i].~Entry();
    }
    new (nd + at) Entry{std::move(key), std::move(value)};
    if (data_ && !(flags_ & kEntriesInline)) {
      if (flags_ & kEntriesInArena)
        detail::Release(data_);
      else
        std::free(data_);
    }
    data_ = nd;
    cap_ = cap;
    flags_ &= static_cast<uint8_t>(~(kEntriesInArena | kEntriesInline));
    ++size_;
    return;
  }
  if (at == size_) {
    new (data_ + size_) Entry{std::move(key), std::move(value)};
  } else {
    // The slot past the end is raw memory and needs construction; the others are assigned, from
    // the back so none is overwritten before it moves. With four entries and at = 1, 3 goes to 4,
    // 2 to 3, then 1 to 2.
    new (data_ + size_) Entry(std::move(data_[size_ - 1]));
    for (size_t i = size_ - 1; i > at; --i) data_[i] = std::move(data_[i - 1]);
    data_[at] = Entry{std::move(key), std::move(value)};
  }
  ++size_;
}

void Table::eraseAt(size_t at) {
  for (size_t i = at; i + 1 < size_; ++i) data_[i] = std::move(data_[i + 1]);
  data_[size_ - 1].~Entry();
  --size_;
}

// The result says whether the key is valid, not whether the table changed: storing nil under an
// absent key returns true and adds nothing.
bool Table::Set(Value key, Value value) {
  if (!validKey(key)) return false;
  // Keys arriving in ascending order are appended after one comparison, without a search.
  if (size_ == 0 || detail::Access::Compare(data_[size_ - 1].key, key) < 0) {
    if (!value.IsNil()) insertAt(size_, std::move(key), std::move(value));
    return true;
  }
  size_t at = static_cast<size_t>(lowerBound(key) - data_);
  // Only the value is replaced: setting 0 where -0.0 is stored keeps the -0.0 key.
  if (at < size_ && detail::Access::Compare(data_[at].key, key) == 0) {
    if (value.IsNil())
      eraseAt(at);
    else
      data_[at].value = std::move(value);
    return true;
  }
  if (!value.IsNil()) insertAt(at, std::move(key), std::move(value));
  return true;
}

std::vector<Value> Table::Keys() const {
  std::vector<Value> keys;
  keys.reserve(size_);
  for (const Entry& e : *this) keys.push_back(e.key);
  return keys;
}

}  // namespace ostrel::luasv
