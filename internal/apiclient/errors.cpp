#include <fmt/format.h>

#include "internal/apiclient/apiclient.h"

namespace ostrel::apiclient {

const base::Error ErrKeyRefused = base::Error::Sentinel("server refused the key");
const base::Error ErrSignInFirst = base::Error::Sentinel("sign in first");
const base::Error ErrAnswerTooLarge = base::Error::Sentinel("the server's answer is too large");
const base::Error ErrSlowDown = base::Error::Sentinel("the server asked the app to slow down");
const base::Error ErrUnsignedAnswer =
    base::Error::Sentinel(fmt::format("the answer wasn't signed by {}", kServiceDomain));

std::string HTTPError::Text() const {
  // An answer without a text (a bare 302, say) ends at its status, with no blank after it.
  if (Message.empty()) return fmt::format("{} {}: {}", Method, Path, Status);
  return fmt::format("{} {}: {} {}", Method, Path, Status, Message);
}

base::Error HTTPError::ToError() const {
  base::Error err = base::Error(Text()).WithPayload(*this);
  if (Status == 429) err = err.Matching(ErrSlowDown);
  return err;
}

std::string FailureKey(const base::Error& err) {
  if (!err.Joined().empty()) {
    std::string out;
    for (const base::Error& e : err.Joined()) {
      if (!out.empty()) out += '\n';
      out += FailureKey(e);
    }
    return out;
  }
  if (std::optional<base::Error> cause = err.Cause()) {
    // "context: cause": the context kept, the cause reduced in turn.
    std::string_view text = err.Text(), inner = cause->Text();
    if (!text.ends_with(inner)) return err.Text();
    return std::string(text.substr(0, text.size() - inner.size())) + FailureKey(*cause);
  }
  // A leaf: its own payload, if any.
  if (const TransferError* te = base::As<TransferError>(err))
    return fmt::format("{} {}: {}", te->Method, te->URL, te->Kind);
  if (const HTTPError* he = base::As<HTTPError>(err))
    return fmt::format("{} {}: {}", he->Method, he->Path, he->Status);
  return err.Text();
}

}  // namespace ostrel::apiclient
