// A local stand-in for the service's server, for integration tests and the demo. It listens on
// the loopback interface only, registers account keys, checks every request's signature and time,
// checks each uploaded record's own signature, answers every endpoint of the API with valid
// bodies, signs its answers, and keeps what it receives in memory (and, when given a folder,
// appends the keys and records there so a restart keeps them).
//
// Tests script faults per path: a queue of answers (a status, headers such as Retry-After, a
// body, a delay, a missing or bad answer signature, a truncated or oversized body), set through
// AddFault, the control endpoint POST /control/faults, or a JSON file read at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace ostrel::devserver {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// At most this many scripted answers wait at once, each at most this long, and a body made for
// a fault is at most this large.
inline constexpr size_t kMaxFaults = 1000;
inline constexpr std::chrono::milliseconds kMaxDelay = std::chrono::seconds(60);
inline constexpr size_t kMaxFaultBody = 128u << 20;
// Request times may differ from the server's clock by this much.
inline constexpr std::chrono::seconds kMaxSkew = std::chrono::minutes(5);
// The request history (LastBody, LastHeader) keeps at most this many of the latest requests,
// holding at most this many bytes together, each body cut to its first kMaxKeptBody bytes.
inline constexpr size_t kMaxHistory = 256;
inline constexpr size_t kMaxHistoryBytes = 16u << 20;
inline constexpr size_t kMaxKeptBody = 4u << 20;

struct Options {
  int port = 0;             // 0: any free port
  std::string seed;         // the answer-signing key's 32-byte seed; empty: a random one
  std::string data_dir;     // empty: memory only
  std::string faults_file;  // a JSON array of faults queued at start; empty: none
  std::string log_origin = "devserver/log";  // names the verifier key
  bool auto_approve = false;                 // a sign-in is approved as soon as it is started
  bool require_login = false;  // record uploads need a signed-in user ("login_required")
  std::string latest_app;      // the version the status answer offers
  // The seed (32 bytes) of the key that signs the release manifests (a test key: the program
  // trusts it only where a test or the demo hands its public half over); empty: a random one.
  std::string release_seed;
  const base::Clock* clock = &base::SystemClock();
  // Every connection is served on a thread of its own, so clients that send slowly (or not at
  // all) hold only their own threads; at this many open connections the next one waits to be
  // taken until one closes.
  size_t max_connections = 256;
  // A connection that sends nothing for this long while a request is due is closed.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(5);
  // A client that takes none of an answer for this long is dropped. Long, so that a client on a
  // busy machine reading a catch-up answer of 64 MiB is not cut off halfway.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // A catch-up answer carries at most this many records (then "more" is set).
  size_t catchup_page = 1000;
};

// One scripted answer. A status of 0 lets the endpoint answer as usual (the other fields still
// apply: a delay, extra headers, the signature mode, a truncated or oversized body).
struct Fault {
  enum class Signature { Good, Missing, Bad };

  std::string path{};  // the request's path as sent, or "*" for any path under /v1/
  int status = 0;
  HeaderList headers{};
  std::optional<std::string> body{};   // replaces the body
  std::chrono::milliseconds delay{0};  // waited before answering
  Signature signature = Signature::Good;
  size_t size = 0;  // the body is padded with blanks to this many bytes
  // The answer announces this many bytes more than it sends, then the connection closes.
  size_t truncate = 0;
  int times = 1;  // answers this entry gives before it is used up
  // Requests of the path answered as usual before this entry applies (so a test can slow the
  // second batch of an upload, not the first).
  int skip = 0;
};

// Reads faults from JSON: one object or an array of them, with the keys "path", "status",
// "headers" (object), "body" (text), "delayMs", "signature" ("good", "missing", "bad"), "size",
// "truncate", "times" and "skip". Values out of bounds are refused.
base::Result<std::vector<Fault>> ParseFaults(std::string_view json);

// One request as an endpoint sees it.
struct Call {
  std::string method;
  std::string path;     // as sent, without the query
  std::string decoded;  // percent-decoded
  std::string query;    // after "?", as sent
  std::string body;
  HeaderList headers{};
  std::string key_id;  // the key that signed the request; empty for unsigned routes

  std::string Header(std::string_view name) const;
  std::string Param(std::string_view name) const;  // a query parameter, decoded
};

// An endpoint's answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers{};
};

using Handler = std::function<Answer(const Call&)>;

struct Route {
  bool signed_request = true;  // the request must carry a valid signature of a registered key
  bool signed_answer = true;   // the answer carries X-Ostrel-Server-Signature
};

struct Stats {
  size_t keys = 0;
  size_t records = 0;
  size_t logins = 0;
  size_t addon_keys = 0;
  size_t duels = 0;
  size_t reports = 0;
  size_t tally_rows = 0;
  // The sums of the damage and the healing of every tally row taken.
  int64_t tally_damage = 0;
  int64_t tally_healing = 0;
  size_t ledger_alerts = 0;
  size_t war_actions = 0;
  size_t portraits = 0;
  size_t cards = 0;
  size_t catchups = 0;
};

// What one key's record uploads came to, as the record endpoint answered them: records taken,
// answered as duplicates (the same record held already), as conflicts (another record under a
// held ID) and refused.
struct UploadTally {
  size_t accepted = 0;
  size_t duplicates = 0;
  size_t conflicts = 0;
  size_t rejected = 0;
};

// The records one key uploaded: its tally and the IDs of the records held under it, sorted.
struct KeyRecords {
  std::string key_id;
  UploadTally tally;
  std::vector<std::string> ids;
};

// What the public log serves: the honest log, or one of the faults a log checker must catch.
enum class LogMode {
  Honest,
  Forked,       // a tree of the same size whose first entry differs
  Shrunk,       // the tree without its newest entry
  CorruptTile,  // every tile with one byte flipped
  MissingTile,  // every tile answered 404
};

// A release that the status answer offers, with its manifest signed by the release key, and that
// GET /download/<file> serves.
struct Release {
  std::string version{};  // also the answer's latestApp when Options::latest_app is empty
  std::string file{};     // the installer's file name
  std::string bytes{};    // what the download serves
  // Where the manifest departs from what is served, for tests of a client's checks:
  std::optional<std::string> sha256{};  // in place of the bytes' SHA-256 (lower-case hex)
  std::optional<int64_t> size{};        // in place of the bytes' length
  bool bad_signature = false;           // a signature over another text
  bool as_latest = false;               // carried as the answer's "latest" entry, not "windows"
};

class Server {
 public:
  // Binds 127.0.0.1 (the given port or a free one), loads the data folder and the faults file,
  // and starts serving on a thread of its own.
  static base::Result<std::unique_ptr<Server>> Start(Options opt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops serving (waiting answers are cut short) and joins the serving thread.
  void Stop();

  int Port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"
  // The answer-signing key: its 32-byte public key, and its verifier key text
  // "<origin>+<hash>+<base64>" as the program's -log-key flag takes it.
  std::string PublicKey() const;
  std::string VerifierKey() const;
  const std::string& LogOrigin() const;
  // Signs a text (ending in a line feed) as a note under the log origin with the answer-signing
  // key, as the public log's checkpoints are signed.
  std::string SignNote(std::string_view text) const;

  // Routes beside the API (the public log, pages). Exact paths win over prefixes; the longest
  // prefix wins among prefixes.
  void HandleExact(std::string method, std::string path, Route route, Handler h);
  void HandlePrefix(std::string method, std::string prefix, Route route, Handler h);

  // The release on offer (none until set) and the public half (32 bytes) of its signing key.
  // GET /control/release answers with the signed manifest (404 while none is set).
  void SetRelease(Release r);
  void ClearRelease();
  std::string ReleasePublicKey() const;

  // The public log under /log/: a tiled log with one leaf per accepted record (the RFC 6962 leaf
  // hash of its signed bytes), its checkpoint signed with the answer-signing key.
  void SetLogMode(LogMode mode);
  uint64_t LogSize() const;

  // Fault scripts.
  base::Result<void> AddFault(Fault f);
  void ClearFaults();

  // Approves a waiting sign-in as the given user.
  base::Result<void> Approve(std::string_view login_id, std::string_view user);
  // Sets the feeds that every catch-up answer carries, given in the answer's own JSON form
  // ({"notices":[...],"requests":[...],...}; "records" and "more" are not taken). A bounty request
  // is left out of the answers once an account has answered it (the catch-up's requestAnswers) or
  // when its expiry has passed; the answer's addonKeys lists the addon keys the server holds
  // after the ones given here. Also POST /control/feeds.
  base::Result<void> SetFeeds(std::string_view json);
  // Sets the characters that the key information lists for a user.
  void SetCharacters(std::string_view user,
                     std::vector<std::pair<std::string, std::string>> guid_and_name);

  // What the server holds and has seen.
  Stats Counts() const;
  // Per key that uploaded records, by key ID: what its uploads came to and the records held.
  // Also GET /control/records (with "?ids=0": the tallies alone).
  std::vector<KeyRecords> RecordsByKey() const;
  // Scripted answers given so far, by kind: the status ("429", "503"), else "cut" (a truncated
  // body), "slow" (a delay), "unsigned" (a missing or bad signature), "padded" (a size), or
  // "plain"; and the same by path as sent. Also GET /control/faults, with the entries queued.
  std::map<std::string, size_t> FaultsServed() const;
  std::map<std::string, std::map<std::string, size_t>> FaultsServedByPath() const;
  // Requests received on a path (as sent), every answer counted, scripted ones included.
  int Requests(std::string_view path) const;
  // The body of the latest request on a path, for tests that check what was sent (its first
  // kMaxKeptBody bytes); empty when the request is no longer in the history.
  std::string LastBody(std::string_view path) const;
  // A header of the latest request on a path (names compared without regard to case); absent
  // when that request had none or is no longer in the history.
  std::optional<std::string> LastHeader(std::string_view path, std::string_view name) const;
  // The bytes the request history holds (at most kMaxHistoryBytes).
  size_t HistoryBytes() const;
  // The user a key is signed in as; empty when none.
  std::string UserOf(std::string_view key_id) const;

  struct State;

 private:
  Server();
  void serve(const httplib::Request& req, httplib::Response& res);
  std::unique_ptr<State> s_;
};

}  // namespace ostrel::devserver
