/*
 * Turns a Retry-After value into a wait between 0 and 30 minutes, and a wait into text. RetryWait
 * trims the value, tries it as a number of seconds, then hands it to ParseHTTPDate, and falls back
 * to a doubling wait. ParseHTTPDate tries three parsers, each of which runs a Reader over the
 * text, fills a Civil and lets toTime check the fields and convert them to Unix seconds. Dates
 * stay in seconds until they are known to be near enough to now for nanoseconds.
 */
#include "internal/apiclient/retry_internal.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/base/ascii.h"
#include "internal/base/number.h"

namespace ostrel::apiclient::detail {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The index plus one becomes the month number, so the order matters.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text being read.
struct Reader {
  std::string_view s;
  // Once false it stays false and later reads consume nothing, so a parser can run all its steps
  // and check once at the end.
  bool ok = true;

  void literal(std::string_view lit) {
    if (!ok || !s.starts_with(lit)) {
      ok = false;
      return;
    }
    s.remove_prefix(lit.size());
  }
  // One of the names, compared without regard to case; its index.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (size_t i = 0; i < N; ++i) {
      std::string_view n = names[i];
      if (s.size() < n.size()) continue;
      bool same = true;
      for (size_t j = 0; j < n.size() && same; ++j)
        same = base::ToLowerASCII(s[j]) == base::ToLowerASCII(n[j]);
      if (same) {
        s.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return -1;
  }
  // Exactly `width` digits.
  int fixed(int width) {
    if (!ok || s.size() < static_cast<size_t>(width)) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (int i = 0; i < width; ++i) {
      if (!base::IsDigitASCII(s[i])) {
        ok = false;
        return 0;
      }
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(width);
    return v;
  }
  // One or two digits.
  int loose() {
    if (!ok || s.empty() || !base::IsDigitASCII(s[0])) {
      ok = false;
      return 0;
    }
    int v = s[0] - '0';
    s.remove_prefix(1);
    if (!s.empty() && base::IsDigitASCII(s[0])) {
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
    }
    return v;
  }
};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count as the last months of the year before, so that a leap day falls at
  // the year's end. 1994-11-06 gives era 4, yoe 394, doy 250 and doe 144155, hence 584388 + 144155
  // - 719468 = 9075 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
};

std::optional<int64_t> toTime(const Civil& c) {
  // The month is checked first because daysIn uses it as an index.
  if (c.month < 1 || c.month > 12) return std::nullopt;
  if (c.day < 1 || c.day > daysIn(c.month, c.year)) return std::nullopt;
  if (c.hour > 23 || c.min > 59 || c.sec > 59) return std::nullopt;
  int64_t secs = daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.min * 60 + c.sec;
  return secs;
}

void clock(Reader& r, Civil& c) {
  c.hour = r.loose();
  r.literal(":");
  c.min = r.fixed(2);
  r.literal(":");
  c.sec = r.fixed(2);
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::optional<int64_t> imfFixdate(std::string_view s) {
  Reader r{s};
  Civil c;
  r.name(kShortDays);
  r.literal(", ");
  c.day = r.fixed(2);
  r.literal(" ");
  c.month = r.name(kMonths) + 1;
  r.literal(" ");
  c.year = r.fixed(4);
  r.literal(" ");
  clock(r, c);
  r.literal(" GMT");
  // Text left over is an error too, so a trailing blank fails the parse.
  if (!r.ok || !r.s.empty()) return std::nullopt;
  return toTime(c);
}

// "Monday, 02-Jan-06 15:04:05 GMT"; a two-digit year of 69 and above is in the 1900s.
std::optional<int64_t> rfc850(std::string_view s) {
  Reader r{s};
  Civil c;
  r.name(kLongDays);
  r.literal(", ");
  c.day = r.fixed(2);
  r.literal("-");
  c.month = r.name(kMonths) + 1;
  r.literal("-");
  int yy = r.fixed(2);
  c.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  r.literal(" ");
  clock(r, c);
  r.literal(" GMT");
  if (!r.ok || !r.s.empty()) return std::nullopt;
  return toTime(c);
}

// "Mon Jan _2 15:04:05 2006": the day padded with a blank or written with two digits.
std::optional<int64_t> asctime(std::string_view s) {
  Reader r{s};
  Civil c;
  r.name(kShortDays);
  r.literal(" ");
  c.month = r.name(kMonths) + 1;
  r.literal(" ");
  // Takes the padding of "Nov  6", whose first blank the literal above has read; "Nov 06" has
  // none.
  if (r.ok && r.s.starts_with(" ")) r.s.remove_prefix(1);
  c.day = r.loose();
  r.literal(" ");
  clock(r, c);
  r.literal(" ");
  c.year = r.fixed(4);
  if (!r.ok || !r.s.empty()) return std::nullopt;
  return toTime(c);
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  // On "Sunday, 06-Nov-94 ..." this matches just "Sun" and then fails at the "d" where ", " must
  // stand, so trying the forms in turn can't mistake one for another.
  if (auto t = imfFixdate(s)) return t;
  if (auto t = rfc850(s)) return t;
  return asctime(s);
}

nanoseconds RetryWait(std::string_view retry_after, base::WallTime now, int limited) {
  const int64_t max_s = std::chrono::duration_cast<seconds>(kMaxWait).count();
  std::string_view v = trimSpace(retry_after);
  std::string_view digits = v;
  // A leading "+" is allowed, as integer readers of HTTP servers allow it.
  if (digits.size() > 1 && digits[0] == '+' && base::IsDigitASCII(digits[1]))
    digits.remove_prefix(1);
  // "-5" and numbers too big for int64 fall through to the date and then to the doubling.
  if (auto n = base::ParseInt64(digits); n && *n >= 0) {
    // Clamped before it becomes a duration, so no count of seconds can overflow.
    return seconds(std::min(*n, max_s));
  }
  nanoseconds wait;
  if (auto date = ParseHTTPDate(v)) {
    int64_t date_s = *date;
    int64_t now_ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
    // A date in the year 9999 is about 2.5e20 ns, too big for int64, so only dates within 3600 s
    // of now reach the multiplication below.
    int64_t now_s = now_ns / 1'000'000'000;
    // Far dates are clamped while still in seconds; near ones are exact to the nanosecond.
    if (date_s - now_s > 2 * max_s) {
      wait = kMaxWait;
    } else if (date_s - now_s < -2 * max_s) {
      wait = nanoseconds(0);
    } else {
      wait = nanoseconds(date_s * 1'000'000'000 - now_ns);
    }
  } else {
    // After 5 earlier refusals this is 30 s * 32 = 16 min; after 6 it is 32 min, which the clamp
    // below cuts to 30.
    wait = kBaseWait * (int64_t{1} << std::clamp(limited, 0, kMaxDoublings));
  }
  return std::clamp(wait, nanoseconds(0), kMaxWait);
}

// A negative time left counts as zero. Adding half a second before the cut to whole seconds does
// the rounding: 19499 ms gives "19s", 19500 ms gives "20s".
std::string WaitText(nanoseconds left) {
  if (left < nanoseconds(0)) left = nanoseconds(0);
  // Round half away from zero to whole seconds.
  auto whole = std::chrono::duration_cast<seconds>(left + std::chrono::milliseconds(500));
  return base::FormatDuration(whole);
}

}  // namespace ostrel::apiclient::detail
