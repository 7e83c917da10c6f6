// The two canonical texts of a record: the addon's hashed text and the signed bytes.
#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "internal/base/number.h"
#include "internal/record/record.h"

namespace ostrel::record {

namespace {

// Appends v as "%.14g" prints it. The reader of General.log hashes every record it reads, so
// this stays off the general formatting machinery: whole numbers of at most 14 digits (levels,
// counts, times; "%.14g" prints them as plain integers) go through the integer conversion, other
// finite numbers through std::to_chars, which prints as printf does with the same precision.
void appendLuaNumber(std::string& out, double v) {
  char buf[32];
  std::to_chars_result r;
  if (v == std::trunc(v) && std::fabs(v) < 1e14 && !(v == 0 && std::signbit(v))) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
  } else if (std::isfinite(v)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 14);
  } else {
    out += fmt::format("{:.14g}", v);  // "inf", "-inf", "nan"
    return;
  }
  out.append(buf, r.ptr);
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

std::string LuaNumber(double v) {
  std::string out;
  appendLuaNumber(out, v);
  return out;
}

void AppendAddonCanonical(std::string& out, const Record& r) {
  // One allocation at most: the texts as they are, and room for each number.
  size_t size = r.Kind.size() + r.ID.size() + r.Prev.size() + 24;
  for (const auto& [key, value] : r.Data) {
    const std::string* s = std::get_if<std::string>(&value);
    size += key.size() + 2 + (s ? s->size() : 24);
  }
  out.reserve(out.size() + size);
  out += r.Kind;
  out += '\n';
  out += r.ID;
  out += '\n';
  out += r.Prev;
  out += '\n';
  appendInt(out, r.T);
  for (const auto& [key, value] : r.Data) {
    out += '\n';
    out += key;
    out += '=';
    if (auto b = std::get_if<bool>(&value))
      out += *b ? "true" : "false";
    else if (auto n = std::get_if<double>(&value))
      appendLuaNumber(out, *n);
    else
      out += std::get<std::string>(value);
  }
}

std::string AddonCanonical(const Record& r) {
  std::string out;
  AppendAddonCanonical(out, r);
  return out;
}

std::string Adler32Hex(std::string_view bytes) {
  uLong sum = adler32(0L, Z_NULL, 0);
  // adler32 takes a uInt length; feed long inputs in pieces.
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    sum = adler32(sum, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, sum >>= 4) out[size_t(i)] = kHex[sum & 15];
  return out;
}

std::string AddonHash(const Record& r) { return Adler32Hex(AddonCanonical(r)); }

std::string AddonHash(const Record& r, std::string& scratch) {
  scratch.clear();
  AppendAddonCanonical(scratch, r);
  return Adler32Hex(scratch);
}

namespace {

// A JSON string as the signed bytes write it: only the quote, the backslash and the bytes below
// 32 and 127 are escaped (LF as \n, the others as \u00xx); every other byte, 128 and above
// included, is copied as it is. The server recomputes these bytes, so the rule is fixed.
void appendSignedString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string SigningBytes(const Record& r) {
  std::string out = "ostrel-record-v1\n{\"data\":{";
  bool first = true;
  for (const auto& [key, value] : r.Data) {
    if (!first) out += ',';
    first = false;
    appendSignedString(out, key);
    out += ':';
    if (auto b = std::get_if<bool>(&value))
      out += *b ? "true" : "false";
    else if (auto n = std::get_if<double>(&value))
      out += base::FormatNumber(*n);
    else
      appendSignedString(out, std::get<std::string>(value));
  }
  out += "},\"id\":";
  appendSignedString(out, r.ID);
  out += ",\"kind\":";
  appendSignedString(out, r.Kind);
  out += ",\"origin\":";
  appendSignedString(out, r.Origin);
  out += ",\"prev\":";
  appendSignedString(out, r.Prev);
  out += fmt::format(",\"seq\":{},\"t\":{}}}", r.Seq, r.T);
  return out;
}

}  // namespace ostrel::record
