// Times as RFC 3339 text, independent of the process locale.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::base {

// Time as RFC 3339 with milliseconds in the local zone ("2026-12-15T02:04:25.123+01:00", "Z"
// for UTC), as log lines carry it.
std::string FormatLogTime(std::chrono::system_clock::time_point t);
// Time as RFC 3339 with nanoseconds in UTC, trailing zeros dropped ("2026-12-15T01:04:25.5Z"),
// as JSON files carry it.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// Reads an RFC 3339 time (any offset, optional fraction).
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace ostrel::base
