// Addon records: the chains of records that the in-game addon keeps in its saved data. Reads
// them out of the parsed `OstrelDB` global, checks their identity, recomputes the short hash the
// addon stores in each record, and builds the exact bytes an upload signature covers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/record/datamap.h"

namespace ostrel::luasv {
class Value;
class TablePtr;
}  // namespace ostrel::luasv

namespace ostrel::record {

struct Record {
  std::string Kind{};    // never empty in a valid record
  std::string ID{};      // Origin ":" Seq
  std::string Origin{};  // the character that authored the chain
  int64_t Seq = 0;       // place in the origin's chain, from 1
  std::string Prev{};    // Hash of the record before it (not checked)
  int64_t T = 0;         // Unix seconds
  DataMap Data{};
  std::string Hash{};  // the addon's hash, as stored by the addon
  bool Live = false;
  bool Tampered = false;
  bool BrokenChain = false;
  bool Test = false;

  // Kind and Origin present, Seq at least 1, ID exactly Origin ":" Seq.
  base::Result<void> Validate() const;
  // The test flag is set or the ID begins with "TEST:".
  bool IsTest() const;

  friend bool operator==(const Record&, const Record&) = default;
};

// Records are shared: lists and caches hold them by reference and never change them.
using RecordPtr = std::shared_ptr<const Record>;

// The records of the addon's saved global, sorted by ID in byte order. Entries that fail the
// reading are dropped without a word; only an `OstrelDB` that is not a table fails.
base::Result<std::vector<RecordPtr>> FromOstrelDB(const luasv::Value& db);

// One record table as the addon stores it; the first problem found is the error.
base::Result<Record> fromTable(const luasv::Value& table);

// The record as the addon stores it, the inverse of fromTable: kind, id, origin, seq, prev, t,
// hash and data, and each of the flags live, tampered, brokenChain and test only when set. For
// the programs that write saved files of their own (generators, tests, benchmarks).
luasv::TablePtr ToTable(const Record& r);

// The text the addon hashes: Kind, ID, Prev, T, then key=value per data entry in byte order, one
// per line, nothing escaped, no line feed after the last.
std::string AddonCanonical(const Record& r);
// The same text appended to out.
void AppendAddonCanonical(std::string& out, const Record& r);
// Adler-32 of AddonCanonical as 8 lower-case hex digits.
std::string AddonHash(const Record& r);
// The same, with the canonical text built in scratch (its old contents dropped), so that a
// caller hashing many records reuses one buffer instead of allocating a text for each.
std::string AddonHash(const Record& r, std::string& scratch);
// Adler-32 of any bytes as 8 lower-case hex digits.
std::string Adler32Hex(std::string_view bytes);

// The bytes an upload signature covers: "ostrel-record-v1", a line feed and one line of
// compact JSON {"data":{...},"id":..,"kind":..,"origin":..,"prev":..,"seq":..,"t":..}.
std::string SigningBytes(const Record& r);

// A number as the game's Lua prints it (%.14g).
std::string LuaNumber(double v);

// Whether every text the record carries over the wire (kind, id, origin, prev, hash, data keys
// and string values) is valid UTF-8. A record that is not can't travel in a JSON body and keep a
// signature the server can recompute, so it is neither signed nor sent; the error names the
// first bad field ("data.zone is not valid UTF-8") and serves as the rejection reason.
base::Result<void> CheckUTF8(const Record& r);

}  // namespace ostrel::record
