/*
 * Runs the app against a test server and a game log written by the tests, and checks what becomes
 * of guild-war actions, rosters and sightings. The action tests write log lines, run SyncOnce, and
 * then look at the stored answers, the number of calls the server got and the program's own log.
 * The tests of single pieces skip the sync: they take the engine lock, fill the stores with
 * readLiveLog or set the account's fields by hand, and call the step directly. Time comes from the
 * environment's clock, so waits are made by moving it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/livelog_internal.h"
#include "internal/desktop/livelog_testing.h"

namespace ostrel::desktop {
namespace {

using namespace std::chrono_literals;

const std::string G1 = "Player-1-0A1B", G2 = "Player-1-0C2D";

// Starts each test with one account under the mark M1, signed in as a user with G1 as the only
// confirmed character. G2 therefore serves as somebody else's.
class WarSend : public ::testing::Test {
 protected:
  WarSend() : log(env.Game().Dir()) {}
  // The order matters: the saved data must be there before the app opens, and the account's client
  // is used right after the first sync. A fatal failure here keeps the test body from running.
  void SetUp() override {
    env.Saved("ACC1", testkit::SavedText(testkit::DB({}, "M1")));
    app = env.Open();
    ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
    acc = (*app->Accounts())[0];
    auto login = acc->impl().client->StartLogin(env.ctx, "ACC1");
    ASSERT_TRUE(login) << login.error().Text();
    ASSERT_TRUE(env.server->Approve(login->ID, "ana"));
    env.server->SetCharacters("ana", {{G1, "Bob"}});
  }
  int64_t now() { return base::UnixSeconds(env.clock.Now()); }
  // One action line as the log holds it, ending in a newline so that several can be joined. A t of
  // 0 stands for the present time.
  std::string tax(const std::string& id, const std::string& guid = G1, int64_t t = 0) {
    return "[Lua] OSTRELA1 M1 tax id=" + id + "&t=" + std::to_string(t ? t : now()) +
           "&guid=" + guid + "&percent=5\n";
  }
  // No value means that the action has no answer yet, which is how the tests tell a waiting action
  // from a settled one. The key prefix is spelled out, so a change of it in the program shows up
  // here.
  std::optional<std::string> answer(const std::string& id) {
    state::State st = env.State("ACC1");
    auto it = st.Sent.find("war-action:" + id);
    if (it == st.Sent.end()) return std::nullopt;
    return it->second;
  }
  // Counts from the start of the test, so later checks include the earlier calls.
  int calls() { return env.server->Requests("/v1/guild/tax"); }
  // The answers the account's link addon is given now, worked out under the engine lock.
  std::map<std::string, linkaddon::ActionAnswer> warAnswers() {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    return testkit::liveOf(*app).warAnswers(*acc, env.clock.Now());
  }

  // Members are built in this order and destroyed in reverse: log needs env's game folder in the
  // constructor, and the app must go before the environment it runs in.
  testkit::SyncEnv env;
  testkit::GeneralLog log;
  std::unique_ptr<App> app;
  AccountPtr acc;
};

TEST_F(WarSend, SentOnceAnswerKeptInTheState) {
  log.Write(tax("a1") + tax("a1"));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(calls(), 1);  // two copies, one call
  auto a = answer("a1");
  ASSERT_TRUE(a);
  EXPECT_EQ(
      *a, R"({"Action":"tax","OK":true,"Code":"","Detail":"","At":)" + std::to_string(now()) + "}");
  EXPECT_TRUE(env.sink->Has({"guild war action", "id=a1", "ok=true"}));
  {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    // Both copies have left the queue, the first because it was settled and the second because its
    // ID was already done.
    EXPECT_TRUE(testkit::liveOf(*app).wars.actions["M1"].empty());
  }
  // The log read again (a new run reads it whole) sends nothing twice.
  log.Write(std::string(70, '-') + "\n" + tax("a1"));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(calls(), 1);
  auto answers = warAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers.at("a1").OK);
}

TEST_F(WarSend, NotLinkedOldAndRefusedAnswers) {
  // Both actions settle before any call: G2 isn't confirmed, and 3601 s is one second past the age
  // limit.
  log.Write(tax("n1", G2) + tax("old", G1, now() - 3601));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(calls(), 0);
  EXPECT_NE(answer("n1")->find(R"("Code":"not_linked")"), std::string::npos);
  EXPECT_NE(answer("old")->find(R"("Code":"unsent")"), std::string::npos);

  // The three faults answer the next three calls in turn, and actions go out in log order, so u1
  // meets the 404, b1 the 403 and r1 the refusal.
  env.Fault({.path = "/v1/guild/tax", .status = 404, .body = R"({"error":"no such thing"})"});
  env.Fault({.path = "/v1/guild/tax", .status = 403, .body = R"({"error":"not an officer"})"});
  env.Fault({.path = "/v1/guild/tax",
             .status = 200,
             .body = R"({"ok":false,"refusal":{"code":"war_over","detail":"too late"}})"});
  log.Append(tax("u1") + tax("b1") + tax("r1"));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_NE(answer("u1")->find(R"("Code":"unavailable")"), std::string::npos);
  EXPECT_NE(answer("b1")->find(R"("Code":"bad_request","Detail":"not an officer")"),
            std::string::npos);
  EXPECT_NE(answer("r1")->find(R"("OK":false,"Code":"war_over","Detail":"too late")"),
            std::string::npos);
}

TEST_F(WarSend, ServerRefusalOfACharacterUnlinkedSinceAndSignInNeeded) {
  log.Write(tax("c1"));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_NE(answer("c1")->find(R"("OK":true)"), std::string::npos);
  // The server no longer counts the character as the user's; the program's list still does, so
  // the action is sent and the server's own refusal is its answer.
  env.server->SetCharacters("ana", {});
  log.Append(tax("c2"));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(calls(), 2);
  // The program's own not_linked has an empty Detail, so the sentence here, like the second call,
  // shows that this answer came from the server.
  EXPECT_EQ(*answer("c2"),
            R"({"Action":"tax","OK":false,"Code":"not_linked","Detail":"that character is not )"
            R"(one of your confirmed characters","At":)" +
                std::to_string(now()) + "}");
  EXPECT_TRUE(env.sink->Has({"guild war action", "id=c2", "ok=false", "code=not_linked"}));
  EXPECT_EQ(warAnswers().at("c2").Code, "not_linked");

  // A sign-in asked for: the action waits, unsent, until the account is signed in again.
  env.server->SetCharacters("ana", {{G1, "Bob"}});
  // The same status as the officer refusal in the test before, but with the sign-in code, which
  // must leave the action unsettled.
  env.Fault({.path = "/v1/guild/tax",
             .status = 403,
             .body = R"({"error":"sign in first","code":"login_required"})"});
  log.Append(tax("c3"));
  app->SyncOnce(env.ctx);
  EXPECT_EQ(calls(), 3);
  EXPECT_FALSE(answer("c3"));
  EXPECT_TRUE(acc->NeedsLogin());
  // 20 s is past the 15 s spacing, so only the needed sign-in can be holding the action back.
  env.clock.Advance(20s);
  app->SyncOnce(env.ctx);
  EXPECT_EQ(calls(), 3);
  EXPECT_FALSE(answer("c3"));
  detail::engineLock engine(testkit::coreOf(*app).engineMu);
  ASSERT_EQ(testkit::liveOf(*app).wars.actions["M1"].size(), 1u);
  EXPECT_EQ(testkit::liveOf(*app).wars.actions["M1"][0].ID, "c3");
}

// Follows one action through a 429, a run of server errors and the final give-up.
TEST_F(WarSend, RetriesSpacedAndGivenUp) {
  env.Fault({.path = "/v1/guild/tax", .status = 429, .body = R"({"error":"slow"})"});
  log.Write(tax("s1"));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_FALSE(answer("s1"));
  // Being told to slow down keeps the action queued without a warning; the 500 further down does
  // log one.
  EXPECT_FALSE(env.sink->Has({"will retry"}));
  env.clock.Advance(300s);  // past the client's back-off after the 429
  env.Fault({.path = "/v1/guild/tax", .status = 500, .body = R"({"error":"down"})", .times = 100});
  app->SyncOnce(env.ctx);
  EXPECT_TRUE(env.sink->Has({"guild war action not sent; will retry", "action=tax"}));
  int n = calls();
  // The clock hasn't moved since the last call, so the spacing rule alone stops this pass.
  app->SyncOnce(env.ctx);  // within 15 s of the last call: no call
  EXPECT_EQ(calls(), n);
  // The action is now 1200 s old, well under the 3600 s age limit, so it is the 900 s since the
  // first call that ends it.
  env.clock.Advance(900s);  // 15 minutes after the first call: given up
  app->SyncOnce(env.ctx);
  EXPECT_NE(answer("s1")->find(R"("Code":"unsent")"), std::string::npos);
  EXPECT_EQ(calls(), n);
}

TEST_F(WarSend, AnswersAlikeOfOnePassLogOneLineWithTheirCount) {
  // A backlog of old actions (all given up on), two of another character and one sent.
  std::string text;
  for (int i = 0; i < 90; ++i) text += tax("old" + std::to_string(i), G1, now() - 3601);
  text += tax("n1", G2) + tax("n2", G2) + tax("ok1");
  log.Write(text);
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  auto lines = [&](std::string_view fragment) {
    int n = 0;
    // Each comparison gives 0 or 1, so a line counts only when it is an action line and holds the
    // fragment too.
    for (const std::string& l : env.sink->Lines())
      n += l.find("msg=\"guild war action\"") != std::string::npos &&
           l.find(fragment) != std::string::npos;
    return n;
  };
  // The 93 actions fall into three groups of word, outcome and code: 90 unsent, two not_linked and
  // one sent.
  EXPECT_EQ(lines("code="), 3) << env.sink->Text();
  // A grouped line carries the ID of its first action, here old0.
  EXPECT_TRUE(env.sink->Has({"guild war action", "id=old0", "code=unsent", " count=90"}));
  EXPECT_TRUE(env.sink->Has({"guild war action", "id=n1", "code=not_linked", " count=2"}));
  EXPECT_TRUE(env.sink->Has({"guild war action", "id=ok1", "ok=true"}));
  EXPECT_EQ(lines(" count="), 2);  // a single answer's line stays as it was
  // Only the log lines are grouped; each action still has an answer of its own in the state.
  for (int i = 0; i < 90; ++i) EXPECT_TRUE(answer("old" + std::to_string(i)));
}

// The first pass caches an empty set of confirmed characters, the miss that must not outlive a new
// confirmation.
TEST_F(WarSend, NotConfirmedIsAskedAgainAfterASignIn) {
  env.server->SetCharacters("ana", {});
  log.Write(tax("x1"));
  app->SyncOnce(env.ctx);
  EXPECT_NE(answer("x1")->find("not_linked"), std::string::npos);
  // The character gets confirmed; a catch-up or sign-in drops the cached miss.
  env.server->SetCharacters("ana", {{G1, "Bob"}});
  {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    // The clock stands still in this test, so without this call the miss would still be under 60 s
    // old and x2 would get not_linked as well.
    testkit::liveOf(*app).forgetNotLinked(*acc);
  }
  log.Append(tax("x2"));
  app->SyncOnce(env.ctx);
  EXPECT_NE(answer("x2")->find(R"("OK":true)"), std::string::npos);
}

// Puts answers straight into the account's state, so neither a sync nor the server is involved.
TEST(WarAnswers, NewestFiftyOfTheLastDay) {
  testkit::SyncEnv env;
  env.Saved("ACC1", testkit::SavedText(testkit::DB({}, "M1")));
  auto app = env.Open();
  auto accs = app->Accounts();
  Account& acc = *(*accs)[0];
  int64_t now = base::UnixSeconds(env.clock.Now());
  detail::engineLock engine(testkit::coreOf(*app).engineMu);
  auto& sent = acc.impl().st.Sent;
  // Each answer is a second older than the one before, n100 the newest and n159 the oldest, so the
  // fifty kept are n100 to n149.
  for (int i = 0; i < 60; ++i)
    sent["war-action:n" + std::to_string(100 + i)] =
        R"({"Action":"tax","OK":true,"Code":"","Detail":"","At":)" + std::to_string(now - i) + "}";
  sent["war-action:old"] = R"({"Action":"tax","OK":true,"At":)" + std::to_string(now - 86401) + "}";
  sent["war-action:bad"] = "{not json";
  // The text parses, but OK is a string where readAnswer takes only a boolean, so the entry is
  // left out like the broken one.
  sent["war-action:badtype"] = R"({"OK":"yes","At":1})";
  auto got = testkit::liveOf(*app).warAnswers(acc, env.clock.Now());
  ASSERT_EQ(got.size(), 50u);
  EXPECT_TRUE(got.contains("n100"));
  EXPECT_TRUE(got.contains("n149"));
  EXPECT_FALSE(got.contains("n150"));
  EXPECT_FALSE(got.contains("old"));
  sent.clear();
  EXPECT_TRUE(testkit::liveOf(*app).warAnswers(acc, env.clock.Now()).empty());
}

// Adds nothing to the fixture; it gives the tests that call single steps a name of their own.
class WarPieces : public WarSend {};

TEST_F(WarPieces, SightingsAgedCappedAndForgottenWhenSent) {
  int64_t t = now();
  // The census lines are 181, 10 and 5 s old. The first is past the age limit, and the last is of
  // G2.
  log.Write("[Lua] OSTRELC1 M1 census 5 " + G1 + " " + std::to_string(t - 181) + " 1 1 -\n" +
            "[Lua] OSTRELC1 M1 census 5 " + G1 + " " + std::to_string(t - 10) + " 1 1 -\n" +
            "[Lua] OSTRELC1 M1 census 5 " + G2 + " " + std::to_string(t - 5) + " 1 1 -\n" +
            "[Lua] OSTRELC1 M1 witness 5 " + G1 + " " + std::to_string(t) + " gate-1 - -\n");
  detail::engineLock engine(testkit::coreOf(*app).engineMu);
  testkit::liveOf(*app).readLiveLog();
  // 31 s and then 29 s since the last catch-up lie on either side of the 30 s wait.
  acc->impl().catchupAsked = env.clock.Now() - 31s;
  EXPECT_TRUE(testkit::liveOf(*app).sightsDue(*acc));
  acc->impl().catchupAsked = env.clock.Now() - 29s;
  EXPECT_FALSE(testkit::liveOf(*app).sightsDue(*acc));
  auto [census, witness] = testkit::liveOf(*app).unsentSights(env.ctx, *acc);
  ASSERT_EQ(census.size(), 1u);  // the old one is gone, G2's is not a confirmed character
  EXPECT_EQ(census[0].At, t - 10);
  EXPECT_EQ(witness.size(), 1u);
  // The ownership filter works on the copies returned, so G2's sighting is still in the store next
  // to G1's recent one.
  EXPECT_EQ(testkit::liveOf(*app).wars.census["M1"].size(), 2u);
  testkit::liveOf(*app).sentSights(*acc, census, witness);
  // Only what was sent is forgotten: G1's census goes and G2's stays.
  EXPECT_EQ(testkit::liveOf(*app).wars.census["M1"].size(), 1u);
  EXPECT_TRUE(testkit::liveOf(*app).wars.witness["M1"].empty());
}

TEST_F(WarPieces, RostersSentWhenNewChangedOrADayOlder) {
  // Only the time and the rank's name vary, so a test can make a roster that is merely newer or
  // one that has also changed.
  auto line = [&](int64_t at, const std::string& rankName) {
    return "[Lua] OSTRELG1 M1 reporter=" + G1 + "&at=" + std::to_string(at) +
           "&realm=1&guild=G&leader=" + G1 + "&ranks=1" + rankName + "&members=" + G1 + ".0\n";
  };
  // A fixed time will do, because unsentRosters compares the two reports' times with each other
  // and not with the clock.
  int64_t t0 = 1765000000;
  log.Write(line(t0, "Boss"));
  detail::engineLock engine(testkit::coreOf(*app).engineMu);
  testkit::liveOf(*app).readLiveLog();
  auto first = testkit::liveOf(*app).unsentRosters(env.ctx, *acc);
  ASSERT_EQ(first.size(), 1u);
  // Records the roster as sent by hand; unsentRosters only reads this entry, so the later rosters
  // are all compared with the one of t0.
  acc->impl().st.GuildRosters[G1] = state::SentRoster{protocol::Marshal(first[0]).value(), t0};
  // The same content 82800 s later is still within the day and is held back; the next one, at
  // 86400 s, is no longer under the limit and goes.
  log.Append(line(t0 + 23 * 3600, "Boss"));
  testkit::liveOf(*app).readLiveLog();
  EXPECT_TRUE(testkit::liveOf(*app).unsentRosters(env.ctx, *acc).empty());
  log.Append(line(t0 + 24 * 3600, "Boss"));
  testkit::liveOf(*app).readLiveLog();
  EXPECT_EQ(testkit::liveOf(*app).unsentRosters(env.ctx, *acc).size(), 1u);
  log.Append(line(t0 + 3600 * 24 + 1, "Chief"));
  testkit::liveOf(*app).readLiveLog();
  EXPECT_EQ(testkit::liveOf(*app).unsentRosters(env.ctx, *acc).size(), 1u);
}

TEST_F(WarPieces, WarNowBeforeAScheduledWarAndWhileLive) {
  linkaddon::Catchup c;
  protocol::WarsState ws;
  protocol::WarInfo w;
  w.ID = 9;
  w.State = "scheduled";
  // Exactly 900 s ahead, the first moment at which a scheduled war counts.
  w.Start = now() + 15 * 60;
  // Listed only among the standbys, which must count just as the roster does.
  w.Standby.push_back(protocol::RosterEntry{.GUID = G1});
  ws.Wars.push_back(w);
  ws.Characters[G1] = {};
  c.Feeds.GuildWars = ws;
  detail::engineLock engine(testkit::coreOf(*app).engineMu);
  acc->impl().catchup = c;
  EXPECT_TRUE(testkit::liveOf(*app).warNow(*acc, env.clock.Now()));
  EXPECT_FALSE(
      testkit::liveOf(*app).warNow(*acc, env.clock.Now() + 50min));  // 35 minutes after start
  protocol::WarLive live;
  // 50 minutes on is 3000 s, before this end at 3600 s, so the war is live although its scheduled
  // window has closed.
  live.EndsAt = now() + 3600;
  acc->impl().catchup->Feeds.GuildWars->Live["9"] = live;
  EXPECT_TRUE(testkit::liveOf(*app).warNow(*acc, env.clock.Now() + 50min));
  // By time the war is still inside its window, so it is the state that rules it out once the live
  // entry is gone.
  acc->impl().catchup->Feeds.GuildWars->Wars[0].State = "over";
  acc->impl().catchup->Feeds.GuildWars->Live.clear();
  EXPECT_FALSE(testkit::liveOf(*app).warNow(*acc, env.clock.Now()));
  // A fresh presence at a point of a live war.
  live.Points = std::vector<protocol::WarPoint>{{.ID = "gate-1"}};
  // Live entry 1 has no war in Wars and G2 stands on no roster, so only the presence at gate-1 can
  // make this true.
  acc->impl().catchup->Feeds.GuildWars->Live["1"] = live;
  acc->impl().readings.presence["k"] =
      protocol::PointPresence{G2, "Ann", "Horde", "gate-1", now() / 300, 1, ""};
  EXPECT_TRUE(testkit::liveOf(*app).warNow(*acc, env.clock.Now()));
  // Without a catch-up the answer is false even though the presence is still there.
  acc->impl().catchup.reset();
  EXPECT_FALSE(testkit::liveOf(*app).warNow(*acc, env.clock.Now()));
}

}  // namespace
}  // namespace ostrel::desktop
