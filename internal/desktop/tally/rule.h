// The combat tally's rule: which rows a combat log makes, how each row is known, when an account
// has sent it, and which logs are still to read. The server adds up every row it is sent, so a row
// sent twice counts twice for good and one never sent is lost. Rows go up exactly once because
// every process that reads a log makes the same rows with the same keys, whatever it read the log
// in and wherever it stopped, and an account's mark keeps, per logging character, the key of the
// last row that went; the watermark says which logs need no mark at all.
//
// Glossary (each term defined once; the tail and the upload use them as here):
// - log: a combat log of the player's, known by its identity (tallySource): its base name and
//   its head, the SHA-256 of its first kTallyHead bytes (their first line's stamp to the
//   millisecond, so no two logs share one). A log renamed or copied keeps its head, and its marks
//   go with it. Marks of earlier versions name a log by the Adler-32 of those bytes (a legacy
//   head); they are given the log's head when the log is first looked at.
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
//   Merging two marks keeps each cursor's further one and every flush point. A mark is made (for
//   a log it has none of) and finished only by the functions below. A mark that doesn't read is
//   spoiled: what it covered counts as sent (its log's rows to the end), never as unsent.
// - finished: a log whose mark, for an account, shows every row and death of its characters gone
//   to a flush point at the log's end.
// - watermark: per account (state::State::TallyWatermark, Unix nanoseconds), the time before
//   which every log of the player's was last written is finished for the account, and needs no
//   mark. It moves only over finished logs, oldest first, never over the newest log (it may still
//   grow), nor past the clock or the time of a log whose mark shows it unfinished; a stored one
//   past the clock is held to the clock. An account's first run sets it to the newest log's
//   time, so that run reads the newest log alone; a state of an earlier version, which kept
//   marks but no watermark, gets the time that version read logs since.
// - done: a log an account needs nothing more of: finished by its mark, or, with no mark, behind
//   its watermark or a copy (the same head) of a log behind it. A start reads the newest log and
//   every other log some account is not done with, oldest first. A mark goes only when the
//   watermark passes its finished log (state::TallyMark::Written: every copy of the state then
//   lets it go) or its log is gone from the folder, so the number of logs never changes what is
//   sent. Reading a log always starts at its beginning, so a mark is all a start needs.
// - waiting row: a row made and not sent yet, held in memory by its log's identity: at most
//   kMaxPendingTally of them, each at most kTallyWait. A log read again from its start forgets
//   its waiting rows first: the read makes them again.
// - plan: an account's waiting rows put into requests (tallyRequest), each of one logging
//   character and one log, with the cursor it moves to once taken; a row the cursor, moved by the
//   requests before it, shows sent is left out, so a row made twice goes once. The sending takes
//   the requests in turn, the account's upload lock held.
// - gap: a logging character of a log with rows dropped from the waiting rows unsent (the bound,
//   or the wait). Its later rows are not kept either, since they can't go before the dropped
//   ones; once nothing of its account waits, the log is read again from its start, and the rows
//   after the cursor are made again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/combatlog/parser.h"
#include "internal/state/state.h"

namespace ostrel::desktop::detail {

// A log's identity: its base name and its head, the SHA-256 (hex) of this many first bytes.
inline constexpr size_t kTallyHead = 64;
struct tallySource {
  std::string file;
  std::string head;
  bool same(const tallySource& o) const { return file == o.file && head == o.head; }
  bool operator<(const tallySource& o) const {
    return std::tie(file, head) < std::tie(o.file, o.head);
  }
};
// The head of a log's first kTallyHead bytes, and the legacy head earlier versions named it by
// (the Adler-32 of the same bytes, 8 hex digits).
std::string tallyHead(std::string_view first);
std::string legacyTallyHead(std::string_view first);
bool isLegacyHead(std::string_view head);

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
// The account's mark of the log in the state (null: none).
const state::TallyMark* markOf(const state::State& st, const tallySource& src);
// The account's mark of the log, made (empty: nothing of it went) where the state has none; its
// log last written at writtenNs (0: not known here).
state::TallyMark& markFor(state::State& st, const tallySource& src, int64_t nowUnix,
                          int64_t writtenNs = 0);
// Finishes the mark at the log's end (size, a flush point there): every cursor of the account's
// characters (`mine`) and the mark's own go there; those of characters of no known account
// (`unknown`) keep where they stood, their rows could not go. Whether it changed.
bool finishMark(state::TallyMark& m, int64_t size, int64_t nowUnix,
                const std::function<bool(std::string_view me)>& mine,
                const std::function<bool(std::string_view me)>& unknown,
                const std::set<std::string, std::less<>>& players);
// A mark of a log that counts as finished and sent, deaths and all: the log was not read, or a
// lost mark can't say how far it went (end: the log's last line end).
state::TallyMark sentMark(std::string head, int64_t end, int64_t nowUnix);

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

// The player's logs as a start finds them in the Logs folder (each a regular file of theirs under
// the link rule): each log's path, modification time, its head (empty: too short to have one) and
// size.
struct listedLog {
  std::string path;
  int64_t mtimeNs = 0;
  std::string head;
  int64_t size = 0;
  std::string name() const { return path.substr(path.rfind('/') + 1); }
};
// The newest of the logs: the latest written that is not dated past `latestNs`, or the latest of
// all when every log is; ties go to the first name. Null when there are none.
const listedLog* newestOf(const std::vector<listedLog>& logs, int64_t latestNs);

// One account as the choice of logs sees it: its watermark held to the clock, its marks, and
// whose characters are its own (with those of no known account, where they may be).
struct accountLogs {
  int64_t watermark = 0;
  const state::TallyMap* marks = nullptr;
  std::function<bool(std::string_view me)> mine;
};
// The watermark to go by: the stored one, held to the clock.
int64_t heldWatermark(int64_t stored, int64_t nowNs);
// Whether the account is done with the log l of the listing.
bool logDone(const accountLogs& a, const listedLog& l, const std::vector<listedLog>& listing);

struct logChoice {
  std::string newest;              // "" when the folder has none
  std::vector<std::string> older;  // to read before the newest, oldest first
};
// The newest, as newestOf; the older: every other log that `done` (every account is done with
// it) doesn't pass, oldest first (among equal times in name order).
logChoice chooseLogs(std::vector<listedLog> logs, int64_t latestNs,
                     const std::function<bool(const listedLog&)>& done);

// The account's watermark moved over the finished logs of the listing, oldest first: never over
// the newest log nor past nowNs, and only over a time whose every log the account's marks show
// finished. With the marks it lets go: those behind the watermark and those whose log is gone
// (no log of the listing has its head), each with the time of its log's last write to give it
// (1 for a log gone), by which every copy of the state lets it go (state::TallyMark::Written).
struct watermarkMove {
  int64_t watermark = 0;
  std::vector<std::pair<std::string, int64_t>> letGo;  // the marks' log names, and their times
};
watermarkMove moveWatermark(const std::vector<listedLog>& listing, const std::string& newest,
                            const accountLogs& a, int64_t nowNs);

// The watermark of a state of an earlier version, which read every log written since `since`
// that no mark showed finished: since, lowered to the oldest log its marks show unfinished; the
// logs between that no mark names were not read by that version, and get a sentMark (`unread`).
struct earlierWatermark {
  int64_t watermark = 0;
  std::vector<const listedLog*> unread;
};
earlierWatermark watermarkOfEarlier(const std::vector<listedLog>& listing, int64_t since,
                                    const accountLogs& a);

// One request of a tally upload: rows of one logging character from one log, in key order, and
// the cursor the character's moves to once the request is taken.
struct tallyRequest {
  std::shared_ptr<const tallySource> src;  // null: rows of no log (tests)
  std::string me;
  std::vector<pendingTally> rows;
  tallyPlace at;
  std::string row;
};
// An account's waiting rows put into requests of at most `most` rows: log by log (by identity),
// character by character, in key order. A row the character's cursor shows sent is left out,
// the cursor (`cursor`, none for a log the account has no mark of) moved by each request before
// it, so no row goes twice however often it was made.
std::vector<tallyRequest> planTally(
    std::vector<pendingTally> rows, size_t most,
    const std::function<std::optional<state::TallySpot>(const tallySource&, std::string_view me)>&
        cursor);

}  // namespace ostrel::desktop::detail
