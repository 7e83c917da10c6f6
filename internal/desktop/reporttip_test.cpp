// The page's tip report: the finding looked up on the duel card shown, the report sent alone
// through the report client, a taken second tried again, and no wait for a running pass.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "internal/base/mutex.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/status/status.h"
#include "internal/protocol/codec.h"

namespace ostrel::desktop {
namespace {

using testkit::coreOf;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

const char* kDuel = "Bob Aggra:duel:1700000000";

// An App with one account and a single duel card written straight into its status, so a test knows
// every field a report should copy. The App is a member of the derived struct and so is destroyed
// before the SyncEnv it was opened from.
struct TipEnv : SyncEnv {
  TipEnv() {
    Saved("ACC1", SavedText(DB({})));
    app = Open();
    app->SyncOnce(ctx);  // opens the account and registers its key
    DuelCard card;
    card.ID = kDuel;
    card.Account = "ACC1";
    card.Character = "Bob Aggra";
    card.MyClass = "Rogue";
    card.MySpec = "Combat";
    card.TheirClass = "Mage";
    card.TheirSpec = "Frost";
    card.MyLevel = 60;
    // The first finding has a tip and the second has none, which gives the tests both forms; valid
    // indexes are 0 and 1.
    card.Findings = {coach::Finding{"opener", 0.9, "You opened late.", "Open sooner.", {"a"}, {}},
                     coach::Finding{"misses", 0.5, "Many misses.", "", {}, {}}};
    detail::appCore& core = coreOf(*app);
    // reportTip copies the card under this same mutex. The assignment replaces the whole list, so
    // this is the one card it can find.
    base::MutexLock s(core.statusMu);
    core.status.Duels = {card};
  }
  // EXPECT is used because gtest's ASSERT can't return from a function with a result. On a bad
  // body the caller gets an empty report, and its own comparisons fail instead of indexing an
  // empty list.
  protocol::Report Sent() {
    auto req = protocol::Unmarshal<protocol::ReportsRequest>(server->LastBody("/v1/reports"));
    EXPECT_TRUE(req && req->Reports.size() == 1);
    return req && !req->Reports.empty() ? req->Reports[0] : protocol::Report{};
  }
  int64_t Now() { return base::UnixSeconds(clock.Now()); }
  std::unique_ptr<App> app;
};

TEST(ReportTip, ATipNoLongerShownIsGone) {
  TipEnv env;
  struct Case {
    const char* duel;
    int64_t index;
    const char* rule;
  };
  // One case for each way the lookup fails: an unknown duel, a negative index, index 2 with only
  // two findings, and index 1, whose rule is "misses" and not "opener".
  for (Case c : {Case{"Bob Aggra:duel:1", 0, "opener"}, Case{kDuel, -1, "opener"},
                 Case{kDuel, 2, "opener"}, Case{kDuel, 1, "opener"}}) {
    auto r = env.app->ReportTip(env.ctx, c.duel, c.index, c.rule, "text");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrTipGone)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "that tip isn't shown any more; refresh the page");
  }
  EXPECT_EQ(env.server->Requests("/v1/reports"), 0);
}

TEST(ReportTip, TheFindingGoesUpAsATipReport) {
  TipEnv env;
  ASSERT_TRUE(env.app->ReportTip(env.ctx, kDuel, 0, "opener", "I did open at once."));
  protocol::Report r = env.Sent();
  EXPECT_EQ(r.ID, "Bob Aggra:report:" + std::to_string(env.Now()));
  EXPECT_EQ(r.At, env.Now());
  EXPECT_EQ(r.Kind, "tip");
  EXPECT_EQ(r.Text, "I did open at once.");
  EXPECT_EQ(r.Character, "Bob Aggra");
  EXPECT_EQ(r.AppVersion, "0.2.61");
  EXPECT_EQ(r.DuelID, kDuel);
  EXPECT_EQ(r.Rule, "opener");
  EXPECT_EQ(r.Tip, "Open sooner.");
  EXPECT_EQ(r.Finding, "You opened late.");
  EXPECT_EQ(r.MyClass, "Rogue");
  EXPECT_EQ(r.MySpec, "Combat");
  EXPECT_EQ(r.TheirClass, "Mage");
  EXPECT_EQ(r.TheirSpec, "Frost");
  EXPECT_EQ(r.MyLevel, 60);
  // A finding without a tip sends its text as the tip; the user's text is cut to 500.
  ASSERT_TRUE(env.app->ReportTip(env.ctx, kDuel, 1, "misses", std::string(600, 'w')));
  // reportTip fills in the empty tip and all 600 letters unchanged, so both adjustments are made
  // after that, on the way to the server.
  r = env.Sent();
  EXPECT_EQ(r.Tip, "Many misses.");
  EXPECT_EQ(r.Text, std::string(500, 'w'));
  // A tip sent this way carries no mark.
  EXPECT_EQ(env.State("ACC1").Sent.size(), 0u);
}

TEST(ReportTip, ATakenSecondIsTriedAgain) {
  TipEnv env;
  const std::string dup = R"({"results":[{"id":"x","result":"duplicate"}]})";
  // Each fault answers one request. The tries at Now, Now+1 and Now+2 come back as duplicates and
  // the fourth reaches the server itself, hence four requests and a time of Now+3.
  for (int i = 0; i < 3; ++i) env.Fault({.path = "/v1/reports", .status = 200, .body = dup});
  ASSERT_TRUE(env.app->ReportTip(env.ctx, kDuel, 0, "opener", "t"));
  EXPECT_EQ(env.server->Requests("/v1/reports"), 4);
  protocol::Report r = env.Sent();
  EXPECT_EQ(r.At, env.Now() + 3);
  EXPECT_EQ(r.ID, "Bob Aggra:report:" + std::to_string(env.Now() + 3));

  // Five duplicates use up all kTipAttempts tries, so no sixth request is made and the total goes
  // from 4 to 9.
  for (int i = 0; i < 5; ++i) env.Fault({.path = "/v1/reports", .status = 200, .body = dup});
  auto five = env.app->ReportTip(env.ctx, kDuel, 0, "opener", "t");
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Text(),
            "the server holds another report from Bob Aggra at that time; try again in a few "
            "seconds");
  EXPECT_EQ(env.server->Requests("/v1/reports"), 9);
}

TEST(ReportTip, TheServersOtherAnswers) {
  TipEnv env;
  struct Case {
    devserver::Fault fault;
    std::string err;
  };
  // Exactly one result is required, so an empty list and a list of two fail alike, even when both
  // say "saved". The 503 is the client's own error, passed on unchanged.
  const Case cases[] = {
      {{.path = "/v1/reports",
        .status = 200,
        .body = R"({"results":[{"id":"x","result":"refused","reason":"spam"}]})"},
       "the server refused it: spam"},
      {{.path = "/v1/reports", .status = 200, .body = R"({"results":[]})"},
       "the server didn't answer the report"},
      {{.path = "/v1/reports",
        .status = 200,
        .body = R"({"results":[{"id":"x","result":"saved"},{"id":"y","result":"saved"}]})"},
       "the server didn't answer the report"},
      {{.path = "/v1/reports", .status = 503, .body = R"({"error":"down"})"},
       "POST /v1/reports: 503 down"},
  };
  for (const Case& c : cases) {
    // None of these answers is a duplicate, so reportTip stops after one request and the fault is
    // used up before the next case.
    env.Fault(c.fault);
    auto r = env.app->ReportTip(env.ctx, kDuel, 0, "opener", "t");
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(ReportTip, AccountsThatCantSend) {
  TipEnv env;
  {
    // needsLogin is changed under the engine lock and then published, because reportTip reads the
    // published view and would not see the field alone.
    detail::engineLock engine(coreOf(*env.app).engineMu);
    Account::Impl& a = env.app->Accounts().value().at(0)->impl();
    a.needsLogin = true;
    a.publish();
  }
  auto r = env.app->ReportTip(env.ctx, kDuel, 0, "opener", "t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), apiclient::ErrSignInFirst));

  {
    detail::appCore& core = coreOf(*env.app);
    base::MutexLock s(core.statusMu);
    // The account is looked up before its sign-in is checked, so an unknown name gives this error
    // and not ErrSignInFirst.
    core.status.Duels[0].Account = "NOPE";
  }
  r = env.app->ReportTip(env.ctx, kDuel, 0, "opener", "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no WoW account \"NOPE\" with Ostrel's saved data");
  // Both refusals come before a report is built, so nothing has been sent.
  EXPECT_EQ(env.server->Requests("/v1/reports"), 0);
}

// The page's call doesn't wait for a sync pass that holds the engine.
TEST(ReportTip, DoesNotWaitForARunningPass) {
  TipEnv env;
  // The test thread keeps the engine lock until the end, as a running pass would, so the call on
  // the other thread can finish in time only if it never needs that lock.
  detail::engineLock engine(coreOf(*env.app).engineMu);
  auto f = std::async(std::launch::async,
                      [&] { return env.app->ReportTip(env.ctx, kDuel, 0, "opener", "t"); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace ostrel::desktop
