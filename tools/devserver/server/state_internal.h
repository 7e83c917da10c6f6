// The devserver's inner state, shared by its source files.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/protocol/api.h"
#include "internal/protocol/catchup.h"
#include "internal/protocol/record.h"
#include "internal/release/release.h"
#include "internal/verify/tlog.h"
#include "tools/devserver/server/devserver.h"

namespace httplib {
class Server;
}

namespace ostrel::devserver {

struct KeyEntry {
  std::string id;
  std::string public_key;  // 32 bytes
  std::string install_id;
  std::string app_version;
  std::string user;  // empty until a sign-in is approved
};

struct StoredRecord {
  protocol::Record wire;
  std::string key_id;     // who uploaded it
  std::string signature;  // as uploaded (unpadded URL-safe base64)
  std::string signing;    // the signed bytes, to tell a duplicate from a conflict
  bool live = false;
  bool own = false;
};

struct Login {
  std::string id;
  std::string key_id;
  std::string label;
  std::string code;
  std::string status = "pending";  // "pending", "approved", "expired"
  std::string user;
  int64_t expires_at = 0;
};

// An in-game addon key as bound: the latest key of a character wins unless it comes from an
// earlier key reset than the one held.
struct BoundAddonKey {
  protocol::AddonKey key;
  std::string key_id;  // the app key that bound it
  int64_t at = 0;      // when, by the server's clock
};

// A request as the history keeps it: its body cut to kMaxKeptBody bytes.
struct SeenRequest {
  std::string path;
  std::string body;
  HeaderList headers;
  size_t bytes = 0;  // what it holds: body, header names and values
};

struct RouteEntry {
  Route route;
  Handler handler;
};

struct Server::State {
  Options opt;
  std::string seed;        // the answer-signing key
  std::string public_key;  // its public half
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  int port = 0;

  // Routes.
  mutable base::Mutex routes_mu;
  std::map<std::pair<std::string, std::string>, RouteEntry> exact GUARDED_BY(routes_mu);
  std::map<std::pair<std::string, std::string>, RouteEntry> prefixes GUARDED_BY(routes_mu);

  // Faults, and the wake-up of answers that wait.
  base::Mutex faults_mu;
  base::CondVar faults_cv;
  std::deque<Fault> faults GUARDED_BY(faults_mu);
  bool stopping GUARDED_BY(faults_mu) = false;

  // What the server holds.
  mutable base::Mutex mu;
  std::map<std::string, KeyEntry> keys GUARDED_BY(mu);         // by key ID
  std::map<std::string, StoredRecord> records GUARDED_BY(mu);  // by record ID
  std::map<std::string, std::map<int64_t, std::string>> chains
      GUARDED_BY(mu);  // origin -> seq -> record ID
  std::map<std::string, Login> logins GUARDED_BY(mu);
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> characters
      GUARDED_BY(mu);                                              // by user
  std::map<std::string, BoundAddonKey> addon_keys GUARDED_BY(mu);  // by the character's GUID
  protocol::CatchUpFeeds feeds GUARDED_BY(mu);                     // SetFeeds
  std::map<std::string, protocol::RequestAnswer> request_answers
      GUARDED_BY(mu);                                                 // by request ID, first kept
  std::map<std::string, std::string> duels GUARDED_BY(mu);            // duel ID -> key
  std::map<std::string, std::string> reports GUARDED_BY(mu);          // report ID -> key
  std::map<std::string, protocol::CardRequest> cards GUARDED_BY(mu);  // character -> card
  std::map<std::string, size_t> portraits GUARDED_BY(mu);             // character -> image size
  std::vector<protocol::LedgerAlertRequest> ledger_alerts GUARDED_BY(mu);
  size_t tally_rows GUARDED_BY(mu) = 0;
  int64_t tally_damage GUARDED_BY(mu) = 0;
  int64_t tally_healing GUARDED_BY(mu) = 0;
  size_t war_actions GUARDED_BY(mu) = 0;
  size_t catchups GUARDED_BY(mu) = 0;
  std::map<std::string, int> requests GUARDED_BY(mu);         // path -> count
  std::map<std::string, UploadTally> uploads GUARDED_BY(mu);  // by key ID
  // Scripted answers given, by kind and by path and kind (Server::FaultsServed).
  std::map<std::string, size_t> faults_served GUARDED_BY(mu);
  std::map<std::string, std::map<std::string, size_t>> faults_by_path GUARDED_BY(mu);
  // The latest requests, newest last, within kMaxHistory entries and kMaxHistoryBytes: what
  // LastBody and LastHeader look up.
  std::deque<SeenRequest> history GUARDED_BY(mu);
  size_t history_bytes GUARDED_BY(mu) = 0;

  // The release on offer and its signed manifest (guarded by mu), and its signing key.
  std::string release_seed;
  std::optional<Release> release GUARDED_BY(mu);
  std::optional<release::Info> release_manifest GUARDED_BY(mu);

  // The public log, one leaf per accepted record (guarded by mu).
  std::vector<verify::Hash> log_leaves GUARDED_BY(mu);
  verify::TileStore log GUARDED_BY(mu);
  LogMode log_mode GUARDED_BY(mu) = LogMode::Honest;

  int64_t now() const { return base::UnixSeconds(opt.clock->Now()); }

  // Appends one line to a file of the data folder (when there is one).
  void persist(std::string_view file, std::string_view line) const;
  base::Result<void> load();
  void addRecordLocked(StoredRecord rec) REQUIRES(mu);
  // Counts the request and keeps it in the history, dropping the oldest beyond the bounds.
  void rememberLocked(const Call& call) REQUIRES(mu);
};

// The API's endpoints (api.cpp).
void RegisterAPI(Server& server, Server::State& s);
// The public log's checkpoint and tiles, and its control endpoint (log.cpp).
void RegisterLog(Server& server, Server::State& s);
// The release downloads under /download/ and GET /control/release (release.cpp); the release's
// entry and version put into a status answer (takes mu).
void RegisterRelease(Server& server, Server::State& s);
void AddRelease(const Server::State& s, protocol::StatusResponse& out);

// An answer with an error body {"error": text, "code": code}.
Answer ErrorAnswer(int status, std::string_view text, std::string_view code = {});

// Whether a request carries a valid signature by the given public key, made within the allowed
// time of the server's clock; the 401 answer when not.
std::optional<Answer> CheckSignature(const Server::State& s, const Call& call,
                                     std::string_view public_key);

// The line of keys.jsonl that records a key (the last line of a key wins when read back).
std::string KeyLine(const KeyEntry& k);

// Random lower-case hex.
std::string RandomHex(size_t bytes);

}  // namespace ostrel::devserver
