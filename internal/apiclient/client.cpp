/*
 * Carries one API call from endpoint description to decoded result: build, sign, send, check the
 * answer's signature, then decode the body or turn it into an error. The steps of doLimit run in a
 * fixed order, and any of them can end the call early. Calls on one Client share a back-off
 * deadline and a count of 429 answers, both guarded by mu_: the deadline is tested before anything
 * is built and changed only after an answer has passed its checks.
 */
#include <fmt/format.h>

#include <limits>

#include "internal/apiclient/apiclient.h"
#include "internal/apiclient/client_internal.h"
#include "internal/apiclient/http_internal.h"
#include "internal/apiclient/retry_internal.h"
#include "internal/base/base64/base64.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/base/quote.h"
#include "internal/protocol/api.h"
#include "internal/sign/sign.h"

namespace ostrel::apiclient {

namespace {

// Removes a single slash, so a base ending in "/api//" keeps one. Joined to a path that starts
// with a slash, a base ending in "/api/" would otherwise give "/api//".
std::string_view dropOneSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The options with the defaults filled in, so a client never meets a null clock or transport.
Options completed(Options opt) {
  opt.BaseURL = std::string(dropOneSlash(opt.BaseURL));
  if (!opt.HTTP) opt.HTTP = std::make_shared<HTTPClient>();
  if (!opt.Now) opt.Now = &base::SystemClock();
  return opt;
}

}  // namespace

bool Ed25519Verifier::Verify(std::string_view message, std::string_view signature) const {
  return sign::VerifySignature(public_key_, message, signature);
}

Client::Client(Options opt) : opt_(completed(std::move(opt))) {}

std::shared_ptr<Client> New(Options opt) { return std::make_shared<Client>(std::move(opt)); }

// Passes once the deadline is reached, equality included. Before that the call fails with a 429
// made here, without any request being sent. The lock ends with this check, so calls running side
// by side can all get through.
base::Result<void> Client::waiting(std::string_view method, std::string_view path) {
  base::MutexLock l(mu_);
  base::MonoTime now = opt_.Now->Mono();
  if (waitUntil_ <= now) return {};
  return base::Fail(
      HTTPError{std::string(method), std::string(path), 429,
                fmt::format("waiting {} before asking again", detail::WaitText(waitUntil_ - now))}
          .ToError());
}

void Client::backOff(std::string_view retry_after) {
  base::MutexLock l(mu_);
  // Retry-After may hold a date, which needs wall time; the deadline itself is kept on the
  // monotonic clock, so setting the system clock cannot stretch or cut the wait.
  std::chrono::nanoseconds wait = detail::RetryWait(retry_after, opt_.Now->Now(), limited_);
  waitUntil_ = opt_.Now->Mono() + wait;
  // Counted after the wait is computed, so the first 429 in a row passes 0 and the second 1.
  // Stopping at the maximum avoids signed overflow.
  if (limited_ < std::numeric_limits<int>::max()) ++limited_;
}

// Leaves waitUntil_ alone: a success from a call already under way does not end a wait that
// another call's 429 began.
void Client::resetLimited() {
  base::MutexLock l(mu_);
  limited_ = 0;
}

base::Result<void> Client::doLimit(const base::Context& ctx, const Endpoint& ep,
                                   const Encoder& encode, const Decoder& decode) {
  const std::string_view method = ep.method, path = ep.path;
  const size_t limit = ep.limit;
  // 1. No call while a back-off runs.
  OSTREL_RETURN_IF_ERROR(waiting(method, path));

  // 2. The body; none means an empty one.
  std::string body;
  if (encode) {
    OSTREL_ASSIGN_OR_RETURN(body, encode());
  }

  // 3. The request. The answer's signature covers the full address's path in decoded form;
  // the request's covers the call's path as sent.
  HTTPRequest req;
  req.Method = std::string(method);
  req.URL = opt_.BaseURL + std::string(path);
  // With a base ending in "/api" and the path "/a%20b", the answer is checked against "/api/a b"
  // while the request is signed over "/a%20b".
  OSTREL_ASSIGN_OR_RETURN(std::string raw_path, detail::URLPath(req.URL));
  auto answer_path = detail::PathUnescape(raw_path);
  if (!answer_path)
    return base::Fail(base::Wrap(answer_path.error(), "parse {}", base::Quote(req.URL)));
  if (encode || method != "GET") req.Body = body;
  req.Headers.emplace_back("Content-Type", "application/json");
  if (!opt_.Version.empty()) req.Headers.emplace_back("X-Ostrel-Version", opt_.Version);

  // 4. A fresh nonce ties the answer's signature to this request.
  std::string nonce;
  if (opt_.ServerKey) {
    nonce = base::HexEncode(base::RandomBytes(16));
    req.Headers.emplace_back("X-Ostrel-Nonce", nonce);
  }

  // 5. The request signature.
  if (ep.signing == detail::Signing::Signed) {
    if (!opt_.Key) return base::Failf("{} {}: no key to sign the request with", method, path);
    sign::SignedRequest s = opt_.Key->SignRequest(method, path, opt_.Now->Now(), body);
    req.Headers.emplace_back("X-Ostrel-Key", opt_.Key->ID());
    req.Headers.emplace_back("X-Ostrel-Time", s.Time);
    req.Headers.emplace_back("X-Ostrel-Signature",
                             base::Base64Encode(s.Signature, base::Base64::URLRaw));
  }

  // 6, 7. Send, and read at most limit + 1 bytes.
  OSTREL_ASSIGN_OR_RETURN(HTTPResponse resp, opt_.HTTP->Do(ctx, req, limit));
  // Tested before the signature, which covers the whole body and could not match a cut one.
  if (resp.TooLarge)
    return base::Fail(base::WrapText(
        ErrAnswerTooLarge,
        fmt::format("{}: {} {} is over {} bytes", ErrAnswerTooLarge.Text(), method, path, limit)));

  // 8. The server's signature over the answer.
  if (opt_.ServerKey) {
    // Stays false for a missing header, bad base64, an empty signature or a failed check alike.
    // Returning here keeps an unverified 429 from starting a back-off and an unverified success
    // from clearing the count.
    bool good = false;
    if (auto text = resp.Header("X-Ostrel-Server-Signature")) {
      auto sig = base::Base64Decode(*text, base::Base64::Std);
      if (sig && !sig->empty())
        good = opt_.ServerKey->Verify(
            ResponseMessage(nonce, method, *answer_path, resp.Status, resp.Body), *sig);
    }
    if (!good) {
      if (resp.Status >= 500)
        return base::Fail(HTTPError{std::string(method), std::string(path), resp.Status,
                                    "the site is unavailable"}
                              .ToError());
      return base::Fail(base::WrapText(
          ErrUnsignedAnswer, fmt::format("{}: {} {}", ErrUnsignedAnswer.Text(), method, path)));
    }
  }

  // 9. The back-off state.
  if (resp.Status == 429) {
    backOff(resp.Header("Retry-After").value_or(""));
  } else {
    resetLimited();
  }

  // 10. Success.
  if (resp.Status < 300) {
    if (decode) return decode(resp.Body);
    return {};
  }

  // 11. An error answer.
  protocol::ErrorResponse er = protocol::ReadErrorResponse(resp.Body);
  // The status is tested before the code, so a 401 carrying "login_required" still reports
  // ErrKeyRefused.
  if (resp.Status == 401)
    return base::Fail(
        base::WrapText(ErrKeyRefused, fmt::format("{}: {}", ErrKeyRefused.Text(), er.Error)));
  if (er.Code == "login_required") return base::Fail(ErrSignInFirst);
  return base::Fail(
      HTTPError{std::string(method), std::string(path), resp.Status, er.Error}.ToError());
}

}  // namespace ostrel::apiclient
