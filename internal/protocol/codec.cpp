// The reader's stack machine, the scalar types' ops, and the bridge from nlohmann-json's SAX
// parser to the reader.

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/base/base64/base64.h"
#include "internal/base/utf8.h"
#include "internal/protocol/records_internal.h"

namespace ostrel::protocol {
namespace detail {

namespace {

// Supplies the "got" half of Mismatch's message. Int and Uint share one word, since which of them
// arrives depends only on sign and parser route; keys and closing brackets fall to the default.
std::string_view eventName(const Event& e) {
  switch (e.kind) {
    case Ev::Null:
      return "null";
    case Ev::Bool:
      return "boolean";
    case Ev::Int:
    case Ev::Uint:
      return "integer";
    case Ev::Float:
      return "number";
    case Ev::String:
      return "text";
    case Ev::BeginObject:
      return "object";
    case Ev::BeginArray:
      return "list";
    default:
      return "end";
  }
}

// The cast is unchecked, so T must be the type that the ops on the top frame were pushed with.
// Call it before Pop, which takes that frame away.
template <class T>
T& target(Reader& r) {
  return *static_cast<T*>(r.Top().obj);
}

void writeNull(base::JsonWriter& w, const void*) { w.Null(); }

// f.state counts open brackets, so a skipped value of any depth takes one frame. For [1,[2]] it
// goes 1, 2, 1, 0, and the last bracket pops the frame. A scalar pops only at depth 0, where it is
// itself the whole skipped value; inside brackets it is passed over.
void readSkip(Reader& r, Event& e) {
  Frame& f = r.Top();
  switch (e.kind) {
    case Ev::BeginObject:
    case Ev::BeginArray:
      ++f.state;
      break;
    case Ev::EndObject:
    case Ev::EndArray:
      if (--f.state == 0) r.Pop();
      break;
    case Ev::Key:
      break;
    default:
      if (f.state == 0) r.Pop();
  }
}

void writeString(base::JsonWriter& w, const void* p) {
  w.String(*static_cast<const std::string*>(p));
}
void readString(Reader& r, Event& e) {
  if (e.kind == Ev::String) {
    // Moves the parser's own string out, so *e.s must not be read again after this.
    target<std::string>(r) = std::move(*e.s);
    r.Pop();
  } else if (e.kind == Ev::Null) {
    target<std::string>(r).clear();
    r.Pop();
  } else {
    r.Mismatch(e);
  }
}

void writeInt(base::JsonWriter& w, const void* p) { w.Int(*static_cast<const std::int64_t*>(p)); }
void readInt(Reader& r, Event& e) {
  auto& v = target<std::int64_t>(r);
  switch (e.kind) {
    case Ev::Int:
      v = e.i;
      r.Pop();
      break;
    case Ev::Uint:
      // Without this test the cast would turn 9223372036854775808 into a negative number;
      // 9223372036854775807 is the largest value let through.
      if (e.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        r.Fail(fmt::format("{} is out of range for an integer", e.u));
      } else {
        v = static_cast<std::int64_t>(e.u);
        r.Pop();
      }
      break;
    case Ev::Float:
      // The form in the text decides, not the value: 3e2 arrives as Float and is refused although
      // it equals 300.
      r.Fail(fmt::format("{} is not an integer", e.text));
      break;
    case Ev::Null:
      v = 0;
      r.Pop();
      break;
    default:
      r.Mismatch(e);
  }
}

void writeFloat(base::JsonWriter& w, const void* p) { w.Float(*static_cast<const double*>(p)); }
void readFloat(Reader& r, Event& e) {
  auto& v = target<double>(r);
  switch (e.kind) {
    case Ev::Int:
      // Beyond 2^53 not every integer has a double of its own: 9007199254740993 is stored as
      // 9007199254740992.
      v = static_cast<double>(e.i);
      r.Pop();
      break;
    case Ev::Uint:
      v = static_cast<double>(e.u);
      r.Pop();
      break;
    case Ev::Float:
      // Keeps infinities out of records, because MarshalValue could not write them back.
      if (!std::isfinite(e.d)) {
        r.Fail(fmt::format("{} is out of range for a number", e.text));
      } else {
        v = e.d;
        r.Pop();
      }
      break;
    case Ev::Null:
      v = 0;
      r.Pop();
      break;
    default:
      r.Mismatch(e);
  }
}

void writeBool(base::JsonWriter& w, const void* p) { w.Bool(*static_cast<const bool*>(p)); }
void readBool(Reader& r, Event& e) {
  if (e.kind == Ev::Bool || e.kind == Ev::Null) {
    // Sax::null sets only the event's kind, so null reads as false only as long as a new Event
    // starts with b false.
    target<bool>(r) = e.b;
    r.Pop();
  } else {
    r.Mismatch(e);
  }
}

// std::vector<bool> packs its elements into bits, so no bool* to one exists and the frame's object
// is the whole vector. The value goes to back(), which means the list must already have grown by
// one element before this frame gets its event.
void readBoolInList(Reader& r, Event& e) {
  if (e.kind == Ev::Bool || e.kind == Ev::Null) {
    target<std::vector<bool>>(r).back() = e.b;
    r.Pop();
  } else {
    r.Mismatch(e);
  }
}

void writeBytes(base::JsonWriter& w, const void* p) {
  const auto& b = *static_cast<const Bytes*>(p);
  std::string_view raw(reinterpret_cast<const char*>(b.data()), b.size());
  w.String(base::Base64Encode(raw, base::Base64::Std));
}
void readBytes(Reader& r, Event& e) {
  auto& v = target<Bytes>(r);
  if (e.kind == Ev::Null) {
    v.clear();
    r.Pop();
    return;
  }
  if (e.kind != Ev::String) {
    r.Mismatch(e);
    return;
  }
  auto raw = base::Base64Decode(*e.s, base::Base64::Std);
  if (!raw) {
    r.Fail("not padded standard base64");
    return;
  }
  // Reached only after the whole text has decoded, so refused text leaves the old bytes in place.
  v.assign(raw->begin(), raw->end());
  r.Pop();
}

}  // namespace

// The name in each of these tables is the word Mismatch prints after "want".
const TypeOps kSkipOps{"any", &writeNull, &readSkip};
const TypeOps kStringOps{"text", &writeString, &readString};
const TypeOps kIntOps{"integer", &writeInt, &readInt};
const TypeOps kFloatOps{"number", &writeFloat, &readFloat};
const TypeOps kBoolOps{"boolean", &writeBool, &readBool};
const TypeOps kBytesOps{"base64 text", &writeBytes, &readBytes};
// Goes with a frame whose object is the std::vector<bool> itself, not a bool. It shares kBoolOps'
// name, so errors read the same in and out of lists.
const TypeOps kBoolInListOps{"boolean", &writeNull, &readBoolInList};

// The root frame has neither key nor index, so a fault on the root value is reported without a
// path.
Reader::Reader(const TypeOps& root, void* obj) {
  stack_.reserve(32);
  stack_.push_back(Frame{&root, obj});
}

// False tells the parser to stop. Once the root value is complete the stack is empty and further
// events are ignored. A fault taken by an onFault handler does not set error_, so reading goes on
// after it.
bool Reader::Feed(Event& e) {
  if (stack_.empty()) return !error_;
  Dispatch(e);
  return !error_;
}

// Adding a frame can move the whole stack, so a Frame& obtained from Top() before this call must
// not be used after it.
void Reader::Push(const TypeOps& ops, void* obj, std::string_view key) {
  Frame f{&ops, obj};
  f.key = key;
  stack_.push_back(f);
}

// The element flag makes path() print [index] and lets unfinished() see that the parent list holds
// a partly read item. The same index is handed to onFault.
void Reader::PushElement(const TypeOps& ops, void* obj, std::size_t index) {
  Frame f{&ops, obj};
  f.element = true;
  f.elem = index;
  stack_.push_back(f);
}

// Notes the fault first, while the frame is still there for path(). A scalar is then over and its
// frame is popped, but an opening bracket is followed by contents that must be swallowed up to its
// close, in case a handler took the fault and reading continues.
void Reader::Mismatch(Event& e) {
  note(fmt::format("want {}, got {}", Top().ops->name, eventName(e)));
  if (e.kind == Ev::BeginObject || e.kind == Ev::BeginArray) {
    Skip(e);
  } else {
    Pop();
  }
}

// For values that are complete in a single event. After an opening bracket the immediate Pop would
// hand the contents to the parent frame; Mismatch covers that case.
void Reader::Fail(std::string_view what) {
  note(what);
  Pop();
}

// Turns the top frame into a skipping one in place, so its key, index and handler stay. The event
// is dispatched again so that readSkip counts its opening bracket, taking state from 0 to 1.
void Reader::Skip(Event& e) {
  Frame& f = Top();
  f.ops = &kSkipOps;
  f.obj = nullptr;
  f.state = 0;
  Dispatch(e);
}

// The innermost frame with an onFault handler takes the fault, and that handler runs once however
// many faults follow beneath it. Only when no frame has a handler does the fault become the
// reader's error.
void Reader::note(std::string_view what) {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (!it->onFault) continue;
    if (!it->faulted) {
      it->faulted = true;
      it->onFault(it->faultCtx, it->elem);
    }
    return;
  }
  // The first error stands; later ones must not replace it or the snapshot below.
  if (error_) return;
  std::string p = path();
  error_ = base::Error(p.empty() ? std::string(what) : fmt::format("{}: {}", p, what));
  // The frame at fault is still on the stack here (it is popped or skipped after this), and
  // reading stops with this event: the stack now says which elements did not finish.
  unfinished_ = unfinished();
}

// Walks from the innermost frame out and stops before the root, which has no parent. For a fault
// in reports[1].log[1] it gives the log list first, then the reports list. Each entry means that
// the last item of that list is incomplete.
std::vector<std::pair<const TypeOps*, void*>> Reader::unfinished() const {
  std::vector<std::pair<const TypeOps*, void*>> out;
  for (std::size_t i = stack_.size(); i-- > 1;) {
    const Frame& parent = stack_[i - 1];
    if (stack_[i].element && parent.ops->dropLast) out.emplace_back(parent.ops, parent.obj);
  }
  return out;
}

// When the reader itself found the error, the faulty frame may be gone by now, so note()'s
// snapshot is used. When the text broke off or had bad syntax there is no snapshot, and the live
// stack still shows what was open.
void Reader::DropUnfinished() {
  // Innermost first, so an outer drop never leaves an inner list's pointer behind.
  for (const auto& [ops, list] : unfinished_ ? *unfinished_ : unfinished()) ops->dropLast(list);
  unfinished_.reset();
  stack_.clear();
}

// Keys are joined with dots and indexes attach directly, as in
// guildWars.warLive.41.points[0].cost. Frames with neither add nothing.
std::string Reader::path() const {
  std::string out;
  for (std::size_t i = 1; i < stack_.size(); ++i) {
    const Frame& f = stack_[i];
    if (f.element) {
      out += fmt::format("[{}]", f.elem);
    } else if (!f.key.empty()) {
      if (!out.empty()) out += '.';
      out += f.key;
    }
  }
  return out;
}

namespace {

using json = nlohmann::json;

// nlohmann-json's SAX interface, forwarding each event to the reader.
class Sax {
 public:
  explicit Sax(Reader& r) : r_(r) {}

  bool null() { return feed(Event{Ev::Null}); }
  bool boolean(bool v) {
    Event e{Ev::Bool};
    e.b = v;
    return feed(e);
  }
  bool number_integer(json::number_integer_t v) {
    // Non-negative values become Uint, so Int always means a negative number when it comes from
    // here.
    Event e{v < 0 ? Ev::Int : Ev::Uint};
    e.i = v;
    e.u = static_cast<std::uint64_t>(v);
    return feed(e);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Event e{Ev::Uint};
    e.u = v;
    return feed(e);
  }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    Event e{Ev::Float};
    e.d = v;
    e.text = text;
    return feed(e);
  }
  bool string(json::string_t& v) {
    Event e{Ev::String};
    // Points into the parser's buffer, so it holds only while this event is being handled.
    e.s = &v;
    return feed(e);
  }
  bool binary(json::binary_t&) { return false; }  // not produced by the JSON parser
  bool start_object(std::size_t) { return feed(Event{Ev::BeginObject}); }
  bool key(json::string_t& v) {
    Event e{Ev::Key};
    e.s = &v;
    return feed(e);
  }
  bool end_object() { return feed(Event{Ev::EndObject}); }
  bool start_array(std::size_t) { return feed(Event{Ev::BeginArray}); }
  bool end_array() { return feed(Event{Ev::EndArray}); }
  // Stores the error instead of throwing; returning false ends sax_parse, and ReadValue then asks
  // syntax() for it.
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != what.npos)
      what.remove_prefix(close + 2);
    syntax_ = base::Errorf("invalid JSON near byte {}: {}", pos, what);
    return false;
  }

  const std::optional<base::Error>& syntax() const { return syntax_; }

 private:
  // Takes the event by value because Feed needs an lvalue, while several callers pass a temporary.
  bool feed(Event e) { return r_.Feed(e); }
  Reader& r_;
  std::optional<base::Error> syntax_;
};

}  // namespace

void WriteValue(base::JsonWriter& w, const TypeOps& ops, const void* v) { ops.write(w, v); }

base::Result<std::string> MarshalValue(const TypeOps& ops, const void* v) {
  base::JsonWriter w;
  ops.write(w, v);
  if (w.Failed()) return base::Failf("a number is NaN or infinite, which JSON can't hold");
  return w.Take();
}

// The text with every invalid UTF-8 byte replaced by U+FFFD, one replacement per byte, so that a
// string holding such bytes reads with U+FFFD in their place (the JSON parser refuses such bytes
// outright; outside strings they stay a syntax error either way).
std::string validUTF8(std::string_view text) {
  std::string out;
  // A replaced byte grows from one byte to three; the spare 16 cover eight replacements before the
  // string must grow.
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text, i);
    // A genuine U+FFFD in the text also decodes to kRuneError, but three bytes wide. Only width 1
    // marks a bad byte.
    if (r.r == base::kRuneError && r.width == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(text.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

base::Result<void> ReadValue(std::string_view text, const TypeOps& ops, void* v) {
  // Declared outside the block below because text may become a view of it and is parsed later.
  std::string repaired;
  if (!base::ValidUTF8(text)) {
    repaired = validUTF8(text);
    text = repaired;
  }
  Reader r(ops, v);
  Sax sax(r);
  std::optional<base::Error> err;
  try {
    json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& ex) {
    err = base::Errorf("reading JSON: {}", ex.what());
  }
  // A reader fault also stops the parser, but without a syntax error, so the two sources are asked
  // in turn. The Done() test catches a parse that ended quietly with frames still open.
  if (!err) err = sax.syntax();
  if (!err) err = r.Err();
  if (!err && !r.Done()) err = base::Error("invalid JSON: unexpected end");
  if (!err) return {};
  // Removes half-read list items on every failure. Unmarshal discards the record anyway, but
  // UnmarshalInto's caller goes on to use it.
  r.DropUnfinished();
  return base::Fail(*err);
}

}  // namespace detail

template <class T>
void Write(base::JsonWriter& w, const T& v) {
  detail::WriteValue(w, detail::RecordOps<T>(), &v);
}

template <class T>
base::Result<std::string> Marshal(const T& v) {
  return detail::MarshalValue(detail::RecordOps<T>(), &v);
}

template <class T>
base::Result<T> Unmarshal(std::string_view json) {
  T v{};
  OSTREL_RETURN_IF_ERROR(detail::ReadValue(json, detail::RecordOps<T>(), &v));
  return v;
}

template <class T>
base::Result<void> UnmarshalInto(std::string_view json, T& v) {
  // Clears what the caller's record held, so old list items cannot mix with those read now.
  v = T{};
  return detail::ReadValue(json, detail::RecordOps<T>(), &v);
}

#define OSTREL_INSTANTIATE(T)                              \
  template void Write<T>(base::JsonWriter&, const T&);     \
  template base::Result<std::string> Marshal<T>(const T&); \
  template base::Result<T> Unmarshal<T>(std::string_view); \
  template base::Result<void> UnmarshalInto<T>(std::string_view, T&);
// The template bodies live in this source file, so other files can link only against the types in
// this list. A new record must be added to it.
OSTREL_PROTOCOL_RECORDS(OSTREL_INSTANTIATE)
#undef OSTREL_INSTANTIATE

}  // namespace ostrel::protocol
