// One account's part of Catchup.lua: the Catchup record that holds what the server answered to
// the account's last catch-up (plus the duel reports, guild-war answers and received reports
// that change between catch-ups), and the entry table the in-game addon reads from it. Every
// key, every condition under which a key is written and every conversion here is part of the
// link addon's format.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/linkaddon/duelreport.h"
#include "internal/luasv/luasv.h"
#include "internal/protocol/catchup.h"
#include "internal/record/record.h"

namespace ostrel::linkaddon {

// The outcome of one guild-war action. Kept in the account's state file as JSON under the keys
// "Action", "OK", "Code", "Detail" and "At".
struct ActionAnswer {
  std::string Action;  // the action's name as sent
  bool OK = false;     // the server carried it out
  std::string Code;    // the refusal code (the server's or the pipeline's own); empty when none
  std::string Detail;  // the refusal's detail or the error message
  int64_t At = 0;      // Unix seconds: when the outcome was known
};

// One account's catch-up result, as written for the link addon: the feeds of the account's last
// catch-up answer as they came, and what changes between catch-ups.
struct Catchup {
  int64_t T = 0;  // when the catch-up was answered
  std::vector<record::RecordPtr> Records;
  std::vector<std::string> Unnamed;  // GUIDs of players met without learning their names
  protocol::CatchUpFeeds Feeds;      // the answer's feeds (apiclient::CatchUp::Feeds)
  // The account's own report map (by duel ID), shared rather than copied: the duel coaching
  // points it here after every coached duel. Null or empty: no duelReports section.
  std::shared_ptr<DuelReportMap> DuelReports;
  std::vector<std::string> ReportsReceived;     // IDs of reports the server has answered
  std::map<std::string, ActionAnswer> Actions;  // by guild-war action ID
};

// One account's entry table. It never fails: a guild-war state that can't be converted costs
// only the eight war keys.
luasv::TablePtr entryTable(const Catchup& c);

// entryTable without the rows of its records: the same table, with an empty table under
// "records" (WriteCatchupParts writes the rows straight from the records in its place).
luasv::TablePtr entryWithoutRecords(const Catchup& c);

// The keys of one record's row in the entry's "records" list, in key order: every row has all
// eight.
inline constexpr std::string_view kRowKeys[] = {"data",   "hash", "id",  "kind",
                                                "origin", "prev", "seq", "t"};

// Every value of one record's row under those keys, for a count of the file's distinct values:
// str(text) for the data's keys, its text values and the hash, ID, kind, origin and prev;
// num(number) for the data's numbers and seq and t (as the Lua numbers they are written as). A
// boolean is no value of its own here. The texts are views into the record.
template <class S, class N>
void rowValues(const record::Record& r, S&& str, N&& num) {
  for (const auto& kv : r.Data) {
    str(std::string_view(kv.first));
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, double>)
            num(x);
          else if constexpr (std::is_same_v<X, std::string>)
            str(std::string_view(x));
        },
        kv.second);
  }
  str(std::string_view(r.Hash));
  str(std::string_view(r.ID));
  str(std::string_view(r.Kind));
  str(std::string_view(r.Origin));
  str(std::string_view(r.Prev));
  num(static_cast<double>(r.Seq));
  num(static_cast<double>(r.T));
}

}  // namespace ostrel::linkaddon
