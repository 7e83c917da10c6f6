// What the files of package desktop share: the inside of App and Account with their locks, the
// saved-file reader's result and readers, and the helpers of the sync pass.
//
// Lock order, never the reverse:
//   1. App::Impl::engineMu   the sync pass and every call that works on the accounts' fields
//   2. App::Impl::accountsMu the account map and first opening
//   2b. App::Impl::coachMu   the duel coach's queue, done marks and cards, the accounts' duel
//                            reports
//   3. App::Impl::statusMu   the account problems (and the status snapshot with the main loop)
//   4. leaf locks            Account::Impl::viewMu, App::Impl::appMu, App::Impl::restoreMu, an
//                            API client's back-off, the logger
// App::Impl::updateMu (self-update) stands outside this order: it is taken with no lock held,
// and only statusMu and leaf locks are taken under it.
// A leaf lock is held for a few field copies (appMu: across a Save of app.json, which may wait
// for another process's lock, so it is never taken while statusMu is held). No lock but
// engineMu is held across a server call.
// The compiler checks these rules (base/mutex.h): each field names its lock with GUARDED_BY,
// each function that must run under one says REQUIRES, and each mutex names the ones it comes
// after with ACQUIRED_AFTER. The accounts' fields that an App's engineMu or coachMu guard are
// named by detail::theEngine and detail::theCoach, which engineLock and coachLock take with the
// mutex (see there).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/base/mutex.h"
#include "internal/combatlog/parser.h"
#include "internal/desktop/cards_internal.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/livelog_internal.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/desktop/logs/logindex.h"
#include "internal/desktop/status/status.h"
#include "internal/desktop/upload_internal.h"
#include "internal/linkaddon/catchup.h"
#include "internal/protocol/api.h"
#include "internal/protocol/catchup.h"
#include "internal/record/record.h"
#include "internal/release/release.h"
#include "internal/restore/restore.h"
#include "internal/sign/sign.h"
#include "internal/state/state.h"

namespace ostrel::luasv {
class Value;
class Table;
}  // namespace ostrel::luasv

namespace ostrel::desktop {
namespace detail {

// The largest saved file read (the addon's data of a long-played account stays far below).
inline constexpr uint64_t kMaxSavedFileBytes = 256ull << 20;
// Records go up in batches of at most this many; duels in calls of at most this many.
inline constexpr size_t kUploadBatch = apiclient::kMaxUpload;
inline constexpr size_t kDuelBatch = 50;
// An account code is renewed when at most this long remains of it (a code that lives no longer
// than that: once half its life has passed); the server is asked at most once per kCodeRetry.
inline constexpr std::chrono::hours kCodeMargin{45 * 24};
inline constexpr std::chrono::seconds kCodeRetry{60};

// Size and modification time of a file; all zero makes the next pass read the file again.
struct fileStamp {
  int64_t size = 0;
  int64_t modTimeNs = 0;
  bool zero() const { return size == 0 && modTimeNs == 0; }
  friend bool operator==(const fileStamp&, const fileStamp&) = default;
};
// The stamp of the file at path; an error when it can't be examined.
base::Result<fileStamp> statFile(const std::string& path);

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

using GuildKosMap = std::map<std::string, std::vector<protocol::GuildKosBook>>;

// One reading of an account's OstrelHollowmere.lua. Maps start empty; a missing section leaves
// its field empty or absent.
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
  std::optional<protocol::ChannelCount> channel;
  std::optional<protocol::RealmInfo> realm;
  std::optional<protocol::PvpSeason> season;
  std::vector<posterShot> posters;  // posterShots
  std::vector<cardPick> cards;      // cardPicks
  std::vector<protocol::Duel> duels;
  // Absent only when the file holds no OstrelDB table.
  std::optional<std::map<std::string, std::string>> duelGUIDs;  // duel ID -> own Player GUID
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
  std::optional<GuildKosMap> guildKos;
  std::vector<protocol::AddonKey> addonKeys;  // signing.pub
  std::vector<protocol::Report> reports;
  int64_t resetAt = 0;
};

// Reads and parses the saved file; fails only when it can't be read, is not valid Lua of the
// saved-variables subset, or holds an OstrelDB that is not a table. Never logs.
base::Result<savedData> readSaved(const std::string& path);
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
std::optional<GuildKosMap> readGuildKos(const luasv::Table& db);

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

// The IDs of the records that count as the account's own (authored.cpp).
std::set<std::string> authored(const std::vector<record::RecordPtr>& records,
                               const std::set<std::string>& ownNames,
                               const std::map<std::string, chainHead>& heads);

// The account's folder in the data folder (accounts.cpp).
std::string accountDir(const std::string& dataDir, std::string_view name);
// The folder name of one account: the name with every character but ASCII letters, digits, "#",
// "-" and "_" made "_"; when anything was replaced, "~" and 32 hex digits of the name's SHA-256
// follow, so two names never share a folder.
std::string accountFolderName(std::string_view name);
// The name a corrupt state file is moved to: path, ".corrupt-", the local date and time.
std::string corruptName(const std::string& path, base::WallTime t);

// The combat-log tail, its uploads and the tidying of old logs (tail.cpp, tally.cpp, tidy.cpp).
// The tail reads at most this much of the log in one pass.
inline constexpr int64_t kTailChunk = 32ll << 20;
// The stop's upload of the minutes still open waits at most this long.
inline constexpr std::chrono::seconds kStopTallyWait{5};
inline constexpr size_t kMaxPendingDeaths = 5000;
inline constexpr size_t kMaxPendingTally = 20000;
inline constexpr size_t kTallyBatch = 5000;
// A death waits this long (log time) for the log to name its zone.
inline constexpr std::chrono::seconds kZoneWait{120};
// A death or a tally row waits this long (wall clock) for an account that can send it.
inline constexpr std::chrono::hours kOwnerWait{48};
inline constexpr std::chrono::hours kTallyWait{2};
// Deaths from this instant on (2026-09-29 06:00:00 UTC) carry their assists.
inline constexpr int64_t kAssistsFromUnix = 1790661600;

struct pendingDeath {
  combatlog::Death d;
  int k = 0;  // its place among the deaths of one logging player in one millisecond
};

// A combat log tally rows are taken from: its base name and the checksum of its first
// kTallyHead bytes (the Head of its marks in the accounts' states).
inline constexpr size_t kTallyHead = 64;
struct tallySource {
  std::string file;
  std::string head;
};

struct pendingTally {
  combatlog::TallyRow row;
  base::WallTime read{};  // when the tail took it from the parser
  // Where in which log the tail took it (null: from no log, as in tests), and whether it came
  // from a flush of the minutes still open there. Rows compare by (at, flushed).
  std::shared_ptr<const tallySource> from;
  int64_t at = 0;
  bool flushed = false;
};

// A place where an earlier run took tally rows it sent (an account's mark): the tail reads up to
// it exactly, takes the tally there (and flushes it, when that run did), so that the rows it
// sent are the same rows again and are let go.
struct tallyStop {
  int64_t offset = 0;
  bool flush = false;
};

// Which WoW account owns a logging character.
struct identity {
  Account* acc = nullptr;  // accounts live as long as the App
  std::string origin;      // the character's full name as record origins carry it
  std::string faction;     // "Horde" or "Alliance"
  std::string guid;
};

// The followed combat log. Empty until a log is found. Its place (offset, skipping) is where the
// tail stands in it.
struct logTail : filePlace {
  std::string file;
  inodeSeen seen;  // the file read last
  lineReader reader;
  combatlog::Parser parser;
  std::map<std::string, int64_t, std::less<>> lastMs;
  std::map<std::string, int, std::less<>> lastK;
  std::vector<pendingDeath> pending;  // zone known, waiting for upload
  std::vector<pendingDeath> held;     // waiting for the log to name a zone
  std::vector<pendingTally> tally;    // waiting for upload
  int64_t chunk = kTailChunk;         // tests make it small
  std::string notRegularWarned;       // the path last warned about as not a regular file
  // The log's identity for the tally marks (null until its first kTallyHead bytes were read),
  // and the marks' places still ahead of offset, ascending.
  std::shared_ptr<const tallySource> source;
  std::vector<tallyStop> stops;
  // The last read stopped at its limit with more of the log (or a newer log) still to read.
  bool behind = false;
};

// The entries of folder matching the file-name pattern (name order); none on a listing error.
std::vector<std::string> listFolder(const std::string& folder, std::string_view pattern);
// The newest "WoWCombatLog-*.txt" of the folder by modification time (ties: the first name), or "".
std::string newestCombatLog(const std::string& folder);
// Adler-32 (8 hex digits) of victim + "|" + zone + "|" + seconds / 10.
std::string combatlogDeathID(std::string_view victim, std::string_view zone, int64_t unixSeconds);
using nameMap = std::map<std::string, std::string>;
record::Record combatRecord(std::string_view origin, std::string_view faction, const nameMap& names,
                            const nameMap& classes, const pendingDeath& p, const nameMap& sexes);

// The combat logs tidied: zipped, and old zips deleted.
struct tidyCounts {
  int zipped = 0;
  int deleted = 0;
};
// What was tidied, and the failures met on the way (the rest was tidied all the same).
using tidyResult = base::Partial<tidyCounts>;
tidyResult tidyCombatLogs(const base::Context& ctx, const std::string& folder, int days,
                          base::WallTime now, const std::string& newest);
struct zipOptions {
  int level = 6;
  bool forceZip64 = false;  // write the entry in Zip64 form whatever its size
  int64_t failAfter = -1;   // tests: reading the log fails after this many bytes
};
base::Result<void> zipLog(const base::Context& ctx, const std::string& log, base::WallTime mtime,
                          const zipOptions& opt = {});
base::Result<void> writeZip(const base::Context& ctx, const std::string& log,
                            const std::string& zip, base::WallTime mtime,
                            const zipOptions& opt = {});

// One background task at a time (the tidying): started unless one runs, cancelled and joined by
// stop() and at destruction.
class backgroundTask {
 public:
  backgroundTask() = default;
  backgroundTask(const backgroundTask&) = delete;
  backgroundTask& operator=(const backgroundTask&) = delete;
  ~backgroundTask() { stop(); }
  // False (and nothing started) while an earlier task still runs.
  bool start(const base::Context& parent, std::function<void(const base::Context&)> fn);
  // Waits for the running task, if any, to end by itself.
  void wait();
  // Cancels the running task and waits for it.
  void stop();
  bool running() const { return busy_.load(); }

 private:
  base::Mutex mu_;  // leaf: guards th_ and ctx_
  std::thread th_ GUARDED_BY(mu_);
  std::optional<base::Context> ctx_ GUARDED_BY(mu_);
  std::atomic<bool> busy_{false};
};

// The catch-up and the link addon (catchup.cpp, links.cpp).
// One pass fetches at most this many pages of records while the server says there are more.
inline constexpr int kCatchupPages = 200;
inline constexpr std::chrono::seconds kCatchupEvery{600};
inline constexpr std::chrono::seconds kCatchupEveryLive{60};
// What one Catchup.lua carries (catchup.cpp explains both numbers): at most this many distinct
// constants for the Lua compiler, and at most this many records over all accounts.
inline constexpr size_t kCatchupConstants = 250'000;
inline constexpr size_t kCatchupRecords = 40'000;
// Shares a budget fairly: each count in ascending order gets min(count, what is left / counts
// left), so small counts are met in full and the large ones split the rest evenly.
std::vector<size_t> fairShares(const std::vector<size_t>& counts, size_t budget);
// Cuts the record lists of Catchup.lua's entry tables (mark -> entry) so that the whole file
// holds at most `limit` distinct constants, keeping the lists' first records and adding them a
// record of every account at a time. `fits` is false when the entries hold too many even
// without records (the lists are left as they were).
struct CatchupFit {
  bool fits = true;
  size_t constants = 0;                // of the file as cut (of the entries alone when !fits)
  std::map<std::string, size_t> kept;  // records kept, by mark
};
CatchupFit fitConstants(std::map<std::string, luasv::TablePtr>& entries, size_t limit);
inline constexpr std::chrono::hours kSideRefusedWait{6};
// Players met without a name are asked about while they were noted less than this long ago.
inline constexpr std::chrono::hours kUnnamedKeep{72};
inline constexpr size_t kMaxUnnamed = 300;
// Addon keys: at most this many a call; the waits after a refusal or a failure.
inline constexpr size_t kAddonKeyBatch = 60;
inline constexpr std::chrono::hours kAddonKeyNoFeature{6};
inline constexpr std::chrono::minutes kAddonKeyRetry{30};
// A key reset time further ahead of the App clock than this is not believed (see renewAddonSeed).
inline constexpr std::chrono::minutes kResetAhead{5};

// The in-game addon keys of OstrelDB.signing.pub that pass their checks, in key order (links.cpp).
std::vector<protocol::AddonKey> readAddonKeys(const luasv::Table& db);
// The mark key of one addon key in State.Sent.
std::string addonKeyMark(const protocol::AddonKey& k);
// The key of a presence in the catch-up's memory: point ":" slot ":" GUID.
std::string presenceKey(const protocol::PointPresence& p);
// An http or https address with a host, its scheme in lower case; else "not a web address".
base::Result<std::string> webAddress(std::string_view text);

// Duel coaching and duel reports (coaching.cpp, duelreport.cpp).
// A finished duel is queued while its end lies at most this far back.
inline constexpr std::chrono::hours kDuelQueueFor{48};
// A duel whose window no combat log reaches is coached anyway this long after its end.
inline constexpr std::chrono::minutes kDuelLogWait{30};
// A duel's window: from this long before its start to this long after its end.
inline constexpr std::chrono::seconds kDuelLead{300};
inline constexpr std::chrono::seconds kDuelTrail{2};
inline constexpr size_t kMaxDuelCards = 10;
inline constexpr size_t kMaxDuelReports = 50;
inline constexpr std::string_view kWhyNoBlow =
    "the combat log shows no blow between the two of you";
inline constexpr std::string_view kWhyNoLog =
    "no combat log holds it: logging was off, or the log was never written";

// A duel queued for coaching.
struct waitingDuel {
  Account* acc = nullptr;  // the account whose saved file lists it (accounts live as the App)
  protocol::Duel duel;     // its own side carries no name and no GUID
  std::string me;          // the player's own Player GUID in it
  base::WallTime after{};  // the same character's previous duel's end + 2 s; zero: none
};

// The duel coach: the minute index, the queue, what was taken from it in this run, the cards.
struct duelCoach {
  std::shared_ptr<logIndex> index;             // made by the first coachDuels with a game folder
  std::map<std::string, waitingDuel> waiting;  // by duel ID
  std::set<std::string> done;                  // duel IDs taken out of waiting
  std::vector<DuelCard> cards;                 // at most 10, newest Start first
};

// "won" for "me", "lost" for "them", else "".
std::string duelResult(std::string_view winner);
// The opponent's name, else "level N", the race's label and the class as a word, else "an
// unknown player".
std::string opponentLabel(const protocol::DuelSide& s);
// The same owner's previous duel's end (the largest Finish among its duels that started
// earlier) + 2 s; zero when there is none.
base::WallTime previousDuelEnd(const std::vector<protocol::Duel>& duels, const protocol::Duel& d);
// What the coach knows of the duel besides its fight model.
coach::DuelInfo coachDuel(bool tournament, const protocol::Duel& d);
// The card of a taken duel (its Account and Report.Partial are left to the caller).
DuelCard duelCard(const combatlog::Fight* fight, const std::vector<coach::Finding>& findings,
                  bool linesFound, const protocol::Duel& d, const coach::DuelInfo& info);
// Drops the reports of the oldest Start (equal starts: the smallest ID) while more than 50 are
// kept.
void pruneDuelReports(linkaddon::DuelReportMap& reports);

// A side's decoded loadout; null when it has none, it doesn't decode or it is another class's.
std::shared_ptr<const talents::Loadout> duelLoadout(const protocol::DuelSide& s);
std::optional<linkaddon::DuelBuild> duelBuild(const protocol::DuelSide& s);
// The report of a coached duel (Partial is left to the caller).
linkaddon::DuelReport duelReport(const combatlog::Fight& fight,
                                 const std::vector<coach::Finding>& findings,
                                 const protocol::Duel& d, const coach::DuelInfo& info);
// The fight's events with the casts that land folded into their blows.
std::vector<linkaddon::DuelEvent> reportEvents(const std::vector<combatlog::Event>& events);
linkaddon::DuelReportSide reportSide(const combatlog::Side& s, combatlog::Offset firstBlow);
// Seconds of a fight-model offset; 0 for a negative one.
double reportSeconds(std::chrono::nanoseconds d);

// Self-update (update.cpp).
// The largest installer accepted, and the limit on one whole download.
inline constexpr int64_t kMaxInstallerBytes = 200ll << 20;
inline constexpr std::chrono::minutes kDownloadLimit{10};
// Whether a file name is one of the installer names accepted: "OstrelHollowmere-Setup-" +
// [0-9A-Za-z.-]+ + ".exe" or "OstrelHollowmere-" + [0-9A-Za-z.-]+ + ".msi" (so no folder
// separator ever gets in).
bool installerName(std::string_view file);
// Whether the file at path is exactly size bytes long with the given SHA-256 (hex, any letter
// case): "the download is N bytes, the release M" or "the download's SHA-256 doesn't match the
// release" when not; the error of opening or reading it.
base::Result<void> checkFile(const std::string& path, std::string_view sha256, int64_t size);
// GETs the address (a plain request, none of the API's headers) into path (created or truncated,
// mode 0600), at most size + 1 bytes of the body, under kDownloadLimit; "download: 404 Not Found"
// for an answer other than 200.
base::Result<void> download(const base::Context& ctx, const std::string& url,
                            const std::string& path, int64_t size);

// The main loop (loop.cpp).
inline constexpr std::chrono::minutes kHousekeepEvery{5};
// After a pass that sent records the public log is checked this much later (never later than
// its own interval would have it).
inline constexpr std::chrono::seconds kLogAfterSend{30};
inline constexpr std::chrono::milliseconds kRestoreEvery{50};
// The restore loop scans at the tick after a watched folder changed, and also this often
// whatever the watch says: on a network share or a FUSE mount, inotify does not see
// writes made on another machine or through another path, and the game saves when a character
// logs out, so a copy at most this old is still there well before that character can log in
// again. A scan this seldom costs a fortieth of scanning at every tick.
inline constexpr std::chrono::seconds kRestoreRescan{2};
// Intervals shorter than this are taken as this (a zero or negative one would spin).
inline constexpr std::chrono::milliseconds kMinLoopInterval{1};
// How long Status may show the characters' last-played times of an earlier walk of their folders.
inline constexpr std::chrono::seconds kPlayedFresh{10};

// The time the main loop schedules by: a monotonic reading and a wait for a point of it. Tests
// put in one whose time moves only when told to (or jumps to each wait's end).
class loopTimer {
 public:
  virtual ~loopTimer() = default;
  virtual base::MonoTime now() = 0;
  // Returns once now() >= t (true) or the context ended (false).
  virtual bool waitUntil(const base::Context& ctx, base::MonoTime t) = 0;
};
// The steady clock with the context's own wait.
loopTimer& systemTimer();

// What one wake-up of the main loop runs. pass returns whether it sent records.
struct loopSteps {
  std::function<void()> checkLog;
  std::function<void()> housekeep;
  std::function<bool()> pass;
};
struct loopIntervals {
  std::chrono::nanoseconds sync;
  std::chrono::nanoseconds log;
  std::chrono::nanoseconds housekeep = kHousekeepEvery;
};
// The schedule of the main loop: checkLog, housekeep and pass once at start, then until the
// context ends, one step per due ticker (housekeep or checkLog, each followed by a pass, or a
// pass alone), at most one waiting tick per ticker however long a step takes.
void runLoop(const base::Context& ctx, loopTimer& timer, loopIntervals every,
             const loopSteps& steps);
// One public-log check recorded for the snapshot and logged; nothing without a checker.
void checkAndLog(App& app, const base::Context& ctx);

// Whether a GUID is a confirmed character of the account's user: it is, it is not, or that is
// not known (the server could not be asked).
enum class ownership { owned, notOwned, unknown };

// One guild-war action's answer, and whether it is final (kept, never sent again) or the action
// waits for a later try.
struct actionOutcome {
  linkaddon::ActionAnswer answer;
  bool settled = false;
};

}  // namespace detail

struct Account::Impl {
  // Set once when the account is opened; read by any thread without a lock.
  std::string name;
  std::string dir;  // accountDir
  std::optional<sign::Key> key;
  std::string keyID;
  std::shared_ptr<apiclient::Client> client;        // every signed call but report uploads
  std::shared_ptr<apiclient::Client> reportClient;  // report uploads only

  // Guarded by viewMu (written with App::Impl::accountsMu held): refreshed by every Accounts
  // call.
  std::string savedFile GUARDED_BY(viewMu);

  // Guarded by App::Impl::engineMu: the working fields of the sync pass.
  state::State st GUARDED_BY(detail::theEngine);
  bool needsLogin GUARDED_BY(detail::theEngine) = false;
  detail::fileStamp stamp GUARDED_BY(detail::theEngine);
  std::string mark GUARDED_BY(detail::theEngine);
  std::string code GUARDED_BY(detail::theEngine);
  base::WallTime codeExpires GUARDED_BY(detail::theEngine){};
  base::WallTime codeFetched GUARDED_BY(detail::theEngine){};
  // what the last failing refresh failed at (FailureKey)
  std::string codeErr GUARDED_BY(detail::theEngine);
  // no refresh before this after a failure
  base::WallTime codeRetryAt GUARDED_BY(detail::theEngine){};
  std::map<std::string, int64_t> chains GUARDED_BY(detail::theEngine);
  std::string faction GUARDED_BY(detail::theEngine);
  std::optional<protocol::ChannelCount> channel GUARDED_BY(detail::theEngine);
  std::optional<protocol::RealmInfo> realm GUARDED_BY(detail::theEngine);
  std::optional<protocol::PvpSeason> season GUARDED_BY(detail::theEngine);
  std::optional<protocol::SyncChannel> syncChannel GUARDED_BY(detail::theEngine);
  std::optional<protocol::ChannelState> channelState GUARDED_BY(detail::theEngine);
  // as last sent by the catch-up
  std::optional<protocol::ChannelState> stateSent GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::AddonVersion> versions GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::BlizzRank> blizzRanks GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::HKReading> hks GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::MyPvp> myPvp GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::PointPresence> presence GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::GuildRank> ranks GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::GuildOfficers> officers GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::RequestAnswer> answers GUARDED_BY(detail::theEngine);
  std::optional<detail::GuildKosMap> guildKos GUARDED_BY(detail::theEngine);
  bool catchupDue GUARDED_BY(detail::theEngine) = false;
  std::set<std::string> held GUARDED_BY(detail::theEngine);  // every record ID of the last read
  std::optional<std::string> seed GUARDED_BY(detail::theEngine);  // the addon seed (32 bytes)
  // the reports of the last read, sent by every pass
  std::vector<protocol::Report> reports GUARDED_BY(detail::theEngine);
  // What the catch-up, sign-in, cards and the log pipeline keep per account (what was sent, the
  // catch-up result, addon keys, reports, duel reports, linked characters) joins with that work.

  // The catch-up (catchup.cpp): its schedule, its last result and what it has sent in this run.
  // a saved file was read successfully in this run (chains are known)
  bool savedRead GUARDED_BY(detail::theEngine) = false;
  base::WallTime catchupAsked GUARDED_BY(detail::theEngine){};  // wall clock
  std::string catchupErr GUARDED_BY(detail::theEngine);
  std::string sideRefused GUARDED_BY(detail::theEngine);
  base::WallTime sideRefusedAt GUARDED_BY(detail::theEngine){};  // App clock
  std::optional<linkaddon::Catchup> catchup GUARDED_BY(detail::theEngine);
  // origin -> sequences that failed to read
  std::map<std::string, std::set<int64_t>> dropped GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::AddonVersion> sentVersions GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::BlizzRank> sentBlizz GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::HKReading> sentHKs GUARDED_BY(detail::theEngine);
  std::map<std::string, protocol::MyPvp> sentMyPvp GUARDED_BY(detail::theEngine);
  // presenceKey -> the count sent
  std::map<std::string, int64_t> sentPresence GUARDED_BY(detail::theEngine);
  std::map<std::string, int64_t> rankSent GUARDED_BY(detail::theEngine);  // GUID -> the rank's T
  // guild key -> the list's T
  std::map<std::string, int64_t> officersSent GUARDED_BY(detail::theEngine);
  std::set<std::string> answersSent GUARDED_BY(detail::theEngine);  // request IDs
  // faction ":" lower-case guild -> newest time
  std::map<std::string, int64_t> guildKosSent GUARDED_BY(detail::theEngine);
  // Sign-in and addon keys (links.cpp): the keys of the last read and when each may be offered
  // again (memory only).
  std::vector<protocol::AddonKey> addonKeys GUARDED_BY(detail::theEngine);
  std::map<std::string, base::WallTime> addonKeyWait GUARDED_BY(detail::theEngine);
  // The guild-war sends (warsend.cpp): the characters the signed-in user has confirmed, as the
  // server last told (absent until first asked), and when that was asked (App clock; zero makes
  // the next miss ask again).
  std::optional<std::set<std::string>> linked GUARDED_BY(detail::theEngine);
  base::WallTime linkedAt GUARDED_BY(detail::theEngine){};
  // Guarded by App::Impl::coachMu (coaching.cpp): the account's duel reports by duel ID, at most
  // 50. The catch-up result shares the map; a map once made is never changed (a change makes a
  // new one), so a writer of Catchup.lua may read the one it holds without the lock.
  std::shared_ptr<linkaddon::DuelReportMap> duelReports GUARDED_BY(detail::theCoach);

  // What a read left to upload while the server asked us to slow down: the rest is sent at the
  // next pass without reading the file again, unless it changed.
  std::vector<apiclient::Item> pending GUARDED_BY(detail::theEngine);
  std::vector<protocol::Duel> pendingDuels GUARDED_BY(detail::theEngine);
  // the own character names of that read
  std::set<std::string> pendingNames GUARDED_BY(detail::theEngine);
  std::vector<detail::posterShot> pendingPosters GUARDED_BY(detail::theEngine);
  std::vector<detail::cardPick> pendingCards GUARDED_BY(detail::theEngine);

  // Guarded by viewMu (a leaf): copies that other threads read without waiting for a pass;
  // publish() refreshes them from the working fields (engineMu held, or before the account is
  // shared).
  mutable base::Mutex viewMu ACQUIRED_AFTER(detail::theEngine);
  bool viewKeyRegistered GUARDED_BY(viewMu) = false;
  bool viewNeedsLogin GUARDED_BY(viewMu) = false;
  size_t viewSent GUARDED_BY(viewMu) = 0;
  void publish() REQUIRES(detail::theEngine) EXCLUDES(viewMu);
  // The status snapshot's copies (status.cpp): the last catch-up's problem, and the side the
  // server refused when it is the account's own (else empty). Guarded by viewMu, refreshed by
  // publishStatus (engineMu held) at the end of every pass.
  std::string viewCatchupErr GUARDED_BY(viewMu);
  std::string viewSideRefused GUARDED_BY(viewMu);
  void publishStatus() REQUIRES(detail::theEngine) EXCLUDES(viewMu);
};

struct App::Impl {
  Config cfg;
  std::shared_ptr<base::Logger> log;
  std::string installID;  // fixed by Open

  // 1: held for a whole sync pass; guards the accounts' working fields and the shared caches
  // below (as detail::theEngine: taken only through detail::engineLock).
  base::Mutex engineMu;

  // 2: guards accounts; opening an account happens under it.
  base::Mutex accountsMu ACQUIRED_AFTER(detail::theEngine) ACQUIRED_BEFORE(detail::theCoach);
  // every account opened so far, by name
  std::map<std::string, AccountPtr> accounts GUARDED_BY(accountsMu);

  // 3: guards accountProblems (and the fields marked so below).
  base::Mutex statusMu ACQUIRED_AFTER(accountsMu, detail::theCoach);
  // name -> why it could not be opened
  std::map<std::string, std::string, std::less<>> accountProblems GUARDED_BY(statusMu);

  // leaf: guards app (never taken with statusMu held)
  base::Mutex appMu ACQUIRED_AFTER(accountsMu);
  state::State app GUARDED_BY(appMu);  // app.json

  // leaf: one restore pass at a time
  base::Mutex restoreMu ACQUIRED_AFTER(detail::theEngine);
  restore::Restorer restorer GUARDED_BY(restoreMu);
  // The restore loop's (loop.cpp) settings, set by tests before Run: how often it scans whatever
  // the folder watch says, and whether it may watch at all (false: it scans at every tick, as
  // where inotify can't be used). It counts its Update calls for them.
  std::chrono::nanoseconds restoreRescan = detail::kRestoreRescan;
  bool restoreWatch = true;
  std::atomic<int64_t> restoreUpdates{0};

  // Guarded by engineMu: the caches that the saved files fill, shared with the catch-up.
  std::map<std::string, std::string> names GUARDED_BY(detail::theEngine);
  std::map<std::string, std::string> classes GUARDED_BY(detail::theEngine);
  std::map<std::string, std::string> sexes GUARDED_BY(detail::theEngine);
  std::map<std::string, detail::guildSeen> guilds GUARDED_BY(detail::theEngine);
  // The catch-up's memory (sentNames, sentTraits), the live log, the duel coach and the
  // updater's fields join with that work.
  // Guarded by engineMu: the identities of this machine's characters (by Player GUID), the
  // players whose full names the catch-up asks for (GUID -> when noted) and the combat-log tail.
  std::map<std::string, detail::identity, std::less<>> ids GUARDED_BY(detail::theEngine);
  std::map<std::string, base::WallTime> unnamed GUARDED_BY(detail::theEngine);
  detail::logTail tail GUARDED_BY(detail::theEngine);

  // Guarded by statusMu: the status snapshot (the combat-log tail writes its CombatLog).
  desktop::Status status GUARDED_BY(statusMu);
  // Guarded by statusMu (status.cpp): the key information of the last RefreshAccounts by account
  // name; the transient public-log failures in a row and when the first of them happened; whether
  // the last check found the log's history changed and none succeeded since; and app.json's
  // LastUpload as last known (set by Open and recordSync), so Status never waits for appMu.
  std::map<std::string, protocol::KeyInfoResponse> keyInfo GUARDED_BY(statusMu);
  int logFails GUARDED_BY(statusMu) = 0;
  base::WallTime logFailSince GUARDED_BY(statusMu){};
  bool logMismatch GUARDED_BY(statusMu) = false;
  base::WallTime lastUpload GUARDED_BY(statusMu){};
  // The main loop's time; null: detail::systemTimer(). Tests set it before Run.
  detail::loopTimer* timer = nullptr;
  // The character folders of each account as last walked (status.cpp), with when (steady
  // clock). Guarded by playedMu, a leaf never held across a walk: Status uses a walk younger than
  // kPlayedFresh and walks itself otherwise; the main loop renews the older half after its passes.
  struct playedWalk {
    std::vector<wowpath::Character> chars;
    base::MonoTime at{};
  };
  base::Mutex playedMu;
  std::map<std::string, playedWalk> played GUARDED_BY(playedMu);
  std::vector<wowpath::Character> charactersPlayed(const std::string& account,
                                                   std::chrono::nanoseconds maxAge)
      EXCLUDES(playedMu);
  void renewPlayed() EXCLUDES(playedMu);

  // The tidying of old combat logs, beside the sync passes; joined when the App closes.
  detail::backgroundTask tidyTask;

  // Guarded by engineMu: what the catch-up sent for the whole program in this run.
  std::set<std::string> sentNames GUARDED_BY(detail::theEngine);  // GUIDs
  // GUID -> the traits sent
  std::map<std::string, protocol::PlayerTraits> sentTraits GUARDED_BY(detail::theEngine);
  // The records one Catchup.lua carries over all accounts (tests make it smaller).
  size_t catchupRecords GUARDED_BY(detail::theEngine) = detail::kCatchupRecords;
  // The counts (records, written, accounts) of the last Warn that records were left out of
  // Catchup.lua, so it is logged once per change of them; all zero while none are left out.
  std::array<size_t, 3> catchupLeftOut GUARDED_BY(detail::theEngine){};

  // Guarded by engineMu: what the addon's lines in General.log gave in this run (livelog.cpp).
  detail::liveLog live GUARDED_BY(detail::theEngine);

  // Duel coaching (coaching.cpp). coachMu comes after accountsMu and before statusMu in the lock
  // order: it guards coach and every account's duelReports pointer, so queueDuels (reached from
  // the page's Link on a page task) and coachDuels (the main loop) never work on them at once.
  // The index guards itself; its build is cancelled and joined when the index goes.
  base::Mutex coachMu;  // taken only through detail::coachLock, as detail::theCoach
  detail::duelCoach coach GUARDED_BY(detail::theCoach);

  // The transport of the API clients made from now on; null: each its own, with the 30 s
  // time-out. Tests set it before the first pass.
  std::shared_ptr<const apiclient::HTTPClient> http;

  const base::Clock& wall() const { return *cfg.Wall; }
  // The App's current time.
  base::WallTime clock() const { return (cfg.Now ? cfg.Now : cfg.Wall)->Now(); }

  // A new API client for the server with the key (none: the unsigned release check) and the
  // version header (empty: none). The one place clients are made.
  std::shared_ptr<apiclient::Client> client(std::optional<sign::Key> key,
                                            std::string version) const;

  // accounts.cpp
  base::Result<std::vector<AccountPtr>> listAccounts();
  base::Result<AccountPtr> openAccount(const std::string& name, const std::string& savedFile);
  base::Result<state::State> loadAccountState(const std::string& path);
  base::Result<AccountPtr> account(std::string_view name);

  // sync.cpp (engineMu held)
  SyncResult syncOnce(const base::Context& ctx) REQUIRES(detail::theEngine);
  base::Partial<Report> syncAccount(const base::Context& ctx, Account& acc)
      REQUIRES(detail::theEngine);
  base::Result<void> registerKey(const base::Context& ctx, Account& acc)
      REQUIRES(detail::theEngine);
  void refreshAccountCode(const base::Context& ctx, Account& acc) REQUIRES(detail::theEngine);
  // Uploads the items in batches, marking each; the counts and the error that ended it.
  base::Partial<Report> uploadRecords(const base::Context& ctx, Account& acc,
                                      std::vector<apiclient::Item> items)
      REQUIRES(detail::theEngine);

  // cards.cpp, cards_reports.cpp (engineMu held): the calling cards and posters of a read, and
  // the account's unmarked reports (whether its catch-up's received reports changed); a
  // notification when the shell gave a Notify; the server address followed by a path; the
  // account's state saved ("saving state" logged on failure) and its view published. When the
  // server asks to slow down, the picks or shots not yet tried wait in pendingCards or
  // pendingPosters for the next pass.
  void uploadCards(const base::Context& ctx, Account& acc,
                   const std::vector<detail::cardPick>& picks) REQUIRES(detail::theEngine);
  void uploadPosters(const base::Context& ctx, Account& acc,
                     const std::vector<detail::posterShot>& shots) REQUIRES(detail::theEngine);
  detail::receivedChange uploadReports(const base::Context& ctx, Account& acc)
      REQUIRES(detail::theEngine);
  void notify(std::string_view title, std::string_view body, std::string_view url);
  std::string serverURL(std::string_view path) const;
  void saveMarks(Account& acc) REQUIRES(detail::theEngine);

  // duels.cpp (engineMu held): the account's own duels of the list that are not marked yet.
  detail::uploadEnd uploadDuels(const base::Context& ctx, Account& acc,
                                const std::vector<protocol::Duel>& duels,
                                const std::set<std::string>& own) REQUIRES(detail::theEngine);

  // catchup.cpp (engineMu held)
  void catchUp(const base::Context& ctx, const std::vector<AccountPtr>& accounts)
      REQUIRES(detail::theEngine);
  void writeCatchups(const std::vector<AccountPtr>& accounts) REQUIRES(detail::theEngine);
  bool catchupIsDue(const Account& acc) const REQUIRES(detail::theEngine);
  std::chrono::seconds catchupEvery(const Account& acc, base::WallTime now) const
      REQUIRES(detail::theEngine);
  bool raceNow(const Account& acc, base::WallTime now) const REQUIRES(detail::theEngine);
  std::map<std::string, int64_t> catchupHave(const Account& acc) const REQUIRES(detail::theEngine);
  void noteDropped(Account& acc, const std::vector<protocol::Record>& dropped)
      REQUIRES(detail::theEngine);
  std::map<std::string, std::string> unsentNames() const REQUIRES(detail::theEngine);
  std::map<std::string, protocol::PlayerTraits> unsentTraits() const REQUIRES(detail::theEngine);
  std::vector<std::string> unnamedGUIDs() REQUIRES(detail::theEngine);

  // links.cpp (engineMu held, but writeStopped, which takes it itself)
  void writeLinksWith(const std::vector<AccountPtr>& accounts, bool stopped)
      REQUIRES(detail::theEngine);
  void uploadAddonKeys(const base::Context& ctx, Account& acc) REQUIRES(detail::theEngine);
  void renewAddonSeed(Account& acc, int64_t resetAt) REQUIRES(detail::theEngine);
  // Links.lua with the stopped flag set, for the end of the main loop; takes engineMu itself.
  void writeStopped() EXCLUDES(detail::theEngine);

  // The live log's pieces of the catch-up (the guild-war work; engineMu held): whether a war of
  // the account is on or near, whether war sightings wait, the rosters and sightings to send (the
  // old sightings are forgotten by unsentSights), forgetting the sightings sent, and the answers
  // to guild-war actions of the last day for the link addon.
  bool warNow(const Account& acc, base::WallTime now) const REQUIRES(detail::theEngine);
  bool sightsDue(const Account& acc) const REQUIRES(detail::theEngine);
  std::vector<protocol::GuildRosterReport> unsentRosters(const base::Context& ctx, Account& acc)
      REQUIRES(detail::theEngine);
  std::pair<std::vector<protocol::WarCensus>, std::vector<protocol::WarWitness>> unsentSights(
      const base::Context& ctx, Account& acc) REQUIRES(detail::theEngine);
  void sentSights(Account& acc, const std::vector<protocol::WarCensus>& census,
                  const std::vector<protocol::WarWitness>& witness) REQUIRES(detail::theEngine);
  std::map<std::string, linkaddon::ActionAnswer> warAnswers(const Account& acc,
                                                            base::WallTime now) const
      REQUIRES(detail::theEngine);

  // livelog.cpp, warsend.cpp (engineMu held): the new lines of Logs/General.log read and filed;
  // the live presences merged into the accounts (a greater count wins); the live records
  // uploaded; the guild-war actions sent, one call each, their answers kept in State.Sent.
  // readLiveLog: more when the read stopped at its limit with more of the file to read.
  detail::liveRead readLiveLog() REQUIRES(detail::theEngine);
  void mergeLivePresences(const std::vector<AccountPtr>& accounts) REQUIRES(detail::theEngine);
  void uploadLiveRecords(const base::Context& ctx, const std::vector<AccountPtr>& accounts)
      REQUIRES(detail::theEngine);
  void sendWarActions(const base::Context& ctx, const std::vector<AccountPtr>& accounts)
      REQUIRES(detail::theEngine);
  // One action's answer and whether it is final.
  detail::actionOutcome sendWarAction(const base::Context& ctx, Account& acc, base::WallTime now,
                                      const detail::warAction& act) REQUIRES(detail::theEngine);
  // Whether the GUID is a confirmed character of the account's user.
  detail::ownership owns(const base::Context& ctx, Account& acc, const std::string& guid)
      REQUIRES(detail::theEngine);
  // Forgets a recent "not confirmed" answer, so the next miss asks the server again: called when
  // a catch-up or a sign-in may have changed which characters are confirmed.
  void forgetNotLinked(Account& acc) REQUIRES(detail::theEngine);

  // publiclog.cpp
  bool reportMismatch(const base::Context& ctx, const base::Error& err);

  // tail.cpp, tally.cpp (engineMu held)
  base::Partial<Report> syncCombatLog(const base::Context& ctx) REQUIRES(detail::theEngine);
  void readCombatLog() REQUIRES(detail::theEngine);
  int64_t readTail() REQUIRES(detail::theEngine);  // the bytes consumed
  // Feeds complete lines to the parser; the deaths it reported. tailFed: what a read that fed
  // lines ends with (the tally taken at the offset, the status).
  int64_t feedTail(std::string_view lines) REQUIRES(detail::theEngine);
  void tailFed(int64_t reported) REQUIRES(detail::theEngine);
  void placeHeld() REQUIRES(detail::theEngine);
  // The followed log's identity and the places of the accounts' tally marks in it, once its
  // first bytes are there.
  void learnTallySource(const detail::logFile& f) REQUIRES(detail::theEngine);
  // Keeps the rows taken at the log offset (flushed: by a flush of the open minutes), but those
  // that the owner's tally mark shows sent already.
  void keepTally(std::vector<combatlog::TallyRow> rows, int64_t at, bool flushed)
      REQUIRES(detail::theEngine);
  bool tallySent(const detail::pendingTally& p) const REQUIRES(detail::theEngine);
  // The rows of the minutes still open flushed and uploaded, as at a clean stop; the upload's
  // error.
  base::Result<void> flushTally(const base::Context& ctx) REQUIRES(detail::theEngine);
  // The same at the end of the main loop, under engineMu, with a context of its own.
  void flushTallyAtStop() EXCLUDES(detail::theEngine);
  base::Partial<Report> uploadCombatDeaths(const base::Context& ctx) REQUIRES(detail::theEngine);
  base::Result<void> uploadCombatTally(const base::Context& ctx) REQUIRES(detail::theEngine);
  void noteUnnamed(Account& acc, const record::Record& r) REQUIRES(detail::theEngine);
  void learnIdentities(Account& acc, const std::vector<record::RecordPtr>& records,
                       const std::set<std::string>& own) REQUIRES(detail::theEngine);
  // The identity of a logging character whose account can send now (known, key registered, not
  // waiting for sign-in); null otherwise.
  const detail::identity* usableOwner(std::string_view guid) const REQUIRES(detail::theEngine);
  // tidy.cpp: zips old combat logs on the background task when the setting is on (any thread).
  void tidyCombatLogsIfOn(const base::Context& ctx = base::Context::Background());

  // coaching.cpp (each takes coachMu itself; any thread). queueDuels queues the account's
  // finished duels of the last 48 hours for coaching and shows each as a waiting card; it
  // forgets the reports of duels the file no longer lists. coachDuels coaches the waiting duels
  // once the combat-log index is built and idle (else it starts a build on the background
  // task, which ends with ctx), keeps each one's card and report and rewrites Catchup.lua when a
  // catch-up result took new reports.
  void queueDuels(Account& acc, const std::vector<protocol::Duel>& duels,
                  const std::map<std::string, std::string>& guids, const std::set<std::string>& own)
      REQUIRES(detail::theEngine) EXCLUDES(detail::theCoach);
  void coachDuels(const base::Context& ctx, const std::vector<AccountPtr>& accounts)
      REQUIRES(detail::theEngine) EXCLUDES(detail::theCoach);
  // Replaces the card of the same ID, keeps the 10 newest and publishes them (coachMu held;
  // takes statusMu).
  void setDuelCard(DuelCard card) REQUIRES(detail::theCoach) EXCLUDES(statusMu);
  // The account's duel reports as they stand (null: none yet), for a new catch-up result.
  std::shared_ptr<linkaddon::DuelReportMap> duelReportsOf(const Account& acc)
      EXCLUDES(detail::theCoach);

  // The main loop and the status snapshot (loop.cpp, status.cpp). The record* calls take
  // statusMu themselves (recordSync also appMu, after statusMu is released).
  void runRestore(const base::Context& ctx);
  void recordSync(const std::optional<base::Error>& err, const Report& rep)
      EXCLUDES(statusMu, appMu);
  void recordLogCheck(uint64_t entries, const std::optional<base::Error>& err) EXCLUDES(statusMu);
  void recordRestore(const restore::Report& rep) EXCLUDES(statusMu);
  // The first pass's progress for the page: the step (empty: the step stays) and the records
  // read and sent since the last call. Does nothing once a pass ended. Takes statusMu.
  void progress(std::string_view step, int64_t records = 0, int64_t sent = 0) EXCLUDES(statusMu);
  void refreshAccounts(const base::Context& ctx);
  // RefreshAccounts, the update step, the tidying (the Run task, no lock held).
  void housekeep(const base::Context& ctx);

  // Self-update (update.cpp). Guarded by statusMu, together with status.LatestApp and
  // status.UpdateReady: the release on offer (absent until a check answered), the verified
  // installer waiting to run with the manifest it was checked against (empty path: none), the
  // shell's hooks (absent until SetUpdater), and whether the MSI move was started in this run.
  std::optional<release::Info> latest GUARDED_BY(statusMu);
  std::string readyPath GUARDED_BY(statusMu);
  release::Info readyInfo GUARDED_BY(statusMu);
  std::optional<Updater> updater GUARDED_BY(statusMu);
  bool movedToMSI GUARDED_BY(statusMu) = false;
  // Held across one update check or one UpdateOnce (the download included), so two never run at
  // once. Taken with no other lock held; only statusMu and leaf locks are taken under it.
  base::Mutex updateMu ACQUIRED_BEFORE(statusMu);
  // The main loop's update step at every outer step: CheckForUpdate, then UpdateOnce (Run task,
  // no lock held).
  void updateStep(const base::Context& ctx) EXCLUDES(updateMu, statusMu);
  void checkForUpdate(const base::Context& ctx) EXCLUDES(updateMu, statusMu);
  void updateOnce(const base::Context& ctx) EXCLUDES(updateMu, statusMu);
  // Clears the offer (readyPath, UpdateReady) when its installer is no longer in updates/. Takes
  // statusMu itself, never across the file check; Status calls it before it takes statusMu.
  void dropGoneUpdate() EXCLUDES(statusMu);
  // Checks the ready installer again (size and SHA-256) and hands it to the Install hook; a file
  // that fails the check is deleted and the offer cleared.
  base::Result<void> installReady(const Updater& hooks, const std::string& path,
                                  const release::Info& info) EXCLUDES(statusMu);
};

}  // namespace ostrel::desktop
