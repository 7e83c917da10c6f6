/*
 * Copies a record field by field between its wire form and its addon form; only the way in can
 * fail, on a data value the addon type does not take.
 */
#include "internal/protocol/record.h"

#include <memory>

namespace ostrel::protocol {

base::Result<record::RecordPtr> Record::ToRecord() const {
  auto r = std::make_shared<record::Record>();
  r->Kind = Kind;
  r->ID = ID;
  r->Origin = Origin;
  r->Seq = Seq;
  r->Prev = Prev;
  r->T = T;
  r->Hash = Hash;
  r->Data.reserve(Data.size());
  // Null and RawJSON match none of the branches and end the conversion. With bad values under both
  // "a" and "b" the error names a, the first in byte order.
  for (const auto& [key, value] : Data) {
    if (auto b = std::get_if<bool>(&value))
      r->Data.emplace_hint(r->Data.end(), key, *b);
    else if (auto n = std::get_if<double>(&value))
      r->Data.emplace_hint(r->Data.end(), key, *n);
    else if (auto s = std::get_if<std::string>(&value))
      r->Data.emplace_hint(r->Data.end(), key, *s);
    else
      return base::Failf("data.{} is not a plain value", key);
  }
  return record::RecordPtr(std::move(r));
}

Record FromRecord(const record::Record& r) {
  Record w{.Kind = r.Kind,
           .ID = r.ID,
           .Origin = r.Origin,
           .Seq = r.Seq,
           .Prev = r.Prev,
           .T = r.T,
           .Hash = r.Hash};
  for (const auto& [key, value] : r.Data) {
    // The spelled-out return type gives each alternative the same result type, as std::visit
    // requires.
    DataValue v = std::visit([](const auto& x) -> DataValue { return x; }, value);
    w.Data.emplace_hint(w.Data.end(), key, std::move(v));
  }
  return w;
}

}  // namespace ostrel::protocol
