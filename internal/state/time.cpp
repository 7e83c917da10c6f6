#include <string>

#include "internal/base/rfc3339.h"
#include "internal/state/state_internal.h"

namespace ostrel::state::detail {

std::string formatTime(const std::optional<base::WallTime>& t) {
  return t ? base::FormatRFC3339Nano(*t) : std::string(kZeroTime);
}

std::optional<std::optional<base::WallTime>> parseTime(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  int year = 0;
  for (char c : text.substr(0, 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  // The clock counts nanoseconds in 64 bits, about 292 years either side of 1970. The form is
  // checked on a copy whose year is in range, so a far year never reaches the conversion.
  std::string probe(text);
  probe.replace(0, 4, "2000");
  if (!base::ParseRFC3339(probe)) return std::nullopt;
  if (year < 1678 || year > 2261) return std::optional<base::WallTime>();
  return std::optional<base::WallTime>(base::ParseRFC3339(text));
}

}  // namespace ostrel::state::detail
