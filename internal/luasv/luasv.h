// The Lua saved-variables subset: reading and writing the files in which the game stores an
// addon's saved variables (top-level `name = value` assignments whose values are nil, booleans,
// numbers, strings and nested tables). The reader never runs code and refuses everything outside
// that subset with "line N: ..."; what the writer writes, the reader reads back to equal values.
//
//   auto globals = luasv::Parse(bytes);                  // Result<Globals>
//   if (!globals) return Fail(globals.error());           // "line 3: ..."
//   auto it = globals->find("OstrelDB");
//   const luasv::Table* db = it == globals->end() ? nullptr : it->second.TableOrNull();
//   if (const luasv::Table* records = db ? db->Get("records").TableOrNull() : nullptr)
//     for (const auto& [id, row] : *records) ...          // in key order
//
//   luasv::TablePtr t = luasv::NewTable();
//   t->Set("kind", "kill");
//   t->Set(1, true);
//   auto text = luasv::Emit({{"OstrelCatchup", t}});     // Result<std::string>
//
// Values are cheap to copy (16 bytes; long strings and tables are shared by reference count).
// A Table keeps its entries sorted by key (CompareKeys), so walking it is always in key order.
// A large file's values are placed together in 2 MiB blocks, each freed when nothing in it is
// referenced any more: keep what you need from a parsed tree as your own types rather than
// holding on to scattered pieces of it.
// Nothing here keeps state between calls; a Table has no lock and belongs to the task that built
// it (reference counts are atomic, so handing a finished tree to another thread is fine).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace ostrel::luasv {

// How deep tables may nest, in the reader and the writer alike.
inline constexpr int kMaxDepth = 100;

class Table;
namespace detail {
struct Access;
}  // namespace detail

// A counted reference to a Table (like std::shared_ptr<Table>, one pointer wide). Null when
// default-constructed; NewTable() makes a fresh table.
class TablePtr {
 public:
  TablePtr() = default;
  TablePtr(std::nullptr_t) {}
  TablePtr(const TablePtr& o);
  TablePtr(TablePtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  TablePtr& operator=(const TablePtr& o);
  TablePtr& operator=(TablePtr&& o) noexcept;
  ~TablePtr();

  Table* get() const { return p_; }
  Table* operator->() const { return p_; }
  Table& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const TablePtr& a, const TablePtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const TablePtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  friend class Value;
  friend TablePtr NewTable();
  explicit TablePtr(Table* adopt) : p_(adopt) {}  // takes over one reference
  Table* p_ = nullptr;
};

// An empty table.
TablePtr NewTable();

// One Lua value: nil, a boolean, a number (a double; integers are doubles too), a string (any
// bytes) or a table (shared by reference). Default-constructed it is nil; a null TablePtr also
// gives nil. The As* accessors return false, 0, an empty string or a null table for a value of
// another kind, so a reader can test and read in one step where that is clear enough.
class Value {
 public:
  enum class Type : uint8_t { Nil, Boolean, Number, String, Table };

  Value() { std::memset(b_, 0, sizeof b_); }
  Value(std::nullptr_t) : Value() {}
  Value(bool v) : Value() {
    b_[0] = v ? 1 : 0;
    b_[kTag] = kBool;
  }
  Value(double v) : Value() {
    std::memcpy(b_, &v, sizeof v);
    b_[kTag] = kNumber;
  }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I v) : Value(static_cast<double>(v)) {}
  Value(std::string_view s) : Value() { setString(s); }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(TablePtr t);

  Value(const Value& o) { copyFrom(o); }
  Value(Value&& o) noexcept {
    std::memcpy(b_, o.b_, sizeof b_);
    std::memset(o.b_, 0, sizeof o.b_);
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(b_, o.b_, sizeof b_);
      std::memset(o.b_, 0, sizeof o.b_);
    }
    return *this;
  }
  ~Value() { release(); }
  void swap(Value& o) noexcept {
    unsigned char t[16];
    std::memcpy(t, b_, 16);
    std::memcpy(b_, o.b_, 16);
    std::memcpy(o.b_, t, 16);
  }

  Type type() const {
    switch (b_[kTag]) {
      case kBool:
        return Type::Boolean;
      case kNumber:
        return Type::Number;
      case kShortString:
      case kLongString:
        return Type::String;
      case kTable:
        return Type::Table;
      default:
        return Type::Nil;
    }
  }
  bool IsNil() const { return b_[kTag] == kNil; }
  bool IsBool() const { return b_[kTag] == kBool; }
  bool IsNumber() const { return b_[kTag] == kNumber; }
  bool IsString() const { return b_[kTag] == kShortString || b_[kTag] == kLongString; }
  bool IsTable() const { return b_[kTag] == kTable; }

  bool AsBool() const { return IsBool() && b_[0] != 0; }
  double AsNumber() const {
    double v = 0;
    if (IsNumber()) std::memcpy(&v, b_, sizeof v);
    return v;
  }
  // A view of the string's bytes, valid while this value (or a copy sharing it) lives.
  std::string_view AsString() const {
    if (b_[kTag] == kShortString) return {reinterpret_cast<const char*>(b_), b_[kLen]};
    if (b_[kTag] == kLongString) return {longData(), longSize()};
    return {};
  }
  // The table (a new reference to it), or a null TablePtr for any other kind.
  TablePtr AsTable() const;
  // The table without taking a reference (null for any other kind); valid while this value
  // or another reference to the table lives.
  Table* TableOrNull() const { return IsTable() ? static_cast<Table*>(ptr()) : nullptr; }

  // The kind's name in messages that name a value's kind: "<nil>", "bool", "float64", "string",
  // "*luasv.Table".
  std::string_view TypeName() const;

  // Deep equality: same kind and value; numbers by ==, strings byte for byte, tables entry by
  // entry (comparing at most kMaxDepth + 1 levels; deeper or cyclic tables compare unequal
  // unless they are the same table).
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Table;
  friend class TablePtr;
  friend struct detail::Access;
  // Byte layout: payload in bytes 0..13 (a double, a bool, a pointer + 48-bit length, or up to
  // 14 string bytes inline), the inline length in byte 14, the tag in byte 15. For a long string
  // byte 14 is kInBlock when the string lives in a parser's block, whose count then holds this
  // reference, else 0 (the string's own count holds it).
  static constexpr int kLen = 14, kTag = 15;
  static constexpr unsigned char kInBlock = 1;
  static constexpr size_t kInlineMax = 14;
  enum : unsigned char { kNil = 0, kBool, kNumber, kShortString, kLongString, kTable };

  void setString(std::string_view s);
  void copyFrom(const Value& o);
  void release() {
    if (b_[kTag] >= kLongString) releaseSlow();
  }
  void releaseSlow();
  void* ptr() const {
    void* p;
    std::memcpy(&p, b_, sizeof p);
    return p;
  }
  size_t longSize() const {
    uint64_t n = 0;
    std::memcpy(&n, b_ + 8, 6);
    return static_cast<size_t>(n);
  }
  const char* longData() const;

  alignas(8) unsigned char b_[16];
};
static_assert(sizeof(Value) == 16);

// The fixed key order: numbers first (ascending; NaN before every other number), then strings
// (unsigned byte-wise, a prefix first), then booleans (false before true). Negative, zero or
// positive as a is before, equal to, or after b. Nil and tables (never keys) sort last.
int CompareKeys(const Value& a, const Value& b);

// A Lua table: entries kept sorted by key. Keys are numbers (not NaN), strings or booleans.
class Table {
 public:
  struct Entry {
    Value key;
    Value value;
  };

  // The value under the key, nil when absent. Accepts a Value or anything a Value is made from
  // (Get("records"), Get(1), Get(true)); a string key is looked up without allocating.
  template <class K>
  const Value& Get(const K& key) const {
    if constexpr (std::is_convertible_v<const K&, std::string_view>)
      return getString(std::string_view(key));
    else if constexpr (std::is_same_v<K, Value>)
      return getValue(key);
    else
      return getValue(Value(key));
  }

  // Stores the value under the key; a nil value removes the key. A key that can't be a key
  // (nil, NaN, a table) stores nothing and returns false. Adding keys in ascending order is
  // cheapest (an append); other inserts move the entries after the new one.
  bool Set(Value key, Value value);

  // The number of entries, every key counted (not Lua's length operator). A list stored under
  // the keys 1..n has Len() == n.
  size_t Len() const { return size_; }

  // A new list of all keys in key order.
  std::vector<Value> Keys() const;

  // The entries in key order, without copying (invalidated by Set).
  std::span<const Entry> Entries() const { return {data_, size_}; }
  const Entry* begin() const { return data_; }
  const Entry* end() const { return data_ + size_; }

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

 private:
  friend class TablePtr;
  friend TablePtr NewTable();
  friend class Value;
  friend struct detail::Access;
  Table() = default;
  ~Table();
  // Drops the last reference: destroys the entries and frees the table's memory.
  static void destroy(Table* t);
  const Value& getString(std::string_view key) const;
  const Value& getValue(const Value& key) const;
  const Entry* lowerBound(const Value& key) const;
  void insertAt(size_t at, Value key, Value value);
  void eraseAt(size_t at);

  // Tables read by Parse live in large blocks shared with the strings read with them (see
  // arena.h), their entries right after them; tables made by NewTable and grown entry lists
  // live on the heap.
  enum : uint8_t { kInArena = 1, kEntriesInArena = 2, kEntriesInline = 4 };
  std::atomic<uint32_t> refs_{1};
  uint8_t flags_ = 0;
  Entry* data_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

// Variable name to value, in byte order of the names. A name assigned nil is present with the
// nil value.
using Globals = std::map<std::string, Value, std::less<>>;

// True for a non-empty text whose first byte is an ASCII letter or "_", whose other bytes are
// ASCII letters, digits or "_", and that is not one of Lua's 21 keywords.
bool IsValidName(std::string_view name);

// Matched by Parse's error when reading a file would take more memory than it may (a few times
// the file's size plus a constant, far above what files of real data need) or than the system
// gives.
extern const base::Error ErrMemoryLimit;

// Reads a whole saved-variables file. Comments are skipped as Lua 5.1 skips them: "--" to the
// line's end, and long comments ("--[[ ... ]]", "--[==[ ... ]==]") that the game client writes
// after values it cannot save. On failure the error text is "line N: <what>" and no globals are
// returned. The values read are held to a memory budget of a few times the file's
// size (see ErrMemoryLimit); no allocation failure escapes as an exception.
base::Result<Globals> Parse(std::string_view data);

// Parse for a caller that can give the input's memory back while it is read: the reader copies
// every string it keeps, so it calls done(context, n) now and then with n, the number of bytes at
// the start of data that it will not look at again (growing from call to call). The result is
// Parse's in every way.
using ReadDone = void (*)(void* context, size_t n);
base::Result<Globals> Parse(std::string_view data, ReadDone done, void* context);

// Parse for a caller that hands the input's memory over: `size` bytes of input at the start of
// `room` bytes at data, an anonymous private mapping (mmap) that nothing else uses, page-aligned
// and best at a multiple of 2 MiB. The reader places the values it makes in the parts it has read
// (memory already in use rather than fresh pages) and, by the time it returns, has unmapped all
// of the mapping that the values don't use: the caller never touches nor unmaps it again. The
// result is Parse's in every way.
base::Result<Globals> ParseOwnedInput(char* data, size_t size, size_t room);

// Reads the file at path (at most maxBytes) and parses it: a regular file of a megabyte or more
// through memory the reader takes over (ParseOwnedInput), anything else, and a file that changed
// while it was read, through base::ReadFile. The result and the errors are those of
// base::ReadFile and then Parse.
base::Result<Globals> ParseFile(const std::string& path, uint64_t maxBytes);
// ParseFile of a file already open (fd, read from its start; path names it in the messages): the
// same reading, with base::ReadOpenFile's errors.
base::Result<Globals> ParseOpenFile(int fd, const std::string& path, uint64_t maxBytes);

// Writes a whole file: the names in byte order, each as `name = value` and a line feed.
base::Result<std::string> Emit(const Globals& globals);

// Writes one value exactly as Emit writes a global's value (nesting counted from 0).
base::Result<std::string> EmitValue(const Value& value);
// The same text appended to out, for a caller that builds a larger text around it; on failure
// out may hold part of it.
base::Result<void> EmitValueTo(std::string& out, const Value& value);

// Appends a string as the writer quotes it: double quotes; a backslash before " and \; LF and CR
// as \n and \r; other bytes below 32 and 127 as \ddd; every other byte as it is. (Numbers are
// written as base::FormatNumber writes them.)
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace ostrel::luasv
