#include "internal/apiclient/catchup.h"

#include <utility>

#include "internal/protocol/codec.h"

namespace ostrel::apiclient {

CatchUp MakeCatchUp(protocol::CatchUpResponse answer) {
  CatchUp out;
  out.Records.reserve(answer.Records.size());
  auto malformed = answer.MalformedRecords.begin();
  for (std::size_t i = 0; i < answer.Records.size(); ++i) {
    protocol::Record& wire = answer.Records[i];
    bool whole = true;
    while (malformed != answer.MalformedRecords.end() && *malformed < i) ++malformed;
    if (malformed != answer.MalformedRecords.end() && *malformed == i) whole = false;
    if (whole) {
      if (auto rec = wire.ToRecord(); rec && (*rec)->Validate()) {
        out.Records.push_back(std::move(*rec));
        wire = protocol::Record{};  // free the wire copy as we go: answers can be large
        continue;
      }
    }
    out.Dropped.push_back(std::move(wire));
  }
  answer.Records.clear();

  out.Notices = std::move(answer.Notices);
  out.More = answer.More;
  out.SyncChannel = std::move(answer.SyncChannel);
  out.Requests = std::move(answer.Requests);
  out.Challenges = std::move(answer.Challenges);
  out.Links = std::move(answer.Links);
  out.Rulesets = std::move(answer.Rulesets);
  out.GuildKos = std::move(answer.GuildKos);
  out.BlizzRanks = std::move(answer.BlizzRanks);
  out.OstrelUsers = std::move(answer.OstrelUsers);
  out.Achievements = std::move(answer.Achievements);
  out.AchievementDefs = std::move(answer.AchievementDefs);
  out.Medals = std::move(answer.Medals);
  out.WeekBoards = std::move(answer.WeekBoards);
  out.Playstyle = std::move(answer.Playstyle);
  out.Cosmetics = std::move(answer.Cosmetics);
  out.MyCards = std::move(answer.MyCards);
  out.AddonKeys = std::move(answer.AddonKeys);
  out.Events = std::move(answer.Events);
  out.Layers = std::move(answer.Layers);
  out.Races = std::move(answer.Races);
  out.GuildWars = std::move(answer.GuildWars);
  return out;
}

base::Result<CatchUp> DecodeCatchUp(std::string_view body) {
  auto answer = protocol::Unmarshal<protocol::CatchUpResponse>(body);
  if (!answer) return base::Fail(std::move(answer).error());
  return MakeCatchUp(std::move(*answer));
}

}  // namespace ostrel::apiclient
