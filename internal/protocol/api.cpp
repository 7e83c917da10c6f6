// The tables of the API's request and answer bodies: JSON key, member and omitted-when-empty mark
// of every field, in key order.

#include "internal/protocol/records_internal.h"

namespace ostrel::protocol {

// Ties the API's structs to their JSON form by pairing each key string with a pointer to the
// member that holds its value. The compiler checks the member, but not the key: a mistyped key
// still builds and changes what goes over the wire. Nested records are described by their own
// tables, so a WarInfo reaches its towers through WarResult, LaneResult and PointTaken. A field
// without kOmit keeps its key even at zero, while an ErrorResponse with an empty Code is written
// with "error" alone. ReadErrorResponse is the one hand-written function, and it reads through the
// ErrorResponse table.
OSTREL_TABLE(ErrorResponse, Field{"error", &ErrorResponse::Error},
             Field{"code", &ErrorResponse::Code, kOmit})

OSTREL_TABLE(RegisterRequest, Field{"publicKey", &RegisterRequest::PublicKey},
             Field{"appVersion", &RegisterRequest::AppVersion},
             Field{"installId", &RegisterRequest::InstallID})

OSTREL_TABLE(RegisterResponse, Field{"keyId", &RegisterResponse::KeyID})

OSTREL_TABLE(Character, Field{"guid", &Character::GUID}, Field{"name", &Character::Name},
             Field{"status", &Character::Status})

OSTREL_TABLE(KeyInfoResponse, Field{"keyId", &KeyInfoResponse::KeyID},
             Field{"user", &KeyInfoResponse::User, kOmit},
             Field{"characters", &KeyInfoResponse::Characters},
             Field{"appsRunning", &KeyInfoResponse::AppsRunning})

OSTREL_TABLE(AppLoginRequest, Field{"label", &AppLoginRequest::Label})

OSTREL_TABLE(AppLoginResponse, Field{"id", &AppLoginResponse::ID},
             Field{"url", &AppLoginResponse::URL}, Field{"expiresAt", &AppLoginResponse::ExpiresAt},
             Field{"code", &AppLoginResponse::Code, kOmit})

OSTREL_TABLE(AppLoginStatus, Field{"status", &AppLoginStatus::Status},
             Field{"user", &AppLoginStatus::User, kOmit})

OSTREL_TABLE(LinkCodeResponse, Field{"code", &LinkCodeResponse::Code},
             Field{"expiresAt", &LinkCodeResponse::ExpiresAt})

OSTREL_TABLE(UploadItem, Field{"record", &UploadItem::Record},
             Field{"signature", &UploadItem::Signature}, Field{"live", &UploadItem::Live},
             Field{"own", &UploadItem::Own})

OSTREL_TABLE(UploadRequest, Field{"records", &UploadRequest::Records})

OSTREL_TABLE(Rejection, Field{"id", &Rejection::ID}, Field{"reason", &Rejection::Reason})

OSTREL_TABLE(UploadResponse, Field{"accepted", &UploadResponse::Accepted},
             Field{"duplicates", &UploadResponse::Duplicates},
             Field{"conflicts", &UploadResponse::Conflicts},
             Field{"rejected", &UploadResponse::Rejected})

OSTREL_TABLE(AddonKey, Field{"name", &AddonKey::Name}, Field{"guid", &AddonKey::GUID},
             Field{"pk", &AddonKey::PK}, Field{"resetAt", &AddonKey::ResetAt, kOmit})

OSTREL_TABLE(AddonKeysRequest, Field{"keys", &AddonKeysRequest::Keys})

OSTREL_TABLE(AddonKeysResponse, Field{"bound", &AddonKeysResponse::Bound},
             Field{"refused", &AddonKeysResponse::Refused})

OSTREL_TABLE(StatusResponse, Field{"logOrigin", &StatusResponse::LogOrigin},
             Field{"checkpoint", &StatusResponse::Checkpoint},
             Field{"latestApp", &StatusResponse::LatestApp},
             Field{"latest", &StatusResponse::Latest, kOmit},
             Field{"mac", &StatusResponse::Mac, kOmit},
             Field{"windows", &StatusResponse::Windows, kOmit})

OSTREL_TABLE(LedgerAlertRequest, Field{"trusted", &LedgerAlertRequest::Trusted},
             Field{"latest", &LedgerAlertRequest::Latest},
             Field{"detail", &LedgerAlertRequest::Detail})

OSTREL_TABLE(CardRequest, Field{"character", &CardRequest::Character},
             Field{"card", &CardRequest::Card})

OSTREL_TABLE(PortraitRequest, Field{"character", &PortraitRequest::Character},
             Field{"image", &PortraitRequest::Image})

OSTREL_TABLE(DuelSide, Field{"guid", &DuelSide::GUID, kOmit}, Field{"name", &DuelSide::Name, kOmit},
             Field{"level", &DuelSide::Level, kOmit}, Field{"class", &DuelSide::Class, kOmit},
             Field{"race", &DuelSide::Race, kOmit}, Field{"spec", &DuelSide::Spec, kOmit},
             Field{"talents", &DuelSide::Talents, kOmit}, Field{"specId", &DuelSide::SpecID, kOmit},
             Field{"loadout", &DuelSide::Loadout, kOmit}, Field{"health", &DuelSide::Health, kOmit},
             Field{"mana", &DuelSide::Mana, kOmit})

OSTREL_TABLE(Duel, Field{"id", &Duel::ID}, Field{"start", &Duel::Start},
             Field{"finish", &Duel::Finish, kOmit}, Field{"length", &Duel::Length, kOmit},
             Field{"winner", &Duel::Winner, kOmit}, Field{"fled", &Duel::Fled, kOmit},
             Field{"toTheDeath", &Duel::ToTheDeath, kOmit}, Field{"zone", &Duel::Zone, kOmit},
             Field{"mapId", &Duel::MapID, kOmit}, Field{"x", &Duel::X, kOmit},
             Field{"y", &Duel::Y, kOmit}, Field{"me", &Duel::Me}, Field{"them", &Duel::Them})

OSTREL_TABLE(DuelsRequest, Field{"duels", &DuelsRequest::Duels})

OSTREL_TABLE(DuelResult, Field{"id", &DuelResult::ID}, Field{"result", &DuelResult::Result},
             Field{"reason", &DuelResult::Reason, kOmit})

OSTREL_TABLE(DuelsResponse, Field{"results", &DuelsResponse::Results})

OSTREL_TABLE(Report, Field{"id", &Report::ID}, Field{"kind", &Report::Kind},
             Field{"text", &Report::Text, kOmit}, Field{"character", &Report::Character},
             Field{"at", &Report::At}, Field{"addonVersion", &Report::AddonVersion, kOmit},
             Field{"appVersion", &Report::AppVersion, kOmit},
             Field{"duelId", &Report::DuelID, kOmit}, Field{"rule", &Report::Rule, kOmit},
             Field{"tip", &Report::Tip, kOmit}, Field{"finding", &Report::Finding, kOmit},
             Field{"myClass", &Report::MyClass, kOmit}, Field{"mySpec", &Report::MySpec, kOmit},
             Field{"theirClass", &Report::TheirClass, kOmit},
             Field{"theirSpec", &Report::TheirSpec, kOmit},
             Field{"myLevel", &Report::MyLevel, kOmit}, Field{"log", &Report::Log, kOmit})

OSTREL_TABLE(ReportsRequest, Field{"reports", &ReportsRequest::Reports})

OSTREL_TABLE(ReportResult, Field{"id", &ReportResult::ID}, Field{"result", &ReportResult::Result},
             Field{"reason", &ReportResult::Reason, kOmit})

OSTREL_TABLE(ReportsResponse, Field{"results", &ReportsResponse::Results})

OSTREL_TABLE(CombatTallyRow, Field{"guid", &CombatTallyRow::GUID},
             Field{"name", &CombatTallyRow::Name},
             Field{"faction", &CombatTallyRow::Faction, kOmit},
             Field{"zone", &CombatTallyRow::Zone}, Field{"minute", &CombatTallyRow::Minute},
             Field{"damage", &CombatTallyRow::Damage}, Field{"healing", &CombatTallyRow::Healing})

OSTREL_TABLE(CombatTallyRequest, Field{"character", &CombatTallyRequest::Character},
             Field{"rows", &CombatTallyRequest::Rows})

OSTREL_TABLE(RaceKey, Field{"battlegroup", &RaceKey::Battlegroup},
             Field{"ruleset", &RaceKey::Ruleset}, Field{"start", &RaceKey::Start})

OSTREL_TABLE(DeclareRequest, Field{"guid", &DeclareRequest::GUID},
             Field{"race", &DeclareRequest::Race}, Field{"stake", &DeclareRequest::Stake})

OSTREL_TABLE(TimeRequest, Field{"guid", &TimeRequest::GUID}, Field{"war", &TimeRequest::War},
             Field{"start", &TimeRequest::Start})

OSTREL_TABLE(AnswerRequest, Field{"guid", &AnswerRequest::GUID}, Field{"war", &AnswerRequest::War},
             Field{"accept", &AnswerRequest::Accept})

OSTREL_TABLE(SignupRequest, Field{"guid", &SignupRequest::GUID}, Field{"war", &SignupRequest::War},
             Field{"in", &SignupRequest::In})

OSTREL_TABLE(RosterRequest, Field{"guid", &RosterRequest::GUID}, Field{"war", &RosterRequest::War},
             Field{"roster", &RosterRequest::Roster},
             Field{"standby", &RosterRequest::Standby, kOmit})

OSTREL_TABLE(AlliesRequest, Field{"guid", &AlliesRequest::GUID}, Field{"war", &AlliesRequest::War},
             Field{"guild", &AlliesRequest::Guild}, Field{"invite", &AlliesRequest::Invite})

OSTREL_TABLE(OfficersRequest, Field{"guid", &OfficersRequest::GUID},
             Field{"ranks", &OfficersRequest::Ranks}, Field{"add", &OfficersRequest::Add, kOmit},
             Field{"leaveOut", &OfficersRequest::LeaveOut, kOmit})

OSTREL_TABLE(TaxRequest, Field{"guid", &TaxRequest::GUID}, Field{"percent", &TaxRequest::Percent})

OSTREL_TABLE(Refusal, Field{"code", &Refusal::Code}, Field{"detail", &Refusal::Detail, kOmit})

OSTREL_TABLE(DrawEntry, Field{"id", &DrawEntry::ID}, Field{"guild", &DrawEntry::Guild},
             Field{"influence", &DrawEntry::Influence}, Field{"stake", &DrawEntry::Stake},
             Field{"weight", &DrawEntry::Weight}, Field{"drawn", &DrawEntry::Drawn, kOmit})

OSTREL_TABLE(RosterEntry, Field{"guid", &RosterEntry::GUID, kOmit},
             Field{"slot", &RosterEntry::Slot, kOmit}, Field{"name", &RosterEntry::Name},
             Field{"guild", &RosterEntry::Guild, kOmit}, Field{"place", &RosterEntry::Place, kOmit},
             Field{"why", &RosterEntry::Why, kOmit})

OSTREL_TABLE(PointTaken, Field{"point", &PointTaken::Point}, Field{"at", &PointTaken::At},
             Field{"by", &PointTaken::By, kOmit})

OSTREL_TABLE(LaneResult, Field{"lane", &LaneResult::Lane},
             Field{"tower", &LaneResult::Tower, kOmit},
             Field{"inhibitor", &LaneResult::Inhibitor, kOmit})

OSTREL_TABLE(SidesCount, Field{"att", &SidesCount::Att}, Field{"def", &SidesCount::Def})

OSTREL_TABLE(WarLogLine, Field{"at", &WarLogLine::At}, Field{"text", &WarLogLine::Text})

OSTREL_TABLE(LedgerMove, Field{"at", &LedgerMove::At}, Field{"from", &LedgerMove::From},
             Field{"to", &LedgerMove::To}, Field{"amount", &LedgerMove::Amount},
             Field{"kind", &LedgerMove::Kind})

OSTREL_TABLE(WarResult, Field{"winner", &WarResult::Winner},
             Field{"keepAt", &WarResult::KeepAt, kOmit}, Field{"keep", &WarResult::Keep, kOmit},
             Field{"lanes", &WarResult::Lanes, kOmit}, Field{"towers", &WarResult::Towers},
             Field{"inhibitors", &WarResult::Inhibitors},
             Field{"turnoutAtt", &WarResult::TurnoutAtt},
             Field{"turnoutDef", &WarResult::TurnoutDef}, Field{"kills", &WarResult::Kills},
             Field{"marks", &WarResult::Marks, kOmit},
             Field{"protectedUntil", &WarResult::ProtectedUntil},
             Field{"log", &WarResult::Log, kOmit}, Field{"ledger", &WarResult::Ledger, kOmit},
             Field{"final", &WarResult::Final, kOmit})

OSTREL_TABLE(WarInfo, Field{"id", &WarInfo::ID}, Field{"zone", &WarInfo::Zone},
             Field{"side", &WarInfo::Side}, Field{"attacker", &WarInfo::Attacker},
             Field{"defender", &WarInfo::Defender, kOmit}, Field{"state", &WarInfo::State},
             Field{"stake", &WarInfo::Stake}, Field{"drawAt", &WarInfo::DrawAt, kOmit},
             Field{"seed", &WarInfo::Seed, kOmit}, Field{"secret", &WarInfo::Secret, kOmit},
             Field{"declarations", &WarInfo::Declarations, kOmit},
             Field{"race", &WarInfo::Race, kOmit},
             Field{"timeDeadline", &WarInfo::TimeDeadline, kOmit},
             Field{"start", &WarInfo::Start, kOmit}, Field{"answer", &WarInfo::Answer, kOmit},
             Field{"rescheduled", &WarInfo::Rescheduled, kOmit},
             Field{"roster", &WarInfo::Roster, kOmit}, Field{"standby", &WarInfo::Standby, kOmit},
             Field{"signups", &WarInfo::Signups, kOmit},
             Field{"rivalCount", &WarInfo::RivalCount, kOmit},
             Field{"allies", &WarInfo::Allies, kOmit}, Field{"result", &WarInfo::Result, kOmit})

OSTREL_TABLE(TreasuryWeek, Field{"in", &TreasuryWeek::In}, Field{"out", &TreasuryWeek::Out},
             Field{"tax", &TreasuryWeek::Tax})

OSTREL_TABLE(OfficerEntry, Field{"guid", &OfficerEntry::GUID}, Field{"name", &OfficerEntry::Name},
             Field{"rank", &OfficerEntry::Rank}, Field{"added", &OfficerEntry::Added, kOmit})

OSTREL_TABLE(OfficersInfo, Field{"ranks", &OfficersInfo::Ranks},
             Field{"add", &OfficersInfo::Add, kOmit},
             Field{"leaveOut", &OfficersInfo::LeaveOut, kOmit},
             Field{"savedAt", &OfficersInfo::SavedAt, kOmit},
             Field{"savedBy", &OfficersInfo::SavedBy, kOmit},
             Field{"held", &OfficersInfo::Held, kOmit},
             Field{"default", &OfficersInfo::Default, kOmit}, Field{"now", &OfficersInfo::Now})

OSTREL_TABLE(GuildTabard, Field{"background", &GuildTabard::Background},
             Field{"border", &GuildTabard::Border}, Field{"emblem", &GuildTabard::Emblem},
             Field{"style", &GuildTabard::Style}, Field{"file", &GuildTabard::File})

OSTREL_TABLE(GuildInfo, Field{"name", &GuildInfo::Name}, Field{"faction", &GuildInfo::Faction},
             Field{"membersWithApp", &GuildInfo::MembersWithApp},
             Field{"treasury", &GuildInfo::Treasury}, Field{"tax", &GuildInfo::Tax},
             Field{"taxSetBy", &GuildInfo::TaxSetBy, kOmit},
             Field{"taxSetAt", &GuildInfo::TaxSetAt, kOmit},
             Field{"taxNext", &GuildInfo::TaxNext, kOmit},
             Field{"taxFrom", &GuildInfo::TaxFrom, kOmit}, Field{"week", &GuildInfo::Week},
             Field{"crest", &GuildInfo::Crest}, Field{"officers", &GuildInfo::Officers},
             Field{"rankNames", &GuildInfo::RankNames, kOmit},
             Field{"rankInvite", &GuildInfo::RankInvite, kOmit},
             Field{"tabard", &GuildInfo::Tabard, kOmit})

OSTREL_TABLE(ActionResponse, Field{"ok", &ActionResponse::OK},
             Field{"refusal", &ActionResponse::Refusal, kOmit},
             Field{"war", &ActionResponse::War, kOmit},
             Field{"guild", &ActionResponse::Guild, kOmit})

// The release manifest inside the status answer (the same keys as release::WriteJSON).
OSTREL_TABLE(release::Info, Field{"version", &release::Info::Version},
             Field{"file", &release::Info::File}, Field{"sha256", &release::Info::SHA256},
             Field{"size", &release::Info::Size}, Field{"sig", &release::Info::Sig, kOmit})

ErrorResponse ReadErrorResponse(std::string_view body) {
  // Parses by way of the ErrorResponse table above. A failed parse leaves r testing false, and
  // nothing about the failure is passed on: the caller gets the same value as for a body whose two
  // strings are both empty. An empty result therefore does not mean that the request succeeded;
  // that has to be judged from the answer's status. The body is only viewed here, so its
  // characters must stay alive for the length of the call.
  auto r = Unmarshal<ErrorResponse>(body);
  // The test must come before the dereference, since r holds no ErrorResponse when the parse
  // failed. The move hands the strings of the local r to the caller; without it *r is an lvalue
  // and both would be copied. For example, {"error":"no account","code":"login_required"} comes
  // back with Code equal to "login_required", while an HTML page sent by a proxy is not JSON and
  // comes back with Error and Code empty, so a comparison of Code with "login_required" is simply
  // false.
  return r ? std::move(*r) : ErrorResponse{};
}

// Its table is in table.h.
OSTREL_RECORD_OPS(CardPicks)

}  // namespace ostrel::protocol
