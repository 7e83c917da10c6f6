// Reading records out of the addon's saved data.
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "internal/base/number.h"
#include "internal/luasv/luasv.h"
#include "internal/record/record.h"

namespace ostrel::record {

namespace {

// The largest magnitude a whole number may have and still be exact in a double.
constexpr double kMaxWhole = 9007199254740992.0;  // 2^53

// A key as error messages show it: a number as FormatFloatG writes it, a boolean as true or
// false, a string as it is, anything else by its kind's name.
std::string keyText(const luasv::Value& k) {
  switch (k.type()) {
    case luasv::Value::Type::Number:
      return base::FormatFloatG(k.AsNumber());
    case luasv::Value::Type::Boolean:
      return k.AsBool() ? "true" : "false";
    case luasv::Value::Type::String:
      return std::string(k.AsString());
    default:
      return std::string(k.TypeName());
  }
}

// The keys of a record table that the reading looks at.
enum slot : int {
  kKind,
  kID,
  kOrigin,
  kPrev,
  kHash,
  kSeq,
  kT,
  kLive,
  kTampered,
  kBrokenChain,
  kTest,
  kData,
  kSlots,
  kOther = kSlots
};

// The slot of a key: told apart by length and first byte, then compared whole (compilers turn
// the comparisons with a short constant into a load and a compare).
slot slotOf(std::string_view k) {
  auto is = [&](std::string_view name, slot s) { return k == name ? s : kOther; };
  switch (k.size()) {
    case 1:
      return is("t", kT);
    case 2:
      return is("id", kID);
    case 3:
      return is("seq", kSeq);
    case 4:
      switch (k[0]) {
        case 'd':
          return is("data", kData);
        case 'h':
          return is("hash", kHash);
        case 'k':
          return is("kind", kKind);
        case 'l':
          return is("live", kLive);
        case 'p':
          return is("prev", kPrev);
        case 't':
          return is("test", kTest);
      }
      return kOther;
    case 6:
      return is("origin", kOrigin);
    case 8:
      return is("tampered", kTampered);
    case 11:
      return is("brokenChain", kBrokenChain);
  }
  return kOther;
}

const luasv::Value kNil;

// The values of a record table under the keys above (nil when absent), found in one walk of the
// table's entries instead of a search per key.
struct fields {
  const luasv::Value* at[kSlots];

  explicit fields(const luasv::Table& t) {
    for (const luasv::Value*& v : at) v = &kNil;
    for (const luasv::Table::Entry& e : t) {
      if (!e.key.IsString()) continue;
      const slot s = slotOf(e.key.AsString());
      if (s != kOther) at[s] = &e.value;
    }
  }
  const luasv::Value& operator[](slot s) const { return *at[s]; }
};

// Reads one record table into r, which starts as a new record; the first problem is the error.
base::Result<void> readRecord(const fields& f, Record& r) {
  std::optional<base::Error> problem;
  auto note = [&](std::string text) {
    if (!problem) problem = base::Error(std::move(text));
  };

  const std::tuple<slot, const char*, std::string*> strings[] = {{kKind, "kind", &r.Kind},
                                                                 {kID, "id", &r.ID},
                                                                 {kOrigin, "origin", &r.Origin},
                                                                 {kPrev, "prev", &r.Prev},
                                                                 {kHash, "hash", &r.Hash}};
  for (const auto& [s, key, field] : strings) {
    const luasv::Value& v = f[s];
    if (v.IsString())
      *field = std::string(v.AsString());  // an exact allocation, taken over by the field
    else
      note(fmt::format("{} is not a string", key));
  }

  const std::tuple<slot, const char*, int64_t*> wholes[] = {{kSeq, "seq", &r.Seq}, {kT, "t", &r.T}};
  for (const auto& [s, key, field] : wholes) {
    const luasv::Value& v = f[s];
    double n = v.AsNumber();
    if (v.IsNumber() && std::isfinite(n) && std::trunc(n) == n && std::fabs(n) <= kMaxWhole)
      *field = static_cast<int64_t>(n);  // exact: whole and within 2^53
    else
      note(fmt::format("{} is not a whole number", key));
  }

  r.Live = f[kLive].AsBool();
  r.Tampered = f[kTampered].AsBool();
  r.BrokenChain = f[kBrokenChain].AsBool();
  r.Test = f[kTest].AsBool();

  const luasv::Table* data = f[kData].TableOrNull();
  if (data == nullptr) return base::Failf("data is not a table");
  r.Data.reserve(data->Len());
  for (const auto& [k, v] : *data) {
    if (!k.IsString()) return base::Failf("data key {} is not a string", keyText(k));
    // The table's string keys come in byte order, each once: every entry goes at the end.
    const std::string_view key = k.AsString();
    switch (v.type()) {
      case luasv::Value::Type::Boolean:
        r.Data.emplace_hint(r.Data.end(), key, v.AsBool());
        break;
      case luasv::Value::Type::Number:
        r.Data.emplace_hint(r.Data.end(), key, v.AsNumber());
        break;
      case luasv::Value::Type::String:
        r.Data.emplace_hint(r.Data.end(), key,
                            PlainValue(std::in_place_type<std::string>, v.AsString()));
        break;
      default:
        return base::Failf("data.{} is {}, not a plain value", key, v.TypeName());
    }
  }

  if (problem) return base::Fail(*problem);
  return r.Validate();
}

}  // namespace

base::Result<Record> fromTable(const luasv::Value& value) {
  const luasv::Table* t = value.TableOrNull();
  if (t == nullptr) return base::Failf("record is {}, not a table", value.TypeName());
  Record r;
  OSTREL_RETURN_IF_ERROR(readRecord(fields(*t), r));
  return r;
}

luasv::TablePtr ToTable(const Record& r) {
  luasv::TablePtr t = luasv::NewTable();
  t->Set("kind", r.Kind);
  t->Set("id", r.ID);
  t->Set("origin", r.Origin);
  t->Set("seq", r.Seq);
  t->Set("prev", r.Prev);
  t->Set("t", r.T);
  t->Set("hash", r.Hash);
  const std::pair<const char*, bool> flags[] = {
      {"live", r.Live}, {"tampered", r.Tampered}, {"brokenChain", r.BrokenChain}, {"test", r.Test}};
  for (const auto& [key, set] : flags)
    if (set) t->Set(key, true);
  luasv::TablePtr data = luasv::NewTable();
  for (const auto& [k, v] : r.Data)
    std::visit([&](const auto& x) { data->Set(k, luasv::Value(x)); }, v);
  t->Set("data", data);
  return t;
}

base::Result<std::vector<RecordPtr>> FromOstrelDB(const luasv::Value& db) {
  const luasv::Table* t = db.TableOrNull();
  if (t == nullptr) return base::Failf("OstrelDB is {}, not a table", db.TypeName());
  std::vector<RecordPtr> out;
  const luasv::Table* records = t->Get("records").TableOrNull();
  if (records == nullptr) return out;
  out.reserve(records->Len());
  // Each record is read straight into the shared record the list will hold; one that fails
  // leaves its storage to the next.
  std::shared_ptr<Record> next;
  // Entries are walked in key order, so string keys come in byte order and the records that
  // are kept (key equal to their ID) come out sorted by ID.
  const std::span<const luasv::Table::Entry> entries = records->Entries();
  for (size_t i = 0; i < entries.size(); i++) {
    // The record tables lie in the file's order, not in key order: ask for the memory of the
    // next ones ahead (the table two on, the entries of the one after this), so that it is
    // there when its turn comes instead of each walk waiting for it.
    if (i + 2 < entries.size())
      if (const luasv::Table* ahead = entries[i + 2].value.TableOrNull()) __builtin_prefetch(ahead);
    if (i + 1 < entries.size())
      if (const luasv::Table* ahead = entries[i + 1].value.TableOrNull()) {
        const char* first = reinterpret_cast<const char*>(ahead->Entries().data());
        for (size_t line = 0; line < ahead->Len() * sizeof(luasv::Table::Entry) && line < 512;
             line += 64)
          __builtin_prefetch(first + line);
      }
    const luasv::Value& key = entries[i].key;
    const luasv::Table* rt = entries[i].value.TableOrNull();
    if (!key.IsString() || rt == nullptr) continue;
    const fields f(*rt);
    // A record whose ID is not its key is dropped whatever else it holds: test that first.
    if (!f[kID].IsString() || f[kID].AsString() != key.AsString()) continue;
    if (next)
      *next = Record{};
    else
      next = std::make_shared<Record>();
    if (!readRecord(f, *next)) continue;
    out.push_back(std::move(next));
  }
  return out;
}

}  // namespace ostrel::record
