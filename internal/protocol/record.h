// The wire form of one addon record, as uploads and the catch-up answer carry it, and the
// conversions between it and record::Record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "internal/base/error.h"
#include "internal/record/record.h"

namespace ostrel::protocol {

// A JSON object or array found in a record's data, kept as its JSON text. No valid addon record
// holds one (ToRecord refuses it), but the wire record keeps what the server sent.
struct RawJSON {
  std::string Text{};
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// One value of a wire record's data: whatever JSON can hold. Only a boolean, a number or a
// string makes a plain value of an addon record; null and RawJSON are refused by ToRecord.
using DataValue = std::variant<std::nullptr_t, bool, double, std::string, RawJSON>;
// Data keys in byte order.
using DataMap = std::map<std::string, DataValue, std::less<>>;

// JSON keys in field order: "kind", "id", "origin", "seq", "prev", "t", "data", "hash"; every key
// is always written. The addon's four flags do not travel.
struct Record {
  std::string Kind{};
  std::string ID{};
  std::string Origin{};
  int64_t Seq = 0;
  std::string Prev{};
  int64_t T = 0;
  DataMap Data{};
  std::string Hash{};

  // The addon record: the fields and the data copied, the flags false. A data value that is not
  // a boolean, a number or a string fails with "data.<key> is not a plain value". It does not
  // run Validate; callers do.
  base::Result<record::RecordPtr> ToRecord() const;

  friend bool operator==(const Record&, const Record&) = default;
};

// The wire record of an addon record (flags dropped, data copied). Checks nothing.
Record FromRecord(const record::Record& r);

}  // namespace ostrel::protocol
