// The endpoint methods: each builds its body, names its path and its answer, and runs the one
// exchange.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "internal/apiclient/apiclient.h"
#include "internal/apiclient/catchup.h"
#include "internal/base/text.h"
#include "internal/protocol/catchup.h"
#include "internal/protocol/codec.h"
#include "internal/protocol/record.h"
#include "internal/record/record.h"

namespace ostrel::apiclient {

namespace {

// The body encoder of a record.
template <class T>
Client::Encoder marshal(const T& v) {
  return [&v] { return protocol::Marshal(v); };
}

// The answer decoder into a record.
template <class T>
Client::Decoder into(T& out) {
  return [&out](std::string_view body) -> base::Result<void> {
    OSTREL_ASSIGN_OR_RETURN(out, protocol::Unmarshal<T>(body));
    return {};
  };
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kWarPaths = {{
    {"declare", "/v1/war/declare"},
    {"time", "/v1/war/time"},
    {"answer", "/v1/war/answer"},
    {"signup", "/v1/war/signup"},
    {"roster", "/v1/war/roster"},
    {"allies", "/v1/war/allies"},
    {"officers", "/v1/guild/officers"},
    {"tax", "/v1/guild/tax"},
}};

}  // namespace

std::string_view WarActionPath(std::string_view action) {
  for (const auto& [word, path] : kWarPaths)
    if (word == action) return path;
  return {};
}

base::Result<void> Client::Register(const base::Context& ctx, std::string_view app_version) {
  if (!Key) return base::Failf("registering needs a key");
  protocol::RegisterRequest req{base::Base64Encode(Key->Public(), base::Base64::URLRaw),
                                std::string(app_version), InstallID};
  protocol::RegisterResponse out;
  OSTREL_RETURN_IF_ERROR(
      doLimit(ctx, "POST", "/v1/keys", marshal(req), into(out), true, kAnswerLimit));
  std::string own = Key->ID();
  if (out.KeyID != own)
    return base::Failf("server registered key {}, expected {}", base::Quote(out.KeyID),
                       base::Quote(own));
  return {};
}

base::Result<protocol::UploadResponse> Client::Upload(const base::Context& ctx,
                                                      const std::vector<Item>& items) {
  if (items.size() > kMaxUpload)
    return base::Failf("{} records is over the {} limit", items.size(), kMaxUpload);
  for (size_t i = 0; i < items.size(); ++i)
    if (!items[i].Record) return base::Failf("upload item {} has no record", i);
  if (!Key) return base::Failf("uploading needs a key");
  const sign::Key& key = *Key;
  // A record whose texts aren't valid UTF-8 can't travel in a JSON body whose signature the
  // server recomputes: it is never signed or sent, and comes back rejected with the reason, so
  // the caller marks it and doesn't try it again.
  std::vector<const Item*> sendable;
  std::vector<protocol::Rejection> refused;
  for (const Item& it : items) {
    if (auto ok = record::CheckUTF8(*it.Record); !ok)
      refused.push_back({it.Record->ID, ok.error().Text()});
    else
      sendable.push_back(&it);
  }
  protocol::UploadResponse out;
  if (!sendable.empty()) {
    Encoder encode = [&sendable, &key]() -> base::Result<std::string> {
      protocol::UploadRequest req;
      req.Records.reserve(sendable.size());
      for (const Item* it : sendable) {
        req.Records.push_back(protocol::UploadItem{
            protocol::FromRecord(*it->Record),
            base::Base64Encode(key.SignRecord(*it->Record), base::Base64::URLRaw), it->Live,
            it->Own});
      }
      return protocol::Marshal(req);
    };
    OSTREL_RETURN_IF_ERROR(
        doLimit(ctx, "POST", "/v1/records", encode, into(out), true, kAnswerLimit));
  }
  out.Rejected.insert(out.Rejected.end(), refused.begin(), refused.end());
  return out;
}

base::Result<CatchUp> Client::CatchUp(const base::Context& ctx,
                                      const protocol::CatchUpRequest& req) {
  apiclient::CatchUp out;
  Decoder decode = [&out](std::string_view body) -> base::Result<void> {
    OSTREL_ASSIGN_OR_RETURN(out, DecodeCatchUp(body));
    return {};
  };
  OSTREL_RETURN_IF_ERROR(
      doLimit(ctx, "POST", "/v1/catchup", marshal(req), decode, true, kCatchUpLimit));
  return out;
}

base::Result<protocol::AddonKeysResponse> Client::UploadAddonKeys(
    const base::Context& ctx, const std::vector<protocol::AddonKey>& keys) {
  protocol::AddonKeysRequest req{keys};
  protocol::AddonKeysResponse out;
  OSTREL_RETURN_IF_ERROR(
      doLimit(ctx, "POST", "/v1/addon-keys", marshal(req), into(out), true, kAnswerLimit));
  return out;
}

base::Result<protocol::ActionResponse> Client::WarAction(const base::Context& ctx,
                                                         std::string_view action,
                                                         const WarBody& body) {
  std::string_view path = WarActionPath(action);
  if (path.empty()) return base::Failf("no guild war action {}", base::Quote(action));
  Encoder encode = [&body] {
    return std::visit([](const auto& b) { return protocol::Marshal(b); }, body);
  };
  protocol::ActionResponse out;
  OSTREL_RETURN_IF_ERROR(doLimit(ctx, "POST", path, encode, into(out), true, kAnswerLimit));
  return out;
}

base::Result<protocol::StatusResponse> Client::Status(const base::Context& ctx) {
  protocol::StatusResponse out;
  OSTREL_RETURN_IF_ERROR(doLimit(ctx, "GET", "/v1/status", {}, into(out), false, kAnswerLimit));
  return out;
}

base::Result<protocol::LinkCodeResponse> Client::LinkCode(const base::Context& ctx) {
  protocol::LinkCodeResponse out;
  OSTREL_RETURN_IF_ERROR(
      doLimit(ctx, "POST", "/v1/link-codes", {}, into(out), true, kAnswerLimit));
  return out;
}

base::Result<protocol::LinkCodeResponse> Client::AccountCode(const base::Context& ctx) {
  protocol::LinkCodeResponse out;
  OSTREL_RETURN_IF_ERROR(
      doLimit(ctx, "POST", "/v1/account-code", {}, into(out), true, kAnswerLimit));
  return out;
}

base::Result<protocol::KeyInfoResponse> Client::KeyInfo(const base::Context& ctx) {
  protocol::KeyInfoResponse out;
  OSTREL_RETURN_IF_ERROR(doLimit(ctx, "GET", "/v1/keys/me", {}, into(out), true, kAnswerLimit));
  return out;
}

base::Result<void> Client::ReportLedgerAlert(const base::Context& ctx, std::string_view trusted,
                                             std::string_view latest, std::string_view detail) {
  protocol::LedgerAlertRequest req{std::string(trusted), std::string(latest),
                                   std::string(detail)};
  return doLimit(ctx, "POST", "/v1/ledger-alerts", marshal(req), {}, true, kAnswerLimit);
}

base::Result<protocol::AppLoginResponse> Client::StartLogin(const base::Context& ctx,
                                                            std::string_view label) {
  protocol::AppLoginRequest req{std::string(label)};
  protocol::AppLoginResponse out;
  OSTREL_RETURN_IF_ERROR(
      doLimit(ctx, "POST", "/v1/app-login", marshal(req), into(out), true, kAnswerLimit));
  return out;
}

base::Result<protocol::AppLoginStatus> Client::LoginStatus(const base::Context& ctx,
                                                           std::string_view id) {
  std::string path = "/v1/app-login/" + PathEscape(id);
  protocol::AppLoginStatus out;
  OSTREL_RETURN_IF_ERROR(doLimit(ctx, "GET", path, {}, into(out), true, kAnswerLimit));
  return out;
}

base::Result<void> Client::UploadPortrait(const base::Context& ctx, std::string_view character,
                                          std::string_view image) {
  protocol::PortraitRequest req;
  req.Character = std::string(character);
  req.Image.assign(image.begin(), image.end());
  return doLimit(ctx, "POST", "/v1/portrait", marshal(req), {}, true, kAnswerLimit);
}

base::Result<void> Client::SaveCard(const base::Context& ctx, std::string_view character,
                                    const protocol::CardPicks& card) {
  protocol::CardRequest req{std::string(character), card};
  return doLimit(ctx, "POST", "/v1/card", marshal(req), {}, true, kAnswerLimit);
}

Outcome<protocol::DuelResult> Client::UploadDuels(const base::Context& ctx,
                                                  const std::vector<protocol::Duel>& duels) {
  protocol::DuelsRequest req{duels};
  protocol::DuelsResponse out;
  auto r = doLimit(ctx, "POST", "/v1/duels", marshal(req), into(out), true, kAnswerLimit);
  Outcome<protocol::DuelResult> o{std::move(out.Results), std::nullopt};
  if (!r) o.Err = std::move(r).error();
  return o;
}

Outcome<protocol::ReportResult> Client::UploadReports(
    const base::Context& ctx, const std::vector<protocol::Report>& reports) {
  protocol::ReportsRequest req{reports};
  protocol::ReportsResponse out;
  auto r = doLimit(ctx, "POST", "/v1/reports", marshal(req), into(out), true, kAnswerLimit);
  Outcome<protocol::ReportResult> o{std::move(out.Results), std::nullopt};
  if (!r) o.Err = std::move(r).error();
  return o;
}

base::Result<void> Client::UploadCombatTally(const base::Context& ctx,
                                             const protocol::CombatTallyRequest& req) {
  return doLimit(ctx, "POST", "/v1/combat-tally", marshal(req), {}, true, kAnswerLimit);
}

}  // namespace ostrel::apiclient
