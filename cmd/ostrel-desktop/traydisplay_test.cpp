// Tray mode on a display: the program started under a private desktop session (Xvfb, a session
// bus of its own with a tray host and a notification service standing in for the desktop's)
// against the devserver, which offers a newer version. The tray host sees the icon's menu with
// the status line, the "is out" notification arrives on the bus, "Start at login" in the menu
// switches the autostart entry, and Quit from the menu stops the program in order. Then the same
// program under dbus-run-session with Debian's own notification service.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/browser_testing.h"
#include "cmd/ostrel-desktop/process_testing.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/platform/services.h"
#include "internal/settings/settings.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"
#include "internal/tray/session_testing.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;
using namespace proctest;
using testsupport::Eventually;
using tray::testkit::Row;
using tray::testkit::Session;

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
  ASSERT_TRUE(session->WaitItem(proctest::kPatience)) << p.err();
  std::vector<Row> rows;
  ASSERT_TRUE(Eventually(
      [&] {
        rows = session->Layout();
        return !rows.empty() && rows[0].label == "Ostrel: version 0.3.0 is out";
      },
      proctest::kPatience))
      << (rows.empty() ? "no menu" : rows[0].label);
  EXPECT_FALSE(rows[0].enabled);
  ASSERT_NE(find(rows, "Version 0.2.61"), nullptr);

  // The newer version is announced once, with the download page as the click's address.
  ASSERT_TRUE(session->WaitNotes(1, proctest::kPatience));
  auto notes = session->Notes();
  EXPECT_EQ(notes[0].summary, "Ostrel 0.3.0 is out");
  std::this_thread::sleep_for(4s);  // a refresh later: still one
  EXPECT_EQ(session->Notes().size(), 1u);

  // A first run opened the page. This build folder's program, given the devserver with -server,
  // leaves start at login alone: no entry, no mark, and a click changes neither.
  EXPECT_TRUE(
      session->WaitOpened(base::ReadFile(w.data() + "/page.txt", 4096).value_or("?"), 60000ms))
      << session->Opened();
  EXPECT_FALSE(testsupport::Exists(entry));
  const Row* start = find(rows, "Start at login");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->toggleState, 0);
  auto markIs = [&](int state) {
    return Eventually(
        [&] {
          std::vector<Row> now = session->Layout();
          const Row* r = find(now, "Start at login");
          return r && r->toggleState == state;
        },
        proctest::kPatience);
  };
  session->Click(start->id);
  std::this_thread::sleep_for(3500ms);  // a refresh later
  EXPECT_TRUE(markIs(0));
  EXPECT_FALSE(testsupport::Exists(entry));
  EXPECT_TRUE(settings::Load(w.data()).value_or(settings::Settings{}).StartWithWindows);

  // Quit from the menu: the orderly stop.
  rows = session->Layout();
  ASSERT_NE(find(rows, "Quit"), nullptr);
  session->Click(find(rows, "Quit")->id);
  ASSERT_TRUE(p.exited(proctest::kPatience)) << "Quit did not end the program";
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_FALSE(testsupport::Exists(w.data() + "/page.txt"));
  auto links = base::ReadFile(w.game() + "/Interface/AddOns/!!OstrelLink/Links.lua", 1 << 20);
  ASSERT_TRUE(links);
  EXPECT_NE(links->find("\tstopped = 1,\n"), std::string::npos) << *links;
  auto log = base::ReadFile(w.data() + "/app.log", 1 << 24).value_or("");
  EXPECT_NE(log.find("level=INFO msg=quit"), std::string::npos) << log;
  EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"start at login left alone\""), std::string::npos) << log;
  // A tray host is there: nothing says otherwise.
  EXPECT_EQ(log.find("no tray host"), std::string::npos) << log;
  // A new instance could start at once: the instance lock went with the program.
  {
    auto guard = platform::SingleInstance(w.data());
    ASSERT_TRUE(guard) << guard.error().Text();
    EXPECT_TRUE(guard->Held());
  }

  // The installed program (a copy in a bin folder, the server from its settings): its start
  // applied start at login, and the menu switches it.
  session->ResetItem();
  std::string program = proctest::installedCopy(w.join("prefix"));
  Proc installed(program, w.flagsWithSavedServer(), {"XDG_CONFIG_HOME=" + w.join("config")});
  ASSERT_TRUE(session->WaitItem(60s)) << installed.err();
  ASSERT_TRUE(Eventually(
      [&] {
        rows = session->Layout();
        return find(rows, "Start at login") != nullptr;
      },
      60000ms));
  ASSERT_TRUE(testsupport::Exists(entry));
  EXPECT_NE(testsupport::ReadFile(entry).find("Exec=\"" + program + "\"\n"), std::string::npos);
  start = find(rows, "Start at login");
  EXPECT_EQ(start->toggleState, 1);

  // Off from the menu: the entry goes, the setting is saved, the mark clears; on again: all
  // three come back.
  const int startId = start->id;
  session->Click(startId);
  ASSERT_TRUE(Eventually([&] { return !testsupport::Exists(entry); }, 10000ms));
  ASSERT_TRUE(Eventually(
      [&] { return !settings::Load(w.data()).value_or(settings::Defaults()).StartWithWindows; },
      10000ms));
  EXPECT_TRUE(markIs(0));
  session->Click(startId);
  ASSERT_TRUE(Eventually([&] { return testsupport::Exists(entry); }, 10000ms));
  // The entry is changed first, then the setting saved as the entry turned out.
  EXPECT_TRUE(Eventually(
      [&] { return settings::Load(w.data()).value_or(settings::Settings{}).StartWithWindows; },
      10000ms));
  EXPECT_TRUE(markIs(1));

  rows = session->Layout();
  ASSERT_NE(find(rows, "Quit"), nullptr);
  session->Click(find(rows, "Quit")->id);
  ASSERT_TRUE(installed.exited(30s)) << "Quit did not end the program";
  EXPECT_EQ(installed.wait(), 0) << installed.err();
  log = base::ReadFile(w.data() + "/app.log", 1 << 24).value_or("");
  EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
  EXPECT_EQ(log.find("no tray host"), std::string::npos) << log;
}

// The program as a user's desktop runs it: a session bus of its own made by dbus-run-session, on
// which Debian's notification service (dunst) is started on demand by the first notification,
// and dbus-monitor beside it as the listener that sees the notifications go by. A click on the
// "is out" notification, sent through dunst, opens the download page; the page is loaded in a
// browser, a second start hands over to the first one's page, and SIGTERM stops the run in order.
TEST(TrayModeOnADisplay, DebianNotificationServiceSecondStartAndSignal) {
  Session* session = Session::Get();  // the display
  if (!session) GTEST_SKIP() << Session::why();
  for (const char* prog : {"dbus-run-session", "dbus-monitor", "dbus-send", "dunst"})
    if (std::system((std::string("command -v ") + prog + " >/dev/null").c_str()) != 0)
      GTEST_SKIP() << prog << " is not installed (scripts/install-deps installs it)";

  gengamedir::Options o;
  o.accounts = 1;
  o.records = 20;
  devserver::Options d;
  d.latest_app = "0.3.0";
  World w(o, d);
  FakeOpener opener(w.join("fakebin"));
  ASSERT_TRUE(base::MakeDirs(w.join("run"), 0700));
  const std::vector<std::string> env = {opener.PathEnv(), "XDG_CONFIG_HOME=" + w.join("config"),
                                        "XDG_RUNTIME_DIR=" + w.join("run")};
  const std::string monitor = w.join("monitor.txt"), pidFile = w.join("pid"),
                    busFile = w.join("bus");
  // Inside the session: the listener first (ready once it has become a monitor, which its
  // NameLost line tells), then the program in place of the shell, so $$ is the program.
  const char* script =
      "mon=$1; pidf=$2; busf=$3; shift 3\n"
      "dbus-monitor \"type='method_call',interface='org.freedesktop.Notifications',"
      "member='Notify'\" >\"$mon\" 2>/dev/null &\n"
      "i=0; until grep -q NameLost \"$mon\" 2>/dev/null; do\n"
      "  i=$((i+1)); [ $i -gt 200 ] && exit 90; sleep 0.05\n"
      "done\n"
      "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" >\"$busf\"\n"
      "echo $$ >\"$pidf\"\n"
      "exec \"$@\"\n";
  std::vector<std::string> args = {"--",    "sh",    "-c",    script,       "sh",
                                   monitor, pidFile, busFile, programPath()};
  for (const std::string& f : w.flags()) args.push_back(f);
  Proc p("dbus-run-session", args, env);
  auto programPid = [&]() -> pid_t {
    auto t = base::ReadFile(pidFile, 64);
    return t && !t->empty() ? pid_t(std::atoi(t->c_str())) : -1;
  };
  // Whatever happens below, the program doesn't outlive the test.
  struct Reaper {
    std::function<pid_t()> pid;
    ~Reaper() {
      if (pid_t p = pid(); p > 0) ::kill(p, SIGKILL);
    }
  } reaper{programPid};

  // Started: page.txt names the page, which a first run opened.
  std::string url;
  ASSERT_TRUE(Eventually(
      [&] {
        url = base::ReadFile(w.data() + "/page.txt", 4096).value_or("");
        return !url.empty() || p.exited(0s);
      },
      proctest::kPatience))
      << p.err();
  ASSERT_FALSE(url.empty()) << p.err();
  ASSERT_TRUE(Eventually([&] { return !opener.Opened().empty(); }, proctest::kPatience));
  EXPECT_EQ(opener.Opened(), std::vector<std::string>{url});
  EXPECT_EQ(TokenExposure(opener, url), "");
  // The "is out" notification went over the bus, to the service Debian's dunst provides.
  ASSERT_TRUE(Eventually(
      [&] {
        return hasLine(base::ReadFile(monitor, 1 << 20).value_or(""),
                       "string \"Ostrel 0.3.0 is out\"");
      },
      proctest::kPatience))
      << base::ReadFile(monitor, 1 << 20).value_or("no monitor output");
  std::string seen = base::ReadFile(monitor, 1 << 20).value_or("");
  EXPECT_TRUE(hasLine(seen, "string \"Ostrel: Hollowmere\"")) << seen;
  EXPECT_TRUE(hasLine(seen, "string \"default\"")) << seen;  // the action a click invokes
  std::string bus = base::ReadFile(busFile, 4096).value_or("");
  while (!bus.empty() && bus.back() == '\n') bus.pop_back();
  // A method of the notification service, called on the session's bus; its answer in a file.
  auto serviceCall = [&](const std::string& method, const std::string& answer) {
    return std::system(("dbus-send --bus='" + bus +
                        "' --print-reply --dest=org.freedesktop.Notifications "
                        "/org/freedesktop/Notifications " +
                        method + " >'" + answer + "'")
                           .c_str());
  };
  std::string info = w.join("server-info.txt");
  ASSERT_EQ(serviceCall("org.freedesktop.Notifications.GetServerInformation", info), 0);
  EXPECT_TRUE(hasLine(testsupport::ReadFile(info), "   string \"dunst\"\n"))
      << testsupport::ReadFile(info);
  // A click on it, as dunst's own dunstctl sends one: the download page opens.
  std::string download = w.server().URL();
  if (download.ends_with('/')) download.pop_back();
  download += "/app";
  ASSERT_EQ(serviceCall("org.dunstproject.cmd0.NotificationAction uint32:0", w.join("action.txt")),
            0);
  ASSERT_TRUE(Eventually([&] { return opener.Opened().size() == 2; }, proctest::kPatience));
  EXPECT_EQ(opener.Opened()[1], download);

  // That session has no tray host (as on stock GNOME): the log says so, once, with the page's
  // address and how to stop the program.
  ASSERT_TRUE(Eventually(
      [&] {
        return hasLine(base::ReadFile(w.data() + "/app.log", 1 << 24).value_or(""), "no tray host");
      },
      60s))
      << base::ReadFile(w.data() + "/app.log", 1 << 24).value_or("");
  {
    std::string log = base::ReadFile(w.data() + "/app.log", 1 << 24).value_or("");
    EXPECT_TRUE(hasLine(log,
                        "level=WARN msg=\"no tray host on this desktop, so no tray icon "
                        "shows\" page=" +
                            base::LogValue(url) +
                            " stop=\"press Ctrl+C in the terminal it "
                            "runs in, or send it SIGTERM\" pid="))
        << log;
  }

  // The page in a browser.
  std::string why;
  if (auto b = Browser::Start(&why)) {
    ASSERT_TRUE(b->Navigate(url));
    EXPECT_TRUE(hasLine(b->Text(), "WoW account ACCOUNT1")) << b->Text();
  } else {
    ADD_FAILURE() << "the page could not be checked in a browser: " << why;
  }

  // A second start opens the first one's page and ends with status 0.
  Ran second = run(w.flags(), env);
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(Eventually([&] { return opener.Opened().size() == 3; }, proctest::kPatience));
  EXPECT_EQ(opener.Opened()[2], url);
  EXPECT_EQ(TokenExposure(opener, url), "");
  EXPECT_FALSE(p.exited(0s));

  // SIGTERM: the orderly stop, with the session ending after the program.
  ASSERT_GT(programPid(), 0);
  ::kill(programPid(), SIGTERM);
  ASSERT_TRUE(p.exited(proctest::kPatience)) << "the tray instance did not stop";
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_FALSE(testsupport::Exists(w.data() + "/page.txt"));
  auto links = base::ReadFile(w.game() + "/Interface/AddOns/!!OstrelLink/Links.lua", 1 << 20);
  ASSERT_TRUE(links);
  EXPECT_NE(links->find("\tstopped = 1,\n"), std::string::npos) << *links;
  auto log = base::ReadFile(w.data() + "/app.log", 1 << 24).value_or("");
  EXPECT_TRUE(hasLine(log, "level=INFO msg=quit")) << log;
  EXPECT_FALSE(hasLine(log, "did not stop in time")) << log;
  EXPECT_FALSE(hasLine(log, "level=ERROR")) << log;
  EXPECT_EQ(log.find("no tray host"), log.rfind("no tray host")) << log;
  // No lock left behind: the instance lock can be taken at once.
  testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", w.join("run").c_str());
  auto guard = platform::SingleInstance(w.data());
  ASSERT_TRUE(guard) << guard.error().Text();
  EXPECT_TRUE(guard->Held());
}

}  // namespace
}  // namespace ostrel::cmd
