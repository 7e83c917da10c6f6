// Catchup.lua's text with the record rows written straight from the records. A file of 40,000
// rows is some 10 MB; building a table for every row and every data map only to hand them to the
// Lua writer cost more than the text itself. The text here is the writer's, byte for byte, for
// the tables that entryTable would build: the rows' keys in the writer's key order (kRowKeys,
// data keys in byte order), texts quoted by luasv::AppendQuoted, numbers as base::FormatNumber
// writes them. Whatever that can't promise (a non-finite number, data keys that do not come in
// byte order, a value nested near the writer's depth limit) sends the whole file through the
// tables and the writer itself, so its errors stay its own.
#include <charconv>
#include <cmath>

#include "internal/base/number.h"
#include "internal/linkaddon/catchup_internal.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/linkaddon/linkaddon_internal.h"

namespace ostrel::linkaddon::detail {

namespace {

// A whole number below 1e15 in magnitude is written as a decimal integer, as FormatNumber
// writes it, without its string.
constexpr int64_t kWholeBelow = 1'000'000'000'000'000;

void appendInteger(std::string& out, int64_t v) {
  if (v <= -kWholeBelow || v >= kWholeBelow) {
    out += base::FormatNumber(static_cast<double>(v));
    return;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A finite number.
void appendNumber(std::string& out, double d) {
  if (d == std::trunc(d) && std::fabs(d) < 1e15)
    appendInteger(out, static_cast<int64_t>(d));  // -0 as 0, as FormatNumber writes it
  else
    out += base::FormatNumber(d);
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  out += "[\"";
  out += key;
  out += "\"] = ";
  luasv::AppendQuoted(out, value);
  out += ",\n";
}

// One row at the end of out; false when it can't be written here (out then holds part of it).
bool appendRow(std::string& out, const record::Record& r) {
  out += "{\n[\"data\"] = {\n";
  bool first = true;
  std::string_view last;
  for (const auto& kv : r.Data) {
    std::string_view key(kv.first);
    if (!first && !(last < key)) return false;  // the writer's order is the bytes' order
    first = false;
    last = key;
    out += '[';
    luasv::AppendQuoted(out, key);
    out += "] = ";
    bool ok = std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, bool>) {
            out += x ? "true" : "false";
            return true;
          } else if constexpr (std::is_same_v<X, double>) {
            if (!std::isfinite(x)) return false;
            appendNumber(out, x);
            return true;
          } else if constexpr (std::is_same_v<X, std::string>) {
            luasv::AppendQuoted(out, x);
            return true;
          } else {
            return false;
          }
        },
        kv.second);
    if (!ok) return false;
    out += ",\n";
  }
  out += "},\n";
  appendText(out, "hash", r.Hash);
  appendText(out, "id", r.ID);
  appendText(out, "kind", r.Kind);
  appendText(out, "origin", r.Origin);
  appendText(out, "prev", r.Prev);
  out += "[\"seq\"] = ";
  appendInteger(out, r.Seq);
  out += ",\n[\"t\"] = ";
  appendInteger(out, r.T);
  out += ",\n}";
  return true;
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
// the writer refuses a table kMaxDepth deep; EmitValue counts from the value itself.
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
      auto key = luasv::EmitValue(e.key);
      if (!key) return false;
      out += *key;
    }
    out += "] = ";
    if (e.key.IsString() && e.key.AsString() == "records") {
      placed = true;
      out += "{\n";
      int64_t n = 0;
      for (const record::Record* r : records) {
        out += '[';
        appendInteger(out, ++n);
        out += "] = ";
        if (!appendRow(out, *r)) return false;
        out += ",\n";
      }
      out += '}';
    } else {
      if (!shallowerThan(e.value, kEntryValueLevels)) return false;
      auto value = luasv::EmitValue(e.value);
      if (!value) return false;
      out += *value;
    }
    out += ",\n";
  }
  out += '}';
  return placed || records.empty();
}

// Somewhat more than the rows' size, for one allocation of the text (pages of it that are never
// written are never touched): their texts and numbers, and the keys and punctuation around them.
// Quoting may make a text longer than that; the text then grows.
size_t rowsSize(const std::map<std::string, CatchupPart>& parts) {
  size_t n = 0;
  for (const auto& [mark, p] : parts)
    for (const record::Record* r : p.records) {
      n += 128;
      rowValues(*r, [&](std::string_view s) { n += s.size() + 12; }, [&](double) { n += 32; });
    }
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
  out.reserve(rowsSize(parts) + (1 << 20));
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
