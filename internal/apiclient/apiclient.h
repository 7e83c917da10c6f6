// The one road to the service's HTTP API. Every call goes through one exchange: refuse while a
// back-off from the server runs, encode the body, add the service's headers, sign the request
// with the WoW account's key, send it, read a bounded answer, check the server's signature over
// the answer, keep the back-off state, and turn the answer into a decoded record or one of a
// small set of errors that callers recognise.
//
//   apiclient::Options opt;
//   opt.BaseURL = "https://ostrel.gg";     // one trailing "/" is dropped
//   opt.Key = std::move(account_key);       // absent only for the unsigned update check
//   opt.InstallID = install_id;
//   opt.Version = "1.4.0";                  // sent as X-Ostrel-Version when not empty
//   opt.ServerKey = std::make_shared<apiclient::Ed25519Verifier>(server_public_key);
//   std::shared_ptr<apiclient::Client> c = apiclient::New(std::move(opt));
//
//   auto info = c->KeyInfo(ctx);                         // Result<protocol::KeyInfoResponse>
//   if (!info && base::Is(info.error(), apiclient::ErrSignInFirst)) ...  // wait for sign-in
//   auto duels = c->UploadDuels(ctx, batch);             // Outcome: Value() even beside Err()
//   for (const protocol::DuelResult& r : duels.Value()) ...             // mark these
//   if (duels.Err()) ...
//
// Threads: a client's options are fixed by New; its only changing state is the back-off, under
// a leaf mutex that is never held across an exchange. Any number of tasks may use one client at
// once (two calls that run together may both be sent before either meets a 429). Each client has
// its own back-off: a restart, or another client with the same key, starts without one.
//
// Errors: every call takes a Context first; cancelling it (or its deadline) ends a transfer at
// once with an error wrapping the context's. The other errors are found with base::Is / base::As:
//   ErrSignInFirst      an answer with code "login_required": the account must sign in first
//   ErrKeyRefused       any 401 ("server refused the key: <server's text>")
//   ErrSlowDown         any 429, and every refusal while a back-off runs (an HTTPError, status 429)
//   ErrAnswerTooLarge   an answer over 4 MiB (64 MiB for the catch-up)
//   ErrUnsignedAnswer   a missing or bad answer signature below status 500
//   HTTPError           any other status of 300 or more; 403 and 404 tell callers that the account
//                       is refused or that the server lacks the feature
// A transport failure ("Post \"<url>\": <reason>") and a success answer that doesn't decode come
// back as plain errors. Nothing is retried here; the caller decides when to call again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/apiclient/http.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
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

// What failed, for telling a failure that stays from a new one (a failure is logged once per
// change of it): the error's text with each transfer failure in it reduced to its request and
// the kind of failure, and each error answer to its request and status, so the details of one
// try (libcurl's elapsed time, the wait of a back-off) don't count. Joined errors give one line
// each. Never shown: the error's own text is what the user sees.
std::string FailureKey(const base::Error& err);

// The text a server's answer signature covers: "ostrel-response-v1", the nonce, the method, the
// path (of the request's full address, decoded), the status in decimal and the SHA-256 of the
// body in lower-case hex, each followed by a line feed.
std::string ResponseMessage(std::string_view nonce, std::string_view method, std::string_view path,
                            int status, std::string_view body);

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

// A record upload made ready before it is sent (PrepareUpload): the records whose texts aren't
// valid UTF-8 set aside, the others signed and the request's body encoded. Only SendUpload reads
// it.
struct PreparedUpload {
  std::vector<protocol::Rejection> Refused;  // added to the answer's Rejected, as Upload adds them
  // The request's body (or the encoder's error, returned only where Upload returns it); absent
  // when no record is left to send, so nothing is.
  std::optional<base::Result<std::string>> Body;
};

// The body of a guild-war or guild action.
using WarBody = protocol::WarActionBody;

// Per-item results of an upload, returned together with the call's error (when there is one): a
// caller marks the items whose results came back, even when the answer broke off after them.
template <class R>
using Outcome = base::Partial<std::vector<R>>;

struct CatchUp;
namespace detail {
struct Endpoint;  // method, path, signed or not, answer limit (client_internal.h)
}

// What a client is made with; fixed for the client's life.
struct Options {
  std::string BaseURL{};           // the server address; every path is appended to it
  std::optional<sign::Key> Key{};  // signs requests; absent only for the unsigned update check
  std::string InstallID{};         // the install ID from app.json, sent at registration
  std::string Version{};           // the program's version, sent as a header when not empty
  // The HTTP client (it may be shared between clients); null: one with the 30 s time-out.
  std::shared_ptr<const HTTPClient> HTTP{};
  // The wall clock (signing times, HTTP dates) and the monotonic clock (the back-off); null: the
  // system's. Must outlive the client.
  const base::Clock* Now = nullptr;
  // When set, every answer must carry a valid server signature.
  std::shared_ptr<const ServerVerifier> ServerKey{};
};

class Client {
 public:
  // New is the usual way; both complete the options as New says.
  explicit Client(Options opt);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The options as New completed them (BaseURL without its trailing "/", HTTP and Now set).
  const Options& Opts() const { return opt_; }

  // The endpoints. Every call but Status is signed with the key.
  base::Result<void> Register(const base::Context& ctx, std::string_view app_version);
  // At most 500 items; more are refused before anything is sent. A record whose texts aren't
  // valid UTF-8 is never sent: it comes back in Rejected with the reason.
  base::Result<protocol::UploadResponse> Upload(const base::Context& ctx,
                                                const std::vector<Item>& items);
  // Upload in two steps, for a caller that signs the next batch while the last one is out. The
  // first does the checks of Upload (with its errors, nothing sent), signs the records and
  // encodes the body; it sends nothing and leaves the back-off alone, so it may run on another
  // thread beside any call. When ctx ends before it is done it fails with ctx's error. The
  // second is the exchange of Upload with that body: the same request, the same answer and
  // errors (a running back-off refuses it before the body is looked at).
  base::Result<PreparedUpload> PrepareUpload(const base::Context& ctx,
                                             const std::vector<Item>& items) const;
  base::Result<protocol::UploadResponse> SendUpload(const base::Context& ctx, PreparedUpload up);
  // The answer's records converted and validated (the others in Dropped), and its feeds. A
  // failure gives nothing of the answer.
  base::Result<apiclient::CatchUp> CatchUp(const base::Context& ctx,
                                           const protocol::CatchUpRequest& req);
  base::Result<protocol::AddonKeysResponse> UploadAddonKeys(
      const base::Context& ctx, const std::vector<protocol::AddonKey>& keys);
  // The action word ("declare", "tax", ...) names the path; an unknown word sends nothing.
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
  base::Result<protocol::AppLoginStatus> LoginStatus(const base::Context& ctx, std::string_view id);
  base::Result<void> UploadPortrait(const base::Context& ctx, std::string_view character,
                                    std::string_view image);
  base::Result<void> SaveCard(const base::Context& ctx, std::string_view character,
                              const protocol::CardPicks& card);
  // The results come back even beside an error, in answer order: with an answer that breaks off
  // or holds a bad value, the results that decoded whole before the fault.
  Outcome<protocol::DuelResult> UploadDuels(const base::Context& ctx,
                                            const std::vector<protocol::Duel>& duels);
  Outcome<protocol::ReportResult> UploadReports(const base::Context& ctx,
                                                const std::vector<protocol::Report>& reports);
  base::Result<void> UploadCombatTally(const base::Context& ctx,
                                       const protocol::CombatTallyRequest& req);

 private:
  using Endpoint = detail::Endpoint;
  using Encoder = std::function<base::Result<std::string>()>;
  using Decoder = std::function<base::Result<void>(std::string_view body)>;

  // The endpoint helper: encodes `body` (a record, an Encoder, or NoBody), runs the exchange and
  // decodes a successful answer into *out (none: the answer's body is not read). When the answer
  // doesn't decode, *out keeps the list elements that decoded whole before the fault.
  struct NoBody {};
  template <class Body, class Answer = NoBody>
  base::Result<void> call(const base::Context& ctx, const Endpoint& ep, const Body& body,
                          Answer* out = nullptr);
  // call for an answer record, which is returned.
  template <class Answer, class Body = NoBody>
  base::Result<Answer> fetch(const base::Context& ctx, const Endpoint& ep, const Body& body = {});

  // The exchange under every endpoint (client.cpp).
  base::Result<void> doLimit(const base::Context& ctx, const Endpoint& ep, const Encoder& encode,
                             const Decoder& decode);
  base::Result<void> waiting(std::string_view method, std::string_view path);
  void backOff(std::string_view retry_after);
  void resetLimited();

  const Options opt_;
  base::Mutex mu_;  // a leaf lock: guards waitUntil_ and limited_ only
  base::MonoTime waitUntil_ GUARDED_BY(mu_) = base::MonoTime::min();
  int limited_ GUARDED_BY(mu_) = 0;
};

// A shared client (several tasks may use one at once), with the options completed: one trailing
// "/" dropped from BaseURL, an HTTP client with the 30 s time-out and the system clock where
// none were given.
std::shared_ptr<Client> New(Options opt);

}  // namespace ostrel::apiclient
