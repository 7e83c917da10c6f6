// The self-update's installer hook in a whole tray run: runTray against the devserver, whose
// release it offers is signed with the devserver's own release key. The program trusts only its
// built-in key, so the run is made here, in the test's process, with an application object opened
// with the devserver's key (desktop::Config::ReleaseKey, which only tests set). Each run is a child
// process of its own (its environment, its GTK set-up, its PATH with a stand-in xdg-open).
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ostrel-desktop/process_testing.h"
#include "cmd/ostrel-desktop/program.h"
#include "internal/base/base64/base64.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/desktop/desktop.h"
#include "internal/settings/settings.h"
#include "internal/testsupport/testsupport.h"
#include "internal/testsupport/wait.h"
#include "internal/tray/session_testing.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;
using proctest::hasLine;
using testsupport::Eventually;
using tray::testkit::Row;
using tray::testkit::RunChild;
using tray::testkit::Session;

constexpr const char* kInstaller = "OstrelHollowmere-0.3.0.msi";

// The parent's side: runs the named child test and sees that it got to its end (a run that ended
// the process early would exit 0 too).
void runInChild(const std::string& test, std::vector<std::pair<std::string, const char*>> env) {
  testsupport::TempDir tmp;
  std::string done = tmp.Join("done");
  env.push_back({"OSTREL_TRAY_CHILD_DONE", done.c_str()});
  EXPECT_EQ(RunChild("TrayInstall.DISABLED_" + test, env), 0);
  EXPECT_TRUE(testsupport::Exists(done)) << test << " did not get to its end";
}

// The child's side: skipped unless run by runInChild; marks its end when nothing failed.
#define CHILD_ONLY()                                            \
  const char* doneFile = std::getenv("OSTREL_TRAY_CHILD_DONE"); \
  if (!doneFile) GTEST_SKIP() << "runs only as a child of its test"
#define CHILD_DONE() \
  if (!::testing::Test::HasFailure()) testsupport::WriteFile(doneFile, "done\n")

// A tray run in this process: a devserver offering version 0.3.0 of the program (signed with its
// release key), a generated game folder, the application object opened with the devserver's
// release key, and runTray on this thread.
class TrayRun {
 public:
  explicit TrayRun(settings::Settings loaded) : loaded_(std::move(loaded)) {
    EXPECT_TRUE(base::MakeDirs(w_.join("config"), 0700));
    EXPECT_TRUE(base::MakeDirs(w_.join("run"), 0700));
    w_.server().SetRelease({.version = "0.3.0", .file = kInstaller, .bytes = bytes_});
    static const base::Result<void> built = BuiltIns(*log_);
    EXPECT_TRUE(built) << built.error().Text();
    desktop::Config cfg;
    cfg.GameDir = w_.game();
    cfg.DataDir = w_.data();
    cfg.Server = w_.server().URL();
    cfg.Version = "0.2.61";
    cfg.Logger = log_;
    cfg.Restore = loaded_.KeepAddonData;
    cfg.ReleaseKey = base::Base64Encode(w_.server().ReleasePublicKey(), base::Base64::Std);
    auto app = desktop::Open(std::move(cfg));
    EXPECT_TRUE(app) << app.error().Text();
    if (app) app_ = std::move(*app);
  }

  // Runs the tray until it ends by itself or `limit` passed (then it is cancelled, as a signal
  // would, and `cancelled` says so).
  base::Result<void> Start(std::chrono::nanoseconds limit) {
    if (!app_) return base::Failf("no application object");
    base::Context run = ctx_;
    std::thread guard([this, run, limit] {
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, limit, [&] { return ended_; })) {
        cancelled_ = true;
        run.Cancel();
      }
    });
    // As the installed program runs (a build folder's program leaves start at login alone).
    auto r = runTray(TrayStart{ctx_, app_.get(), w_.data(), w_.server().URL(), true, log_, loaded_,
                               "", w_.join("prefix/bin/ostrel-desktop")});
    {
      std::lock_guard l(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    guard.join();
    return r;
  }
  // Ends the run as a signal does.
  void Cancel() { ctx_.Cancel(); }
  bool Cancelled() {
    std::lock_guard l(mu_);
    return cancelled_;
  }

  std::string Log() const { return logs_->Text(); }
  std::string Installer() const { return w_.data() + "/updates/" + kInstaller; }
  const std::string& Bytes() const { return bytes_; }
  std::string PageFile() const { return w_.data() + "/page.txt"; }
  std::string Links() const {
    return base::ReadFile(w_.game() + "/Interface/AddOns/!!OstrelLink/Links.lua", 1 << 20)
        .value_or("");
  }
  std::string Join(std::string_view rel) const { return w_.join(rel); }
  std::string Data() const { return w_.data(); }

 private:
  proctest::World w_{1, 5};
  // The autostart entry, the key-sealing key and the instance lock in the run's own folders.
  testsupport::ScopedEnv config_{"XDG_CONFIG_HOME", w_.join("config").c_str()};
  testsupport::ScopedEnv runtime_{"XDG_RUNTIME_DIR", w_.join("run").c_str()};
  settings::Settings loaded_;
  std::string bytes_ = std::string(4096, 'i') + "installer";
  std::shared_ptr<base::CaptureSink> logs_ = std::make_shared<base::CaptureSink>();
  std::shared_ptr<base::Logger> log_ = std::make_shared<base::Logger>(logs_);
  std::unique_ptr<desktop::App> app_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false, cancelled_ = false;
};

// A stand-in xdg-open that writes down each argument it is given, one a line, then ends with
// the given status.
std::string standInOpener(const std::string& dir, int status) {
  EXPECT_TRUE(base::MakeDirs(dir, 0700));
  EXPECT_TRUE(base::WriteFileAtomic(dir + "/xdg-open",
                                    "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dir +
                                        "/opened'\nexit " + std::to_string(status) + "\n",
                                    base::WriteOptions{0755, false}));
  return dir + "/opened";
}

std::vector<std::string> linesOf(const std::string& file) {
  std::vector<std::string> lines;
  std::string text = base::ReadFile(file, 1 << 20).value_or("");
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Automatic updates on and the game closed: the main loop downloads and verifies the installer
// and hands it to xdg-open at once; once that started, the run ends in order.
TEST(TrayInstall, DISABLED_InstallerStartedEndsTheRunChild) {
  CHILD_ONLY();
  settings::Settings loaded = settings::Defaults();
  ASSERT_TRUE(loaded.AutoUpdate);
  TrayRun run(loaded);
  std::string opened = standInOpener(run.Join("bin"), 0);
  testsupport::ScopedEnv path("PATH", run.Join("bin").c_str());

  auto r = run.Start(300s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(run.Cancelled()) << "the run did not end by itself\n" << run.Log();
  // The page (a first run, through its page file, so no token is on the command line), then the
  // verified installer in updates/.
  std::vector<std::string> args = linesOf(opened);
  ASSERT_EQ(args.size(), 2u) << base::ReadFile(opened, 4096).value_or("");
  EXPECT_EQ(args[0], run.Data() + "/page.html");
  EXPECT_EQ(args[1], run.Installer());
  EXPECT_EQ(testsupport::ReadFile(run.Installer()), run.Bytes());
  // In order: the link addon marked stopped, page.txt and page.html gone, no part left running.
  EXPECT_TRUE(hasLine(run.Links(), "\tstopped = 1,\n")) << run.Links();
  EXPECT_FALSE(testsupport::Exists(run.PageFile()));
  EXPECT_FALSE(testsupport::Exists(run.Data() + "/page.html"));
  std::string log = run.Log();
  EXPECT_TRUE(hasLine(log, "msg=\"update downloaded\" version=0.3.0")) << log;
  EXPECT_TRUE(hasLine(log, "msg=\"installing update\" version=0.3.0")) << log;
  EXPECT_TRUE(hasLine(log, "level=INFO msg=quit")) << log;
  EXPECT_LT(log.find("installing update"), log.find("msg=quit")) << log;
  EXPECT_FALSE(hasLine(log, "did not stop in time")) << log;
  EXPECT_FALSE(hasLine(log, "level=ERROR")) << log;
  CHILD_DONE();
}

TEST(TrayInstall, InstallerStartedEndsTheRun) {
  runInChild("InstallerStartedEndsTheRunChild",
             {{"DISPLAY", nullptr},
              {"WAYLAND_DISPLAY", nullptr},
              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
}

// xdg-open fails at once (no program opens an .msi here), or is not there at all: the installer
// did not start, the failure is logged, and the run goes on until it is stopped as usual.
TEST(TrayInstall, DISABLED_InstallerNotStartedKeepsTheRunChild) {
  CHILD_ONLY();
  struct Case {
    const char* name;
    bool opener;
    const char* err;
  } cases[] = {
      {"xdg-open fails", true, "exit status 4"},
      {"no xdg-open", false, "starting xdg-open: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayRun run(settings::Defaults());
    std::string opened;
    if (c.opener) opened = standInOpener(run.Join("bin"), 4);
    ASSERT_TRUE(base::MakeDirs(run.Join("bin"), 0700));
    testsupport::ScopedEnv path("PATH", run.Join("bin").c_str());

    std::string log;
    bool stillRunning = false;
    std::thread watcher([&] {
      // Once the failure is logged, the run is seen going on for a while, then stopped.
      bool failed = Eventually(
          [&] { return hasLine(run.Log(), "level=ERROR msg=\"running the installer\""); },
          proctest::kPatience);
      if (failed) {
        std::this_thread::sleep_for(2500ms);  // more than the xdg-open watch and a tray tick
        stillRunning = testsupport::Exists(run.PageFile());
      }
      run.Cancel();
    });
    auto r = run.Start(300s);
    watcher.join();
    ASSERT_TRUE(r) << r.error().Text();
    log = run.Log();
    EXPECT_TRUE(hasLine(log, "level=ERROR msg=\"running the installer\" err=")) << log;
    EXPECT_TRUE(hasLine(log, c.err)) << log;
    EXPECT_TRUE(stillRunning) << log;
    EXPECT_FALSE(run.Cancelled());
    if (c.opener) {
      std::vector<std::string> args = linesOf(opened);
      ASSERT_GE(args.size(), 2u);
      EXPECT_EQ(args[1], run.Installer());
    }
    // The installer stays ready, and the stop is the usual one.
    EXPECT_TRUE(testsupport::Exists(run.Installer()));
    EXPECT_TRUE(hasLine(run.Links(), "\tstopped = 1,\n")) << run.Links();
    EXPECT_FALSE(testsupport::Exists(run.PageFile()));
    EXPECT_TRUE(hasLine(log, "level=INFO msg=quit")) << log;
    EXPECT_FALSE(hasLine(log, "did not stop in time")) << log;
  }
  CHILD_DONE();
}

TEST(TrayInstall, InstallerNotStartedKeepsTheRun) {
  runInChild("InstallerNotStartedKeepsTheRunChild",
             {{"DISPLAY", nullptr},
              {"WAYLAND_DISPLAY", nullptr},
              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
}

const Row* find(const std::vector<Row>& rows, const std::string& label) {
  for (const Row& r : rows)
    if (r.label == label) return &r;
  return nullptr;
}

// On a display, automatic updates off: the downloaded update is offered by the menu and announced
// once; a click on the menu's install item hands the installer to xdg-open and ends the run. Start
// at login can't be switched here (the autostart folder's place is taken by a file): its check
// mark stays as the entry really is.
TEST(TrayInstall, DISABLED_MenuInstallItemChild) {
  CHILD_ONLY();
  Session* session = Session::Get();
  if (!session) GTEST_SKIP() << Session::why();
  session->ResetItem();
  settings::Settings loaded = settings::Defaults();
  loaded.AutoUpdate = false;
  TrayRun run(loaded);
  testsupport::WriteFile(run.Join("config/autostart"), "not a folder");

  std::thread driver([&] {
    auto stop = [&](const std::string& why) {
      ADD_FAILURE() << why << "\n" << run.Log();
      run.Cancel();
    };
    if (!session->WaitItem(proctest::kPatience)) return stop("the indicator never registered");
    std::vector<Row> rows;
    const std::string install = "Install version 0.3.0 now (restarts Ostrel)";
    if (!Eventually([&] { return find(rows = session->Layout(), install); }, proctest::kPatience))
      return stop("the install item never showed");
    // One notification for the version: "is out" when the tray saw the offer before the download
    // finished, else "is ready"; none again a refresh later.
    std::this_thread::sleep_for(3500ms);
    int about = 0;
    for (const auto& n : session->Notes())
      if (n.summary == "Ostrel 0.3.0 is out" || n.summary == "Ostrel 0.3.0 is ready") ++about;
    EXPECT_EQ(about, 1);

    const Row* start = find(rows, "Start at login");
    if (!start) return stop("no start-at-login item");
    EXPECT_EQ(start->toggleState, 0);
    session->Click(start->id);
    EXPECT_TRUE(
        Eventually([&] { return hasLine(run.Log(), "level=WARN msg=\"start at login\" on=true"); },
                   proctest::kPatience));
    // A refresh later the mark is still off.
    std::this_thread::sleep_for(3500ms);
    rows = session->Layout();
    start = find(rows, "Start at login");
    EXPECT_TRUE(start && start->toggleState == 0);

    EXPECT_FALSE(session->Opened().find(run.Installer()) != std::string::npos);
    session->Click(find(rows, install)->id);
  });
  auto r = run.Start(300s);
  driver.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(run.Cancelled()) << run.Log();
  EXPECT_TRUE(session->WaitOpened(run.Installer(), proctest::kPatience)) << session->Opened();
  EXPECT_TRUE(hasLine(run.Links(), "\tstopped = 1,\n")) << run.Links();
  EXPECT_FALSE(testsupport::Exists(run.PageFile()));
  EXPECT_TRUE(Eventually([&] { return !session->ItemAlive(); }, proctest::kPatience));
  std::string log = run.Log();
  EXPECT_FALSE(hasLine(log, "installing update")) << log;  // not by itself: automatic is off
  EXPECT_FALSE(hasLine(log, "level=ERROR")) << log;
  EXPECT_FALSE(hasLine(log, "did not stop in time")) << log;
  auto saved = settings::Load(run.Data());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->StartWithWindows);  // stored as the entry really is
  CHILD_DONE();
}

TEST(TrayInstall, MenuInstallItem) {
  if (!Session::Get()) GTEST_SKIP() << Session::why();
  // The child makes its own session.
  runInChild("MenuInstallItemChild", {{"DISPLAY", nullptr}, {"DBUS_SESSION_BUS_ADDRESS", nullptr}});
}

}  // namespace
}  // namespace ostrel::cmd
