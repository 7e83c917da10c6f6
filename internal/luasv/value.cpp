// Values, tables and the key order.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "internal/luasv/luasv.h"

namespace ostrel::luasv {

namespace {

// A long string: a reference count followed by the bytes (the length lives in the Value).
struct StrBlock {
  std::atomic<uint32_t> refs;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

const Value kNilValue;

int keyRank(const Value& v) {
  switch (v.type()) {
    case Value::Type::Number: return 0;
    case Value::Type::String: return 1;
    case Value::Type::Boolean: return 2;
    default: return 3;
  }
}

bool deepEqual(const Value& a, const Value& b, int depth);

}  // namespace

// ---- TablePtr

TablePtr::TablePtr(const TablePtr& o) : p_(o.p_) {
  if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
}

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
  if (p_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
}

TablePtr NewTable() { return TablePtr(new Table()); }

// ---- Value

Value::Value(TablePtr t) : Value() {
  if (!t) return;
  Table* p = std::exchange(t.p_, nullptr);
  std::memcpy(b_, &p, sizeof p);
  b_[kTag] = kTable;
}

void Value::setString(std::string_view s) {
  if (s.size() <= kInlineMax) {
    if (!s.empty()) std::memcpy(b_, s.data(), s.size());
    b_[kLen] = static_cast<unsigned char>(s.size());
    b_[kTag] = kShortString;
    return;
  }
  void* mem = std::malloc(sizeof(StrBlock) + s.size());
  if (!mem) throw std::bad_alloc();
  auto* blk = new (mem) StrBlock{};
  blk->refs.store(1, std::memory_order_relaxed);
  std::memcpy(blk->data(), s.data(), s.size());
  std::memcpy(b_, &blk, sizeof blk);
  uint64_t n = s.size();
  std::memcpy(b_ + 8, &n, 6);
  b_[kTag] = kLongString;
}

const char* Value::longData() const { return static_cast<StrBlock*>(ptr())->data(); }

void Value::copyFrom(const Value& o) {
  std::memcpy(b_, o.b_, sizeof b_);
  if (b_[kTag] == kLongString)
    static_cast<StrBlock*>(ptr())->refs.fetch_add(1, std::memory_order_relaxed);
  else if (b_[kTag] == kTable)
    static_cast<Table*>(ptr())->refs_.fetch_add(1, std::memory_order_relaxed);
}

void Value::releaseSlow() {
  if (b_[kTag] == kLongString) {
    auto* blk = static_cast<StrBlock*>(ptr());
    if (blk->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      blk->~StrBlock();
      std::free(blk);
    }
  } else if (b_[kTag] == kTable) {
    auto* t = static_cast<Table*>(ptr());
    if (t->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
  }
  std::memset(b_, 0, sizeof b_);
}

TablePtr Value::AsTable() const {
  if (!IsTable()) return {};
  auto* t = static_cast<Table*>(ptr());
  t->refs_.fetch_add(1, std::memory_order_relaxed);
  return TablePtr(t);
}

std::string_view Value::TypeName() const {
  switch (type()) {
    case Type::Nil: return "<nil>";
    case Type::Boolean: return "bool";
    case Type::Number: return "float64";
    case Type::String: return "string";
    case Type::Table: return "*luasv.Table";
  }
  return "<nil>";
}

namespace {

bool deepEqual(const Value& a, const Value& b, int depth) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::Nil: return true;
    case Value::Type::Boolean: return a.AsBool() == b.AsBool();
    case Value::Type::Number: return a.AsNumber() == b.AsNumber();
    case Value::Type::String: return a.AsString() == b.AsString();
    case Value::Type::Table: {
      const Table* x = a.TableOrNull();
      const Table* y = b.TableOrNull();
      if (x == y) return true;
      if (depth > kMaxDepth || x->Len() != y->Len()) return false;
      auto ex = x->Entries();
      auto ey = y->Entries();
      for (size_t i = 0; i < ex.size(); ++i) {
        if (CompareKeys(ex[i].key, ey[i].key) != 0) return false;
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

int CompareKeys(const Value& a, const Value& b) {
  int ra = keyRank(a), rb = keyRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: {
      double x = a.AsNumber(), y = b.AsNumber();
      bool nx = std::isnan(x), ny = std::isnan(y);
      if (nx || ny) return nx == ny ? 0 : (nx ? -1 : 1);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 1: {
      int c = a.AsString().compare(b.AsString());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 2: return static_cast<int>(a.AsBool()) - static_cast<int>(b.AsBool());
    default: return 0;
  }
}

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
    case Value::Type::Number: return !std::isnan(k.AsNumber());
    case Value::Type::String:
    case Value::Type::Boolean: return true;
    default: return false;
  }
}

}  // namespace

const Value& Table::getString(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, [](const Entry& e, std::string_view s) {
    return compareWithString(e.key, s) < 0;
  });
  if (it != entries_.end() && compareWithString(it->key, key) == 0) return it->value;
  return kNilValue;
}

const Value& Table::getValue(const Value& key) const {
  if (key.IsString()) return getString(key.AsString());
  if (!validKey(key)) return kNilValue;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, const Value& k) { return CompareKeys(e.key, k) < 0; });
  if (it != entries_.end() && CompareKeys(it->key, key) == 0) return it->value;
  return kNilValue;
}

bool Table::Set(Value key, Value value) {
  if (!validKey(key)) return false;
  if (entries_.empty() || CompareKeys(entries_.back().key, key) < 0) {
    if (!value.IsNil()) entries_.push_back(Entry{std::move(key), std::move(value)});
    return true;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, const Value& k) { return CompareKeys(e.key, k) < 0; });
  if (it != entries_.end() && CompareKeys(it->key, key) == 0) {
    if (value.IsNil())
      entries_.erase(it);
    else
      it->value = std::move(value);
    return true;
  }
  if (!value.IsNil()) entries_.insert(it, Entry{std::move(key), std::move(value)});
  return true;
}

std::vector<Value> Table::Keys() const {
  std::vector<Value> keys;
  keys.reserve(entries_.size());
  for (const Entry& e : entries_) keys.push_back(e.key);
  return keys;
}

}  // namespace ostrel::luasv
