// Tray mode on a display: the program started under a private desktop session (Xvfb, a session
// bus of its own with a tray host and a notification service standing in for the desktop's)
// against the devserver, which offers a newer version. The tray host sees the icon's menu with
// the status line, the "is out" notification arrives on the bus, "Start at login" in the menu
// switches the autostart entry, and Quit from the menu stops the program in order.
#include <signal.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/process_testing.h"
#include "internal/base/file.h"
#include "internal/settings/settings.h"
#include "internal/testsupport/testsupport.h"
#include "internal/tray/session_test.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;
using namespace proctest;
using tray::testing::Row;
using tray::testing::Session;

const Row* find(const std::vector<Row>& rows, const std::string& label) {
  for (const Row& r : rows)
    if (r.label == label) return &r;
  return nullptr;
}

TEST(TrayModeOnADisplay, MenuNotificationStartAtLoginAndQuit) {
  Session* session = Session::Get();
  if (!session) GTEST_SKIP() << Session::why();
  session->ResetItem();

  gengamedir::Options o;
  o.accounts = 1;
  o.records = 20;
  devserver::Options d;
  d.latest_app = "0.3.0";
  World w(o, d);
  // The session's environment (display, bus, its fake xdg-open on PATH) with a config folder of
  // the test's own for the autostart entry.
  std::string entry = w.join("config/autostart/OstrelHollowmere.desktop");
  Proc p(w.flags(), {"XDG_CONFIG_HOME=" + w.join("config")});

  // The icon registers with the tray host; its menu's first row is the status line.
  ASSERT_TRUE(session->WaitItem(60s)) << p.err();
  std::vector<Row> rows;
  ASSERT_TRUE(tray::testing::WaitFor(
      [&] {
        rows = session->Layout();
        return !rows.empty() && rows[0].label == "Ostrel: version 0.3.0 is out";
      },
      60000ms))
      << (rows.empty() ? "no menu" : rows[0].label);
  EXPECT_FALSE(rows[0].enabled);
  ASSERT_NE(find(rows, "Version 0.2.61"), nullptr);

  // The newer version is announced once, with the download page as the click's address.
  ASSERT_TRUE(session->WaitNotes(1, 30000ms));
  auto notes = session->Notes();
  EXPECT_EQ(notes[0].summary, "Ostrel 0.3.0 is out");
  std::this_thread::sleep_for(4s);  // a refresh later: still one
  EXPECT_EQ(session->Notes().size(), 1u);

  // A first run opened the page; the start applied start at login.
  EXPECT_TRUE(session->WaitOpened(base::ReadFile(w.data() + "/page.txt", 4096).value_or("?"), 10000ms))
      << session->Opened();
  ASSERT_TRUE(testsupport::Exists(entry));
  const Row* start = find(rows, "Start at login");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->toggleState, 1);

  // Off from the menu: the entry goes, the setting is saved, the mark clears; on again: all
  // three come back.
  const int startId = start->id;
  auto markIs = [&](int state) {
    return tray::testing::WaitFor(
        [&] {
          std::vector<Row> now = session->Layout();
          const Row* r = find(now, "Start at login");
          return r && r->toggleState == state;
        },
        10000ms);
  };
  session->Click(startId);
  ASSERT_TRUE(tray::testing::WaitFor([&] { return !testsupport::Exists(entry); }, 10000ms));
  ASSERT_TRUE(tray::testing::WaitFor(
      [&] { return !settings::Load(w.data()).value_or(settings::Defaults()).StartWithWindows; },
      10000ms));
  EXPECT_TRUE(markIs(0));
  session->Click(startId);
  ASSERT_TRUE(tray::testing::WaitFor([&] { return testsupport::Exists(entry); }, 10000ms));
  // The entry is changed first, then the setting saved as the entry turned out.
  EXPECT_TRUE(tray::testing::WaitFor(
      [&] { return settings::Load(w.data()).value_or(settings::Settings{}).StartWithWindows; },
      10000ms));
  EXPECT_TRUE(markIs(1));

  // Quit from the menu: the orderly stop.
  rows = session->Layout();
  ASSERT_NE(find(rows, "Quit"), nullptr);
  session->Click(find(rows, "Quit")->id);
  ASSERT_TRUE(p.exited(30s)) << "Quit did not end the program";
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_FALSE(testsupport::Exists(w.data() + "/page.txt"));
  auto links = base::ReadFile(w.game() + "/Interface/AddOns/!!OstrelLink/Links.lua", 1 << 20);
  ASSERT_TRUE(links);
  EXPECT_NE(links->find("\tstopped = 1,\n"), std::string::npos) << *links;
  auto log = base::ReadFile(w.data() + "/app.log", 1 << 24).value_or("");
  EXPECT_NE(log.find("level=INFO msg=quit"), std::string::npos) << log;
  EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
}

}  // namespace
}  // namespace ostrel::cmd
