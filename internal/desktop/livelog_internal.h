// The live log: what the program reads from the addon's tagged lines in the game's
// Logs/General.log while the game runs (live records, point presences, guild-war actions,
// rosters and sightings), kept in memory for the run, and the steps that take it to the accounts
// and the server. The App holds it as `live` (a liveSteps); it is the sync pass's, so the App's
// engineMu guards it (as theEngine). The lines' frame is in logs/tagged_lines.h, the guild-war
// lines and their store in logs/warlog.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/folder.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/locks_internal.h"
#include "internal/desktop/logs/growing_file.h"
#include "internal/desktop/logs/tagged_lines.h"
#include "internal/desktop/logs/warlog.h"
#include "internal/linkaddon/catchup.h"
#include "internal/protocol/catchup.h"
#include "internal/record/record.h"

namespace ostrel::desktop::detail {

// What one read of General.log leaves: nothing more to read now (caught up, or the file can't be
// read), or more of the file past the read's limit.
enum class liveRead { caughtUp, more };

// Reading General.log: at most this much a pass, and only complete lines. A line longer than
// this is skipped (one warning) and reading goes on after its line feed.
inline constexpr size_t kLiveReadMax = 8u << 20;
inline constexpr size_t kLiveHead = 64;
// Live records waiting per account mark; presences are pruned this many slots below the newest.
inline constexpr size_t kLiveRecordsPerMark = 500;
inline constexpr int64_t kPresenceSlotsKept = 24;

// Catch-up pieces: ages and caps.
inline constexpr int64_t kSightAge = 180;  // seconds
inline constexpr size_t kMaxRostersSent = 50;
inline constexpr size_t kMaxCensusSent = 100;
inline constexpr size_t kMaxWitnessSent = 200;
inline constexpr size_t kMaxAnswers = 50;
inline constexpr int64_t kAnswerAge = 86400;  // seconds
inline constexpr std::string_view kWarActionPrefix = "war-action:";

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

// Equal in every field but seenAt, the member lists compared ordered by GUID (warsend.cpp).
bool sameRoster(const protocol::GuildRosterReport& a, const protocol::GuildRosterReport& b);

// The whole live log: position in General.log (offset, skipping: a line longer than
// kLiveReadMax is being passed over) and what was read from it. Its own steps are below; what
// needs the accounts (merging presences, uploads, the guild-war sends) is liveSteps'
// (livelog.cpp, warsend.cpp), which calls these.
struct liveLog : filePlace {
  // the first bytes (at most 64) when the offset was last reset
  std::string head GUARDED_BY(theEngine);
  // mark -> presence key -> presence
  std::map<std::string, std::map<std::string, protocol::PointPresence>> byMark
      GUARDED_BY(theEngine);
  // mark -> live records waiting for upload
  std::map<std::string, std::vector<record::RecordPtr>> records GUARDED_BY(theEngine);
  warLog wars GUARDED_BY(theEngine);
  // The most one read takes (tests make it small), and the reader with its buffer of that size,
  // kept between passes.
  size_t readMax GUARDED_BY(theEngine) = kLiveReadMax;
  lineReader reader GUARDED_BY(theEngine);
  // the one warning that the file is not a regular file
  bool notRegularWarned GUARDED_BY(theEngine) = false;

  // Reads the new complete lines of the General.log named name in the Logs folder held (at most
  // readMax; opened there under the link rule) and files them; more when the read stopped at its
  // limit with more of the file to read. A new log (shorter, or other first bytes) is read from
  // its start.
  liveRead read(const base::Folder& logs, const std::string& name, const base::Logger& log)
      REQUIRES(theEngine);
  // Files the complete lines of one chunk (no final line feed needed): each line offered to the
  // guild-war store first, then tried as R, then as P; presences pruned at the end when any was
  // read.
  void fileLines(std::string_view chunk) REQUIRES(theEngine);

  // The guild-war sightings under the mark (warsend.cpp): the newest ones from cutoff on, at most
  // kMaxCensusSent and kMaxWitnessSent (newest first, equal ages in key order), the older ones
  // forgotten; whether one from `from` on waits; forgetting the ones sent.
  std::pair<std::vector<protocol::WarCensus>, std::vector<protocol::WarWitness>> sights(
      const std::string& mark, int64_t cutoff) REQUIRES(theEngine);
  bool freshSights(const std::string& mark, int64_t from) const REQUIRES(theEngine);
  void forgetSights(const std::string& mark, const std::vector<protocol::WarCensus>& census,
                    const std::vector<protocol::WarWitness>& witness) REQUIRES(theEngine);

 private:
  // Whether the R body's mark already has a full waiting list.
  bool recordsFull(std::string_view body) const REQUIRES(theEngine);
};

// Whether a GUID is a confirmed character of the account's user: it is, it is not, or that is
// not known (the server could not be asked).
enum class ownership { owned, notOwned, unknown };

// One guild-war action's answer, and whether it is final (kept, never sent again) or the action
// waits for a later try.
struct actionOutcome {
  linkaddon::ActionAnswer answer;
  bool settled = false;
};

struct appCore;
struct catchupSteps;

// The live log with its steps that need the game folder, the accounts or the server (livelog.cpp,
// warsend.cpp; engineMu held), over the App's shared fields; the guild-war sends rewrite
// Catchup.lua through the catch-up's steps. Both are the App's, which outlive this.
struct liveSteps : liveLog {
  liveSteps(appCore& app, catchupSteps& catchup) : app_(app), catchup_(catchup) {}

  // The live log's pieces of the catch-up (the guild-war work; engineMu held): whether a war of
  // the account is on or near, whether war sightings wait, the rosters and sightings to send (the
  // old sightings are forgotten by unsentSights), forgetting the sightings sent, and the answers
  // to guild-war actions of the last day for the link addon.
  bool warNow(const Account& acc, base::WallTime now) const REQUIRES(theEngine);
  bool sightsDue(const Account& acc) const REQUIRES(theEngine);
  std::vector<protocol::GuildRosterReport> unsentRosters(const base::Context& ctx, Account& acc)
      REQUIRES(theEngine);
  std::pair<std::vector<protocol::WarCensus>, std::vector<protocol::WarWitness>> unsentSights(
      const base::Context& ctx, Account& acc) REQUIRES(theEngine);
  void sentSights(Account& acc, const std::vector<protocol::WarCensus>& census,
                  const std::vector<protocol::WarWitness>& witness) REQUIRES(theEngine);
  std::map<std::string, linkaddon::ActionAnswer> warAnswers(const Account& acc,
                                                            base::WallTime now) const
      REQUIRES(theEngine);

  // The live log's steps that need the game folder, the accounts or the server (livelog.cpp,
  // warsend.cpp; engineMu held; the live log's own are liveLog's): the new lines of the
  // game's Logs/General.log read and filed; the live presences merged into the accounts (a
  // greater count wins); the live records uploaded; the guild-war actions sent, one call each,
  // their answers kept in State.Sent. readLiveLog: more when the read stopped at its limit with
  // more of the file to read.
  liveRead readLiveLog() REQUIRES(theEngine);
  void mergeLivePresences(const std::vector<AccountPtr>& accounts) REQUIRES(theEngine);
  void uploadLiveRecords(const base::Context& ctx, const std::vector<AccountPtr>& accounts)
      REQUIRES(theEngine);
  void sendWarActions(const base::Context& ctx, const std::vector<AccountPtr>& accounts)
      REQUIRES(theEngine);
  // One action's answer and whether it is final.
  actionOutcome sendWarAction(const base::Context& ctx, Account& acc, base::WallTime now,
                              const warAction& act) REQUIRES(theEngine);
  // Whether the GUID is a confirmed character of the account's user.
  ownership owns(const base::Context& ctx, Account& acc, const std::string& guid)
      REQUIRES(theEngine);
  // Forgets a recent "not confirmed" answer, so the next miss asks the server again: called when
  // a catch-up or a sign-in may have changed which characters are confirmed.
  void forgetNotLinked(Account& acc) REQUIRES(theEngine);

 private:
  appCore& app_;
  catchupSteps& catchup_;
};

}  // namespace ostrel::desktop::detail
