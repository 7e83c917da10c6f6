/*
 * Drives the tally upload against a test server, from collected rows to the counts the server
 * keeps. Each test builds an app with one owned character, puts rows straight into the collection
 * with keepTally, then mostly calls uploadCombatTally and compares what went out with what still
 * waits. Server faults are queued before the upload they are meant to hit, and waiting time passes
 * only by advancing the test clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "internal/desktop/desktop_internal.h"
#include "internal/desktop/desktop_testing.h"

namespace ostrel::desktop {
namespace {

using testing::SyncEnv;

const std::string kMe = "Player-4701-0A1B2C3D";

// Row i has its own GUID and minute, so a row's minute tells its index; even rows are friendly,
// odd ones hostile.
std::vector<combatlog::TallyRow> rows(const std::string& me, int n) {
  std::vector<combatlog::TallyRow> out;
  for (int i = 0; i < n; i++)
    out.push_back({me, "Player-4701-0E" + std::to_string(100000 + i), "Foe", i % 2 == 0, "Duskwood",
                   29652300 + i, 100 + i, 5});
  return out;
}

// An App whose account ACC1 has its key registered and owns kMe.
struct TallyEnv {
  explicit TallyEnv(bool share = true) : sharing(share) {
    env.Saved("ACC1", testing::SavedText(testing::DB({})), {{"Aggra", "Bob-Aggra"}});
    Config c = env.Cfg();
    // Captures this, so the environment must stay where it was built; the flag is read anew at
    // each call.
    c.ShareCombatStats = [this] { return sharing.load(); };
    app = env.OpenWith(c);
    SyncResult r = app->SyncOnce(env.ctx);
    EXPECT_FALSE(r.err) << r.err->Text();
    auto accs = app->Accounts();
    // No log is read here, so the owner is entered by hand; without it the rows would wait as an
    // unknown character's.
    app->impl().ids[kMe] = detail::identity{(*accs)[0].get(), "Bob Aggra", "Horde", kMe};
  }
  App::Impl& impl() { return app->impl(); }
  int64_t tallySent() {
    std::lock_guard l(impl().statusMu);
    return impl().status.CombatLog.TallySent;
  }
  SyncEnv env;
  std::atomic<bool> sharing;
  // Declared last so that it is destroyed first: its config callback reads sharing.
  std::unique_ptr<App> app;
};

TEST(CombatTally, SplitAt5000RowsAndAFailedRequestKeepsItsRowsAndTheRest) {
  TallyEnv t;
  t.impl().keepTally(rows(kMe, 12000));
  t.env.Fault({.path = "/v1/combat-tally", .status = 0});
  // The first entry lets request one through, so the 503 meets the second; the third batch is then
  // never tried.
  t.env.Fault({.path = "/v1/combat-tally", .status = 503, .body = R"({"error":"down"})"});
  auto err = t.impl().uploadCombatTally(t.env.ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("503"), std::string::npos) << err->Text();
  EXPECT_EQ(t.env.server->Requests("/v1/combat-tally"), 2);
  EXPECT_EQ(t.env.server->Counts().tally_rows, 5000u);
  // 12000 less the 5000 accepted: the refused batch and the 2000 behind it.
  EXPECT_EQ(t.impl().tail.tally.size(), 7000u);
  EXPECT_EQ(t.tallySent(), 5000);

  EXPECT_FALSE(t.impl().uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.env.server->Requests("/v1/combat-tally"), 4);  // 5000 and 2000
  EXPECT_EQ(t.env.server->Counts().tally_rows, 12000u);
  EXPECT_TRUE(t.impl().tail.tally.empty());
  EXPECT_EQ(t.tallySent(), 12000);

  // The wire rows: the logging character, factions from its own.
  auto body = t.env.server->LastBody("/v1/combat-tally");
  EXPECT_NE(body.find("\"character\":\"" + kMe + "\""), std::string::npos);
  EXPECT_NE(body.find("\"faction\":\"Horde\""), std::string::npos);
  EXPECT_NE(body.find("\"faction\":\"Alliance\""), std::string::npos);
}

TEST(CombatTally, SentOnlyWhileSharingIsOnAndAChangeCountsAtTheNextCall) {
  TallyEnv t(false);
  t.impl().keepTally(rows(kMe, 10));
  EXPECT_FALSE(t.impl().uploadCombatTally(t.env.ctx));
  EXPECT_TRUE(t.impl().tail.tally.empty());  // discarded, never kept for a change of mind
  EXPECT_EQ(t.env.server->Requests("/v1/combat-tally"), 0);
  t.sharing = true;
  t.impl().keepTally(rows(kMe, 10));
  EXPECT_FALSE(t.impl().uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.env.server->Counts().tally_rows, 10u);
}

TEST(CombatTally, RowsOfAnUnknownCharacterWaitTwoHours) {
  TallyEnv t;
  t.impl().keepTally(rows("Player-4701-0000AAAA", 3));
  EXPECT_FALSE(t.impl().uploadCombatTally(t.env.ctx));
  EXPECT_EQ(t.impl().tail.tally.size(), 3u);
  // Exactly two hours is already too long, since the wait is compared with >=.
  t.env.clock.Advance(std::chrono::hours(2));
  EXPECT_FALSE(t.impl().uploadCombatTally(t.env.ctx));
  EXPECT_TRUE(t.impl().tail.tally.empty());
  EXPECT_EQ(t.env.server->Requests("/v1/combat-tally"), 0);
}

TEST(CombatTally, TheCollectedRowsAreBoundedAndTheDropLogged) {
  TallyEnv t;
  t.impl().keepTally(rows(kMe, 15000));
  t.impl().keepTally(rows("Player-4701-0000BBBB", 6000));
  EXPECT_EQ(t.impl().tail.tally.size(), detail::kMaxPendingTally);
  // 15000 + 6000 is 1000 over the bound, so indexes 0 to 999 went.
  EXPECT_EQ(t.impl().tail.tally.front().row.Minute, 29652300 + 1000);  // the oldest went
  EXPECT_TRUE(t.env.sink->Has({"combat tally rows dropped", "rows=1000"}));
}

TEST(CombatTally, SignInFirstMakesTheAccountWait) {
  TallyEnv t;
  t.impl().keepTally(rows(kMe, 3));
  t.env.Fault({.path = "/v1/combat-tally", .status = 403,
               .body = R"({"error":"sign in first","code":"login_required"})"});
  auto err = t.impl().uploadCombatTally(t.env.ctx);
  ASSERT_TRUE(err);
  auto accs = t.app->Accounts();
  EXPECT_TRUE(base::Is(*err, apiclient::ErrSignInFirst)) << err->Text();
  EXPECT_TRUE((*accs)[0]->impl().needsLogin);
  // A refusal puts the rows back.
  EXPECT_EQ(t.impl().tail.tally.size(), 3u);
}

}  // namespace
}  // namespace ostrel::desktop
