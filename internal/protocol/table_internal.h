// The table mechanism behind codec.h; included only by the package's .cpp files.
//
// A record's table (table.h) is a tuple of fields, each a JSON key, a member pointer and flags.
// From it RecordCodec<T> makes the record's TypeOps: a writer, an emptiness test and a reader. The
// reader is event driven: the SAX parser's events go to a Reader that keeps a stack of frames, one
// per JSON value being filled, each pointing at the C++ object it fills and at that object's
// TypeOps. Containers (lists, optionals, maps, fixed arrays) push a frame for each element as it
// starts, so no element is buffered and no JSON tree is built.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/table.h"

namespace ostrel::protocol::detail {

enum class Ev : std::uint8_t {
  Null,
  Bool,
  Int,    // a negative integer (i)
  Uint,   // a non-negative integer (u)
  Float,  // a number with a fraction or an exponent, or an integer too large for 64 bits (d, text)
  String,
  BeginObject,
  Key,
  EndObject,
  BeginArray,
  EndArray,
};

struct Event {
  explicit Event(Ev k) : kind(k) {}
  Ev kind;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string* s = nullptr;  // String and Key; the reader may move from it
  std::string_view text;     // Float: the number as written
};

class Reader;

struct TypeOps {
  std::string_view name;  // what the JSON value must be, for error texts
  void (*write)(base::JsonWriter&, const void*);
  // Takes one event for the reader's top frame, which fills an object of this type.
  void (*read)(Reader&, Event&);
  // Lists only: removes the last element (one that did not finish reading when the read failed).
  void (*dropLast)(void*) = nullptr;
};

struct Frame {
  Frame(const TypeOps* o, void* p) : ops(o), obj(p) {}
  const TypeOps* ops;
  void* obj;
  int state = 0;  // 0 until the value has begun; containers then count their own progress
  std::size_t index = 0;
  std::string_view key;  // the key the value came under, for error paths
  bool element = false;  // the value is element `elem` of a list
  std::size_t elem = 0;
  // A tolerant frame: a bad value anywhere inside it is reported through onFault (once) instead
  // of failing the whole read.
  void (*onFault)(void* ctx, std::size_t index) = nullptr;
  void* faultCtx = nullptr;
  bool faulted = false;
  void* aux = nullptr;  // container-specific extra pointer
};

class Reader {
 public:
  Reader(const TypeOps& root, void* obj);

  // One event of the parser; false once reading must stop.
  bool Feed(Event& e);
  bool Done() const { return stack_.empty(); }
  const std::optional<base::Error>& Err() const { return error_; }
  void SetError(base::Error err) { error_ = std::move(err); }
  // Once reading has failed: removes from their lists the elements that were still being read
  // when it failed (as the stack stood at the first error, or stands now after a syntax error or
  // an early end), so every list holds only elements that read whole.
  void DropUnfinished();

  Frame& Top() { return stack_.back(); }
  void Push(const TypeOps& ops, void* obj, std::string_view key = {});
  void PushElement(const TypeOps& ops, void* obj, std::size_t index);
  void Pop() { stack_.pop_back(); }
  void Dispatch(Event& e) { stack_.back().ops->read(*this, e); }

  // The value that e begins has the wrong JSON type for the top frame: noted, then skipped.
  void Mismatch(Event& e);
  // The top frame's value (a scalar already consumed) is bad: noted, and the frame popped.
  void Fail(std::string_view what);
  // Replaces the top frame with one that skips the value e begins.
  void Skip(Event& e);

 private:
  void note(std::string_view what);
  std::string path() const;
  // The lists whose last element is unfinished, innermost first.
  std::vector<std::pair<const TypeOps*, void*>> unfinished() const;
  std::vector<Frame> stack_;
  std::optional<base::Error> error_;
  std::optional<std::vector<std::pair<const TypeOps*, void*>>> unfinished_;  // at the first error
};

// Skips one JSON value whatever it holds.
extern const TypeOps kSkipOps;
extern const TypeOps kStringOps;
extern const TypeOps kIntOps;
extern const TypeOps kFloatOps;
extern const TypeOps kBoolOps;
extern const TypeOps kBytesOps;
// The last element of a std::vector<bool> (which has no element addresses).
extern const TypeOps kBoolInListOps;

// The ops of a record type; specialised for each record by OSTREL_TABLE, declared for all of
// them in records_internal.h so that no use comes before its specialisation.
template <class T>
const TypeOps& RecordOps();

template <class T>
const TypeOps& OpsOf();

// The start and end of a container value (list, map, fixed array, record), the same for all of
// them. Before the value has begun: the container's opening event begins it (open() runs), null
// stands for an empty one (onNull() runs and the frame ends), any other value is a mismatch. Once
// begun, the closing event ends the frame. Returns true only for an event inside the container
// (an element or a key), which the container itself handles.
template <class Open, class OnNull>
bool containerStep(Reader& r, Event& e, Ev begin, Ev end, Open&& open, OnNull&& onNull) {
  Frame& f = r.Top();
  if (f.state == 0) {
    if (e.kind == begin) {
      open();
      f.state = 1;
    } else if (e.kind == Ev::Null) {
      onNull();
      r.Pop();
    } else {
      r.Mismatch(e);
    }
    return false;
  }
  if (e.kind == end) {
    r.Pop();
    return false;
  }
  return true;
}

template <class E>
struct ListOps {
  using V = std::vector<E>;
  // Elements as an array, [] when there are none.
  static void writeArray(base::JsonWriter& w, const V& v) {
    w.BeginArray();
    for (const auto& e : v) {
      if constexpr (std::is_same_v<E, bool>) {
        w.Bool(e);
      } else {
        OpsOf<E>().write(w, &e);
      }
    }
    w.EndArray();
  }
  static void write(base::JsonWriter& w, const void* p) {
    const V& v = *static_cast<const V*>(p);
    if (v.empty()) {
      w.Null();  // an empty plain list stands for an absent one
      return;
    }
    writeArray(w, v);
  }
  // Starts, ends or, for an element event, appends and hands over to the new element.
  // Returns false when the event was consumed by the list itself.
  static bool step(Reader& r, Event& e) {
    V& v = *static_cast<V*>(r.Top().obj);
    auto clear = [&] { v.clear(); };
    if (!containerStep(r, e, Ev::BeginArray, Ev::EndArray, clear, clear)) return false;
    std::size_t i = v.size();
    if constexpr (std::is_same_v<E, bool>) {
      v.push_back(false);
      r.PushElement(kBoolInListOps, &v, i);
    } else {
      v.emplace_back();
      r.PushElement(OpsOf<E>(), &v.back(), i);
    }
    return true;
  }
  static void read(Reader& r, Event& e) {
    if (step(r, e)) r.Dispatch(e);
  }
  static void dropLast(void* p) {
    V& v = *static_cast<V*>(p);
    if (!v.empty()) v.pop_back();
  }
  static constexpr TypeOps ops{"list", &write, &read, &dropLast};
};

// A list whose elements are read tolerantly: an element holding a value of the wrong JSON type
// is kept as far as it was read, and its index goes into the faults list (Frame::aux).
template <class E>
struct TolerantListOps {
  static void read(Reader& r, Event& e) {
    Frame& f = r.Top();
    auto* faults = static_cast<std::vector<std::size_t>*>(f.aux);
    if (f.state == 0 && (e.kind == Ev::BeginArray || e.kind == Ev::Null)) faults->clear();
    if (!ListOps<E>::step(r, e)) return;
    Frame& el = r.Top();
    el.onFault = [](void* ctx, std::size_t index) {
      static_cast<std::vector<std::size_t>*>(ctx)->push_back(index);
    };
    el.faultCtx = faults;
    el.index = 0;
    r.Dispatch(e);
  }
  static constexpr TypeOps ops{"list", &ListOps<E>::write, &read, &ListOps<E>::dropLast};
};

template <class E>
struct OptionalOps {
  using V = std::optional<E>;
  static void write(base::JsonWriter& w, const void* p) {
    const V& v = *static_cast<const V*>(p);
    if (!v) {
      w.Null();
    } else if constexpr (IsVector<E>::value) {
      ListOps<typename E::value_type>::writeArray(w, *v);  // present: [] even when empty
    } else {
      OpsOf<E>().write(w, &*v);
    }
  }
  static void read(Reader& r, Event& e) {
    Frame& f = r.Top();
    V& v = *static_cast<V*>(f.obj);
    if (e.kind == Ev::Null) {
      v.reset();
      r.Pop();
      return;
    }
    v.emplace();
    f.ops = &OpsOf<E>();
    f.obj = &*v;
    f.state = 0;
    r.Dispatch(e);
  }
  static constexpr TypeOps ops{"optional", &write, &read};
};

template <class V>
struct MapOps {
  using E = typename V::mapped_type;
  static void writeObject(base::JsonWriter& w, const V& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {  // std::map orders std::string keys bytewise
      w.Key(k);
      OpsOf<E>().write(w, &e);
    }
    w.EndObject();
  }
  static void write(base::JsonWriter& w, const void* p) {
    const V& v = *static_cast<const V*>(p);
    if (v.empty()) {
      w.Null();  // an empty plain map stands for an absent one
      return;
    }
    writeObject(w, v);
  }
  static void read(Reader& r, Event& e) {
    V& v = *static_cast<V*>(r.Top().obj);
    auto clear = [&] { v.clear(); };
    if (!containerStep(r, e, Ev::BeginObject, Ev::EndObject, clear, clear)) return;
    auto [it, inserted] = v.try_emplace(std::move(*e.s));
    if (!inserted) it->second = E{};  // a repeated key: the last one counts
    r.Push(OpsOf<E>(), &it->second, it->first);
  }
  static constexpr TypeOps ops{"object", &write, &read};
};

template <class E, std::size_t N>
struct ArrayOps {
  using V = std::array<E, N>;
  static void write(base::JsonWriter& w, const void* p) {
    const V& v = *static_cast<const V*>(p);
    w.BeginArray();
    for (const auto& e : v) OpsOf<E>().write(w, &e);
    w.EndArray();
  }
  static void read(Reader& r, Event& e) {
    Frame& f = r.Top();
    V& v = *static_cast<V*>(f.obj);
    auto open = [&] {
      v = V{};
      f.index = 0;
    };
    auto onNull = [&] { v = V{}; };
    if (!containerStep(r, e, Ev::BeginArray, Ev::EndArray, open, onNull)) return;
    // Elements past N are skipped; missing ones stay zero.
    std::size_t i = f.index++;
    if (i < N) {
      r.PushElement(OpsOf<E>(), &v[i], i);
    } else {
      r.PushElement(kSkipOps, nullptr, i);
    }
    r.Dispatch(e);
  }
  static constexpr TypeOps ops{"list", &write, &read};
};

template <class T>
const TypeOps& OpsOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return kStringOps;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return kIntOps;
  } else if constexpr (std::is_same_v<T, double>) {
    return kFloatOps;
  } else if constexpr (std::is_same_v<T, bool>) {
    return kBoolOps;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return kBytesOps;
  } else if constexpr (IsVector<T>::value) {
    return ListOps<typename T::value_type>::ops;
  } else if constexpr (IsOptional<T>::value) {
    return OptionalOps<typename T::value_type>::ops;
  } else if constexpr (IsMap<T>::value) {
    return MapOps<T>::ops;
  } else if constexpr (IsArray<T>::value) {
    return ArrayOps<typename T::value_type, std::tuple_size_v<T>>::ops;
  } else {
    static_assert(std::is_class_v<T>, "no JSON form for this type");
    return RecordOps<T>();
  }
}

// Writes one field of a record's table (table.h) into w.
template <class T, class M>
void writeField(base::JsonWriter& w, const Field<T, M>& f, const T& v) {
  const M& m = v.*f.member;
  if ((f.flags & kOmit) && IsEmpty(m)) return;
  w.Key(f.key);
  if constexpr (IsVector<M>::value) {
    if (f.flags & kNoNull) return ListOps<typename M::value_type>::writeArray(w, m);
  } else if constexpr (IsMap<M>::value) {
    if (f.flags & kNoNull) return MapOps<M>::writeObject(w, m);
  }
  OpsOf<M>().write(w, &m);
}
// Starts reading the value of key k when it is this field's.
template <class T, class M>
bool tryPushField(Reader& r, const Field<T, M>& f, T& v, std::string_view k) {
  if (k != f.key) return false;
  r.Push(OpsOf<M>(), &(v.*f.member), f.key);
  return true;
}

// A list field whose elements are read tolerantly (TolerantListOps); the indexes of the elements
// that did not read whole go into a second member, which is not on the wire.
template <class T, class E>
struct TolerantList {
  std::string_view key;
  std::vector<E> T::* member;
  std::vector<std::size_t> T::* faults;
  unsigned flags = 0;

  void write(base::JsonWriter& w, const T& v) const {
    const auto& m = v.*member;
    if ((flags & kOmit) && m.empty()) return;
    w.Key(key);
    ListOps<E>::write(w, &m);
  }
  void push(Reader& r, T& v) const {
    r.Push(TolerantListOps<E>::ops, &(v.*member), key);
    r.Top().aux = &(v.*faults);
  }
  bool tryPush(Reader& r, T& v, std::string_view k) const {
    if (k != key) return false;
    push(r, v);
    return true;
  }
};
template <class T, class E>
TolerantList(const char*, std::vector<E> T::*, std::vector<std::size_t> T::*, unsigned = 0)
    -> TolerantList<T, E>;
template <class T, class E>
void writeField(base::JsonWriter& w, const TolerantList<T, E>& f, const T& v) {
  f.write(w, v);
}
template <class T, class E>
bool tryPushField(Reader& r, const TolerantList<T, E>& f, T& v, std::string_view k) {
  return f.tryPush(r, v, k);
}

// A member struct whose fields travel as keys of the record that holds it, in its table's order at
// this place (the struct is no JSON value of its own). Its table is given with OSTREL_FIELDS.
template <class T, class S>
struct Embed {
  S T::* member;

  void write(base::JsonWriter& w, const T& v) const {
    const S& part = v.*member;
    std::apply([&](const auto&... f) { (writeField(w, f, part), ...); }, Table<S>::fields);
  }
  bool tryPush(Reader& r, T& v, std::string_view k) const {
    S& part = v.*member;
    return std::apply([&](const auto&... f) { return (tryPushField(r, f, part, k) || ...); },
                      Table<S>::fields);
  }
};
template <class T, class S>
Embed(S T::*) -> Embed<T, S>;
template <class T, class S>
void writeField(base::JsonWriter& w, const Embed<T, S>& f, const T& v) {
  f.write(w, v);
}
template <class T, class S>
bool tryPushField(Reader& r, const Embed<T, S>& f, T& v, std::string_view k) {
  return f.tryPush(r, v, k);
}

template <class T>
struct RecordCodec {
  static void write(base::JsonWriter& w, const void* p) {
    const T& v = *static_cast<const T*>(p);
    w.BeginObject();
    std::apply([&](const auto&... f) { (writeField(w, f, v), ...); }, Table<T>::fields);
    w.EndObject();
  }
  static void read(Reader& r, Event& e) {
    T& v = *static_cast<T*>(r.Top().obj);
    if (!containerStep(r, e, Ev::BeginObject, Ev::EndObject, [] {}, [&] { v = T{}; })) return;
    std::string_view k = *e.s;
    bool found = std::apply([&](const auto&... fl) { return (tryPushField(r, fl, v, k) || ...); },
                            Table<T>::fields);
    if (!found) r.Push(kSkipOps, nullptr);
  }
  static constexpr TypeOps ops{"object", &write, &read};
};

// Non-template halves of the public templates (codec.cpp).
void WriteValue(base::JsonWriter& w, const TypeOps& ops, const void* v);
base::Result<std::string> MarshalValue(const TypeOps& ops, const void* v);
// Reads json into v; on failure v keeps what was read before it, lists only their whole elements.
base::Result<void> ReadValue(std::string_view json, const TypeOps& ops, void* v);

}  // namespace ostrel::protocol::detail

// Defines the JSON ops of record T from its table. Use at namespace ostrel::protocol scope.
#define OSTREL_RECORD_OPS(T)                      \
  template <>                                     \
  const detail::TypeOps& detail::RecordOps<T>() { \
    return detail::RecordCodec<T>::ops;           \
  }

// Defines the table of record T and its ops, for records whose table only the codec reads. Use at
// namespace ostrel::protocol scope.
#define OSTREL_TABLE(T, ...)    \
  OSTREL_FIELDS(T, __VA_ARGS__) \
  OSTREL_RECORD_OPS(T)
