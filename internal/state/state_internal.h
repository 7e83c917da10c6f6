// Inside the state package: reading, merging and writing the file's text, and the time text.
// Only the package's own files and its tests use these; everyone else goes through Load and Save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/state/state.h"

namespace ostrel::state::detail {

// The zero time's text.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The largest state file read. A file grows by a mark (some 30 bytes) for every item ever sent,
// so this cap is far above what an account gathers (about 8 million marks), and in line with the
// memory the saved-file reader may take for a file at its own 256 MiB cap.
inline constexpr uint64_t kMaxFileBytes = uint64_t{256} << 20;

// How deep a guild-roster report may nest, the report's own object counted as one level. A
// report built from the game's log lines nests three levels (report, ranks, one rank); every
// level more costs the indented file a line's worth of blanks on each of its lines, so a
// report nested thousands deep would be written back as hundreds of megabytes. Deeper reports
// are refused when a file is read and when one is written.
inline constexpr int kMaxReportDepth = 16;

// The file's JSON keys, one table per object, spelled once for the writer (encode) and both
// readers (decodeStateGeneral, decodeStateFast); each table in the order encode writes the keys.
// Every key is plain ASCII letters, so it stands in the file as it is, between quotes.
struct StateKeys {
  std::string_view installId = "installId";
  std::string_view keyRegistered = "keyRegistered";
  std::string_view trustedCheckpoint = "trustedCheckpoint";
  std::string_view lastUpload = "lastUpload";
  std::string_view sent = "sent";
  std::string_view addonSeedAt = "addonSeedAt";
  std::string_view guildRosters = "guildRosters";
  std::string_view combatTally = "combatTally";
  std::string_view tallyWatermark = "tallyWatermark";
};
// The keys of one entry of "guildRosters" (a SentRoster).
struct RosterKeys {
  std::string_view report = "report";
  std::string_view sentAt = "sentAt";
};
// The keys of one entry of "combatTally" (a TallyMark).
struct TallyKeys {
  std::string_view head = "head";
  std::string_view offset = "offset";
  std::string_view flushed = "flushed";
  std::string_view row = "row";
  std::string_view at = "at";
  std::string_view read = "read";
  std::string_view cut = "cut";
  std::string_view written = "written";
  std::string_view flushes = "flushes";  // an array of offsets
  // Each entry of "apart" (a TallySpot) holds "offset", "flushed" and "row" as above.
  std::string_view apart = "apart";
};
inline constexpr StateKeys kStateKeys;
inline constexpr RosterKeys kRosterKeys;
inline constexpr TallyKeys kTallyKeys;

// The entries of a file's "sent" map as read, kept in one buffer: a save reads the whole map
// only to fold it into memory, so it need not become a map of its own first.
class SentEntries {
 public:
  struct Entry {
    size_t at, keySize, markSize;
  };
  void Add(std::string_view key, std::string_view mark);
  void Clear();
  const std::vector<Entry>& Entries() const { return entries_; }
  std::string_view key(const Entry& e) const {
    return std::string_view(bytes_).substr(e.at, e.keySize);
  }
  std::string_view mark(const Entry& e) const {
    return std::string_view(bytes_).substr(e.at + e.keySize, e.markSize);
  }
  // Whether the keys came in strictly increasing byte order (as this program writes them).
  bool Sorted() const { return sorted_; }

 private:
  std::string bytes_;
  std::vector<Entry> entries_;
  bool sorted_ = true;
};

// Decodes a state file's text into out (whose Sent starts empty); on failure, an error whose text
// is the decoder's. Unknown keys are skipped; null leaves a field at its zero value. An entry of
// "combatTally" that doesn't read as a mark is dropped alone (dropTallyMark), never failing the
// text. With sent
// given, the "sent" map goes there instead of into out.Sent. Text laid out exactly as encode
// writes it is read by decodeStateFast, any other text by decodeStateGeneral; both give the same
// results.
base::Result<void> decodeState(std::string_view text, State& out, SentEntries* sent = nullptr);

// The readers' outcome for one entry of "combatTally", the same in both: a mark read whole takes
// the log's place in s.CombatTally; an entry that can't stand as a mark (see DroppedMark) takes
// the log out of it and is noted in s.DroppedTally with why. As for every key of the file, the
// last entry of a log decides.
void keepTallyMark(State& s, std::string log, TallyMark mark);
void dropTallyMark(State& s, std::string log, std::string why);
// Why a mark whose field (an offset or a read, the mark's or a spot's) holds v can't stand.
std::string negativeText(std::string_view field, int64_t v);

// decodeState for any text: the JSON reader's parse events, straight into out.
base::Result<void> decodeStateGeneral(std::string_view text, State& out,
                                      SentEntries* sent = nullptr);

// The quick reading of a text laid out byte for byte as encode writes it (escapes and UTF-8 in
// strings included). True when it read the whole text: out and sent then hold what
// decodeStateGeneral gives for it. False at the first byte of any other layout, leaving out and
// sent untouched.
bool decodeStateFast(std::string_view text, State& out, SentEntries* sent = nullptr);

// Parses one JSON value nested at most kMaxReportDepth levels and writes it again through w
// (the writer's own escaping, number text and indentation); the parser's error text on failure.
std::optional<std::string> copyJson(std::string_view json, base::JsonWriter& w);

// The time as its JSON text: RFC 3339 with nanoseconds in UTC, or the zero time's text.
std::string formatTime(const std::optional<base::WallTime>& t);

// Reads an RFC 3339 time. The zero time, and any time outside the range the clock holds
// (years before 1678 or after 2261), read as absent. Nothing when the text is not a time.
std::optional<std::optional<base::WallTime>> parseTime(std::string_view text);

// Folds a state read from disk into mem, field by field; never removes anything.
void merge(State& mem, const State& disk);

// Reads and decodes the file without taking the lock: the read error unchanged (a missing file
// matches base::ErrNotExist), or the corrupt-state error.
base::Result<State> read(const std::string& path);

// The file's exact text: two-space indentation, map keys in byte order, no final line feed.
// Fails only when a roster report is not JSON or nests deeper than kMaxReportDepth.
base::Result<std::string> encode(const State& s);

// encode in two steps, for a save that writes the text as it is made. encodeTail gives the text
// of the fields after "sent" (the only ones that can fail); encodeTo hands the whole text, tail
// included, to put in pieces of a few hundred kilobytes, and returns put's first failure.
base::Result<std::string> encodeTail(const State& s);
base::Result<void> encodeTo(const State& s, std::string_view tail, const base::WritePiece& put);

// The size of a checkpoint text: its second line read as a signed decimal integer, or -1 when
// the text has fewer than two line feeds or the second line is not such a number.
int64_t checkpointSize(std::string_view checkpoint);

}  // namespace ostrel::state::detail
