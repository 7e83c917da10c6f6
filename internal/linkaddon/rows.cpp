// Catchup.lua's text with the record rows written straight from the records. A file of 40,000
// rows is some 10 MB; building a table for every row and every data map only to hand them to the
// Lua writer cost more than the text itself. The text here is the writer's, byte for byte, for
// the tables that entryTable would build: the rows' keys in the writer's key order (kRowKeys,
// data keys in byte order), texts quoted as luasv::AppendQuoted quotes them, numbers as
// base::FormatNumber writes them. Whatever that can't promise (a non-finite number, data keys that
// do not come in byte order, a value nested near the writer's depth limit) sends the whole file
// through the tables and the writer itself, so its errors stay its own.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "internal/base/number.h"
#include "internal/linkaddon/catchup_internal.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/linkaddon/linkaddon_internal.h"

namespace ostrel::linkaddon::detail {

namespace {

// A whole number below 1e15 in magnitude is written as a decimal integer, as FormatNumber
// writes it, without its string.
constexpr int64_t kWholeBelow = 1'000'000'000'000'000;

// A row is written through a cursor into room made for it at once (rowRoom): the longest text a
// number takes, and four bytes for each byte of a text (the longest escape).
constexpr size_t kNumberRoom = 32;  // "-1.7976931348623157e+308" is 24

size_t textRoom(std::string_view s) { return 4 * s.size() + 8; }

template <size_t N>
char* put(char* q, const char (&lit)[N]) {
  std::memcpy(q, lit, N - 1);
  return q + N - 1;
}

char* put(char* q, std::string_view s) {
  std::memcpy(q, s.data(), s.size());
  return q + s.size();
}

char* putInteger(char* q, int64_t v) {
  if (v <= -kWholeBelow || v >= kWholeBelow)
    return put(q, base::FormatNumber(static_cast<double>(v)));
  return std::to_chars(q, q + kNumberRoom, v).ptr;
}

// A finite number.
char* putNumber(char* q, double d) {
  if (d == std::trunc(d) && std::fabs(d) < 1e15)
    return putInteger(q, static_cast<int64_t>(d));  // -0 as 0, as FormatNumber writes it
  return put(q, base::FormatNumber(d));
}

// Whether any of the 8 bytes of x needs an escape: below 32, 127, '"' or '\\'. (Bytes of 128 and
// above never do.) A false alarm only sends the 8 bytes through the byte loop.
bool anyEscape(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto zero = [&](uint64_t v) { return (v - ones) & ~v & highs; };
  return (((x - 0x20 * ones) & ~x & highs) | zero(x ^ (0x22 * ones)) | zero(x ^ (0x5c * ones)) |
          zero(x ^ (0x7f * ones))) != 0;
}

// A text quoted as luasv::AppendQuoted quotes it.
char* putQuoted(char* q, std::string_view s) {
  *q++ = '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      if (!anyEscape(x)) {
        std::memcpy(q, p, 8);
        p += 8;
        q += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(*p++);
    if (c >= 32 && c != 127 && c != '"' && c != '\\') {
      *q++ = static_cast<char>(c);
      continue;
    }
    *q++ = '\\';
    switch (c) {
      case '"':
        *q++ = '"';
        break;
      case '\\':
        *q++ = '\\';
        break;
      case '\n':
        *q++ = 'n';
        break;
      case '\r':
        *q++ = 'r';
        break;
      default:
        *q++ = static_cast<char>('0' + c / 100);
        *q++ = static_cast<char>('0' + c / 10 % 10);
        *q++ = static_cast<char>('0' + c % 10);
    }
  }
  *q++ = '"';
  return q;
}

// The room one row may take, its place in the list and punctuation included.
size_t rowRoom(const record::Record& r) {
  size_t n = 256;
  rowValues(
      r, [&](std::string_view s) { n += textRoom(s) + 8; }, [&](double) { n += kNumberRoom + 8; });
  return n;
}

// The row of the list's nth record ("[n] = {...},\n") at the end of out; false when it can't be
// written here (out then holds part of it).
bool appendRow(std::string& out, int64_t n, const record::Record& r) {
  const size_t at = out.size();
  bool ok = true;
  out.resize_and_overwrite(at + rowRoom(r), [&](char* base, size_t) {
    char* q = base + at;
    *q++ = '[';
    q = putInteger(q, n);
    q = put(q, "] = {\n[\"data\"] = {\n");
    bool first = true;
    std::string_view last;
    for (const auto& kv : r.Data) {
      std::string_view key(kv.first);
      if (!first && !(last < key)) ok = false;  // the writer's order is the bytes' order
      first = false;
      last = key;
      *q++ = '[';
      q = putQuoted(q, key);
      q = put(q, "] = ");
      std::visit(
          [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, bool>) {
              q = x ? put(q, "true") : put(q, "false");
            } else if constexpr (std::is_same_v<X, double>) {
              if (std::isfinite(x))
                q = putNumber(q, x);
              else
                ok = false;
            } else if constexpr (std::is_same_v<X, std::string>) {
              q = putQuoted(q, x);
            } else {
              ok = false;
            }
          },
          kv.second);
      q = put(q, ",\n");
      if (!ok) break;
    }
    q = put(q, "},\n[\"hash\"] = ");
    q = putQuoted(q, r.Hash);
    q = put(q, ",\n[\"id\"] = ");
    q = putQuoted(q, r.ID);
    q = put(q, ",\n[\"kind\"] = ");
    q = putQuoted(q, r.Kind);
    q = put(q, ",\n[\"origin\"] = ");
    q = putQuoted(q, r.Origin);
    q = put(q, ",\n[\"prev\"] = ");
    q = putQuoted(q, r.Prev);
    q = put(q, ",\n[\"seq\"] = ");
    q = putInteger(q, r.Seq);
    q = put(q, ",\n[\"t\"] = ");
    q = putInteger(q, r.T);
    q = put(q, ",\n},\n");
    return static_cast<size_t>(q - base);
  });
  return ok;
}

// Whether every table in v lies fewer than `levels` tables below v itself.
bool shallowerThan(const luasv::Value& v, int levels) {
  const luasv::Table* t = v.TableOrNull();
  if (!t) return true;
  if (levels <= 0) return false;
  for (const luasv::Table::Entry& e : *t)
    if (!shallowerThan(e.value, levels - 1)) return false;  // keys are never tables
  return true;
}

// An entry's values lie two tables deep in the file (OstrelAppCatchup's table, the entry), and
// the writer refuses a table kMaxDepth deep; EmitValueTo counts from the value itself.
constexpr int kEntryValueLevels = luasv::kMaxDepth - 2;

// One entry at the end of out, its rows in place of its "records" value; false when it can't
// be written here.
bool appendEntry(std::string& out, const luasv::Table& entry,
                 const std::vector<const record::Record*>& records) {
  bool placed = false;
  out += "{\n";
  for (const luasv::Table::Entry& e : entry) {
    out += '[';
    if (e.key.IsString()) {
      luasv::AppendQuoted(out, e.key.AsString());
    } else {
      if (!luasv::EmitValueTo(out, e.key)) return false;
    }
    out += "] = ";
    if (e.key.IsString() && e.key.AsString() == "records") {
      placed = true;
      out += "{\n";
      int64_t n = 0;
      for (const record::Record* r : records)
        if (!appendRow(out, ++n, *r)) return false;
      out += '}';
    } else {
      if (!shallowerThan(e.value, kEntryValueLevels)) return false;
      if (!luasv::EmitValueTo(out, e.value)) return false;
    }
    out += ",\n";
  }
  out += '}';
  return placed || records.empty();
}

// The room all rows may take, for one allocation of the text: pages of it that are never written
// are never touched.
size_t rowsRoom(const std::map<std::string, CatchupPart>& parts) {
  size_t n = 0;
  for (const auto& [mark, p] : parts)
    for (const record::Record* r : p.records) n += rowRoom(*r);
  return n;
}

// The file through the tables: each entry with its rows' tables, and the writer.
base::Result<std::string> viaTables(const std::map<std::string, CatchupPart>& parts) {
  std::map<std::string, luasv::TablePtr> entries;
  for (const auto& [mark, p] : parts) {
    if (!p.entry) continue;
    luasv::TablePtr e = luasv::NewTable();
    for (const luasv::Table::Entry& x : *p.entry) e->Set(x.key, x.value);
    luasv::TablePtr rows = luasv::NewTable();
    double n = 0;
    for (const record::Record* r : p.records) rows->Set(++n, recordRow(*r));
    e->Set("records", rows);
    entries.emplace(mark, e);
  }
  return catchupText(entries);
}

}  // namespace

base::Result<std::string> catchupPartsText(const std::map<std::string, CatchupPart>& parts) {
  std::string out;
  out.reserve(rowsRoom(parts) + (1 << 20));
  out += "OstrelAppCatchup = {\n";
  for (const auto& [mark, p] : parts) {
    if (!p.entry || !ValidMark(mark)) continue;
    out += '[';
    luasv::AppendQuoted(out, mark);
    out += "] = ";
    if (!appendEntry(out, *p.entry, p.records)) return viaTables(parts);
    out += ",\n";
  }
  out += "}\n";
  return out;
}

}  // namespace ostrel::linkaddon::detail
