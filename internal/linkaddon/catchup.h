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

}  // namespace ostrel::linkaddon
