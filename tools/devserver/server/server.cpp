/*
 * Runs the HTTP side of the devserver: httplib passes every request to one function, which records
 * it, applies a queued fault if one matches, finds the route, checks the request signature where
 * the route asks for it, calls the handler and signs the answer. Start must finish seeds, stored
 * state, faults and routes before it listens, and Stop must wake delayed requests before it waits
 * for them. Shared state sits behind three locks: mu for data and history, faults_mu for the fault
 * queue and the stop flag, routes_mu for the routes. Handlers run with none of them held.
 */
#include <fcntl.h>
#include <httplib.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "internal/apiclient/apiclient.h"
#include "internal/base/ascii.h"
#include "internal/base/base64/base64.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/base/number.h"
#include "internal/base/quote.h"
#include "internal/protocol/codec.h"
#include "internal/sign/sign.h"
#include "internal/verify/note.h"
#include "tools/devserver/server/state_internal.h"

namespace ostrel::devserver {

namespace {

using namespace std::chrono_literals;

// httplib's task queue, with a thread for every connection instead of a fixed pool: a fixed pool
// is tied up by as many clients that trickle their requests a byte at a time (each read waits
// only the read time-out), and then nobody is answered. At `max` connections the accepting thread
// waits for one to end. Finished threads are joined as new ones start, the rest at shutdown.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  // At least one connection is allowed; with zero, enqueue would wait for ever.
  explicit ConnectionThreads(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~ConnectionThreads() override { shutdown(); }

  // Expects a single calling thread, httplib's accepting one: reapLocked drops the lock between
  // the test of running_ and its increment, so two callers could both pass the limit.
  void enqueue(std::function<void()> fn) override {
    base::UniqueLock l(mu_);
    while (running_ >= max_) cv_.Wait(l);
    reapLocked();
    ++running_;
    uint64_t id = next_++;
    // The entry is added under mu_, and the new thread needs mu_ to report its end, so an id can't
    // reach finished_ before its thread is in the map.
    threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       base::MutexLock done(mu_);
                       --running_;
                       finished_.push_back(id);
                       cv_.NotifyAll();
                     }));
  }

  // Once running_ is 0 every thread has put its id in finished_, so one reap joins them all. A
  // second call, as from the destructor, finds nothing to do.
  void shutdown() override {
    base::UniqueLock l(mu_);
    while (running_ != 0) cv_.Wait(l);
    reapLocked();
  }

 private:
  // Joins the threads that have ended (their last step, under mu_, is done or nearly so).
  void reapLocked() REQUIRES(mu_) {
    std::vector<std::thread> ended;
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      ended.push_back(std::move(it->second));
      threads_.erase(it);
    }
    // Cleared before the lock is let go, so ids added during the joins are kept for the next reap.
    finished_.clear();
    mu_.Unlock();  // an ending thread may still be releasing the lock
    for (std::thread& t : ended) t.join();
    mu_.Lock();
  }

  const size_t max_;
  base::Mutex mu_;  // guards everything below
  base::CondVar cv_;
  size_t running_ GUARDED_BY(mu_) = 0;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);
};

// Makes the key pair from the seed on each call and wipes the secret key afterwards. The seed must
// be 32 bytes, which Start has checked; libsodium reads that many whatever the string's length.
std::string signAnswer(const std::string& seed, std::string_view message) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

}  // namespace

std::string RandomHex(size_t bytes) { return base::HexEncode(base::RandomBytes(bytes)); }

// Returns nothing when the request is accepted, else the 401 to send. The time may be off by
// kMaxSkew either way, and it is part of the signed message, so it can't be changed without
// breaking the signature.
std::optional<Answer> CheckSignature(const Server::State& s, const Call& call,
                                     std::string_view public_key) {
  auto t = base::ParseInt64(call.Header("X-Ostrel-Time"));
  if (!t || *t < s.now() - kMaxSkew.count() || *t > s.now() + kMaxSkew.count())
    return ErrorAnswer(401, "request time is too far from the server's clock");
  auto sig = base::Base64Decode(call.Header("X-Ostrel-Signature"), base::Base64::URLRaw);
  // Rebuilt from the path and query as they were sent, still escaped, since the client signed that
  // form.
  std::string target = call.query.empty() ? call.path : call.path + "?" + call.query;
  if (!sig ||
      !sign::VerifySignature(
          public_key,
          sign::requestMessage(call.method, target, base::FromUnixSeconds(*t), call.body), *sig))
    return ErrorAnswer(401, "bad request signature");
  return std::nullopt;
}

Answer ErrorAnswer(int status, std::string_view text, std::string_view code) {
  protocol::ErrorResponse er{std::string(text), std::string(code)};
  auto body = protocol::Marshal(er);
  return Answer{status, body ? *body : std::string("{}"), "application/json", {}};
}

std::string Call::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFoldASCII(k, name)) return v;
  return {};
}

// The first match wins: "mode=fork&mode=honest" gives "fork". The query is split before decoding,
// so an escaped & or = stays inside its value. A missing name, a name without = and an undecodable
// value all give an empty string.
std::string Call::Param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = base::PercentDecode(pair.substr(0, eq), true);
    if (key && *key == name) {
      if (eq == std::string_view::npos) return {};
      return base::PercentDecode(pair.substr(eq + 1), true).value_or("");
    }
  }
  return {};
}

// Appends one line to a file in the data directory, or does nothing if there is none. Failures are
// not reported to the caller.
void Server::State::persist(std::string_view file, std::string_view line) const {
  if (opt.data_dir.empty()) return;
  std::string path = base::JoinPath(opt.data_dir, file);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string data = std::string(line) + "\n";
  size_t off = 0;
  // write may take just part of the data, so the loop goes on from where it stopped.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(fd);
}

Server::Server() : s_(std::make_unique<State>()) {}

Server::~Server() { Stop(); }

// An early return destroys srv, whose destructor calls Stop; that copes with a server that never
// got as far as listening.
base::Result<std::unique_ptr<Server>> Server::Start(Options opt) {
  if (sodium_init() < 0) return base::Failf("libsodium can't start");
  std::unique_ptr<Server> srv(new Server());
  State& s = *srv->s_;
  s.opt = std::move(opt);
  // Without a seed the server's key is new on every start; give one to keep the public key the
  // same across restarts.
  s.seed = s.opt.seed.empty() ? base::RandomBytes(32) : s.opt.seed;
  if (s.seed.size() != 32) return base::Failf("seed is {} bytes, want 32", s.seed.size());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(s.seed.data()));
  sodium_memzero(sk, sizeof sk);
  s.public_key.assign(reinterpret_cast<const char*>(pk), sizeof pk);
  s.release_seed = s.opt.release_seed.empty() ? base::RandomBytes(32) : s.opt.release_seed;
  if (s.release_seed.size() != 32)
    return base::Failf("release seed is {} bytes, want 32", s.release_seed.size());

  if (!s.opt.data_dir.empty()) {
    OSTREL_RETURN_IF_ERROR(base::MakeDirs(s.opt.data_dir, 0700));
    OSTREL_RETURN_IF_ERROR(s.load());
  }
  if (!s.opt.faults_file.empty()) {
    OSTREL_ASSIGN_OR_RETURN(std::string text, base::ReadFile(s.opt.faults_file, 16u << 20));
    auto faults = ParseFaults(text);
    if (!faults) return base::Fail(base::Wrap(faults.error(), "{}", s.opt.faults_file));
    // Faults from the file pass the same limits as those added later, and the first bad one stops
    // the start.
    for (auto& f : *faults) OSTREL_RETURN_IF_ERROR(srv->AddFault(std::move(f)));
  }

  // The routes are in place before the port opens, so no early request meets an empty table.
  RegisterAPI(*srv, s);
  RegisterLog(*srv, s);
  RegisterRelease(*srv, s);

  s.http = std::make_unique<httplib::Server>();
  httplib::Server& h = *s.http;
  size_t max_connections = s.opt.max_connections;
  // httplib deletes the queue when it stops listening.
  h.new_task_queue = [max_connections] { return new ConnectionThreads(max_connections); };
  auto read_ms = std::max<int64_t>(s.opt.read_timeout.count(), 1);
  // httplib takes seconds and microseconds: 1500 ms becomes 1 and 500000.
  h.set_read_timeout(read_ms / 1000, (read_ms % 1000) * 1000);
  // The keep-alive time has whole seconds only, so 1500 ms becomes 1 and anything shorter is
  // raised to 1.
  h.set_keep_alive_timeout(std::max<int64_t>(read_ms / 1000, 1));
  auto write_ms = std::max<int64_t>(s.opt.write_timeout.count(), 1);
  h.set_write_timeout(write_ms / 1000, (write_ms % 1000) * 1000);
  h.set_payload_max_length(100u << 20);
  h.set_keep_alive_max_count(100);
  // Each answer goes out as it is written, as the service's own server sends it: otherwise a
  // small body written after its headers waits, on a connection the client keeps open, for the
  // client's delayed acknowledgement of the headers (40 ms on Linux).
  h.set_tcp_nodelay(true);
  Server* self = srv.get();
  auto any = [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res); };
  // Unlike ".*", this also matches line breaks, which a decoded path can hold, so such requests
  // reach serve too.
  const char* all = R"([\s\S]*)";
  h.Get(all, any);
  h.Post(all, any);
  h.Put(all, any);
  h.Delete(all, any);
  h.Patch(all, any);
  // Binding happens here and not in the thread, so a port in use is reported by Start and the
  // chosen port is known before it returns.
  if (s.opt.port == 0) {
    s.port = h.bind_to_any_port("127.0.0.1");
    if (s.port <= 0) return base::Failf("can't listen on 127.0.0.1");
  } else {
    if (!h.bind_to_port("127.0.0.1", s.opt.port))
      return base::Failf("can't listen on 127.0.0.1:{}", s.opt.port);
    s.port = s.opt.port;
  }
  s.thread = std::thread([&h] { h.listen_after_bind(); });
  while (!h.is_running()) std::this_thread::sleep_for(1ms);
  return srv;
}

// Delayed requests are woken first, or stopping would wait out their delays. The HTTP server is
// freed last because its thread uses it until joined. A second call returns at once.
void Server::Stop() {
  if (!s_ || !s_->http) return;
  {
    // Set under the lock the delayed requests wait with, so none can test the flag, miss the
    // change and then sleep through the wake-up.
    base::MutexLock l(s_->faults_mu);
    s_->stopping = true;
  }
  s_->faults_cv.NotifyAll();
  s_->http->stop();
  if (s_->thread.joinable()) s_->thread.join();
  s_->http.reset();
}

int Server::Port() const { return s_->port; }
std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(s_->port); }
std::string Server::PublicKey() const { return s_->public_key; }
std::string Server::VerifierKey() const {
  return verify::FormatVerifierKey(s_->opt.log_origin, s_->public_key);
}
const std::string& Server::LogOrigin() const { return s_->opt.log_origin; }
// Uses the same seed as the answer signatures, so one public key checks both; VerifierKey gives it
// out in the form for notes, under the log's name.
std::string Server::SignNote(std::string_view text) const {
  return verify::SignNote(text, s_->opt.log_origin, s_->seed);
}

// Registering the same method and path again replaces the earlier handler.
void Server::HandleExact(std::string method, std::string path, Route route, Handler h) {
  base::MutexLock l(s_->routes_mu);
  s_->exact[{std::move(method), std::move(path)}] = RouteEntry{route, std::move(h)};
}

void Server::HandlePrefix(std::string method, std::string prefix, Route route, Handler h) {
  base::MutexLock l(s_->routes_mu);
  s_->prefixes[{std::move(method), std::move(prefix)}] = RouteEntry{route, std::move(h)};
}

base::Result<void> Server::AddFault(Fault f) {
  if (f.path.empty()) return base::Failf("a fault needs a path");
  if (f.delay < 0ms || f.delay > kMaxDelay) return base::Failf("fault delay out of range");
  if (f.size > kMaxFaultBody || f.truncate > kMaxFaultBody)
    return base::Failf("fault body too large");
  if (f.times < 1 || f.times > int(kMaxFaults)) return base::Failf("fault times out of range");
  // Status 0 means the fault leaves the handler's status alone.
  if (f.status != 0 && (f.status < 100 || f.status > 599))
    return base::Failf("fault status {} out of range", f.status);
  base::MutexLock l(s_->faults_mu);
  if (s_->faults.size() >= kMaxFaults) return base::Failf("too many faults queued");
  s_->faults.push_back(std::move(f));
  return {};
}

// A fault that a request has already picked up still runs to its end.
void Server::ClearFaults() {
  base::MutexLock l(s_->faults_mu);
  s_->faults.clear();
}

Stats Server::Counts() const {
  base::MutexLock l(s_->mu);
  Stats st;
  st.keys = s_->keys.size();
  st.records = s_->records.size();
  st.logins = s_->logins.size();
  st.addon_keys = s_->addon_keys.size();
  st.duels = s_->duels.size();
  st.reports = s_->reports.size();
  st.tally_rows = s_->tally_rows;
  st.tally_damage = s_->tally_damage;
  st.tally_healing = s_->tally_healing;
  st.ledger_alerts = s_->ledger_alerts.size();
  st.war_actions = s_->war_actions;
  st.portraits = s_->portraits.size();
  st.cards = s_->cards.size();
  st.catchups = s_->catchups;
  return st;
}

std::vector<KeyRecords> Server::RecordsByKey() const {
  base::MutexLock l(s_->mu);
  std::map<std::string, KeyRecords> by;
  // Starting from the uploads lists keys that sent something but have no stored records, with an
  // empty list of IDs.
  for (const auto& [key, t] : s_->uploads) by[key] = {key, t, {}};
  for (const auto& [id, r] : s_->records) {  // in ID order
    KeyRecords& k = by[r.key_id];
    k.key_id = r.key_id;
    k.ids.push_back(id);
  }
  std::vector<KeyRecords> out;
  for (auto& [key, k] : by) out.push_back(std::move(k));
  return out;
}

std::map<std::string, size_t> Server::FaultsServed() const {
  base::MutexLock l(s_->mu);
  return s_->faults_served;
}

std::map<std::string, std::map<std::string, size_t>> Server::FaultsServedByPath() const {
  base::MutexLock l(s_->mu);
  return s_->faults_by_path;
}

// Counts every request to the path since the start; dropping old history doesn't lower it.
int Server::Requests(std::string_view path) const {
  base::MutexLock l(s_->mu);
  auto it = s_->requests.find(std::string(path));
  return it == s_->requests.end() ? 0 : it->second;
}

// Adds the request to a history limited by count and by bytes, dropping the oldest first. Bodies
// are cut to kMaxKeptBody.
void Server::State::rememberLocked(const Call& call) {
  requests[call.path]++;
  SeenRequest seen{call.path, call.body.substr(0, kMaxKeptBody), call.headers};
  // The size is kept with the entry so that exactly the same amount is taken off when it is
  // dropped. An empty history therefore counts 0 bytes, which ends the trimming loop before it
  // could read from an empty queue.
  seen.bytes = seen.path.size() + seen.body.size();
  for (const auto& [k, v] : seen.headers) seen.bytes += k.size() + v.size();
  history_bytes += seen.bytes;
  history.push_back(std::move(seen));
  while (history.size() > kMaxHistory || history_bytes > kMaxHistoryBytes) {
    history_bytes -= history.front().bytes;
    history.pop_front();
  }
}

std::string Server::LastBody(std::string_view path) const {
  base::MutexLock l(s_->mu);
  for (auto it = s_->history.rbegin(); it != s_->history.rend(); ++it)
    if (it->path == path) return it->body;
  return {};
}

std::optional<std::string> Server::LastHeader(std::string_view path, std::string_view name) const {
  base::MutexLock l(s_->mu);
  // Looks at the newest request to the path alone: if that one lacks the header, older ones are
  // not searched.
  for (auto it = s_->history.rbegin(); it != s_->history.rend(); ++it) {
    if (it->path != path) continue;
    for (const auto& [k, v] : it->headers)
      if (base::EqualFoldASCII(k, name)) return v;
    return std::nullopt;
  }
  return std::nullopt;
}

size_t Server::HistoryBytes() const {
  base::MutexLock l(s_->mu);
  return s_->history_bytes;
}

std::string Server::UserOf(std::string_view key_id) const {
  base::MutexLock l(s_->mu);
  auto it = s_->keys.find(std::string(key_id));
  return it == s_->keys.end() ? std::string() : it->second.user;
}

void Server::SetCharacters(std::string_view user,
                           std::vector<std::pair<std::string, std::string>> guid_and_name) {
  base::MutexLock l(s_->mu);
  s_->characters[std::string(user)] = std::move(guid_and_name);
}

base::Result<void> Server::Approve(std::string_view login_id, std::string_view user) {
  base::MutexLock l(s_->mu);
  auto it = s_->logins.find(std::string(login_id));
  if (it == s_->logins.end()) return base::Failf("no sign-in {}", base::Quote(login_id));
  Login& lg = it->second;
  // Expiry is noticed here, when someone tries to approve. The exact second of expires_at still
  // counts as in time, and an expired sign-in stays expired.
  if (lg.status == "expired" || s_->now() > lg.expires_at) {
    lg.status = "expired";
    return base::Failf("sign-in {} has expired", base::Quote(login_id));
  }
  lg.status = "approved";
  lg.user = std::string(user);
  auto k = s_->keys.find(lg.key_id);
  if (k != s_->keys.end()) {
    k->second.user = lg.user;
    // Written while mu is held, so the lines are in the order of the changes.
    s_->persist("keys.jsonl", KeyLine(k->second));
  }
  return {};
}

namespace {

// The kind a served fault is counted under (Server::FaultsServed).
std::string faultKind(const Fault& f) {
  // The first match names the fault, so the order matters: a 503 that is also delayed counts as
  // "503", not "slow". A wrong signature counts as "unsigned", like a missing one.
  if (f.status != 0) return std::to_string(f.status);
  if (f.truncate > 0) return "cut";
  if (f.delay > std::chrono::milliseconds(0)) return "slow";
  if (f.signature != Fault::Signature::Good) return "unsigned";
  if (f.size > 0) return "padded";
  return "plain";
}

}  // namespace

// One request, from the fault queue to the signed answer.
void Server::serve(const httplib::Request& req, httplib::Response& res) {
  State& s = *s_;
  Call call;
  call.method = req.method;
  std::string_view target = req.target;
  size_t q = target.find('?');
  call.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) call.query = std::string(target.substr(q + 1));
  call.body = req.body;
  for (const auto& [k, v] : req.headers) call.headers.emplace_back(k, v);
  const bool api = call.path.starts_with("/v1/");

  {
    // Recorded before faults and checks, so refused and faulted requests show up in the counts and
    // history too.
    base::MutexLock l(s.mu);
    s.rememberLocked(call);
  }

  // The first scripted answer for this path, if any.
  std::optional<Fault> fault;
  {
    base::MutexLock l(s.faults_mu);
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
      if (it->path == call.path || (it->path == "*" && api)) {
        // A fault still skipping uses up this request, and later faults for the same path are not
        // tried. With skip 2 and times 1, the first two requests pass and the third gets the
        // fault.
        if (it->skip > 0) {
          --it->skip;
          break;
        }
        fault = *it;
        if (--it->times <= 0) s.faults.erase(it);
        break;
      }
    }
  }
  if (fault) {
    std::string kind = faultKind(*fault);
    base::MutexLock l(s.mu);
    s.faults_served[kind]++;
    s.faults_by_path[call.path][kind]++;
  }
  if (fault && fault->delay > 0ms) {
    // The deadline is fixed once, so early wake-ups don't lengthen the delay. Waiting releases
    // faults_mu, and other requests go on meanwhile.
    auto deadline = std::chrono::steady_clock::now() + fault->delay;
    base::UniqueLock l(s.faults_mu);
    while (!s.stopping && s.faults_cv.WaitUntil(l, deadline)) {
    }
  }

  Answer ans;
  bool sign_answer = api;
  auto decoded = base::PercentDecode(call.path);
  if (!decoded) {
    ans = ErrorAnswer(400, "bad path escape");
  } else {
    call.decoded = *decoded;
    // Routing: an exact path, else the longest prefix.
    std::optional<RouteEntry> route;
    {
      base::MutexLock l(s.routes_mu);
      auto e = s.exact.find({call.method, call.path});
      if (e != s.exact.end()) {
        // Copied, so the handler can run after routes_mu is released.
        route = e->second;
      } else {
        size_t best = 0;
        for (const auto& [mk, entry] : s.prefixes)
          if (mk.first == call.method && call.path.starts_with(mk.second) &&
              mk.second.size() >= best) {
            best = mk.second.size();
            route = entry;
          }
      }
    }
    if (route) sign_answer = route->route.signed_answer;
    // A scripted status replaces the handler and the signature check, so the request changes no
    // stored data beyond the counts and history.
    if (fault && fault->status != 0) {
      ans.status = fault->status;
      ans.body = fault->body
                     ? *fault->body
                     : (fault->status >= 300 ? ErrorAnswer(fault->status, "scripted answer").body
                                             : std::string("{}"));
    } else if (!route) {
      ans = ErrorAnswer(404, "not found");
    } else {
      std::optional<Answer> refused;
      if (route->route.signed_request) {
        // The request must be signed by a registered key within the allowed time.
        std::string key_id = call.Header("X-Ostrel-Key");
        std::string public_key;
        {
          base::MutexLock l(s.mu);
          auto k = s.keys.find(key_id);
          if (k != s.keys.end()) public_key = k->second.public_key;
        }
        if (public_key.empty()) {
          refused = ErrorAnswer(401, "unknown key");
        } else {
          refused = CheckSignature(s, call, public_key);
          // Set after the signature has been checked, so a handler that finds a key_id can rely on
          // it.
          if (!refused) call.key_id = key_id;
        }
      }
      // No lock is held here, because handlers take mu themselves.
      ans = refused ? *refused : route->handler(call);
      // The handler has already run, so its effects stay even though its body is replaced.
      if (fault && fault->body) ans.body = *fault->body;
    }
  }

  if (fault) {
    for (const auto& h : fault->headers) ans.headers.push_back(h);
    // Pads with spaces, which JSON allows after a value: a 20-byte body with size 100 gets 80. It
    // comes before signing, so the signature covers the padded body.
    if (ans.body.size() < fault->size) ans.body.append(fault->size - ans.body.size(), ' ');
  }

  if (sign_answer && (!fault || fault->signature != Fault::Signature::Missing)) {
    std::string nonce = call.Header("X-Ostrel-Nonce");
    // The client's nonce ties the answer to this request. Headers are not part of the message, so
    // the ones a fault adds don't affect the signature.
    std::string msg =
        apiclient::ResponseMessage(nonce, call.method, call.decoded, ans.status, ans.body);
    std::string sig = signAnswer(s.seed, msg);
    if (fault && fault->signature == Fault::Signature::Bad) sig[0] = char(sig[0] ^ 1);
    res.set_header("X-Ostrel-Server-Signature", base::Base64Encode(sig, base::Base64::Std));
  }
  for (const auto& [k, v] : ans.headers) res.set_header(k.c_str(), v);
  res.status = ans.status;
  if (fault && fault->truncate > 0) {
    auto body = std::make_shared<std::string>(std::move(ans.body));
    // Promises more than it sends: a 20-byte body with truncate 5 announces 25 bytes, sends 20 and
    // closes. The body is shared because httplib calls the provider after this function has
    // returned.
    res.set_content_provider(body->size() + fault->truncate, ans.content_type,
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= body->size())
                                 return false;  // close with the body unfinished
                               // length can include the bytes that don't exist, so it is held to
                               // what is left of the body.
                               sink.write(body->data() + offset,
                                          std::min(length, body->size() - offset));
                               return true;
                             });
  } else {
    res.set_content(ans.body, ans.content_type);
  }
}

}  // namespace ostrel::devserver
