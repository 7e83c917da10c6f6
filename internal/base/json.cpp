/*
 * Builds JSON text by appending to one string, while a stack of open containers decides commas and
 * indentation. Values, keys and opening brackets first pass through beforeValue, which writes any
 * separator due. The caller must pair each Begin with its End and write a Key before each value in
 * an object.
 */
#include "internal/base/json.h"

#include <charconv>
#include <cmath>

#include "internal/base/utf8.h"

namespace ostrel::base {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  // Bytes from start up to i are plain and not yet copied, so a branch that writes an escape
  // flushes first, then sets start past the input it replaced.
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // The width tells an invalid byte from a real U+FFFD in the input, which takes three bytes and
    // is copied unchanged.
    if (r.r == kRuneError && r.width == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.r == 0x2028 || r.r == 0x2029) {
      flush(i);
      out += r.r == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  flush(s.size());
  out += '"';
}

std::string JsonFloat(double v) {
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise come out as 0e+00.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // to_chars writes at least two exponent digits; the exponent has no leading zero ("e-7").
    size_t e = s.find('e');
    // In 1e-07 the tail "e-07" has length 4 and a 0 at e + 2, giving 1e-7; 1e-10 has a 1 there and
    // stays.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4)
      s.erase(e + 2, 1);
  }
  return s;
}

void JsonWriter::newline() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::beforeValue() {
  // The key already wrote the comma and raised the count, so its value adds neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (l.count++ > 0) out_ += ',';
  if (indent_) newline();
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({false, 0});
  return *this;
}

// Needs an open container, since back() on an empty stack is undefined. Popping before newline()
// puts the bracket at its opener's depth.
void JsonWriter::close(char bracket) {
  bool had = stack_.back().count > 0;
  stack_.pop_back();
  if (indent_ && had) newline();
  out_ += bracket;
}

JsonWriter& JsonWriter::EndObject() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  beforeValue();
  AppendJsonString(out_, k);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Float(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    failed_ = true;
    out_ += "null";
  } else {
    out_ += JsonFloat(v);
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  // The text counts as one value and is neither escaped nor checked, so it must be exactly one
  // complete value.
  beforeValue();
  out_ += json;
  return *this;
}

}  // namespace ostrel::base
