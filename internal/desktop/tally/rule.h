// The combat tally's rule: which rows a combat log makes, how each row is known, and when an
// account has sent it. The server adds up every row it is sent, so a row sent twice counts twice
// for good and one never sent is lost. Rows go up exactly once because every process that reads
// a log makes the same rows with the same keys, whatever it read the log in and wherever it
// stopped, and an account's mark keeps, per logging character, the key of the last row that went.
//
// Glossary (each term defined once; the tail and the upload use them as here):
// - log: a combat log known by its identity (tallySource): its base name and the checksum of its
//   first kTallyHead bytes. A log renamed keeps its checksum, and its marks go with it.
// - line end: the offset just past a line's "\n".
// - flush point: a line end where the minutes still open are closed: where the followed log was
//   replaced by a newer one, or where a log was found shorter than its mark. It is kept in the
//   accounts' marks before any row it closes goes up, and every reader closes the open minutes
//   there. A stop is no flush point: the next run reads on.
// - place: where rows are finished: {line end, false} for the rows of the minutes a line closed
//   (its minute later than every line's before it), {flush point, true} for those a flush point
//   closed. Places compare by offset, then flush.
// - key: a row's place and its row key (state::TallyRowKey: logging character, zone, minute,
//   player). A log's rows are made in the order of their places, no two with one key; a
//   character's rows go up in key order.
// - cursor: the key of the last row of one logging character of a log that went, for an account
//   (state::TallySpot); every row of that character at or before it went, or counts as gone.
// - mark: an account's state::TallyMark of a log: the cursors (Apart, by character; the mark's
//   own cursor for every character Apart doesn't name), the flush points (Flushes, and the place
//   of every flushed cursor), and Read: every death of the account's characters before it went.
//   Merging two marks keeps each cursor's further one and every flush point.
// - waiting row: a row made and not sent yet, held in memory: at most kMaxPendingTally of them,
//   each at most kTallyWait.
// - gap: a logging character of a log with rows dropped from the waiting rows unsent (the bound,
//   or the wait). Its later rows are not kept either, since they can't go before the dropped
//   ones; once nothing of its account waits, the log is read again from its start, and the rows
//   after the cursor are made again.
// - finished: a log whose mark, for an account, shows every row and death of its characters gone
//   to a flush point at the log's end. A start reads every log of the player's written since the
//   data folder was first used that some account's mark doesn't show finished, oldest first, then
//   the newest; reading a log always starts at its beginning, so a mark is all a start needs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/combatlog/parser.h"
#include "internal/state/state.h"

namespace ostrel::desktop::detail {

// A log's identity: the checksum of this many first bytes, and its base name.
inline constexpr size_t kTallyHead = 64;
struct tallySource {
  std::string file;
  std::string head;
  bool same(const tallySource& o) const { return file == o.file && head == o.head; }
};

// A place: the offset and whether it is a flush point's.
using tallyPlace = std::pair<int64_t, bool>;

// What the rows of one place with the same logging character and zone share, kept once for all
// of them (a first read of a long log makes thousands).
struct tallyTake {
  std::string me;  // the logging character
  std::string zone;
  base::WallTime read{};  // when the row was made
  // The log (null: from no log, as in tests) and the rows' place in it.
  std::shared_ptr<const tallySource> from;
  int64_t at = 0;
  bool flushed = false;
  tallyPlace place() const { return {at, flushed}; }
};

// A waiting row: the player and minute it is about, with its figures, and its take.
struct pendingTally {
  struct figures {
    std::string GUID;     // the player the row is about
    std::string Name;     // bare name, may be empty
    int64_t Minute = 0;   // Unix minute
    int64_t Damage = 0;   // capped at 60000
    int64_t Healing = 0;  // capped at 60000
    bool Friendly = false;
  };
  figures row;
  std::shared_ptr<const tallyTake> take;
  std::string key() const { return state::TallyRowKey(take->me, take->zone, row.Minute, row.GUID); }
};

// The cursor of a logging character in a mark.
inline state::TallySpot cursorOf(const state::TallyMark& m, std::string_view me) {
  return state::TallyCursor(m, me);
}
// Whether the row at the place with the row key (empty: every row there) is at or before the
// cursor. The order is the state's, by which two copies' marks are merged.
inline bool cursorCovers(const state::TallySpot& c, tallyPlace at, std::string_view row) {
  return state::TallyCursorCovers(c, at.first, at.second, row);
}
// Moves the character's cursor to the key, unless it is further already; whether it moved.
bool advanceCursor(state::TallyMark& m, const std::string& me, tallyPlace at,
                   const std::string& row);
// The mark's flush points, ascending.
std::vector<int64_t> flushPoints(const state::TallyMark& m);
// Adds a flush point; whether it was new.
bool addFlushPoint(state::TallyMark& m, int64_t at);
// Whether every place of the mark lies within a log of this size.
bool markFits(const state::TallyMark& m, int64_t size);
// Whether the mark shows the log of this size finished for the account whose characters `mine`
// tells.
bool markFinished(const state::TallyMark& m, int64_t size,
                  const std::function<bool(std::string_view me)>& mine);
// The mark of a log found shorter than its mark: what it holds counts as sent (a flush point at
// its size, every cursor there), and its deaths are read again (their IDs keep them from going
// twice).
state::TallyMark shorterMark(std::string head, int64_t size, int64_t nowUnix);

// Makes a log's rows from its parser: told after each line the parser was fed (with the line's
// end), it hands over the rows of the minutes the line closed, at the place {end, false}; at a
// flush point, every open row at {offset, true}.
class tallyMaker {
 public:
  using taker = combatlog::Parser::TallyTaker;
  // After a line fed to p, ending at end.
  void afterLine(combatlog::Parser& p, int64_t end, const std::function<taker(tallyPlace)>& to);
  // The open minutes closed at the flush point.
  void flush(combatlog::Parser& p, int64_t at, const std::function<taker(tallyPlace)>& to);

 private:
  int64_t minute_ = INT64_MIN;  // the latest minute of a dated line so far
};

// The logs to read at a start, from the folder's listing of the player's own regular files: each
// log's path, modification time, its identity's checksum (empty: too short) and size.
struct listedLog {
  std::string path;
  int64_t mtimeNs = 0;
  std::string head;
  int64_t size = 0;
};
struct logChoice {
  std::string newest;              // "" when the folder has none
  std::vector<std::string> older;  // to read before the newest, oldest first
};
// The newest of the logs: the latest written that is not dated past `latestNs`, or the latest of
// all when every log is; ties go to the first name. Null when there are none.
const listedLog* newestOf(const std::vector<listedLog>& logs, int64_t latestNs);
// The newest, as newestOf. The older: every other log written after `sinceNs`
// (none when sinceNs is unset: a first run reads only the newest) or with a mark of its head,
// unless every mark of its head shows it finished. `finished` answers for a log's marks.
logChoice chooseLogs(std::vector<listedLog> logs, int64_t latestNs, std::optional<int64_t> sinceNs,
                     const std::function<std::optional<bool>(const listedLog&)>& finished);

}  // namespace ostrel::desktop::detail
