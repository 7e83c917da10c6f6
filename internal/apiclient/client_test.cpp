// The client against the devserver over loopback: both sides check each other's signatures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/apiclient/apiclient.h"
#include "internal/apiclient/catchup.h"
#include "internal/base/base64/base64.h"
#include "internal/base/encoding.h"
#include "internal/protocol/catchup.h"
#include "tools/devserver/server/devserver.h"

namespace ostrel::apiclient {
namespace {

using namespace std::chrono_literals;

// A seed of 32 bytes, one character repeated. The same letter gives the same seed and so the same
// key again, which is how a second client made with 'a' is already registered once the first one
// is.
std::string seedOf(char c) { return std::string(32, c); }

// Builds a well-formed record whose ID and time follow from its sequence: "Bob Realm" with 2 gives
// the ID "Bob Realm:2" and the time 1700000002. The zone isn't part of the ID, so two calls that
// differ only in zone give one ID with two contents, which the upload test uses to raise a
// conflict.
record::RecordPtr makeRecord(std::string origin, int64_t seq, std::string zone = "Ashvale") {
  auto r = std::make_shared<record::Record>();
  r->Kind = "kill";
  r->Origin = origin;
  r->Seq = seq;
  r->ID = origin + ":" + std::to_string(seq);
  r->Prev = "0a1b2c3d";
  r->T = 1700000000 + seq;
  r->Data = {{"zone", zone}, {"n", double(seq)}, {"pvp", true}};
  // Computed last, because it is taken from the record as it stands here. A test that changes a
  // field afterwards keeps the old hash.
  r->Hash = record::AddonHash(*r);
  return r;
}

// Each test gets its own server and a client that is not yet registered, so a test making signed
// calls registers first. Server and clients share one clock that moves only when a test advances
// it, which lets waits, expiry times and the time header be compared exactly.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options opt;
    opt.clock = &clock_;
    opt.seed = seedOf('s');
    // A failed start ends SetUp through the ASSERT below, and gtest then skips the test's body, so
    // no test runs with an empty srv_.
    auto srv = devserver::Server::Start(opt);
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
    client_ = makeClient('a');
  }

  // A client of the running server. Two clients with one seed share the key but nothing else: each
  // has its own back-off. Without verify the answers' signatures are not checked, a null clock
  // means the fixture's, and a null http leaves it to New to supply a transport.
  std::shared_ptr<Client> makeClient(char seed, bool verify = true,
                                     const base::Clock* clock = nullptr, std::string version = "",
                                     std::shared_ptr<const HTTPClient> http = nullptr) {
    auto key = sign::KeyFromSeed(seedOf(seed));
    // EXPECT and not ASSERT: the ASSERT macros return without a value, so they don't compile in a
    // function that returns one.
    EXPECT_TRUE(key);
    // The address ends in a slash on purpose. New takes one trailing slash off, so a path such as
    // "/v1/keys" is joined without a double slash, and the tests expect exactly that path.
    Options opt{.BaseURL = srv_->URL() + "/",
                .Key = *key,
                .InstallID = "00112233445566778899aabbccddeeff",
                .Version = std::move(version),
                .Now = clock ? clock : &clock_};
    if (verify) opt.ServerKey = std::make_shared<Ed25519Verifier>(srv_->PublicKey());
    opt.HTTP = std::move(http);
    return New(std::move(opt));
  }

  // Queues one scripted answer.
  void fault(devserver::Fault f) { ASSERT_TRUE(srv_->AddFault(std::move(f))); }

  const base::Context ctx_ = base::Context::Background();
  // The expected times in the tests are counted from this start, such as a sign-in expiring at
  // 1700000000 + 600. The server and the clients hold the clock's address, so it is declared
  // before them and destroyed after them.
  base::FakeClock clock_{base::FromUnixSeconds(1700000000)};
  std::unique_ptr<devserver::Server> srv_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, NewCompletesTheOptions) {
  // One trailing slash is removed, not all of them: of the two here, one stays.
  EXPECT_EQ(New({.BaseURL = "https://h.example//"})->Opts().BaseURL, "https://h.example/");
  EXPECT_EQ(New({.BaseURL = "https://h.example"})->Opts().BaseURL, "https://h.example");
  auto plain = New({.BaseURL = "https://h.example"});
  ASSERT_NE(plain->Opts().HTTP, nullptr);
  EXPECT_EQ(plain->Opts().HTTP->Timeout, 30s);
  // Compares addresses: without a clock of its own a client uses the process's shared system
  // clock.
  EXPECT_EQ(plain->Opts().Now, &base::SystemClock());
  // A given transport is used as it is, and may be shared.
  auto http = std::make_shared<HTTPClient>();
  // Unlike the default of 30 s, so a client that set its own timeout on a given transport would
  // show below.
  http->Timeout = 5s;
  auto a = New({.BaseURL = "https://h.example", .HTTP = http});
  auto b = New({.BaseURL = "https://h.example", .HTTP = http});
  // Both clients must hold the very same object, not equal copies.
  EXPECT_EQ(a->Opts().HTTP, b->Opts().HTTP);
  EXPECT_EQ(a->Opts().HTTP->Timeout, 5s);
}

// A successful KeyInfo proves both directions: the server accepted the request's signature, and
// the client, which has the server's key, accepted the answer's.
TEST_F(ClientTest, RegisterAndSignedCallsAreCheckedOnBothSides) {
  ASSERT_TRUE(client_->Register(ctx_, "1.2.3"));
  auto info = client_->KeyInfo(ctx_);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->KeyID, client_->Opts().Key->ID());
  EXPECT_EQ(srv_->Counts().keys, 1u);

  // The headers of a signed call.
  EXPECT_EQ(srv_->LastHeader("/v1/keys/me", "X-Ostrel-Key"), client_->Opts().Key->ID());
  // Unix seconds from the client's clock, in decimal.
  EXPECT_EQ(srv_->LastHeader("/v1/keys/me", "X-Ostrel-Time"), "1700000000");
  EXPECT_EQ(srv_->LastHeader("/v1/keys/me", "Content-Type"), "application/json");
  auto nonce = srv_->LastHeader("/v1/keys/me", "X-Ostrel-Nonce");
  ASSERT_TRUE(nonce);
  // 32 hex digits, that is 16 bytes. The value differs from call to call, so only its form is
  // checked.
  EXPECT_EQ(nonce->size(), 32u);
  EXPECT_TRUE(base::HexDecode(*nonce));
  // With no version in the options the header is left out, not sent empty.
  EXPECT_EQ(srv_->LastHeader("/v1/keys/me", "X-Ostrel-Version"), std::nullopt);
  EXPECT_EQ(srv_->LastBody("/v1/keys/me"), "");

  // The registration body.
  EXPECT_EQ(srv_->LastBody("/v1/keys"),
            "{\"publicKey\":\"" +
                base::Base64Encode(client_->Opts().Key->Public(), base::Base64::URLRaw) +
                "\",\"appVersion\":\"1.2.3\",\"installId\":\"00112233445566778899aabbccddeeff\"}");
}

TEST_F(ClientTest, AnswerSignatureCoversTheFullPath) {
  // A server address with a path of its own: the answer is signed over the whole path.
  srv_->HandleExact("GET", "/api/v1/status", {false, true}, [](const devserver::Call&) {
    return devserver::Answer{200, R"({"latestApp":"9.9.9"})", "application/json", {}};
  });
  // The base address becomes ".../api" once its slash is taken off, and the call's "/v1/status"
  // then gives "/api/v1/status". No key is set, because the status call is unsigned.
  auto c = New({.BaseURL = srv_->URL() + "/api/",
                .ServerKey = std::make_shared<Ed25519Verifier>(srv_->PublicKey())});
  auto st = c->Status(ctx_);
  ASSERT_TRUE(st) << st.error().Text();
  // The scripted version shows that the handler above answered, not the server's usual status
  // endpoint.
  EXPECT_EQ(st->LatestApp, "9.9.9");
}

TEST_F(ClientTest, VersionHeaderWhenSet) {
  // The header comes from the client's options, Register's argument goes into the body.
  // Registration is the client's first request, so the header is there from the start.
  ASSERT_TRUE(makeClient('a', true, nullptr, "2.0.1")->Register(ctx_, "2.0.1"));
  EXPECT_EQ(srv_->LastHeader("/v1/keys", "X-Ostrel-Version"), "2.0.1");
}

TEST_F(ClientTest, UnknownKeyAndStaleTimeAreRefused) {
  // Nothing is registered yet: the signature may be right, but the server doesn't know the key.
  auto r = client_->KeyInfo(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrKeyRefused));
  EXPECT_EQ(r.error().Text(), "server refused the key: unknown key");

  ASSERT_TRUE(client_->Register(ctx_, "1"));
  // Ten minutes ahead of the server's clock. The key was registered just above, so the refusal
  // that follows is due to the time and not to an unknown key.
  base::FakeClock late{base::FromUnixSeconds(1700000000 + 600)};
  r = makeClient('a', true, &late)->KeyInfo(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrKeyRefused));
}

TEST_F(ClientTest, RegisterComparesTheKeyID) {
  // The JSON decodes to the ID abc"d, which can't be the client's own. The quote in it shows that
  // the error text escapes what the server sent.
  fault({.path = "/v1/keys", .body = R"({"keyId":"abc\"d"})"});
  auto r = client_->Register(ctx_, "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "server registered key \"abc\\\"d\", expected \"" + client_->Opts().Key->ID() + "\"");
}

TEST_F(ClientTest, AnswerSignatures) {
  // Each scripted answer below serves one request, so faults and calls alternate. Two faults in a
  // row without a call between them would shift the later cases.
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  using S = devserver::Fault::Signature;

  // A 2xx answer without a signature is refused and its body not read (the body would not
  // decode, yet the error is the signature's).
  fault({.path = "/v1/keys/me", .body = "not json", .signature = S::Missing});
  auto r = client_->KeyInfo(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnsignedAnswer));
  EXPECT_EQ(r.error().Text(), "the answer wasn't signed by ostrel.gg: GET /v1/keys/me");

  fault({.path = "/v1/keys/me", .signature = S::Bad});
  r = client_->KeyInfo(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnsignedAnswer));

  // 500 and above: the site is unavailable.
  fault({.path = "/v1/keys/me", .status = 503, .signature = S::Missing});
  // A 503 needs no signature to be believed: it comes back as an HTTPError with a fixed text, not
  // as ErrUnsignedAnswer.
  r = client_->KeyInfo(ctx_);
  ASSERT_FALSE(r);
  const HTTPError* he = base::As<HTTPError>(r.error());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Status, 503);
  EXPECT_EQ(r.error().Text(), "GET /v1/keys/me: 503 the site is unavailable");

  // A 429 without a valid signature doesn't start a back-off.
  fault({.path = "/v1/keys/me",
         .status = 429,
         .headers = {{"Retry-After", "120"}},
         .signature = S::Bad});
  r = client_->KeyInfo(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnsignedAnswer));
  // The clock hasn't moved, so had the 120 seconds been taken up, this call would be refused with
  // a waiting text.
  EXPECT_TRUE(client_->KeyInfo(ctx_));

  // Without a server key: no nonce, no check.
  auto plain = makeClient('a', false);
  // The client without a server key uses the seed 'a' again, so its key is already registered and
  // the missing signature is the one thing out of order.
  fault({.path = "/v1/keys/me", .signature = S::Missing});
  auto ok = plain->KeyInfo(ctx_);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(srv_->LastHeader("/v1/keys/me", "X-Ostrel-Nonce"), std::nullopt);
}

TEST_F(ClientTest, ErrorAnswersMapToTheirErrors) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool key_refused, sign_in, slow_down;
    // The status the HTTPError carries
    int http_status;  // 0: no HTTPError
  };
  // A 401 is a refused key even when its code is login_required; the same code with 403 or 400
  // asks for a sign-in. The other statuses become an HTTPError with the server's message, or with
  // the status alone when the body holds no readable message, as for "oops" or the empty 302.
  const Case cases[] = {
      {401, R"({"error":"nope","code":"login_required"})", "server refused the key: nope", true,
       false, false, 0},
      {401, "<html>", "server refused the key: ", true, false, false, 0},
      {403, R"({"error":"sign in","code":"login_required"})", "sign in first", false, true, false,
       0},
      {400, R"({"error":"x","code":"login_required"})", "sign in first", false, true, false, 0},
      {403, R"({"error":"side refused"})", "GET /v1/keys/me: 403 side refused", false, false, false,
       403},
      {404, R"({"error":"no such thing","code":"missing"})", "GET /v1/keys/me: 404 no such thing",
       false, false, false, 404},
      {500, "oops", "GET /v1/keys/me: 500", false, false, false, 500},
      {302, "", "GET /v1/keys/me: 302", false, false, false, 302},
      {429, R"({"error":"slow down"})", "GET /v1/keys/me: 429 slow down", false, false, true, 429},
  };
  // The 429 row has to stay last. It starts this client's back-off, and with the clock standing
  // still a later row would be refused without being sent, leaving its fault unused.
  for (const Case& c : cases) {
    fault({.path = "/v1/keys/me", .status = c.status, .body = c.body});
    auto r = client_->KeyInfo(ctx_);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().Text(), c.text) << c.status << " " << c.body;
    EXPECT_EQ(base::Is(r.error(), ErrKeyRefused), c.key_refused) << c.body;
    EXPECT_EQ(base::Is(r.error(), ErrSignInFirst), c.sign_in) << c.body;
    EXPECT_EQ(base::Is(r.error(), ErrSlowDown), c.slow_down) << c.body;
    // As gives null for the refused key and the missing sign-in, which are not HTTPErrors. The 429
    // is both an HTTPError and ErrSlowDown.
    const HTTPError* he = base::As<HTTPError>(r.error());
    EXPECT_EQ(he ? he->Status : 0, c.http_status) << c.body;
    if (he) {
      EXPECT_EQ(he->Method, "GET");
      // The path as the call names it, without the server's address.
      EXPECT_EQ(he->Path, "/v1/keys/me");
    }
  }
}

TEST_F(ClientTest, UndecodableSuccessIsTheDecodersError) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  // The answer is signed and has a good status, but its keyId is a number where text is wanted.
  // The failure must not pass for a refusal by the server or for a bad signature.
  fault({.path = "/v1/keys/me", .body = R"({"keyId":5})"});
  auto r = client_->KeyInfo(ctx_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::As<HTTPError>(r.error()));
  EXPECT_FALSE(base::Is(r.error(), ErrUnsignedAnswer));
}

TEST_F(ClientTest, BackOffRefusesWithoutSending) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  fault({.path = "/v1/keys/me", .status = 429, .headers = {{"Retry-After", "30"}}});
  auto r = client_->KeyInfo(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSlowDown));
  // Counted after the 429 itself was received. The same count later proves that the refused calls
  // never left the client.
  int sent = srv_->Requests("/v1/keys/me");

  // 10 of the 30 seconds pass, so 20 are left in the text below.
  clock_.Advance(10s);
  r = client_->KeyInfo(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "GET /v1/keys/me: 429 waiting 20s before asking again");
  EXPECT_TRUE(base::Is(r.error(), ErrSlowDown));
  // A refusal made by the client itself has the same shape as a 429 from the server, so a caller
  // handles both in one way.
  ASSERT_NE(base::As<HTTPError>(r.error()), nullptr);
  EXPECT_EQ(base::As<HTTPError>(r.error())->Status, 429);
  EXPECT_EQ(srv_->Requests("/v1/keys/me"), sent);
  // Every call of the client waits, whatever its path.
  auto other = client_->AccountCode(ctx_);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "POST /v1/account-code: 429 waiting 20s before asking again");
  // Another client has its own back-off.
  EXPECT_TRUE(makeClient('a')->KeyInfo(ctx_));

  // 29.6 seconds have passed now. The 0.4 left read as "0s", yet the call is still refused: the
  // text is in whole seconds, the wait is not.
  clock_.Advance(19600ms);
  r = client_->KeyInfo(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "GET /v1/keys/me: 429 waiting 0s before asking again");
  // Exactly 30 seconds: the wait is over at its end, not after it.
  clock_.Advance(400ms);
  EXPECT_TRUE(client_->KeyInfo(ctx_));
}

TEST_F(ClientTest, BackOffDurations) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  // The wait each 429 starts, read from the refusal right after it.
  auto waitAfter = [&](std::string retry_after) {
    // The first call below takes this answer and starts the wait; the second is refused unsent,
    // and its text tells how long the wait is. So two calls are needed for one measurement.
    devserver::Fault f{.path = "/v1/keys/me", .status = 429};
    // An empty argument means no header at all, not an empty one.
    if (!retry_after.empty()) f.headers = {{"Retry-After", retry_after}};
    EXPECT_TRUE(srv_->AddFault(f));
    EXPECT_FALSE(client_->KeyInfo(ctx_));
    auto r = client_->KeyInfo(ctx_);
    // The second call succeeds if the 429 started no wait.
    std::string text = r ? "no wait" : r.error().Text();
    // Past the longest wait of 30 minutes, so that the next measurement's first call is sent.
    clock_.Advance(31min);
    return text;
  };
  const std::string p = "GET /v1/keys/me: 429 waiting ";
  // A Retry-After that can't be read counts like a missing one: the client's own wait applies, 30
  // seconds at first and doubled with each 429 in a row, so 30 s, 1 min, 2 min, 4 min.
  EXPECT_EQ(waitAfter("soon"), p + "30s before asking again");
  EXPECT_EQ(waitAfter("soon"), p + "1m0s before asking again");
  EXPECT_EQ(waitAfter("soon"), p + "2m0s before asking again");  // the third in a row
  EXPECT_EQ(waitAfter(""), p + "4m0s before asking again");
  // A readable value takes the place of the doubled wait, even when it is shorter: 2 minutes here,
  // after 4.
  EXPECT_EQ(waitAfter("120"), p + "2m0s before asking again");
  // An hour is cut to the limit of 30 minutes. The largest 64-bit number below must end at the
  // same limit and not overflow on its way to a duration.
  EXPECT_EQ(waitAfter("3600"), p + "30m0s before asking again");
  EXPECT_EQ(waitAfter("9223372036854775807"), p + "30m0s before asking again");
  // HTTP dates against the wall clock.
  auto in = [&](int s) {
    // Counted from the test's clock, because the client compares the date with its own clock. With
    // the system's time the difference would not be 10 seconds.
    std::time_t t = base::UnixSeconds(clock_.Now()) + s;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  EXPECT_EQ(waitAfter(in(10)), p + "10s before asking again");
  // A date in the past leaves nothing to wait for, so the second call is sent and answered.
  EXPECT_EQ(waitAfter(in(-10)), "no wait");

  // An answer of another status starts the doubling again.
  EXPECT_TRUE(client_->KeyInfo(ctx_));
  EXPECT_EQ(waitAfter("soon"), p + "30s before asking again");
}

TEST_F(ClientTest, AnswerSizeLimit) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  // An answer of exactly the limit is still read and decoded; one byte more, below, is refused.
  // The limit in the error text is 4 * 1024 * 1024 = 4194304 bytes.
  fault({.path = "/v1/keys/me", .size = kAnswerLimit});
  auto r = client_->KeyInfo(ctx_);
  ASSERT_TRUE(r) << r.error().Text();

  fault({.path = "/v1/keys/me", .size = kAnswerLimit + 1});
  r = client_->KeyInfo(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrAnswerTooLarge));
  EXPECT_EQ(r.error().Text(),
            "the server's answer is too large: GET /v1/keys/me is over 4194304 bytes");
}

TEST_F(ClientTest, TruncatedAnswerIsATransportError) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  fault({.path = "/v1/keys/me", .truncate = 10});
  auto r = client_->KeyInfo(ctx_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::As<HTTPError>(r.error()));
  // The text of a failed transfer has the method as "Get" and the whole address in quotes, unlike
  // an HTTPError's "GET /v1/keys/me: ...".
  EXPECT_TRUE(r.error().Text().starts_with("Get \"" + srv_->URL() + "/v1/keys/me\": "))
      << r.error().Text();
}

TEST_F(ClientTest, CancelDuringASlowAnswer) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  // Much longer than the test allows the call to take, so a return in time can't be due to the
  // answer.
  fault({.path = "/v1/keys/me", .delay = 5s});
  base::Context ctx = base::Context::Background().WithCancel();
  // Written by the cancelling thread, read here after the join.
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
  std::thread canceller([&] {
    while (srv_->Requests("/v1/keys/me") == 0) std::this_thread::sleep_for(1ms);
    // The server has counted the request by now, so the cancel meets a call under way and not one
    // that hasn't begun. The pause gives the client time to settle into waiting for the answer.
    std::this_thread::sleep_for(20ms);
    cancelled_at = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  auto r = client_->KeyInfo(ctx);
  // Taken before the join, so the time the other thread needs to finish isn't counted.
  auto returned = std::chrono::steady_clock::now();
  // Must come before the first ASSERT: a failing one returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  // Soon after the cancel: neither the answer five seconds on nor the poll's next one-second
  // round, with room for a loaded machine.
  EXPECT_LT(returned - cancelled_at.load(), 500ms);
  // A transport error leaves the back-off alone.
  srv_->ClearFaults();
  EXPECT_TRUE(client_->KeyInfo(ctx_));
}

TEST_F(ClientTest, DeadlineDuringASlowAnswer) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  // The server waits 5 s before answering; a 200 ms deadline (also one reaching the call from a
  // parent context) ends the transfer soon after it passes.
  for (bool from_parent : {false, true}) {
    fault({.path = "/v1/keys/me", .delay = 5s});
    auto t0 = std::chrono::steady_clock::now();  // before the deadline is set: took >= 200 ms
    // The deadline runs on real time. The fixture's clock stands still throughout, yet the
    // deadline passes.
    base::Context parent = base::Context::Background().WithTimeout(200ms);
    // The child sets no deadline of its own; it has to end by its parent's.
    base::Context ctx = from_parent ? parent.WithCancel() : parent;
    auto r = client_->KeyInfo(ctx);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
    // Somewhat under the 200 ms, as slack. The check is there to catch a call that fails at once
    // instead of waiting.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 800ms);  // before the poll's own one-second round, and the answer
    // Nothing scripted may be left for the next round or for the closing call, which must succeed.
    srv_->ClearFaults();
  }
  EXPECT_TRUE(client_->KeyInfo(ctx_));
}

TEST_F(ClientTest, UploadChecksCountAndSignatures) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  std::vector<Item> items;
  for (int i = 1; i <= 501; ++i) items.push_back({makeRecord("Bob Realm", i), false, true});
  auto r = client_->Upload(ctx_, items);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "501 records is over the 500 limit");
  // The count is checked before anything is sent: the whole upload is refused, not cut to its
  // first 500 records.
  EXPECT_EQ(srv_->Requests("/v1/records"), 0);

  // Exactly 500 records are allowed, and they go out in one request.
  items.pop_back();
  r = client_->Upload(ctx_, items);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Accepted, 500);
  EXPECT_EQ(srv_->Requests("/v1/records"), 1);
  EXPECT_EQ(srv_->Counts().records, 500u);

  // Again: duplicates. The same ID with other content: a conflict.
  std::vector<Item> again = {items[0], {makeRecord("Bob Realm", 2, "Elsewhere"), true, false}};
  r = client_->Upload(ctx_, again);
  ASSERT_TRUE(r) << r.error().Text();
  // Neither a duplicate nor a conflict is an error; the call succeeds and counts them. items[0] is
  // the very record sent before, while "Bob Realm:2" now has another zone.
  EXPECT_EQ(r->Accepted, 0);
  EXPECT_EQ(r->Duplicates, 1);
  EXPECT_EQ(r->Conflicts, 1);

  // A record the server can't accept comes back rejected with its reason.
  auto broken = std::make_shared<record::Record>(*makeRecord("Bob Realm", 600));
  // The zero in front breaks the rule that an ID is origin, colon and plain sequence, here "Bob
  // Realm:600". The copy is changed so that the shared original stays as it was.
  broken->ID = "Bob Realm:0600";
  r = client_->Upload(ctx_, {{broken, false, false}});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Rejected.size(), 1u);
  EXPECT_EQ(r->Rejected[0].ID, "Bob Realm:0600");

  // A null record fails the whole call; it has no ID under which it could be listed as rejected.
  EXPECT_FALSE(client_->Upload(ctx_, {{nullptr, false, false}}));
}

// An upload's answer marks the records sent, so a success whose body is no upload answer (an
// object missing its counts, wrong types, not an object) is an error; the answers a server
// gives, with or without an empty rejected list, still read.
TEST_F(ClientTest, UploadAnswersMustHoldTheirCounts) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  struct Case {
    std::string body;
    std::string error;  // empty: the answer reads
  };
  // The error names the first count that is lacking, in the order accepted, duplicates, conflicts.
  // So {"rejected":[]} is reported for "accepted" and {"accepted":3} for "duplicates".
  const std::string noCount = "the server's answer is not an upload answer: it holds no ";
  // A null count or one inside a nested object is a missing count. A count of the wrong type gives
  // the decoder's error, and so does "[]". An absent or null rejected list is fine, as are unknown
  // fields and any order of the fields.
  const Case cases[] = {
      {"{}", noCount + "\"accepted\""},
      {R"({"ok":true,"records":[1,2]})", noCount + "\"accepted\""},
      {R"({"rejected":[]})", noCount + "\"accepted\""},
      {R"({"accepted":3})", noCount + "\"duplicates\""},
      {R"({"accepted":3,"duplicates":0,"rejected":[]})", noCount + "\"conflicts\""},
      {R"({"accepted":null,"duplicates":0,"conflicts":0})", noCount + "\"accepted\""},
      {R"({"data":{"accepted":1,"duplicates":0,"conflicts":0}})", noCount + "\"accepted\""},
      {R"({"accepted":"3","duplicates":0,"conflicts":0})", "accepted: want integer, got text"},
      {R"({"accepted":1,"duplicates":0,"conflicts":0,"rejected":{}})",
       "rejected: want list, got object"},
      {R"({"accepted":1,"duplicates":0,"conflicts":0,"rejected":[{"id":7}]})",
       "rejected[0].id: want text, got integer"},
      {"[]", "want object, got list"},
      {R"({"accepted":1,"duplicates":0,"conflicts":0,"rejected":null})", ""},
      {R"({"accepted":1,"duplicates":0,"conflicts":0})", ""},
      {R"({"conflicts":0,"extra":{"accepted":null},"duplicates":1,"accepted":0,"rejected":[]})",
       ""},
  };
  for (const Case& c : cases) {
    fault({.path = "/v1/records", .status = 200, .body = c.body});
    auto r = client_->Upload(ctx_, {{makeRecord("Bob Realm", 1), false, true}});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Text(), c.error) << c.body;
    EXPECT_FALSE(base::As<HTTPError>(r.error())) << c.body;
  }
  // The scripted answers took the place of the server's own handling, so even those that read as
  // accepted stored nothing.
  EXPECT_EQ(srv_->Counts().records, 0u);
  // The server's own answer.
  auto r = client_->Upload(ctx_, {{makeRecord("Bob Realm", 1), false, true}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Accepted, 1);

  // The addon keys' answer binds every key it doesn't refuse: it must hold its count.
  std::string pk = base::Base64Encode(std::string(31, 'k') + "\x01", base::Base64::StdRaw);
  fault({.path = "/v1/addon-keys", .status = 200, .body = R"({"refused":[]})"});
  auto keys = client_->UploadAddonKeys(ctx_, {{"Bob", "Player-1-0001", pk, 0}});
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().Text(), noCount + "\"bound\"");
  // The same keys without a scripted answer: the server binds the one key and says so.
  keys = client_->UploadAddonKeys(ctx_, {{"Bob", "Player-1-0001", pk, 0}});
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_EQ(keys->Bound, 1);
}

TEST_F(ClientTest, RecordsWithInvalidUtf8AreRejectedWithoutBeingSent) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  auto bad = std::make_shared<record::Record>(*makeRecord("Bob Realm", 700));
  // The byte 0xff can't occur in UTF-8. The escape ends before the "m", which is no hex digit.
  bad->Data["zone"] = std::string("Orgr\xffmmar");
  int before = srv_->Requests("/v1/records");
  // Alone: nothing goes out at all.
  auto r = client_->Upload(ctx_, {{bad, false, true}});
  ASSERT_TRUE(r) << r.error().Text();
  // The upload succeeds without a request: the client itself fills in the rejected list.
  EXPECT_EQ(srv_->Requests("/v1/records"), before);
  ASSERT_EQ(r->Rejected.size(), 1u);
  EXPECT_EQ(r->Rejected[0].ID, "Bob Realm:700");
  EXPECT_EQ(r->Rejected[0].Reason, "data.zone is not valid UTF-8");
  // Beside a good record: the good one is sent and accepted, the bad one rejected.
  r = client_->Upload(ctx_, {{bad, false, true}, {makeRecord("Bob Realm", 701), false, true}});
  ASSERT_TRUE(r) << r.error().Text();
  // The server's count covers the record that was sent; the client adds the other to the same
  // result.
  EXPECT_EQ(r->Accepted, 1);
  ASSERT_EQ(r->Rejected.size(), 1u);
  EXPECT_EQ(r->Rejected[0].ID, "Bob Realm:700");
  EXPECT_EQ(srv_->Requests("/v1/records"), before + 1);
}

// Upload in two steps: the request that goes out is Upload's byte for byte (body and signature),
// the answer the same with the unsendable record added; preparing sends nothing, its errors are
// Upload's, it stops with its context, and a back-off refuses the prepared upload unsent.
TEST_F(ClientTest, APreparedUploadSendsWhatUploadSends) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  auto bad = std::make_shared<record::Record>(*makeRecord("Bob Realm", 800));
  bad->Data["zone"] = std::string("Orgr\xffmmar");
  std::vector<Item> items{{makeRecord("Bob Realm", 801), false, true},
                          {bad, false, true},
                          {makeRecord("Bob Realm", 802), true, false},
                          {makeRecord("Ann Realm", 803), false, false}};
  // The comparison upload. The three good records are stored by it, so the second sending finds
  // them as duplicates.
  auto plain = client_->Upload(ctx_, items);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->Accepted, 3);
  const std::string body = srv_->LastBody("/v1/records");
  const auto signature = srv_->LastHeader("/v1/records", "X-Ostrel-Signature");
  ASSERT_FALSE(body.empty());
  ASSERT_TRUE(signature);
  int sent = srv_->Requests("/v1/records");

  auto prepared = client_->PrepareUpload(ctx_, items);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  // Preparing has done its checks and built the request, but the server has seen nothing new.
  EXPECT_EQ(srv_->Requests("/v1/records"), sent);
  // The prepared upload is moved into the call, so it is good for one sending.
  auto again = client_->SendUpload(ctx_, std::move(*prepared));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(srv_->Requests("/v1/records"), sent + 1);
  EXPECT_EQ(srv_->LastBody("/v1/records"), body);
  // Equal signatures need an equal signed text. The clock hasn't moved between the two sendings,
  // so the time in the header is the same for both.
  EXPECT_EQ(srv_->LastHeader("/v1/records", "X-Ostrel-Signature"), signature);
  EXPECT_EQ(again->Duplicates, 3);
  ASSERT_EQ(again->Rejected.size(), 1u);
  EXPECT_EQ(again->Rejected[0].ID, "Bob Realm:800");
  EXPECT_EQ(again->Rejected[0].Reason, plain->Rejected[0].Reason);

  // Only the unsendable record: nothing goes out.
  auto alone = client_->PrepareUpload(ctx_, {{bad, false, true}});
  ASSERT_TRUE(alone);
  auto none = client_->SendUpload(ctx_, std::move(*alone));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Rejected.size(), 1u);
  EXPECT_EQ(srv_->Requests("/v1/records"), sent + 1);

  // Upload's own refusals, and a context that ended.
  std::vector<Item> many(501, items[0]);
  auto over = client_->PrepareUpload(ctx_, many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "501 records is over the 500 limit");
  EXPECT_FALSE(client_->PrepareUpload(ctx_, {{nullptr, false, false}}));
  // A child of the fixture's context: cancelling it leaves ctx_ usable for the calls that follow.
  base::Context ended = ctx_.WithCancel();
  ended.Cancel();
  auto cut = client_->PrepareUpload(ended, items);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::ErrCanceled)) << cut.error().Text();

  // Prepared before a back-off began, refused unsent during it.
  auto early = client_->PrepareUpload(ctx_, items);
  ASSERT_TRUE(early);
  // The back-off begins on another path, after the upload was prepared. It belongs to the client
  // as a whole, so sending must check it again.
  fault({.path = "/v1/keys/me", .status = 429, .headers = {{"Retry-After", "30"}}});
  ASSERT_FALSE(client_->KeyInfo(ctx_));
  auto refused = client_->SendUpload(ctx_, std::move(*early));
  ASSERT_FALSE(refused);
  // The full 30 seconds, as the clock hasn't moved since the 429.
  EXPECT_EQ(refused.error().Text(), "POST /v1/records: 429 waiting 30s before asking again");
  EXPECT_EQ(srv_->Requests("/v1/records"), sent + 1);
}

TEST_F(ClientTest, CatchUpBringsOtherAccountsRecords) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  auto other = makeClient('b');
  ASSERT_TRUE(other->Register(ctx_, "1"));
  std::vector<Item> theirs, mine;
  for (int i = 1; i <= 3; ++i) theirs.push_back({makeRecord("Ann Realm", i), false, true});
  mine.push_back({makeRecord("Bob Realm", 1), false, true});
  ASSERT_TRUE(other->Upload(ctx_, theirs));
  ASSERT_TRUE(client_->Upload(ctx_, mine));

  protocol::CatchUpRequest req;
  req.Faction = "Horde";
  // The caller holds Ann's records up to sequence 1, so 2 and 3 are due. Its own "Bob Realm:1" is
  // on the server too and must not come back.
  req.Have = {{"Ann Realm", 1}};
  req.SetFlags();
  auto cu = client_->CatchUp(ctx_, req);
  ASSERT_TRUE(cu) << cu.error().Text();
  ASSERT_EQ(cu->Records.size(), 2u);
  // Compares the records' contents: what the other account uploaded arrives unchanged.
  EXPECT_EQ(*cu->Records[0], *theirs[1].Record);
  EXPECT_EQ(*cu->Records[1], *theirs[2].Record);
  EXPECT_TRUE(cu->Dropped.empty());
  EXPECT_FALSE(cu->More);
  // No events in the answer is not the same as an empty list; the scripted answer further down
  // shows the other case.
  EXPECT_FALSE(cu->Feeds.Events.has_value());

  // The request went out as the wire form gives it.
  std::string sent = srv_->LastBody("/v1/catchup");
  EXPECT_TRUE(
      sent.starts_with(R"({"faction":"Horde","have":{"Ann Realm":1},"serverChannels":true,)"))
      << sent;

  // Malformed records are dropped, in answer order; events [] is present and empty.
  fault(
      {.path = "/v1/catchup",
       .body =
           R"({"records":[)"
           R"({"kind":"kill","id":"A:1","origin":"A","seq":1,"prev":"","t":5,"data":{"x":1},"hash":"h"},)"
           R"({"kind":"kill","id":"A:2","origin":"A","seq":2,"prev":"","t":5,"data":{"x":null},"hash":"h"},)"
           R"({"kind":"kill","id":"A:03","origin":"A","seq":3,"prev":"","t":5,"data":{},"hash":"h"},)"
           R"({"kind":"kill","id":"A:4","origin":"A","seq":4,"prev":"","t":5,"data":{},"hash":"h"}],)"
           R"("more":true,"events":[]})"});
  cu = client_->CatchUp(ctx_, req);
  ASSERT_TRUE(cu) << cu.error().Text();
  // A:2 is dropped for the null in its data, A:03 because its ID doesn't match sequence 3. The
  // hash "h" is no bar to A:1 and A:4, so a caller can't take a record in this list as one whose
  // hash was checked.
  ASSERT_EQ(cu->Records.size(), 2u);
  EXPECT_EQ(cu->Records[0]->ID, "A:1");
  EXPECT_EQ(cu->Records[1]->ID, "A:4");
  ASSERT_EQ(cu->Dropped.size(), 2u);
  EXPECT_EQ(cu->Dropped[0].ID, "A:2");
  EXPECT_EQ(cu->Dropped[1].ID, "A:03");
  EXPECT_TRUE(cu->More);
  ASSERT_TRUE(cu->Feeds.Events.has_value());
  EXPECT_TRUE(cu->Feeds.Events->empty());

  // The catch-up may be larger than other answers; a failure gives nothing of the answer.
  fault({.path = "/v1/catchup", .size = kAnswerLimit + 1});
  cu = client_->CatchUp(ctx_, req);
  ASSERT_TRUE(cu) << cu.error().Text();
  EXPECT_EQ(cu->Records.size(), 2u);
  fault({.path = "/v1/catchup", .status = 403, .body = R"({"error":"side refused"})"});
  cu = client_->CatchUp(ctx_, req);
  ASSERT_FALSE(cu);
  EXPECT_EQ(cu.error().Text(), "POST /v1/catchup: 403 side refused");
}

TEST_F(ClientTest, CatchUpAnswerLimit) {
  // The answer of 64 MiB takes a loaded machine longer than the usual 30 s to make and send.
  auto patient = std::make_shared<HTTPClient>();
  patient->Timeout = std::chrono::minutes(5);
  // Takes the place of the fixture's client, for the longer timeout alone; seed and clock are the
  // same.
  client_ = makeClient('a', true, nullptr, "", patient);
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  protocol::CatchUpRequest req;
  req.Faction = "Alliance";
  // The limit in the text is 64 * 1024 * 1024 = 67108864 bytes; the answer has one byte more.
  fault({.path = "/v1/catchup", .size = kCatchUpLimit + 1});
  auto cu = client_->CatchUp(ctx_, req);
  ASSERT_FALSE(cu);
  EXPECT_EQ(cu.error().Text(),
            "the server's answer is too large: POST /v1/catchup is over 67108864 bytes");
}

TEST_F(ClientTest, LoginStatusEscapesTheID) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  // The server signs its answer over the unescaped path, the request is signed over the escaped
  // one: a 404 (not a signature error either way) shows that both sides agree.
  auto r = client_->LoginStatus(ctx_, "a/b c");
  ASSERT_FALSE(r);
  ASSERT_NE(base::As<HTTPError>(r.error()), nullptr) << r.error().Text();
  EXPECT_EQ(base::As<HTTPError>(r.error())->Status, 404);
  // The slash becomes %2F and the space %20. Unescaped, the slash would split the ID into two path
  // segments.
  EXPECT_EQ(base::As<HTTPError>(r.error())->Path, "/v1/app-login/a%2Fb%20c");
  EXPECT_EQ(srv_->Requests("/v1/app-login/a%2Fb%20c"), 1);

  // Dot segments reach the server as they are.
  r = client_->LoginStatus(ctx_, "..");
  ASSERT_FALSE(r);
  // Usual URL handling would resolve the dots and ask for "/v1/" instead; the count shows that the
  // path went out unshortened.
  EXPECT_EQ(srv_->Requests("/v1/app-login/.."), 1);
  ASSERT_NE(base::As<HTTPError>(r.error()), nullptr) << r.error().Text();
}

TEST_F(ClientTest, SignInFlow) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  // The key is registered but belongs to no account yet, and a link code needs one.
  auto code = client_->LinkCode(ctx_);
  ASSERT_FALSE(code);
  EXPECT_TRUE(base::Is(code.error(), ErrSignInFirst));

  auto login = client_->StartLogin(ctx_, "ACCOUNT1");
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_FALSE(login->ID.empty());
  EXPECT_EQ(login->URL, srv_->URL() + "/app-login?id=" + login->ID);
  // Ten minutes after the time on the test's clock.
  EXPECT_EQ(login->ExpiresAt, 1700000000 + 600);
  auto st = client_->LoginStatus(ctx_, login->ID);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Status, "pending");

  // Does on the server what the user would do on the sign-in page. The client learns of it by
  // asking for the status again.
  ASSERT_TRUE(srv_->Approve(login->ID, "Tester"));
  st = client_->LoginStatus(ctx_, login->ID);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Status, "approved");
  EXPECT_EQ(st->User, "Tester");

  // The call refused at the start now succeeds with the same key and client: the sign-in is tied
  // to the key on the server.
  code = client_->LinkCode(ctx_);
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(code->Code.size(), 8u);
  auto info = client_->KeyInfo(ctx_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->User, "Tester");

  // Another account's key can't read this sign-in.
  auto other = makeClient('b');
  ASSERT_TRUE(other->Register(ctx_, "1"));
  // This key is registered too, so the refusal concerns the sign-in and not an unknown key.
  EXPECT_FALSE(other->LoginStatus(ctx_, login->ID));
}

// These two calls return a value and an error side by side. The results decoded before the failure
// are kept, so a caller can still mark those entries as dealt with and must not drop the value
// just because an error is set.
TEST_F(ClientTest, UploadResultsComeBackBesideTheError) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));
  protocol::Duel duel{.ID = "Bob Realm:duel:1700000000", .Start = 1700000000};
  protocol::Report rep{
      .ID = "Bob Realm:report:1700000000", .Kind = "idea", .Character = "Bob Realm"};
  struct Case {
    std::string name;
    devserver::Fault fault;
    std::vector<std::string> ids;  // the results that come back
    bool http_error;
  };
  // The second result has a number for its ID, the text below stops inside a string. In both the
  // first result is whole and must come back.
  const std::string broken = R"({"results":[{"id":"a","result":"saved"},{"id":5}]})";
  const std::string cut = R"({"results":[{"id":"a","result":"saved"},{"id":"b","result":"sa)";
  // In the last case the body holds a result, but with an error status the body's results are not
  // used.
  const Case cases[] = {
      {"a bad value after the first", {.body = broken}, {"a"}, false},
      {"an answer cut short", {.body = cut}, {"a"}, false},
      {"a body that is not JSON", {.body = "<html>"}, {}, false},
      {"an error status", {.status = 503, .body = R"({"results":[{"id":"a"}]})"}, {}, true},
  };
  for (const Case& c : cases) {
    // A copy, since the same answer is scripted for two paths. It is queued anew before each call
    // because a call uses it up.
    devserver::Fault f = c.fault;
    f.path = "/v1/duels";
    fault(f);
    auto duels = client_->UploadDuels(ctx_, {duel});
    ASSERT_TRUE(duels.Err()) << c.name;
    std::vector<std::string> ids;
    for (const auto& r : duels.Value()) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.ids) << c.name << ": " << duels.Err()->Text();
    EXPECT_EQ(base::As<HTTPError>(*duels.Err()) != nullptr, c.http_error) << c.name;

    f.path = "/v1/reports";
    fault(f);
    auto reps = client_->UploadReports(ctx_, {rep});
    ASSERT_TRUE(reps.Err()) << c.name;
    ids.clear();
    for (const auto& r : reps.Value()) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.ids) << c.name << ": " << reps.Err()->Text();
  }
  fault({.path = "/v1/duels", .body = broken});
  auto duels = client_->UploadDuels(ctx_, {duel});
  ASSERT_TRUE(duels.Err());
  // The error names the place in the answer, counted from 0: the second result's id.
  EXPECT_EQ(duels.Err()->Text(), "results[1].id: want text, got integer");
  ASSERT_EQ(duels.Value().size(), 1u);
  EXPECT_EQ(duels.Value()[0].Result, "saved");
}

TEST_F(ClientTest, TheOtherEndpoints) {
  ASSERT_TRUE(client_->Register(ctx_, "1"));

  // The update check is unsigned and works without a key.
  auto anon = New(
      {.BaseURL = srv_->URL(), .ServerKey = std::make_shared<Ed25519Verifier>(srv_->PublicKey())});
  auto status = anon->Status(ctx_);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->LogOrigin, "devserver/log");
  EXPECT_EQ(srv_->LastHeader("/v1/status", "X-Ostrel-Key"), std::nullopt);
  // A signed call without a key fails instead of going out unsigned.
  EXPECT_FALSE(anon->KeyInfo(ctx_));

  auto acode = client_->AccountCode(ctx_);
  ASSERT_TRUE(acode) << acode.error().Text();
  EXPECT_FALSE(acode->Code.empty());
  EXPECT_GT(acode->ExpiresAt, 1700000000);

  // 32 bytes, 43 characters in base64 without padding. The "!!" below is no base64, so the second
  // key is refused while the first is still bound.
  std::string pk = base::Base64Encode(std::string(31, 'k') + "\x01", base::Base64::StdRaw);
  auto keys = client_->UploadAddonKeys(
      ctx_, {{"Bob", "Player-1-0001", pk, 0}, {"Ann", "Player-1-0002", "!!", 5}});
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_EQ(keys->Bound, 1);
  ASSERT_EQ(keys->Refused.size(), 1u);
  EXPECT_EQ(keys->Refused[0].ID, "Ann");

  // An action the client doesn't know is refused with its name in the text; "tax" below, with the
  // same body, goes through.
  auto war = client_->WarAction(ctx_, "surrender", protocol::TaxRequest{"Player-1-0001", 5});
  ASSERT_FALSE(war);
  EXPECT_EQ(war.error().Text(), "no guild war action \"surrender\"");
  war = client_->WarAction(ctx_, "tax", protocol::TaxRequest{"Player-1-0001", 5});
  ASSERT_TRUE(war) << war.error().Text();
  EXPECT_TRUE(war->OK);
  EXPECT_EQ(srv_->LastBody("/v1/guild/tax"), R"({"guid":"Player-1-0001","percent":5})");
  war = client_->WarAction(ctx_, "signup", protocol::SignupRequest{"Player-1-0001", 7, true});
  ASSERT_TRUE(war) << war.error().Text();

  EXPECT_TRUE(client_->ReportLedgerAlert(ctx_, "old", "new", "the log shrank"));
  EXPECT_EQ(srv_->LastBody("/v1/ledger-alerts"),
            R"({"trusted":"old","latest":"new","detail":"the log shrank"})");
  EXPECT_TRUE(client_->UploadPortrait(ctx_, "Bob Realm", "\xff\xd8\xff\xd9"));
  // The four image bytes in standard base64 with padding, unlike the URL-safe form of the
  // registration's key.
  EXPECT_EQ(srv_->LastBody("/v1/portrait"), R"({"character":"Bob Realm","image":"/9j/2Q=="})");
  protocol::CardPicks card{"gold", "thin", "", "night", {"kills", "wins", "duels"}};
  EXPECT_TRUE(client_->SaveCard(ctx_, "Bob Realm", card));
  EXPECT_EQ(srv_->Counts().cards, 1u);

  protocol::Duel duel;
  duel.ID = "Bob Realm:duel:1700000000";
  duel.Start = 1700000000;
  // The same duel twice in one call: there is one result for each entry, in the order sent, and
  // the second already finds the first saved.
  auto duels = client_->UploadDuels(ctx_, {duel, duel});
  ASSERT_FALSE(duels.Err()) << duels.Err()->Text();
  ASSERT_EQ(duels.Value().size(), 2u);
  EXPECT_EQ(duels.Value()[0].Result, "saved");
  EXPECT_EQ(duels.Value()[1].Result, "duplicate");

  protocol::Report rep;
  rep.ID = "Bob Realm:report:1700000000";
  rep.Kind = "idea";
  rep.Character = "Bob Realm";
  rep.At = 1700000000;
  auto reps = client_->UploadReports(ctx_, {rep});
  ASSERT_FALSE(reps.Err());
  ASSERT_EQ(reps.Value().size(), 1u);
  EXPECT_EQ(reps.Value()[0].Result, "saved");
  // Without a Retry-After the client still starts a wait of its own, 30 seconds for a first 429.
  fault({.path = "/v1/reports", .status = 429});
  reps = client_->UploadReports(ctx_, {rep});
  ASSERT_TRUE(reps.Err());
  EXPECT_TRUE(base::Is(*reps.Err(), ErrSlowDown));

  // Past the wait that the 429 started, or the next call would be refused unsent. The server runs
  // on the same clock, so the request's time still agrees with it.
  clock_.Advance(1h);
  protocol::CombatTallyRequest tally{"Player-1-0001",
                                     {{"Player-1-0001", "Bob", "", "Ashvale", 5, 100, 0}}};
  EXPECT_TRUE(client_->UploadCombatTally(ctx_, tally));
  EXPECT_EQ(srv_->Counts().tally_rows, 1u);
}

}  // namespace
}  // namespace ostrel::apiclient
