/*
 * Runs CheckLog against the test server's log as it should be, forked, shrunk and with a corrupt
 * tile, and looks at the returned size, the error's kind, the checkpoint kept in app.json and the
 * alerts the server counted. A first good check stores the checkpoint that later ones are held
 * against, so it has to come before the log mode changes. An alert needs an account with a
 * registered key in the same App, which a sync pass provides.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/desktop/desktop_testing.h"
#include "internal/verify/verify.h"

namespace ostrel::desktop {
namespace {

using testkit::Chain;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

TEST(CheckLog, NotConfigured) {
  SyncEnv env;
  auto app = env.Open();
  auto r = app->CheckLog(env.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no public log key configured");
}

TEST(CheckLog, TrustsTheCheckpointAndCatchesAChangedHistory) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 4))), {{"Aggra", "Bob-Aggra"}});
  auto app = env.OpenWith(env.CfgWithLog());
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  auto first = app->CheckLog(env.ctx);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, env.server->LogSize());
  EXPECT_EQ(*first, 4u);
  // checkLog saves a new checkpoint before it returns the size, so app.json already holds it here.
  state::Loaded appState = state::Load(env.Dir() + "/data/app.json");
  ASSERT_FALSE(appState.err);
  std::string trusted = appState.state->TrustedCheckpoint;
  EXPECT_FALSE(trusted.empty());

  env.server->SetLogMode(devserver::LogMode::Forked);
  auto forked = app->CheckLog(env.ctx);
  ASSERT_FALSE(forked);
  EXPECT_TRUE(base::Is(forked.error(), ErrLogCheckFailed));
  EXPECT_TRUE(base::Is(forked.error(), verify::ErrLogHistoryChanged));
  EXPECT_TRUE(forked.error().Text().starts_with("public log check failed: "))
      << forked.error().Text();
  EXPECT_TRUE(MismatchReported(forked.error()));
  EXPECT_EQ(env.server->Counts().ledger_alerts, 1u);
  // The trusted checkpoint stays as it was.
  EXPECT_EQ(state::Load(env.Dir() + "/data/app.json").state->TrustedCheckpoint, trusted);

  // The failed check left the first checkpoint in place, so the shrunk log is held against that
  // one too.
  env.server->SetLogMode(devserver::LogMode::Shrunk);
  auto shrunk = app->CheckLog(env.ctx);
  ASSERT_FALSE(shrunk);
  EXPECT_TRUE(base::Is(shrunk.error(), ErrLogCheckFailed));

  // A corrupt tile proves nothing either way: not a mismatch.
  env.server->SetLogMode(devserver::LogMode::CorruptTile);
  auto corrupt = app->CheckLog(env.ctx);
  if (!corrupt) {
    EXPECT_FALSE(base::Is(corrupt.error(), ErrLogCheckFailed)) << corrupt.error().Text();
    EXPECT_FALSE(MismatchReported(corrupt.error()));
  }
}

TEST(CheckLog, AMismatchWithoutARegisteredKeyIsNotReported) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 2))), {{"Aggra", "Bob-Aggra"}});
  {
    // The sync runs in an App of its own: the log gets its records, but the next App's account
    // map, where reportMismatch looks for a registered key, stays empty.
    auto writer = env.Open();
    ASSERT_FALSE(writer->SyncOnce(env.ctx).Err());
  }
  auto app = env.OpenWith(env.CfgWithLog());
  ASSERT_TRUE(app->CheckLog(env.ctx));
  env.server->SetLogMode(devserver::LogMode::Forked);
  auto r = app->CheckLog(env.ctx);  // no account opened in this App yet
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrLogCheckFailed));
  EXPECT_FALSE(MismatchReported(r.error()));
  EXPECT_EQ(env.server->Counts().ledger_alerts, 0u);
}

}  // namespace
}  // namespace ostrel::desktop
