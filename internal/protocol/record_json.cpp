// The JSON form of the wire record and of its data values.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "internal/protocol/records_internal.h"

namespace ostrel::protocol {

using detail::Ev;
using detail::Event;
using detail::Reader;
using detail::TypeOps;

namespace {

// Appends one event to the JSON text of an object or array found in the data, which is kept as
// it came. A comma goes before a value or a key unless it opens its container or follows a key.
void appendRaw(std::string& out, const Event& e) {
  auto separate = [&] {
    if (out.empty()) return;
    char c = out.back();
    if (c != '{' && c != '[' && c != ':') out += ',';
  };
  switch (e.kind) {
    case Ev::Null:
      separate();
      out += "null";
      break;
    case Ev::Bool:
      separate();
      out += e.b ? "true" : "false";
      break;
    case Ev::Int:
      separate();
      out += fmt::format("{}", e.i);
      break;
    case Ev::Uint:
      separate();
      out += fmt::format("{}", e.u);
      break;
    case Ev::Float:
      separate();
      out += e.text;
      break;
    case Ev::String:
      separate();
      base::AppendJsonString(out, *e.s);
      break;
    case Ev::Key:
      separate();
      base::AppendJsonString(out, *e.s);
      out += ':';
      break;
    case Ev::BeginObject:
      separate();
      out += '{';
      break;
    case Ev::BeginArray:
      separate();
      out += '[';
      break;
    case Ev::EndObject:
      out += '}';
      break;
    case Ev::EndArray:
      out += ']';
      break;
  }
}

// Captures a nested object or array into a RawJSON; state counts the open brackets.
void readRaw(Reader& r, Event& e) {
  auto& f = r.Top();
  appendRaw(static_cast<RawJSON*>(f.obj)->Text, e);
  if (e.kind == Ev::BeginObject || e.kind == Ev::BeginArray) {
    ++f.state;
  } else if (e.kind == Ev::EndObject || e.kind == Ev::EndArray) {
    if (--f.state == 0) r.Pop();
  }
}

void writeNothing(base::JsonWriter& w, const void*) { w.Null(); }
const TypeOps kRawOps{"any", &writeNothing, &readRaw};

void writeData(base::JsonWriter& w, const void* p) {
  const auto& v = *static_cast<const DataValue*>(p);
  if (std::holds_alternative<std::nullptr_t>(v)) {
    w.Null();
  } else if (auto b = std::get_if<bool>(&v)) {
    w.Bool(*b);
  } else if (auto d = std::get_if<double>(&v)) {
    w.Float(*d);
  } else if (auto s = std::get_if<std::string>(&v)) {
    w.String(*s);
  } else {
    w.Raw(std::get<RawJSON>(v).Text);
  }
}

void readData(Reader& r, Event& e) {
  auto& f = r.Top();
  auto& v = *static_cast<DataValue*>(f.obj);
  switch (e.kind) {
    case Ev::Null:
      v = nullptr;
      break;
    case Ev::Bool:
      v = e.b;
      break;
    case Ev::Int:
      v = static_cast<double>(e.i);
      break;
    case Ev::Uint:
      v = static_cast<double>(e.u);
      break;
    case Ev::Float:
      if (!std::isfinite(e.d)) {
        r.Fail(fmt::format("{} is out of range for a number", e.text));
        return;
      }
      v = e.d;
      break;
    case Ev::String:
      v = std::move(*e.s);
      break;
    case Ev::BeginObject:
    case Ev::BeginArray: {
      v = RawJSON{};
      f.ops = &kRawOps;
      f.obj = &std::get<RawJSON>(v);
      f.state = 0;
      r.Dispatch(e);
      return;
    }
    default:
      r.Mismatch(e);
      return;
  }
  r.Pop();
}

const TypeOps kDataOps{"value", &writeData, &readData};

}  // namespace

template <>
const TypeOps& detail::RecordOps<DataValue>() {
  return kDataOps;
}

// Its table is in table.h.
OSTREL_RECORD_OPS(Record)

}  // namespace ostrel::protocol
