// The one road to the service's HTTP API. Every call goes through one exchange: refuse while a
// back-off from the server runs, encode the body, add the service's headers, sign the request
// with the WoW account's key, send it, read a bounded answer, check the server's signature over
// the answer, keep the back-off state, and turn the answer into a decoded record or one of a
// small set of errors that callers recognise.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/apiclient/http.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/api.h"
#include "internal/record/record.h"
#include "internal/sign/sign.h"

namespace ostrel::protocol {
struct CatchUpRequest;
}

namespace ostrel::apiclient {

// The service's domain name: the host of the built-in default server.
inline constexpr std::string_view kServiceDomain = "ostrel.gg";
inline constexpr std::string_view kDefaultServer = "https://ostrel.gg";

// Answer-size limits.
inline constexpr size_t kAnswerLimit = 4'194'304;    // every call but the catch-up
inline constexpr size_t kCatchUpLimit = 67'108'864;  // the catch-up
// At most this many records go in one upload.
inline constexpr size_t kMaxUpload = 500;

// Sentinels, found with base::Is through the chain of causes.
extern const base::Error ErrKeyRefused;      // "server refused the key"
extern const base::Error ErrSignInFirst;     // "sign in first"
extern const base::Error ErrAnswerTooLarge;  // "the server's answer is too large"
extern const base::Error ErrSlowDown;        // "the server asked the app to slow down"
extern const base::Error ErrUnsignedAnswer;  // "the answer wasn't signed by ostrel.gg"

// An answer with an error status (or the client's own refusal during a back-off). The error
// that carries it is found with base::As<HTTPError>; with status 429 it matches ErrSlowDown.
struct HTTPError {
  std::string Method;
  std::string Path;  // the call's path, without the server address
  int Status = 0;
  std::string Message;

  // "METHOD PATH: STATUS MESSAGE"
  std::string Text() const;
  base::Error ToError() const;
};

// The text a server's answer signature covers: "ostrel-response-v1", the nonce, the method, the
// path (of the request's full address, decoded), the status in decimal and the SHA-256 of the
// body in lower-case hex, each followed by a line feed.
std::string ResponseMessage(std::string_view nonce, std::string_view method,
                            std::string_view path, int status, std::string_view body);

// Checks the server's signatures over its answers.
class ServerVerifier {
 public:
  virtual ~ServerVerifier() = default;
  virtual bool Verify(std::string_view message, std::string_view signature) const = 0;
};

// A verifier for one 32-byte Ed25519 public key (plain Ed25519).
class Ed25519Verifier : public ServerVerifier {
 public:
  explicit Ed25519Verifier(std::string public_key) : public_key_(std::move(public_key)) {}
  bool Verify(std::string_view message, std::string_view signature) const override;

 private:
  std::string public_key_;
};

// One record to upload; the flags become the upload item's `live` and `own`.
struct Item {
  record::RecordPtr Record;
  bool Live = false;
  bool Own = false;
};

// The body of a guild-war or guild action.
using WarBody = std::variant<protocol::DeclareRequest, protocol::TimeRequest,
                             protocol::AnswerRequest, protocol::SignupRequest,
                             protocol::RosterRequest, protocol::AlliesRequest,
                             protocol::OfficersRequest, protocol::TaxRequest>;

// The path of each guild-war action word ("declare" -> "/v1/war/declare"); empty when the word
// is not an action.
std::string_view WarActionPath(std::string_view action);

// Per-item results of an upload, returned together with the call's error (when there is one) so
// a caller may use results decoded before a failure.
template <class R>
struct Outcome {
  std::vector<R> Results;
  std::optional<base::Error> Err;
};

struct CatchUp;

class Client {
 public:
  // base_url loses at most one trailing "/"; the HTTP client gets the 30 s time-out and the
  // clock is the system's.
  Client(std::string_view base_url, std::optional<sign::Key> key, std::string install_id);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string BaseURL;
  std::optional<sign::Key> Key;  // absent only for the unsigned update check
  std::string InstallID;
  std::string Version;  // sent as X-Ostrel-Version when not empty
  std::shared_ptr<const HTTPClient> HTTP;
  // The wall clock (signing times, HTTP dates) and the monotonic clock (the back-off). Must
  // outlive the client.
  const base::Clock* Now;
  std::shared_ptr<const ServerVerifier> ServerKey;  // when set, every answer must be signed

  // The endpoints. Every call but Status is signed with Key.
  base::Result<void> Register(const base::Context& ctx, std::string_view app_version);
  // At most 500 items; more are refused before anything is sent.
  base::Result<protocol::UploadResponse> Upload(const base::Context& ctx,
                                                const std::vector<Item>& items);
  base::Result<apiclient::CatchUp> CatchUp(const base::Context& ctx,
                                           const protocol::CatchUpRequest& req);
  base::Result<protocol::AddonKeysResponse> UploadAddonKeys(
      const base::Context& ctx, const std::vector<protocol::AddonKey>& keys);
  base::Result<protocol::ActionResponse> WarAction(const base::Context& ctx,
                                                   std::string_view action, const WarBody& body);
  base::Result<protocol::StatusResponse> Status(const base::Context& ctx);
  base::Result<protocol::LinkCodeResponse> LinkCode(const base::Context& ctx);
  base::Result<protocol::LinkCodeResponse> AccountCode(const base::Context& ctx);
  base::Result<protocol::KeyInfoResponse> KeyInfo(const base::Context& ctx);
  base::Result<void> ReportLedgerAlert(const base::Context& ctx, std::string_view trusted,
                                       std::string_view latest, std::string_view detail);
  base::Result<protocol::AppLoginResponse> StartLogin(const base::Context& ctx,
                                                      std::string_view label);
  // The ID is escaped as one path segment.
  base::Result<protocol::AppLoginStatus> LoginStatus(const base::Context& ctx,
                                                     std::string_view id);
  base::Result<void> UploadPortrait(const base::Context& ctx, std::string_view character,
                                    std::string_view image);
  base::Result<void> SaveCard(const base::Context& ctx, std::string_view character,
                              const protocol::CardPicks& card);
  Outcome<protocol::DuelResult> UploadDuels(const base::Context& ctx,
                                            const std::vector<protocol::Duel>& duels);
  Outcome<protocol::ReportResult> UploadReports(const base::Context& ctx,
                                                const std::vector<protocol::Report>& reports);
  base::Result<void> UploadCombatTally(const base::Context& ctx,
                                       const protocol::CombatTallyRequest& req);

  // The exchange under every endpoint method. `encode` makes the body (absent: no body);
  // `decode` reads a successful answer's body (absent: the body is ignored).
  using Encoder = std::function<base::Result<std::string>()>;
  using Decoder = std::function<base::Result<void>(std::string_view body)>;
  base::Result<void> doLimit(const base::Context& ctx, std::string_view method,
                             std::string_view path, const Encoder& encode,
                             const Decoder& decode, bool is_signed, size_t limit);

 private:
  std::optional<base::Error> waiting(std::string_view method, std::string_view path);
  void backOff(std::string_view retry_after);
  void resetLimited();

  std::mutex mu_;  // guards waitUntil_ and limited_ only
  base::MonoTime waitUntil_ = base::MonoTime::min();
  int limited_ = 0;
};

// New of the API: a shared client (several tasks may use one at once).
std::shared_ptr<Client> New(std::string_view base_url, std::optional<sign::Key> key,
                            std::string install_id);

}  // namespace ostrel::apiclient
