// Links.lua, sign-in, link codes and addon keys against the devserver.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "internal/base/base64/base64.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/links_internal.h"
#include "internal/desktop/savedfile_internal.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/luasv/luasv.h"
#include "internal/restore/restore.h"

namespace ostrel::desktop {
namespace {

using testkit::Chain;
using testkit::DB;
using testkit::linksOf;
using testkit::SavedText;
using testkit::SyncEnv;

// The default mark of the saved files built here. Links.lua uses the mark as the key of an
// account's code and seed, so the tests look for it there.
constexpr const char* kMark = "MarkAlpha01";

// A fresh random Ed25519 public key as unpadded base64, 43 characters for 32 bytes. Two calls give
// different keys. The secret half is dropped because an upload carries just the public key.
std::string AddonKeyText() {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // The length is passed explicitly because the raw key may contain zero bytes, which would end a
  // C string early.
  return base::Base64Encode(std::string_view(reinterpret_cast<char*>(pk), sizeof pk),
                            base::Base64::StdRaw);
}

// The account's addon seed, read between passes under the engine's lock.
std::string SeedOf(App& app, Account& acc) {
  // A pass may replace the seed, so the lock is held until the returned copy is made. The account
  // must already have a seed, as the optional is read without a check.
  detail::engineLock engine(testkit::coreOf(app).engineMu);
  return *acc.impl().seed;
}

// Builds the signing.pub table. A tuple is name, public key, GUID in that order, and a repeated
// name would overwrite the earlier row.
luasv::TablePtr Pub(const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
  luasv::TablePtr pub = luasv::NewTable();
  for (const auto& [name, k, g] : rows) {
    luasv::TablePtr row = luasv::NewTable();
    row->Set("k", k);
    row->Set("g", g);
    pub->Set(name, row);
  }
  return pub;
}

// A saved file with one record chain and the given addon keys. Tests with two accounts pass a
// different mark and origin for the second, since both would otherwise carry the same ones.
std::string SavedWithKeys(luasv::TablePtr pub, std::optional<double> resetAt,
                          const std::string& mark = kMark,
                          const std::string& origin = "Alice-Realm") {
  luasv::TablePtr db = DB(Chain(origin, 1), mark);
  db->Set("faction", "Horde");
  luasv::TablePtr signing = luasv::NewTable();
  signing->Set("pub", pub);
  // With no value the key is left out entirely, which readAddonKeys turns into a reset time of 0.
  if (resetAt) signing->Set("resetAt", *resetAt);
  db->Set("signing", signing);
  return SavedText(db);
}

// Runs the same set of good and bad rows under several reset times, so it also shows that an
// unusable reset time does not discard the keys.
TEST(AddonKeys, ReadKeepsOnlyValidEntries) {
  std::string good = AddonKeyText();
  // The accepted range is 1 to 2^40 inclusive. 0.5 lies below it and 2^40+1 above, so both become
  // 0, and 1700000000.7 is cut to 1700000000.
  struct Case {
    const char* what;
    luasv::Value resetAt;
    int64_t want;
  } resets[] = {{"absent", luasv::Value(), 0},
                {"half", luasv::Value(0.5), 0},
                {"2^40", luasv::Value(1099511627776.0), 1099511627776},
                {"2^40+1", luasv::Value(1099511627777.0), 0},
                {"text", luasv::Value("5"), 0},
                {"whole", luasv::Value(1700000000.7), 1700000000}};
  for (const Case& c : resets) {
    SCOPED_TRACE(c.what);
    // Al and Zed are the rows meant to pass; the others each break a rule. The long name has 65
    // characters against a limit of 64, "Player-" plus 58 digits also makes 65, and the padded key
    // shows that the base64 must come without "=".
    luasv::TablePtr pub = Pub(
        {{"Al", good, "Player-1-A"},
         {std::string(65, 'x'), good, "Player-1-B"},
         {"Pad", good + "=", "Player-1-C"},
         {"Short", base::Base64Encode(std::string(31, 'a'), base::Base64::StdRaw), "Player-1-D"},
         {"Zero", base::Base64Encode(std::string(32, '\0'), base::Base64::StdRaw), "Player-1-E"},
         {"NoGuid", good, "Creature-1"},
         {"LongGuid", good, "Player-" + std::string(58, '1')},
         {"Zed", good, "Player-1-Z"}});
    // The row is itself valid, so the numeric key alone is what rules it out.
    pub->Set(5.0, luasv::Value(Pub({{"x", good, "Player-1-N"}})->Get("x")));  // a numeric key
    luasv::TablePtr signing = luasv::NewTable();
    signing->Set("pub", pub);
    if (!c.resetAt.IsNil()) signing->Set("resetAt", c.resetAt);
    luasv::TablePtr db = luasv::NewTable();
    db->Set("signing", signing);
    auto keys = detail::readAddonKeys(*db);
    // The two survivors come in byte order of their names, which the index checks below depend on.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].Name, "Al");
    EXPECT_EQ(keys[0].PK, good);
    EXPECT_EQ(keys[1].Name, "Zed");
    EXPECT_EQ(keys[0].ResetAt, c.want);
  }
  luasv::TablePtr db = luasv::NewTable();
  luasv::TablePtr signing = luasv::NewTable();
  // A pub that is text instead of a table yields no keys and no failure.
  signing->Set("pub", "no table");
  db->Set("signing", signing);
  EXPECT_TRUE(detail::readAddonKeys(*db).empty());
}

// Follows 75 keys through the batch limit of 60: the first pass sends 60, the second the remaining
// 15, and the third has nothing to pick and makes no request.
TEST(AddonKeys, UploadedMarkedAndNeverSentAgain) {
  SyncEnv env;
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  // The two-digit numbers make byte order equal to index order, so C00 is certain to be in the
  // first batch.
  for (int i = 0; i < 75; ++i)
    rows.emplace_back(fmt::format("C{:02}", i), AddonKeyText(), fmt::format("Player-1-{:02}", i));
  env.Saved("ACCA", SavedWithKeys(Pub(rows), std::nullopt));
  auto app = env.Open();
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Counts().addon_keys, 60u);
  // The file has not changed since the first pass. The leftover keys come from the account's
  // stored list, where the first 60 are now skipped by their marks.
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Counts().addon_keys, 75u);
  EXPECT_EQ(env.server->Requests("/v1/addon-keys"), 2);
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Requests("/v1/addon-keys"), 2);
  state::State st = env.State("ACCA");
  // The mark ends in ":0" because the file has no reset time. "bound" is stored for a key that the
  // server's answer does not list as refused.
  EXPECT_EQ(st.Sent.at("addon-key:C00:Player-1-00:" + std::get<1>(rows[0]) + ":0"), "bound");

  // A restart offers nothing again: the marks are in the state file.
  auto again = env.Open();
  // The second App starts from the state on disk, so the unchanged request count proves that the
  // marks were saved.
  ASSERT_FALSE(again->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Requests("/v1/addon-keys"), 2);
}

// Tests both waits at their exact end. A key is held back while its wait time is later than the
// clock, so it goes out again at the very second the wait runs out.
TEST(AddonKeys, NoFeatureWaitsSixHoursOtherErrorsHalfAnHour) {
  SyncEnv env;
  env.Saved("ACCA", SavedWithKeys(Pub({{"Al", AddonKeyText(), "Player-1-A"}}), std::nullopt));
  auto app = env.Open();
  env.Fault({.path = "/v1/addon-keys", .status = 404, .body = R"({"error":"no"})"});
  // A refused key upload is logged and does not make the pass fail, hence the successful pass here
  // and after the 500 below.
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_TRUE(env.sink->Has({"the server takes no addon keys yet", "account=ACCA"}));
  // One second short of six hours: the key is still waiting and the request count stays at 1.
  env.clock.Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Requests("/v1/addon-keys"), 1);
  env.clock.Advance(std::chrono::seconds(1));
  env.Fault({.path = "/v1/addon-keys", .status = 500, .body = R"({"error":"down"})"});
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Requests("/v1/addon-keys"), 2);
  EXPECT_TRUE(env.sink->Has({"level=WARN", "msg=\"addon keys\"", "account=ACCA"}));
  // After the 500 the shorter wait applies, and exactly 30 minutes is enough for the third
  // attempt, which the server accepts.
  env.clock.Advance(std::chrono::minutes(30));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Counts().addon_keys, 1u);
}

// A believed key reset must change the seed in memory, the time in the state file and the seed in
// Links.lua, all within one pass.
TEST(AddonKeys, ResetRenewsTheSeedAndLinksLua) {
  SyncEnv env;
  std::string key = AddonKeyText();
  std::string path =
      env.Saved("ACCA", SavedWithKeys(Pub({{"Al", key, "Player-1-A"}}), std::nullopt));
  auto app = env.Open();
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  std::string links = linkaddon::Folder(env.Game().Dir()) + "/Links.lua";
  auto before = base::ReadFile(links, 1 << 20);
  ASSERT_TRUE(before);
  struct stat st{};
  ASSERT_EQ(::stat(links.c_str(), &st), 0);
  // The file holds the addon seed in readable hex, so it must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto acc = (*app->Accounts())[0];
  // A copy taken before any reset, against which both later saves are compared.
  std::string oldSeed = SeedOf(*app, *acc);
  EXPECT_NE(before->find(base::HexEncode(oldSeed)), std::string::npos);

  // A reset time far ahead of the clock is not believed; one now is.
  int64_t now = base::UnixSeconds(env.clock.Now());
  // A year ahead is far beyond the five minutes allowed, so renewAddonSeed returns before touching
  // the seed or AddonSeedAt. The key's mark contains the new reset time all the same, so the key
  // is uploaded again.
  env.Saved("ACCA", SavedWithKeys(Pub({{"Al", key, "Player-1-A"}}), double(now + 86400 * 365)));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(SeedOf(*app, *acc), oldSeed);
  // 60 seconds ahead is within the allowed 300. AddonSeedAt had stayed untouched by the unbelieved
  // time, or this earlier reset would be ignored.
  env.Saved("ACCA", SavedWithKeys(Pub({{"Al", key, "Player-1-A"}}), double(now + 60)));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_NE(SeedOf(*app, *acc), oldSeed);
  // The stored time is the later of the clock and the reset, here now + 60. A second look at the
  // same reset therefore finds AddonSeedAt already equal to it and makes no further seed.
  EXPECT_EQ(env.State("ACCA").AddonSeedAt, now + 60);
  EXPECT_TRUE(env.sink->Has({"made a new addon seed after a key reset", "account=ACCA"}));
  auto after = base::ReadFile(links, 1 << 20);
  ASSERT_TRUE(after);
  // The new seed is in the file after the same pass, so the renewal has to come before Links.lua
  // is written.
  EXPECT_NE(after->find(base::HexEncode(SeedOf(*app, *acc))), std::string::npos);
  // Each new reset time makes the key new: it goes up again.
  EXPECT_EQ(env.server->Requests("/v1/addon-keys"), 3);
  (void)path;
}

// A refusal for this one reason is final and gets a mark, unlike other refusals, which are tried
// again after half an hour.
TEST(AddonKeys, AKeyReplacedByAResetIsMarkedAndNeverSentAgain) {
  SyncEnv env;
  int64_t now = base::UnixSeconds(env.clock.Now());
  // One character on two WoW accounts: ACCA holds the key of its latest reset, ACCB an older one.
  env.Saved("ACCA", SavedWithKeys(Pub({{"Al", AddonKeyText(), "Player-1-A"}}), double(now - 50)));
  std::string old = AddonKeyText();
  env.Saved("ACCB", SavedWithKeys(Pub({{"Al", old, "Player-1-A"}}), double(now - 100),
                                  "MarkBravo02", "Bob-Realm"));
  auto app = env.Open();
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  // One request per account, since the keys are sent through the account's own client.
  EXPECT_EQ(env.server->Requests("/v1/addon-keys"), 2);
  EXPECT_TRUE(env.sink->Has({"msg=\"addon key not bound\"", "account=ACCB", "character=Al",
                             "why=\"replaced by a key reset\""}))
      << env.sink->Text();
  // Built by hand in the form addonKeyMark uses: name, GUID, public key, then the reset time.
  std::string mark = "addon-key:Al:Player-1-A:" + old + ":" + std::to_string(now - 100);
  EXPECT_EQ(env.State("ACCB").Sent.at(mark), "replaced");

  // Neither in the next pass nor after a restart is the replaced key offered again.
  env.clock.Advance(std::chrono::hours(1));
  // The hour is longer than the 30-minute retry wait, so it is the stored mark that keeps the key
  // back and not a wait still running.
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  auto again = env.Open();
  ASSERT_FALSE(again->SyncOnce(env.ctx).Err());
  EXPECT_EQ(env.server->Requests("/v1/addon-keys"), 2);
}

// Covers a code that is expired on arrival and one that expires later while no new one can be had.
// In both cases the account loses its link row but keeps its seed row.
TEST(Links, AnExpiredAccountCodeIsLeftOut) {
  OSTREL_REQUIRE_LUA51();
  SyncEnv env;
  env.Saved("ACCA", SavedWithKeys(Pub({}), std::nullopt));
  auto app = env.Open();
  std::string links = linkaddon::Folder(env.Game().Dir()) + "/Links.lua";
  // Runs Links.lua in a real Lua and prints "mark=code " for the links, followed by "seed:mark"
  // for the seeds. With a single account the unspecified order of pairs does not matter.
  auto rows = [&] {
    auto run = testsupport::RunLua51Chunk(R"(dofile(arg[1])
      for m, c in pairs(OstrelAppLinks) do io.write(m, "=", c, " ") end
      for m in pairs(OstrelAppSeed) do io.write("seed:", m) end)",
                                          {links});
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  };

  // The server hands out a code that has already expired.
  int64_t now = base::UnixSeconds(env.clock.Now());
  // An expiry of now - 1 counts as expired, as would one equal to now. The doubled braces are
  // literal braces to fmt.
  env.Fault({.path = "/v1/account-code",
             .status = 200,
             .body = fmt::format(R"({{"code":"ABCDEFGH","expiresAt":{}}})", now - 1)});
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(rows(), "seed:" + std::string(kMark));
  EXPECT_TRUE(env.sink->Has(
      {"level=WARN", "msg=\"account code expired: left out of the link addon\"", "account=ACCA"}));

  // A minute on, the next refresh brings a good code.
  env.clock.Advance(std::chrono::seconds(61));
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  auto acc = (*app->Accounts())[0];
  std::string code;
  {
    // The code belongs to the engine's state, so it is copied out under the lock and compared
    // after the lock is released.
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    code = acc->impl().code.value;
  }
  ASSERT_EQ(code.size(), 8u);
  EXPECT_EQ(rows(), std::string(kMark) + "=" + code + " seed:" + kMark);

  // A code that runs out while the server can't be reached is dropped too, logged once.
  env.clock.Advance(std::chrono::hours(91 * 24));
  // The fault has to last for two refreshes, otherwise the second pass would fetch a good code and
  // the link row would return.
  env.Fault({.path = "/v1/account-code", .status = 503, .body = R"({"error":"down"})", .times = 2});
  // Remembers where the log stands, so the warning from the first part of the test is not counted
  // below.
  size_t lines = env.sink->Lines().size();
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_EQ(rows(), "seed:" + std::string(kMark));
  env.clock.Advance(std::chrono::seconds(61));
  // The first of these passes cleared the code, and writeLinksWith warns just for a code that is
  // not empty, so this pass adds no second line.
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  int expiredLines = 0;
  auto all = env.sink->Lines();
  for (size_t i = lines; i < all.size(); ++i)
    expiredLines += all[i].find("account code expired") != std::string::npos;
  EXPECT_EQ(expiredLines, 1);
}

TEST(Links, WrittenOncePerPassStoppedAtTheEnd) {
  OSTREL_REQUIRE_LUA51();
  SyncEnv env;
  env.Saved("ACCA", SavedWithKeys(Pub({}), std::nullopt));
  auto app = env.Open();
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  std::string links = linkaddon::Folder(env.Game().Dir()) + "/Links.lua";
  auto run = testsupport::RunLua51Chunk("dofile(arg[1]) print(OstrelAppLinks ~= nil)", {links});
  EXPECT_EQ(run.status, 0) << run.output;
  // writeStopped takes the engine lock itself, so it must be called without holding that lock.
  linksOf(*app).writeStopped();
  auto text = base::ReadFile(links, 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("stopped"), std::string::npos) << *text;
}

// Every file of a folder (names and bytes).
std::map<std::string, std::string> filesOf(const std::string& dir) {
  // A file that cannot be read keeps its name with a fixed text, so comparing two such maps shows
  // files that were added, removed, changed or made unreadable.
  std::map<std::string, std::string> out;
  for (const std::string& name : testsupport::List(dir)) {
    auto text = base::ReadFile(base::JoinPath(dir, name), 1 << 20);
    out[name] = text ? *text : "(unreadable)";
  }
  return out;
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t linesWith(const SyncEnv& env, std::string_view what) {
  size_t n = 0;
  for (const std::string& line : env.sink->Lines())
    if (line.find(what) != std::string::npos) ++n;
  return n;
}

// Another user (of a game folder shared through a group) put links to folders of the player's
// where the two addon folders belong: pass after pass, nothing there is written, and each folder
// is named once in a warning. Once the player owns the links, they are the player's choice and
// are followed.
TEST(Links, AddonFoldersBehindAnotherUsersLinkAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  SyncEnv env;
  env.Game().AddOn("OstrelHollowmere");
  env.Saved("ACCA", SavedWithKeys(Pub({}), std::nullopt), {{"Realm", "Alice"}});
  const std::string game = env.Game().Dir();
  std::map<std::string, std::string> players;  // link -> the player's folder
  for (std::string_view addon : {linkaddon::kFolder, restore::kFolder}) {
    std::string mine = env.Dir() + "/player/" + std::to_string(players.size());
    // These files stand in for the player's own content. They include names that the app itself
    // writes and one that looks like a leftover temporary file, so both overwriting and tidying up
    // would show in the comparison.
    for (const char* name : {"Links.lua", "Catchup.lua", "!!OstrelLink.toc", "Account.lua",
                             "Restore.lua", "notes.tmp-0123456789ab"})
      testsupport::WriteFile(mine + "/" + name, std::string("the player's ") + name + "\n");
    std::string link = base::JoinPath(game, addon);
    // Whatever is at the path has to go first, because symlink fails on an existing name; the
    // parent folder must exist for the same reason.
    testsupport::RemoveAll(link);
    testsupport::MakeDir(base::DirName(link));
    ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
    // lchown changes the owner of the link itself, where chown would follow it and change the
    // player's folder.
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    players[link] = mine;
  }
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const auto& [link, mine] : players) before[link] = filesOf(mine);

  auto app = env.Open();
  // Three passes give a repeated warning the chance to appear. SyncOnce reports no error for the
  // foreign link, while RestoreOnce returns it each time.
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
    restore::UpdateResult r = app->RestoreOnce();
    ASSERT_TRUE(r.Err());
    EXPECT_TRUE(base::Is(*r.Err(), base::ErrForeignLink)) << r.Err()->Text();
  }
  for (const auto& [link, mine] : players) {
    EXPECT_EQ(filesOf(mine), before[link]) << link;
    EXPECT_TRUE(
        env.sink->Has({"level=WARN msg=\"addon folder left alone: another user's link "
                       "leads there\"",
                       "is a symbolic link of another user (uid 65534); not following it"}))
        << env.sink->Text();
  }
  // Two folders named once each, although three passes met both of them. leftAlone keeps the
  // folders it has already reported in a set.
  EXPECT_EQ(linesWith(env, "addon folder left alone"), 2u) << env.sink->Text();
  // leftAlone answers true for repeats too, which keeps writeLinksWith from logging its general
  // warning.
  EXPECT_EQ(linesWith(env, "writing the link addon"), 0u) << env.sink->Text();

  // The player's own links lead where the player chose.
  for (const auto& [link, mine] : players) ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  // The links now belong to root, the user this test runs as, so both writers follow them and
  // their files appear in the player's folders.
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  EXPECT_FALSE(app->RestoreOnce().Err());
  // The map is keyed by JoinPath of the game folder and the addon name, so at() would throw if
  // Folder built the path in another way.
  const std::string linkFolder = players.at(linkaddon::Folder(game));
  auto links = base::ReadFile(linkFolder + "/Links.lua", 1 << 20);
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->starts_with("-- Written by the Ostrel desktop app.")) << *links;
  const std::string restoreFolder = players.at(base::JoinPath(game, restore::kFolder));
  auto account = base::ReadFile(restoreFolder + "/Account.lua", 1 << 20);
  ASSERT_TRUE(account);
  EXPECT_TRUE(account->starts_with(restore::kGeneratedHeader)) << *account;
}

TEST(Link, CodeForASignedInAccountSignInFirstOtherwise) {
  devserver::Options opt;
  opt.require_login = true;
  SyncEnv env(opt);
  env.Saved("ACCA", SavedWithKeys(Pub({}), std::nullopt));
  auto app = env.Open();
  auto code = app->Link(env.ctx, "ACCA");
  // Asking for a code does not start a sign-in by itself; the caller gets an error it can tell
  // apart from others.
  ASSERT_FALSE(code);
  EXPECT_TRUE(base::Is(code.error(), apiclient::ErrSignInFirst)) << code.error().Text();
  auto missing = app->Link(env.ctx, "NOPE");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no WoW account \"NOPE\" with Ostrel's saved data");

  // Sign in: start, approve on the server, wait.
  auto login = app->StartLogin(env.ctx, "ACCA");
  ASSERT_TRUE(login) << login.error().Text();
  // WaitLogin blocks until the sign-in is settled, so the approval comes from a second thread,
  // delayed to let the wait begin.
  std::thread approver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(env.server->Approve(login->ID, "ana"));
  });
  auto user = app->WaitLogin(env.ctx, "ACCA", login->ID, std::chrono::milliseconds(20));
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  approver.join();
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(*user, "ana");
  EXPECT_FALSE((*app->Accounts())[0]->NeedsLogin());

  code = app->Link(env.ctx, "ACCA");
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(code->Code.size(), 8u);
  EXPECT_GT(code->ExpiresAt, base::UnixSeconds(env.clock.Now()));
}

// A sign-in that the user has already approved in the browser must not fail because an upload of
// the same account was told to slow down.
TEST(WaitLogin, NotEndedByAnUploadsBackOffExpiredEndsIt) {
  SyncEnv env;
  env.Saved("ACCA", SavedWithKeys(Pub({}), std::nullopt));
  auto app = env.Open();
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  auto login = app->StartLogin(env.ctx, "ACCA");
  ASSERT_TRUE(login);
  // An upload of the account meets a 429: the account's client now waits a while.
  env.Fault({.path = "*", .status = 429, .headers = {{"Retry-After", "600"}}});
  auto acc = (*app->Accounts())[0];
  // This call takes the 429 on purpose and leaves the account's client in its back-off of 600
  // seconds. The test clock is not moved, so the back-off holds to the end of the test.
  EXPECT_FALSE(acc->impl().client->KeyInfo(env.ctx));
  ASSERT_TRUE(env.server->Approve(login->ID, "ana"));
  // Succeeds during the back-off, so the wait for a sign-in is not held up by it.
  auto user = app->WaitLogin(env.ctx, "ACCA", login->ID, std::chrono::milliseconds(10));
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(*user, "ana");

  auto second = app->StartLogin(env.ctx, "ACCA");
  ASSERT_FALSE(second);  // the account's own client still waits out its back-off
  EXPECT_TRUE(base::Is(second.error(), apiclient::ErrSlowDown));
}

TEST(WaitLogin, ExpiredAndCancelled) {
  SyncEnv env;
  env.Saved("ACCA", SavedWithKeys(Pub({}), std::nullopt));
  auto app = env.Open();
  auto login = app->StartLogin(env.ctx, "ACCA");
  ASSERT_TRUE(login);
  // Cancelling this context leaves env.ctx usable, which the second wait below relies on.
  base::Context ctx = env.ctx.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto cancelled = app->WaitLogin(ctx, "ACCA", login->ID, std::chrono::milliseconds(10));
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().Text();

  env.clock.Advance(std::chrono::minutes(11));  // the devserver's sign-ins last 10 minutes
  // The same sign-in is waited for again: cancelling the first wait gave up the waiting and not
  // the sign-in, so now its expiry is what ends it.
  auto expired = app->WaitLogin(env.ctx, "ACCA", login->ID, std::chrono::milliseconds(10));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "the sign-in link expired; start again");
}

// Checks webAddress directly instead of App::OpenBrowser, so that no browser is started.
TEST(OpenBrowser, WebAddressesOnly) {
  struct Case {
    const char* in;
    const char* want;  // empty: refused
  } cases[] = {{"https://ostrel.gg/x?a=1", "https://ostrel.gg/x?a=1"},
               {"HTTP://h:80", "http://h:80"},
               {"http://user@h/", "http://user@h/"},
               {"ftp://h/", ""},
               {"http:///path", ""},
               {"http:h", ""},
               {"javascript:alert(1)", ""},
               {"http://h/a b", ""},
               {"", ""}};
  for (const Case& c : cases) {
    auto got = detail::webAddress(c.in);
    if (*c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), "not a web address");
    }
  }
}

}  // namespace
}  // namespace ostrel::desktop
