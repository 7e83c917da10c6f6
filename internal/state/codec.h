// Inside the state package: the file's JSON reading and the time text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/state/state.h"

namespace ostrel::state {

// The zero time's text.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Decodes a state file's text into out (whose Sent starts empty); the decoder's error text on
// failure. Unknown keys are skipped; null leaves a field at its zero value.
std::optional<std::string> decodeState(std::string_view text, State& out);

// Parses one JSON value and writes it again through w (the writer's own escaping, number text
// and indentation); the parser's error text on failure.
std::optional<std::string> copyJson(std::string_view json, base::JsonWriter& w);

// The time as its JSON text: RFC 3339 with nanoseconds in UTC, or the zero time's text.
std::string formatTime(const std::optional<base::WallTime>& t);

// Reads an RFC 3339 time. The zero time, and any time outside the range the clock holds
// (years before 1678 or after 2261), read as absent. Nothing when the text is not a time.
std::optional<std::optional<base::WallTime>> parseTime(std::string_view text);

}  // namespace ostrel::state
