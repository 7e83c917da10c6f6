// The live log: what the program reads from the addon's tagged lines in the game's
// Logs/General.log while the game runs (live records, point presences, guild-war actions,
// rosters and sightings), kept in memory for the run. desktop_internal.h holds it as App's
// `live`; only the sync task touches it, so it has no lock.
//
// Line frame: a line is tagged when it holds "[Lua] OSTREL", a kind letter (R, P, A, G, C), the
// version digit "1" and a blank, anywhere in the line (the game writes its own prefix before the
// text the addon prints); the first occurrence of that tag counts and the body is what follows
// it with trailing carriage returns removed.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/protocol/catchup.h"
#include "internal/record/record.h"

namespace ostrel::desktop::detail {

// What one read of General.log leaves: nothing more to read now (caught up, or the file can't be
// read), or more of the file past the read's limit.
enum class liveRead { caughtUp, more };

// The five tags, 15 bytes each.
inline constexpr std::string_view kTagPrefix = "[Lua] OSTREL";
inline constexpr std::string_view kTagR = "[Lua] OSTRELR1 ";
inline constexpr std::string_view kTagP = "[Lua] OSTRELP1 ";
inline constexpr std::string_view kTagA = "[Lua] OSTRELA1 ";
inline constexpr std::string_view kTagG = "[Lua] OSTRELG1 ";
inline constexpr std::string_view kTagC = "[Lua] OSTRELC1 ";

// Reading General.log: at most this much a pass, and only complete lines. A line longer than
// this is skipped (one warning) and reading goes on after its line feed.
inline constexpr size_t kLiveReadMax = 8u << 20;
inline constexpr size_t kLiveHead = 64;
// Live records waiting per account mark; presences are pruned this many slots below the newest.
inline constexpr size_t kLiveRecordsPerMark = 500;
inline constexpr int64_t kPresenceSlotsKept = 24;

// Guild-war lines: body size, parts of one line, and what the store holds at most.
inline constexpr size_t kWarBodyMax = 16384;
inline constexpr int64_t kMaxParts = 150;
inline constexpr size_t kMaxPartial = 50;
// The bytes all waiting parts may hold together. The count limit alone allows 50 lines of 150
// parts of 16 KiB (about 120 MiB); the addon's longest real line (a roster of 1,000 members)
// is under 64 KiB, so 8 MiB is never reached by real lines.
inline constexpr size_t kMaxPartialBytes = 8u << 20;
inline constexpr size_t kMaxActionsPerMark = 100;
inline constexpr size_t kMaxReportersPerMark = 50;
inline constexpr size_t kMaxSightsPerMark = 500;
inline constexpr size_t kMaxSeen = 80;

// Catch-up pieces: ages and caps.
inline constexpr int64_t kSightAge = 180;  // seconds
inline constexpr size_t kMaxRostersSent = 50;
inline constexpr size_t kMaxCensusSent = 100;
inline constexpr size_t kMaxWitnessSent = 200;
inline constexpr size_t kMaxAnswers = 50;
inline constexpr int64_t kAnswerAge = 86400;  // seconds
inline constexpr std::string_view kWarActionPrefix = "war-action:";

// Text tests of the guild-war lines.
// "^Player-[0-9]{1,6}-[0-9A-F]{1,16}$"
bool isWarGUID(std::string_view s);
// "^[A-Za-z0-9:_-]{1,64}$"
bool isActionID(std::string_view s);
// "^[a-z0-9-]{1,16}$"
bool isRaceWord(std::string_view s);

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

// Kind R and kind P (livelog.cpp).
struct liveRecord {
  std::string mark;
  record::Record rec;
};
std::optional<liveRecord> parseLiveRecord(std::string_view line);
std::optional<liveRecord> parseLiveRecordBody(std::string_view body);
struct livePresence {
  std::string mark;
  std::string key;  // point ":" slot ":" GUID
  protocol::PointPresence p;
};
std::optional<livePresence> parseLive(std::string_view line);
std::optional<livePresence> parseLiveBody(std::string_view body);

// A guild-war action waiting to be sent.
struct warAction {
  std::string ID;
  std::string Action;
  int64_t T = 0;
  std::string GUID;
  apiclient::WarBody Req;
};

// Send attempts of one action (App clock).
struct actionTry {
  base::WallTime first{};
  base::WallTime last{};
};

// The identity of a line printed in parts.
struct partKey {
  std::string tag;
  std::string mark;
  std::string word;   // the action word; empty for rosters
  std::string group;  // actions: raw id; rosters: raw reporter, blank, raw at
  auto operator<=>(const partKey&) const = default;
};

// Key to raw value (not yet percent-decoded).
using query = std::map<std::string, std::string, std::less<>>;

struct partialLine {
  std::vector<std::optional<query>> parts;  // one place per part
  size_t got = 0;
  int64_t seq = 0;
  size_t bytes = 0;  // keys and values of the filled places
};

// A sighting line as read: a census or a witness list under a mark.
struct warSight {
  std::string mark;
  std::optional<protocol::WarCensus> census;
  std::optional<protocol::WarWitness> witness;
};

// The sightings of one kind under one mark: by key (hashed; iteration is in no particular
// order), with an index by age beside it so that the oldest is found, and the ones below a
// cutoff removed, without a scan. The index orders by (at, key), so among sightings of equal age
// the smallest key counts as the oldest. T has an int64_t `At`.
template <class T>
class sightStore {
  struct hashKey {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using byKey = std::unordered_map<std::string, T, hashKey, std::equal_to<>>;

 public:
  using const_iterator = typename byKey::const_iterator;
  const_iterator begin() const { return byKey_.begin(); }
  const_iterator end() const { return byKey_.end(); }
  size_t size() const { return byKey_.size(); }
  bool empty() const { return byKey_.empty(); }
  bool contains(std::string_view key) const { return byKey_.find(key) != byKey_.end(); }
  const T* find(std::string_view key) const {
    auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : &it->second;
  }
  // The newest at held; nothing when empty.
  std::optional<int64_t> newestAt() const {
    if (byAge_.empty()) return std::nullopt;
    return byAge_.rbegin()->first;
  }

  // Stores s under key, replacing a held one; a new key in a store that holds `most` first
  // removes the oldest.
  void put(const std::string& key, T s, size_t most) {
    auto it = byKey_.find(key);
    if (it != byKey_.end()) {
      byAge_.erase({it->second.At, it->first});
      it->second = std::move(s);
    } else {
      if (byKey_.size() >= most && !byAge_.empty()) erase(byAge_.begin()->second);
      it = byKey_.emplace(key, std::move(s)).first;
    }
    // The keys of a node-based map never move, so the index may point at them.
    byAge_.emplace(it->second.At, std::string_view(it->first));
  }
  bool erase(std::string_view key) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return false;
    byAge_.erase({it->second.At, it->first});
    byKey_.erase(it);
    return true;
  }
  // Removes every sighting whose at is below cutoff.
  void eraseBefore(int64_t cutoff) {
    while (!byAge_.empty() && byAge_.begin()->first < cutoff) erase(byAge_.begin()->second);
  }
  // Up to `most` sightings, newest first; equal ages in key order.
  std::vector<T> newest(size_t most) const {
    std::vector<T> out;
    auto end = byAge_.end();
    while (end != byAge_.begin() && out.size() < most) {
      int64_t at = std::prev(end)->first;
      auto from = byAge_.lower_bound({at, std::string_view()});
      for (auto it = from; it != end && out.size() < most; ++it)
        out.push_back(byKey_.find(it->second)->second);
      end = from;
    }
    return out;
  }

 private:
  byKey byKey_;
  std::set<std::pair<int64_t, std::string_view>> byAge_;
};

// The guild-war store (warlog.cpp).
class warLog {
 public:
  // Files one line of General.log; true when the line is a guild-war line (consumed, whether or
  // not it parsed), false when it is left for the record and presence readers.
  bool read(std::string_view line);
  // The same with the line's tags already found.
  bool read(std::string_view line, const lineTags& tags);

  // Where the one warning about dropped parts goes; may stay null.
  const base::Logger* log = nullptr;

  std::map<std::string, std::vector<warAction>> actions;  // by mark
  std::map<partKey, partialLine> partial;
  int64_t seq = 0;
  size_t partialBytes = 0;
  bool partialWarned = false;
  // mark -> reporter GUID -> newest roster
  std::map<std::string, std::map<std::string, protocol::GuildRosterReport>> rosters;
  // mark -> census key -> sighting; mark -> witness key -> sighting
  std::map<std::string, sightStore<protocol::WarCensus>> census;
  std::map<std::string, sightStore<protocol::WarWitness>> witness;
  std::map<std::string, actionTry> tried;  // by action ID

 private:
  // A complete query of kind A or G after joining; nothing while parts are missing or when the
  // parts disagree.
  std::optional<query> addPart(partKey key, query q, int64_t n, int64_t m);
  void dropPartial(std::map<partKey, partialLine>::iterator it);
  void addAction(const std::string& mark, warAction a);
  void addRoster(const std::string& mark, protocol::GuildRosterReport r);
  void fileSight(warSight s);
};

// The guild-war line parsers, each over a complete line's parts (warlog.cpp).
std::optional<warAction> buildWarAction(std::string_view word, const query& q);
std::optional<protocol::GuildRosterReport> buildRosterReport(const query& q);
std::optional<warSight> parseWarSight(std::string_view line);
std::optional<warSight> parseWarSightBody(std::string_view body);
std::string censusKey(const protocol::WarCensus& c);
std::string witnessKey(const protocol::WarWitness& w);
// A query's items; nothing on an item without "=", an empty key or a key given twice.
std::optional<query> parseQuery(std::string_view s);

// Equal in every field but seenAt, the member lists compared ordered by GUID (warsend.cpp).
bool sameRoster(const protocol::GuildRosterReport& a, const protocol::GuildRosterReport& b);

// The whole live log: position in General.log (offset, skipping: a line longer than
// kLiveReadMax is being passed over) and what was read from it.
struct liveLog : filePlace {
  std::string head;  // the first bytes (at most 64) when the offset was last reset
  // mark -> presence key -> presence
  std::map<std::string, std::map<std::string, protocol::PointPresence>> byMark;
  // mark -> live records waiting for upload
  std::map<std::string, std::vector<record::RecordPtr>> records;
  warLog wars;
  // The most one read takes (tests make it small), and the reader with its buffer of that size,
  // kept between passes.
  size_t readMax = kLiveReadMax;
  lineReader reader;
  bool notRegularWarned = false;  // the one warning that the file is not a regular file
};

// Files the complete lines of one chunk (no final line feed needed) into the live log: each
// line offered to the guild-war store first, then tried as R, then as P; presences pruned at
// the end when any was read.
void fileLiveLines(liveLog& live, std::string_view chunk);

}  // namespace ostrel::desktop::detail
