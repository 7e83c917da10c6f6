/*
 * Converts between system clock time points and RFC 3339 text. Both writers first cut the time
 * point into whole seconds and a non-negative nanosecond remainder, break the seconds down into
 * calendar fields, in the local zone or in UTC, and build the text from the same date and time
 * part before adding their own fraction and zone. The reader goes the other way, taking its fields
 * from fixed positions, and returns nothing for text of the wrong shape.
 */
#include "internal/base/rfc3339.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace ostrel::base {

namespace {

std::string twoDigits(int v) {
  char b[3] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

// tm_year counts from 1900 and tm_mon from 0, so 126 and 11 come out as 2026-12.
std::string dateTime(const std::tm& tm) {
  return std::to_string(tm.tm_year + 1900) + "-" + twoDigits(tm.tm_mon + 1) + "-" +
         twoDigits(tm.tm_mday) + "T" + twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" +
         twoDigits(tm.tm_sec);
}

// Floor division of a time point into whole seconds and the nanoseconds past them.
std::pair<std::time_t, int64_t> split(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t r = ns % 1'000'000'000;
  // C++ division rounds toward zero, so a time before 1970 can leave a negative remainder: -1 ns
  // gives s = 0 and r = -1, which becomes s = -1 and r = 999999999.
  if (r < 0) {
    r += 1'000'000'000;
    --s;
  }
  return {static_cast<std::time_t>(s), r};
}

}  // namespace

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  auto [secs, ns] = split(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = dateTime(tm);
  int ms = static_cast<int>(ns / 1'000'000);
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += twoDigits(ms % 100);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    off = std::labs(off);
    out +=
        twoDigits(static_cast<int>(off / 3600)) + ":" + twoDigits(static_cast<int>(off / 60 % 60));
  }
  return out;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  auto [secs, ns] = split(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = dateTime(tm);
  if (ns) {
    std::string frac = std::to_string(ns);
    // ns is below 10^9, so it has at most nine digits and the padding count can't go negative.
    // 1500000 becomes 001500000, then 0015.
    frac.insert(frac.begin(), 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  out += 'Z';
  return out;
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto year = num(0, 4), mon = num(5, 2), day = num(8, 2), hh = num(11, 2), mm = num(14, 2),
       ss = num(17, 2);
  if (!year || !mon || !day || !hh || !mm || !ss || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (*mon < 1 || *mon > 12 || *day < 1 || *day > 31 || *hh > 23 || *mm > 59 || *ss > 60)
    return std::nullopt;
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 10^8 ns, so .25 gives 250000000. After nine digits scale is 0 and
      // further digits add nothing.
      ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || pos + 6 != s.size() || s[pos + 3] != ':') return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *mon - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hh;
  tm.tm_min = *mm;
  tm.tm_sec = *ss;
  // The text's clock time is ahead of UTC by offset, so it is taken off: 02:04:25+01:00 becomes
  // 01:04:25 UTC. timegm also carries a second of 60 into the next minute.
  int64_t secs = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262); a time outside that can't be
  // held and is refused rather than overflowing.
  constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  if (secs < -kMaxSecs || secs > kMaxSecs) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(ns)));
}

}  // namespace ostrel::base
