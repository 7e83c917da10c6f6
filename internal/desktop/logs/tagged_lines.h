// The line frame of the addon's tagged lines in the game's Logs/General.log, which the live
// records and presences (livelog.cpp) and the guild-war lines (warlog.cpp) share: the five tags,
// where they occur in a line, and the percent-decoding and integers of the lines' fields.
//
// Line frame: a line is tagged when it holds "[Lua] OSTREL", a kind letter (R, P, A, G, C), the
// version digit "1" and a blank, anywhere in the line (the game writes its own prefix before the
// text the addon prints); the first occurrence of that tag counts and the body is what follows
// it with trailing carriage returns removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::desktop::detail {

// The five tags, 15 bytes each.
inline constexpr std::string_view kTagPrefix = "[Lua] OSTREL";
inline constexpr std::string_view kTagR = "[Lua] OSTRELR1 ";
inline constexpr std::string_view kTagP = "[Lua] OSTRELP1 ";
inline constexpr std::string_view kTagA = "[Lua] OSTRELA1 ";
inline constexpr std::string_view kTagG = "[Lua] OSTRELG1 ";
inline constexpr std::string_view kTagC = "[Lua] OSTRELC1 ";

// Percent-decoding of the addon's queries: "%" and two hex digits (either case) stand for that
// byte; every other byte, "+" included, for itself. Nothing when a "%" is not followed by two
// hex digits.
std::optional<std::string> percentDecode(std::string_view s);
// A signed decimal 64-bit integer (an optional sign, digits, nothing else).
std::optional<int64_t> parseSigned(std::string_view s);
// The body after the first occurrence of tag, trailing carriage returns removed; nothing when
// the line does not hold the tag.
std::optional<std::string_view> bodyAfter(std::string_view line, std::string_view tag);

// Where each of the five tags first occurs in a line, found in one walk over the line's
// occurrences of the common prefix, so that the readers of the kinds need not search again.
struct lineTags {
  enum kind { R, P, A, G, C, kinds };
  size_t at[kinds];
  bool has(kind k) const { return at[k] != std::string_view::npos; }
  // The body after the first tag of kind k (which the line holds), trailing carriage returns
  // removed.
  std::string_view body(std::string_view line, kind k) const;
};
// from: where the search for the common prefix starts (0, or its first occurrence when known).
lineTags findTags(std::string_view line, size_t from = 0);

}  // namespace ostrel::desktop::detail
