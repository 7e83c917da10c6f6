// Every record that has a table, in one list (package-private). codec.cpp instantiates the public
// Write/Marshal/Unmarshal for each; the declarations below make each record's ops known before any
// table refers to it.
#pragma once

#include "internal/protocol/api.h"
#include "internal/protocol/catchup.h"
#include "internal/protocol/record.h"
#include "internal/protocol/table_internal.h"

// Each list takes a macro name X and applies it to one type after another, with nothing between
// the entries, so X must supply its own semicolons. Each line but the last needs its trailing
// backslash, and a // comment inside the list would swallow the entries after it, because lines
// are joined before comments are removed. A type used by both kinds of body has one entry:
// CardPicks stands here although the catch-up's Cosmetic holds one too.
#define OSTREL_PROTOCOL_API_RECORDS(X) \
  X(ErrorResponse)                     \
  X(RegisterRequest)                   \
  X(RegisterResponse)                  \
  X(Character)                         \
  X(KeyInfoResponse)                   \
  X(AppLoginRequest)                   \
  X(AppLoginResponse)                  \
  X(AppLoginStatus)                    \
  X(LinkCodeResponse)                  \
  X(UploadItem)                        \
  X(UploadRequest)                     \
  X(Rejection)                         \
  X(UploadResponse)                    \
  X(AddonKey)                          \
  X(AddonKeysRequest)                  \
  X(AddonKeysResponse)                 \
  X(StatusResponse)                    \
  X(LedgerAlertRequest)                \
  X(CardPicks)                         \
  X(CardRequest)                       \
  X(PortraitRequest)                   \
  X(DuelSide)                          \
  X(Duel)                              \
  X(DuelsRequest)                      \
  X(DuelResult)                        \
  X(DuelsResponse)                     \
  X(Report)                            \
  X(ReportsRequest)                    \
  X(ReportResult)                      \
  X(ReportsResponse)                   \
  X(CombatTallyRow)                    \
  X(CombatTallyRequest)                \
  X(RaceKey)                           \
  X(DeclareRequest)                    \
  X(TimeRequest)                       \
  X(AnswerRequest)                     \
  X(SignupRequest)                     \
  X(RosterRequest)                     \
  X(AlliesRequest)                     \
  X(OfficersRequest)                   \
  X(TaxRequest)                        \
  X(Refusal)                           \
  X(DrawEntry)                         \
  X(RosterEntry)                       \
  X(PointTaken)                        \
  X(LaneResult)                        \
  X(SidesCount)                        \
  X(WarLogLine)                        \
  X(LedgerMove)                        \
  X(WarResult)                         \
  X(WarInfo)                           \
  X(TreasuryWeek)                      \
  X(OfficerEntry)                      \
  X(OfficersInfo)                      \
  X(GuildTabard)                       \
  X(GuildInfo)                         \
  X(ActionResponse)

#define OSTREL_PROTOCOL_CATCHUP_RECORDS(X) \
  X(PlayerTraits)                          \
  X(SyncChannel)                           \
  X(ChannelState)                          \
  X(RealmInfo)                             \
  X(PvpSeason)                             \
  X(ChannelCount)                          \
  X(AddonVersion)                          \
  X(GuildRank)                             \
  X(GuildOfficers)                         \
  X(RequestAnswer)                         \
  X(BlizzRank)                             \
  X(HKReading)                             \
  X(MyPvp)                                 \
  X(PointPresence)                         \
  X(GuildKosSettings)                      \
  X(GuildKosEntry)                         \
  X(GuildKosBook)                          \
  X(GuildRankInfo)                         \
  X(GuildRosterEntry)                      \
  X(GuildRosterReport)                     \
  X(WarCensus)                             \
  X(WarWitness)                            \
  X(CatchUpRequest)                        \
  X(Notice)                                \
  X(BountyRequest)                         \
  X(LinkPeer)                              \
  X(OstrelUser)                            \
  X(AchievementDef)                        \
  X(Medal)                                 \
  X(BoardLine)                             \
  X(WeekBoards)                            \
  X(Cosmetic)                              \
  X(MyCard)                                \
  X(CatchUpAddonKey)                       \
  X(CalendarEvent)                         \
  X(FightLayer)                            \
  X(HotZone)                               \
  X(ChallengeInfo)                         \
  X(ChallengeSeason)                       \
  X(ChallengeProgress)                     \
  X(ChallengeDone)                         \
  X(ChallengeMe)                           \
  X(Challenges)                            \
  X(RacePoint)                             \
  X(RaceGuild)                             \
  X(RaceInfo)                              \
  X(RaceNext)                              \
  X(RaceState)                             \
  X(CharacterGuild)                        \
  X(DeclareChecks)                         \
  X(DeclaredGuild)                         \
  X(MyDeclaration)                         \
  X(DeclareOpen)                           \
  X(WarPoint)                              \
  X(FactionCount)                          \
  X(WarLive)                               \
  X(MarksToday)                            \
  X(MarksLine)                             \
  X(MarksInfo)                             \
  X(ZoneNext)                              \
  X(ZoneOwner)                             \
  X(GuildStanding)                         \
  X(Ladders)                               \
  X(WarsState)                             \
  X(CatchUpResponse)

// Records of other packages that travel inside these bodies.
#define OSTREL_PROTOCOL_OTHER_RECORDS(X) \
  X(Record)                              \
  X(release::Info)

// The whole list, made by handing the same X to the three parts. A new record goes into just one
// of them, since a second entry would repeat whatever X generates, and a repeated explicit
// instantiation is an error. The entries are written as seen from namespace ostrel::protocol
// (release::Info is qualified only from there), so the list has to be expanded inside that
// namespace.
#define OSTREL_PROTOCOL_RECORDS(X)   \
  OSTREL_PROTOCOL_API_RECORDS(X)     \
  OSTREL_PROTOCOL_CATCHUP_RECORDS(X) \
  OSTREL_PROTOCOL_OTHER_RECORDS(X)

namespace ostrel::protocol {
// Declares the explicit specialization of RecordOps for one type, without defining it. For Record
// it gives the declaration of detail::RecordOps<Record>(), whose body comes from
// OSTREL_RECORD_OPS(Record) in record_json.cpp. C++ requires such a declaration before the first
// use that would instantiate the template implicitly; a later one makes the program ill-formed,
// and the compiler need not report it.
#define OSTREL_DECLARE_OPS(T) \
  template <>                 \
  const detail::TypeOps& detail::RecordOps<T>();
// With all the ops declared up front, a table can refer to a nested record whose ops are defined
// later or in another .cpp file, as GuildKosBook does with its entries. DataValue is declared
// separately because it is a variant with hand-written ops and no field table; staying out of the
// list, it gets no public Write, Marshal or Unmarshal from it, but the data map of Record still
// needs its ops.
OSTREL_PROTOCOL_RECORDS(OSTREL_DECLARE_OPS)
OSTREL_DECLARE_OPS(DataValue)
#undef OSTREL_DECLARE_OPS
}  // namespace ostrel::protocol
