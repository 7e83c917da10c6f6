#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/desktop/appcore_internal.h"
#include "internal/desktop/desktop_testing.h"
#include "internal/desktop/loop_internal.h"
#include "internal/desktop/status/status.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/testsupport/wait.h"
#include "internal/verify/verify.h"

namespace ostrel::desktop {
namespace {

using namespace std::chrono_literals;
using testkit::Chain;
using testkit::DB;
using testkit::SavedText;
using testkit::SyncEnv;
using testsupport::Eventually;

// Time that jumps to the end of every wait, so a loop runs through hours in no time. Waits past
// the horizon end the context instead. With a FakeClock the App's clocks move along.
class jumpTimer : public detail::loopTimer {
 public:
  explicit jumpTimer(std::chrono::nanoseconds horizon, base::FakeClock* clock = nullptr)
      : clock_(clock),
        start_(clock ? clock->Mono() : base::MonoTime(1h)),
        t_(start_),
        horizon_(start_ + horizon) {}
  base::MonoTime now() override { return clock_ ? clock_->Mono() : t_; }
  bool waitUntil(const base::Context& ctx, base::MonoTime to) override {
    if (ctx.Done()) return false;
    if (to > horizon_) {
      ctx.Cancel();
      return false;
    }
    advance(to - now());
    if (onWait) onWait(at());
    return true;
  }
  // Called after each jump with the seconds since the start.
  std::function<void(double)> onWait;
  void advance(std::chrono::nanoseconds d) {
    if (d <= 0ns) return;
    if (clock_)
      clock_->Advance(d);
    else
      t_ += d;
  }
  // Seconds since the start.
  double at() { return std::chrono::duration<double>(now() - start_).count(); }

 private:
  base::FakeClock* clock_;
  base::MonoTime start_;
  base::MonoTime t_;
  base::MonoTime horizon_;
};

struct event {
  char what;  // 'l' log check, 'h' housekeeping, 'p' pass
  double at;
  friend bool operator==(const event&, const event&) = default;
};

std::vector<double> times(const std::vector<event>& evs, char what) {
  std::vector<double> out;
  for (const event& e : evs)
    if (e.what == what) out.push_back(e.at);
  return out;
}

// Runs the schedule to the horizon; sends(at) tells whether the pass starting then sends
// records, length(at) how long it takes.
std::vector<event> schedule(detail::loopIntervals every, std::chrono::nanoseconds horizon,
                            std::function<bool(double)> sends = nullptr,
                            std::function<std::chrono::nanoseconds(double)> length = nullptr) {
  jumpTimer timer(horizon);
  base::Context ctx = base::Context::Background().WithCancel();
  std::vector<event> evs;
  detail::loopSteps steps;
  steps.checkLog = [&] { evs.push_back({'l', timer.at()}); };
  steps.housekeep = [&] { evs.push_back({'h', timer.at()}); };
  steps.pass = [&] {
    double at = timer.at();
    evs.push_back({'p', at});
    if (length) timer.advance(length(at));
    return sends && sends(at);
  };
  detail::runLoop(ctx, timer, every, steps);
  return evs;
}

TEST(MainLoop, StartsWithACheckHousekeepingAndAPassThenKeepsThreeTickers) {
  auto evs = schedule({2s, 10min}, 659s);
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs[0], (event{'l', 0}));
  EXPECT_EQ(evs[1], (event{'h', 0}));
  EXPECT_EQ(evs[2], (event{'p', 0}));
  EXPECT_EQ(times(evs, 'h'), (std::vector<double>{0, 300, 600}));
  EXPECT_EQ(times(evs, 'l'), (std::vector<double>{0, 600}));
  // A pass at start, one per sync tick (2 s .. 658 s), one after each housekeeping and check.
  EXPECT_EQ(times(evs, 'p').size(), 1u + 329u + 2u + 1u);
  // Every housekeeping and every check is followed by a pass.
  for (size_t i = 0; i + 1 < evs.size(); ++i)
    if (evs[i].what != 'p') {
      if (i == 0) continue;  // the check at start is followed by the first housekeeping
      EXPECT_EQ(evs[i + 1].what, 'p') << i;
    }
}

TEST(MainLoop, ALongPassIsFollowedByOneImmediatePassPerTicker) {
  // The first pass takes 7 s: the sync ticks of 2, 4 and 6 s make one waiting tick, taken at
  // 7 s; then the ticker's own phase goes on (8, 10, ...).
  auto evs = schedule({2s, 10min}, 11s, nullptr,
                      [](double at) { return at == 0 ? std::chrono::nanoseconds(7s) : 0ns; });
  EXPECT_EQ(times(evs, 'p'), (std::vector<double>{0, 7, 8, 10}));

  // A pass longer than both the sync and the log interval: one pass for each waiting tick.
  auto both = schedule({2s, 5s, 1h}, 13s, nullptr,
                       [](double at) { return at == 0 ? std::chrono::nanoseconds(12s) : 0ns; });
  EXPECT_EQ(times(both, 'l'), (std::vector<double>{0, 12}));
  EXPECT_EQ(times(both, 'p'), (std::vector<double>{0, 12, 12}));
}

TEST(MainLoop, ASendingPassBringsTheLogCheckForward) {
  // Passes that send at minute 3 and 20 s later: the check comes 30 s after the second, and
  // the interval is 10 minutes again after it.
  auto evs = schedule({2s, 10min}, 900s, [](double at) { return at == 180 || at == 200; });
  EXPECT_EQ(times(evs, 'l'), (std::vector<double>{0, 230, 830}));
}

TEST(MainLoop, SendingPassesNeverPostponeTheCheckPastItsInterval) {
  // Every pass sends: each one would move the check 30 s on, for ever. It still comes when its
  // interval is over, and again one interval after that.
  auto evs = schedule({2s, 10min}, 1250s, [](double) { return true; });
  EXPECT_EQ(times(evs, 'l'), (std::vector<double>{0, 600, 1200}));

  // A log interval shorter than 30 s is kept too.
  auto shortLog = schedule({2s, 10s}, 35s, [](double) { return true; });
  EXPECT_EQ(times(shortLog, 'l'), (std::vector<double>{0, 10, 20, 30}));
}

TEST(MainLoop, NoIntervalSpins) {
  // A zero interval counts as the smallest one, so the loop still waits between passes.
  auto evs = schedule({0ns, -1s, 0ns}, 10ms);
  EXPECT_LE(times(evs, 'p').size(), 3u * 11u + 1u);
  EXPECT_GE(times(evs, 'p').size(), 10u);
}

TEST(MainLoop, EndsWhenItsContextEnds) {
  base::Context ctx = base::Context::Background().WithCancel();
  std::atomic<int> passes{0};
  detail::loopSteps steps;
  steps.checkLog = [] {};
  steps.housekeep = [] {};
  steps.pass = [&] { return ++passes == 0; };
  auto done = std::async(std::launch::async,
                         [&] { detail::runLoop(ctx, detail::systemTimer(), {1h, 1h}, steps); });
  // The first pass is done; the loop now waits an hour for the next tick, on the real clock.
  ASSERT_TRUE(Eventually([&] { return passes.load() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  ctx.Cancel();
  // A loop that waited for its next tick would take an hour.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(passes.load(), 1);
}

Config withLog(SyncEnv& env) {
  Config c = env.Cfg();
  auto checker = verify::NewChecker(env.server->LogOrigin(), env.server->VerifierKey());
  EXPECT_TRUE(checker) << checker.error().Text();
  c.Checker = std::make_shared<verify::Checker>(std::move(*checker));
  c.Log = verify::HTTPSource(env.server->URL() + "/log/");
  return c;
}

TEST(Run, UploadsChecksTheLogAndMarksTheLinkAddonStoppedOnCancel) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 3))), {{"Aggra", "Bob-Aggra"}});
  auto app = env.OpenWith(withLog(env));
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread run([&] { app->Run(ctx, 20ms, 10min); });

  ASSERT_TRUE(Eventually([&] { return env.server->Counts().records == 3; }));
  ASSERT_TRUE(Eventually([&] { return env.sink->Has({"msg=uploaded", "sent=3", "accepted=3"}); }));
  // The first check ran before anything was uploaded; 30 s after the sending pass comes another.
  ASSERT_TRUE(Eventually([&] { return env.sink->Has({"msg=\"log checked\"", "entries=0"}); }));
  desktop::Status st = app->Status();
  EXPECT_EQ(st.Totals.Sent, 3);
  EXPECT_EQ(st.Totals.FilesRead, 1);
  EXPECT_NE(st.LastSent, base::WallTime{});
  EXPECT_EQ(st.LastSync, env.clock.Now());
  EXPECT_EQ(st.LogProblem, "");

  std::string links = linkaddon::Folder(env.Game().Dir()) + "/Links.lua";
  auto t0 = std::chrono::steady_clock::now();
  ctx.Cancel();
  run.join();
  auto stopped = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(stopped, 30s);  // not the 10-minute log interval, nor a pass left to run on
  auto text = base::ReadFile(links, 1 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("stopped"), std::string::npos) << *text;
  // A clean run logs no pass error, and the stop is no upload failure.
  EXPECT_FALSE(env.sink->Has({"upload failed"})) << env.sink->Text();
}

TEST(Run, HousekeepingEveryFiveMinutesOnTheAppsClock) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 2))), {{"Aggra", "Bob-Aggra"}});
  auto app = env.OpenWith(withLog(env));
  // Eleven minutes in jumps: housekeeping at 0, 5 and 10 minutes; log checks at 0, 30 s after
  // the sending first pass, and 10 minutes after that.
  jumpTimer timer(11min, &env.clock);
  testkit::timerOf(*app) = &timer;
  base::Context ctx = base::Context::Background().WithCancel();
  app->Run(ctx, 1min, 10min);

  // The first refresh comes before the first pass registers the key: it asks nothing. The ones at
  // 5 and 10 minutes ask.
  EXPECT_EQ(env.server->Requests("/v1/keys/me"), 2);
  EXPECT_EQ(env.server->Counts().records, 2u);
  std::string text = env.sink->Text();
  size_t checks = 0;
  for (size_t at = text.find("msg=\"log checked\""); at != std::string::npos;
       at = text.find("msg=\"log checked\"", at + 1))
    ++checks;
  EXPECT_EQ(checks, 3u) << text;
  EXPECT_TRUE(env.sink->Has({"msg=\"log checked\"", "entries=2"})) << text;
  desktop::Status st = app->Status();
  EXPECT_EQ(st.LogEntries, 2u);
  EXPECT_EQ(st.Totals.Sent, 2);
  ASSERT_EQ(st.Accounts.size(), 1u);
  EXPECT_TRUE(st.Accounts[0].NeedsLogin);  // known to the server, signed in as nobody
}

size_t linesWith(const SyncEnv& env, std::string_view what) {
  size_t n = 0;
  for (const std::string& line : env.sink->Lines())
    if (line.find(what) != std::string::npos) ++n;
  return n;
}

TEST(Run, APassErrorIsLoggedOncePerTextAndAgainAfterACleanPass) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 2))), {{"Aggra", "Bob-Aggra"}});
  auto app = env.Open();
  // Passes a minute apart: the uploads at 0 and 60 s fail alike, the one at 120 s goes up; new
  // records at 150 s meet the same failure at 180 s, and go up at 240 s.
  env.Fault({.path = "/v1/records", .status = 500, .body = R"({"error":"down"})", .times = 2});
  jumpTimer timer(250s, &env.clock);
  timer.onWait = [&](double at) {
    if (at < 150 || at >= 180 || env.server->Counts().records != 2) return;
    env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 4))), {{"Aggra", "Bob-Aggra"}});
    env.Fault({.path = "/v1/records", .status = 500, .body = R"({"error":"down"})", .times = 1});
  };
  testkit::timerOf(*app) = &timer;
  base::Context ctx = base::Context::Background().WithCancel();
  app->Run(ctx, 1min, 1h);
  EXPECT_EQ(env.server->Counts().records, 4u);
  EXPECT_EQ(linesWith(env, "upload failed; will retry"), 2u) << env.sink->Text();
  EXPECT_EQ(linesWith(env, "msg=uploaded"), 2u) << env.sink->Text();
  EXPECT_EQ(app->Status().LastSyncErr, "");
}

// A server that takes longer than the time-out fails every pass alike, but libcurl's message
// says how long each waited: the failure is logged once, and so is the account code's.
TEST(Run, TimeOutsOfDifferentLengthsAreOneFailure) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 2))), {{"Aggra", "Bob-Aggra"}});
  auto app = env.Open();
  auto http = std::make_shared<apiclient::HTTPClient>();
  http->Timeout = 2s;  // long enough for the answers that come at once, on a loaded machine
  testkit::coreOf(*app).http = http;
  // Passes at 0, 60 and 120 s: the first two time out, each after its own time (the code is
  // asked at the first two as well, at most once a minute); the third goes up.
  env.Fault({.path = "/v1/records", .delay = 40s, .times = 2});
  env.Fault({.path = "/v1/account-code", .delay = 40s, .times = 2});
  jumpTimer timer(150s, &env.clock);
  timer.onWait = [&](double) { http->Timeout = 3s; };
  testkit::timerOf(*app) = &timer;
  base::Context ctx = base::Context::Background().WithCancel();
  app->Run(ctx, 1min, 1h);
  EXPECT_EQ(env.server->Counts().records, 2u);
  EXPECT_EQ(linesWith(env, "upload failed; will retry"), 1u) << env.sink->Text();
  EXPECT_TRUE(env.sink->Has({"upload failed; will retry", "imed out"})) << env.sink->Text();
  EXPECT_EQ(linesWith(env, "msg=\"account code\""), 1u) << env.sink->Text();
  EXPECT_GE(env.server->Requests("/v1/account-code"), 2);
  EXPECT_EQ(linesWith(env, "msg=uploaded"), 1u) << env.sink->Text();
}

TEST(Run, AccountsWaitingForSignInAreLoggedWhenTheirListChanges) {
  devserver::Options opt;
  opt.require_login = true;
  SyncEnv env(opt);
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 2))), {{"Aggra", "Bob-Aggra"}});
  env.Saved("ACC2", SavedText(DB(Chain("Ann Aggra", 2), "M2")), {{"Aggra", "Ann-Aggra"}});
  auto app = env.Open();
  jumpTimer timer(150s, &env.clock);
  testkit::timerOf(*app) = &timer;
  base::Context ctx = base::Context::Background().WithCancel();
  app->Run(ctx, 1min, 1h);
  // Three passes, both accounts waiting after each: one line.
  EXPECT_EQ(linesWith(env, "waiting for sign-in"), 1u) << env.sink->Text();
  EXPECT_TRUE(env.sink->Has({"waiting for sign-in", "accounts=\"ACC1, ACC2\""}))
      << env.sink->Text();
  EXPECT_EQ(linesWith(env, "upload failed"), 0u) << env.sink->Text();
}

TEST(Run, KeepsTheRestoreAddonUpToDateWhenAsked) {
  SyncEnv env;
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1))), {{"Aggra", "Bob-Aggra"}});
  Config c = env.Cfg();
  c.Restore = true;
  auto app = env.OpenWith(c);
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread run([&] { app->Run(ctx, 1h, 1h); });
  ASSERT_TRUE(Eventually([&] { return app->Status().RestoreUpdated != base::WallTime{}; }));
  EXPECT_TRUE(app->Status().RestoreOn);
  // The status is set just before the line is logged, on the loop's thread.
  EXPECT_TRUE(Eventually([&] { return env.sink->Has({"msg=\"restore updated\""}); }))
      << env.sink->Text();
  ctx.Cancel();
  run.join();
}

TEST(Run, TheRestoreLoopLogsWhyThingsWereLeftOutOnlyWhenTheirNumberChanges) {
  SyncEnv env;
  // One character name in both accounts: neither account's data can be restored to it alone.
  env.Game().AddOn("OstrelHollowmere");
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 1))), {{"Aggra", "Bob-Aggra"}});
  env.Saved("ACC2", SavedText(DB(Chain("Bob Aggra", 1), "M2")), {{"Aggra", "Bob-Aggra"}});
  Config c = env.Cfg();
  c.Restore = true;
  auto app = env.OpenWith(c);
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread run([&] { app->Run(ctx, 1h, 1h); });
  // The reasons are logged after the update's own line: wait for them too.
  ASSERT_TRUE(Eventually([&] {
    return linesWith(env, "restore updated") == 1 && linesWith(env, "not restored") >= 2;
  })) << env.sink->Text();
  EXPECT_EQ(linesWith(env, "not restored"), 2u) << env.sink->Text();

  // A rebuild with as many reasons (a third account, with a character of its own) logs no
  // reason again.
  env.Saved("ACC3", SavedText(DB(Chain("Cid Aggra", 1), "M3")), {{"Aggra", "Cid-Aggra"}});
  ASSERT_TRUE(Eventually([&] { return linesWith(env, "restore updated") == 2; }))
      << env.sink->Text();
  EXPECT_EQ(linesWith(env, "not restored"), 2u) << env.sink->Text();

  // A character of ACC1's own: one reason fewer, and the reasons are logged again.
  env.Saved("ACC1", SavedText(DB(Chain("Bob Aggra", 3))),
            {{"Aggra", "Bob-Aggra"}, {"Aggra", "Ann-Aggra"}});
  ASSERT_TRUE(Eventually([&] { return linesWith(env, "not restored") > 2; })) << env.sink->Text();
  ctx.Cancel();
  run.join();
  EXPECT_EQ(linesWith(env, "not restored"), 3u) << env.sink->Text();
  EXPECT_FALSE(env.sink->Has({"restore failed"})) << env.sink->Text();
}

}  // namespace
}  // namespace ostrel::desktop
