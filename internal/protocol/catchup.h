// The catch-up's request and answer bodies and the records only they contain. Almost every feed
// of the answer is carried to the link addon by the same tables (table.h), which also say where the
// addon's keys differ, so these keys are also part of the link addon's format. Times are Unix
// seconds; GUIDs are the game's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/protocol/api.h"
#include "internal/protocol/record.h"

namespace ostrel::protocol {

// ---- Records of the request ----

struct PlayerTraits {
  std::string Class{};
  std::string Sex{};  // "male" or "female"
  std::string Guild{};
  std::int64_t GuildT = 0;
};

// In the request and in the answer.
struct SyncChannel {
  std::int64_t Epoch = 0;
  std::string Name{};
  std::string Password{};
};

struct ChannelState {
  bool MainRefused = false;
  bool MainOpen = false;
  std::int64_t At = 0;
  std::int64_t Epoch = 0;
};

struct RealmInfo {
  std::int64_t ID = 0;
  std::string Name{};
};

struct PvpSeason {
  std::int64_t Season = 0;
  std::int64_t Week = 0;
  std::int64_t EndsAt = 0;
  std::int64_t WeekMax = 0;
  std::int64_t SeasonMax = 0;
  std::int64_t At = 0;
};

struct ChannelCount {
  std::string Name{};
  std::string Realm{};
  std::int64_t Members = 0;
  std::int64_t T = 0;
};

struct AddonVersion {
  std::string V{};
  std::int64_t T = 0;
};

struct GuildRank {
  std::string Guild{};
  std::string RankName{};
  std::int64_t RankIndex = 0;
  bool Officer = false;
  std::int64_t T = 0;
};

struct GuildOfficers {
  std::int64_t T = 0;
  std::map<std::string, std::int64_t> Members{};  // player GUID to rank number
};

struct RequestAnswer {
  std::string ID{};
  std::string State{};  // "posted", "discarded" or "refused"
  std::string Reason{};
};

// In the request and in the answer.
struct BlizzRank {
  std::int64_t R = 0;  // 1 to 14
  std::int64_t S = 0;
  std::int64_t T = 0;
  std::string F{};
};

struct HKReading {
  std::string N{};
  std::string F{};  // "H" or "A"
  std::int64_t HK = 0;
  std::int64_t T = 0;
};

struct MyPvp {
  std::string N{};
  std::string F{};
  std::int64_t Rank = 0;
  std::int64_t Points = 0;
  std::int64_t Honor = 0;
  std::int64_t HK = 0;
  std::int64_t Season = 0;
  std::int64_t T = 0;
};

struct PointPresence {
  std::string G{};
  std::string N{};
  std::string F{};
  std::string P{};     // the point's ID
  std::int64_t S = 0;  // five-minute slot: S * 300 is its start
  std::int64_t C = 0;  // the count the addon recorded for the slot
  std::string Layer{};

  friend bool operator==(const PointPresence&, const PointPresence&) = default;
};

struct GuildKosSettings {
  bool Enabled = false;
  std::string Mode{};
  std::int64_t Rank = 0;
  bool Discord = false;
  std::int64_t T = 0;
  std::string By{};
};

struct GuildKosEntry {
  std::string Kind{};
  std::string GUID{};
  std::string Name{};
  std::string Reason{};
  std::string State{};
  std::string By{};
  std::int64_t At = 0;
  std::string DBy{};
  std::string EBy{};
  std::int64_t T = 0;
};

// In the request and in the answer.
struct GuildKosBook {
  std::string Guild{};
  std::optional<GuildKosSettings> Settings{};
  std::vector<GuildKosEntry> Entries{};
};

struct GuildRankInfo {
  std::int64_t Index = 0;
  std::string Name{};
  bool CanInvite = false;

  friend bool operator==(const GuildRankInfo&, const GuildRankInfo&) = default;
};

struct GuildRosterEntry {
  std::string GUID{};
  std::int64_t Rank = 0;

  friend bool operator==(const GuildRosterEntry&, const GuildRosterEntry&) = default;
};

struct GuildRosterReport {
  std::string Reporter{};  // the GUID of the character that saw the roster
  std::string Guild{};
  std::int64_t RealmID = 0;
  std::string Leader{};
  std::vector<GuildRankInfo> Ranks{};
  std::vector<GuildRosterEntry> Members{};
  std::int64_t SeenAt = 0;
  std::optional<GuildTabard> Tabard{};  // never set by this program

  friend bool operator==(const GuildRosterReport&, const GuildRosterReport&) = default;
};

struct WarCensus {
  std::int64_t War = 0;
  std::string GUID{};  // the reporting character
  std::int64_t At = 0;
  std::int64_t Horde = 0;
  std::int64_t Alliance = 0;
  std::string Layer{};
};

struct WarWitness {
  std::int64_t War = 0;
  std::string GUID{};  // the reporting character
  std::int64_t At = 0;
  std::string Point{};
  std::vector<std::string> Seen{};  // GUIDs seen at the point
  std::string Layer{};
};

// The body of POST /v1/catchup. Have is written as null when it is empty (an account that holds
// no chain heads yet). The nine request flags are true in every request this program sends
// (SetFlags).
struct CatchUpRequest {
  std::string Faction{};  // "Horde" or "Alliance"
  std::map<std::string, std::int64_t> Have{};
  std::map<std::string, std::string> Names{};
  std::map<std::string, PlayerTraits> Traits{};
  std::optional<protocol::SyncChannel> SyncChannel{};
  bool ServerChannels = false;
  std::optional<protocol::ChannelState> ChannelState{};
  bool Challenges = false;
  bool Links = false;
  bool Rulesets = false;
  std::optional<RealmInfo> Realm{};
  std::optional<protocol::PvpSeason> PvpSeason{};
  std::vector<GuildKosBook> GuildKos{};
  bool GuildKosOstrel = false;
  std::optional<ChannelCount> Channel{};
  std::map<std::string, AddonVersion> Versions{};
  std::map<std::string, GuildRank> Ranks{};
  std::map<std::string, GuildOfficers> Officers{};
  std::vector<RequestAnswer> RequestAnswers{};
  std::map<std::string, BlizzRank> BlizzRanks{};
  bool BlizzRanksOstrel = false;
  bool AchievementsOstrel = false;
  std::map<std::string, HKReading> HKs{};
  std::map<std::string, protocol::MyPvp> MyPvp{};
  std::vector<PointPresence> Presence{};
  bool PointsOstrel = false;
  bool WarsOstrel = false;
  std::vector<GuildRosterReport> GuildRoster{};
  std::vector<protocol::WarCensus> WarCensus{};
  std::vector<protocol::WarWitness> WarWitness{};

  // Sets the nine flags that ask for the server's feeds.
  void SetFlags();
};

// ---- Records of the answer ----

struct Notice {
  std::string Bounty{};
  std::string Target{};  // GUID
  std::string TargetName{};
  double Amount = 0;
  std::string Poster{};
  std::int64_t T = 0;
};

struct BountyRequest {
  std::string ID{};
  std::string Character{};
  std::string Target{};
  std::string TargetName{};
  std::string Guild{};
  std::int64_t Amount = 0;
  std::int64_t T = 0;
  std::int64_t Expires = 0;
};

struct LinkPeer {
  std::string Name{};
  std::string Realm{};
  std::int64_t T = 0;
};

struct OstrelUser {
  std::string G{};
  std::string N{};
  std::string F{};
  std::int64_t T = 0;
};

struct AchievementDef {
  std::string ID{};
  std::string Name{};
  std::string Text{};
};

struct Medal {
  std::string Board{};
  std::string Metal{};
  std::int64_t Count = 0;
};

struct BoardLine {
  std::string Name{};
  std::string Faction{};
  std::int64_t Value = 0;
};

struct WeekBoards {
  std::int64_t Start = 0;
  std::int64_t End = 0;
  std::map<std::string, std::vector<BoardLine>> Boards{};  // board name to its lines
};

struct Cosmetic {
  std::string Emblem{};
  std::string Signature{};
  std::string Frame{};
  std::string Stamp{};
  std::optional<CardPicks> Card{};
  std::vector<std::string> Values{};
};

struct MyCard {
  CardPicks Card{};
  std::vector<std::string> Unlocked{};         // the card parts unlocked
  std::map<std::string, std::string> Stats{};  // stat name to its shown text
};

struct CatchUpAddonKey {
  std::string N{};
  std::string G{};
  std::string K{};  // the addon's public key
  std::int64_t T = 0;
};

struct CalendarEvent {
  std::int64_t ID = 0;
  std::string Title{};
  std::int64_t StartsAt = 0;
  std::int64_t EndsAt = 0;
  bool AllDay = false;
  std::string Location{};
  std::string Link{};
  std::string Kind{};
};

struct FightLayer {
  std::string Active{};
  std::int64_t Deaths = 0;
  std::int64_t Since = 0;
};

struct HotZone {
  std::string Zone{};
  std::string Band{};
};

struct ChallengeInfo {
  std::string ID{};
  std::string Name{};
  std::string Text{};
  std::int64_t Target = 0;
  std::int64_t Points = 0;
  bool Hot = false;
};

struct ChallengeSeason {
  std::string Name{};
  std::int64_t StartsAt = 0;
  std::int64_t EndsAt = 0;
};

struct ChallengeProgress {
  std::int64_t N = 0;
  bool Done = false;
};

struct ChallengeDone {
  std::string Name{};
  std::int64_t Points = 0;
  std::int64_t At = 0;
};

struct ChallengeMe {
  ChallengeProgress Daily{};
  std::vector<ChallengeProgress> Weekly{};
  std::int64_t Streak = 0;
  std::int64_t Points = 0;
  std::int64_t Week = 0;
  std::vector<ChallengeDone> Recent{};
};

struct Challenges {
  std::int64_t T = 0;
  std::string Day{};
  std::int64_t DayEnds = 0;
  std::int64_t WeekEnds = 0;
  std::vector<HotZone> Hot{};
  std::optional<ChallengeInfo> Daily{};
  std::vector<ChallengeInfo> Weekly{};
  std::int64_t AllThreeBonus = 0;
  std::optional<ChallengeSeason> Season{};
  std::map<std::string, ChallengeMe> Me{};
};

struct RacePoint {
  std::string ID{};
  std::string Name{};
  double X = 0;
  double Y = 0;
  double R = 0;
  double Weight = 0;
  bool Bonus = false;
  std::string Holder{};
};

struct RaceGuild {
  std::string Name{};
  std::string F{};  // the faction
  std::int64_t Influence = 0;
  std::int64_t Kills = 0;
  std::int64_t Minutes = 0;
};

struct RaceInfo {
  std::int64_t N = 0;
  std::string Zone{};
  std::int64_t MapID = 0;
  std::int64_t Start = 0;
  std::int64_t End = 0;
  std::string State{};
  std::vector<RacePoint> Points{};
  std::int64_t Horde = 0;
  std::int64_t Alliance = 0;
  std::string Winner{};
  std::string MayDeclare{};
  bool Final = false;
  std::vector<RaceGuild> Guilds{};
  std::int64_t At = 0;
};

struct RaceNext {
  std::int64_t N = 0;
  std::string Zone{};
  std::int64_t Start = 0;
  std::int64_t End = 0;
};

struct RaceState {
  std::string Battlegroup{};
  std::string Ruleset{};
  std::vector<RaceInfo> Tonight{};
  std::vector<RaceNext> Tomorrow{};
};

struct CharacterGuild {
  std::int64_t ID = 0;
  std::string Name{};
  std::string Faction{};
  std::int64_t Rank = 0;
  bool Member = false;
  std::int64_t JoinedAt = 0;
  std::int64_t CountsAt = 0;
  bool Officer = false;
  bool Leader = false;
};

struct DeclareChecks {
  bool Share = false;
  bool Members = false;
  bool Officer = false;
  bool Community = false;
  bool ZoneOpen = false;
  bool Treasury = false;
};

struct DeclaredGuild {
  std::string Guild{};
  std::int64_t Stake = 0;
  double Influence = 0;
};

struct MyDeclaration {
  std::int64_t Stake = 0;
  std::string State{};
  bool Drawn = false;
  std::int64_t Refunded = 0;
  std::int64_t War = 0;
};

struct DeclareOpen {
  RaceKey Race{};
  std::string Zone{};
  std::int64_t ClosesAt = 0;
  std::int64_t MinStake = 0;
  std::int64_t MaxStake = 0;
  std::string SeedCommit{};
  std::int64_t Guild = 0;
  double Share = 0;
  double Influence = 0;
  double SideTotal = 0;
  DeclareChecks Checks{};
  std::vector<DeclaredGuild> Declared{};
  std::optional<MyDeclaration> Mine{};
};

struct WarPoint {
  std::string ID{};
  std::string Holder{};
  std::int64_t Progress = 0;
  std::int64_t Cost = 0;
  bool Open = false;
};

struct FactionCount {
  std::int64_t H = 0;  // Horde
  std::int64_t A = 0;  // Alliance
};

// Points is written as null when absent and as [] when present and empty (see OfficersInfo).
struct WarLive {
  std::string Zone{};
  std::int64_t Start = 0;
  std::string Layer{};
  std::string Phase{};
  std::int64_t EndsAt = 0;
  std::optional<std::vector<WarPoint>> Points{};
  bool KeepOpen = false;
  SidesCount Turnout{};
  FactionCount Friends{};
  std::map<std::string, double> Mult{};
  std::int64_t At = 0;
};

struct MarksToday {
  std::int64_t Earned = 0;
  std::int64_t Cap = 0;
  std::int64_t Races = 0;
  std::int64_t Wars = 0;
  std::int64_t Bounties = 0;
  std::int64_t Boards = 0;
};

struct MarksLine {
  std::int64_t At = 0;
  std::int64_t Amount = 0;
  std::string Kind{};
  std::string Ref{};
};

struct MarksInfo {
  std::int64_t Purse = 0;
  MarksToday Today{};
  std::vector<MarksLine> History{};
};

struct ZoneNext {
  std::string Kind{};
  std::int64_t At = 0;
};

struct ZoneOwner {
  std::string Guild{};
  std::string Faction{};
  std::int64_t Since = 0;
  std::int64_t ProtectedUntil = 0;
  std::optional<ZoneNext> Next{};
  std::optional<GuildTabard> Tabard{};
};

struct GuildStanding {
  std::string Name{};
  std::string Faction{};
  std::int64_t Zones = 0;
  std::int64_t Won = 0;
  std::int64_t Lost = 0;
};

struct Ladders {
  std::vector<GuildStanding> Guilds{};
};

// The guild-war state.
struct WarsState {
  std::map<std::string, CharacterGuild> Characters{};  // character GUID to its guild
  std::map<std::string, GuildInfo> Guilds{};
  std::vector<DeclareOpen> Declare{};
  std::vector<WarInfo> Wars{};
  std::map<std::string, WarLive> Live{};  // war ID to the war in progress
  std::optional<MarksInfo> Marks{};
  std::map<std::string, ZoneOwner> Owners{};  // zone to its holder
  std::optional<protocol::Ladders> Ladders{};
};

// The catch-up answer's feeds: every part of the answer but its records and `more`, as it came.
// The API client's decoded catch-up and the link addon's catch-up entry hold this one record, so
// a feed added here travels from the answer to Catchup.lua without a copy step to forget.
struct CatchUpFeeds {
  std::vector<Notice> Notices{};
  std::optional<protocol::SyncChannel> SyncChannel{};
  std::vector<BountyRequest> Requests{};
  std::optional<protocol::Challenges> Challenges{};
  std::vector<LinkPeer> Links{};
  std::map<std::string, std::string> Rulesets{};
  std::vector<GuildKosBook> GuildKos{};
  std::map<std::string, BlizzRank> BlizzRanks{};
  std::vector<OstrelUser> OstrelUsers{};
  std::map<std::string, std::vector<std::string>> Achievements{};
  std::vector<AchievementDef> AchievementDefs{};
  std::map<std::string, std::vector<Medal>> Medals{};
  std::optional<protocol::WeekBoards> WeekBoards{};
  std::map<std::string, std::vector<std::string>> Playstyle{};
  std::map<std::string, Cosmetic> Cosmetics{};
  std::map<std::string, MyCard> MyCards{};
  std::vector<CatchUpAddonKey> AddonKeys{};
  // Absent when the answer had no events or null; present and empty for [].
  std::optional<std::vector<CalendarEvent>> Events{};
  std::map<std::string, FightLayer> Layers{};
  std::optional<RaceState> Races{};
  std::optional<WarsState> GuildWars{};
};

// The answer of POST /v1/catchup: its records, `more`, and the feeds, whose keys follow `more` at
// the answer's top level.
struct CatchUpResponse {
  std::vector<protocol::Record> Records{};
  bool More = false;
  CatchUpFeeds Feeds{};

  // Not on the wire: the indexes into Records of the records that did not read whole (a field
  // holding a value of the wrong JSON type, or an element that is not an object). Such a record
  // is kept as far as it was read, and never counts as valid. A bad record never fails the read
  // of the answer; a bad value anywhere else does.
  std::vector<std::size_t> MalformedRecords{};
};

}  // namespace ostrel::protocol
