// The first pass's progress as the snapshot shows it, and whether the public log is checked.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/status/status.h"
#include "internal/desktop/status_internal.h"

namespace ostrel::desktop {
namespace {

using namespace std::chrono_literals;
using testkit::Chain;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;

// While the first pass waits for the server to take the records it read, the snapshot says so;
// once the pass is recorded as ended, nothing changes the progress any more.
TEST(FirstPass, ShowsWhatItWorksOnAndHowManyRecords) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 3))), {{"Aggra", "Bob-Aggra"}});
  auto app = env.Open();
  EXPECT_EQ(app->Status().FirstPass, PassProgress{});
  env.Fault({.path = "/v1/records", .delay = std::chrono::milliseconds(2000)});
  auto pass = std::async(std::launch::async, [&] { return app->SyncOnce(env.ctx); });
  auto waiting = [&] { return env.server->Requests("/v1/records") > 0; };
  for (int i = 0; i < 20000 && !waiting(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(waiting());
  EXPECT_EQ(app->Status().FirstPass,
            (PassProgress{"sending the records of WoW account ACC1", 3, 0}));
  SyncResult r = pass.get();
  ASSERT_FALSE(r.Err()) << r.Err()->Text();
  PassProgress done = app->Status().FirstPass;
  EXPECT_EQ(done.Records, 3);
  EXPECT_EQ(done.Sent, 3);
  EXPECT_EQ(done.Step, "coaching duels");  // the pass's last step that says what it does

  testkit::statusDeskOf(*app).recordSync(r.Err(), r.Value());
  testkit::coreOf(*app).progress("reading the combat log", 5, 5);
  EXPECT_EQ(app->Status().FirstPass, done);
}

TEST(Status, SaysWhetherThePublicLogIsChecked) {
  SyncEnv env;
  EXPECT_TRUE(env.Open()->Status().LogCheckOff);
  EXPECT_FALSE(env.OpenWith(env.CfgWithLog())->Status().LogCheckOff);
}

}  // namespace
}  // namespace ostrel::desktop
