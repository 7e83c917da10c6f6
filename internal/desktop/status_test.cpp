#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/desktop/account_internal.h"
#include "internal/desktop/accounts_internal.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/loop_internal.h"
#include "internal/desktop/status/status.h"
#include "internal/desktop/status_internal.h"
#include "internal/flock/flock.h"
#include "internal/testsupport/wait.h"
#include "internal/verify/verify.h"

namespace ostrel::desktop {
namespace {

using namespace std::chrono_literals;
using testkit::Chain;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

// One public-log outcome and what the page shows after it.
struct logStep {
  std::chrono::seconds after;  // App clock moved on before it
  char outcome;                // 'o' ok, 'u' unproven, 's' unsigned checkpoint, 'n' unreachable,
                               // 'm' mismatch (not reported), 'r' mismatch reported
  std::string shown;           // LogProblem afterwards
  bool reported = false;       // LogProblemReported afterwards
};

TEST(RecordLogCheck, WhatTheUserSeesOfEachOutcome) {
  const std::string unproven = "tile 0: " + verify::ErrLogUnproven.Text();
  const std::string unsignedCp = verify::ErrCheckpointUnsigned.Text();
  const std::string mismatch = ErrLogCheckFailed.Text();
  struct tc {
    const char* name;
    std::vector<logStep> steps;
  };
  const std::vector<tc> cases = {
      {"one or two transient failures show nothing; the third shows once 10 minutes passed",
       {{0s, 'u', ""}, {60s, 'u', ""}, {60s, 'u', ""}, {480s, 's', unsignedCp}, {60s, 'o', ""}}},
      {"the third failure shows at once when 10 minutes passed since the first",
       {{0s, 's', ""}, {300s, 'u', ""}, {300s, 'u', unproven}}},
      {"an unreachable server resets the count but keeps a problem shown",
       {{0s, 'u', ""},
        {600s, 'u', ""},
        {1s, 'n', ""},
        {1s, 'u', ""},
        {1s, 'u', ""},
        {600s, 'u', unproven},
        {1s, 'n', unproven},
        {1s, 'u', unproven},
        {1s, 'o', ""}}},
      {"a mismatch shows at once and transient failures never replace it",
       {{0s, 'm', mismatch},
        {0s, 'u', mismatch},
        {700s, 'u', mismatch},
        {1s, 'u', mismatch},
        {1s, 'n', mismatch},
        {1s, 'o', ""}}},
      {"once the server was told it stays told until a check succeeds",
       {{0s, 'r', mismatch, true},
        {1s, 'm', mismatch, true},
        {1s, 'u', mismatch, true},
        {1s, 'o', "", false},
        {1s, 'm', mismatch, false}}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    SyncEnv env;
    auto app = env.Open();
    detail::statusDesk& s = testkit::statusDeskOf(*app);
    base::WallTime lastOK{};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const logStep& st = c.steps[i];
      SCOPED_TRACE(i);
      env.clock.Advance(st.after);
      std::optional<base::Error> err;
      switch (st.outcome) {
        case 'u':
          err = base::Wrap(verify::ErrLogUnproven, "tile 0");
          break;
        case 's':
          err = verify::ErrCheckpointUnsigned;
          break;
        case 'n':
          err = base::Error("Get \"http://127.0.0.1:1/log/checkpoint\": refused");
          break;
        case 'm':
          err = ErrLogCheckFailed;
          break;
        case 'r': {
          // A mismatch error as CheckLog makes it after the server was told.
          SyncEnv peer;
          peer.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1))), {{"Aggra", "Bob-Aggra"}});
          auto other = peer.OpenWith(peer.CfgWithLog());
          ASSERT_FALSE(other->SyncOnce(peer.ctx).Err());
          ASSERT_TRUE(other->CheckLog(peer.ctx));
          peer.server->SetLogMode(devserver::LogMode::Forked);
          auto bad = other->CheckLog(peer.ctx);
          ASSERT_FALSE(bad);
          ASSERT_TRUE(MismatchReported(bad.error()));
          err = bad.error();
          break;
        }
        default:
          break;
      }
      s.recordLogCheck(7, err);
      desktop::Status got = app->Status();
      if (st.outcome == 'o') lastOK = env.clock.Now();
      if (st.outcome == 'r') {
        EXPECT_TRUE(got.LogProblem.starts_with(mismatch + ": ")) << got.LogProblem;
      } else {
        EXPECT_EQ(got.LogProblem, st.shown);
      }
      EXPECT_EQ(got.LogProblemReported, st.reported);
      EXPECT_EQ(got.LogChecked, lastOK);
      EXPECT_EQ(got.LogEntries, lastOK == base::WallTime{} ? 0u : 7u);
    }
  }
}

TEST(CheckAndLog, AChangedHistoryIsShownAtOnceWithItsErrorLine) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 2))), {{"Aggra", "Bob-Aggra"}});
  auto app = env.OpenWith(env.CfgWithLog());
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  detail::checkAndLog(*app, env.ctx);
  EXPECT_TRUE(env.sink->Has({"level=INFO", "msg=\"log checked\"", "entries=2"}))
      << env.sink->Text();
  desktop::Status ok = app->Status();
  EXPECT_EQ(ok.LogEntries, 2u);
  EXPECT_EQ(ok.LogChecked, env.clock.Now());

  // A missing tile proves nothing: a retry, not shown.
  env.server->SetLogMode(devserver::LogMode::MissingTile);
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 4))), {{"Aggra", "Bob-Aggra"}});
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  detail::checkAndLog(*app, env.ctx);
  EXPECT_TRUE(env.sink->Has({"level=WARN", "msg=\"log check failed; will retry\""}))
      << env.sink->Text();
  EXPECT_EQ(app->Status().LogProblem, "");

  env.server->SetLogMode(devserver::LogMode::Forked);
  detail::checkAndLog(*app, env.ctx);
  EXPECT_TRUE(env.sink->Has({"level=ERROR", "msg=\"THE PUBLIC LOG FAILED ITS CHECK\"",
                             "err=\"public log check failed: "}))
      << env.sink->Text();
  desktop::Status bad = app->Status();
  EXPECT_TRUE(bad.LogProblem.starts_with("public log check failed: ")) << bad.LogProblem;
  EXPECT_TRUE(bad.LogProblemReported);
  EXPECT_EQ(bad.LogEntries, 2u);  // the last good check's

  env.server->SetLogMode(devserver::LogMode::Honest);
  detail::checkAndLog(*app, env.ctx);
  EXPECT_EQ(app->Status().LogProblem, "");
  EXPECT_EQ(app->Status().LogEntries, 4u);
}

TEST(CheckAndLog, DoesNothingWithoutAChecker) {
  SyncEnv env;
  auto app = env.Open();
  detail::checkAndLog(*app, env.ctx);
  EXPECT_EQ(env.sink->Text(), "");
  EXPECT_EQ(app->Status().LogChecked, base::WallTime{});
}

TEST(RecordSync, CountsErrorsAndTheLastSendingPassWhichOutlivesARestart) {
  SyncEnv env;
  base::WallTime first = env.clock.Now();
  {
    auto app = env.Open();
    EXPECT_EQ(app->Status().LastSent, base::WallTime{});
    Report r;
    r.FilesRead = 1;
    r.Sent = 3;
    r.Accepted = 2;
    r.Duplicates = 1;
    r.NeedsLogin = {"ACC9"};
    testkit::statusDeskOf(*app).recordSync(std::nullopt, r);
    env.clock.Advance(1min);
    r.Sent = 0;
    r.Rejected = 4;
    testkit::statusDeskOf(*app).recordSync(base::Error("account ACC1: down"), r);
    desktop::Status st = app->Status();
    EXPECT_EQ(st.LastSync, first + 1min);
    EXPECT_EQ(st.LastSyncErr, "account ACC1: down");
    EXPECT_EQ(st.LastSent, first);
    EXPECT_EQ(st.Totals, (Report{{}, 2, 3, 4, 2, 0, 4}));
    testkit::statusDeskOf(*app).recordSync(std::nullopt, Report{});
    EXPECT_EQ(app->Status().LastSyncErr, "");
  }
  // A new run that has sent nothing shows the time kept in app.json.
  auto app = env.Open();
  EXPECT_EQ(app->Status().LastSent, first);
  EXPECT_EQ(app->Status().Totals, Report{});
  env.clock.Advance(1h);
  Report r;
  r.Sent = 1;
  testkit::statusDeskOf(*app).recordSync(std::nullopt, r);
  EXPECT_EQ(app->Status().LastSent, env.clock.Now());
  state::Loaded saved = state::Load(env.Dir() + "/data/app.json");
  ASSERT_FALSE(saved.err);
  EXPECT_EQ(saved.state->LastUpload, env.clock.Now());
}

TEST(RecordSync, AnAppStateThatCantBeSavedIsLoggedAndTheSnapshotStillMoves) {
  SyncEnv env;
  auto app = env.Open();
  std::string path = env.Dir() + "/data/app.json";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // neither readable as a file nor replaceable
  Report r;
  r.Sent = 2;
  testkit::statusDeskOf(*app).recordSync(std::nullopt, r);
  EXPECT_TRUE(env.sink->Has({"level=WARN", "msg=\"saving app state\""})) << env.sink->Text();
  EXPECT_EQ(app->Status().LastSent, env.clock.Now());
  EXPECT_EQ(app->Status().Totals.Sent, 2);
}

TEST(RecordRestore, KeepsTheLastBuild) {
  SyncEnv env;
  auto app = env.Open();
  restore::Report r{2, 5, 3, {"why"}};
  testkit::statusDeskOf(*app).recordRestore(r);
  desktop::Status st = app->Status();
  EXPECT_EQ(st.Restore, r);
  EXPECT_EQ(st.RestoreUpdated, env.clock.Now());
}

TEST(Status, TheInstallTheAccountsTheirCharactersAndProblems) {
  devserver::Options opt;
  opt.auto_approve = true;
  SyncEnv env(opt);
  env.Saved("ZED", SavedText(DB(Chain("Zed Aggra", 1), "MZ")), {{"Aggra", "Zed-Aggra"}});
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1))),
            {{"Aggra", "Bob-Aggra"}, {"Aggra", "Old-Aggra"}, {"Aggra", "Edge-Aggra"}});
  env.Saved("BAD", SavedText(DB(Chain("Ann Aggra", 1), "MB")), {{"Aggra", "Ann-Aggra"}});
  // BAD's key file can't be read as a key: the account is skipped.
  testsupport::WriteFile(detail::accountDir(env.Dir() + "/data", "BAD") + "/key.bin", "junk");
  Config c = env.Cfg();
  c.GameTried = "/somewhere";
  c.Restore = true;
  auto app = env.OpenWith(c);

  base::WallTime now = env.clock.Now();
  auto played = [&](const std::string& name, std::chrono::seconds ago) {
    std::string dir = env.Game().Character("ACC1", "Aggra", name);
    testsupport::SetModTime(dir, now - ago);
  };
  played("Bob-Aggra", 60s);
  played("Edge-Aggra", 7 * 24h);      // exactly 7 days: still recent
  played("Old-Aggra", 7 * 24h + 1s);  // a second more: older

  // ACC1 signs in; ZED's key is registered but signed in as nobody.
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  auto login = app->StartLogin(env.ctx, "ACC1");
  ASSERT_TRUE(login) << login.error().Text();
  auto user = app->WaitLogin(env.ctx, "ACC1", login->ID, 10ms);
  ASSERT_TRUE(user) << user.error().Text();
  env.server->SetCharacters(*user, {{"Player-1-0001", "Bob"}});

  // The approved sign-in refreshed the key information: ACC1's user shows at once (its
  // characters were set on the server afterwards, so they come with the next refresh).
  desktop::Status before = app->Status();
  ASSERT_EQ(before.Accounts.size(), 2u);
  EXPECT_EQ(before.Accounts[0].SignedInAs, *user);
  EXPECT_TRUE(before.Accounts[0].Linked.empty());
  app->RefreshAccounts(env.ctx);

  desktop::Status st = app->Status();
  EXPECT_EQ(st.Version, "0.2.61");
  EXPECT_EQ(st.InstallID, app->InstallID());
  EXPECT_FALSE(st.GameMissing);
  EXPECT_EQ(st.GameTried, "/somewhere");
  EXPECT_TRUE(st.RestoreOn);
  EXPECT_EQ(st.AppsRunning, 1);
  ASSERT_EQ(st.Accounts.size(), 2u);
  const AccountStatus& acc1 = st.Accounts[0];
  EXPECT_EQ(acc1.Name, "ACC1");
  EXPECT_EQ(acc1.SignedInAs, *user);
  ASSERT_EQ(acc1.Linked.size(), 1u);
  EXPECT_EQ(acc1.Linked[0].Name, "Bob");
  EXPECT_FALSE(acc1.NeedsLogin);
  EXPECT_EQ(acc1.Sent, int64_t(app->Accounts()->at(0)->SentCount()));
  EXPECT_GE(acc1.Sent, 1);
  std::vector<std::string> recent, older;
  for (const auto& ch : acc1.Recent) recent.push_back(ch.Name);
  for (const auto& ch : acc1.Older) older.push_back(ch.Name);
  EXPECT_EQ(recent, (std::vector<std::string>{"Bob Aggra", "Edge Aggra"}));
  EXPECT_EQ(older, (std::vector<std::string>{"Old Aggra"}));
  const AccountStatus& zed = st.Accounts[1];
  EXPECT_EQ(zed.Name, "ZED");
  EXPECT_EQ(zed.SignedInAs, "");
  EXPECT_TRUE(zed.NeedsLogin);  // known to the server, signed in as nobody
  ASSERT_EQ(st.AccountProblems.size(), 1u);
  EXPECT_TRUE(st.AccountProblems[0].starts_with("BAD: ")) << st.AccountProblems[0];

  // A refresh whose call fails for an account leaves it without an entry until the next one.
  env.Fault({.path = "/v1/keys/me", .status = 500, .times = 10});
  app->RefreshAccounts(env.ctx);
  desktop::Status failed = app->Status();
  EXPECT_EQ(failed.Accounts[0].SignedInAs, "");
  EXPECT_FALSE(failed.Accounts[1].NeedsLogin);
  EXPECT_EQ(failed.AppsRunning, 0);
}

TEST(Status, NoGameFolder) {
  SyncEnv env;
  Config c = env.Cfg();
  c.GameDir.clear();
  c.GameTried = "D:\\Games\\WoW";
  auto app = env.OpenWith(c);
  desktop::Status st = app->Status();
  EXPECT_TRUE(st.GameMissing);
  EXPECT_EQ(st.GameTried, "D:\\Games\\WoW");
  EXPECT_TRUE(st.Accounts.empty());
  EXPECT_FALSE(st.RestoreOn);
}

// A saved file that can't be read says why on the account's card, from the pass that found it
// until a pass reads the file; asked now (the console's status), the file says the same, and a
// file that isn't there says nothing.
TEST(Status, ASavedFileThatCantBeReadSaysWhyUntilItReads) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"OstrelDB = {\n\t[1] = ]\n}\n", "line 2: expected a value, found ']'"},
      {"OstrelDB = {\n\t\"unclosed\n}\n", "line 2: line break inside a string"},
      {"OstrelDB = 5\n", "OstrelDB is float64, not a table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SyncEnv env;
    std::string path = env.Saved("ACC1", c.text, {{"Aggra", "Bob-Aggra"}});
    auto app = env.Open();
    ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
    desktop::Status st = app->Status();
    ASSERT_EQ(st.Accounts.size(), 1u);
    EXPECT_EQ(st.Accounts[0].SavedProblem, c.why);
    AccountPtr acc = app->Accounts()->at(0);
    auto now = acc->CheckSavedFile();
    ASSERT_FALSE(now);
    EXPECT_EQ(now.error().Text(), c.why);
    // A pass that doesn't read the file again keeps the reason.
    ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
    EXPECT_EQ(app->Status().Accounts[0].SavedProblem, c.why);

    env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1))));
    EXPECT_TRUE(acc->CheckSavedFile());
    ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
    EXPECT_EQ(app->Status().Accounts[0].SavedProblem, "");
    EXPECT_EQ(env.server->Counts().records, 1u);

    // Broken again, then gone: a missing file is no file that can't be read.
    env.Saved("ACC1", c.text);
    ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
    EXPECT_EQ(app->Status().Accounts[0].SavedProblem, c.why);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_TRUE(acc->CheckSavedFile());
    ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
    EXPECT_TRUE(app->Status().Accounts.empty());
  }
}

TEST(Status, TheCatchupProblemAndTheRefusedSideOnlyWhenItIsTheAccountsOwn) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1))), {{"Aggra", "Bob-Aggra"}});
  auto app = env.Open();
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());
  AccountPtr acc = app->Accounts()->at(0);
  Account::Impl& a = acc->impl();
  {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    a.catchupErr = "catch-up: down";
    a.sideRefused = "Horde";
    a.faction = "Alliance";
    a.publishStatus();
  }
  desktop::Status st = app->Status();
  EXPECT_EQ(st.Accounts[0].CatchupProblem, "catch-up: down");
  EXPECT_EQ(st.Accounts[0].SideRefused, "");
  {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    a.faction = "Horde";
    a.publishStatus();
  }
  EXPECT_EQ(app->Status().Accounts[0].SideRefused, "Horde");
}

TEST(Status, NeverWaitsForAPassNorForAnotherProcessHoldingAppJson) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1))), {{"Aggra", "Bob-Aggra"}});
  auto app = env.Open();
  ASSERT_FALSE(app->SyncOnce(env.ctx).Err());

  // Another process holds app.json's lock (a console run saving it); a pass that sent records
  // waits for it to save LastUpload, holding the engine mutex as a running pass does.
  auto held = flock::Lock(env.Dir() + "/data/app.json.lock");
  ASSERT_TRUE(held);
  std::promise<void> inPass;
  auto pass = std::async(std::launch::async, [&] {
    detail::engineLock engine(testkit::coreOf(*app).engineMu);
    inPass.set_value();
    Report r;
    r.Sent = 1;
    testkit::statusDeskOf(*app).recordSync(std::nullopt, r);
  });
  inPass.get_future().wait();
  // Every snapshot comes at once, before and after the pass counted its record and went on to
  // wait on the file lock.
  desktop::Status st;
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto status = std::async(std::launch::async, [&] { return app->Status(); });
    if (status.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a snapshot waited for the pass";
      return true;
    }
    st = status.get();
    return st.Totals.Sent == 1;
  }));
  EXPECT_EQ(st.Totals.Sent, 1);
  ASSERT_EQ(st.Accounts.size(), 1u);
  EXPECT_EQ(pass.wait_for(0s), std::future_status::timeout);
  held->Release();
  ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
}

TEST(Status, AnswersWhileAPassWaitsForTheServer) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 2))), {{"Aggra", "Bob-Aggra"}});
  auto app = env.Open();
  // The pass's record upload is answered only after ten seconds, longer than a busy machine
  // takes to make the snapshot below.
  env.Fault({.path = "/v1/records", .delay = std::chrono::milliseconds(10000)});
  auto pass = std::async(std::launch::async, [&] { return app->SyncOnce(env.ctx); });
  ASSERT_TRUE(testsupport::Eventually([&] { return env.server->Requests("/v1/records") > 0; }));
  auto status = std::async(std::launch::async, [&] { return app->Status(); });
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(status.get().Accounts.size(), 1u);
  // The pass is still in its upload: the snapshot did not wait for it.
  EXPECT_EQ(pass.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(pass.get().Err());
  EXPECT_EQ(app->Status().Accounts[0].Sent, 2);
}

// The status command's check of the newest combat log reads its first MiB: a longer log is told
// by the lines read there ("the first N lines of it"), never as if they were all its lines.
TEST(CheckCombatLog, ALogLongerThanWhatWasReadIsToldByItsFirstLines) {
  const std::string fields =
      "SPELL_AURA_APPLIED,Player-1-0A,\"Bob-Aggra\",0x511,0x0,Player-1-0A,\"Bob-Aggra\",0x511,0x0,"
      "1784,\"Stealth\",0x1,BUFF\n";
  const std::string dated = "12/17/2026 10:15:00.000  " + fields;
  const std::string undated = "12/17/2026 10:15:00.000+0200  " + fields;  // no form the game writes
  const int64_t inHead = (int64_t{1} << 20) / int64_t(undated.size());
  struct Case {
    std::string name;
    int64_t lines;     // all undated
    bool datedFirst;   // with one dated line before them
    std::string said;  // what the status command says of the log
  };
  const Case cases[] = {
      {"short", 3, false, "3 of its 3 lines have"},
      {"long", 13361, false, fmt::format("the first {} lines of it have", inHead)},
      {"long, its first line dated", 13361, true,
       fmt::format("{} of its first {} lines have", inHead - 1, inHead)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncEnv env;
    const std::string dir = env.Game().Dir() + "/Logs";
    ASSERT_TRUE(base::MakeDirs(dir));
    std::string log = c.datedFirst ? dated : "";
    for (int64_t i = 0; i < c.lines; i++) log += undated;
    ASSERT_TRUE(
        base::WriteFileAtomic(dir + "/WoWCombatLog-121726_101500.txt", log, {.mode = 0644}));
    auto app = env.Open();
    const UnreadableLog got = app->CheckCombatLog();
    EXPECT_EQ(got.File, "WoWCombatLog-121726_101500.txt");
    EXPECT_EQ(got.Head, c.lines > 3);
    EXPECT_EQ(got.Text(), "Couldn't read the combat log WoWCombatLog-121726_101500.txt: " + c.said +
                              " no time stamp the app can read (the first begins "
                              "\"12/17/2026 10:15:00.000+0200\"), so their deaths and tallies "
                              "aren't sent.");
  }
}

}  // namespace
}  // namespace ostrel::desktop
