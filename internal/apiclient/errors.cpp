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

}  // namespace ostrel::apiclient
