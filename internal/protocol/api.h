// Request and answer bodies of the service's API, and the records nested in them (all but the
// catch-up's, which are in catchup.h). Field order is JSON key order; the keys and the
// omitted-when-empty marks are in api.cpp's tables. Times named ...At, Start, Finish and the like
// are Unix seconds.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/protocol/codec.h"
#include "internal/protocol/record.h"
#include "internal/release/release.h"

namespace ostrel::protocol {

// The body of any answer with a status of 300 or more.
struct ErrorResponse {
  std::string Error{};
  std::string Code{};  // "login_required": the account must sign in first
};

struct RegisterRequest {
  std::string PublicKey{};  // 32 bytes, unpadded URL-safe base64
  std::string AppVersion{};
  std::string InstallID{};
};

struct RegisterResponse {
  std::string KeyID{};
};

struct Character {
  std::string GUID{};
  std::string Name{};
  std::string Status{};  // "confirmed" marks a character the user has proven to own
};

struct KeyInfoResponse {
  std::string KeyID{};
  std::string User{};
  std::vector<Character> Characters{};
  std::int64_t AppsRunning = 0;
};

struct AppLoginRequest {
  std::string Label{};
};

struct AppLoginResponse {
  std::string ID{};
  std::string URL{};
  std::int64_t ExpiresAt = 0;
  std::string Code{};
};

struct AppLoginStatus {
  std::string Status{};  // "approved", "expired", anything else: still waiting
  std::string User{};
};

struct LinkCodeResponse {
  std::string Code{};
  std::int64_t ExpiresAt = 0;
};

struct UploadItem {
  protocol::Record Record{};
  std::string Signature{};  // unpadded URL-safe base64
  bool Live = false;
  bool Own = false;
};

struct UploadRequest {
  std::vector<UploadItem> Records{};
};

struct Rejection {
  std::string ID{};
  std::string Reason{};
};

struct UploadResponse {
  std::int64_t Accepted = 0;
  std::int64_t Duplicates = 0;
  std::int64_t Conflicts = 0;
  std::vector<Rejection> Rejected{};
};

struct AddonKey {
  std::string Name{};
  std::string GUID{};
  std::string PK{};  // 32 bytes, unpadded standard base64
  std::int64_t ResetAt = 0;
};

struct AddonKeysRequest {
  std::vector<AddonKey> Keys{};
};

struct AddonKeysResponse {
  std::int64_t Bound = 0;
  std::vector<Rejection> Refused{};
};

struct StatusResponse {
  std::string LogOrigin{};
  std::string Checkpoint{};
  std::string LatestApp{};
  std::optional<release::Info> Latest{};
  std::optional<release::Info> Mac{};
  std::optional<release::Info> Windows{};
};

struct LedgerAlertRequest {
  std::string Trusted{};
  std::string Latest{};
  std::string Detail{};
};

struct CardPicks {
  std::string Plate{};
  std::string Border{};
  std::string Emblem{};
  std::string Background{};
  std::array<std::string, 3> Stats{};
};

struct CardRequest {
  std::string Character{};
  CardPicks Card{};
};

struct PortraitRequest {
  std::string Character{};
  Bytes Image{};  // a JPEG picture
};

struct DuelSide {
  std::string GUID{};
  std::string Name{};
  std::int64_t Level = 0;
  std::string Class{};
  std::string Race{};
  std::string Spec{};
  std::vector<std::int64_t> Talents{};
  std::int64_t SpecID = 0;
  std::string Loadout{};
  std::optional<double> Health{};
  std::optional<double> Mana{};
};

struct Duel {
  std::string ID{};
  std::int64_t Start = 0;
  std::int64_t Finish = 0;
  double Length = 0;
  std::string Winner{};  // "me", "them" or empty
  bool Fled = false;
  bool ToTheDeath = false;
  std::string Zone{};
  std::int64_t MapID = 0;
  std::optional<double> X{};
  std::optional<double> Y{};
  DuelSide Me{};
  DuelSide Them{};
};

struct DuelsRequest {
  std::vector<Duel> Duels{};
};

struct DuelResult {
  std::string ID{};
  std::string Result{};  // "saved", "duplicate", "refused"; anything else: try again later
  std::string Reason{};
};

struct DuelsResponse {
  std::vector<DuelResult> Results{};
};

struct Report {
  std::string ID{};
  std::string Kind{};  // "bug", "tip" or "idea"
  std::string Text{};
  std::string Character{};
  std::int64_t At = 0;
  std::string AddonVersion{};
  std::string AppVersion{};
  std::string DuelID{};
  std::string Rule{};
  std::string Tip{};
  std::string Finding{};
  std::string MyClass{};
  std::string MySpec{};
  std::string TheirClass{};
  std::string TheirSpec{};
  std::int64_t MyLevel = 0;
  std::vector<std::string> Log{};
};

struct ReportsRequest {
  std::vector<Report> Reports{};
};

struct ReportResult {
  std::string ID{};
  std::string Result{};
  std::string Reason{};
};

struct ReportsResponse {
  std::vector<ReportResult> Results{};
};

struct CombatTallyRow {
  std::string GUID{};
  std::string Name{};
  std::string Faction{};
  std::string Zone{};
  std::int64_t Minute = 0;
  std::int64_t Damage = 0;
  std::int64_t Healing = 0;
};

struct CombatTallyRequest {
  std::string Character{};
  std::vector<CombatTallyRow> Rows{};
};

// Names one race.
struct RaceKey {
  std::string Battlegroup{};
  std::string Ruleset{};
  std::int64_t Start = 0;
};

// The guild-war and guild actions: each action word and the path its body is posted to (the API
// client sends by this table, the devserver answers by it).
struct WarActionPath {
  std::string_view Action;
  std::string_view Path;
};
inline constexpr std::array<WarActionPath, 8> kWarActionPaths = {{
    {"declare", "/v1/war/declare"},
    {"time", "/v1/war/time"},
    {"answer", "/v1/war/answer"},
    {"signup", "/v1/war/signup"},
    {"roster", "/v1/war/roster"},
    {"allies", "/v1/war/allies"},
    {"officers", "/v1/guild/officers"},
    {"tax", "/v1/guild/tax"},
}};

// Guild-war and guild action bodies; each names the acting character first.
struct DeclareRequest {
  std::string GUID{};
  RaceKey Race{};
  std::int64_t Stake = 0;
};

struct TimeRequest {
  std::string GUID{};
  std::int64_t War = 0;
  std::int64_t Start = 0;
};

struct AnswerRequest {
  std::string GUID{};
  std::int64_t War = 0;
  bool Accept = false;
};

struct SignupRequest {
  std::string GUID{};
  std::int64_t War = 0;
  bool In = false;
};

struct RosterRequest {
  std::string GUID{};
  std::int64_t War = 0;
  std::vector<std::string> Roster{};
  std::vector<std::string> Standby{};
};

struct AlliesRequest {
  std::string GUID{};
  std::int64_t War = 0;
  std::string Guild{};
  bool Invite = false;
};

struct OfficersRequest {
  std::string GUID{};
  std::vector<std::int64_t> Ranks{};
  std::vector<std::string> Add{};
  std::vector<std::string> LeaveOut{};
};

struct TaxRequest {
  std::string GUID{};
  std::int64_t Percent = 0;
};

// The body of a guild-war or guild action; alternative i is the body of kWarActionPaths[i].
using WarActionBody = std::variant<DeclareRequest, TimeRequest, AnswerRequest, SignupRequest,
                                   RosterRequest, AlliesRequest, OfficersRequest, TaxRequest>;
static_assert(std::variant_size_v<WarActionBody> == kWarActionPaths.size());

struct Refusal {
  std::string Code{};
  std::string Detail{};
};

// The server's view of a guild war and a guild. The program only carries these (inside the
// catch-up they are passed key for key to the link addon), so their keys are part of the link
// addon's format too.

struct DrawEntry {
  std::int64_t ID = 0;
  std::string Guild{};
  double Influence = 0;
  std::int64_t Stake = 0;
  double Weight = 0;
  bool Drawn = false;
};

struct RosterEntry {
  std::string GUID{};
  std::string Slot{};
  std::string Name{};
  std::string Guild{};
  std::int64_t Place = 0;
  std::string Why{};
};

struct PointTaken {
  std::string Point{};
  std::int64_t At = 0;
  std::vector<std::string> By{};
};

struct LaneResult {
  std::string Lane{};
  std::optional<PointTaken> Tower{};
  std::optional<PointTaken> Inhibitor{};
};

struct SidesCount {
  std::int64_t Att = 0;
  std::int64_t Def = 0;
};

struct WarLogLine {
  std::int64_t At = 0;
  std::string Text{};
};

struct LedgerMove {
  std::int64_t At = 0;
  std::string From{};
  std::string To{};
  std::int64_t Amount = 0;
  std::string Kind{};
};

struct WarResult {
  std::string Winner{};
  std::int64_t KeepAt = 0;
  std::optional<PointTaken> Keep{};
  std::vector<LaneResult> Lanes{};
  std::int64_t Towers = 0;
  std::int64_t Inhibitors = 0;
  std::int64_t TurnoutAtt = 0;
  std::int64_t TurnoutDef = 0;
  SidesCount Kills{};
  std::int64_t Marks = 0;
  std::int64_t ProtectedUntil = 0;
  std::vector<WarLogLine> Log{};
  std::vector<LedgerMove> Ledger{};
  bool Final = false;
};

struct WarInfo {
  std::int64_t ID = 0;
  std::string Zone{};
  std::string Side{};
  std::string Attacker{};
  std::string Defender{};
  std::string State{};
  std::int64_t Stake = 0;
  std::int64_t DrawAt = 0;
  std::string Seed{};  // the server's draw values, never interpreted here
  std::string Secret{};
  std::vector<DrawEntry> Declarations{};
  std::optional<RaceKey> Race{};
  std::int64_t TimeDeadline = 0;
  std::int64_t Start = 0;
  std::string Answer{};
  bool Rescheduled = false;
  std::vector<RosterEntry> Roster{};
  std::vector<RosterEntry> Standby{};
  std::vector<RosterEntry> Signups{};
  std::int64_t RivalCount = 0;
  std::vector<std::string> Allies{};
  std::optional<WarResult> Result{};
};

struct TreasuryWeek {
  std::int64_t In = 0;
  std::int64_t Out = 0;
  std::int64_t Tax = 0;
};

struct OfficerEntry {
  std::string GUID{};
  std::string Name{};
  std::int64_t Rank = 0;
  bool Added = false;
};

// Ranks and Now are written as null when absent and as [] when present and empty: the guild-war
// state reaches the link addon through its JSON form, where the two differ.
struct OfficersInfo {
  std::optional<std::vector<std::int64_t>> Ranks{};
  std::vector<std::string> Add{};
  std::vector<std::string> LeaveOut{};
  std::int64_t SavedAt = 0;
  std::string SavedBy{};
  bool Held = false;
  bool Default = false;
  std::optional<std::vector<OfficerEntry>> Now{};
};

struct GuildTabard {
  std::array<std::int64_t, 3> Background{};
  std::array<std::int64_t, 3> Border{};
  std::array<std::int64_t, 3> Emblem{};
  std::int64_t Style = 0;
  std::int64_t File = 0;

  friend bool operator==(const GuildTabard&, const GuildTabard&) = default;
};

struct GuildInfo {
  std::string Name{};
  std::string Faction{};
  std::int64_t MembersWithApp = 0;
  std::int64_t Treasury = 0;
  std::int64_t Tax = 0;
  std::string TaxSetBy{};
  std::int64_t TaxSetAt = 0;
  std::optional<std::int64_t> TaxNext{};
  std::int64_t TaxFrom = 0;
  TreasuryWeek Week{};
  std::int64_t Crest = 0;
  OfficersInfo Officers{};
  std::vector<std::string> RankNames{};
  std::vector<bool> RankInvite{};
  std::optional<GuildTabard> Tabard{};
};

// The answer of every guild-war and guild action. A present Refusal means the action was not
// done, whatever OK says.
struct ActionResponse {
  bool OK = false;
  std::optional<protocol::Refusal> Refusal{};
  std::optional<WarInfo> War{};
  std::optional<GuildInfo> Guild{};

  bool Done() const { return OK && !Refusal.has_value(); }
};

// An ErrorResponse from an answer body; a body that is not JSON (or not an object of the right
// shape) gives an empty one.
ErrorResponse ReadErrorResponse(std::string_view body);

}  // namespace ostrel::protocol
