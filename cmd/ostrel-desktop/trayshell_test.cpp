// The tray run's own pieces: the status line, the page's address file, the site origin, the
// restart flag, the in-memory settings with their start-at-login switches, and the shutdown's
// waits for the run's parts.
#include "cmd/ostrel-desktop/trayshell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/desktop/status/status.h"
#include "internal/platform/services.h"
#include "internal/testsupport/testsupport.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;

desktop::Status withAccount(bool needsLogin = false) {
  desktop::Status s;
  s.Version = "0.2.61";
  desktop::AccountStatus a;
  a.Name = "ACCOUNT1";
  a.NeedsLogin = needsLogin;
  s.Accounts.push_back(a);
  return s;
}

// The process's time zone set for a test (the status line shows local hours and minutes).
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) : env_(std::make_unique<testsupport::ScopedEnv>("TZ", tz)) {
    tzset();
  }
  ~ScopedZone() {
    env_.reset();  // the old TZ back, then read again
    tzset();
  }

 private:
  std::unique_ptr<testsupport::ScopedEnv> env_;
};

TEST(StatusLine, EveryStateInItsOrder) {
  // A zone 5 h 45 min east of UTC, where 12:00 UTC is 17:45.
  ScopedZone zone("NPT-5:45");
  base::WallTime sent = base::FromUnixSeconds(1'765'800'000);  // 2025-12-15 12:00:00 UTC

  struct Case {
    const char* name;
    std::function<void(desktop::Status&)> set;
    std::string want;
  } cases[] = {
      {"game missing beats everything",
       [&](desktop::Status& s) {
         s = withAccount(true);
         s.GameMissing = true;
         s.LogProblem = "history changed";
         s.LatestApp = "0.3.0";
         s.LastSyncErr = "down";
       },
       "Ostrel: can't find WoW Razariz (open Ostrel)"},
      {"log problem",
       [&](desktop::Status& s) {
         s = withAccount(true);
         s.LogProblem = "history changed";
       },
       "Ostrel: the public log failed its check"},
      {"no account",
       [&](desktop::Status& s) {
         s.Version = "0.2.61";
         s.LatestApp = "0.3.0";
       },
       "Ostrel: waiting for the addon's saved data"},
      {"sign-in needed",
       [&](desktop::Status& s) {
         s = withAccount(true);
         s.LastSyncErr = "down";
       },
       "Ostrel: sign in needed (open Ostrel)"},
      {"pass error",
       [&](desktop::Status& s) {
         s = withAccount();
         s.LastSyncErr = "down";
         s.LatestApp = "0.3.0";
       },
       "Ostrel: can't reach the server, retrying"},
      {"newer version",
       [&](desktop::Status& s) {
         s = withAccount();
         s.LatestApp = "0.3.0";
         s.LastSent = sent;
       },
       "Ostrel: version 0.3.0 is out"},
      {"same version is no update",
       [&](desktop::Status& s) {
         s = withAccount();
         s.LatestApp = "0.2.61";
       },
       "Ostrel: up to date"},
      {"last upload",
       [&](desktop::Status& s) {
         s = withAccount();
         s.LastSent = sent;
       },
       "Ostrel: last upload 17:45"},
      {"last upload just after midnight, two digits each",
       [&](desktop::Status& s) {
         s = withAccount();
         s.LastSent = base::FromUnixSeconds(1'765'822'800);  // 18:20 UTC
       },
       "Ostrel: last upload 00:05"},
      {"up to date", [&](desktop::Status& s) { s = withAccount(); }, "Ostrel: up to date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop::Status s;
    c.set(s);
    EXPECT_EQ(statusLine(s), c.want);
  }
}

TEST(SiteOrigin, SchemeAndHostOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://ostrel.gg", "https://ostrel.gg"},
      {"https://ostrel.gg/", "https://ostrel.gg"},
      {"https://ostrel.gg/api/v1?x=1#f", "https://ostrel.gg"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://user:pw@ostrel.gg/x", "https://ostrel.gg"},
      {"HTTPS://Ostrel.gg/app", "https://Ostrel.gg"},  // the scheme in its lower-case form
      {"Http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"ostrel.gg", "://"},        // no scheme: the page server refuses it
      {"ostrel.gg/a://b", "://"},  // "://" inside the path is no scheme
      {"https://", "https://"},    // no host: refused the same way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = siteOrigin(c.in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(siteOrigin("https://ostrel.gg/a b"));
  EXPECT_FALSE(siteOrigin("https://ostrel.gg\n"));
}

TEST(RestartNeeded, OnlyWhatIsReadAtStart) {
  settings::Settings started = settings::Defaults();
  started.GameDir = "/games/wow/_razariz_";
  struct Case {
    const char* name;
    std::function<void(settings::Settings&)> change;
    bool want;
  } cases[] = {
      {"nothing", [](settings::Settings&) {}, false},
      {"live switch only", [](settings::Settings& s) { s.TidyCombatLogs = true; }, false},
      {"start at login and auto update",
       [](settings::Settings& s) {
         s.StartWithWindows = false;
         s.AutoUpdate = false;
       },
       false},
      {"trailing separator", [](settings::Settings& s) { s.GameDir += "/"; }, false},
      {"dot and doubled separators",
       [](settings::Settings& s) { s.GameDir = "/games//wow/./_razariz_"; }, false},
      {"other folder", [](settings::Settings& s) { s.GameDir = "/games/wow/_classic_beta_"; },
       true},
      {"folder cleared", [](settings::Settings& s) { s.GameDir.clear(); }, true},
      {"keep addon data", [](settings::Settings& s) { s.KeepAddonData = false; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Settings next = started;
    c.change(next);
    EXPECT_EQ(restartNeeded(started, next), c.want);
  }
}

TEST(PageAddress, WrittenInPlaceOwnerOnly) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("page.txt");
  // An older file readable by others is narrowed before the new token goes in.
  testsupport::WriteFile(path, "http://127.0.0.1:1/?t=old-and-longer-than-the-new-one\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(writePageAddress(tmp.Path(), "http://127.0.0.1:4242/?t=abc"));
  EXPECT_EQ(testsupport::FileMode(path), 0600);
  EXPECT_EQ(testsupport::ReadFile(path), "http://127.0.0.1:4242/?t=abc");
  EXPECT_EQ(readPageAddress(tmp.Path()), "http://127.0.0.1:4242/?t=abc");

  testsupport::WriteFile(path, "  http://127.0.0.1:5/?t=x \r\n");
  EXPECT_EQ(readPageAddress(tmp.Path()), "http://127.0.0.1:5/?t=x");
  EXPECT_FALSE(readPageAddress(tmp.Join("nowhere")));
  EXPECT_FALSE(writePageAddress(tmp.Join("nowhere"), "x"));
}

// A second start reads page.txt only when it is the player's own file: not a link (even to a
// file of the player's), not another user's, not one the group or others may write, not a pipe.
TEST(PageAddress, ReadOnlyFromTheUsersOwnFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  testsupport::TempDir tmp;
  const std::string good = "http://127.0.0.1:4242/?t=0123456789abcdefghijABCDEFGHIJ_-";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    std::string refused;  // the error's ending; empty: read
  } cases[] = {
      {"own 0600", [&](const std::string& d) { writePageAddress(d, good).value(); }, ""},
      {"own 0644",
       [&](const std::string& d) {
         testsupport::WriteFile(d + "/page.txt", good + "\n");
         ASSERT_EQ(::chmod((d + "/page.txt").c_str(), 0644), 0);
       },
       ""},
      {"another user's",
       [&](const std::string& d) {
         writePageAddress(d, good).value();
         ASSERT_EQ(::chown((d + "/page.txt").c_str(), 65534, 65534), 0);
       },
       "page.txt belongs to another user (uid 65534)"},
      {"group-writable",
       [&](const std::string& d) {
         writePageAddress(d, good).value();
         ASSERT_EQ(::chmod((d + "/page.txt").c_str(), 0620), 0);
       },
       "page.txt may be written by other users (mode 0620)"},
      {"writable by all",
       [&](const std::string& d) {
         writePageAddress(d, good).value();
         ASSERT_EQ(::chmod((d + "/page.txt").c_str(), 0602), 0);
       },
       "page.txt may be written by other users (mode 0602)"},
      {"a link to the player's own file",
       [&](const std::string& d) {
         writePageAddress(tmp.Path(), good).value();
         ASSERT_EQ(::symlink(tmp.Join("page.txt").c_str(), (d + "/page.txt").c_str()), 0);
       },
       "page.txt is a symbolic link"},
      {"a pipe",
       [&](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/page.txt").c_str(), 0600), 0); },
       "page.txt is not a regular file"},
      {"a folder", [&](const std::string& d) { testsupport::MakeDir(d + "/page.txt"); },
       "page.txt is not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = testsupport::MakeDir(tmp.Join("case" + std::to_string(n++)));
    c.make(dir);
    auto got = readPageAddress(dir);
    if (c.refused.empty()) {
      EXPECT_EQ(got, good);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), dir + "/" + c.refused);
      EXPECT_FALSE(base::Is(got.error(), base::ErrNotExist));
    }
  }
  auto missing = readPageAddress(tmp.Join("nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Text();
}

// Only the address form the page server gives is opened by a second start.
TEST(PageAddress, OnlyALoopbackAddressOfThePage) {
  const std::string token = "0123456789abcdefghijABCDEFGHIJ_-";
  struct Case {
    std::string url;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:4242/?t=" + token, true},
      {"http://127.0.0.1:1/?t=" + token, true},
      {"http://127.0.0.1:65535/?t=" + token, true},
      {"http://127.0.0.1:65536/?t=" + token, false},
      {"http://127.0.0.1:099/?t=" + token, false},
      {"http://127.0.0.1:0/?t=" + token, false},
      {"http://127.0.0.1/?t=" + token, false},
      {"http://127.0.0.1:/?t=" + token, false},
      {"http://127.0.0.1:4242?t=" + token, false},
      {"http://127.0.0.1:4242/?t=" + token + "&x=1", false},
      {"http://127.0.0.1:4242/?t=" + token.substr(1), false},
      {"http://127.0.0.1:4242/?t=" + token + "A", false},
      {"http://127.0.0.1:4242/?t=" + token.substr(1) + "=", false},
      {"http://127.0.0.1:4242/other?t=" + token, false},
      {"http://127.0.0.1.example.org:4242/?t=" + token, false},
      {"http://127.0.0.1:4242@example.org/?t=" + token, false},
      {"http://localhost:4242/?t=" + token, false},
      {"http://[::1]:4242/?t=" + token, false},
      {"http://127.0.0.2:4242/?t=" + token, false},
      {"https://127.0.0.1:4242/?t=" + token, false},
      {"HTTP://127.0.0.1:4242/?t=" + token, false},
      {"http://example.org/?t=" + token, false},
      {"https://example.org/", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPageAddress(c.url), c.want) << c.url;
}

// The settings as a tray run keeps them, with the autostart entry in a private config folder.
class TraySettingsTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  testsupport::ScopedEnv config{"XDG_CONFIG_HOME", tmp.Join("config").c_str()};
  std::shared_ptr<base::CaptureSink> logs = std::make_shared<base::CaptureSink>();
  std::shared_ptr<base::Logger> log = std::make_shared<base::Logger>(logs);
  std::string data = tmp.Join("data");
  std::string program = tmp.Join("bin dir/ostrel-desktop");

  settings::Settings onDisk() {
    auto s = settings::Load(data);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : settings::Settings{};
  }
};

TEST_F(TraySettingsTest, PageSaveKeepsFileMemoryAndEntryInStep) {
  settings::Settings loaded = settings::Defaults();
  loaded.GameDir = "/games/wow/_razariz_";
  TraySettings ts(data, loaded, program, log);
  EXPECT_EQ(ts.Current(), loaded);

  // Only a live switch: no restart; the entry is written since startWithWindows is on.
  settings::Settings next = loaded;
  next.TidyCombatLogs = true;
  auto r = ts.SaveFromPage(next);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(ts.Current(), next);
  EXPECT_EQ(onDisk(), next);
  EXPECT_TRUE(platform::StartsAtLogin());

  // Another game folder needs a restart, and so does going on to a third one; going back to the
  // folder the run started with needs none, whatever was saved in between.
  next.GameDir = "/games/wow/_classic_beta_";
  EXPECT_EQ(ts.SaveFromPage(next).value_or(false), true);
  next.GameDir = "/elsewhere/_razariz_";
  EXPECT_EQ(ts.SaveFromPage(next).value_or(false), true);
  next.GameDir = "/games/wow/_razariz_/";
  EXPECT_EQ(ts.SaveFromPage(next).value_or(true), false);

  // Start at login off removes the entry.
  next.StartWithWindows = false;
  ASSERT_TRUE(ts.SaveFromPage(next));
  EXPECT_FALSE(platform::StartsAtLogin());
  EXPECT_FALSE(ts.Current().StartWithWindows);
  EXPECT_FALSE(onDisk().StartWithWindows);
  EXPECT_EQ(ts.AutoUpdate(), next.AutoUpdate);
}

TEST_F(TraySettingsTest, FirstRunSaveWritesWhatIsInEffect) {
  TraySettings ts(data, settings::Defaults(), program, log);
  ASSERT_TRUE(ts.SaveCurrent());
  EXPECT_EQ(testsupport::ReadFile(data + "/settings.json"), settings::Encode(settings::Defaults()));
  // A form saved first is what a later save writes, not the settings as loaded.
  settings::Settings next = settings::Defaults();
  next.ShareCombatStats = false;
  ASSERT_TRUE(ts.SaveFromPage(next));
  ASSERT_TRUE(ts.SaveCurrent());
  EXPECT_EQ(onDisk(), next);
  testsupport::WriteFile(tmp.Join("file"), "x");  // no folder can be made under it
  EXPECT_FALSE(TraySettings(tmp.Join("file/data"), next, program, log).SaveCurrent());
}

TEST_F(TraySettingsTest, PageSaveThatCantWriteTheFileChangesNothing) {
  TraySettings ts(tmp.Join("file/data"), settings::Defaults(), program, log);
  testsupport::WriteFile(tmp.Join("file"), "x");
  settings::Settings next = settings::Defaults();
  next.AutoUpdate = false;
  next.StartWithWindows = false;
  EXPECT_FALSE(ts.SaveFromPage(next));
  EXPECT_EQ(ts.Current(), settings::Defaults());
  EXPECT_TRUE(ts.AutoUpdate());
}

TEST_F(TraySettingsTest, EntryThatCantBeWrittenShowsAsItIs) {
  // No program path known: start at login can't be turned on (an empty path is never written).
  TraySettings ts(data, settings::Defaults(), "", log);
  settings::Settings next = settings::Defaults();
  next.TournamentRules = true;
  auto r = ts.SaveFromPage(next);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("start at login: "), std::string::npos) << r.error().Text();
  EXPECT_FALSE(platform::StartsAtLogin());
  // The rest is saved; start at login shows and is stored as it really is: off.
  settings::Settings want = next;
  want.StartWithWindows = false;
  EXPECT_EQ(ts.Current(), want);
  EXPECT_EQ(onDisk(), want);
  EXPECT_TRUE(logs->Has({"level=WARN", "msg=\"start at login\""})) << logs->Text();
  EXPECT_FALSE(ts.SwitchStartAtLogin(true));
  EXPECT_FALSE(ts.Current().StartWithWindows);
}

TEST_F(TraySettingsTest, TraySwitchTwiceLeavesEverythingAsAtStart) {
  ASSERT_TRUE(platform::SetStartAtLogin(true, program));
  TraySettings ts(data, settings::Defaults(), program, log);
  EXPECT_FALSE(ts.SwitchStartAtLogin(false));
  EXPECT_FALSE(platform::StartsAtLogin());
  EXPECT_FALSE(onDisk().StartWithWindows);
  EXPECT_TRUE(ts.SwitchStartAtLogin(true));
  EXPECT_TRUE(platform::StartsAtLogin());
  EXPECT_TRUE(onDisk().StartWithWindows);
  EXPECT_EQ(ts.Current(), settings::Defaults());
  auto entry = base::ReadFile(platform::AutostartPath(), 4096);
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("Exec=\"" + program + "\""), std::string::npos) << *entry;
}

TEST(TaskTest, WaitsWithABound) {
  std::atomic<bool> release{false};
  Task t([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(t.WaitFor(20ms));
  release = true;
  EXPECT_TRUE(t.WaitFor(60s));
  t.Join();
}

// A part of a run for the shutdown's tests: a task that ends once asked to stop, or never.
class FakePart {
 public:
  explicit FakePart(bool stops) : stops_(stops) {
    task_ = std::make_unique<Task>([this] {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return asked_ && stops_; });
    });
  }
  ~FakePart() {
    if (stops_) Ask();
  }
  void Ask() {
    {
      std::lock_guard l(mu_);
      asked_ = true;
    }
    cv_.notify_all();
  }
  Task* task() { return task_.get(); }

 private:
  const bool stops_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  std::unique_ptr<Task> task_;
};

TEST(StopInOrder, EveryPartAskedAndWaitedForInTurn) {
  auto logs = std::make_shared<base::CaptureSink>();
  base::Logger log(logs);
  FakePart page(true), loop(true);
  std::vector<std::string> order;
  page.Ask();  // already stopping: the step only waits
  stopInOrder({{.part = "page", .task = page.task(), .bound = 5s},
               {.part = "loop",
                .stop =
                    [&] {
                      order.push_back("stop loop");
                      loop.Ask();
                    },
                .task = loop.task(),
                .bound = 5s}},
              log, [&] { order.push_back("release"); });
  EXPECT_EQ(order, (std::vector<std::string>{"stop loop", "release"}));
  EXPECT_FALSE(logs->Has({"did not stop in time"})) << logs->Text();
  EXPECT_TRUE(page.task()->WaitFor(0s));
  EXPECT_TRUE(loop.task()->WaitFor(0s));
}

// A part that never stops: the later parts are still asked and waited for, the lock is released,
// and the process ends at once with status 0 (in a child process: the death test's).
void stopWithAHangingPart(bool pageHangs) {
  base::Logger log(std::make_shared<base::FdSink>(STDERR_FILENO));
  auto page = std::make_unique<FakePart>(!pageHangs);
  auto loop = std::make_unique<FakePart>(pageHangs);
  page->Ask();
  // The hanging part is waited for briefly; the one that stops gets all the time a busy machine
  // may need to end its thread.
  const std::chrono::milliseconds hangs = 50ms, stops = 120s;
  stopInOrder({{.part = "page server and sign-in waiters",
                .task = page->task(),
                .bound = pageHangs ? hangs : stops},
               {.part = "main loop",
                .stop =
                    [&] {
                      std::fputs("asked the main loop\n", stderr);
                      loop->Ask();
                    },
                .task = loop->task(),
                .bound = pageHangs ? stops : hangs}},
              log, [] { std::fputs("released the lock\n", stderr); });
  std::fputs("returned\n", stderr);  // never reached
  std::exit(3);
}

TEST(StopInOrderDeathTest, APartThatDoesNotStopInTimeEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stopWithAHangingPart(true), ::testing::ExitedWithCode(0),
              "level=WARN msg=\"did not stop in time\" part=\"page server and sign-in waiters\" "
              "waited=50ms\n.*asked the main loop\nreleased the lock\n"
              ".*level=WARN msg=\"stopped with parts still running\"\n$");
  EXPECT_EXIT(stopWithAHangingPart(false), ::testing::ExitedWithCode(0),
              "asked the main loop\n.*level=WARN msg=\"did not stop in time\" part=\"main loop\" "
              "waited=50ms\nreleased the lock\n"
              ".*level=WARN msg=\"stopped with parts still running\"\n$");
}

}  // namespace
}  // namespace ostrel::cmd
