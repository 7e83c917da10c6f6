// The streaming combat-log parser: fed the lines of one log file in order, it reports every
// cross-faction player death with killer, assists, classes, zone and map position, and sums the
// per-minute PvP damage and healing of every player it sees fighting.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/hash.h"
#include "internal/combatlog/lines.h"

namespace ostrel::combatlog {

// Another player who hurt a victim shortly before the death.
struct Assist {
  std::string GUID;
  std::string Name;  // bare name, may be empty
  bool operator==(const Assist&) const = default;
};

// One cross-faction player death.
struct Death {
  Time T;  // the time of the "UNIT_DIED" line
  std::string Victim;
  std::string VictimName;  // bare name; empty when none was seen
  std::string Killer;      // the killing player (the owner stands in for a pet)
  std::string KillerName;
  bool VictimFriendly = false;  // 0x10 of each side's flags
  bool KillerFriendly = false;
  std::string Me;    // the logging player at that moment
  std::string Zone;  // may be empty
  std::string VictimClass;
  std::string KillerClass;
  bool HasPos = false;
  double X = 0, Y = 0;  // percent of the zone map, one decimal
  std::vector<Assist> Assists;
};

// A tally row's damage and healing are capped at this.
inline constexpr int64_t kTallyRowCap = 60000;

// The order of a take's rows within one minute: by the text of the logging player, the row's
// player and the zone joined (compared without joining them); below zero, zero or above zero as
// a's text sorts before, with or after b's.
int CompareTallyKeys(const std::array<std::string_view, 3>& a,
                     const std::array<std::string_view, 3>& b);

// One player's PvP figures of one minute.
struct TallyRow {
  std::string Me;    // the logging player
  std::string GUID;  // the player the row is about
  std::string Name;  // bare name, may be empty
  bool Friendly = false;
  std::string Zone;
  int64_t Minute = 0;   // Unix minute
  int64_t Damage = 0;   // capped at 60000
  int64_t Healing = 0;  // capped at 60000
  bool operator==(const TallyRow&) const = default;
};

// Hash and equality for string-keyed maps that are searched with string_views. GUIDs are short
// texts and hashing them is on the hot path: base::HashText.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(base::HashText(s)); }
};
using ClassMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

namespace detail {
struct ParserState;   // the parser's memory
struct ParserAccess;  // the package's own look at it (tests)
}  // namespace detail

// Reads one log file's lines in file order. Not locked: one owner feeds it and reads it.
class Parser {
 public:
  Parser();
  ~Parser();
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;

  // One line without its line end. Returns the death it reports, if any (at most one).
  std::vector<Death> Feed(std::string_view line);

  // The logging player's GUID ("" until seen).
  std::string Me() const;
  // The current zone's name and the log time it was named.
  std::pair<std::string, Time> Zone() const;
  // The time of the last line whose timestamp was read.
  Time At() const;
  // How many of the lines fed so far had no timestamp that reads (no two blanks, or a stamp in
  // no form the game writes); empty lines are not counted.
  int64_t Undated() const;
  // The width told by the first damage or heal line of this log whose advanced block the app
  // couldn't read: the width its block's shape tells, one other than 16 to 19, or 0 for a line
  // whose shape tells none and that is too short to read at 19 fields (one cut short inside its
  // block). Such a line, of any event, gives no block (no tally, position, health or owner) and
  // affects no other line; the owner says so once. Nothing while every block read.
  std::optional<int> OddBlockWidth() const;
  // The parser's own map from GUID to class token (live; copy it to keep it).
  const ClassMap& Classes();

  // Removes and returns the rows of the minutes before the latest one seen, sorted.
  std::vector<TallyRow> TakeTally();
  // Removes and returns every row, the current minute's included, sorted.
  std::vector<TallyRow> FlushTally();
  // The same two, handing the rows over one at a time in the same order, after telling `count`
  // how many there are: for a caller that keeps them in a list of its own, so that a large take
  // is never held twice. With `where` set, the rows come without their Me and Zone (left empty):
  // `where` is told those before the first row and whenever they change from one row to the next,
  // so that a caller that keeps them once for many rows copies no text per row.
  struct TallyTaker {
    std::function<void(size_t)> count;
    std::function<void(TallyRow&&)> take;
    std::function<void(const std::string& me, const std::string& zone)> where = nullptr;
  };
  void TakeTally(const TallyTaker& to);
  void FlushTally(const TallyTaker& to);

 private:
  friend struct detail::ParserAccess;
  detail::ParserState& state();
  std::unique_ptr<detail::ParserState> s_;  // made on first use
};

// The text form of assists: "GUID=Name" items joined by ";", leaving out any assist whose GUID
// or name holds "=" or ";".
std::string FormatAssists(const std::vector<Assist>& assists);
// Reads that form back, keeping only items with a player GUID and a name.
std::vector<Assist> ParseAssists(std::string_view text);

}  // namespace ostrel::combatlog
