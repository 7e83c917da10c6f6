// JSON state files (app.json for the install, state.json per WoW account), shared by every
// process that works on the data folder. A file is read under its sibling ".lock" file, and every
// Save re-reads it under that lock and merges it into memory before writing, so two processes
// that each hold a copy in memory never lose each other's marks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace ostrel::state {

// Matched by the error of a state file that can't be decoded ("state file is corrupt").
extern const base::Error ErrStateCorrupt;

// The last guild roster sent for one reporter.
struct SentRoster {
  // The roster report as last sent: the JSON object text of the wire record (compact). Empty for
  // a report that is absent (written as null).
  std::string Report;
  // Unix seconds when it was sent.
  int64_t SentAt = 0;

  bool operator==(const SentRoster&) const = default;
};

// A cursor among a combat log's tally rows: every row finished at or before the place (Offset,
// Flushed) went, and at that place those whose key (TallyRowKey) is at or before Row (empty: all
// of them). The combat tally's rule (internal/desktop/tally/rule.h) says what places are.
struct TallySpot {
  int64_t Offset = 0;
  bool Flushed = false;
  std::string Row = {};

  bool operator==(const TallySpot&) const = default;
};

// How far the per-minute tally rows and the deaths of one combat log went for the account.
struct TallyMark {
  // A checksum of the log's first bytes: the file the offsets belong to (a new log under an old
  // name has other first bytes).
  std::string Head;
  // The cursor of every logging character that Apart does not name.
  int64_t Offset = 0;
  bool Flushed = false;
  // Unix seconds when the mark was set; the oldest marks go first.
  int64_t At = 0;
  // Every death of the account's characters before this byte offset of the log was sent or let
  // go.
  int64_t Read = 0;
  std::string Row = {};
  // The cursors of logging characters of their own, by GUID.
  std::map<std::string, TallySpot, std::less<>> Apart = {};
  // Unix seconds when the mark was made anew for a log found shorter than it; 0 if never. A merge
  // takes the mark of the later one whole: the other's places lie past what the log holds now.
  int64_t Cut = 0;
  // The log's flush points (offsets, ascending) besides the flushed places of its cursors.
  std::vector<int64_t> Flushes = {};
  // The log's modification time (Unix nanoseconds) when the mark was last set; 0 if not known
  // (marks of earlier versions). A mark whose log was last written before the state's watermark
  // is let go, by every copy that merges it.
  int64_t Written = 0;

  bool operator==(const TallyMark&) const = default;
};

// A tally row's key among the rows of one take: the logging player, the zone, the minute (20
// digits) and the player the row is about, joined by 0x1f; a character's rows go up in the order
// of their places, and at one place in this order.
std::string TallyRowKey(std::string_view me, std::string_view zone, int64_t minute,
                        std::string_view guid);
// The cursor of a logging character in a mark: its own (Apart), else the mark's.
TallySpot TallyCursor(const TallyMark& m, std::string_view me);
// Whether the row finished at the place (offset, flushed) with the row key is at or before the
// cursor; an empty row stands for every row at the place. The one order of cursors: the merge of
// two copies' marks keeps the further by it, and the combat tally's rule judges rows by it.
bool TallyCursorCovers(const TallySpot& c, int64_t offset, bool flushed, std::string_view row);

using SentMap = std::map<std::string, std::string, std::less<>>;
using RosterMap = std::map<std::string, SentRoster, std::less<>>;
// By the combat log's base name.
using TallyMap = std::map<std::string, TallyMark, std::less<>>;

// An entry of "combatTally" that a read of the state file could not take as a mark (a field of
// the wrong type, a number out of range, a negative offset or read): the log's base name, and
// what was wrong with it (the first fault found).
struct DroppedMark {
  std::string Log;
  std::string Why;

  bool operator==(const DroppedMark&) const = default;
};

// The marks the reads of a state's file dropped, in the order they were met, each log once.
// Bookkeeping beside the state, not part of it: never written, and never making two states
// differ.
struct DroppedMarks {
  std::vector<DroppedMark> marks;

  bool empty() const { return marks.empty(); }
  bool operator==(const DroppedMarks&) const { return true; }
};

class State {
 public:
  State() = default;
  // A fresh state bound to the file at path.
  explicit State(std::string path) : path_(std::move(path)) {}

  std::string InstallID;
  bool KeyRegistered = false;
  // The raw text of the last trusted public-log checkpoint note.
  std::string TrustedCheckpoint;
  // Absent stands for the zero time, written as the first instant of year 1 in UTC.
  std::optional<base::WallTime> LastUpload;
  // Item key to mark.
  SentMap Sent;
  // Unix seconds.
  int64_t AddonSeedAt = 0;
  // Reporter GUID to the roster last sent for it.
  RosterMap GuildRosters;
  // Combat log base name to how far its tally rows were sent: a mark for each log of the
  // player's not behind the watermark (internal/desktop/tally/rule.h).
  TallyMap CombatTally;
  // The combat tally's watermark (Unix nanoseconds): every combat log of the player's last
  // written before it is finished for the account, and its mark let go (TallyMark::Written).
  // Absent until the account's first run.
  std::optional<int64_t> TallyWatermark;

  // The file's tally marks that could not be read. Such a mark is dropped alone: the rest of the
  // file, every other mark and the item marks included, is read as usual. Load notes every one;
  // the merge of Save and Refresh notes those of logs that memory holds no mark of after the
  // merge (memory's own mark of the log is kept and written). Added to by each read, never
  // cleared but by the caller, who deals with them (the log's rows must not go again).
  DroppedMarks DroppedTally;

  const std::string& Path() const { return path_; }

  // Whether Sent holds the item key.
  bool Done(std::string_view key) const { return Sent.find(key) != Sent.end(); }
  // Sets the key's mark; nothing is written until Save.
  void MarkDone(std::string_view key, std::string_view mark);
  // Sets the log's tally mark; nothing is written until Save.
  void MarkTally(std::string_view log, TallyMark mark);

  // Under the file's lock: re-reads the file, merges it into memory (a missing or corrupt file is
  // not merged but replaced), and writes the result (fsynced, then one rename). Any other failure
  // to read the file is returned and nothing is written, so another process's marks are never
  // overwritten by a file this process could not read.
  base::Result<void> Save();

  // Under the file's lock: re-reads the file and merges it into memory as Save does, without
  // writing, so that memory holds every mark another process saved since this copy last read or
  // wrote the file. For a step that acts on other processes' marks before its next Save. A file
  // still as this copy's last Save left it is not read again.
  base::Result<void> Refresh();

  bool operator==(const State&) const = default;

 private:
  // What this value's last Save left on disk: the file's identity, size and times, a hash of each
  // key written and the other fields as written. While the file is still that one and memory
  // still holds each of those keys, memory holds everything in the file, so the next Save need
  // not read it again. Bookkeeping of this copy, not part of the state: it never makes two
  // states differ.
  struct Written {
    bool known = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
    // The file written, held open: while it is, no other file can be given its number.
    std::shared_ptr<const int> file;
    // A hash of each key of "sent" as written, in the file's order; spare is the buffer the next
    // Save fills (the two take turns, so neither is allocated afresh for every Save).
    std::vector<uint64_t> keys, spare;
    // Where each entry of Sent and its key's bytes lay in memory at the last write, in order:
    // hints for the next write's walk of the map (see writeFile), never read through.
    struct Place {
      const void* entry;
      const void* key;
    };
    std::vector<Place> places;
    std::shared_ptr<const State> others;  // this state as written, with Sent left empty
    bool operator==(const Written&) const { return true; }
  };
  // Whether the file and the fields beside Sent are what the last Save left.
  bool unchangedSinceWrite();
  // Reads the file and merges it into memory (see Save).
  base::Result<void> mergeFile();
  // Writes memory to the file; with checkKeys, fails with a mark of its own when a key written
  // by the last Save is no longer in memory (the file must then be read after all).
  base::Result<void> writeFile(bool checkKeys, int64_t& bytes);
  // Notes what the Save that just wrote bytes bytes to the file left.
  void noteWritten(int64_t bytes);

  std::string path_;
  Written written_;
};

// What Load gives: the state (absent only on a failure other than a corrupt file) and an error
// (absent on success; matching ErrStateCorrupt when the file was corrupt and a fresh state is
// given instead).
struct Loaded {
  std::optional<State> state;
  std::optional<base::Error> err;
};

// Reads the state file at path under path + ".lock". A missing file gives a fresh state bound
// to path and no error; a file whose only faults are tally marks that don't read gives the rest
// of it and no error, those marks named in DroppedTally.
Loaded Load(const std::string& path);

}  // namespace ostrel::state
