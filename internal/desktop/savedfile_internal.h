// One reading of an account's saved file (OstrelHollowmere.lua): its data, the reader and the
// section readers (saved.cpp, sections.cpp, duels.cpp), the text tests they share, and which
// records count as the account's own (authored.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/folder.h"
#include "internal/desktop/cards_internal.h"
#include "internal/protocol/api.h"
#include "internal/protocol/catchup.h"
#include "internal/record/record.h"

namespace ostrel::luasv {
class Value;
class Table;
}  // namespace ostrel::luasv

namespace ostrel::desktop::detail {

// The largest saved file read (the addon's data of a long-played account stays far below).
inline constexpr uint64_t kMaxSavedFileBytes = 256ull << 20;

// Size and modification time of a file; all zero makes the next pass read the file again.
struct fileStamp {
  int64_t size = 0;
  int64_t modTimeNs = 0;
  bool zero() const { return size == 0 && modTimeNs == 0; }
  friend bool operator==(const fileStamp&, const fileStamp&) = default;
};

struct guildSeen {
  std::string Guild;  // may be empty: in no guild
  int64_t T = 0;      // Unix seconds
  friend bool operator==(const guildSeen&, const guildSeen&) = default;
};

// The addon's newest sequence number and record hash of one origin's chain.
struct chainHead {
  int64_t seq = 0;
  std::string hash;
  friend bool operator==(const chainHead&, const chainHead&) = default;
};

using guildKosMap = std::map<std::string, std::vector<protocol::GuildKosBook>>;

// One reading of an account's OstrelHollowmere.lua. Maps start empty; a missing section leaves
// its field empty or absent.
// The catch-up's readings of one saved file (each kind by its reading's key): the channel, realm,
// season and sync channel are absent when the file has none; the channel state, the addon
// versions, ranks, honour, PvP, point presences, guild ranks and officers, request answers and
// the guild KoS books as the file holds them.
struct catchupReadings {
  std::optional<protocol::ChannelCount> channel;
  std::optional<protocol::RealmInfo> realm;
  std::optional<protocol::PvpSeason> season;
  std::optional<protocol::SyncChannel> syncChannel;
  std::optional<protocol::ChannelState> channelState;
  std::map<std::string, protocol::AddonVersion> versions;
  std::map<std::string, protocol::BlizzRank> blizzRanks;
  std::map<std::string, protocol::HKReading> hks;
  std::map<std::string, protocol::MyPvp> myPvp;
  std::map<std::string, protocol::PointPresence> presence;
  std::map<std::string, protocol::GuildRank> ranks;
  std::map<std::string, protocol::GuildOfficers> officers;
  std::map<std::string, protocol::RequestAnswer> answers;
  std::optional<guildKosMap> guildKos;

  // Takes a newer read's readings: the channel, realm, season and sync channel stay as they were
  // where the newer file has none; the rest is the newer file's.
  void take(catchupReadings&& newer) {
    if (newer.channel) channel = std::move(newer.channel);
    if (newer.realm) realm = std::move(newer.realm);
    if (newer.season) season = std::move(newer.season);
    if (newer.syncChannel) syncChannel = std::move(newer.syncChannel);
    channelState = std::move(newer.channelState);
    versions = std::move(newer.versions);
    blizzRanks = std::move(newer.blizzRanks);
    hks = std::move(newer.hks);
    myPvp = std::move(newer.myPvp);
    presence = std::move(newer.presence);
    ranks = std::move(newer.ranks);
    officers = std::move(newer.officers);
    answers = std::move(newer.answers);
    guildKos = std::move(newer.guildKos);
  }
};

struct savedData {
  std::vector<record::RecordPtr> records;
  std::string mark;
  std::map<std::string, std::string> names;    // Player GUID -> full name
  std::map<std::string, std::string> classes;  // Player GUID -> class
  std::map<std::string, std::string> sexes;    // Player GUID -> "male" or "female"
  std::map<std::string, guildSeen> guilds;     // Player GUID -> guild
  std::map<std::string, int64_t> chains;       // origin -> newest sequence number
  std::map<std::string, chainHead> heads;      // origin -> newest sequence number and hash
  std::string faction;                         // "Horde", "Alliance" or empty
  std::vector<posterShot> posters;             // posterShots
  std::vector<cardPick> cards;                 // cardPicks
  std::vector<protocol::Duel> duels;
  // Absent only when the file holds no OstrelDB table.
  std::optional<std::map<std::string, std::string>> duelGUIDs;  // duel ID -> own Player GUID
  catchupReadings readings;                                     // what the catch-up sends of it
  std::vector<protocol::AddonKey> addonKeys;                    // signing.pub
  std::vector<protocol::Report> reports;
  int64_t resetAt = 0;
};

// Reads and parses the saved file; fails only when it can't be read, is not valid Lua of the
// saved-variables subset, or holds an OstrelDB that is not a table. Never logs.
base::Result<savedData> readSaved(const std::string& path);
// The same for the file open at fd (read from its start; path names it in the messages).
base::Result<savedData> readSaved(int fd, const std::string& path);

// An account's saved file, opened below the game folder (WTF/Account/<account>/SavedVariables/
// OstrelHollowmere.lua, each name as Wine finds it) under the link rule, never by its path: a
// SavedVariables folder swapped for another user's link meanwhile is never read through.
struct openedSaved {
  base::UniqueFd fd;                   // the file; not open when refused
  std::string path;                    // its path, for the messages
  fileStamp stamp;                     // of the file, or of the entry refused
  std::optional<base::Error> refused;  // an entry that is there but can't be read so
};
// ErrNotExist when the file (or a folder on its way) is not there.
base::Result<openedSaved> openSaved(const base::FolderArg& game, const std::string& account);
// The same over bytes already read.
base::Result<savedData> parseSaved(std::string_view bytes);

// The section readers over the OstrelDB table.
void readSimpleSections(const luasv::Table& db, savedData& out);  // saved.cpp
void readPlayers(const luasv::Table& db, savedData& out);
std::optional<protocol::PvpSeason> readPvpSeason(const luasv::Table& db);
void readBlizzRanks(const luasv::Table& db, savedData& out);
void readHonor(const luasv::Table& db, savedData& out);
void readPresence(const luasv::Table& db, savedData& out);
void readGuildRanks(const luasv::Table& db, savedData& out);
void readRequestAnswers(const luasv::Table& db, savedData& out);
std::optional<guildKosMap> readGuildKos(const luasv::Table& db);

// A presence with its layer cleaned, and whether it passes the checks.
std::pair<protocol::PointPresence, bool> checkPresence(std::string_view g, std::string_view n,
                                                       std::string_view f, std::string_view p,
                                                       int64_t s, int64_t c, std::string_view l);

// Text tests shared by the readers.
bool isPlayerGUID(std::string_view s, size_t maxLen = SIZE_MAX);
// 1 to maxLen bytes, no "|" and no line feed.
bool isPlainName(std::string_view s, size_t maxLen);
// Runs of ASCII letters and digits joined by single dashes.
bool isLayer(std::string_view s);
// 1 to 48 of a-z, 0-9 and "-".
bool isPointID(std::string_view s);

// Duels (duels.cpp).
std::vector<protocol::Duel> readDuels(const luasv::Value& db);
std::map<std::string, std::string> readDuelGUIDs(const luasv::Value& db);
std::optional<protocol::Duel> readDuel(const luasv::Table& entry);
std::string duelOwner(const protocol::Duel& d);

// The in-game addon keys of OstrelDB.signing.pub that pass their checks, in key order (links.cpp).
std::vector<protocol::AddonKey> readAddonKeys(const luasv::Table& db);

// The IDs of the records that count as the account's own (authored.cpp).
std::set<std::string> authored(const std::vector<record::RecordPtr>& records,
                               const std::set<std::string>& ownNames,
                               const std::map<std::string, chainHead>& heads);

}  // namespace ostrel::desktop::detail
