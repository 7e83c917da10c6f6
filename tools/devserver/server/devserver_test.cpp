/*
 * Runs a real server inside the test process on a free loopback port and drives it in three ways:
 * through the API client, through plain HTTP calls and hand-signed posts for input that client
 * would not send, and through raw sockets for slow or stalled connections. What the server did is
 * then read from its answers, from the Server's own methods or from the control endpoints. No
 * server is shared between tests, so counts start at zero unless a data folder is reused. A key
 * has to be registered before its signed requests are taken, which is why the tests that upload or
 * catch up call Register first. The last test starts the built binary instead and reads what it
 * prints.
 */
#include "tools/devserver/server/devserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "internal/apiclient/apiclient.h"
#include "internal/apiclient/catchup.h"
#include "internal/base/base64/base64.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/protocol/catchup.h"
#include "internal/protocol/codec.h"
#include "internal/record/record.h"
#include "internal/sign/sign.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"
#include "internal/verify/note.h"

// POSIX leaves the declaration of this variable to the program. The spawned binary in the last
// test is given it, so it runs with the test's own environment.
extern char** environ;

namespace ostrel::devserver {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();

// The seed is one character repeated 32 times, so the same letter gives the same key in any test
// and after a server restart, and different letters give different accounts.
sign::Key keyOf(char c) { return sign::KeyFromSeed(std::string(32, c)).value(); }

// EXPECT is used here because a failing ASSERT returns without a value, which a function with a
// result cannot do. A failed start is recorded as a test failure and yields null.
std::unique_ptr<Server> start(Options opt = {}) {
  auto s = Server::Start(std::move(opt));
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// The client gets the public key of this very server, so it has to be built after the server has
// started and again for another server with another seed. Clients differ only in their key; the
// install ID is the same for all of them.
std::shared_ptr<apiclient::Client> clientOf(const Server& s, char seed) {
  return apiclient::New({.BaseURL = s.URL(),
                         .Key = keyOf(seed),
                         .InstallID = "00112233445566778899aabbccddeeff",
                         .ServerKey = std::make_shared<apiclient::Ed25519Verifier>(s.PublicKey())});
}

// The same origin and sequence number give an equal record each time, which is what lets tests
// send a duplicate by calling this again. The ID is the origin and the number joined by a colon,
// such as "Bob Realm:2", and the tests look for that text in answers.
record::RecordPtr makeRecord(std::string origin, int64_t seq) {
  auto r = std::make_shared<record::Record>();
  r->Kind = "death";
  r->Origin = origin;
  r->Seq = seq;
  r->ID = origin + ":" + std::to_string(seq);
  r->T = 1700000000;
  r->Data = {{"zone", std::string("Ashvale")}};
  // Taken last, from the filled record. Code that edits a record's data afterwards has to compute
  // it again, as the conflict test does.
  r->Hash = record::AddonHash(*r);
  return r;
}

// A request signed by hand, to send what the client never would.
httplib::Result signedPost(const Server& s, const sign::Key& key, const std::string& path,
                           const std::string& body) {
  // The signature covers the method, path, time and body, so the values sent below must be exactly
  // these; the time goes out as the text that was signed, not as a second reading of the clock.
  auto sr = key.SignRequest("POST", path, std::chrono::system_clock::now(), body);
  httplib::Client http("127.0.0.1", s.Port());
  httplib::Headers h = {
      {"X-Ostrel-Key", key.ID()},
      {"X-Ostrel-Time", sr.Time},
      {"X-Ostrel-Signature", base::Base64Encode(sr.Signature, base::Base64::URLRaw)}};
  // The result is empty when no answer came at all, so callers check it before they look at the
  // status.
  return http.Post(path.c_str(), h, body, "application/json");
}

TEST(Devserver, AnswersAreSignedAndUnsignedRequestsRefused) {
  auto s = start();
  httplib::Client http("127.0.0.1", s->Port());
  // No key headers are sent, so the request is refused before its body matters. The nonce is sent
  // because the answer's signature has to repeat it.
  auto r = http.Post("/v1/records", {{"X-Ostrel-Nonce", "abcd"}}, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"unknown key"})");
  // The answer's signature covers the nonce, method, path, status and body.
  auto sig =
      base::Base64Decode(r->get_header_value("X-Ostrel-Server-Signature"), base::Base64::Std);
  ASSERT_TRUE(sig);
  unsigned char h[32];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(r->body.data()), r->body.size());
  // The signed text is rebuilt by hand: a fixed label, then the nonce, method, path, status and
  // the hex SHA-256 of the body, each on a line of its own with a line feed after the last one
  // too. A single byte of difference would fail the check.
  std::string msg = "ostrel-response-v1\nabcd\nPOST\n/v1/records\n401\n" +
                    base::HexEncode(std::string_view(reinterpret_cast<char*>(h), 32)) + "\n";
  EXPECT_TRUE(sign::VerifySignature(s->PublicKey(), msg, *sig));
  // The verifier key text names the same key.
  auto v = verify::ParseVerifierKey(s->VerifierKey());
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_TRUE(v->Verify(msg, *sig));
  // Notes signed by the server open with its verifier key.
  auto note = verify::OpenNote(s->SignNote("devserver/log\n5\nAAAA\n"), *v);
  ASSERT_TRUE(note) << note.error().Text();
  EXPECT_EQ(note->text, "devserver/log\n5\nAAAA\n");

  // Unknown paths are a signed 404; control answers are not signed.
  r = http.Get("/v1/nothing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // This request carried no nonce, and the answer is signed all the same.
  EXPECT_TRUE(r->has_header("X-Ostrel-Server-Signature"));
  r = http.Get("/control/stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has_header("X-Ostrel-Server-Signature"));
}

TEST(Devserver, RegistrationMustBeSignedByTheKeyItNames) {
  auto s = start();
  sign::Key a = keyOf('a'), b = keyOf('b');
  // The body names the public key of a. Sent under the signature of b it is refused, and the same
  // bytes signed by a are taken.
  protocol::RegisterRequest req{base::Base64Encode(a.Public(), base::Base64::URLRaw), "1", "x"};
  std::string body = protocol::Marshal(req).value();
  auto r = signedPost(*s, b, "/v1/keys", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = signedPost(*s, a, "/v1/keys", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"keyId\":\"" + a.ID() + "\"}");
  // A signature over other bytes than those sent is refused.
  auto sr = a.SignRequest("POST", "/v1/keys", std::chrono::system_clock::now(), body + " ");
  httplib::Client http("127.0.0.1", s->Port());
  // The signature was made over the body with one blank added, while the body is sent without it.
  // Key and time are right, so the refusal comes from the body alone.
  r = http.Post("/v1/keys",
                {{"X-Ostrel-Key", a.ID()},
                 {"X-Ostrel-Time", sr.Time},
                 {"X-Ostrel-Signature", base::Base64Encode(sr.Signature, base::Base64::URLRaw)}},
                body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"bad request signature"})");
}

TEST(Devserver, RecordsAreCheckedAgainstTheirOwnSignatures) {
  auto s = start();
  auto c = clientOf(*s, 'a');
  ASSERT_TRUE(c->Register(kCtx, "1"));
  sign::Key a = keyOf('a'), b = keyOf('b');
  auto good = makeRecord("Bob Realm", 1);
  auto other = makeRecord("Bob Realm", 2);
  protocol::UploadRequest req;
  // Signed by the key that also signs the request: the one record of the three that should be
  // accepted.
  req.Records.push_back({protocol::FromRecord(*good),
                         base::Base64Encode(a.SignRecord(*good), base::Base64::URLRaw), false,
                         true});
  // Signed by another key than the request's.
  req.Records.push_back({protocol::FromRecord(*other),
                         base::Base64Encode(b.SignRecord(*other), base::Base64::URLRaw), false,
                         true});
  // Its data changed after signing.
  protocol::Record changed = protocol::FromRecord(*other);
  // ID and sequence number are moved to 3 so that they agree with the record whose signature is
  // attached below; the data is then changed once the entry is in the list.
  changed.ID = "Bob Realm:3";
  changed.Seq = 3;
  req.Records.push_back(
      {changed, base::Base64Encode(a.SignRecord(*makeRecord("Bob Realm", 3)), base::Base64::URLRaw),
       false, true});
  req.Records.back().Record.Data["zone"] = std::string("Elsewhere");
  auto r = signedPost(*s, a, "/v1/records", protocol::Marshal(req).value());
  ASSERT_TRUE(r);
  // A batch with bad records in it is still answered 200. Each record is judged alone, and the
  // refused ones are listed in the order sent.
  ASSERT_EQ(r->status, 200) << r->body;
  auto out = protocol::Unmarshal<protocol::UploadResponse>(r->body).value();
  EXPECT_EQ(out.Accepted, 1);
  ASSERT_EQ(out.Rejected.size(), 2u);
  EXPECT_EQ(out.Rejected[0].ID, "Bob Realm:2");
  EXPECT_EQ(out.Rejected[0].Reason, "bad signature");
  EXPECT_EQ(out.Rejected[1].ID, "Bob Realm:3");
}

TEST(Devserver, CatchUpPagesThroughOtherAccountsRecords) {
  auto s = start();
  auto mine = clientOf(*s, 'a'), theirs = clientOf(*s, 'b');
  ASSERT_TRUE(mine->Register(kCtx, "1"));
  ASSERT_TRUE(theirs->Register(kCtx, "1"));
  // Sends 1001 records, one more than the default catch-up page of 1000. The loop starts at 1, 501
  // and 1001, which makes batches of 500, 500 and 1; the second bound in the inner loop cuts the
  // last one short.
  for (int from = 1; from <= 1001; from += 500) {
    std::vector<apiclient::Item> items;
    for (int i = from; i < from + 500 && i <= 1001; ++i)
      items.push_back({makeRecord("Ann Realm", i), false, true});
    auto up = theirs->Upload(kCtx, items);
    ASSERT_TRUE(up) << up.error().Text();
  }
  protocol::CatchUpRequest req;
  req.Faction = "Horde";
  auto cu = mine->CatchUp(kCtx, req);
  ASSERT_TRUE(cu) << cu.error().Text();
  EXPECT_EQ(cu->Records.size(), 1000u);
  EXPECT_TRUE(cu->More);
  // Have gives, per origin, the sequence number the caller already holds up to. With 1000 named,
  // only record 1001 is left to send, and nothing remains after it.
  req.Have["Ann Realm"] = 1000;
  cu = mine->CatchUp(kCtx, req);
  ASSERT_TRUE(cu);
  ASSERT_EQ(cu->Records.size(), 1u);
  EXPECT_EQ(cu->Records[0]->Seq, 1001);
  EXPECT_FALSE(cu->More);
  // An account's own records don't come back to it.
  req.Have.clear();
  // Have was emptied first, so the empty answer can only come from the records being this
  // account's own and not from its claiming to hold them.
  cu = theirs->CatchUp(kCtx, req);
  ASSERT_TRUE(cu);
  EXPECT_TRUE(cu->Records.empty());
  // The side must be named.
  req.Faction = "";
  cu = theirs->CatchUp(kCtx, req);
  ASSERT_FALSE(cu);
  EXPECT_EQ(base::As<apiclient::HTTPError>(cu.error())->Status, 400);
}

// Only the public half is returned, as standard base64 without padding; the signatures on requests
// and records use the URL alphabet instead. Different characters give different keys, so a test
// can tell by the text which upload won.
std::string addonKeyText(char c) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::fill(std::begin(seed), std::end(seed), static_cast<unsigned char>(c));
  crypto_sign_seed_keypair(pk, sk, seed);
  return base::Base64Encode(std::string_view(reinterpret_cast<char*>(pk), sizeof pk),
                            base::Base64::StdRaw);
}

TEST(Devserver, CatchUpCarriesFeedsRequestsUntilAnsweredAndAddonKeys) {
  auto s = start();
  auto mine = clientOf(*s, 'a'), theirs = clientOf(*s, 'b');
  ASSERT_TRUE(mine->Register(kCtx, "1"));
  ASSERT_TRUE(theirs->Register(kCtx, "1"));
  // The server runs on the system clock by default, so expiry times built from the same clock are
  // an hour ahead for R1 and R2 and one second past for R3.
  int64_t now = base::UnixSeconds(base::SystemClock().Now());
  // The doubled braces are how fmt writes a literal brace; {0} and {1} are the two expiry times.
  // "records" and "more" are included to show that the call accepts a body that has them.
  ASSERT_TRUE(s->SetFeeds(fmt::format(
      R"({{"records":[{{"kind":"x"}}],"more":true,
          "notices":[{{"b":"B1","g":"Player-1-T","n":"Tom","a":12.5,"p":"Ann","t":5}}],
          "requests":[{{"id":"R1","character":"Al","targetName":"Tom","amount":3,"t":1,"expires":{0}}},
                      {{"id":"R2","character":"Al","targetName":"Kim","amount":4,"t":1,"expires":{0}}},
                      {{"id":"R3","character":"Al","targetName":"Old","amount":1,"t":1,"expires":{1}}}],
          "rulesets":{{"r1":"pvp"}}}})",
      now + 3600, now - 1)));
  // Feeds in a form the answer doesn't take are refused.
  EXPECT_FALSE(s->SetFeeds(R"({"notices":{"b":1}})"));
  httplib::Client http("127.0.0.1", s->Port());
  auto bad = http.Post("/control/feeds", R"({"requests":5})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // Valid feeds posted here take the place of those set above: the notice is gone from the next
  // catch-up and the link appears.
  auto good =
      http.Post("/control/feeds", R"({"notices":[],"links":[{"name":"Al","realm":"R","t":1}]})",
                "application/json");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  auto linked = mine->CatchUp(kCtx, protocol::CatchUpRequest{.Faction = "Horde"});
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->Feeds.Links.size(), 1u);
  EXPECT_TRUE(linked->Feeds.Notices.empty());
  // Sets the notice and the requests again, since the post above put other feeds in their place.
  ASSERT_TRUE(s->SetFeeds(fmt::format(
      R"({{"notices":[{{"b":"B1","g":"Player-1-T","n":"Tom","a":12.5,"p":"Ann","t":5}}],
          "requests":[{{"id":"R1","character":"Al","targetName":"Tom","amount":3,"t":1,"expires":{0}}},
                      {{"id":"R2","character":"Al","targetName":"Kim","amount":4,"t":1,"expires":{0}}},
                      {{"id":"R3","character":"Al","targetName":"Old","amount":1,"t":1,"expires":{1}}}],
          "rulesets":{{"r1":"pvp"}}}})",
      now + 3600, now - 1)));

  // Uploaded by the other account, so finding it in the first account's answer below shows that
  // addon keys are passed on between accounts.
  ASSERT_TRUE(theirs->UploadAddonKeys(kCtx, {{"Bo", "Player-1-B", addonKeyText('k'), 0}}));
  protocol::CatchUpRequest req;
  req.Faction = "Horde";
  // The answer to R1 travels in the same request whose reply is checked, so the server has to take
  // it in before it picks the requests to send.
  req.RequestAnswers.push_back({"R1", "posted", ""});
  auto cu = mine->CatchUp(kCtx, req);
  ASSERT_TRUE(cu) << cu.error().Text();
  EXPECT_TRUE(cu->Records.empty());  // the feeds' records are not taken
  EXPECT_FALSE(cu->More);
  ASSERT_EQ(cu->Feeds.Notices.size(), 1u);
  // 12.5 has an exact binary form, so comparing the doubles for equality is sound here.
  EXPECT_EQ(cu->Feeds.Notices[0].Amount, 12.5);
  // R1 was answered with this very request, R3 has expired.
  ASSERT_EQ(cu->Feeds.Requests.size(), 1u);
  EXPECT_EQ(cu->Feeds.Requests[0].ID, "R2");
  EXPECT_EQ(cu->Feeds.Rulesets.at("r1"), "pvp");
  ASSERT_EQ(cu->Feeds.AddonKeys.size(), 1u);
  EXPECT_EQ(cu->Feeds.AddonKeys[0].N, "Bo");
  EXPECT_EQ(cu->Feeds.AddonKeys[0].G, "Player-1-B");
  EXPECT_EQ(cu->Feeds.AddonKeys[0].K, addonKeyText('k'));
  // Answered by one account, a request is gone for every account.
  cu = theirs->CatchUp(kCtx, protocol::CatchUpRequest{.Faction = "Alliance"});
  ASSERT_TRUE(cu);
  // This account sent no answers of its own and named the other side, and R1 is still left out.
  ASSERT_EQ(cu->Feeds.Requests.size(), 1u);
  EXPECT_EQ(cu->Feeds.Requests[0].ID, "R2");
}

TEST(Devserver, AddonKeyFromBeforeAKeyResetIsRefused) {
  auto s = start();
  auto c = clientOf(*s, 'a');
  ASSERT_TRUE(c->Register(kCtx, "1"));
  // The last value is the key reset that the key belongs to. This one sets the mark at 200,
  // against which 100 is refused, 200 is taken and 300 is taken.
  auto up = c->UploadAddonKeys(kCtx, {{"Al", "Player-1-A", addonKeyText('1'), 200}});
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->Bound, 1);
  // The same character's key of an older reset: refused; of the same or a newer one: bound.
  up = c->UploadAddonKeys(kCtx, {{"Al", "Player-1-A", addonKeyText('2'), 100},
                                 {"Al", "Player-1-A", addonKeyText('3'), 200},
                                 {"Bo", "Player-1-B", "not a key", 0}});
  ASSERT_TRUE(up);
  // Counts this upload alone: key '3' is bound, while the older key and the malformed one are
  // refused. Refusals come in the order sent, with the character's name as the ID.
  EXPECT_EQ(up->Bound, 1);
  ASSERT_EQ(up->Refused.size(), 2u);
  EXPECT_EQ(up->Refused[0].ID, "Al");
  EXPECT_EQ(up->Refused[0].Reason, "replaced by a key reset");
  EXPECT_EQ(up->Refused[1].Reason, "not a valid addon key");
  up = c->UploadAddonKeys(kCtx, {{"Al", "Player-1-A", addonKeyText('4'), 300}});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Bound, 1);
  // Three keys were bound for this character in turn, each in place of the one before, so a single
  // key is held and the catch-up below carries the last.
  EXPECT_EQ(s->Counts().addon_keys, 1u);
  auto cu = c->CatchUp(kCtx, protocol::CatchUpRequest{.Faction = "Horde"});
  ASSERT_TRUE(cu);
  ASSERT_EQ(cu->Feeds.AddonKeys.size(), 1u);
  EXPECT_EQ(cu->Feeds.AddonKeys[0].K, addonKeyText('4'));
}

TEST(Devserver, CatchUpPageSize) {
  Options opt;
  opt.catchup_page = 2;
  auto s = start(opt);
  auto mine = clientOf(*s, 'a'), theirs = clientOf(*s, 'b');
  ASSERT_TRUE(mine->Register(kCtx, "1"));
  ASSERT_TRUE(theirs->Register(kCtx, "1"));
  ASSERT_TRUE(theirs->Upload(kCtx, {{makeRecord("Ann Realm", 1), false, true},
                                    {makeRecord("Ann Realm", 2), false, true},
                                    {makeRecord("Ann Realm", 3), false, true}}));
  auto cu = mine->CatchUp(kCtx, protocol::CatchUpRequest{.Faction = "Horde"});
  ASSERT_TRUE(cu);
  // Three records are waiting and the page holds two, so the answer is full and says that more
  // remain.
  EXPECT_EQ(cu->Records.size(), 2u);
  EXPECT_TRUE(cu->More);
}

TEST(Devserver, OptionsForSignIn) {
  Options opt;
  opt.require_login = true;
  opt.auto_approve = true;
  auto s = start(opt);
  auto c = clientOf(*s, 'a');
  ASSERT_TRUE(c->Register(kCtx, "1"));
  // The key is registered but has no user yet, so the upload is refused. The same record goes
  // through further down, once the sign-in is approved.
  auto up = c->Upload(kCtx, {{makeRecord("Bob Realm", 1), false, true}});
  ASSERT_FALSE(up);
  EXPECT_TRUE(base::Is(up.error(), apiclient::ErrSignInFirst));

  auto login = c->StartLogin(kCtx, "ACC");
  ASSERT_TRUE(login);
  auto st = c->LoginStatus(kCtx, login->ID);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "approved");
  // An automatic approval signs the key in under the fixed name "player", which the character list
  // below has to use as well.
  EXPECT_EQ(s->UserOf(c->Opts().Key->ID()), "player");
  EXPECT_TRUE(c->Upload(kCtx, {{makeRecord("Bob Realm", 1), false, true}}));

  // The approval page, as a browser opens it.
  auto other = clientOf(*s, 'b');
  ASSERT_TRUE(other->Register(kCtx, "1"));
  login = other->StartLogin(kCtx, "ACC2");
  ASSERT_TRUE(login);
  httplib::Client http("127.0.0.1", s->Port());
  auto page = http.Get(("/app-login?id=" + login->ID).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(s->UserOf(other->Opts().Key->ID()), "player");
  page = http.Get("/app-login?id=nothing");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);

  s->SetCharacters("player", {{"Player-1-0001", "Bob"}});
  auto info = c->KeyInfo(kCtx);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->Characters.size(), 1u);
  EXPECT_EQ(info->Characters[0].Status, "confirmed");
  // Both keys, a and b, are signed in as "player" by now, which makes two.
  EXPECT_EQ(info->AppsRunning, 2);
}

// A link code lasts 30 minutes, as the service's do (the program tells the user so); the account
// code 90 days.
TEST(Devserver, LinkCodesLastThirtyMinutes) {
  // Declared before the server, because the options hold only a pointer to it and it has to
  // outlive the server that reads it.
  base::FakeClock clock{base::FromUnixSeconds(1700000000)};
  Options opt;
  opt.auto_approve = true;
  opt.clock = &clock;
  auto s = start(opt);
  auto verifier = std::make_shared<apiclient::Ed25519Verifier>(s->PublicKey());
  // The client is given the same fake clock as the server. Request times may be at most five
  // minutes off the server's, so a client on the real clock would be refused.
  auto c = apiclient::New(
      {.BaseURL = s->URL(), .Key = keyOf('a'), .Now = &clock, .ServerKey = verifier});
  ASSERT_TRUE(c->Register(kCtx, "1"));
  auto login = c->StartLogin(kCtx, "ACC");
  ASSERT_TRUE(login);
  ASSERT_TRUE(c->LoginStatus(kCtx, login->ID));
  auto link = c->LinkCode(kCtx);
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ(link->Code.size(), 8u);
  // With the clock standing still the times are exact: 1700000000 + 1800 = 1700001800 here, and
  // 1700000000 + 7776000 = 1707776000 for the account code.
  EXPECT_EQ(link->ExpiresAt, 1700000000 + 30 * 60);
  auto account = c->AccountCode(kCtx);
  ASSERT_TRUE(account) << account.error().Text();
  EXPECT_EQ(account->ExpiresAt, 1700000000 + 90 * 86400);
}

TEST(Devserver, DataFolderKeepsKeysAndRecords) {
  testsupport::TempDir tmp;
  Options opt;
  opt.data_dir = tmp.Join("data");
  // An empty seed would give each start a random key; a fixed one keeps the answer-signing key the
  // same over the restart.
  opt.seed = std::string(32, 's');
  std::string key_id;
  {
    // The inner block ends this server's life before the second one opens the same folder.
    auto s = start(opt);
    auto c = clientOf(*s, 'a');
    ASSERT_TRUE(c->Register(kCtx, "1"));
    ASSERT_TRUE(c->Upload(kCtx, {{makeRecord("Bob Realm", 1), false, true},
                                 {makeRecord("Bob Realm", 2), false, true}}));
    auto login = c->StartLogin(kCtx, "ACC");
    // The sign-in is approved by hand under a name other than the automatic one, so the name found
    // after the restart must have come from the folder.
    ASSERT_TRUE(s->Approve(login->ID, "Tester"));
    key_id = c->Opts().Key->ID();
  }
  auto s = start(opt);
  EXPECT_EQ(s->Counts().keys, 1u);
  EXPECT_EQ(s->Counts().records, 2u);
  EXPECT_EQ(s->UserOf(key_id), "Tester");
  auto c = clientOf(*s, 'a');
  // The record is answered as a duplicate only if the restarted server has loaded it and found it
  // the same as the one sent.
  auto up = c->Upload(kCtx, {{makeRecord("Bob Realm", 2), false, true}});
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->Duplicates, 1);
}

TEST(Devserver, FaultsThroughTheControlEndpointAndAFile) {
  testsupport::TempDir tmp;
  std::string file = testsupport::WriteFile(
      tmp.Join("faults.json"), R"([{"path":"/v1/status","status":503,"body":"down"}])");
  Options opt;
  opt.faults_file = file;
  auto s = start(opt);
  httplib::Client http("127.0.0.1", s->Port());
  auto r = http.Get("/v1/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "down");
  // An entry gives one answer unless "times" says otherwise, so the second request is answered as
  // usual.
  r = http.Get("/v1/status");
  EXPECT_EQ(r->status, 200);

  r = http.Post("/control/faults",
                R"({"path":"*","status":429,"headers":{"Retry-After":"7"},"times":2})",
                "application/json");
  ASSERT_TRUE(r);
  // This counts the entries taken from the post. The single entry goes on to give two answers.
  EXPECT_EQ(r->body, R"({"queued":1})");
  for (int i = 0; i < 2; ++i) {
    r = http.Get("/v1/status");
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->get_header_value("Retry-After"), "7");
  }
  EXPECT_EQ(http.Get("/v1/status")->status, 200);

  http.Post("/control/faults", R"({"path":"/v1/status","status":500})", "application/json");
  http.Delete("/control/faults");
  // The queued 500 was dropped before any request could use it.
  EXPECT_EQ(http.Get("/v1/status")->status, 200);
  // One 503, two 429s and three ordinary answers. Posts to the control endpoint count under their
  // own path.
  EXPECT_EQ(s->Requests("/v1/status"), 6);

  // 600000 ms is ten minutes, above the limit of 60 seconds, so the script is refused and nothing
  // is queued.
  r = http.Post("/control/faults", R"({"path":"/v1/status","delayMs":600000})", "application/json");
  EXPECT_EQ(r->status, 400);
}

TEST(Devserver, CountsEachKeysUploadsAndTheFaultsServed) {
  auto s = start();
  auto a = clientOf(*s, 'a'), b = clientOf(*s, 'b');
  ASSERT_TRUE(a->Register(kCtx, "1"));
  ASSERT_TRUE(b->Register(kCtx, "1"));
  // Sent with the higher number first, so that the order of the IDs checked below shows that they
  // are sorted.
  ASSERT_TRUE(a->Upload(kCtx, {{makeRecord("Bob Realm", 2), false, true},
                               {makeRecord("Bob Realm", 1), false, true}}));
  // Again, beside a record whose data changed under a held ID.
  auto edited = std::make_shared<record::Record>(*makeRecord("Bob Realm", 2));
  edited->Data["zone"] = std::string("Elsewhere");
  // The hash is made to fit the changed data and the client signs the result, so the record is
  // sound in itself and clashes only with the one held under its ID.
  edited->Hash = record::AddonHash(*edited);
  record::RecordPtr changed = edited;
  auto up = a->Upload(kCtx, {{makeRecord("Bob Realm", 1), false, true}, {changed, false, true}});
  ASSERT_TRUE(up) << up.error().Text();
  // A record signed by another key is refused.
  sign::Key other = keyOf('c');
  auto stray = makeRecord("Ann Realm", 9);
  protocol::UploadRequest req;
  req.Records.push_back({protocol::FromRecord(*stray),
                         base::Base64Encode(other.SignRecord(*stray), base::Base64::URLRaw), false,
                         true});
  // The request is signed by b and the record inside by c. The refusal is counted for b, who sent
  // it, and c never shows up in the list of keys.
  ASSERT_EQ(signedPost(*s, keyOf('b'), "/v1/records", protocol::Marshal(req).value())->status, 200);
  ASSERT_TRUE(b->Upload(kCtx, {{makeRecord("Ann Realm", 1), false, true}}));

  httplib::Client http("127.0.0.1", s->Port());
  // Scripted answers are counted as they are given, not as they are queued.
  ASSERT_EQ(http.Post("/control/faults",
                      R"([{"path":"/v1/records","status":429,"headers":{"Retry-After":"0"}},
                          {"path":"/v1/status","delayMs":5,"times":2},
                          {"path":"/v1/status","truncate":10},
                          {"path":"*","status":503,"times":3}])",
                      "application/json")
                ->status,
            200);
  // The 429 for this path was queued ahead of the entry for any path, so it is the one used. The
  // upload never reaches the record endpoint and leaves the tally of a unchanged.
  EXPECT_FALSE(a->Upload(kCtx, {{makeRecord("Bob Realm", 3), false, true}}));
  // Two slow answers, a cut one, then the first of the 503s for any path.
  for (int i = 0; i < 4; ++i) http.Get("/v1/status");

  auto keys = nlohmann::json::parse(http.Get("/control/records")->body)["keys"];
  ASSERT_EQ(keys.size(), 2u);
  std::map<std::string, nlohmann::json> byKey;
  for (const auto& k : keys) byKey[k["key"].get<std::string>()] = k;
  const auto& ka = byKey.at(keyOf('a').ID());
  EXPECT_EQ(ka["accepted"], 2);
  EXPECT_EQ(ka["duplicates"], 1);
  EXPECT_EQ(ka["conflicts"], 1);
  EXPECT_EQ(ka["rejected"], 0);
  // The conflicting record neither replaced the held one nor was added beside it, so two remain.
  EXPECT_EQ(ka["held"], 2);
  EXPECT_EQ(ka["ids"], nlohmann::json({"Bob Realm:1", "Bob Realm:2"}));
  const auto& kb = byKey.at(keyOf('b').ID());
  EXPECT_EQ(kb["accepted"], 1);
  EXPECT_EQ(kb["rejected"], 1);
  EXPECT_EQ(kb["ids"], nlohmann::json({"Ann Realm:1"}));
  EXPECT_FALSE(
      nlohmann::json::parse(http.Get("/control/records?ids=0")->body)["keys"][0].contains("ids"));
  auto mine = s->RecordsByKey();
  ASSERT_EQ(mine.size(), 2u);

  auto faults = nlohmann::json::parse(http.Get("/control/faults")->body);
  // An answer with a scripted status is counted under that status, and one without under what was
  // done to it. The five answers are the upload's 429 and the four for the status path.
  EXPECT_EQ(faults["served"], nlohmann::json({{"429", 1}, {"503", 1}, {"slow", 2}, {"cut", 1}}));
  // The 503 came from the entry for any path but is counted under the path that was requested, not
  // under "*".
  EXPECT_EQ(faults["byPath"]["/v1/status"], nlohmann::json({{"503", 1}, {"slow", 2}, {"cut", 1}}));
  // The entry for any path had three answers and has given one. This figure is the answers still
  // to come, unlike the number of entries that a post reports.
  EXPECT_EQ(faults["queued"], 2);
  EXPECT_EQ(s->FaultsServed().at("429"), 1u);
  auto requests = nlohmann::json::parse(http.Get("/control/requests")->body);
  EXPECT_EQ(requests["/v1/status"], 4);
  // Three uploads by a, the hand-signed post and one upload by b. The request answered with the
  // scripted 429 is among them.
  EXPECT_EQ(requests["/v1/records"], 5);
}

// The tally's figures are added up as the rows come, and a scripted answer may let the first
// requests of its path through untouched.
TEST(Devserver, TallyFiguresAndAFaultAfterTheFirstRequests) {
  auto s = start();
  auto a = clientOf(*s, 'a');
  ASSERT_TRUE(a->Register(kCtx, "1"));
  // With one request skipped and one answer to give, the three uploads below are taken, refused
  // and taken.
  ASSERT_TRUE(s->AddFault({.path = "/v1/combat-tally", .status = 503, .skip = 1}));
  protocol::CombatTallyRequest req{
      "Player-1",
      {{"Player-2", "Foe", "Horde", "Z", 5, 100, 7}, {"Player-3", "", "Alliance", "Z", 5, 20, 0}}};
  EXPECT_TRUE(a->UploadCombatTally(kCtx, req));
  EXPECT_FALSE(a->UploadCombatTally(kCtx, req));  // the scripted 503
  EXPECT_TRUE(a->UploadCombatTally(kCtx, req));
  devserver::Stats st = s->Counts();
  // Two uploads of two rows were taken: damage 2 × (100 + 20) = 240 and healing 2 × (7 + 0) = 14.
  // The refused upload in between adds nothing.
  EXPECT_EQ(st.tally_rows, 4u);
  EXPECT_EQ(st.tally_damage, 240);
  EXPECT_EQ(st.tally_healing, 14);
  httplib::Client http("127.0.0.1", s->Port());
  auto j = nlohmann::json::parse(http.Get("/control/stats")->body);
  EXPECT_EQ(j["tallyDamage"], 240);
  EXPECT_EQ(j["tallyHealing"], 14);
  EXPECT_FALSE(ParseFaults(R"({"path":"a","skip":-1})"));
}

TEST(Devserver, ParseFaultsChecksEveryField) {
  auto one =
      ParseFaults(R"({"path":"/v1/keys","status":429,"headers":{"Retry-After":"120"},"body":"x",)"
                  R"("delayMs":250,"signature":"bad","size":10,"truncate":3,"times":4})");
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->size(), 1u);
  const Fault& f = (*one)[0];
  EXPECT_EQ(f.path, "/v1/keys");
  EXPECT_EQ(f.status, 429);
  ASSERT_EQ(f.headers.size(), 1u);
  EXPECT_EQ(f.headers[0].second, "120");
  EXPECT_EQ(f.body, "x");
  EXPECT_EQ(f.delay, 250ms);
  EXPECT_EQ(f.signature, Fault::Signature::Bad);
  EXPECT_EQ(f.size, 10u);
  EXPECT_EQ(f.truncate, 3u);
  EXPECT_EQ(f.times, 4);
  EXPECT_EQ(ParseFaults(R"([{"path":"a"},{"path":"b"}])")->size(), 2u);

  // Numbers are tried just outside their range: status 99 and 600, and a delay of 60001 ms against
  // a limit of 60000. A size of 1e3 is refused for being written as a float, and 200000000 exceeds
  // the limit of 134217728 bytes. A line break in a header value is refused because it could begin
  // another header.
  for (std::string bad :
       {"", "[1]", R"({})", R"({"path":""})", R"({"path":"a","status":99})",
        R"({"path":"a","status":600})", R"({"path":"a","delayMs":-1})",
        R"({"path":"a","delayMs":60001})", R"({"path":"a","signature":"odd"})",
        R"({"path":"a","times":0})", R"({"path":"a","headers":{"X":"a\r\nY: b"}})",
        R"({"path":"a","headers":{"X":1}})", R"({"path":"a","size":1e3})",
        R"({"path":"a","size":200000000})"})
    EXPECT_FALSE(ParseFaults(bad)) << bad;
}

TEST(Devserver, JSONRequestsAreDecodedAndCheckedBeforeTheirWork) {
  auto s = start();
  sign::Key a = keyOf('a');
  auto c = clientOf(*s, 'a');
  ASSERT_TRUE(c->Register(kCtx, "1"));
  // An empty answer means that only the status is checked.
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  };
  // Builds 51 entries, one over the limit of 50. Each is well formed, so the refusal comes from
  // the count.
  const std::string fiftyOne = [] {
    std::string b = R"({"duels":[)";
    for (int i = 0; i < 51; ++i) b += std::string(i ? "," : "") + R"({"id":"d","start":1})";
    return b + "]}";
  }();
  const Case cases[] = {
      {"/v1/duels", "not json", 400, ""},
      {"/v1/duels", R"({"duels":[{"id":5}]})", 400,
       R"({"error":"bad request: duels[0].id: want text, got integer"})"},
      {"/v1/duels", fiftyOne, 400, R"({"error":"at most 50 duels a request"})"},
      {"/v1/combat-tally", R"({"character":"x","rows":[]})", 200, "{}"},
      // Each action's body is read as its own request type.
      {"/v1/guild/tax", R"({"guid":"Player-1","percent":"5"})", 400,
       R"({"error":"bad request: percent: want integer, got text"})"},
      {"/v1/war/roster", R"({"guid":"Player-1","war":1,"roster":"x"})", 400,
       R"({"error":"bad request: roster: want list, got text"})"},
      {"/v1/war/declare", R"({"race":{"start":5}})", 400,
       R"({"error":"an action names its character by guid"})"},
  };
  for (const Case& tc : cases) {
    // Signed by a registered key, so a 400 comes from reading the body and not from the signature
    // check that runs first.
    auto r = signedPost(*s, a, tc.path, tc.body);
    ASSERT_TRUE(r) << tc.path;
    EXPECT_EQ(r->status, tc.status) << tc.path << " " << tc.body;
    if (!tc.answer.empty()) {
      EXPECT_EQ(r->body, tc.answer) << tc.path;
    }
  }
  // Every path of the action table is answered, through the client that sends by it.
  protocol::WarActionBody bodies[] = {
      protocol::DeclareRequest{.GUID = "Player-1"},  protocol::TimeRequest{.GUID = "Player-1"},
      protocol::AnswerRequest{.GUID = "Player-1"},   protocol::SignupRequest{.GUID = "Player-1"},
      protocol::RosterRequest{.GUID = "Player-1"},   protocol::AlliesRequest{.GUID = "Player-1"},
      protocol::OfficersRequest{.GUID = "Player-1"}, protocol::TaxRequest{.GUID = "Player-1"}};
  // Bodies and paths are paired by index. The array above has to follow the order of the action
  // table and have at least as many entries, so a new action needs its body added at the same
  // position.
  for (size_t i = 0; i < protocol::kWarActionPaths.size(); ++i) {
    auto ans = c->WarAction(kCtx, protocol::kWarActionPaths[i].Action, bodies[i]);
    ASSERT_TRUE(ans) << protocol::kWarActionPaths[i].Action << ": " << ans.error().Text();
    EXPECT_TRUE(ans->OK);
  }
  // The malformed war requests sent earlier in this test were not counted, so the figure is
  // exactly the number of actions in the table.
  EXPECT_EQ(s->Counts().war_actions, protocol::kWarActionPaths.size());
}

TEST(Devserver, WarActionsOnlyForTheUsersConfirmedCharacters) {
  Options opt;
  opt.require_login = true;
  auto s = start(opt);
  auto c = clientOf(*s, 'a');
  ASSERT_TRUE(c->Register(kCtx, "1"));
  const protocol::TaxRequest tax{.GUID = "Player-1-0001", .Percent = 5};
  auto ans = c->WarAction(kCtx, "tax", tax);
  ASSERT_FALSE(ans);
  // Without a signed-in user the call fails as a whole. Once there is one, a character that isn't
  // theirs is refused inside an ordinary answer, as the next case shows.
  EXPECT_TRUE(base::Is(ans.error(), apiclient::ErrSignInFirst)) << ans.error().Text();

  auto login = c->StartLogin(kCtx, "ACC");
  ASSERT_TRUE(login);
  ASSERT_TRUE(s->Approve(login->ID, "player"));
  s->SetCharacters("player", {{"Player-1-0002", "Ann"}});
  ans = c->WarAction(kCtx, "tax", tax);
  // The call itself succeeds here; the refusal is in the answer's body, so callers have to look at
  // Done() or Refusal as well as at the result.
  ASSERT_TRUE(ans) << ans.error().Text();
  EXPECT_FALSE(ans->Done());
  ASSERT_TRUE(ans->Refusal);
  EXPECT_EQ(ans->Refusal->Code, "not_linked");
  EXPECT_EQ(ans->Refusal->Detail, "that character is not one of your confirmed characters");
  EXPECT_EQ(s->Counts().war_actions, 0u);

  s->SetCharacters("player", {{"Player-1-0002", "Ann"}, {"Player-1-0001", "Bob"}});
  ans = c->WarAction(kCtx, "tax", tax);
  ASSERT_TRUE(ans) << ans.error().Text();
  EXPECT_TRUE(ans->Done());
  EXPECT_EQ(s->Counts().war_actions, 1u);
}

TEST(Devserver, RequestHistoryIsBounded) {
  auto s = start();
  apiclient::HTTPClient http;
  // 5 MiB is over the 4 MiB kept of a body. Four cut bodies already come to the 16 MiB the history
  // may hold, so six requests are enough to push the first one out.
  const std::string big(5u << 20, 'x');
  for (int i = 0; i < 6; ++i) {
    std::string path = "/v1/big" + std::to_string(i);
    auto r = http.Do(kCtx, {"POST", s->URL() + path, {{"Content-Type", "application/json"}}, big},
                     1 << 20);
    ASSERT_TRUE(r) << r.error().Text();
    // The path is unknown and the request unsigned, yet it is recorded like any other.
    EXPECT_EQ(r->Status, 404) << r->Body;
    EXPECT_LE(s->HistoryBytes(), kMaxHistoryBytes);
  }
  // The newest bodies are kept, each cut to its first kMaxKeptBody bytes; the oldest are gone,
  // though still counted.
  EXPECT_TRUE(s->LastBody("/v1/big5") == big.substr(0, kMaxKeptBody));
  EXPECT_EQ(s->LastBody("/v1/big0"), "");
  EXPECT_EQ(s->LastHeader("/v1/big0", "Content-Type"), std::nullopt);
  EXPECT_EQ(s->Requests("/v1/big0"), 1);
  // Many small requests: only the latest kMaxHistory stay.
  for (size_t i = 0; i < kMaxHistory + 10; ++i)
    ASSERT_TRUE(http.Do(kCtx, {"GET", s->URL() + "/v1/small", {}, std::nullopt}, 1 << 20));
  // 266 requests came after the big ones, more than the 256 places in the history, so the big
  // bodies are gone and the bytes held drop below 1 MiB. The count per path is kept apart from the
  // history and still says 266.
  EXPECT_EQ(s->LastBody("/v1/big5"), "");
  EXPECT_LT(s->HistoryBytes(), 1u << 20);
  EXPECT_EQ(s->Requests("/v1/small"), int(kMaxHistory + 10));
}

// A raw loopback connection to the server, with a receive time-out.
int rawConnect(int port) {
  // The caller owns the returned descriptor and closes it; -1 means that no connection was made.
  // The close-on-exec flag keeps it from being inherited by a spawned program.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Without a limit, a server that never closed the connection would leave a reading test waiting
  // for good; with it, recv gives up after 30 seconds and returns -1.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(Devserver, SlowClientsDontStopItAnsweringOthers) {
  auto s = start();
  // More clients than a fixed pool of 32 workers would hold, each sending its request's header
  // lines one at a time, quicker than the read time-out (5 s), for as long as the test lasts (a
  // minute at most): a server that served them from a fixed pool would answer nobody else before
  // they are done.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    int fd = rawConnect(s->Port());
    ASSERT_GE(fd, 0);
    // The blank line that ends the headers is left out, so the server has to go on waiting for the
    // rest of the request.
    const std::string start = "GET /v1/status HTTP/1.1\r\nHost: x\r\n";
    // MSG_NOSIGNAL turns a write to a connection the other side has closed into an error;
    // otherwise SIGPIPE would end the whole test process.
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false}, trickling{true};
  std::thread trickle([&] {
    auto end = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (!stop && std::chrono::steady_clock::now() < end) {
      // Each round adds one more complete header line to every connection. Failed sends are
      // ignored, since the test only needs the connections to be kept busy.
      for (int fd : slow) (void)::send(fd, "X: y\r\n", 6, MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
    }
    trickling = false;
  });
  auto st = clientOf(*s, 'a')->Status(kCtx);
  // Read before the thread is told to stop; afterwards the flag would be false in any case and
  // prove nothing.
  const bool whileTrickling = trickling;
  stop = true;
  // The thread is joined before the descriptors it writes to are closed, and before the first
  // ASSERT below. An ASSERT that returned early past a thread still joinable would end the
  // process.
  trickle.join();
  for (int f : slow) ::close(f);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(whileTrickling) << "answered only once the slow clients were done";
}

TEST(Devserver, AStalledRequestIsLetGoAfterTheReadTimeout) {
  // A short time-out, so that its end and the default's (5 s) are far apart on a busy machine.
  Options opt;
  opt.read_timeout = 100ms;
  auto s = start(opt);
  int fd = rawConnect(s->Port());
  ASSERT_GE(fd, 0);
  const std::string part = "GET /v1/status HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
  auto t0 = std::chrono::steady_clock::now();
  char buf[512];
  ssize_t n;
  // Whatever the server may send before it closes is read and dropped. The loop ends with 0 on an
  // orderly close and with -1 on an error or the receive time-out.
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0);  // closed by the server, not the receive time-out of 30 s
  // Four seconds lies well above the 100 ms set here and below the default of 5 s, so a server
  // that ignored the option would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // nor after the default read time-out
  ::close(fd);
}

TEST(Devserver, TheBinaryPrintsWhereItListens) {
  const char* bin = std::getenv("OSTREL_BIN");
  if (!bin) GTEST_SKIP() << "OSTREL_BIN is not set (ctest sets it)";
  std::string path = std::string(bin) + "/devserver";
  if (!base::Exists(path)) GTEST_SKIP() << path << " is not built";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the write end of the pipe, and its copy of the read end is
  // closed.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // The flag takes hex: 64 digits "a" are 32 bytes of 0xaa, the same seed that the expected key
  // below is made from.
  std::string seed(64, 'a');
  const char* argv[] = {path.c_str(), "-seed", seed.c_str(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its write end. While it stayed open, a child that exited early would
  // never show as end of file and the loop below would block.
  close(out[1]);
  std::string text;
  char buf[512];
  // A read may return part of a line or several lines, so the text is gathered until it holds the
  // three that are checked: address, log-origin and log-key. End of file or an error ends the loop
  // early, and the checks below then report what did come.
  while (std::count(text.begin(), text.end(), '\n') < 3) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(out[0]);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // WIFEXITED is false for a process killed by the signal itself, so this requires the program to
  // catch SIGTERM and shut down with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(text.starts_with("address http://127.0.0.1:")) << text;
  EXPECT_NE(text.find("\nlog-origin devserver/log\nlog-key devserver/log+"), std::string::npos)
      << text;
  std::string seed_bytes(32, '\xaa');
  // The expected key text is worked out from the seed with libsodium, not taken from the program's
  // output, so it shows that the printed key belongs to the seed given.
  EXPECT_NE(text.find(verify::FormatVerifierKey(
                "devserver/log",
                [&] {
                  unsigned char pk[32], sk[64];
                  crypto_sign_seed_keypair(
                      pk, sk, reinterpret_cast<const unsigned char*>(seed_bytes.data()));
                  return std::string(reinterpret_cast<char*>(pk), 32);
                }())),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace ostrel::devserver
