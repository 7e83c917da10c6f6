// The URL pieces the client works out itself: the path of an address and percent-decoding of a
// path (escaping one path segment is public: pathescape.h).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::apiclient::detail {

// The path of a URL (the part after the host, before any "?" or "#"), as written; "/" when the
// URL has none. Errors for a URL that isn't an absolute http or https address.
base::Result<std::string> URLPath(std::string_view url);

// Percent-decoding of a path ("%2F" gives "/"); a "%" not followed by two hex digits fails.
base::Result<std::string> PathUnescape(std::string_view escaped);

}  // namespace ostrel::apiclient::detail
