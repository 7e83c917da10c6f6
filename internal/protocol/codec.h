// Reading and writing the wire records as JSON.
//
// Every record has one table of its fields (JSON key, member, omitted-when-empty mark) that drives
// both directions, so a key is spelled once. Writing goes through base::JsonWriter: keys in field
// order, map keys in byte order, a marked field left out when it is false, 0, "", an empty list or
// map or an absent optional; a present optional always written, even when it holds 0; a list or
// map that is empty and not marked written as null (std::optional<std::vector<T>> keeps an absent
// list, written null, apart from a present empty one, written []); bytes as padded standard
// base64. Reading streams the text through nlohmann-json's SAX parser straight into the records,
// so a large answer never exists as a JSON tree: unknown keys are skipped, missing keys leave zero
// values, null reads as empty (an absent optional), and a value of the wrong JSON type fails the
// read with its path ("notices[3].a: want number, got text").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace ostrel::protocol {

// A field that travels as padded standard base64.
using Bytes = std::vector<std::uint8_t>;

// Writes the record as one JSON value into w (compact or indented, as w was made).
template <class T>
void Write(base::JsonWriter& w, const T& v);

// The record as compact JSON; fails when a number is NaN or infinite (JSON has no form for them).
template <class T>
base::Result<std::string> Marshal(const T& v);

// Reads a record from JSON text. Fails on text that is not one JSON value, or on a value of the
// wrong JSON type anywhere in the record.
template <class T>
base::Result<T> Unmarshal(std::string_view json);

// Reads a record from JSON text into v, as Unmarshal does, but keeps what was read when the read
// fails: every list then holds the elements that read whole before the fault, in order (an
// element cut short is left out), and the fields before the fault hold their values. For answers
// whose items the caller marks one by one ({"results":[{"id":"a",...},{"id":5}]} gives the
// first result and the error).
template <class T>
base::Result<void> UnmarshalInto(std::string_view json, T& v);

}  // namespace ostrel::protocol
