// Number and duration text, and checked conversions of numbers from outside. None depends on the
// process locale.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::base {

// The number text: a whole number of magnitude below 1e15 as a decimal integer (negative zero as
// 0); any other finite number as the shortest decimal that reads back to the same double, in
// exponent form (1e+15, 1.2345675e+06, 2.5e-05) when its decimal exponent is below -4 or 6 and
// more, else plain (0.5, 123456.5). NaN and infinities as NaN, +Inf and -Inf.
std::string FormatNumber(double v);

// The shortest decimal that reads back to the same double, in exponent form (1e+06, 1.5e+07,
// 2.5e-05: at least two exponent digits) when its decimal exponent is below -4 or 6 and more,
// else plain (0.5, 123456); negative zero as -0; NaN and infinities as NaN, +Inf and -Inf.
std::string FormatFloatG(double v);

// A duration as text: "0s" for zero; under a second in the largest of ns, µs and ms that keeps
// it at 1 or more ("7ns", "1.5µs", "250ms"); else hours (when any), minutes (when any hours or
// minutes) and seconds ("1.5s", "1m30s", "2h0m0s"); fractions without trailing zeros, a leading
// "-" for a negative duration.
std::string FormatDuration(std::chrono::nanoseconds d);

// Checked float-to-integer conversions: nothing for NaN, infinities and values outside the
// target's range. Exact requires a whole number; Trunc drops the fraction toward zero.
std::optional<int64_t> ToInt64Exact(double v);
std::optional<int64_t> ToInt64Trunc(double v);
// A whole number within [lo, hi], else nothing.
std::optional<int64_t> WholeIn(double v, int64_t lo, int64_t hi);

// Decimal integer text; nothing on any stray byte, sign where not allowed, or overflow.
std::optional<int64_t> ParseInt64(std::string_view s);
std::optional<uint64_t> ParseUint64(std::string_view s);
// A decimal text as the nearest double (accepts what strtod accepts for decimal forms, no hex,
// no inf/nan, no blanks); nothing when it is malformed.
std::optional<double> ParseDouble(std::string_view s);

}  // namespace ostrel::base
