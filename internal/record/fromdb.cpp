// Reading records out of the addon's saved data.
#include <cmath>
#include <optional>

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

}  // namespace

base::Result<Record> fromTable(const luasv::Value& value) {
  Record r;
  const luasv::Table* t = value.TableOrNull();
  if (t == nullptr) return base::Failf("record is {}, not a table", value.TypeName());

  std::optional<base::Error> problem;
  auto note = [&](std::string text) {
    if (!problem) problem = base::Error(std::move(text));
  };

  const std::pair<const char*, std::string*> strings[] = {{"kind", &r.Kind},
                                                          {"id", &r.ID},
                                                          {"origin", &r.Origin},
                                                          {"prev", &r.Prev},
                                                          {"hash", &r.Hash}};
  for (const auto& [key, field] : strings) {
    const luasv::Value& v = t->Get(key);
    if (v.IsString())
      *field = std::string(v.AsString());
    else
      note(fmt::format("{} is not a string", key));
  }

  const std::pair<const char*, int64_t*> wholes[] = {{"seq", &r.Seq}, {"t", &r.T}};
  for (const auto& [key, field] : wholes) {
    const luasv::Value& v = t->Get(key);
    double n = v.AsNumber();
    if (v.IsNumber() && std::isfinite(n) && std::trunc(n) == n && std::fabs(n) <= kMaxWhole)
      *field = static_cast<int64_t>(n);  // exact: whole and within 2^53
    else
      note(fmt::format("{} is not a whole number", key));
  }

  r.Live = t->Get("live").AsBool();
  r.Tampered = t->Get("tampered").AsBool();
  r.BrokenChain = t->Get("brokenChain").AsBool();
  r.Test = t->Get("test").AsBool();

  const luasv::Table* data = t->Get("data").TableOrNull();
  if (data == nullptr) return base::Failf("data is not a table");
  r.Data.reserve(data->Len());
  for (const auto& [k, v] : *data) {
    if (!k.IsString()) return base::Failf("data key {} is not a string", keyText(k));
    std::string key(k.AsString());
    switch (v.type()) {
      case luasv::Value::Type::Boolean:
        r.Data.emplace(std::move(key), v.AsBool());
        break;
      case luasv::Value::Type::Number:
        r.Data.emplace(std::move(key), v.AsNumber());
        break;
      case luasv::Value::Type::String:
        r.Data.emplace(std::move(key), std::string(v.AsString()));
        break;
      default:
        return base::Failf("data.{} is {}, not a plain value", key, v.TypeName());
    }
  }

  if (problem) return base::Fail(*problem);
  OSTREL_RETURN_IF_ERROR(r.Validate());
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
  // Entries are walked in key order, so string keys come in byte order and the records that
  // are kept (key equal to their ID) come out sorted by ID.
  for (const auto& [key, value] : *records) {
    if (!key.IsString() || !value.IsTable()) continue;
    auto r = fromTable(value);
    if (!r || r->ID != key.AsString()) continue;
    out.push_back(std::make_shared<const Record>(std::move(*r)));
  }
  return out;
}

}  // namespace ostrel::record
