// The tables of the catch-up's request and answer and of the records only they contain.

#include "internal/protocol/records_internal.h"

namespace ostrel::protocol {

using detail::Field;
using detail::kOmit;
using detail::TolerantList;

OSTREL_TABLE(PlayerTraits, Field{"c", &PlayerTraits::Class, kOmit},
             Field{"s", &PlayerTraits::Sex, kOmit}, Field{"g", &PlayerTraits::Guild, kOmit},
             Field{"gt", &PlayerTraits::GuildT, kOmit})

OSTREL_TABLE(SyncChannel, Field{"e", &SyncChannel::Epoch}, Field{"n", &SyncChannel::Name},
             Field{"p", &SyncChannel::Password, kOmit})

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

OSTREL_TABLE(BlizzRank, Field{"r", &BlizzRank::R}, Field{"s", &BlizzRank::S},
             Field{"t", &BlizzRank::T}, Field{"f", &BlizzRank::F, kOmit})

OSTREL_TABLE(HKReading, Field{"n", &HKReading::N}, Field{"f", &HKReading::F},
             Field{"hk", &HKReading::HK}, Field{"t", &HKReading::T})

OSTREL_TABLE(MyPvp, Field{"n", &MyPvp::N}, Field{"f", &MyPvp::F}, Field{"rank", &MyPvp::Rank},
             Field{"points", &MyPvp::Points}, Field{"honor", &MyPvp::Honor},
             Field{"hk", &MyPvp::HK}, Field{"season", &MyPvp::Season}, Field{"t", &MyPvp::T})

OSTREL_TABLE(PointPresence, Field{"g", &PointPresence::G}, Field{"n", &PointPresence::N},
             Field{"f", &PointPresence::F}, Field{"p", &PointPresence::P},
             Field{"s", &PointPresence::S}, Field{"c", &PointPresence::C},
             Field{"l", &PointPresence::Layer, kOmit})

OSTREL_TABLE(GuildKosSettings, Field{"enabled", &GuildKosSettings::Enabled},
             Field{"mode", &GuildKosSettings::Mode}, Field{"rank", &GuildKosSettings::Rank},
             Field{"discord", &GuildKosSettings::Discord}, Field{"t", &GuildKosSettings::T},
             Field{"by", &GuildKosSettings::By})

OSTREL_TABLE(GuildKosEntry, Field{"kind", &GuildKosEntry::Kind},
             Field{"guid", &GuildKosEntry::GUID, kOmit}, Field{"name", &GuildKosEntry::Name},
             Field{"reason", &GuildKosEntry::Reason, kOmit}, Field{"state", &GuildKosEntry::State},
             Field{"by", &GuildKosEntry::By}, Field{"at", &GuildKosEntry::At},
             Field{"dby", &GuildKosEntry::DBy, kOmit}, Field{"eby", &GuildKosEntry::EBy},
             Field{"t", &GuildKosEntry::T})

OSTREL_TABLE(GuildKosBook, Field{"guild", &GuildKosBook::Guild},
             Field{"settings", &GuildKosBook::Settings, kOmit},
             Field{"entries", &GuildKosBook::Entries, kOmit})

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

OSTREL_TABLE(Notice, Field{"b", &Notice::Bounty}, Field{"g", &Notice::Target},
             Field{"n", &Notice::TargetName}, Field{"a", &Notice::Amount},
             Field{"p", &Notice::Poster}, Field{"t", &Notice::T})

OSTREL_TABLE(BountyRequest, Field{"id", &BountyRequest::ID},
             Field{"character", &BountyRequest::Character},
             Field{"target", &BountyRequest::Target, kOmit},
             Field{"targetName", &BountyRequest::TargetName},
             Field{"guild", &BountyRequest::Guild, kOmit}, Field{"amount", &BountyRequest::Amount},
             Field{"t", &BountyRequest::T}, Field{"expires", &BountyRequest::Expires})

OSTREL_TABLE(LinkPeer, Field{"name", &LinkPeer::Name}, Field{"realm", &LinkPeer::Realm},
             Field{"t", &LinkPeer::T})

OSTREL_TABLE(OstrelUser, Field{"g", &OstrelUser::G}, Field{"n", &OstrelUser::N},
             Field{"f", &OstrelUser::F}, Field{"t", &OstrelUser::T})

OSTREL_TABLE(AchievementDef, Field{"id", &AchievementDef::ID}, Field{"name", &AchievementDef::Name},
             Field{"text", &AchievementDef::Text})

OSTREL_TABLE(Medal, Field{"b", &Medal::Board}, Field{"m", &Medal::Metal}, Field{"n", &Medal::Count})

OSTREL_TABLE(WeekBoards, Field{"start", &WeekBoards::Start}, Field{"end", &WeekBoards::End},
             Field{"boards", &WeekBoards::Boards})

OSTREL_TABLE(BoardLine, Field{"n", &BoardLine::Name}, Field{"f", &BoardLine::Faction, kOmit},
             Field{"v", &BoardLine::Value})

OSTREL_TABLE(Cosmetic, Field{"e", &Cosmetic::Emblem, kOmit},
             Field{"s", &Cosmetic::Signature, kOmit}, Field{"f", &Cosmetic::Frame, kOmit},
             Field{"t", &Cosmetic::Stamp, kOmit}, Field{"c", &Cosmetic::Card, kOmit},
             Field{"v", &Cosmetic::Values, kOmit})

OSTREL_TABLE(MyCard, Field{"card", &MyCard::Card}, Field{"unlocked", &MyCard::Unlocked},
             Field{"stats", &MyCard::Stats})

OSTREL_TABLE(CatchUpAddonKey, Field{"n", &CatchUpAddonKey::N}, Field{"g", &CatchUpAddonKey::G},
             Field{"k", &CatchUpAddonKey::K}, Field{"t", &CatchUpAddonKey::T})

OSTREL_TABLE(CalendarEvent, Field{"id", &CalendarEvent::ID}, Field{"title", &CalendarEvent::Title},
             Field{"startsAt", &CalendarEvent::StartsAt},
             Field{"endsAt", &CalendarEvent::EndsAt, kOmit},
             Field{"allDay", &CalendarEvent::AllDay, kOmit},
             Field{"location", &CalendarEvent::Location, kOmit},
             Field{"link", &CalendarEvent::Link, kOmit}, Field{"kind", &CalendarEvent::Kind})

OSTREL_TABLE(FightLayer, Field{"active", &FightLayer::Active}, Field{"deaths", &FightLayer::Deaths},
             Field{"since", &FightLayer::Since})

OSTREL_TABLE(HotZone, Field{"zone", &HotZone::Zone}, Field{"band", &HotZone::Band})

OSTREL_TABLE(ChallengeInfo, Field{"id", &ChallengeInfo::ID}, Field{"name", &ChallengeInfo::Name},
             Field{"text", &ChallengeInfo::Text}, Field{"target", &ChallengeInfo::Target},
             Field{"points", &ChallengeInfo::Points}, Field{"hot", &ChallengeInfo::Hot, kOmit})

OSTREL_TABLE(ChallengeSeason, Field{"name", &ChallengeSeason::Name},
             Field{"startsAt", &ChallengeSeason::StartsAt},
             Field{"endsAt", &ChallengeSeason::EndsAt})

OSTREL_TABLE(ChallengeProgress, Field{"n", &ChallengeProgress::N},
             Field{"done", &ChallengeProgress::Done})

OSTREL_TABLE(ChallengeDone, Field{"name", &ChallengeDone::Name},
             Field{"points", &ChallengeDone::Points}, Field{"at", &ChallengeDone::At})

OSTREL_TABLE(ChallengeMe, Field{"daily", &ChallengeMe::Daily},
             Field{"weekly", &ChallengeMe::Weekly}, Field{"streak", &ChallengeMe::Streak},
             Field{"points", &ChallengeMe::Points}, Field{"week", &ChallengeMe::Week},
             Field{"recent", &ChallengeMe::Recent, kOmit})

OSTREL_TABLE(Challenges, Field{"t", &Challenges::T}, Field{"day", &Challenges::Day},
             Field{"dayEnds", &Challenges::DayEnds}, Field{"weekEnds", &Challenges::WeekEnds},
             Field{"hot", &Challenges::Hot}, Field{"daily", &Challenges::Daily, kOmit},
             Field{"weekly", &Challenges::Weekly},
             Field{"allThreeBonus", &Challenges::AllThreeBonus},
             Field{"season", &Challenges::Season, kOmit}, Field{"me", &Challenges::Me, kOmit})

OSTREL_TABLE(RacePoint, Field{"id", &RacePoint::ID}, Field{"name", &RacePoint::Name},
             Field{"x", &RacePoint::X}, Field{"y", &RacePoint::Y}, Field{"r", &RacePoint::R},
             Field{"weight", &RacePoint::Weight}, Field{"bonus", &RacePoint::Bonus, kOmit},
             Field{"holder", &RacePoint::Holder, kOmit})

OSTREL_TABLE(RaceGuild, Field{"name", &RaceGuild::Name}, Field{"f", &RaceGuild::F},
             Field{"influence", &RaceGuild::Influence}, Field{"kills", &RaceGuild::Kills},
             Field{"minutes", &RaceGuild::Minutes})

OSTREL_TABLE(RaceInfo, Field{"n", &RaceInfo::N}, Field{"zone", &RaceInfo::Zone},
             Field{"mapID", &RaceInfo::MapID}, Field{"start", &RaceInfo::Start},
             Field{"end", &RaceInfo::End}, Field{"state", &RaceInfo::State},
             Field{"points", &RaceInfo::Points}, Field{"horde", &RaceInfo::Horde},
             Field{"alliance", &RaceInfo::Alliance}, Field{"winner", &RaceInfo::Winner, kOmit},
             Field{"mayDeclare", &RaceInfo::MayDeclare, kOmit},
             Field{"final", &RaceInfo::Final, kOmit}, Field{"guilds", &RaceInfo::Guilds, kOmit},
             Field{"at", &RaceInfo::At, kOmit})

OSTREL_TABLE(RaceNext, Field{"n", &RaceNext::N}, Field{"zone", &RaceNext::Zone},
             Field{"start", &RaceNext::Start}, Field{"end", &RaceNext::End})

OSTREL_TABLE(RaceState, Field{"battlegroup", &RaceState::Battlegroup},
             Field{"ruleset", &RaceState::Ruleset}, Field{"tonight", &RaceState::Tonight},
             Field{"tomorrow", &RaceState::Tomorrow, kOmit})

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

OSTREL_FIELDS(CatchUpFeeds, Field{"notices", &CatchUpFeeds::Notices},
              Field{"sync", &CatchUpFeeds::SyncChannel, kOmit},
              Field{"requests", &CatchUpFeeds::Requests, kOmit},
              Field{"challenges", &CatchUpFeeds::Challenges, kOmit},
              Field{"links", &CatchUpFeeds::Links, kOmit},
              Field{"rulesets", &CatchUpFeeds::Rulesets, kOmit},
              Field{"guildKos", &CatchUpFeeds::GuildKos, kOmit},
              Field{"blizzRanks", &CatchUpFeeds::BlizzRanks, kOmit},
              Field{"ostrelUsers", &CatchUpFeeds::OstrelUsers, kOmit},
              Field{"achievements", &CatchUpFeeds::Achievements, kOmit},
              Field{"achievementDefs", &CatchUpFeeds::AchievementDefs, kOmit},
              Field{"medals", &CatchUpFeeds::Medals, kOmit},
              Field{"weekBoards", &CatchUpFeeds::WeekBoards, kOmit},
              Field{"playstyle", &CatchUpFeeds::Playstyle, kOmit},
              Field{"cosmetics", &CatchUpFeeds::Cosmetics, kOmit},
              Field{"myCards", &CatchUpFeeds::MyCards, kOmit},
              Field{"addonKeys", &CatchUpFeeds::AddonKeys, kOmit},
              Field{"events", &CatchUpFeeds::Events}, Field{"layers", &CatchUpFeeds::Layers, kOmit},
              Field{"races", &CatchUpFeeds::Races, kOmit},
              Field{"guildWars", &CatchUpFeeds::GuildWars, kOmit})

OSTREL_TABLE(CatchUpResponse,
             TolerantList{"records", &CatchUpResponse::Records, &CatchUpResponse::MalformedRecords},
             Field{"more", &CatchUpResponse::More}, Embed{&CatchUpResponse::Feeds})

void CatchUpRequest::SetFlags() {
  ServerChannels = true;
  Challenges = true;
  Links = true;
  Rulesets = true;
  GuildKosOstrel = true;
  BlizzRanksOstrel = true;
  AchievementsOstrel = true;
  PointsOstrel = true;
  WarsOstrel = true;
}

}  // namespace ostrel::protocol
