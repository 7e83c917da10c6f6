// The addon's guild-war lines in General.log (kinds A, G and C): their parsers and the store
// that joins lines printed in parts and keeps what passed until the sends and the catch-up take
// it (warlog.cpp). The live log (livelog_internal.h) holds the store; only the sync task touches
// it, so it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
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
#include "internal/desktop/logs/tagged_lines.h"
#include "internal/protocol/catchup.h"

namespace ostrel::desktop::detail {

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

// Text tests of the guild-war lines.
// "^Player-[0-9]{1,6}-[0-9A-F]{1,16}$"
bool isWarGUID(std::string_view s);
// "^[A-Za-z0-9:_-]{1,64}$"
bool isActionID(std::string_view s);
// "^[a-z0-9-]{1,16}$"
bool isRaceWord(std::string_view s);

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
// The mark and the text after it, for kinds A, G and C (warlog_parse.cpp).
std::optional<std::pair<std::string_view, std::string_view>> lineAfter(std::string_view body);

}  // namespace ostrel::desktop::detail
