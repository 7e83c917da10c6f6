// The field tables of the wire records that also travel to the link addon: for each record, its
// fields in wire order, each a JSON key, a member and flags. One table serves two writers: the
// JSON codec (codec.h) reads and writes the record by it, and the link addon builds the record's
// Lua row in Catchup.lua from it (linkaddon's entry.cpp), so a field added here appears in both.
// The tables of the other records stay beside their codec in the package's .cpp files.
//
// How a field goes to JSON: under its key, left out when it is marked kOmit and empty (IsEmpty);
// an empty list or map that is not marked is written as null, or as [] or {} with kNoNull.
// How it goes to Lua: under its Lua key (the JSON key unless the table gives another), left out
// when marked kOmit and empty, unless marked kLuaKeep (then written even when empty: "", 0, false
// or an empty table); an absent optional is always left out. A NotInLua field is not set by the
// table at all (the link addon writes it its own way, or not at all). Numbers become Lua numbers,
// lists tables keyed 1..n, maps tables keyed by their keys, records rows by their own tables.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/protocol/api.h"
#include "internal/protocol/catchup.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/record.h"

namespace ostrel::protocol {

// Field flags. kOmit: the key is left out when the value is empty. kNoNull: an empty list or map
// is written to JSON as [] or {} rather than null. kLuaKeep: in Lua the key is written even when
// the value is empty (the addon reads it without a nil check). kLuaWireKeys: the record under this
// field goes to Lua under its JSON keys rather than its Lua keys.
inline constexpr unsigned kOmit = 1;
inline constexpr unsigned kNoNull = 2;
inline constexpr unsigned kLuaKeep = 4;
inline constexpr unsigned kLuaWireKeys = 8;

// One field of a record's table.
template <class T, class M>
struct Field {
  std::string_view key;
  M T::* member;
  unsigned flags = 0;
  std::string_view luaKey = {};  // empty: the same as key

  constexpr std::string_view LuaKey() const { return luaKey.empty() ? key : luaKey; }
};
template <class T, class M>
Field(const char*, M T::*, unsigned = 0, const char* = "") -> Field<T, M>;

// A field that travels in JSON only: the link addon's rows leave it out.
template <class T, class M>
struct NotInLua : Field<T, M> {};
template <class T, class M>
NotInLua(Field<T, M>) -> NotInLua<T, M>;

// A record's table: specialised with `static constexpr auto fields`, a tuple of its fields.
template <class T>
struct Table;

template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};
template <>
struct IsVector<Bytes> : std::false_type {};  // bytes travel as one base64 text
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class E, class C>
struct IsMap<std::map<std::string, E, C>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class E, std::size_t N>
struct IsArray<std::array<E, N>> : std::true_type {};

// Whether a kOmit field leaves the value out: false, 0, "", no bytes, an empty list or map, an
// absent optional or a present optional list that is empty. A fixed array is empty only when it
// has no elements; a record or a data value is never empty.
template <class M>
bool IsEmpty(const M& m) {
  if constexpr (std::is_same_v<M, bool>) {
    return !m;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m == 0;
  } else if constexpr (IsOptional<M>::value) {
    if constexpr (IsVector<typename M::value_type>::value) return !m || m->empty();
    return !m.has_value();
  } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Bytes> ||
                       IsVector<M>::value || IsMap<M>::value || IsArray<M>::value) {
    return m.empty();
  } else {
    return false;
  }
}

}  // namespace ostrel::protocol

// Defines the table of T (its fields only; the package's .cpp files define the JSON ops of each
// record). Use at namespace ostrel::protocol scope.
#define OSTREL_FIELDS(T, ...)                               \
  template <>                                               \
  struct Table<T> {                                         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };

namespace ostrel::protocol {

// Every key is always written; an empty data map goes out as {}.
OSTREL_FIELDS(Record, Field{"kind", &Record::Kind}, Field{"id", &Record::ID},
              Field{"origin", &Record::Origin}, Field{"seq", &Record::Seq},
              Field{"prev", &Record::Prev}, Field{"t", &Record::T},
              Field{"data", &Record::Data, kNoNull}, Field{"hash", &Record::Hash})

// In the card request, and in the catch-up's cosmetics (wire keys) and own cards (the long Lua
// keys).
OSTREL_FIELDS(CardPicks, Field{"p", &CardPicks::Plate, 0, "plate"},
              Field{"b", &CardPicks::Border, 0, "border"},
              Field{"e", &CardPicks::Emblem, kOmit | kLuaKeep, "emblem"},
              Field{"g", &CardPicks::Background, 0, "background"},
              Field{"s", &CardPicks::Stats, 0, "stats"})

OSTREL_FIELDS(SyncChannel, Field{"e", &SyncChannel::Epoch}, Field{"n", &SyncChannel::Name},
              Field{"p", &SyncChannel::Password, kOmit})

OSTREL_FIELDS(BlizzRank, Field{"r", &BlizzRank::R}, Field{"s", &BlizzRank::S},
              Field{"t", &BlizzRank::T}, Field{"f", &BlizzRank::F, kOmit | kLuaKeep})

OSTREL_FIELDS(GuildKosSettings, Field{"enabled", &GuildKosSettings::Enabled},
              Field{"mode", &GuildKosSettings::Mode}, Field{"rank", &GuildKosSettings::Rank},
              Field{"discord", &GuildKosSettings::Discord}, Field{"t", &GuildKosSettings::T},
              Field{"by", &GuildKosSettings::By})

OSTREL_FIELDS(GuildKosEntry, Field{"kind", &GuildKosEntry::Kind},
              Field{"guid", &GuildKosEntry::GUID, kOmit}, Field{"name", &GuildKosEntry::Name},
              Field{"reason", &GuildKosEntry::Reason, kOmit}, Field{"state", &GuildKosEntry::State},
              Field{"by", &GuildKosEntry::By}, Field{"at", &GuildKosEntry::At},
              Field{"dby", &GuildKosEntry::DBy, kOmit}, Field{"eby", &GuildKosEntry::EBy},
              Field{"t", &GuildKosEntry::T})

OSTREL_FIELDS(GuildKosBook, Field{"guild", &GuildKosBook::Guild},
              Field{"settings", &GuildKosBook::Settings, kOmit},
              Field{"entries", &GuildKosBook::Entries, kOmit | kLuaKeep})

OSTREL_FIELDS(Notice, Field{"b", &Notice::Bounty}, Field{"g", &Notice::Target},
              Field{"n", &Notice::TargetName}, Field{"a", &Notice::Amount},
              Field{"p", &Notice::Poster}, Field{"t", &Notice::T})

OSTREL_FIELDS(BountyRequest, Field{"id", &BountyRequest::ID},
              Field{"character", &BountyRequest::Character},
              Field{"target", &BountyRequest::Target, kOmit},
              Field{"targetName", &BountyRequest::TargetName},
              Field{"guild", &BountyRequest::Guild, kOmit}, Field{"amount", &BountyRequest::Amount},
              Field{"t", &BountyRequest::T}, Field{"expires", &BountyRequest::Expires})

OSTREL_FIELDS(LinkPeer, Field{"name", &LinkPeer::Name, 0, "n"},
              Field{"realm", &LinkPeer::Realm, 0, "r"}, Field{"t", &LinkPeer::T})

// The addon keys its user rows by the name, so the name is no key of the row.
OSTREL_FIELDS(OstrelUser, Field{"g", &OstrelUser::G}, NotInLua{Field{"n", &OstrelUser::N}},
              Field{"f", &OstrelUser::F}, Field{"t", &OstrelUser::T})

OSTREL_FIELDS(AchievementDef, Field{"id", &AchievementDef::ID},
              Field{"name", &AchievementDef::Name}, Field{"text", &AchievementDef::Text})

OSTREL_FIELDS(Medal, Field{"b", &Medal::Board}, Field{"m", &Medal::Metal},
              Field{"n", &Medal::Count})

OSTREL_FIELDS(WeekBoards, Field{"start", &WeekBoards::Start},
              Field{"end", &WeekBoards::End, 0, "ends"}, Field{"boards", &WeekBoards::Boards})

OSTREL_FIELDS(BoardLine, Field{"n", &BoardLine::Name}, Field{"f", &BoardLine::Faction, kOmit},
              Field{"v", &BoardLine::Value})

// The card's picks keep their one-letter keys here; linkaddon writes c and v only with a card.
OSTREL_FIELDS(Cosmetic, Field{"e", &Cosmetic::Emblem, kOmit},
              Field{"s", &Cosmetic::Signature, kOmit}, Field{"f", &Cosmetic::Frame, kOmit},
              Field{"t", &Cosmetic::Stamp, kOmit},
              Field{"c", &Cosmetic::Card, kOmit | kLuaWireKeys},
              Field{"v", &Cosmetic::Values, kOmit | kLuaKeep})

OSTREL_FIELDS(MyCard, Field{"card", &MyCard::Card}, Field{"unlocked", &MyCard::Unlocked},
              Field{"stats", &MyCard::Stats})

OSTREL_FIELDS(CatchUpAddonKey, Field{"n", &CatchUpAddonKey::N}, Field{"g", &CatchUpAddonKey::G},
              Field{"k", &CatchUpAddonKey::K}, Field{"t", &CatchUpAddonKey::T})

OSTREL_FIELDS(CalendarEvent, Field{"id", &CalendarEvent::ID}, Field{"title", &CalendarEvent::Title},
              Field{"startsAt", &CalendarEvent::StartsAt},
              Field{"endsAt", &CalendarEvent::EndsAt, kOmit},
              Field{"allDay", &CalendarEvent::AllDay, kOmit},
              Field{"location", &CalendarEvent::Location, kOmit},
              Field{"link", &CalendarEvent::Link, kOmit}, Field{"kind", &CalendarEvent::Kind})

OSTREL_FIELDS(FightLayer, Field{"active", &FightLayer::Active},
              Field{"deaths", &FightLayer::Deaths}, Field{"since", &FightLayer::Since})

OSTREL_FIELDS(HotZone, Field{"zone", &HotZone::Zone}, Field{"band", &HotZone::Band})

OSTREL_FIELDS(ChallengeInfo, Field{"id", &ChallengeInfo::ID}, Field{"name", &ChallengeInfo::Name},
              Field{"text", &ChallengeInfo::Text}, Field{"target", &ChallengeInfo::Target},
              Field{"points", &ChallengeInfo::Points},
              Field{"hot", &ChallengeInfo::Hot, kOmit | kLuaKeep})

OSTREL_FIELDS(ChallengeSeason, Field{"name", &ChallengeSeason::Name},
              Field{"startsAt", &ChallengeSeason::StartsAt},
              Field{"endsAt", &ChallengeSeason::EndsAt})

OSTREL_FIELDS(ChallengeProgress, Field{"n", &ChallengeProgress::N},
              Field{"done", &ChallengeProgress::Done})

OSTREL_FIELDS(ChallengeDone, Field{"name", &ChallengeDone::Name},
              Field{"points", &ChallengeDone::Points}, Field{"at", &ChallengeDone::At})

OSTREL_FIELDS(ChallengeMe, Field{"daily", &ChallengeMe::Daily},
              Field{"weekly", &ChallengeMe::Weekly}, Field{"streak", &ChallengeMe::Streak},
              Field{"points", &ChallengeMe::Points}, Field{"week", &ChallengeMe::Week},
              Field{"recent", &ChallengeMe::Recent, kOmit | kLuaKeep})

// The daily challenge's row in Lua has no hot key (linkaddon takes it out).
OSTREL_FIELDS(Challenges, Field{"t", &Challenges::T}, Field{"day", &Challenges::Day},
              Field{"dayEnds", &Challenges::DayEnds}, Field{"weekEnds", &Challenges::WeekEnds},
              Field{"hot", &Challenges::Hot}, Field{"daily", &Challenges::Daily, kOmit},
              Field{"weekly", &Challenges::Weekly},
              Field{"allThreeBonus", &Challenges::AllThreeBonus},
              Field{"season", &Challenges::Season, kOmit},
              Field{"me", &Challenges::Me, kOmit | kLuaKeep})

OSTREL_FIELDS(RacePoint, Field{"id", &RacePoint::ID}, Field{"name", &RacePoint::Name},
              Field{"x", &RacePoint::X}, Field{"y", &RacePoint::Y}, Field{"r", &RacePoint::R},
              Field{"weight", &RacePoint::Weight},
              Field{"bonus", &RacePoint::Bonus, kOmit | kLuaKeep},
              Field{"holder", &RacePoint::Holder, kOmit})

OSTREL_FIELDS(RaceGuild, Field{"name", &RaceGuild::Name}, Field{"f", &RaceGuild::F},
              Field{"influence", &RaceGuild::Influence}, Field{"kills", &RaceGuild::Kills},
              Field{"minutes", &RaceGuild::Minutes})

OSTREL_FIELDS(RaceInfo, Field{"n", &RaceInfo::N}, Field{"zone", &RaceInfo::Zone},
              Field{"mapID", &RaceInfo::MapID}, Field{"start", &RaceInfo::Start},
              Field{"end", &RaceInfo::End}, Field{"state", &RaceInfo::State},
              Field{"points", &RaceInfo::Points}, Field{"horde", &RaceInfo::Horde},
              Field{"alliance", &RaceInfo::Alliance}, Field{"winner", &RaceInfo::Winner, kOmit},
              Field{"mayDeclare", &RaceInfo::MayDeclare, kOmit},
              Field{"final", &RaceInfo::Final, kOmit | kLuaKeep},
              Field{"guilds", &RaceInfo::Guilds, kOmit | kLuaKeep},
              Field{"at", &RaceInfo::At, kOmit})

OSTREL_FIELDS(RaceNext, Field{"n", &RaceNext::N}, Field{"zone", &RaceNext::Zone},
              Field{"start", &RaceNext::Start}, Field{"end", &RaceNext::End})

OSTREL_FIELDS(RaceState, Field{"battlegroup", &RaceState::Battlegroup},
              Field{"ruleset", &RaceState::Ruleset}, Field{"tonight", &RaceState::Tonight},
              Field{"tomorrow", &RaceState::Tomorrow, kOmit | kLuaKeep})

// The feeds' keys follow `more` at the answer's top level (CatchUpResponse embeds them). In
// Catchup.lua they are the entry's keys, but for the four that linkaddon builds itself (the
// rulesets it knows, users keyed by name, achievements written with their definitions, the
// guild-war keys).
OSTREL_FIELDS(CatchUpFeeds, Field{"notices", &CatchUpFeeds::Notices},
              Field{"sync", &CatchUpFeeds::SyncChannel, kOmit, "channel"},
              Field{"requests", &CatchUpFeeds::Requests, kOmit},
              Field{"challenges", &CatchUpFeeds::Challenges, kOmit},
              Field{"links", &CatchUpFeeds::Links, kOmit},
              NotInLua{Field{"rulesets", &CatchUpFeeds::Rulesets, kOmit}},
              Field{"guildKos", &CatchUpFeeds::GuildKos, kOmit},
              Field{"blizzRanks", &CatchUpFeeds::BlizzRanks, kOmit},
              NotInLua{Field{"ostrelUsers", &CatchUpFeeds::OstrelUsers, kOmit}},
              NotInLua{Field{"achievements", &CatchUpFeeds::Achievements, kOmit}},
              Field{"achievementDefs", &CatchUpFeeds::AchievementDefs, kOmit},
              Field{"medals", &CatchUpFeeds::Medals, kOmit},
              Field{"weekBoards", &CatchUpFeeds::WeekBoards, kOmit},
              Field{"playstyle", &CatchUpFeeds::Playstyle, kOmit},
              Field{"cosmetics", &CatchUpFeeds::Cosmetics, kOmit},
              Field{"myCards", &CatchUpFeeds::MyCards, kOmit},
              Field{"addonKeys", &CatchUpFeeds::AddonKeys, kOmit},
              Field{"events", &CatchUpFeeds::Events}, Field{"layers", &CatchUpFeeds::Layers, kOmit},
              Field{"races", &CatchUpFeeds::Races, kOmit},
              NotInLua{Field{"guildWars", &CatchUpFeeds::GuildWars, kOmit}})
}  // namespace ostrel::protocol
