// The endpoints of the service's API, and the control endpoints that tests and the demo use.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/base/base64/base64.h"
#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/base/utf8.h"
#include "internal/protocol/codec.h"
#include "internal/record/record.h"
#include "internal/sign/sign.h"
#include "tools/devserver/server/state_internal.h"

namespace ostrel::devserver {

namespace {

// jsonEndpoint refuses a list longer than the limit, so 500 records pass and 501 turn the whole
// request away before any record is looked at.
constexpr size_t kMaxRecords = 500;
constexpr size_t kMaxDuels = 50;
constexpr size_t kMaxReports = 20;
constexpr size_t kMaxTallyRows = 5000;
// This caps an answer, not a request: /v1/catchup stops adding bound keys once the feed's list has
// this many entries, and the keys that SetFeeds put there count too.
constexpr size_t kCatchUpAddonKeys = 1000;
// Seconds, added to now() when a sign-in starts: 600 gives the player ten minutes.
constexpr int64_t kLoginLife = 600;
// Link codes last as the service's do: the program says "The code works for 30 minutes".
constexpr int64_t kLinkCodeLife = 30 * 60;
// Ninety days in seconds, 7,776,000.
constexpr int64_t kAccountCodeLife = 90 * 86400;

// Turns a protocol record into a 200 JSON answer. A record that can't be marshalled becomes a 500
// with the reason, so a handler can return the result as it is.
template <class T>
Answer ok(const T& v) {
  auto body = protocol::Marshal(v);
  if (!body) return ErrorAnswer(500, body.error().Text());
  return Answer{200, std::move(*body), "application/json", {}};
}

// The answer of a request whose answer body the client doesn't read: {}.
struct Done {};

// What the work of a JSON endpoint gives: its answer record, or an answer of its own (an error).
template <class Resp>
struct Reply {
  // Neither constructor is explicit, so the work of an endpoint can simply return its record or an
  // ErrorAnswer and the compiler wraps it.
  Reply(Resp r) : value(std::move(r)) {}
  Reply(Answer a) : value(std::move(a)) {}
  // The record has to stay the first alternative: jsonEndpoint reads it with std::get<0> after
  // ruling out an Answer.
  std::variant<Resp, Answer> value;
};

// The bound on a request's list: at most `max` items ("at most <max> <noun> a request").
template <class Req>
struct Limit {
  size_t max = 0;
  // A null count means no limit, which is what the default argument of jsonEndpoint gives. A
  // captureless lambda converts to this plain function pointer.
  size_t (*count)(const Req&) = nullptr;
  std::string_view noun{};
};

// One JSON endpoint: the body decoded as Req (400 "bad request: <why>" when it doesn't), its list
// held to the limit (400), then `work` on the request, whose record becomes the 200 answer.
template <class Req, class Work>
Handler jsonEndpoint(Work work, Limit<Req> limit = {}) {
  // The work and the limit are moved or copied into the handler, which is called long after the
  // registration has returned.
  return [work = std::move(work), limit](const Call& c) -> Answer {
    auto req = protocol::Unmarshal<Req>(c.body);
    if (!req) return ErrorAnswer(400, base::Wrap(req.error(), "bad request").Text());
    // Checked before the work runs, so an oversized request changes no state and takes no lock
    // here.
    if (limit.count && limit.count(*req) > limit.max)
      return ErrorAnswer(400, fmt::format("at most {} {} a request", limit.max, limit.noun));
    // The request is passed as a mutable reference and isn't used again afterwards, so the work
    // may move parts out of it.
    auto reply = work(c, *req);
    if (auto* a = std::get_if<Answer>(&reply.value)) return std::move(*a);
    auto& out = std::get<0>(reply.value);
    // Decided at compile time: for Done the branch with ok() isn't instantiated, so
    // protocol::Marshal needs no codec for it.
    if constexpr (std::is_same_v<std::decay_t<decltype(out)>, Done>) {
      return Answer{200, "{}", "application/json", {}};
    } else {
      return ok(out);
    }
  };
}

Answer signInFirst() { return ErrorAnswer(403, "sign in first", "login_required"); }

// Posters and cards, as the service takes them.
constexpr size_t kMaxPortraitBytes = 2u << 20;

// A character's full name: at most 64 bytes with a blank between name and realm.
bool fullName(std::string_view s) {
  // The size is in bytes, not characters, so a name in accented or non-Latin letters reaches the
  // bound with fewer than 64 letters.
  return !s.empty() && s.size() <= 64 && s.find(' ') != std::string_view::npos;
}

// One to 64 bytes of lower-case ASCII letters, digits and hyphens: "gold-2" passes, "Gold" and
// "gold_2" don't. An empty part fails, so a caller that allows one has to test for it first.
bool cardPart(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

// Why the service refuses a report (empty: it takes it): a known kind, an ID of its character,
// ":report:" and its time, and texts within the service's bounds.
std::string reportFault(const protocol::Report& r) {
  // The checks run in order and the first that fails gives the answer, so a report with several
  // faults is refused for one of them.
  if (r.Kind != "bug" && r.Kind != "tip" && r.Kind != "idea") return "unknown kind of report";
  // The ID is rebuilt and compared rather than taken apart. Character "abc" with At 1700000000
  // must carry "abc:report:1700000000". A colon inside the character is refused, so the first
  // colon of an ID ends the character.
  std::string id = r.Character + ":report:" + std::to_string(r.At);
  if (r.Character.empty() || r.Character.find(':') != std::string::npos || r.At < 1 || r.ID != id)
    return "the report's id is not its character and time";
  // Texts are bounded in characters, while the log below is bounded in bytes.
  if (base::RuneCount(r.Text) > 500) return "the text is longer than 500 characters";
  if (base::RuneCount(r.Tip) > 1000 || base::RuneCount(r.Finding) > 1000)
    return "the tip is longer than 1000 characters";
  size_t bytes = 0;
  // The extra byte stands for a line end. Forty lines of 203 bytes make 40 * 204 = 8160 and pass;
  // forty of 204 make 8200 and are refused.
  for (const std::string& line : r.Log) bytes += line.size() + 1;
  if (r.Log.size() > 40 || bytes > 8192) return "the log is longer than 40 lines or 8192 bytes";
  if (r.MyLevel < 0 || r.MyLevel > 100) return "the level is out of range";
  return "";
}

// Gives n characters, one for each random byte. The alphabet has 31 signs and leaves out I, L, O,
// 0 and 1, which are easily misread when a player types the code.
std::string code(size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  std::string raw = base::RandomBytes(n), out;
  // The loop variable is unsigned char so that the remainder can't be negative and index outside
  // the alphabet: byte 200 gives 200 % 31 = 14, the letter R.
  for (unsigned char c : raw) out.push_back(kAlphabet[c % kAlphabet.size()]);
  return out;
}

}  // namespace

// The result holds no raw line break, because dump() without an indent writes one line and escapes
// breaks inside strings. load() depends on that, as it reads keys.jsonl line by line.
std::string KeyLine(const KeyEntry& k) {
  nlohmann::json j = {{"keyId", k.id},
                      {"publicKey", base::Base64Encode(k.public_key, base::Base64::URLRaw)},
                      {"installId", k.install_id},
                      {"appVersion", k.app_version},
                      {"user", k.user}};
  return j.dump();
}

namespace {

// The format that load() reads back: key ID, a tab, then the upload item as JSON. load() cuts at
// the first tab, so a key ID must not contain one.
std::optional<std::string> recordLine(const StoredRecord& r) {
  protocol::UploadItem item{r.wire, r.signature, r.live, r.own};
  auto json = protocol::Marshal(item);
  if (!json) return std::nullopt;
  return r.key_id + "\t" + *json;
}

}  // namespace

// Call with mu held. Nothing here looks for a record already held under the same ID; a second call
// would append another leaf, so /v1/records searches for the ID first.
void Server::State::addRecordLocked(StoredRecord rec) {
  verify::Hash leaf = verify::LeafHash(rec.signing);
  // log_leaves and log get the same leaf in the same order and must stay in step; append to one
  // only together with the other.
  log_leaves.push_back(leaf);
  log.Append(leaf);
  // Indexed by origin and then by number, which lets /v1/catchup find what follows a given number
  // without scanning all records.
  chains[rec.wire.Origin][rec.wire.Seq] = rec.wire.ID;
  std::string id = rec.wire.ID;
  records[id] = std::move(rec);
}

// Rebuilds keys, records, chains and the log from the two files in the data directory. Unreadable
// lines are passed over, but a file that exists and can't be read makes the load fail.
base::Result<void> Server::State::load() {
  // Before the server answers anything; the lock is for the analysis' sake.
  base::MutexLock l(mu);
  auto lines = [](const std::string& path) -> base::Result<std::vector<std::string>> {
    auto text = base::ReadFile(path, uint64_t{1} << 30);
    if (!text) {
      // A data directory without the file is a fresh start and counts as an empty list.
      if (base::Is(text.error(), base::ErrNotExist)) return std::vector<std::string>{};
      return base::Fail(text.error());
    }
    std::vector<std::string> out;
    size_t start = 0;
    // Empty lines are dropped and a last line without a line end is kept: "a\n\nb" gives "a" and
    // "b".
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      if (end > start) out.push_back(text->substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  OSTREL_ASSIGN_OR_RETURN(auto key_lines, lines(base::JoinPath(opt.data_dir, "keys.jsonl")));
  for (const std::string& line : key_lines) {
    // With false as the last argument the parser doesn't throw on bad text; it returns a discarded
    // value, which is no object.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;  // a line cut short by a crash
    KeyEntry k;
    k.id = j.value("keyId", "");
    auto pk = base::Base64Decode(j.value("publicKey", ""), base::Base64::URLRaw);
    // An entry needs an ID and a 32-byte public key to be of use for checking signatures; the
    // other fields may be empty.
    if (k.id.empty() || !pk || pk->size() != 32) continue;
    k.public_key = *pk;
    k.install_id = j.value("installId", "");
    k.app_version = j.value("appVersion", "");
    k.user = j.value("user", "");
    // A later line for the same ID replaces the earlier one, so a key written again after an app
    // update ends up with its newest details.
    keys[k.id] = k;
  }
  OSTREL_ASSIGN_OR_RETURN(auto rec_lines, lines(base::JoinPath(opt.data_dir, "records.jsonl")));
  for (const std::string& line : rec_lines) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // The view avoids copying the rest of the line. It is valid because line outlives the call.
    auto item = protocol::Unmarshal<protocol::UploadItem>(std::string_view(line).substr(tab + 1));
    if (!item) continue;
    auto rec = item->Record.ToRecord();
    if (!rec) continue;
    // The signing bytes aren't in the file; they are computed from the record again, as on upload.
    // The field order here must match StoredRecord.
    StoredRecord sr{item->Record,    line.substr(0, tab),
                    item->Signature, record::SigningBytes(**rec),
                    item->Live,      item->Own};
    // Records go in by file order, so the leaves of the log come back in the order of the lines.
    // The upload counts in uploads are not restored.
    addRecordLocked(std::move(sr));
  }
  return {};
}

// The handler of one guild-war action: its body decoded as the action's own request type. A
// key's signed-in user acts only for the characters confirmed as theirs; another character is
// refused ("not_linked"), the way the service answers it. A key without a user needs a sign-in
// when sign-in is required, and is taken at its word otherwise.
template <size_t I>
Handler warAction(Server::State* st) {
  using Req = std::variant_alternative_t<I, protocol::WarActionBody>;
  return jsonEndpoint<Req>([st](const Call& c, Req& req) -> Reply<protocol::ActionResponse> {
    if (req.GUID.empty()) return ErrorAnswer(400, "an action names its character by guid");
    base::MutexLock l(st->mu);
    // at() throws for an unknown ID, so this relies on c.key_id being a registered key. The
    // reference points into keys and is valid while the lock is held.
    const std::string& user = st->keys.at(c.key_id).user;
    if (user.empty() && st->opt.require_login) return signInFirst();
    protocol::ActionResponse out;
    if (!user.empty()) {
      // For a user without characters this creates an empty list, and the action is then refused.
      const auto& mine = st->characters[user];
      if (std::none_of(mine.begin(), mine.end(),
                       [&](const auto& ch) { return ch.first == req.GUID; })) {
        // A refusal travels inside a 200 answer, unlike the sign-in error above, and isn't counted
        // in war_actions.
        out.Refusal = protocol::Refusal{"not_linked",
                                        "that character is not one of your confirmed characters"};
        return out;
      }
    }
    st->war_actions++;
    out.OK = true;
    return out;
  });
}

// The fold over the comma operator registers one handler for each index, in table order. A new
// action needs its entry in both the path table and the variant, and no line here.
template <size_t... I>
void registerWarActions(Server& server, Route route, Server::State* st, std::index_sequence<I...>) {
  (server.HandleExact("POST", std::string(protocol::kWarActionPaths[I].Path), route,
                      warAction<I>(st)),
   ...);
}

// Takes the JSON of a whole catch-up answer but keeps its Feeds alone. They replace the former
// feeds entirely; if the text doesn't decode, the former ones stay. Decoding happens before the
// lock is taken.
base::Result<void> Server::SetFeeds(std::string_view json) {
  auto answer = protocol::Unmarshal<protocol::CatchUpResponse>(json);
  if (!answer) return base::Fail(base::Wrap(answer.error(), "feeds"));
  base::MutexLock l(s_->mu);
  s_->feeds = std::move(answer->Feeds);
  return {};
}

// Connects each path to its handler. Handlers hold a pointer to the state, and some a reference to
// the server, so both must live as long as requests can arrive. Work on shared state takes mu
// inside the handler.
void RegisterAPI(Server& server, Server::State& s) {
  const Route kSigned{true, true};
  const Route kOpen{false, true};
  const Route kControl{false, false};
  Server::State* st = &s;
  using protocol::CombatTallyRequest, protocol::DuelsRequest, protocol::ReportsRequest,
      protocol::UploadRequest;

  // Registration: signed by the key that the body carries.
  server.HandleExact(
      "POST", "/v1/keys", kOpen,
      jsonEndpoint<protocol::RegisterRequest>(
          [st](const Call& c, protocol::RegisterRequest& req) -> Reply<protocol::RegisterResponse> {
            auto pk = base::Base64Decode(req.PublicKey, base::Base64::URLRaw);
            if (!pk || pk->size() != 32) return ErrorAnswer(400, "publicKey is not a 32-byte key");
            std::string id = sign::KeyID(*pk);
            // The ID is derived from the key in the body, so the header has to name that same key
            // before its signature is checked.
            if (c.Header("X-Ostrel-Key") != id)
              return ErrorAnswer(401, "request not signed by this key");
            // The key may not be registered yet, so the signature is checked with the key from the
            // body. Nothing is stored until it holds.
            if (auto refused = CheckSignature(*st, c, *pk)) return *refused;
            base::MutexLock l(st->mu);
            // Creates an empty entry for a new key; its empty id is what marks it as changed
            // below. The user field isn't touched, so registering again keeps the sign-in.
            KeyEntry& k = st->keys[id];
            bool changed =
                k.id.empty() || k.app_version != req.AppVersion || k.install_id != req.InstallID;
            k.id = id;
            k.public_key = *pk;
            k.app_version = req.AppVersion;
            k.install_id = req.InstallID;
            // An app that registers again with the same version and install ID adds no line to the
            // file.
            if (changed) st->persist("keys.jsonl", KeyLine(k));
            return protocol::RegisterResponse{id};
          }));

  server.HandleExact("GET", "/v1/keys/me", kSigned, [st](const Call& c) {
    base::MutexLock l(st->mu);
    const KeyEntry& k = st->keys.at(c.key_id);
    protocol::KeyInfoResponse info;
    info.KeyID = k.id;
    info.User = k.user;
    if (!k.user.empty()) {
      for (const auto& [guid, name] : st->characters[k.user])
        info.Characters.push_back({guid, name, "confirmed"});
      // Counts the keys signed in as the same user, the asking key included.
      for (const auto& [id, other] : st->keys)
        if (other.user == k.user) info.AppsRunning++;
    }
    return ok(info);
  });

  server.HandleExact(
      "POST", "/v1/records", kSigned,
      jsonEndpoint<UploadRequest>(
          [st](const Call& c, UploadRequest& req) -> Reply<protocol::UploadResponse> {
            // Held for the whole batch, so the new records of one request stand next to each other
            // in the log.
            base::MutexLock l(st->mu);
            const KeyEntry& key = st->keys.at(c.key_id);
            if (st->opt.require_login && key.user.empty()) return signInFirst();
            protocol::UploadResponse out;
            // Items are judged one by one, and a bad one doesn't stop the rest. A batch with one
            // new record, one already held and one with a bad signature gives one accepted, one
            // duplicate and one rejected.
            for (const protocol::UploadItem& item : req.Records) {
              auto reject = [&](std::string why) {
                out.Rejected.push_back({item.Record.ID, std::move(why)});
              };
              auto rec = item.Record.ToRecord();
              if (!rec) {
                reject(rec.error().Text());
                continue;
              }
              if (auto v = (*rec)->Validate(); !v) {
                reject(v.error().Text());
                continue;
              }
              if (auto u = record::CheckUTF8(**rec); !u) {
                reject(u.error().Text());
                continue;
              }
              // The server builds the signed bytes from the record itself, so the signature is
              // held against the content that will be stored.
              std::string signing = record::SigningBytes(**rec);
              auto sig = base::Base64Decode(item.Signature, base::Base64::URLRaw);
              // The check uses the public key of the uploading key, so a record signed by another
              // key is rejected.
              if (!sig || !sign::VerifySignature(key.public_key, signing, *sig)) {
                reject("bad signature");
                continue;
              }
              // The search comes after the signature check and covers the records of all keys. The
              // same ID with equal signing bytes and hash is a duplicate; any difference makes it
              // a conflict, and the stored record stays. A record sent twice in one batch meets
              // its first copy here.
              auto have = st->records.find(item.Record.ID);
              if (have != st->records.end()) {
                if (have->second.signing == signing && have->second.wire.Hash == item.Record.Hash)
                  out.Duplicates++;
                else
                  out.Conflicts++;
                continue;
              }
              // signing can be moved out now, since the comparison above was its last use.
              StoredRecord sr{item.Record,        c.key_id,  item.Signature,
                              std::move(signing), item.Live, item.Own};
              // Written and added under one lock, so the lines of the file follow the order of the
              // log, which load() depends on.
              if (auto line = recordLine(sr)) st->persist("records.jsonl", *line);
              st->addRecordLocked(std::move(sr));
              out.Accepted++;
            }
            // The totals of this key over its uploads, shown by /control/records; the answer has
            // the counts of this request alone.
            UploadTally& t = st->uploads[c.key_id];
            t.accepted += size_t(out.Accepted);
            t.duplicates += size_t(out.Duplicates);
            t.conflicts += size_t(out.Conflicts);
            t.rejected += out.Rejected.size();
            return out;
          },
          {kMaxRecords, [](const UploadRequest& r) { return r.Records.size(); }, "records"}));

  server.HandleExact(
      "POST", "/v1/catchup", kSigned,
      jsonEndpoint<protocol::CatchUpRequest>(
          [st](const Call& c, protocol::CatchUpRequest& req) -> Reply<protocol::CatchUpResponse> {
            if (req.Faction != "Horde" && req.Faction != "Alliance")
              return ErrorAnswer(400, "faction must be Horde or Alliance");
            base::MutexLock l(st->mu);
            st->catchups++;
            protocol::CatchUpResponse out;
            // Records of other accounts' chains above the numbers the account holds.
            const size_t page = std::max<size_t>(st->opt.catchup_page, 1);
            for (const auto& [origin, chain] : st->chains) {
              int64_t have = 0;
              if (auto h = req.Have.find(origin); h != req.Have.end()) have = h->second;
              // upper_bound starts after the number held: with 7 held the walk begins at 8, or at
              // the next number there is. An origin the client doesn't name counts as 0.
              for (auto it = chain.upper_bound(have); it != chain.end(); ++it) {
                const StoredRecord& r = st->records.at(it->second);
                // The asker's own uploads are skipped before the page is measured, so they neither
                // fill it nor set More.
                if (r.key_id == c.key_id) continue;
                // More is set when one further record is found, not when the page fills. With a
                // page of 2, two matching records leave it unset and a third sets it.
                if (out.Records.size() == page) {
                  out.More = true;
                  break;
                }
                out.Records.push_back(r.wire);
              }
              if (out.More) break;
            }
            // The answers to bounty requests: the first answer to a request is the one kept, and
            // an answered request is no longer offered.
            for (const protocol::RequestAnswer& a : req.RequestAnswers)
              if (!a.ID.empty()) st->request_answers.try_emplace(a.ID, a);
            // A copy, so that the filtering and the added keys below affect this answer and not
            // the stored feeds.
            out.Feeds = st->feeds;
            // A loop rather than erase_if's callback, which the lock analysis sees as lock-free.
            std::vector<protocol::BountyRequest> offered;
            for (protocol::BountyRequest& r : out.Feeds.Requests)
              if (!st->request_answers.contains(r.ID) && !(r.Expires > 0 && r.Expires <= st->now()))
                offered.push_back(std::move(r));
            out.Feeds.Requests = std::move(offered);
            for (const auto& [guid, b] : st->addon_keys) {
              if (out.Feeds.AddonKeys.size() >= kCatchUpAddonKeys) break;
              out.Feeds.AddonKeys.push_back({b.key.Name, b.key.GUID, b.key.PK, b.at});
            }
            return out;
          }));

  server.HandleExact(
      "POST", "/v1/addon-keys", kSigned,
      jsonEndpoint<protocol::AddonKeysRequest>([st](const Call& c, protocol::AddonKeysRequest& req)
                                                   -> Reply<protocol::AddonKeysResponse> {
        base::MutexLock l(st->mu);
        protocol::AddonKeysResponse out;
        for (const protocol::AddonKey& k : req.Keys) {
          // Each key is judged by itself, so a refused one leaves the others of the request to be
          // bound.
          if (k.GUID.empty() || !sign::ParseAddonKey(k.PK)) {
            out.Refused.push_back({k.Name, "not a valid addon key"});
            continue;
          }
          // A character's key from before its latest key reset stays unbound.
          auto held = st->addon_keys.find(k.GUID);
          // Compared with "greater than", so an equal reset time replaces the binding. If the held
          // key has ResetAt 200, one with 100 is refused, while 200 or 300 takes its place.
          if (held != st->addon_keys.end() && held->second.key.ResetAt > k.ResetAt) {
            out.Refused.push_back({k.Name, "replaced by a key reset"});
            continue;
          }
          st->addon_keys[k.GUID] = BoundAddonKey{k, c.key_id, st->now()};
          out.Bound++;
        }
        return out;
      }));

  // Guild-war and guild actions, by the table the client sends by: done for the user's own
  // characters.
  registerWarActions(server, kSigned, st,
                     std::make_index_sequence<protocol::kWarActionPaths.size()>());

  server.HandleExact("GET", "/v1/status", kOpen, [st](const Call&) {
    protocol::StatusResponse out;
    out.LogOrigin = st->opt.log_origin;
    out.LatestApp = st->opt.latest_app;
    AddRelease(*st, out);
    return ok(out);
  });

  server.HandleExact("POST", "/v1/link-codes", kSigned, [st](const Call& c) {
    base::MutexLock l(st->mu);
    // A link code needs a signed-in user even when require_login is off, unlike the uploads.
    if (st->keys.at(c.key_id).user.empty()) return signInFirst();
    // The code is made for the answer and not kept in the state.
    return ok(protocol::LinkCodeResponse{code(8), st->now() + kLinkCodeLife});
  });

  server.HandleExact("POST", "/v1/account-code", kSigned, [st](const Call&) {
    // An account code travels to the link addon as the account's link code: 8 characters.
    return ok(protocol::LinkCodeResponse{code(8), st->now() + kAccountCodeLife});
  });

  server.HandleExact("POST", "/v1/ledger-alerts", kSigned,
                     jsonEndpoint<protocol::LedgerAlertRequest>(
                         [st](const Call&, protocol::LedgerAlertRequest& req) -> Reply<Done> {
                           base::MutexLock l(st->mu);
                           st->ledger_alerts.push_back(std::move(req));
                           return Done{};
                         }));

  server.HandleExact(
      "POST", "/v1/app-login", kSigned,
      jsonEndpoint<protocol::AppLoginRequest>(
          [st](const Call& c, protocol::AppLoginRequest& req) -> Reply<protocol::AppLoginResponse> {
            // The sign-in is put together before the lock is taken; mu covers just the insertion
            // into the map.
            Login lg;
            lg.id = RandomHex(16);
            lg.key_id = c.key_id;
            lg.label = req.Label;
            lg.code = code(6);
            lg.expires_at = st->now() + kLoginLife;
            std::string base = "http://127.0.0.1:" + std::to_string(st->port);
            protocol::AppLoginResponse out{lg.id, base + "/app-login?id=" + lg.id, lg.expires_at,
                                           lg.code};
            base::MutexLock l(st->mu);
            st->logins[lg.id] = lg;
            return out;
          }));

  server.HandlePrefix("GET", "/v1/app-login/", kSigned, [st, &server](const Call& c) {
    std::string id = c.decoded.substr(std::string_view("/v1/app-login/").size());
    bool approve = false;
    {
      base::MutexLock l(st->mu);
      auto it = st->logins.find(id);
      // Another key's sign-in gets the same 404 as an unknown ID, so a key can follow none but its
      // own.
      if (it == st->logins.end() || it->second.key_id != c.key_id)
        return ErrorAnswer(404, "no such sign-in");
      Login& lg = it->second;
      // Expiry is noticed here, when the client asks; no timer runs for it. At exactly expires_at
      // the sign-in is still pending.
      if (lg.status == "pending" && st->now() > lg.expires_at) lg.status = "expired";
      // Read after the expiry step, so a sign-in that has just run out isn't approved
      // automatically.
      approve = lg.status == "pending" && st->opt.auto_approve;
    }
    // The result may be ignored, because the answer reports the status that is read afresh below.
    if (approve) (void)server.Approve(id, "player");
    base::MutexLock l(st->mu);
    const Login& lg = st->logins.at(id);
    return ok(protocol::AppLoginStatus{lg.status, lg.user});
  });

  // The page where a player approves a sign-in (in the demo, opening the address is enough).
  server.HandleExact("GET", "/app-login", kControl, [&server](const Call& c) {
    std::string id = c.Param("id");
    auto done = server.Approve(id, "player");
    if (!done)
      return Answer{404, "<p>" + done.error().Text() + "</p>\n", "text/html; charset=utf-8", {}};
    return Answer{
        200, "<p>Signed in. You can close this page.</p>\n", "text/html; charset=utf-8", {}};
  });

  // A poster: a JPEG picture of at most kMaxPortraitBytes for a character named in full, from a
  // signed-in user when sign-in is required.
  server.HandleExact(
      "POST", "/v1/portrait", kSigned,
      jsonEndpoint<protocol::PortraitRequest>([st](const Call& c,
                                                   protocol::PortraitRequest& req) -> Reply<Done> {
        if (!fullName(req.Character) || req.Image.empty())
          return ErrorAnswer(400, "a portrait needs a character and an image");
        if (req.Image.size() > kMaxPortraitBytes)
          return ErrorAnswer(400, fmt::format("a portrait is at most {} bytes", kMaxPortraitBytes));
        const auto& img = req.Image;
        // Looks at the markers and doesn't decode the picture: FF D8 FF at the start, FF D9 at the
        // end. The size test comes first to keep the indexes in range, and the casts matter
        // because a signed char holding 0xFF compares as -1.
        bool jpeg = img.size() >= 4 && uint8_t(img[0]) == 0xFF && uint8_t(img[1]) == 0xD8 &&
                    uint8_t(img[2]) == 0xFF && uint8_t(img[img.size() - 2]) == 0xFF &&
                    uint8_t(img[img.size() - 1]) == 0xD9;
        if (!jpeg) return ErrorAnswer(400, "a portrait is a JPEG picture");
        base::MutexLock l(st->mu);
        // Checked after the picture, so a malformed one gets a 400 even from a key that isn't
        // signed in.
        if (st->opt.require_login && st->keys.at(c.key_id).user.empty()) return signInFirst();
        // The size alone is kept, not the picture. A new portrait for the same character replaces
        // the old entry.
        st->portraits[req.Character] = req.Image.size();
        return Done{};
      }));

  // A calling card: seven parts of a-z, 0-9 and "-" (the emblem may be left out).
  server.HandleExact("POST", "/v1/card", kSigned,
                     jsonEndpoint<protocol::CardRequest>(
                         [st](const Call& c, protocol::CardRequest& req) -> Reply<Done> {
                           if (!fullName(req.Character))
                             return ErrorAnswer(400, "a card needs a character");
                           const protocol::CardPicks& k = req.Card;
                           // The loop goes over pointers to avoid copying the strings. The emblem
                           // is left out of the list because it may be empty, which cardPart
                           // refuses.
                           for (const std::string* part : {&k.Plate, &k.Border, &k.Background,
                                                           &k.Stats[0], &k.Stats[1], &k.Stats[2]})
                             if (!cardPart(*part))
                               return ErrorAnswer(400, "not a card part: " + *part);
                           if (!k.Emblem.empty() && !cardPart(k.Emblem))
                             return ErrorAnswer(400, "not a card part: " + k.Emblem);
                           base::MutexLock l(st->mu);
                           if (st->opt.require_login && st->keys.at(c.key_id).user.empty())
                             return signInFirst();
                           // The map makes its own copy of the name before the assignment moves
                           // the request, so using req on both sides works.
                           st->cards[req.Character] = std::move(req);
                           return Done{};
                         }));

  server.HandleExact(
      "POST", "/v1/duels", kSigned,
      jsonEndpoint<DuelsRequest>(
          [st](const Call& c, DuelsRequest& req) -> Reply<protocol::DuelsResponse> {
            base::MutexLock l(st->mu);
            protocol::DuelsResponse out;
            // Gives one result for each duel, in the order sent, so the client can match them up.
            // emplace doesn't overwrite: a known ID is a duplicate and stays with the key that
            // sent it first.
            for (const protocol::Duel& d : req.Duels) {
              if (d.ID.empty() || d.Start <= 0) {
                out.Results.push_back({d.ID, "refused", "a duel needs an id and a start"});
              } else if (!st->duels.emplace(d.ID, c.key_id).second) {
                out.Results.push_back({d.ID, "duplicate", ""});
              } else {
                out.Results.push_back({d.ID, "saved", ""});
              }
            }
            return out;
          },
          {kMaxDuels, [](const DuelsRequest& r) { return r.Duels.size(); }, "duels"}));

  server.HandleExact(
      "POST", "/v1/reports", kSigned,
      jsonEndpoint<ReportsRequest>(
          [st](const Call& c, ReportsRequest& req) -> Reply<protocol::ReportsResponse> {
            base::MutexLock l(st->mu);
            protocol::ReportsResponse out;
            for (const protocol::Report& r : req.Reports) {
              // A refused report isn't stored, so a corrected one can be sent again under the same
              // ID and be saved.
              if (std::string why = reportFault(r); !why.empty()) {
                out.Results.push_back({r.ID, "refused", why});
              } else if (!st->reports.emplace(r.ID, c.key_id).second) {
                out.Results.push_back({r.ID, "duplicate", ""});
              } else {
                out.Results.push_back({r.ID, "saved", ""});
              }
            }
            return out;
          },
          {kMaxReports, [](const ReportsRequest& r) { return r.Reports.size(); }, "reports"}));

  server.HandleExact(
      "POST", "/v1/combat-tally", kSigned,
      jsonEndpoint<CombatTallyRequest>(
          [st](const Call&, CombatTallyRequest& req) -> Reply<Done> {
            base::MutexLock l(st->mu);
            // Only totals are kept, and rows carry no check for repeats: the same rows sent twice
            // count twice.
            st->tally_rows += req.Rows.size();
            for (const protocol::CombatTallyRow& r : req.Rows) {
              st->tally_damage += r.Damage;
              st->tally_healing += r.Healing;
            }
            return Done{};
          },
          {kMaxTallyRows, [](const CombatTallyRequest& r) { return r.Rows.size(); }, "rows"}));

  // ---- Control endpoints (loopback only, like the whole server) ----

  server.HandleExact("POST", "/control/faults", kControl, [&server](const Call& c) {
    // The whole script is parsed before anything is queued, so a text that doesn't parse adds no
    // fault.
    auto faults = ParseFaults(c.body);
    if (!faults) return ErrorAnswer(400, faults.error().Text());
    // Faults are added one at a time; if one is refused, those before it stay queued.
    for (auto& f : *faults)
      if (auto r = server.AddFault(std::move(f)); !r) return ErrorAnswer(400, r.error().Text());
    // Doubled braces are fmt's way to write a single one: three faults give {"queued":3}. This
    // counts the entries sent, while the GET below adds up their times.
    return Answer{200, fmt::format("{{\"queued\":{}}}", faults->size()), "application/json", {}};
  });

  server.HandleExact("GET", "/control/faults", kControl, [st, &server](const Call&) {
    size_t queued = 0;
    {
      // The faults have a mutex of their own, apart from mu. It is released before the server is
      // asked for the served counts.
      base::MutexLock l(st->faults_mu);
      // Adds up the times of the waiting faults: one with 3 and one with 1 give 4.
      for (const Fault& f : st->faults) queued += size_t(f.times);
    }
    nlohmann::json j = {{"queued", queued},
                        {"served", server.FaultsServed()},
                        {"byPath", server.FaultsServedByPath()}};
    return Answer{200, j.dump(), "application/json", {}};
  });

  server.HandleExact("GET", "/control/records", kControl, [&server](const Call& c) {
    // Only ids=0 leaves out the lists of record IDs; the number held is given either way.
    const bool ids = c.Param("ids") != "0";
    nlohmann::json keys = nlohmann::json::array();
    for (const KeyRecords& k : server.RecordsByKey()) {
      nlohmann::json e = {{"key", k.key_id},
                          {"accepted", k.tally.accepted},
                          {"duplicates", k.tally.duplicates},
                          {"conflicts", k.tally.conflicts},
                          {"rejected", k.tally.rejected},
                          {"held", k.ids.size()}};
      if (ids) e["ids"] = k.ids;
      keys.push_back(std::move(e));
    }
    return Answer{200, nlohmann::json{{"keys", std::move(keys)}}.dump(), "application/json", {}};
  });

  server.HandleExact("DELETE", "/control/faults", kControl, [&server](const Call&) {
    server.ClearFaults();
    return Answer{200, "{}", "application/json", {}};
  });

  server.HandleExact("POST", "/control/approve", kControl, [&server](const Call& c) {
    nlohmann::json j = nlohmann::json::parse(c.body, nullptr, false);
    if (!j.is_object()) return ErrorAnswer(400, "want {\"id\":...,\"user\":...}");
    // A missing user becomes "player", the same name that the sign-in page and automatic approval
    // use.
    auto done = server.Approve(j.value("id", ""), j.value("user", "player"));
    if (!done) return ErrorAnswer(404, done.error().Text());
    return Answer{200, "{}", "application/json", {}};
  });

  server.HandleExact("POST", "/control/feeds", kControl, [&server](const Call& c) {
    if (auto r = server.SetFeeds(c.body); !r) return ErrorAnswer(400, r.error().Text());
    return Answer{200, "{}", "application/json", {}};
  });

  server.HandleExact("POST", "/control/characters", kControl, [&server](const Call& c) {
    nlohmann::json j = nlohmann::json::parse(c.body, nullptr, false);
    // contains() has to come before the index, because operator[] on a non-const object would
    // insert a missing member.
    if (!j.is_object() || !j.contains("characters") || !j["characters"].is_array())
      return ErrorAnswer(400, "want {\"user\":...,\"characters\":[{\"guid\":...,\"name\":...}]}");
    std::vector<std::pair<std::string, std::string>> chars;
    // Entries that aren't objects are skipped, and a missing guid or name becomes an empty string.
    for (const auto& ch : j["characters"])
      if (ch.is_object()) chars.emplace_back(ch.value("guid", ""), ch.value("name", ""));
    server.SetCharacters(j.value("user", "player"), std::move(chars));
    return Answer{200, "{}", "application/json", {}};
  });

  // Requests received, by path as sent: every answer counted, scripted ones included.
  server.HandleExact("GET", "/control/requests", kControl, [st](const Call&) {
    base::MutexLock l(st->mu);
    return Answer{200, nlohmann::json(st->requests).dump(), "application/json", {}};
  });

  server.HandleExact("GET", "/control/stats", kControl, [&server](const Call&) {
    // This st is a set of counts returned by value and not the state pointer of the other
    // handlers, so no lock is taken here.
    Stats st = server.Counts();
    nlohmann::json j = {{"keys", st.keys},
                        {"records", st.records},
                        {"logins", st.logins},
                        {"addonKeys", st.addon_keys},
                        {"duels", st.duels},
                        {"reports", st.reports},
                        {"tallyRows", st.tally_rows},
                        {"tallyDamage", st.tally_damage},
                        {"tallyHealing", st.tally_healing},
                        {"ledgerAlerts", st.ledger_alerts},
                        {"warActions", st.war_actions},
                        {"portraits", st.portraits},
                        {"cards", st.cards},
                        {"catchups", st.catchups}};
    return Answer{200, j.dump(), "application/json", {}};
  });
}

}  // namespace ostrel::devserver
