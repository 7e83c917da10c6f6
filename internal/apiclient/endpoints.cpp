// The endpoint methods: each names its endpoint, builds its body and its answer, and runs the one
// exchange through call.
#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "internal/apiclient/apiclient.h"
#include "internal/apiclient/catchup.h"
#include "internal/apiclient/client_internal.h"
#include "internal/apiclient/http_internal.h"
#include "internal/apiclient/pathescape.h"
#include "internal/base/base64/base64.h"
#include "internal/base/quote.h"
#include "internal/protocol/catchup.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/record.h"
#include "internal/record/record.h"

namespace ostrel::apiclient {

namespace {

using detail::Signing;
using S = Signing;

// The seventeen endpoints (the guild-war actions share one entry, their path from
// protocol::kWarActionPaths; the sign-in status appends the sign-in's ID to its path).
constexpr detail::Endpoint kRegister{"POST", "/v1/keys"};
constexpr detail::Endpoint kUpload{"POST", "/v1/records"};
constexpr detail::Endpoint kCatchUp{"POST", "/v1/catchup", S::Signed, kCatchUpLimit};
constexpr detail::Endpoint kAddonKeys{"POST", "/v1/addon-keys"};
constexpr detail::Endpoint kStatus{"GET", "/v1/status", S::Unsigned};
constexpr detail::Endpoint kLinkCode{"POST", "/v1/link-codes"};
constexpr detail::Endpoint kAccountCode{"POST", "/v1/account-code"};
constexpr detail::Endpoint kKeyInfo{"GET", "/v1/keys/me"};
constexpr detail::Endpoint kLedgerAlert{"POST", "/v1/ledger-alerts"};
constexpr detail::Endpoint kStartLogin{"POST", "/v1/app-login"};
constexpr std::string_view kLoginStatusPrefix = "/v1/app-login/";
constexpr detail::Endpoint kPortrait{"POST", "/v1/portrait"};
constexpr detail::Endpoint kCard{"POST", "/v1/card"};
constexpr detail::Endpoint kDuels{"POST", "/v1/duels"};
constexpr detail::Endpoint kReports{"POST", "/v1/reports"};
constexpr detail::Endpoint kCombatTally{"POST", "/v1/combat-tally"};

std::string_view warActionPath(std::string_view action) {
  for (const auto& [word, path] : protocol::kWarActionPaths)
    if (word == action) return path;
  return {};
}

// Reads a successful answer's body into its record; on failure the record keeps the list
// elements that read whole before it (the per-item results of an upload).
template <class Answer>
base::Result<void> decodeInto(std::string_view text, Answer& out) {
  return protocol::UnmarshalInto(text, out);
}

// An upload's answer marks the items of its request: every record it doesn't name rejected is
// taken as sent, every addon key it doesn't name refused as bound. So a success answer counts
// only when it is one (a JSON object holding the answer's counts); any other body, such as "{}"
// from a server in trouble, is an error, and nothing is marked.
base::Result<void> decodeWith(std::string_view text, auto& out,
                              std::initializer_list<std::string_view> required) {
  OSTREL_RETURN_IF_ERROR(protocol::UnmarshalInto(text, out));
  if (auto missing = detail::MissingKey(text, required))
    return base::Failf("the server's answer is not an upload answer: it holds no {}",
                       base::Quote(*missing));
  return {};
}
base::Result<void> decodeInto(std::string_view text, protocol::UploadResponse& out) {
  return decodeWith(text, out, {"accepted", "duplicates", "conflicts"});
}
base::Result<void> decodeInto(std::string_view text, protocol::AddonKeysResponse& out) {
  return decodeWith(text, out, {"bound"});
}

// The catch-up's answer is also sorted: records that convert and validate, and the others.
base::Result<void> decodeInto(std::string_view text, CatchUp& out) {
  OSTREL_ASSIGN_OR_RETURN(out, DecodeCatchUp(text));
  return {};
}

}  // namespace

template <class Body, class Answer>
base::Result<void> Client::call(const base::Context& ctx, const Endpoint& ep, const Body& body,
                                Answer* out) {
  Encoder encode;
  if constexpr (std::is_same_v<Body, Encoder>) {
    encode = body;
  } else if constexpr (!std::is_same_v<Body, NoBody>) {
    encode = [&body] { return protocol::Marshal(body); };
  }
  Decoder decode;
  if constexpr (!std::is_same_v<Answer, NoBody>) {
    if (out) decode = [out](std::string_view text) { return decodeInto(text, *out); };
  }
  return doLimit(ctx, ep, encode, decode);
}

template <class Answer, class Body>
base::Result<Answer> Client::fetch(const base::Context& ctx, const Endpoint& ep, const Body& body) {
  Answer out{};
  OSTREL_RETURN_IF_ERROR(call(ctx, ep, body, &out));
  return out;
}

base::Result<void> Client::Register(const base::Context& ctx, std::string_view app_version) {
  if (!opt_.Key) return base::Failf("registering needs a key");
  protocol::RegisterRequest req{base::Base64Encode(opt_.Key->Public(), base::Base64::URLRaw),
                                std::string(app_version), opt_.InstallID};
  OSTREL_ASSIGN_OR_RETURN(auto out, fetch<protocol::RegisterResponse>(ctx, kRegister, req));
  std::string own = opt_.Key->ID();
  if (out.KeyID != own)
    return base::Failf("server registered key {}, expected {}", base::Quote(out.KeyID),
                       base::Quote(own));
  return {};
}

namespace {

// The records of an upload split by whether they can travel: a record whose texts aren't valid
// UTF-8 can't go in a JSON body whose signature the server recomputes, so it is never signed or
// sent and comes back rejected with the reason (the caller marks it and doesn't try it again).
struct uploadParts {
  std::vector<const Item*> sendable;
  std::vector<protocol::Rejection> refused;
};

base::Result<uploadParts> splitUpload(const std::vector<Item>& items,
                                      const std::optional<sign::Key>& key) {
  if (items.size() > kMaxUpload)
    return base::Failf("{} records is over the {} limit", items.size(), kMaxUpload);
  for (size_t i = 0; i < items.size(); ++i)
    if (!items[i].Record) return base::Failf("upload item {} has no record", i);
  if (!key) return base::Failf("uploading needs a key");
  uploadParts parts;
  for (const Item& it : items) {
    if (auto ok = record::CheckUTF8(*it.Record); !ok)
      parts.refused.push_back({it.Record->ID, ok.error().Text()});
    else
      parts.sendable.push_back(&it);
  }
  return parts;
}

// The request's body: every record with its signature. With a context, it stops (with an
// unfinished body that is never used) once the context ended.
base::Result<std::string> encodeUpload(const sign::Key& key,
                                       const std::vector<const Item*>& sendable,
                                       const base::Context* ctx) {
  protocol::UploadRequest req;
  req.Records.reserve(sendable.size());
  for (const Item* it : sendable) {
    if (ctx && ctx->Done()) break;
    req.Records.push_back(protocol::UploadItem{
        protocol::FromRecord(*it->Record),
        base::Base64Encode(key.SignRecord(*it->Record), base::Base64::URLRaw), it->Live, it->Own});
  }
  return protocol::Marshal(req);
}

}  // namespace

base::Result<protocol::UploadResponse> Client::Upload(const base::Context& ctx,
                                                      const std::vector<Item>& items) {
  OSTREL_ASSIGN_OR_RETURN(uploadParts parts, splitUpload(items, opt_.Key));
  protocol::UploadResponse out;
  if (!parts.sendable.empty()) {
    // Signed only once the exchange knows no back-off is running.
    Encoder encode = [&parts, &key = *opt_.Key] {
      return encodeUpload(key, parts.sendable, nullptr);
    };
    OSTREL_ASSIGN_OR_RETURN(out, fetch<protocol::UploadResponse>(ctx, kUpload, encode));
  }
  out.Rejected.insert(out.Rejected.end(), parts.refused.begin(), parts.refused.end());
  return out;
}

base::Result<PreparedUpload> Client::PrepareUpload(const base::Context& ctx,
                                                   const std::vector<Item>& items) const {
  OSTREL_ASSIGN_OR_RETURN(uploadParts parts, splitUpload(items, opt_.Key));
  PreparedUpload up;
  up.Refused = std::move(parts.refused);
  if (!parts.sendable.empty()) up.Body = encodeUpload(*opt_.Key, parts.sendable, &ctx);
  if (auto err = ctx.Err()) return base::Fail(*err);
  return up;
}

base::Result<protocol::UploadResponse> Client::SendUpload(const base::Context& ctx,
                                                          PreparedUpload up) {
  protocol::UploadResponse out;
  if (up.Body) {
    Encoder encode = [&up] { return std::move(*up.Body); };
    OSTREL_ASSIGN_OR_RETURN(out, fetch<protocol::UploadResponse>(ctx, kUpload, encode));
  }
  out.Rejected.insert(out.Rejected.end(), up.Refused.begin(), up.Refused.end());
  return out;
}

base::Result<CatchUp> Client::CatchUp(const base::Context& ctx,
                                      const protocol::CatchUpRequest& req) {
  return fetch<apiclient::CatchUp>(ctx, kCatchUp, req);
}

base::Result<protocol::AddonKeysResponse> Client::UploadAddonKeys(
    const base::Context& ctx, const std::vector<protocol::AddonKey>& keys) {
  return fetch<protocol::AddonKeysResponse>(ctx, kAddonKeys, protocol::AddonKeysRequest{keys});
}

base::Result<protocol::ActionResponse> Client::WarAction(const base::Context& ctx,
                                                         std::string_view action,
                                                         const WarBody& body) {
  std::string_view path = warActionPath(action);
  if (path.empty()) return base::Failf("no guild war action {}", base::Quote(action));
  const Endpoint ep{"POST", path};
  return std::visit([&](const auto& b) { return fetch<protocol::ActionResponse>(ctx, ep, b); },
                    body);
}

base::Result<protocol::StatusResponse> Client::Status(const base::Context& ctx) {
  return fetch<protocol::StatusResponse>(ctx, kStatus);
}

base::Result<protocol::LinkCodeResponse> Client::LinkCode(const base::Context& ctx) {
  return fetch<protocol::LinkCodeResponse>(ctx, kLinkCode);
}

base::Result<protocol::LinkCodeResponse> Client::AccountCode(const base::Context& ctx) {
  return fetch<protocol::LinkCodeResponse>(ctx, kAccountCode);
}

base::Result<protocol::KeyInfoResponse> Client::KeyInfo(const base::Context& ctx) {
  return fetch<protocol::KeyInfoResponse>(ctx, kKeyInfo);
}

base::Result<void> Client::ReportLedgerAlert(const base::Context& ctx, std::string_view trusted,
                                             std::string_view latest, std::string_view detail) {
  protocol::LedgerAlertRequest req{std::string(trusted), std::string(latest), std::string(detail)};
  return call(ctx, kLedgerAlert, req);
}

base::Result<protocol::AppLoginResponse> Client::StartLogin(const base::Context& ctx,
                                                            std::string_view label) {
  return fetch<protocol::AppLoginResponse>(ctx, kStartLogin,
                                           protocol::AppLoginRequest{std::string(label)});
}

base::Result<protocol::AppLoginStatus> Client::LoginStatus(const base::Context& ctx,
                                                           std::string_view id) {
  const std::string path = std::string(kLoginStatusPrefix) + PathEscape(id);
  return fetch<protocol::AppLoginStatus>(ctx, Endpoint{"GET", path});
}

base::Result<void> Client::UploadPortrait(const base::Context& ctx, std::string_view character,
                                          std::string_view image) {
  protocol::PortraitRequest req;
  req.Character = std::string(character);
  req.Image.assign(image.begin(), image.end());
  return call(ctx, kPortrait, req);
}

base::Result<void> Client::SaveCard(const base::Context& ctx, std::string_view character,
                                    const protocol::CardPicks& card) {
  protocol::CardRequest req{std::string(character), card};
  return call(ctx, kCard, req);
}

Outcome<protocol::DuelResult> Client::UploadDuels(const base::Context& ctx,
                                                  const std::vector<protocol::Duel>& duels) {
  protocol::DuelsResponse out;
  auto r = call(ctx, kDuels, protocol::DuelsRequest{duels}, &out);
  Outcome<protocol::DuelResult> o(std::move(out.Results));
  if (!r) o.CutShort(std::move(r).error());
  return o;
}

Outcome<protocol::ReportResult> Client::UploadReports(
    const base::Context& ctx, const std::vector<protocol::Report>& reports) {
  protocol::ReportsResponse out;
  auto r = call(ctx, kReports, protocol::ReportsRequest{reports}, &out);
  Outcome<protocol::ReportResult> o(std::move(out.Results));
  if (!r) o.CutShort(std::move(r).error());
  return o;
}

base::Result<void> Client::UploadCombatTally(const base::Context& ctx,
                                             const protocol::CombatTallyRequest& req) {
  return call(ctx, kCombatTally, req);
}

}  // namespace ostrel::apiclient
