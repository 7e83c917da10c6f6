// The decoded catch-up answer: the answer's records split into those that convert and validate
// and those that don't, and every feed of the answer as it came.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/catchup.h"
#include "internal/protocol/record.h"
#include "internal/record/record.h"

namespace ostrel::apiclient {

struct CatchUp {
  // The answer's records that convert (ToRecord) and validate, in answer order.
  std::vector<record::RecordPtr> Records{};
  // The answer's other records, as they came (as far as they could be read), in answer order.
  std::vector<protocol::Record> Dropped{};
  std::vector<protocol::Notice> Notices{};
  bool More = false;
  std::optional<protocol::SyncChannel> SyncChannel{};
  std::vector<protocol::BountyRequest> Requests{};
  std::optional<protocol::Challenges> Challenges{};
  std::vector<protocol::LinkPeer> Links{};
  std::map<std::string, std::string> Rulesets{};
  std::vector<protocol::GuildKosBook> GuildKos{};
  std::map<std::string, protocol::BlizzRank> BlizzRanks{};
  std::vector<protocol::OstrelUser> OstrelUsers{};
  std::map<std::string, std::vector<std::string>> Achievements{};
  std::vector<protocol::AchievementDef> AchievementDefs{};
  std::map<std::string, std::vector<protocol::Medal>> Medals{};
  std::optional<protocol::WeekBoards> WeekBoards{};
  std::map<std::string, std::vector<std::string>> Playstyle{};
  std::map<std::string, protocol::Cosmetic> Cosmetics{};
  std::map<std::string, protocol::MyCard> MyCards{};
  std::vector<protocol::CatchUpAddonKey> AddonKeys{};
  // Absent when the answer had no events or null; present and empty for [].
  std::optional<std::vector<protocol::CalendarEvent>> Events{};
  std::map<std::string, protocol::FightLayer> Layers{};
  std::optional<protocol::RaceState> Races{};
  std::optional<protocol::WarsState> GuildWars{};
};

// Makes the CatchUp of a decoded answer: each record goes through ToRecord and Validate into
// Records, or unchanged into Dropped when either fails or when it did not read whole (its index
// is in MalformedRecords); every other part is moved over as it is. Never fails.
CatchUp MakeCatchUp(protocol::CatchUpResponse answer);

// Reads a catch-up answer body and makes its CatchUp. A malformed record only ends up in Dropped;
// a body that is not JSON, or a value of the wrong JSON type outside the records, is an error.
base::Result<CatchUp> DecodeCatchUp(std::string_view body);

}  // namespace ostrel::apiclient
