// The client's reading of a server's request to slow down: the Retry-After header in seconds or
// as an HTTP date, the doubling wait when it says neither, and the text of the time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace ostrel::apiclient::detail {

inline constexpr std::chrono::nanoseconds kBaseWait = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kMaxWait = std::chrono::minutes(30);
inline constexpr int kMaxDoublings = 10;

// An HTTP date in one of the three forms HTTP allows, tried in this order: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37
// GMT") and the asctime form ("Sun Nov  6 08:49:37 1994"), all in GMT. Day and month names are
// matched without regard to case; the weekday is not checked against the date. The time comes
// back as Unix seconds (years up to 9999 don't fit a nanosecond time point).
std::optional<int64_t> ParseHTTPDate(std::string_view s);

// How long to wait after a 429 answer whose Retry-After header is `retry_after` (empty when
// missing), `limited` being the number of 429 answers in a row before this one: the header's
// whole seconds when it holds a number that isn't negative, else the time until its HTTP date,
// else 30 s doubled `limited` times (at most 10 doublings); always within 0 to 30 minutes.
std::chrono::nanoseconds RetryWait(std::string_view retry_after, base::WallTime now, int limited);

// The time left of a back-off as the refusal message writes it: rounded to the nearest whole
// second, in hours, minutes and seconds without leading zero units ("45s", "1m30s", "0s").
std::string WaitText(std::chrono::nanoseconds left);

}  // namespace ostrel::apiclient::detail
