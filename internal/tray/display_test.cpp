// The tray on a display, as a desktop's tray host sees it over D-Bus, and notifications as a
// notification service receives them; both under the private session (session_testing.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"
#include "internal/tray/hooks_testing.h"
#include "internal/tray/session_testing.h"
#include "internal/tray/tray_internal.h"

namespace ostrel::tray {
namespace {

using namespace std::chrono_literals;
using testkit::Row;
using testkit::RunChild;
using testkit::Session;
using testsupport::Eventually;

// How long a test waits for what must come: only a hang reaches it.
constexpr std::chrono::milliseconds kWait = testsupport::kPatience;

#define NEED_SESSION()                          \
  Session* session = Session::Get();            \
  if (!session) GTEST_SKIP() << Session::why(); \
  session->ResetItem()

using Hooks = testkit::FakeHooks;

const Row* find(const std::vector<Row>& rows, const std::string& label) {
  for (const Row& r : rows)
    if (r.label == label) return &r;
  return nullptr;
}

// Runs the tray on this (the main) thread while `drive` runs on another; the context is
// cancelled when drive returns, however it returns.
template <class F>
void runDriven(const Config& cfg, detail::Options opt, F drive) {
  auto ctx = base::Context::Background().WithCancel();
  std::thread driver([&] {
    drive(ctx);
    ctx.Cancel();
  });
  detail::runTray(ctx, cfg, opt);
  driver.join();
}

TEST(TrayDisplay, MenuOverDBusMirrorsTheModel) {
  NEED_SESSION();
  ASSERT_TRUE(DisplayAvailable());
  Hooks h;
  h.update = "9.9.9";
  Config cfg = h.config();
  detail::Options opt;
  opt.tick = 200ms;
  runDriven(cfg, opt, [&](const base::Context&) {
    ASSERT_TRUE(session->WaitItem(kWait)) << "the indicator never registered";
    EXPECT_EQ(session->ItemProperty("Title"), "Ostrel: Hollowmere 0.2.61");
    EXPECT_EQ(session->ItemProperty("Status"), "Active");
    std::string icon = session->ItemProperty("IconName");
    EXPECT_TRUE(icon.ends_with("/OstrelHollowmere-icons/ostrel-hollowmere.png")) << icon;
    EXPECT_EQ(access(icon.c_str(), R_OK), 0) << icon;
    EXPECT_EQ(testsupport::ReadFile(icon).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    std::vector<Row> rows;
    ASSERT_TRUE(Eventually(
        [&] {
          rows = session->Layout();
          return find(rows, "Ostrel: up to date") && find(rows, "Download version 9.9.9");
        },
        kWait))
        << "first refresh not mirrored";
    ASSERT_EQ(rows.size(), 7u);
    struct Want {
      std::string label, type;
      bool enabled, visible;
      std::string toggleType;
      int toggleState;
    } want[] = {
        {"Ostrel: up to date", "", false, true, "", -1},
        {"Version 0.2.61", "", false, true, "", -1},
        {"Open Ostrel", "", true, true, "", -1},
        {"Download version 9.9.9", "", true, true, "", -1},
        {"", "separator", true, true, "", -1},
        {"Start at login", "", true, true, "checkmark", 0},
        {"Quit", "", true, true, "", -1},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(want[i].label);
      EXPECT_EQ(rows[i].label, want[i].label);
      EXPECT_EQ(rows[i].type, want[i].type);
      EXPECT_EQ(rows[i].enabled, want[i].enabled);
      EXPECT_EQ(rows[i].visible, want[i].visible);
      EXPECT_EQ(rows[i].toggleType, want[i].toggleType);
      if (want[i].toggleState >= 0) {
        EXPECT_EQ(rows[i].toggleState, want[i].toggleState);
      }
    }

    // The refresh brings new texts, and hides the update item when nothing is on offer.
    h.with([&] {
      h.status = "Ostrel: sign in needed (open Ostrel)";
      h.update.clear();
    });
    EXPECT_TRUE(Eventually(
        [&] {
          rows = session->Layout();
          const Row* up = find(rows, "Download version 9.9.9");
          return find(rows, "Ostrel: sign in needed (open Ostrel)") && up && !up->visible;
        },
        kWait));

    // Clicks as the tray host sends them.
    session->Click(find(rows, "Open Ostrel")->id);
    EXPECT_TRUE(Eventually([&] { return h.with([&] { return h.openPage == 1; }); }, kWait));
    int startId = find(rows, "Start at login")->id;
    session->Click(startId);
    EXPECT_TRUE(Eventually(
        [&] {
          rows = session->Layout();
          const Row* r = find(rows, "Start at login");
          return r && r->toggleState == 1;
        },
        kWait));
    session->Click(startId);
    EXPECT_TRUE(Eventually(
        [&] {
          rows = session->Layout();
          const Row* r = find(rows, "Start at login");
          return r && r->toggleState == 0;
        },
        kWait));
    h.with([&] { EXPECT_EQ(h.setStart, (std::vector<bool>{true, false})); });
    session->Click(find(rows, "Download version 9.9.9")->id);
    EXPECT_TRUE(Eventually([&] { return h.with([&] { return h.openDownload == 1; }); }, kWait));
    // The secondary activation (a middle click) opens the page.
    EXPECT_TRUE(session->Activate("SecondaryActivate"));
    EXPECT_TRUE(Eventually([&] { return h.with([&] { return h.openPage == 2; }); }, kWait));
  });
  // The update announcement went to the notification service.
  bool announced = false;
  for (const auto& n : session->Notes())
    if (n.summary == "Ostrel 9.9.9 is out") announced = true;
  EXPECT_TRUE(announced);
}

TEST(TrayDisplay, QuitFromTheMenuEndsRun) {
  NEED_SESSION();
  Hooks h;
  Config cfg = h.config();
  auto ctx = base::Context::Background().WithCancel();
  std::atomic<bool> returned{false};
  std::thread driver([&] {
    auto item = session->WaitItem(kWait);
    if (!item) {
      ADD_FAILURE() << "the indicator never registered";
      ctx.Cancel();
      return;
    }
    std::vector<Row> rows;
    Eventually([&] { return find(rows = session->Layout(), "Quit") != nullptr; }, kWait);
    session->Click(find(rows, "Quit")->id);
    // Run must return by itself; cancel only as a last resort so the test can end.
    if (!Eventually([&] { return returned.load(); }, kWait)) {
      ADD_FAILURE() << "Quit didn't end Run";
      ctx.Cancel();
    }
  });
  tray::Run(ctx, cfg);
  returned = true;
  driver.join();
  EXPECT_FALSE(ctx.Done());
}

TEST(TrayDisplay, StopFromAnotherThreadAndRunAgain) {
  NEED_SESSION();
  Hooks h;
  Config cfg = h.config();
  // Refreshes an hour apart: a stop that waited for the next one would take that long.
  detail::Options opt;
  opt.tick = 1h;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    session->ResetItem();
    auto ctx = base::Context::Background().WithCancel();
    std::chrono::steady_clock::time_point cancelled;
    std::thread stopper([&] {
      EXPECT_TRUE(session->WaitItem(kWait));
      EXPECT_TRUE(Eventually([&] { return find(session->Layout(), "Ostrel: up to date"); }, kWait));
      cancelled = std::chrono::steady_clock::now();
      ctx.Cancel();
    });
    detail::runTray(ctx, cfg, opt);  // ends on the cancel, not at the next refresh
    auto took = std::chrono::steady_clock::now() - cancelled;
    stopper.join();
    EXPECT_LT(took, 30s);
    // The icon is gone from the bus.
    EXPECT_TRUE(Eventually([&] { return !session->ItemAlive(); }, kWait));
  }
}

TEST(TrayDisplay, StatusRefreshEveryThreeSeconds) {
  NEED_SESSION();
  Hooks h;
  Config cfg = h.config();
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> calls;  // guarded by mu
  cfg.Status = [&] {
    std::lock_guard l(mu);
    calls.push_back(std::chrono::steady_clock::now());
    return "Ostrel: refresh " + std::to_string(calls.size());
  };
  runDriven(cfg, {}, [&](const base::Context&) {
    ASSERT_TRUE(session->WaitItem(kWait)) << "the indicator never registered";
    // The refreshes reach the tray host (which, on a busy machine, may look too late to see
    // every one of them).
    int shown = 0;
    ASSERT_TRUE(Eventually(
        [&] {
          for (const Row& r : session->Layout())
            if (r.label.starts_with("Ostrel: refresh "))
              shown = std::max(shown, std::atoi(r.label.c_str() + 16));
          return shown >= 4;
        },
        kWait))
        << shown;
  });
  std::lock_guard l(mu);
  ASSERT_GE(calls.size(), 4u);
  // The refreshes keep to a schedule of one every 3 s from the first: never early. A late
  // wake-up doesn't shift the ones after it, so three ticks take less than 12 s however busy
  // the machine (a 4 s interval would need 12).
  for (int k = 1; k < 4; ++k) EXPECT_GE(calls[k] - calls[0], k * 3s) << k;
  EXPECT_LT(calls[3] - calls[0], 12s);
}

TEST(Notify, ReachesTheServiceCleanedAndAClickOpensTheAddress) {
  NEED_SESSION();
  size_t before = session->Notes().size();
  ASSERT_TRUE(Notify("Card from <Bob> & $friends", "Line one\nline two\t[x]",
                     "https://ostrel.example/player/Bob?a=1&b=2"));
  ASSERT_TRUE(Notify("No address", "Nothing to open", ""));
  ASSERT_TRUE(session->WaitNotes(before + 2, kWait));
  auto notes = session->Notes();
  const auto& withURL = notes[before];
  EXPECT_EQ(withURL.app, "Ostrel: Hollowmere");
  EXPECT_EQ(withURL.summary, "Card from Bob  friends");
  EXPECT_EQ(withURL.body, "Line oneline twox");
  EXPECT_EQ(withURL.actions, (std::vector<std::string>{"default", "Open"}));
  const auto& plain = notes[before + 1];
  EXPECT_EQ(plain.summary, "No address");
  EXPECT_TRUE(plain.actions.empty());

  // A click on the one with an address opens it as given; the tray isn't running.
  session->EmitAction(withURL.id, "default");
  EXPECT_TRUE(session->WaitOpened("https://ostrel.example/player/Bob?a=1&b=2", kWait))
      << session->Opened();
  session->EmitClosed(withURL.id);
  session->EmitClosed(plain.id);
}

TEST(Notify, FromManyThreadsAtOnce) {
  NEED_SESSION();
  size_t before = session->Notes().size();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        if (Notify("n" + std::to_string(t) + "-" + std::to_string(i), "body", "")) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 30);
  EXPECT_TRUE(session->WaitNotes(before + 30, kWait));
}

// The X server goes away under a running tray: Run returns as after Quit, and the process goes
// on (to its orderly stop) instead of being ended by Xlib.
TEST(TrayDisplay, DISABLED_DisplayLostChild) {
  NEED_SESSION();
  Config cfg;
  cfg.Version = "0.2.61";
  auto ctx = base::Context::Background().WithCancel();
  std::atomic<bool> returned{false};
  std::thread killer([&] {
    EXPECT_TRUE(session->WaitItem(kWait));
    session->KillDisplay();
    if (!Eventually([&] { return returned.load(); }, kWait)) {
      ADD_FAILURE() << "Run went on after the display was lost";
      ctx.Cancel();
    }
  });
  tray::Run(ctx, cfg);
  returned = true;
  killer.join();
  EXPECT_FALSE(ctx.Done());
}

TEST(TrayDisplay, DisplayLostEndsRunNotTheProcess) {
  if (!Session::Get()) GTEST_SKIP() << Session::why();
  // The child makes its own session, so this one's display stays up.
  EXPECT_EQ(RunChild("TrayDisplay.DISABLED_DisplayLostChild",
                     {{"DISPLAY", nullptr}, {"DBUS_SESSION_BUS_ADDRESS", nullptr}}),
            0);
}

// The tray starts before the session bus answers (as at a login where the program starts first):
// it says so once, and once the bus is there the icon registers with the tray host and mirrors
// the menu.
TEST(TrayDisplay, DISABLED_LateBusChild) {
  NEED_SESSION();
  Hooks h;
  Config cfg = h.config();
  auto sink = std::make_shared<base::CaptureSink>();
  cfg.Logger = std::make_shared<base::Logger>(sink);
  detail::Options opt;
  opt.tick = 200ms;
  runDriven(cfg, opt, [&](const base::Context&) {
    ASSERT_TRUE(Eventually([&] { return sink->Has({"waiting for the session bus"}); }, kWait))
        << sink->Text();
    // A few of the tray's own tries go by before the bus comes.
    int refreshes = h.with([&] { return h.statusCalls; });
    ASSERT_TRUE(
        Eventually([&] { return h.with([&] { return h.statusCalls > refreshes + 15; }); }, kWait));
    ASSERT_TRUE(session->StartBus());
    ASSERT_TRUE(session->WaitItem(kWait)) << "the indicator never registered";
    EXPECT_TRUE(Eventually([&] { return find(session->Layout(), "Ostrel: up to date"); }, kWait));
    EXPECT_EQ(session->ItemProperty("Title"), "Ostrel: Hollowmere 0.2.61");
  });
  size_t waiting = 0;
  for (const std::string& line : sink->Lines())
    if (line.find("waiting for the session bus") != std::string::npos) ++waiting;
  EXPECT_EQ(waiting, 1u) << sink->Text();
  EXPECT_TRUE(sink->Has({"has the session bus"})) << sink->Text();
}

TEST(TrayDisplay, RegistersOnceTheSessionBusAnswers) {
  if (!Session::Get()) GTEST_SKIP() << Session::why();
  EXPECT_EQ(RunChild("TrayDisplay.DISABLED_LateBusChild", {{"DISPLAY", nullptr},
                                                           {"DBUS_SESSION_BUS_ADDRESS", nullptr},
                                                           {"OSTREL_TRAY_LATE_BUS", "1"}}),
            0);
}

// The tray host refuses the icon's first registration (the indicator then never asks again):
// the tray makes the icon again, which registers.
TEST(TrayDisplay, DISABLED_RefusedIconChild) {
  NEED_SESSION();
  Hooks h;
  Config cfg = h.config();
  auto sink = std::make_shared<base::CaptureSink>();
  cfg.Logger = std::make_shared<base::Logger>(sink);
  detail::Options opt;
  opt.registerWait = 2s;
  runDriven(cfg, opt, [&](const base::Context&) {
    ASSERT_TRUE(session->WaitItem(kWait)) << "the icon was never made again";
    EXPECT_TRUE(Eventually([&] { return find(session->Layout(), "Ostrel: up to date"); }, kWait));
  });
  EXPECT_TRUE(sink->Has({"not taken by the tray host"})) << sink->Text();
}

TEST(TrayDisplay, AnIconTheHostRefusedIsMadeAgain) {
  if (!Session::Get()) GTEST_SKIP() << Session::why();
  EXPECT_EQ(
      RunChild("TrayDisplay.DISABLED_RefusedIconChild", {{"DISPLAY", nullptr},
                                                         {"DBUS_SESSION_BUS_ADDRESS", nullptr},
                                                         {"OSTREL_TRAY_REFUSE_FIRST", "1"}}),
      0);
}

// No tray host on the bus: the indicator shows itself as an XEmbed icon instead; the tray runs,
// refreshes and stops as before, round after round.
TEST(TrayDisplay, DISABLED_NoTrayHostChild) {
  NEED_SESSION();
  for (int round = 0; round < 4; ++round) {
    std::atomic<int> calls{0};
    Config cfg;
    cfg.Version = "0.2.61";
    cfg.Status = [&] {
      ++calls;
      return std::string("Ostrel: can't find WoW Razariz (open Ostrel)");
    };
    detail::Options opt;
    opt.tick = 100ms;
    auto ctx = base::Context::Background().WithCancel();
    std::thread stopper([&] {
      Eventually([&] { return calls >= 8; }, kWait);
      ctx.Cancel();
    });
    detail::runTray(ctx, cfg, opt);
    stopper.join();
    EXPECT_GE(calls.load(), 8);
  }
}

TEST(TrayDisplay, NoTrayHost) {
  if (!Session::Get()) GTEST_SKIP() << Session::why();
  EXPECT_EQ(RunChild("TrayDisplay.DISABLED_NoTrayHostChild", {{"DISPLAY", nullptr},
                                                              {"DBUS_SESSION_BUS_ADDRESS", nullptr},
                                                              {"OSTREL_TRAY_NO_WATCHER", "1"}}),
            0);
}

// Without a display or a notification service: Run shows nothing, still refreshes, ends with
// its context, and Notify fails. Run in a child process started from a clean environment, so
// that GTK has not seen a display in it.
TEST(TrayNoDisplay, DISABLED_Child) {
  if (!getenv("OSTREL_TRAY_CHILD")) GTEST_SKIP() << "runs only as TrayNoDisplay.Headless's child";
  EXPECT_FALSE(DisplayAvailable());
  std::atomic<int> calls{0};
  Config cfg;
  cfg.Version = "0.2.61";
  cfg.Status = [&] {
    ++calls;
    return std::string("Ostrel: up to date");
  };
  auto ctx = base::Context::Background().WithCancel();
  std::thread stopper([&] {
    while (calls == 0) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  tray::Run(ctx, cfg);
  stopper.join();
  EXPECT_GE(calls.load(), 1);
  auto sent = Notify("title", "body", "");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().Text().find("notification: "), std::string::npos) << sent.error().Text();
}

TEST(TrayNoDisplay, Headless) {
  EXPECT_EQ(RunChild("TrayNoDisplay.DISABLED_Child",
                     {{"DISPLAY", nullptr},
                      {"WAYLAND_DISPLAY", nullptr},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                      {"OSTREL_TRAY_CHILD", "1"}}),
            0);
}

}  // namespace
}  // namespace ostrel::tray

namespace ostrel::tray {
namespace {

// Not a test: shows the tray with sample texts on the current display for a while, so that
// picture.sh can photograph the icon and its menu. Run only by that script.
TEST(TrayPicture, DISABLED_Show) {
  const char* secs = getenv("OSTREL_TRAY_PICTURE_SECONDS");
  Config cfg;
  cfg.Version = "0.2.61";
  cfg.DownloadURL = "https://ostrel.example/app";
  const char* status = getenv("OSTREL_TRAY_PICTURE_STATUS");
  const char* update = getenv("OSTREL_TRAY_PICTURE_UPDATE");
  cfg.Status = [status] { return std::string(status ? status : "Ostrel: last upload 14:05"); };
  cfg.Update = [update] { return std::string(update ? update : "0.2.62"); };
  cfg.StartsAtLogin = [] { return true; };
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(secs ? atoi(secs) : 15));
  tray::Run(ctx, cfg);
}

}  // namespace
}  // namespace ostrel::tray
