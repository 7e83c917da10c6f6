/*
 * Checks how accounts get their folders, are opened and survive damaged files, along with the
 * app.json and restore steps around them. Most tests build a SyncEnv, put saved files or broken
 * data into its folders, open an App and then look at the results, the log lines and the files on
 * disk. Opening a second App over the same environment stands for the next process, so whatever
 * must outlast a run has to come from the data folder. Time moves only where a test advances the
 * environment's clock.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/desktop/accounts_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/keystore/keystore.h"

namespace ostrel::desktop {
namespace {

using testkit::SyncEnv;

// The folder name must stay the same from run to run, as the key, state and seed are found through
// it.
TEST(AccountDir, PlainNamesKeepTheirFolderOthersGetTheirOwn) {
  EXPECT_EQ(detail::accountFolderName("ACC1"), "ACC1");
  EXPECT_EQ(detail::accountFolderName("12345#1"), "12345#1");
  EXPECT_EQ(detail::accountFolderName("a-b_c"), "a-b_c");
  // A non-ASCII letter, an ASCII letter, a dot and a digit: one "_" for each replaced character,
  // then the name's own suffix.
  std::string odd = detail::accountFolderName("Äa.1");
  EXPECT_TRUE(std::regex_match(odd, std::regex("_a_1~[0-9a-f]{32}"))) << odd;
  // "a.b" and "a_b" never share a folder; an invalid byte counts as one character.
  EXPECT_NE(detail::accountFolderName("a.b"), detail::accountFolderName("a_b"));
  // Both names become "a_b" before the suffix, so only the hash of the original name keeps them
  // apart.
  EXPECT_NE(detail::accountFolderName("a.b"), detail::accountFolderName("a,b"));
  // The literal is split because "\xffb" would be read as one hex escape that swallows the "b".
  EXPECT_TRUE(detail::accountFolderName("a\xff"
                                        "b")
                  .starts_with("a_b~"));
  EXPECT_EQ(detail::accountDir("/d", "ACC1"), "/d/accounts/ACC1");
}

// The first App ends with the inner block, so the second can know the ID only from app.json. The
// accounts folder is still missing because accounts are opened by a listing, not by Open.
TEST(Open, MakesTheInstallIDOnceAndNoAccounts) {
  SyncEnv env;
  env.Saved("ACC1", "OstrelDB = {}\n");
  std::string id;
  {
    auto app = env.Open();
    ASSERT_TRUE(app);
    id = app->InstallID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    EXPECT_FALSE(testsupport::Exists(env.Dir() + "/data/accounts"));
  }
  auto again = env.Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->InstallID(), id);
}

// Unlike an account's state, a corrupt app.json stops Open. The unchanged content shows that no
// fresh state was written over it.
TEST(Open, CorruptAppStateIsAnErrorAndStays) {
  SyncEnv env;
  testsupport::WriteFile(env.Dir() + "/data/app.json", "{not json");
  auto app = desktop::Open(env.Cfg());
  ASSERT_FALSE(app);
  EXPECT_TRUE(base::Is(app.error(), state::ErrStateCorrupt)) << app.error().Text();
  EXPECT_EQ(testsupport::ReadFile(env.Dir() + "/data/app.json"), "{not json");
}

// An empty GameDir is a valid setting: listing, restore and sync each end without an error and
// with nothing done.
TEST(Accounts, NoGameFolder) {
  SyncEnv env;
  Config c = env.Cfg();
  c.GameDir = "";
  auto app = env.OpenWith(c);
  auto list = app->Accounts();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto restore = app->RestoreOnce();
  EXPECT_FALSE(restore.Value().changed);
  EXPECT_FALSE(restore.Err());
  auto pass = app->SyncOnce(env.ctx);
  EXPECT_FALSE(pass.Err());
  EXPECT_EQ(pass.Value(), Report{});
}

// The restore addon's build is kept in the data folder: the next process finds it done, with the
// same counts, and writes none of its files again; a process with another data folder builds.
TEST(Accounts, RestoreBuildKeptForTheNextProcess) {
  SyncEnv env;
  env.Game().AddOn("OstrelHollowmere");
  env.Saved("ACC1", "OstrelDB = { [\"owner\"] = \"ACC1\" }\n", {{"Realm", "Bob"}});
  env.clock.Advance(std::chrono::minutes(1));  // the saved file is old enough to be trusted
  const std::string account =
      env.Game().Path(std::string(restore::kFolder) + "/" + std::string(restore::kAccountFile));
  // The inode tells whether the file was replaced: the same number means it was left in place,
  // even where the bytes would be equal. A missing file gives the number of an empty FileStamp.
  auto inode = [&] { return base::StatFile(account).value_or(base::FileStamp{}).ino; };
  restore::UpdateResult first = env.Open()->RestoreOnce();
  ASSERT_FALSE(first.Err());
  EXPECT_TRUE(first.Value().changed);
  EXPECT_EQ(first.Value().report.Files, 1);
  EXPECT_TRUE(testsupport::Exists(env.Dir() + "/data/" + std::string(kRestoreCacheFile)));
  const ino_t built = inode();
  const std::string bytes = testsupport::ReadFile(account);

  // The App is a temporary that ends with this statement, so the second one starts with nothing in
  // memory and relies on the cache file.
  restore::UpdateResult second = env.Open()->RestoreOnce();
  ASSERT_FALSE(second.Err());
  EXPECT_TRUE(second.Value().changed);
  EXPECT_EQ(second.Value().report, first.Value().report);
  EXPECT_EQ(inode(), built);

  // With another data folder there is no cache to find, so the addon is built again: a new inode
  // with the same bytes and counts.
  Config other = env.Cfg();
  other.DataDir = env.Dir() + "/other";
  restore::UpdateResult third = env.OpenWith(other)->RestoreOnce();
  ASSERT_FALSE(third.Err());
  EXPECT_EQ(third.Value().report, first.Value().report);
  EXPECT_NE(inode(), built);
  EXPECT_EQ(testsupport::ReadFile(account), bytes);
}

// Opening happens in the first listing, which makes the key, seed and state files; the second has
// to hand out the same objects.
TEST(Accounts, OpenedOnceSharedAndSeedStamped) {
  SyncEnv env;
  env.Saved("ACC1", "OstrelDB = {}\n");
  env.Saved("ACC2", "OstrelDB = {}\n");
  auto app = env.Open();
  auto a = app->Accounts();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0]->Name(), "ACC1");
  EXPECT_EQ((*a)[1]->Name(), "ACC2");
  auto b = app->Accounts();
  EXPECT_EQ((*a)[0].get(), (*b)[0].get());  // the same shared object
  EXPECT_TRUE(env.sink->Has({"made a signing key for a WoW account", "account=ACC1"}));
  EXPECT_TRUE(env.sink->Has({"made an addon seed for a WoW account", "account=ACC2"}));
  std::string dir = env.Dir() + "/data/accounts/ACC1";
  // The clock hasn't moved since the opening, so the stamp equals the current time exactly.
  EXPECT_EQ(env.State("ACC1").AddonSeedAt, base::UnixSeconds(env.clock.Now()));
  EXPECT_EQ(testsupport::FileMode(dir) & 0777, 0700);
  EXPECT_EQ((*a)[0]->KeyID().size(), 32u);
  // Both clients carry the key; the status reads don't wait for anything.
  EXPECT_FALSE((*a)[0]->KeyRegistered());
  EXPECT_EQ((*a)[0]->SentCount(), 0u);
}

TEST(Accounts, ExistingSeedWithoutStampIsStampedOnce) {
  SyncEnv env;
  env.Saved("ACC1", "OstrelDB = {}\n");
  {
    ASSERT_TRUE(env.Open()->Accounts());
  }
  // The first listing made the seed and stamped it. The second, one hour later in a new App, finds
  // the seed and a stamp other than 0, and must not write the later time.
  int64_t first = env.State("ACC1").AddonSeedAt;
  env.clock.Advance(std::chrono::hours(1));
  {
    ASSERT_TRUE(env.Open()->Accounts());
  }
  EXPECT_EQ(env.State("ACC1").AddonSeedAt, first);  // a stamped seed keeps its stamp
}

TEST(Accounts, UnreadableKeyIsSkippedAndLoggedOncePerText) {
  SyncEnv env;
  env.Saved("ACC1", "OstrelDB = {}\n");
  env.Saved("ACC2", "OstrelDB = {}\n");
  // The key file is in place before the first opening, so LoadOrCreate finds it and fails instead
  // of making a new key.
  testsupport::WriteFile(env.Dir() + "/data/accounts/ACC1/key.bin", "not a sealed key");
  auto app = env.Open();
  // ACC1 is tried again in each round and fails with the same text, so three listings may log only
  // one line. ACC2 must be listed all the same.
  for (int i = 0; i < 3; ++i) {
    auto list = app->Accounts();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]->Name(), "ACC2");
  }
  int logged = 0;
  for (const std::string& l : env.sink->Lines())
    logged += l.find("skipping a WoW account") != std::string::npos;
  EXPECT_EQ(logged, 1);
  EXPECT_TRUE(env.sink->Has({"level=ERROR", "skipping a WoW account", "account=ACC1"}));
  // account() runs a listing of its own, then words the error by whether the name is among the
  // skipped accounts.
  auto named = testkit::coreOf(*app).account("ACC1");
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().Text().starts_with("WoW account \"ACC1\" is skipped: "))
      << named.error().Text();
  auto none = testkit::coreOf(*app).account("NOPE");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no WoW account \"NOPE\" with Ostrel's saved data");
}

TEST(Accounts, CorruptStateIsSetAsideUniquelyAndTheAccountOpens) {
  SyncEnv env;
  auto app = env.Open();
  std::string path = env.Dir() + "/data/state.json";
  // The clock stands still in this test, so both rounds below work out this same name and the
  // second has to fall back to "-2".
  std::string aside = detail::corruptName(path, env.clock.Now());
  EXPECT_TRUE(std::regex_match(aside, std::regex(".*/state\\.json\\.corrupt-[0-9]{8}-[0-9]{6}")))
      << aside;
  // Two corruptions within one second are both kept.
  for (int i = 0; i < 2; ++i) {
    // JSON cut off in the middle, written anew each round because the round before moved the file
    // away.
    testsupport::WriteFile(path, "{\"sent\": 5");
    auto st = testkit::coreOf(*app).loadAccountState(path);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_TRUE(st->Sent.empty());
    EXPECT_FALSE(st->KeyRegistered);
  }
  EXPECT_TRUE(testsupport::Exists(aside));
  EXPECT_TRUE(testsupport::Exists(aside + "-2"));
  // No logs were marked as sent, so loadAccountState saved nothing and the path stays free.
  EXPECT_FALSE(testsupport::Exists(path));
  EXPECT_TRUE(env.sink->Has({"account state unreadable; starting it afresh", "\"kept as\"="}))
      << env.sink->Text();
}

TEST(Accounts, CorruptStateThatCanNotBeMovedStillOpens) {
  SyncEnv env;
  auto app = env.Open();
  // A name so long that the set-aside name is over the file system's limit: the rename fails.
  std::string path = testsupport::WriteFile(env.Dir() + "/" + std::string(240, 's'), "][");
  // 240 characters, 9 for ".corrupt-" and 15 for the time make 264, over the usual limit of 255.
  // That error is not a taken name, so moveAside gives up at once, and the account must still get
  // an empty state.
  auto st = testkit::coreOf(*app).loadAccountState(path);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->Sent.empty());
  EXPECT_TRUE(env.sink->Has({"couldn't keep the unreadable state aside"})) << env.sink->Text();
}

}  // namespace
}  // namespace ostrel::desktop
