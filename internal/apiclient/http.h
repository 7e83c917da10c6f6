// The HTTP transport under the API client: one libcurl handle per call, a time-out for the whole
// exchange, cancellation through a Context that ends a transfer at once, no redirects, TLS
// verification on, the path sent exactly as given, and a bounded answer body.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace ostrel::apiclient {

inline constexpr std::chrono::nanoseconds kTimeout = std::chrono::seconds(30);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string Method;               // "GET", "POST", ...
  std::string URL;                  // sent with its path as written (dot segments kept)
  HeaderList Headers;               // sent in this order
  std::optional<std::string> Body;  // absent: no body; present (even empty): sent with its length
};

// What the error of a failed transfer carries (found with base::As<TransferError>): the request
// and the kind of failure, without the details of the one try that libcurl's message holds
// ("Operation timed out after 30005 milliseconds"), so callers can tell a failure that stays
// from a new one.
struct TransferError {
  std::string Method;
  std::string URL;
  std::string Kind;  // libcurl's text for its error code ("Timeout was reached")
  // The request went out whole and no refusing status (300 or more) came back before the
  // failure: the server may have taken it (its answer was lost, cut short or late).
  bool Sent = false;
};

struct HTTPResponse {
  int Status = 0;
  std::string Reason;     // the status line's reason phrase as the server wrote it ("Not Found")
  HeaderList Headers;     // the final answer's headers, names as the server wrote them
  std::string Body;       // at most limit + 1 bytes
  bool TooLarge = false;  // the body ran over the limit; reading stopped at limit + 1 bytes

  // The first value of a header (names compared without regard to ASCII case).
  std::optional<std::string> Header(std::string_view name) const;
};

// An HTTP client. One value may be shared by any number of threads: every call runs on libcurl
// handles of its own. Connections are kept between calls (and shared by copies of the client):
// a pass sends hundreds of requests to one server, and over HTTPS each new connection costs a
// TCP and a TLS handshake, round trips the player waits for, and the reading of the system's CA
// certificates, tens of milliseconds of processor time each.
class HTTPClient {
 public:
  HTTPClient();

  // For the whole exchange: connecting, sending and reading the body.
  std::chrono::nanoseconds Timeout = kTimeout;

  // Sends the request and reads the answer. Errors: a transfer failure, as the method in title
  // case, the quoted address and the reason (`Post "<url>": <reason>`), carrying a TransferError
  // and wrapping the context's error when the context ended (so base::Is(err, base::ErrCanceled)
  // holds). A body over `limit` bytes is not an error here: the answer comes back with TooLarge
  // set.
  base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req,
                                size_t limit) const;

  // Receives each piece of an answer's body as it arrives, with the answer's status, reason and
  // headers already known in `head`; returning false stops reading.
  using BodySink = std::function<bool(const HTTPResponse& head, std::string_view piece)>;
  // Like Do, but the body goes to the sink instead of into the answer (whose Body stays empty),
  // so a large download never sits in memory. A sink that stopped the transfer is not an error
  // here: the answer comes back with TooLarge set.
  base::Result<HTTPResponse> Stream(const base::Context& ctx, const HTTPRequest& req,
                                    const BodySink& sink) const;

 private:
  // The libcurl multi handles not in use, each with the connections it keeps open and the CA
  // certificates it has read.
  struct Idle;

  base::Result<HTTPResponse> transfer(const base::Context& ctx, const HTTPRequest& req,
                                      size_t limit, const BodySink* sink) const;

  std::shared_ptr<Idle> idle_;
};

}  // namespace ostrel::apiclient
