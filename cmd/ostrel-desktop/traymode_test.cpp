// Tray mode as a process, the way a user runs it: against the devserver on a generated game
// folder, without a display (headless until a signal), its browser a fake xdg-open that writes
// down what it was asked to open, and its page loaded and its settings form submitted in headless
// Chromium.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/browser_testing.h"
#include "cmd/ostrel-desktop/process_testing.h"
#include "cmd/ostrel-desktop/trayshell.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/protocol/api.h"
#include "internal/protocol/codec.h"
#include "internal/settings/settings.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;
using namespace proctest;
using testsupport::Eventually;

// A world for tray runs: its own config folder (the autostart entry), runtime folder (the
// instance lock), fake browser, and no display or session bus.
class TrayWorld : public World {
 public:
  using World::World;

  std::vector<std::string> env() {
    if (!made_) {
      EXPECT_TRUE(base::MakeDirs(join("run"), 0700));
      made_ = true;
    }
    return {opener.PathEnv(),
            "XDG_CONFIG_HOME=" + join("config"),
            "XDG_RUNTIME_DIR=" + join("run"),
            "DISPLAY",
            "WAYLAND_DISPLAY",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + join("no-bus")};
  }
  std::string pageFile() const { return data() + "/page.txt"; }
  std::string pageAddress() const {
    auto t = base::ReadFile(pageFile(), 4096);
    return t ? *t : std::string();
  }
  std::string links() const {
    auto t = base::ReadFile(game() + "/Interface/AddOns/!!OstrelLink/Links.lua", 1 << 20);
    return t ? *t : std::string();
  }
  std::string appLog() const {
    auto t = base::ReadFile(data() + "/app.log", 16 << 20);
    return t ? *t : std::string();
  }
  // Starts a tray instance and waits until its page address is written.
  std::unique_ptr<Proc> startTray(std::vector<std::string> extra = {}) {
    auto p = std::make_unique<Proc>(flags(std::move(extra)), env());
    bool up =
        Eventually([&] { return !pageAddress().empty() || p->exited(0s); }, proctest::kPatience);
    EXPECT_TRUE(up && !pageAddress().empty()) << p->err() << appLog();
    return p;
  }

  FakeOpener opener{join("fakebin")};

 private:
  bool made_ = false;
};

const std::regex kPageAddress("http://127\\.0\\.0\\.1:[0-9]+/\\?t=[A-Za-z0-9_-]{32}");

TEST(TrayMode, RunsAsOneInstanceUntilASignalThenStopsInOrder) {
  TrayWorld w(2, 300, 2);
  // A leftover of older versions, removed at start.
  ASSERT_TRUE(base::MakeDirs(w.data(), 0700));
  testsupport::WriteFile(w.data() + "/page.url", "[InternetShortcut]\nURL=http://old\n");
  // An entry the installed program wrote: a build folder's program given a test server leaves it
  // alone all run long (it would start the build folder's binary at login, with no flags).
  std::string entryPath = w.join("config/autostart/OstrelHollowmere.desktop");
  const std::string installedEntry = "[Desktop Entry]\nExec=\"/usr/bin/ostrel-desktop\"\n";
  testsupport::WriteFile(entryPath, installedEntry);

  auto tray = w.startTray();
  std::string url = w.pageAddress();
  ASSERT_TRUE(std::regex_match(url, kPageAddress)) << url;
  EXPECT_EQ(testsupport::FileMode(w.pageFile()), 0600);
  EXPECT_FALSE(testsupport::Exists(w.data() + "/page.url"));
  // A first run saves the defaults and opens the page, once.
  ASSERT_TRUE(Eventually([&] { return !w.opener.Opened().empty(); }, proctest::kPatience));
  EXPECT_EQ(w.opener.Opened(), std::vector<std::string>{url});
  // ... through a 0600 file in the data folder: the token was on no process's command line.
  EXPECT_TRUE(hasLine(w.opener.Checks(), "call " + w.data() + "/page.html\n")) << w.opener.Checks();
  EXPECT_EQ(TokenExposure(w.opener, url), "");
  EXPECT_EQ(testsupport::ReadFile(w.data() + "/settings.json"),
            settings::Encode(settings::Defaults()));
  // Start at login is left alone, and the log says why, once.
  EXPECT_EQ(testsupport::ReadFile(entryPath), installedEntry);
  EXPECT_TRUE(hasLine(w.appLog(),
                      "level=INFO msg=\"start at login left alone\" why=\"the server "
                      "given with -server is not https (a test server)\" program="))
      << w.appLog();

  // The main loop runs: every record reaches the server, and the link addon hears of the app.
  ASSERT_TRUE(Eventually([&] { return w.server().Counts().records == 600; }, proctest::kPatience))
      << w.appLog();
  ASSERT_TRUE(Eventually([&] { return !w.links().empty(); }, proctest::kPatience));
  EXPECT_FALSE(hasLine(w.links(), "stopped = 1")) << w.links();

  // A second start hands over to the first one's page and ends, leaving its files alone and
  // doing nothing else: it doesn't apply start at login (the entry, taken away here, stays
  // away) and gets nowhere near starting.
  ASSERT_EQ(::unlink(entryPath.c_str()), 0);
  size_t logged = w.appLog().size();
  Ran second = run(w.flags(), w.env());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_FALSE(testsupport::Exists(entryPath));
  testsupport::WriteFile(entryPath, installedEntry);
  std::string secondLog = w.appLog().substr(logged);
  EXPECT_FALSE(hasLine(secondLog, "msg=starting")) << secondLog;
  EXPECT_FALSE(hasLine(secondLog, "msg=quit")) << secondLog;
  EXPECT_FALSE(hasLine(secondLog, "another instance")) << secondLog;
  // It says so on the standard output, as a start with another data folder does (without a
  // display no browser window shows it).
  EXPECT_EQ(second.out, "Ostrel is already running for this user: process " +
                            std::to_string(tray->pid()) + ", data folder " + w.data() +
                            ".\nIts page's address is in " + w.pageFile() +
                            " (opened in your browser).\n");
  ASSERT_TRUE(Eventually([&] { return w.opener.Opened().size() == 2; }, proctest::kPatience));
  EXPECT_EQ(w.opener.Opened()[1], url);
  EXPECT_EQ(TokenExposure(w.opener, url), "");
  EXPECT_EQ(w.pageAddress(), url);
  EXPECT_FALSE(tray->exited(0s));

  // A start with another data folder (no page.txt there; the lock is per user): it says which
  // instance runs and where its page is, opens that page, and ends with status 0.
  std::vector<std::string> elsewhere = w.flags();
  elsewhere[5] = w.join("other data");  // the -data value
  Ran third = run(elsewhere, w.env());
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, "Ostrel is already running for this user: process " +
                           std::to_string(tray->pid()) + ", data folder " + w.data() +
                           ".\nIts page's address is in " + w.pageFile() +
                           " (opened in your browser).\n");
  std::string otherLog =
      base::ReadFile(w.join("other data/app.log"), 1 << 20).value_or("no app.log");
  EXPECT_TRUE(
      hasLine(otherLog,
              "level=INFO msg=\"another instance is running\" pid=" + std::to_string(tray->pid()) +
                  " data=" + base::LogValue(w.data()) + " page=" + base::LogValue(w.pageFile())))
      << otherLog;
  EXPECT_FALSE(hasLine(otherLog, "msg=starting")) << otherLog;
  ASSERT_TRUE(Eventually([&] { return w.opener.Opened().size() == 3; }, 10s));
  EXPECT_EQ(w.opener.Opened()[2], url);
  EXPECT_FALSE(testsupport::Exists(w.join("other data/page.txt")));
  EXPECT_FALSE(tray->exited(0s));

  // The page in a browser: both accounts; the settings form saved from inside the page.
  std::string why;
  if (auto b = Browser::Start(&why)) {
    ASSERT_TRUE(b->Navigate(url));
    std::string text = b->Text();
    EXPECT_TRUE(hasLine(text, "WoW account ACCOUNT1")) << text;
    EXPECT_TRUE(hasLine(text, "WoW account ACCOUNT2")) << text;

    auto submit = [&](const std::string& changes) {
      return b->EvaluateAndWaitForLoad(
          "(() => { const f = document.getElementById('settings-form'); " + changes +
          " f.querySelector('button[type=submit]').click(); })()");
    };
    ASSERT_TRUE(
        submit("f.elements.tidyCombatLogs.checked = true; f.elements.combatLogDays.value = '7';"));
    text = b->Text();
    EXPECT_TRUE(hasLine(text, "Saved.")) << text;
    EXPECT_FALSE(hasLine(text, "start the app again")) << text;
    auto saved = settings::Load(w.data());
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->TidyCombatLogs);
    EXPECT_EQ(saved->CombatLogDays, 7);
    EXPECT_TRUE(saved->StartWithWindows);
    // The form shows what is in effect now.
    EXPECT_EQ(b->Evaluate("document.getElementById('settings-form').elements.combatLogDays.value")
                  .value_or(""),
              "7");

    // Keeping addon data is read only at start: turning it off asks for a restart; turning it
    // back on (the state the running parts started with) doesn't, though the file said off.
    ASSERT_TRUE(submit("f.elements.keepAddonData.checked = false;"));
    EXPECT_TRUE(hasLine(b->Text(), "start the app again")) << b->Text();
    EXPECT_FALSE(settings::Load(w.data())->KeepAddonData);
    ASSERT_TRUE(submit("f.elements.keepAddonData.checked = true;"));
    EXPECT_TRUE(hasLine(b->Text(), "Saved.")) << b->Text();
    EXPECT_FALSE(hasLine(b->Text(), "start the app again")) << b->Text();

    // Start at login switched off from the page is saved, and the entry left alone (the
    // installed program's run removes it: InstalledProgramKeepsTheEntry).
    ASSERT_TRUE(submit("f.elements.startWithWindows.checked = false;"));
    EXPECT_TRUE(hasLine(b->Text(), "Saved.")) << b->Text();
    EXPECT_EQ(testsupport::ReadFile(entryPath), installedEntry);
    EXPECT_FALSE(settings::Load(w.data())->StartWithWindows);
  } else {
    ADD_FAILURE() << "the page could not be checked in a browser: " << why;
  }

  // SIGTERM: the orderly stop.
  auto sent = std::chrono::steady_clock::now();
  tray->kill(SIGTERM);
  ASSERT_TRUE(tray->exited(proctest::kPatience)) << "the tray instance did not stop";
  EXPECT_EQ(tray->wait(), 0) << tray->err();
  // No part waited out its stop bound (the log says so), and nothing hung past them all.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 60s);
  EXPECT_FALSE(testsupport::Exists(w.pageFile()));
  EXPECT_FALSE(testsupport::Exists(w.data() + "/page.html"));
  EXPECT_TRUE(hasLine(w.links(), "\tstopped = 1,\n")) << w.links();
  std::string log = w.appLog();
  // The devserver's plain http address draws the warning and is used all the same.
  EXPECT_TRUE(hasLine(log,
                      "level=WARN msg=\"server address is not https; use only for testing\" "
                      "server=http://127.0.0.1:"))
      << log;
  EXPECT_TRUE(hasLine(log, "level=INFO msg=starting version=0.2.61 install=")) << log;
  // It names the game folder in use.
  EXPECT_TRUE(hasLine(log, " game=" + base::LogValue(w.game()) + "\n")) << log;
  EXPECT_EQ(log.find("msg=\"start at login left alone\""),
            log.rfind("msg=\"start at login left alone\""));
  EXPECT_EQ(testsupport::ReadFile(entryPath), installedEntry);
  EXPECT_TRUE(hasLine(log, "level=INFO msg=quit")) << log;
  EXPECT_FALSE(hasLine(log, "did not stop in time")) << log;
  EXPECT_FALSE(hasLine(log, "level=ERROR")) << log;

  // The lock went with it: a new instance starts at once, opens no page (no first run, the game
  // folder is there), and SIGINT and SIGHUP end it the same way.
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto again = w.startTray();
    std::string next = w.pageAddress();
    EXPECT_TRUE(std::regex_match(next, kPageAddress)) << next;
    EXPECT_NE(next, url);  // a new token every start
    again->kill(sig);
    ASSERT_TRUE(again->exited(proctest::kPatience));
    EXPECT_EQ(again->wait(), 0) << again->err();
    EXPECT_FALSE(testsupport::Exists(w.pageFile()));
  }
  EXPECT_EQ(w.opener.Opened().size(), 3u);
  EXPECT_EQ(w.server().Counts().records, 600u);
}

// A page.txt another user could have planted, or one that names anything but a loopback page
// of ours, is never opened by a second start: it says why, on the standard output and in the
// log, and opens nothing. A file others may write is looked at from a start with another data
// folder (a start makes its own data folder private before it gets there).
TEST(TrayMode, SecondStartOpensOnlyThePlayersOwnLoopbackPage) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TrayWorld w(1, 5);
  auto tray = w.startTray();
  const std::string url = w.pageAddress();
  ASSERT_TRUE(std::regex_match(url, kPageAddress)) << url;
  ASSERT_TRUE(Eventually([&] { return w.opener.Opened().size() == 1; }, proctest::kPatience));
  const std::string token = url.substr(url.find("?t=") + 3);
  const std::string page = w.pageFile(), html = w.data() + "/page.html";
  const std::string elsewhere = w.join("elsewhere.txt");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string why;  // what the refusal says after the file's path
    bool otherData = false;
  } cases[] = {
      {"another user's file",
       [&] {
         testsupport::WriteFile(page, url);
         ASSERT_EQ(::chown(page.c_str(), 65534, 65534), 0);
       },
       " belongs to another user (uid 65534)"},
      {"a link",
       [&] {
         testsupport::WriteFile(elsewhere, url);
         ASSERT_EQ(::symlink(elsewhere.c_str(), page.c_str()), 0);
       },
       " is a symbolic link"},
      {"another host",
       [&] { testsupport::WriteFile(page, "http://ostrel-page.example/?t=" + token); },
       " holds no address of this program's page"},
      {"another loopback address",
       [&] { testsupport::WriteFile(page, "http://127.0.0.2:80/?t=" + token); },
       " holds no address of this program's page"},
      {"a file others may write",
       [&] {
         testsupport::WriteFile(page, url);
         ASSERT_EQ(::chmod(page.c_str(), 0666), 0);
       },
       " may be written by other users (mode 0666)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(page.c_str());
    ::unlink(html.c_str());
    c.plant();
    std::vector<std::string> flags = w.flags();
    std::string logFile = w.data() + "/app.log";
    if (c.otherData) {
      flags[5] = w.join("other data");  // the -data value
      logFile = flags[5] + "/app.log";
    }
    size_t logged = base::ReadFile(logFile, 16 << 20).value_or("").size();
    Ran second = run(flags, w.env());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "Not opening the page address: " + page + c.why +
                              ".\nOstrel is already running for this user: process " +
                              std::to_string(tray->pid()) + ", data folder " + w.data() +
                              ".\nIts page's address is in " + page + ".\n");
    std::string log = base::ReadFile(logFile, 16 << 20).value_or("").substr(logged);
    EXPECT_TRUE(hasLine(
        log, "level=WARN msg=\"not opening the page address\" err=" + base::LogValue(page + c.why)))
        << log;
    // Nothing was handed to the browser: the page it would be opened through was never written.
    EXPECT_FALSE(testsupport::Exists(html));
  }
  ::unlink(page.c_str());
  ASSERT_TRUE(writePageAddress(w.data(), url));
  // The player's own page.txt is opened again; the opener saw only that one (a refused start
  // would have called it before this one).
  Ran last = run(w.flags(), w.env());
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_TRUE(Eventually([&] { return w.opener.Opened().size() >= 2; }, proctest::kPatience));
  EXPECT_EQ(w.opener.Opened(), (std::vector<std::string>{url, url}));
  tray->kill(SIGTERM);
  EXPECT_EQ(tray->wait(), 0) << tray->err();
}

// A runtime folder every user may write (XDG_RUNTIME_DIR=/tmp): another user's process holding
// a lock file of the program's name there, beside a page.txt of theirs, doesn't keep the
// player's instance down; it takes its lock in its data folder and starts.
TEST(TrayMode, ASharedRuntimeFolderIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TrayWorld w(1, 5);
  std::vector<std::string> env = w.env();
  std::string shared = w.join("shared");
  ASSERT_TRUE(base::MakeDirs(shared, 0700));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::erase_if(env, [](const std::string& e) { return e.starts_with("XDG_RUNTIME_DIR="); });
  env.push_back("XDG_RUNTIME_DIR=" + shared);
  std::string planted = shared + "/OstrelHollowmere.lock";
  testsupport::WriteFile(planted, "1\n" + shared + "\n");
  testsupport::WriteFile(shared + "/page.txt", "http://ostrel-page.example/?t=x");
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((shared + "/page.txt").c_str(), 65534, 65534), 0);
  base::UniqueFd held(::open(planted.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  Proc tray(w.flags(), env);
  ASSERT_TRUE(
      Eventually([&] { return !w.pageAddress().empty() || tray.exited(0s); }, proctest::kPatience))
      << tray.out() << tray.err() << w.appLog();
  EXPECT_TRUE(std::regex_match(w.pageAddress(), kPageAddress)) << w.pageAddress();
  auto lock = base::ReadFile(w.data() + "/OstrelHollowmere.lock", 4096);
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_EQ(*lock, std::to_string(tray.pid()) + "\n" + w.data() + "\n");
  ASSERT_TRUE(Eventually([&] { return w.opener.Opened().size() == 1; }, proctest::kPatience));
  EXPECT_EQ(w.opener.Opened(), std::vector<std::string>{w.pageAddress()});
  tray.kill(SIGTERM);
  EXPECT_EQ(tray.wait(), 0) << tray.err();
  EXPECT_EQ(testsupport::ReadFile(planted), "1\n" + shared + "\n");
}

// The installed program (a copy outside the build folder, in a bin folder) with the server from
// its settings rather than -server: start at login is applied at start for that program, and
// switched off from the page the entry goes.
TEST(TrayMode, InstalledProgramKeepsTheEntry) {
  TrayWorld w(1, 5);
  std::string program = installedCopy(w.join("prefix"));
  std::string entryPath = w.join("config/autostart/OstrelHollowmere.desktop");
  Proc tray(program, w.flagsWithSavedServer(), w.env());
  ASSERT_TRUE(Eventually([&] { return !w.pageAddress().empty() || tray.exited(0s); }, 60s))
      << tray.err() << w.appLog();
  auto entry = base::ReadFile(entryPath, 4096);
  ASSERT_TRUE(entry) << "no autostart entry\n" << w.appLog();
  EXPECT_NE(entry->find("Exec=\"" + program + "\"\n"), std::string::npos) << *entry;
  EXPECT_FALSE(hasLine(w.appLog(), "start at login left alone")) << w.appLog();
  // It runs against the saved server.
  ASSERT_TRUE(Eventually([&] { return w.server().Counts().records == 5; }, 60s)) << w.appLog();

  std::string why;
  if (auto b = Browser::Start(&why)) {
    ASSERT_TRUE(b->Navigate(w.pageAddress()));
    ASSERT_TRUE(
        b->EvaluateAndWaitForLoad("(() => { const f = document.getElementById('settings-form'); "
                                  "f.elements.startWithWindows.checked = false; "
                                  "f.querySelector('button[type=submit]').click(); })()"));
    EXPECT_TRUE(hasLine(b->Text(), "Saved.")) << b->Text();
    EXPECT_FALSE(testsupport::Exists(entryPath));
    EXPECT_FALSE(settings::Load(w.data())->StartWithWindows);
  } else {
    ADD_FAILURE() << "the page could not be checked in a browser: " << why;
  }
  tray.kill(SIGTERM);
  EXPECT_EQ(tray.wait(), 0) << tray.err();
  EXPECT_FALSE(hasLine(w.appLog(), "level=ERROR")) << w.appLog();
}

// A coaching tip reported from the page, as a user does it: the duel's card shows its findings
// once the main loop coached the duel from the combat log; "Something not right?" opens the
// report form under the finding; the text typed and sent reaches the server with the finding's
// rule and tip.
TEST(TrayMode, TipReportFromThePageReachesTheServer) {
  gengamedir::Options o;
  o.accounts = 1;
  o.records = 5;
  o.duelsWithLog = 3;
  TrayWorld w(o);
  auto tray = w.startTray();
  std::string url = w.pageAddress();
  std::string why;
  auto b = Browser::Start(&why);
  if (!b) GTEST_SKIP() << why;

  // The page is loaded again until the cards carry their findings.
  bool coached = Eventually(
      [&] { return b->Navigate(url) && hasLine(b->Text(), "Something not right?"); }, 90s);
  ASSERT_TRUE(coached) << b->Text() << w.appLog();
  ASSERT_TRUE(b->EvaluateAndWaitForLoad("document.querySelector('a[href*=\"report=\"]').click()"));
  EXPECT_TRUE(hasLine(b->Location(), "#report")) << b->Location();
  auto field = [&](const char* name) {
    auto v =
        b->Evaluate(std::string("document.querySelector('#report [name=") + name + "]').value");
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::string duel = field("duel"), rule = field("rule");
  ASSERT_FALSE(duel.empty()) << b->Text();
  ASSERT_FALSE(rule.empty());
  EXPECT_EQ(field("finding"), "0");
  const std::string typed = "The tip <b>misses</b> my trinket & \"Gladiator's\" medal.";
  ASSERT_TRUE(b->EvaluateAndWaitForLoad(
      "(() => { const f = document.getElementById('report'); f.elements.text.value = " +
      nlohmann::json(typed).dump() + "; f.querySelector('button[type=submit]').click(); })()"));
  EXPECT_TRUE(hasLine(b->Text(), "Sent, thanks.")) << b->Text();

  auto req = protocol::Unmarshal<protocol::ReportsRequest>(w.server().LastBody("/v1/reports"));
  ASSERT_TRUE(req) << w.server().LastBody("/v1/reports");
  ASSERT_EQ(req->Reports.size(), 1u);
  const protocol::Report& r = req->Reports[0];
  EXPECT_EQ(r.Kind, "tip");
  EXPECT_EQ(r.DuelID, duel);
  EXPECT_EQ(r.Rule, rule);
  EXPECT_EQ(r.Text, typed);
  EXPECT_FALSE(r.Tip.empty());
  EXPECT_FALSE(r.Finding.empty());
  // The finding and its tip are the ones the page showed.
  std::string shown = b->Text();
  b.reset();
  tray->kill(SIGTERM);
  EXPECT_EQ(tray->wait(), 0) << tray->err();
  EXPECT_TRUE(hasLine(shown, r.Finding.substr(0, 40))) << r.Finding;
}

TEST(TrayMode, EmptyFirstArgumentIsNoCommandAndLogsToStandardError) {
  TrayWorld w(1, 5);
  auto tray = w.startTray({""});
  tray->kill(SIGTERM);
  EXPECT_EQ(tray->wait(), 0) << tray->err();
  EXPECT_TRUE(hasLine(tray->err(), "level=INFO msg=starting version=0.2.61")) << tray->err();
  EXPECT_TRUE(hasLine(tray->err(), "level=INFO msg=quit")) << tray->err();
  EXPECT_FALSE(testsupport::Exists(w.data() + "/app.log"));
}

TEST(TrayMode, MissingGameFolderOpensThePageAtEveryStart) {
  TrayWorld w(1, 5);
  auto args = [&] {
    std::vector<std::string> a = w.flags();
    a[3] = w.join("nowhere");  // the -game value
    return a;
  };
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    Proc p(args(), w.env());
    ASSERT_TRUE(
        Eventually([&] { return w.opener.Opened().size() == size_t(start); }, proctest::kPatience))
        << w.appLog();
    EXPECT_EQ(w.opener.Opened().back(), w.pageAddress());
    p.kill(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
  }
  EXPECT_TRUE(hasLine(w.appLog(), "msg=\"WoW Razariz folder not found; waiting for it to be set\""))
      << w.appLog();
  EXPECT_EQ(w.server().Counts().records, 0u);
}

TEST(TrayMode, ServerAddressWithoutSchemeStopsTheStart) {
  TrayWorld w(1, 5);
  // Without the public log (whose address would be refused first), the page server's start is
  // what refuses the address.
  std::vector<std::string> a = w.flags({"-log-key", ""});
  a[1] = "ostrel.example";  // the -server value
  Ran r = run(a, w.env());
  EXPECT_EQ(r.status, 1);
  std::string log = w.appLog();
  EXPECT_TRUE(hasLine(log, "level=ERROR msg=stopped err=\"SiteOrigin must be scheme://host\""))
      << log;
  EXPECT_FALSE(testsupport::Exists(w.pageFile()));
}

}  // namespace
}  // namespace ostrel::cmd
