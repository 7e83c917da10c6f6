// The exact JSON writer. Signed bodies and stored files are built only with it, so their bytes
// are fixed: keys in the order the caller writes them, strings escaped as AppendJsonString says,
// numbers written as JsonFloat says.
//
// Omitting empty fields and ordering map keys are the caller's decisions; `SortedKeys` and
// `IsEmpty`-style checks live with the records that know their fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::base {

class JsonWriter {
 public:
  // indent: false for compact output; true for each member and element on a line of its own,
  // indented two blanks per level, ": " after a key, and the closing bracket on a line of its own
  // at its opener's level (empty objects and arrays stay "{}" and "[]").
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // A finite double as JsonFloat writes it (1e+21, 1e-7, 0.000001). A NaN or an infinity is
  // written as null and marks the writer failed.
  JsonWriter& Float(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A value already in JSON form, copied as it is.
  JsonWriter& Raw(std::string_view json);

  // Room for this many bytes of output, for large documents written in one go.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  bool Failed() const { return failed_; }
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  void close(char bracket);
  struct Level {
    bool array;
    int count;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool indent_;
  bool after_key_ = false;
  bool failed_ = false;
};

// Appends s as a JSON string: \" \\ \b \f \n \r \t, other controls as \u00xx,
// "<", ">" and "&" as \u003c \u003e \u0026, U+2028 and U+2029 escaped, and every invalid UTF-8
// byte as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// The JSON text of a finite double: the shortest digits that read back to the same double, plain
// (0.000001, 123456789, 1.5) while 1e-6 <= |v| < 1e21 or v is zero, else in exponent form with the
// exponent's sign and no leading zeros in it (1e+21, 1e-7, 1.5e-10).
std::string JsonFloat(double v);

}  // namespace ostrel::base
