// The tables of the catch-up's request and answer and of the records only they contain.

#include "internal/protocol/records_internal.h"

namespace ostrel::protocol {

using detail::Embed;
using detail::TolerantList;

// Binds the JSON keys of the catch-up bodies to struct members; one table serves both Unmarshal
// and Marshal, and its field order is the order written. A member marked kOmit is left out when
// false, zero, empty or absent; an unmarked one is written anyway, as 0, "" or, for an empty list
// or map, null. A present optional counts as set even if its record is all zero. The answer's
// table reads records tolerantly, noting malformed ones by index, and embeds the feeds so their
// keys sit beside "more". A changed key or order changes the wire bytes, which the tests compare
// exactly.
OSTREL_TABLE(PlayerTraits, Field{"c", &PlayerTraits::Class, kOmit},
             Field{"s", &PlayerTraits::Sex, kOmit}, Field{"g", &PlayerTraits::Guild, kOmit},
             Field{"gt", &PlayerTraits::GuildT, kOmit})

OSTREL_TABLE(ChannelState, Field{"mainRefused", &ChannelState::MainRefused, kOmit},
             Field{"mainOpen", &ChannelState::MainOpen, kOmit}, Field{"at", &ChannelState::At},
             Field{"epoch", &ChannelState::Epoch})

OSTREL_TABLE(RealmInfo, Field{"id", &RealmInfo::ID}, Field{"name", &RealmInfo::Name})

OSTREL_TABLE(PvpSeason, Field{"season", &PvpSeason::Season}, Field{"week", &PvpSeason::Week},
             Field{"endsAt", &PvpSeason::EndsAt}, Field{"weekMax", &PvpSeason::WeekMax},
             Field{"seasonMax", &PvpSeason::SeasonMax}, Field{"at", &PvpSeason::At})

OSTREL_TABLE(ChannelCount, Field{"name", &ChannelCount::Name}, Field{"realm", &ChannelCount::Realm},
             Field{"members", &ChannelCount::Members}, Field{"t", &ChannelCount::T})

OSTREL_TABLE(AddonVersion, Field{"v", &AddonVersion::V}, Field{"t", &AddonVersion::T})

OSTREL_TABLE(GuildRank, Field{"g", &GuildRank::Guild}, Field{"rn", &GuildRank::RankName},
             Field{"ri", &GuildRank::RankIndex}, Field{"o", &GuildRank::Officer},
             Field{"t", &GuildRank::T})

OSTREL_TABLE(GuildOfficers, Field{"t", &GuildOfficers::T}, Field{"m", &GuildOfficers::Members})

OSTREL_TABLE(RequestAnswer, Field{"id", &RequestAnswer::ID}, Field{"state", &RequestAnswer::State},
             Field{"reason", &RequestAnswer::Reason, kOmit})

OSTREL_TABLE(HKReading, Field{"n", &HKReading::N}, Field{"f", &HKReading::F},
             Field{"hk", &HKReading::HK}, Field{"t", &HKReading::T})

OSTREL_TABLE(MyPvp, Field{"n", &MyPvp::N}, Field{"f", &MyPvp::F}, Field{"rank", &MyPvp::Rank},
             Field{"points", &MyPvp::Points}, Field{"honor", &MyPvp::Honor},
             Field{"hk", &MyPvp::HK}, Field{"season", &MyPvp::Season}, Field{"t", &MyPvp::T})

OSTREL_TABLE(PointPresence, Field{"g", &PointPresence::G}, Field{"n", &PointPresence::N},
             Field{"f", &PointPresence::F}, Field{"p", &PointPresence::P},
             Field{"s", &PointPresence::S}, Field{"c", &PointPresence::C},
             Field{"l", &PointPresence::Layer, kOmit})

OSTREL_TABLE(GuildRankInfo, Field{"index", &GuildRankInfo::Index},
             Field{"name", &GuildRankInfo::Name}, Field{"canInvite", &GuildRankInfo::CanInvite})

OSTREL_TABLE(GuildRosterEntry, Field{"guid", &GuildRosterEntry::GUID},
             Field{"rank", &GuildRosterEntry::Rank})

OSTREL_TABLE(GuildRosterReport, Field{"reporter", &GuildRosterReport::Reporter},
             Field{"guild", &GuildRosterReport::Guild}, Field{"realm", &GuildRosterReport::RealmID},
             Field{"leader", &GuildRosterReport::Leader}, Field{"ranks", &GuildRosterReport::Ranks},
             Field{"members", &GuildRosterReport::Members},
             Field{"seenAt", &GuildRosterReport::SeenAt},
             Field{"tabard", &GuildRosterReport::Tabard, kOmit})

OSTREL_TABLE(WarCensus, Field{"war", &WarCensus::War}, Field{"guid", &WarCensus::GUID},
             Field{"at", &WarCensus::At}, Field{"h", &WarCensus::Horde},
             Field{"a", &WarCensus::Alliance}, Field{"layer", &WarCensus::Layer, kOmit})

OSTREL_TABLE(WarWitness, Field{"war", &WarWitness::War}, Field{"guid", &WarWitness::GUID},
             Field{"at", &WarWitness::At}, Field{"point", &WarWitness::Point},
             Field{"seen", &WarWitness::Seen}, Field{"layer", &WarWitness::Layer, kOmit})

OSTREL_TABLE(CatchUpRequest, Field{"faction", &CatchUpRequest::Faction},
             Field{"have", &CatchUpRequest::Have}, Field{"names", &CatchUpRequest::Names, kOmit},
             Field{"traits", &CatchUpRequest::Traits, kOmit},
             Field{"sync", &CatchUpRequest::SyncChannel, kOmit},
             Field{"serverChannels", &CatchUpRequest::ServerChannels, kOmit},
             Field{"channelState", &CatchUpRequest::ChannelState, kOmit},
             Field{"challenges", &CatchUpRequest::Challenges, kOmit},
             Field{"links", &CatchUpRequest::Links, kOmit},
             Field{"rulesets", &CatchUpRequest::Rulesets, kOmit},
             Field{"realm", &CatchUpRequest::Realm, kOmit},
             Field{"pvpSeason", &CatchUpRequest::PvpSeason, kOmit},
             Field{"guildKos", &CatchUpRequest::GuildKos, kOmit},
             Field{"guildKosOstrel", &CatchUpRequest::GuildKosOstrel, kOmit},
             Field{"channel", &CatchUpRequest::Channel, kOmit},
             Field{"versions", &CatchUpRequest::Versions, kOmit},
             Field{"ranks", &CatchUpRequest::Ranks, kOmit},
             Field{"officers", &CatchUpRequest::Officers, kOmit},
             Field{"requestAnswers", &CatchUpRequest::RequestAnswers, kOmit},
             Field{"blizzRanks", &CatchUpRequest::BlizzRanks, kOmit},
             Field{"blizzRanksOstrel", &CatchUpRequest::BlizzRanksOstrel, kOmit},
             Field{"achievementsOstrel", &CatchUpRequest::AchievementsOstrel, kOmit},
             Field{"hks", &CatchUpRequest::HKs, kOmit},
             Field{"myPvp", &CatchUpRequest::MyPvp, kOmit},
             Field{"presence", &CatchUpRequest::Presence, kOmit},
             Field{"pointsOstrel", &CatchUpRequest::PointsOstrel, kOmit},
             Field{"warsOstrel", &CatchUpRequest::WarsOstrel, kOmit},
             Field{"guildRoster", &CatchUpRequest::GuildRoster, kOmit},
             Field{"warCensus", &CatchUpRequest::WarCensus, kOmit},
             Field{"warWitness", &CatchUpRequest::WarWitness, kOmit})

OSTREL_TABLE(CharacterGuild, Field{"id", &CharacterGuild::ID}, Field{"name", &CharacterGuild::Name},
             Field{"faction", &CharacterGuild::Faction}, Field{"rank", &CharacterGuild::Rank},
             Field{"member", &CharacterGuild::Member},
             Field{"joinedAt", &CharacterGuild::JoinedAt, kOmit},
             Field{"countsAt", &CharacterGuild::CountsAt, kOmit},
             Field{"officer", &CharacterGuild::Officer}, Field{"leader", &CharacterGuild::Leader})

OSTREL_TABLE(DeclareChecks, Field{"share", &DeclareChecks::Share},
             Field{"members", &DeclareChecks::Members}, Field{"officer", &DeclareChecks::Officer},
             Field{"community", &DeclareChecks::Community},
             Field{"zoneOpen", &DeclareChecks::ZoneOpen},
             Field{"treasury", &DeclareChecks::Treasury})

OSTREL_TABLE(DeclaredGuild, Field{"guild", &DeclaredGuild::Guild},
             Field{"stake", &DeclaredGuild::Stake}, Field{"influence", &DeclaredGuild::Influence})

OSTREL_TABLE(MyDeclaration, Field{"stake", &MyDeclaration::Stake},
             Field{"state", &MyDeclaration::State}, Field{"drawn", &MyDeclaration::Drawn},
             Field{"refunded", &MyDeclaration::Refunded, kOmit},
             Field{"war", &MyDeclaration::War, kOmit})

OSTREL_TABLE(DeclareOpen, Field{"race", &DeclareOpen::Race}, Field{"zone", &DeclareOpen::Zone},
             Field{"closesAt", &DeclareOpen::ClosesAt}, Field{"minStake", &DeclareOpen::MinStake},
             Field{"maxStake", &DeclareOpen::MaxStake},
             Field{"seedCommit", &DeclareOpen::SeedCommit, kOmit},
             Field{"guild", &DeclareOpen::Guild}, Field{"share", &DeclareOpen::Share},
             Field{"influence", &DeclareOpen::Influence},
             Field{"sideInfluence", &DeclareOpen::SideTotal}, Field{"checks", &DeclareOpen::Checks},
             Field{"declared", &DeclareOpen::Declared, kOmit},
             Field{"mine", &DeclareOpen::Mine, kOmit})

OSTREL_TABLE(WarPoint, Field{"id", &WarPoint::ID}, Field{"holder", &WarPoint::Holder},
             Field{"progress", &WarPoint::Progress}, Field{"cost", &WarPoint::Cost},
             Field{"open", &WarPoint::Open})

OSTREL_TABLE(FactionCount, Field{"h", &FactionCount::H}, Field{"a", &FactionCount::A})

OSTREL_TABLE(WarLive, Field{"zone", &WarLive::Zone, kOmit}, Field{"start", &WarLive::Start, kOmit},
             Field{"layer", &WarLive::Layer, kOmit}, Field{"phase", &WarLive::Phase},
             Field{"endsAt", &WarLive::EndsAt}, Field{"points", &WarLive::Points},
             Field{"keepOpen", &WarLive::KeepOpen}, Field{"turnout", &WarLive::Turnout},
             Field{"friends", &WarLive::Friends}, Field{"mult", &WarLive::Mult, kOmit},
             Field{"at", &WarLive::At})

OSTREL_TABLE(MarksToday, Field{"earned", &MarksToday::Earned}, Field{"cap", &MarksToday::Cap},
             Field{"races", &MarksToday::Races}, Field{"wars", &MarksToday::Wars},
             Field{"bounties", &MarksToday::Bounties}, Field{"boards", &MarksToday::Boards})

OSTREL_TABLE(MarksLine, Field{"at", &MarksLine::At}, Field{"amount", &MarksLine::Amount},
             Field{"kind", &MarksLine::Kind}, Field{"ref", &MarksLine::Ref, kOmit})

OSTREL_TABLE(MarksInfo, Field{"purse", &MarksInfo::Purse}, Field{"today", &MarksInfo::Today},
             Field{"history", &MarksInfo::History, kOmit})

OSTREL_TABLE(ZoneNext, Field{"kind", &ZoneNext::Kind}, Field{"at", &ZoneNext::At})

OSTREL_TABLE(ZoneOwner, Field{"guild", &ZoneOwner::Guild}, Field{"faction", &ZoneOwner::Faction},
             Field{"since", &ZoneOwner::Since},
             Field{"protectedUntil", &ZoneOwner::ProtectedUntil, kOmit},
             Field{"next", &ZoneOwner::Next, kOmit}, Field{"tabard", &ZoneOwner::Tabard, kOmit})

OSTREL_TABLE(GuildStanding, Field{"name", &GuildStanding::Name},
             Field{"faction", &GuildStanding::Faction}, Field{"zones", &GuildStanding::Zones},
             Field{"won", &GuildStanding::Won}, Field{"lost", &GuildStanding::Lost})

OSTREL_TABLE(Ladders, Field{"guilds", &Ladders::Guilds, kOmit})

OSTREL_TABLE(WarsState, Field{"guild", &WarsState::Characters, kOmit},
             Field{"guilds", &WarsState::Guilds, kOmit},
             Field{"declare", &WarsState::Declare, kOmit}, Field{"wars", &WarsState::Wars, kOmit},
             Field{"warLive", &WarsState::Live, kOmit}, Field{"marks", &WarsState::Marks, kOmit},
             Field{"owners", &WarsState::Owners, kOmit},
             Field{"ladders", &WarsState::Ladders, kOmit})

// The records whose tables are in table.h.
OSTREL_RECORD_OPS(SyncChannel)
OSTREL_RECORD_OPS(BlizzRank)
OSTREL_RECORD_OPS(GuildKosSettings)
OSTREL_RECORD_OPS(GuildKosEntry)
OSTREL_RECORD_OPS(GuildKosBook)
OSTREL_RECORD_OPS(Notice)
OSTREL_RECORD_OPS(BountyRequest)
OSTREL_RECORD_OPS(LinkPeer)
OSTREL_RECORD_OPS(OstrelUser)
OSTREL_RECORD_OPS(AchievementDef)
OSTREL_RECORD_OPS(Medal)
OSTREL_RECORD_OPS(WeekBoards)
OSTREL_RECORD_OPS(BoardLine)
OSTREL_RECORD_OPS(Cosmetic)
OSTREL_RECORD_OPS(MyCard)
OSTREL_RECORD_OPS(CatchUpAddonKey)
OSTREL_RECORD_OPS(CalendarEvent)
OSTREL_RECORD_OPS(FightLayer)
OSTREL_RECORD_OPS(HotZone)
OSTREL_RECORD_OPS(ChallengeInfo)
OSTREL_RECORD_OPS(ChallengeSeason)
OSTREL_RECORD_OPS(ChallengeProgress)
OSTREL_RECORD_OPS(ChallengeDone)
OSTREL_RECORD_OPS(ChallengeMe)
OSTREL_RECORD_OPS(Challenges)
OSTREL_RECORD_OPS(RacePoint)
OSTREL_RECORD_OPS(RaceGuild)
OSTREL_RECORD_OPS(RaceInfo)
OSTREL_RECORD_OPS(RaceNext)
OSTREL_RECORD_OPS(RaceState)

OSTREL_TABLE(CatchUpResponse,
             TolerantList{"records", &CatchUpResponse::Records, &CatchUpResponse::MalformedRecords},
             Field{"more", &CatchUpResponse::More}, Embed{&CatchUpResponse::Feeds})

void CatchUpRequest::SetFlags() {
  // The flags default to false and their table entries carry kOmit, so a request marshalled
  // without this call has no flag keys at all, rather than keys holding false. With only Faction
  // set to "Alliance" it would be just {"faction":"Alliance","have":null}. The call must therefore
  // come before Marshal. It assigns constants to bool members and touches nothing else, so it may
  // run before or after the other members are filled, and running it twice changes nothing.
  ServerChannels = true;
  // Inside CatchUpRequest this name is the bool member, which hides the record type Challenges of
  // the same namespace. That record is what CatchUpFeeds holds, as an optional. The two share a
  // name but not a type: the request carries only true or false here, and the season, day and
  // progress data exist only on the answer's side.
  Challenges = true;
  // The order of these assignments has no effect on the output, because Marshal follows the field
  // order of the request's table. There "links" stands between "challenges" and "rulesets", with
  // no optional key between them, so these three are adjacent in every request that sets the
  // flags.
  Links = true;
  // A bare switch in the request, while the feed of the same name is a map from string to string.
  // A request therefore cannot say which entries it wants or already holds; the flag is one yes or
  // no for the whole map.
  Rulesets = true;
  // Separate from GuildKos, the list of books this request itself sends. Setting the flag adds no
  // book, and filling the list does not set the flag. With no books, "guildKos" is omitted while
  // "guildKosOstrel":true is still written, so a client with nothing to send still asks.
  GuildKosOstrel = true;
  // The same split as for the guild books: BlizzRanks holds the entries being sent, this only the
  // question. On the wire the keys between "guildKosOstrel" and this one, such as "channel",
  // "versions" and "requestAnswers", drop out when unset, so in a bare request the two flags stand
  // side by side.
  BlizzRanksOstrel = true;
  // Unlike the two flags before it, this one has no companion member: the request has no field
  // that carries achievements, so the flag is all it says on the subject.
  AchievementsOstrel = true;
  // Independent of Presence, which carries the slot counts being reported. In the table "hks",
  // "myPvp" and "presence" come between the achievements flag and this one. When all three are
  // empty the output runs "achievementsOstrel":true,"pointsOstrel":true, and one presence entry
  // puts its list between them.
  PointsOstrel = true;
  // Does not depend on WarCensus or WarWitness, which are reports being sent and may be empty. A
  // further flag needs a bool member, a Field with kOmit in the request's table and an assignment
  // here. Without the table entry it would be set but never written; without the assignment it
  // would stay false and be omitted. The test of the empty request compares the whole output, so
  // its expected text has to gain the new key at the table's position.
  WarsOstrel = true;
}

}  // namespace ostrel::protocol
