// Reading one combat-log line: the timestamp before the first two blanks, the comma-separated
// event fields after them, the advanced-logging block, GUIDs, names and unit flags. Every reader
// of combat-log lines (parser, fight model, minute index) uses these.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"

namespace ostrel::combatlog {

// A log time: nanoseconds since the Unix epoch, UTC.
using Time = base::WallTime;
static_assert(std::is_same_v<Time::duration, std::chrono::nanoseconds>);

// The GUID that stands for no unit.
inline constexpr std::string_view kZeroGUID = "0000000000000000";

// Unit flag bits.
inline constexpr int64_t kFlagMine = 0x1;       // the logging player or the player's own
inline constexpr int64_t kFlagFriendly = 0x10;  // friendly to the logging player
inline constexpr int64_t kFlagHostile = 0x40;   // hostile to the logging player
inline constexpr int64_t kFlagPlayer = 0x400;   // a player
inline constexpr int64_t kFlagReaction = 0x50;  // friendly or hostile

// The event fields of one line. Each field is a view into the text that was split, or, for a
// field whose quote characters stood inside it, into the Fields' own buffer: a Fields value is
// valid while that text lives, and may be moved but not copied.
class Fields {
 public:
  Fields() = default;
  Fields(Fields&&) = default;
  Fields& operator=(Fields&&) = default;
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Field i; the caller checks size().
  std::string_view operator[](size_t i) const { return views_[i]; }
  // Field i, or "" when the line has no field i.
  std::string_view get(size_t i) const { return i < n_ ? views_[i] : std::string_view(); }
  const std::string_view* begin() const { return views_.data(); }
  const std::string_view* end() const { return views_.data() + n_; }
  operator std::span<const std::string_view>() const { return {views_.data(), n_}; }

 private:
  friend bool splitFields(std::string_view text, Fields& out);
  std::vector<std::string_view> views_;  // room for the longest line yet; the first n_ are used
  size_t n_ = 0;
  std::vector<char>
      scratch_;  // unquoted copies of fields with inner quotes; never reallocated mid-split
};

// Splits the text after the two blanks at commas. A double quote switches quoting on and off
// and is dropped; a comma inside quotes belongs to the field; nothing is trimmed. False (and no
// fields) when the quoting is still on at the end. Reusing one Fields value avoids allocation.
bool splitFields(std::string_view text, Fields& out);
std::optional<Fields> splitFields(std::string_view text);

// The timestamp and the fields text of a line, cut at the first two consecutive blanks.
struct CutLine {
  std::string_view stamp;
  std::string_view rest;
};
std::optional<CutLine> cutLine(std::string_view line);

// Reads a line's timestamp into a UTC time. Its form: month (1 or 2 digits), "/", day (1 or 2),
// "/", a four-digit year, a blank, hour (1 or 2), ":", two digits of minutes, ":", two of
// seconds, ".", exactly three digits of milliseconds, and then an optional zone offset: 1 or 2
// digits of hours, optionally ":" and two digits of minutes, after an optional sign. The clock
// time is local time at that offset, or UTC when there is none. The game writes the offset with
// "-" when it is negative and with no sign at all when it is positive or zero, so a bare offset
// is east of UTC: "7/27/2026 21:00:10.000-4" is 21:00:10.000 at UTC-4, "10/9/2026
// 07:53:11.4072" 07:53:11.407 at UTC+2, "…:00.0000" UTC itself; "+5:30" and "5:30" are the same.
// Month, day and clock values beyond the calendar are carried over (13/1/2026 is 1/1/2027).
// Nothing when the text does not have that form, or when the time does not fit in 64-bit
// nanoseconds (before 1678 or after 2262).
std::optional<Time> parseTime(std::string_view stamp);

// The time of a line's timestamp.
std::optional<Time> LineTime(std::string_view line);

// The advanced-logging block, which the game writes when its advanced combat logging is on. It
// begins at field b: 9 for "SWING_" events, 10 for "ENVIRONMENTAL_", 12 for "SPELL_", "RANGE_" and
// "DAMAGE_" (other events have none), and is there when field b is a GUID. Game clients write it
// in four widths W, all with the same fields at its two ends: 19 fields (the target clients,
// and retail in 2025), 18 (the classic-era client 1.15.5), 17 (retail 11.0.2) and 16 (a 2024
// client that dates its stamps). From its start: b the unit it describes, b+1 that unit's owner
// (a player's GUID for a pet or summon, else the zero GUID), b+2 its health and b+3 its maximum
// health; at its end: X, Y (world coordinates in yards), the map ID, the facing and the level,
// its last five fields. The event's own values follow it at b+W: for damage the amount, base
// amount, overkill (-1 for none), school, resisted, blocked, absorbed, critical ("1"), glancing
// and crushing, and on some clients a damage-type word ("ST", "AOE"); for a heal the amount, base
// amount, overhealing, absorbed and critical. A line may carry more values, or fewer when it was
// cut short; a value it doesn't reach is absent.
//
// So each line tells its own width by its block's shape, whatever follows the block: the client
// writes positions as decimals with a point ("-1246.22", "0.00") and the figures between the
// maximum health and X as integers, so X and Y are two neighbouring fields with a point after
// b+3, followed by the map ID (an integer), the facing and the level (an integer), and X at
// b+W-5 gives W: the W of 16 to 19 where X so stands (on any line at most one does), else the
// first place after b+3 where it stands (a width not read). A line whose shape tells none
// (positions written without a point) is read at 19 fields when it has them all. No block is read
// from a line whose shape tells another width (read at the wrong width, a line gives Y for X, the
// facing for the map ID and the overkill for the amount), nor from one too short for 19 fields
// whose shape tells none (one cut short inside its block). One line's block never decides how
// another line is read.
inline constexpr int kBlockWidth = 19;  // the width of a line whose shape tells none

// Where a line's advanced-logging block lies: its first field b and its width W, with the
// positions of the fields read by the parser, the tally and the fight model.
struct Block {
  size_t at = 0;  // b
  size_t width = kBlockWidth;

  size_t unit() const { return at; }
  size_t owner() const { return at + 1; }
  size_t health() const { return at + 2; }
  size_t maxHealth() const { return at + 3; }
  size_t x() const { return at + width - 5; }
  size_t y() const { return at + width - 4; }
  size_t mapID() const { return at + width - 3; }
  // The event's values after the block; the caller checks that the line reaches them.
  size_t amount() const { return at + width; }
  size_t over() const { return at + width + 2; }  // overkill of damage, overhealing of a heal
  size_t crit() const { return at + width + 7; }  // "1" for a critical hit
  bool operator==(const Block&) const = default;
};

// The advanced block of one line, by the rule above; nothing when the line has none that reads.
std::optional<Block> advancedBlock(std::string_view event,
                                   std::span<const std::string_view> fields);
// Its first field b alone.
std::optional<size_t> advancedAt(std::string_view event, std::span<const std::string_view> fields);
// For a line with a GUID where its block begins but no block that reads: the width its shape
// tells (one other than 16 to 19), or 0 when it tells none and the line is too short for 19
// fields. Nothing for every other line.
std::optional<int> unreadBlockWidth(std::string_view event,
                                    std::span<const std::string_view> fields);

// The zero GUID, or a text holding at least two "-".
bool isGUID(std::string_view s);

// A name without its realm: the text before the first "-".
std::string_view firstName(std::string_view name);

// Unit flags: hexadecimal after an optional "0x", as a signed 64-bit integer; 0 when unreadable.
int64_t parseFlags(std::string_view text);
// The same, with nothing when unreadable.
std::optional<int64_t> readFlags(std::string_view text);

// A decimal number as a finite double (an optional sign, no hex, no infinities or NaN; a
// value too large for a double does not read).
std::optional<double> readFloat(std::string_view text);
// A decimal integer with an optional sign, within 64 bits.
std::optional<int64_t> readInt(std::string_view text);

// A damage event: "..._DAMAGE", "DAMAGE_SHIELD" or "DAMAGE_SPLIT".
bool isDamage(std::string_view event);
// A heal event: "SPELL_HEAL" or "SPELL_PERIODIC_HEAL".
bool isHeal(std::string_view event);
// An event whose caster's spell reveals the caster's class.
bool castBy(std::string_view event);

// One side of two units' flags: friendly (0x10) on one and hostile (0x40) on the other.
inline bool opposite(int64_t a, int64_t b) {
  return ((a & kFlagFriendly) && (b & kFlagHostile)) || ((a & kFlagHostile) && (b & kFlagFriendly));
}
// Both friendly or both hostile.
inline bool sameSide(int64_t a, int64_t b) {
  return ((a & kFlagFriendly) && (b & kFlagFriendly)) || ((a & kFlagHostile) && (b & kFlagHostile));
}

namespace detail {

// Comparisons of a text with a literal, written so that the compiler reads the literal's bytes
// in a few loads instead of calling the library (event names are compared on every line).
template <size_t N>
inline bool is(std::string_view s, const char (&literal)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}
template <size_t N>
inline bool startsWith(std::string_view s, const char (&literal)[N]) {
  return s.size() >= N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}
template <size_t N>
inline bool endsWith(std::string_view s, const char (&literal)[N]) {
  return s.size() >= N - 1 && std::memcmp(s.data() + s.size() - (N - 1), literal, N - 1) == 0;
}
inline bool isZeroGUID(std::string_view s) { return is(s, "0000000000000000"); }

}  // namespace detail

}  // namespace ostrel::combatlog
