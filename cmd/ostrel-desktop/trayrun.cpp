// Tray mode: one instance per user session, the local page, the tray icon and menu, the main loop
// on a task of its own and the self-update hooks, until Quit, a signal or a started installer;
// then the shutdown in order.
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/ostrel-desktop/backend.h"
#include "cmd/ostrel-desktop/console.h"
#include "cmd/ostrel-desktop/program.h"
#include "cmd/ostrel-desktop/texts.h"
#include "cmd/ostrel-desktop/trayshell.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/status/status.h"
#include "internal/platform/services.h"
#include "internal/tray/tray.h"
#include "internal/ui/ui.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::cmd {

namespace {

using namespace std::chrono_literals;

// How long the shutdown waits for each part before it logs that part and goes on. The page has
// its own 2 s grace for open requests; a cancelled pass ends its transfer at once and then only
// finishes the file it is writing.
constexpr auto kPageStopBound = 5s;
constexpr auto kLoopStopBound = 15s;
// How long a tray host has to show up on the session bus before the user is told there is none
// (a desktop's panel may start after the programs it starts at login).
constexpr auto kTrayHostWait = 10s;

// Whether two paths name one folder (the same file system object; as texts when either can't be
// looked at).
bool sameFolder(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The page address a second start may open from a data folder's page.txt: one this user wrote
// that names a loopback page of ours. An error matching base::ErrNotExist when the folder has no
// page.txt; any other refusal (a link, a file another user owns or may write, or an address of
// another kind) is logged and said on the standard output, and the caller opens nothing.
base::Result<std::string> pageToOpen(const std::string& dir, const base::Logger& log) {
  auto url = readPageAddress(dir);
  if (url && !isPageAddress(*url))
    url = base::Failf("{} holds no address of this program's page", base::JoinPath(dir, kPageFile));
  if (!url && !base::Is(url.error(), base::ErrNotExist)) {
    log.Warn("not opening the page address", {{"err", url.error()}});
    StdoutPrinter()(PageAddressRefused(url.error().Text()));
  }
  return url;
}

// A second start: another instance holds the lock. It opens that instance's page and says, on
// the standard output, that the program already runs and where its page is (a start from a
// terminal without a display opens no browser window). The page is the one in this data
// folder's page.txt; started with another data folder (the lock is per user, the page address
// per data folder) or before the first instance's page is up, it logs and says which instance
// holds the lock and where that one's page is, and opens that page when it is up.
void handOver(const platform::InstanceHolder& h, const std::string& dataDir,
              const base::Logger& log) {
  const bool holderHere = !h.dataDir.empty() && sameFolder(h.dataDir, dataDir);
  auto own = pageToOpen(dataDir, log);
  if (own) {
    bool opened = platform::OpenLocalPage(dataDir, *own).has_value();
    StdoutPrinter()(holderHere ? AlreadyRunning(h.pid, h.dataDir, true, opened)
                               : AlreadyRunning(0, "", true, opened));
    return;
  }
  // A page.txt that was refused is there all the same: the page is up, just not opened.
  bool pageUp = !base::Is(own.error(), base::ErrNotExist);
  bool opened = false;
  if (!h.dataDir.empty() && !holderHere) {
    auto theirs = pageToOpen(h.dataDir, log);
    pageUp = theirs.has_value() || !base::Is(theirs.error(), base::ErrNotExist);
    opened = theirs && platform::OpenLocalPage(h.dataDir, *theirs).has_value();
  }
  if (h.pid > 0 && !h.dataDir.empty()) {
    log.Info("another instance is running", {{"pid", int64_t(h.pid)},
                                             {"data", h.dataDir},
                                             {"page", base::JoinPath(h.dataDir, kPageFile)}});
  } else {
    log.Info("another instance is running", {{"lock", platform::InstanceLockPath(dataDir)}});
  }
  StdoutPrinter()(AlreadyRunning(h.pid, h.dataDir, pageUp, opened));
}

}  // namespace

base::Result<void> runTray(TrayStart in) {
  desktop::App& app = *in.app;
  const base::Logger& log = *in.log;

  // 1. One instance: a second one opens the first one's page, when page.txt names it, says so
  // and ends with nothing else done.
  OSTREL_ASSIGN_OR_RETURN(platform::InstanceGuard guard, platform::SingleInstance(in.dataDir));
  if (!guard.Held()) {
    handOver(guard.Holder(), in.dataDir, log);
    return {};
  }

  // 2. The older page-address file is only ever deleted.
  (void)::unlink(base::JoinPath(in.dataDir, kOldPageFile).c_str());

  // The tray's display is opened here, on the main thread, before the page server and the main
  // loop start their threads: GTK sets the process locale as it starts, which must not happen
  // while other threads may be reading it.
  const bool display = tray::DisplayAvailable(in.log.get());

  // 3. Start at login, as the settings say, for an installed program only: a run from a build
  // folder or against a test server given with -server would leave an entry that starts this
  // binary with no flags at every login. Why the entry is left alone is logged once, here.
  std::string programPath = in.programPath;
  if (programPath.empty())
    if (auto p = platform::ExecutablePath()) programPath = *p;
  std::string leftAlone = platform::AutostartLeftAlone(programPath, in.serverFlag);
  if (!leftAlone.empty()) {
    log.Info("start at login left alone", {{"why", leftAlone}, {"program", programPath}});
  } else if (auto r = platform::SetStartAtLogin(in.loaded.StartWithWindows, programPath); !r) {
    log.Warn("start at login", {{"err", r.error()}});
  }

  // 4. The in-memory settings and the tray context.
  TraySettings current(in.dataDir, in.loaded, programPath, in.log, leftAlone);
  base::Context trayCtx = in.ctx.WithCancel();

  // 5, 6. The page server on the service's site.
  OSTREL_ASSIGN_OR_RETURN(std::string site, siteOrigin(in.server));
  AppBackend backend(app);
  ui::Config page;
  page.Backend = &backend;
  page.Settings = [&current] { return current.Current(); };
  page.SaveSettings = [&current](const settings::Settings& s) { return current.SaveFromPage(s); };
  page.ResolveGameDir = [](const std::string& dir) { return wowpath::Resolve(dir); };
  page.Logger = in.log;
  page.SiteOrigin = site;
  page.Background = trayCtx;
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<ui::Server> srv, ui::Server::Start(std::move(page)));
  const std::string url = srv->URL();

  // 7. Where a second instance and the user find the page.
  if (auto r = writePageAddress(in.dataDir, url); !r)
    log.Warn("saving the page address", {{"err", r.error()}});

  // 8. A first run (or a missing game folder) saves the settings (so a first run writes the
  // defaults) and opens the page. The save is one of the in-memory copy's, under its mutex.
  if (in.firstRun || app.Status().GameMissing) {
    if (auto r = current.SaveCurrent(); !r) log.Warn("saving settings", {{"err", r.error()}});
    (void)platform::OpenLocalPage(in.dataDir, url);
  }

  // 9.
  log.Info("starting",
           {{"version", kVersion}, {"install", app.InstallID()}, {"game", app.GameDir()}});

  // 10. The self-update hooks. The installer is handed over and the run ends only once it started.
  desktop::Updater up;
  up.Auto = [&current] { return current.AutoUpdate(); };
  up.GameRunning = [gameDir = app.GameDir()] { return platform::RunningFrom(gameDir); };
  up.Install = [trayCtx](const std::string& path) -> base::Result<void> {
    OSTREL_RETURN_IF_ERROR(platform::RunInstaller(path));
    trayCtx.Cancel();
    return {};
  };
  up.MoveToMSI = [programPath] { return platform::InnoInstall(programPath); };
  app.SetUpdater(std::move(up));

  // 11. The main loop on its own task.
  auto loop = std::make_unique<Task>([&app, trayCtx] { app.Run(trayCtx, 2s, 10min); });

  // 12. The tray on this (the main) thread, until Quit or the tray context ends.
  std::string server = in.server;
  if (server.ends_with('/')) server.pop_back();
  tray::Config tc;
  tc.Version = std::string(kVersion);
  tc.Logger = in.log;
  tc.Status = [&app] { return statusLine(app.Status()); };
  // The page is opened through a file in the data folder, so its token is on no command line.
  tc.OpenPage = [&log, url, dir = in.dataDir] {
    if (auto r = platform::OpenLocalPage(dir, url); !r)
      log.Warn("opening the page", {{"err", r.error()}});
  };
  tc.Update = [&app] { return app.Status().Update(); };
  tc.DownloadURL = server + "/app";
  tc.OpenDownload = [&app, &log, dl = tc.DownloadURL] {
    if (auto r = app.OpenBrowser(dl); !r)
      log.Warn("opening the download page", {{"err", r.error()}});
  };
  tc.Ready = [&app] { return app.Status().UpdateReady; };
  tc.InstallNow = [&app, &log] {
    if (auto r = app.InstallUpdateNow(); !r)
      log.Error("installing the update", {{"err", r.error()}});
  };
  tc.StartsAtLogin = [] { return platform::StartsAtLogin(); };
  tc.SetStartAtLogin = [&current](bool on) { return current.SwitchStartAtLogin(on); };
  // On a display without a tray host (stock GNOME) no icon shows, and with it goes the menu's
  // Quit: the user is told once where the page is and how to stop the program.
  base::Context hostCtx = trayCtx.WithCancel();
  std::unique_ptr<Task> hostCheck;
  if (display)
    hostCheck = std::make_unique<Task>([hostCtx, &log, url] {
      if (!tray::WaitForHost(hostCtx, kTrayHostWait) && !hostCtx.Done())
        log.Warn("no tray host on this desktop, so no tray icon shows",
                 {{"page", url},
                  {"stop", "press Ctrl+C in the terminal it runs in, or send it SIGTERM"},
                  {"pid", int64_t(::getpid())}});
    });
  tray::Run(trayCtx, tc);
  if (hostCheck) {
    hostCtx.Cancel();
    hostCheck->Join();
  }

  // 13. Shutdown: the page first (its sign-in waiters with it), then the main loop, each waited
  // for with a bound; what did not stop in time is logged and left to the end of the process.
  log.Info("quit");
  (void)::unlink(base::JoinPath(in.dataDir, kPageFile).c_str());
  (void)::unlink(base::JoinPath(in.dataDir, platform::kLocalPageFile).c_str());
  ui::Server* pageServer = srv.get();
  auto closing = std::make_unique<Task>([pageServer, &log] {
    if (auto r = pageServer->Close(); !r) log.Warn("page server", {{"err", r.error()}});
  });
  // The loop writes the link addon's stopped flag on its way out; it can't be written beside a
  // pass that is still running. A part that did not stop in time ends the process at once.
  stopInOrder(
      {{.part = "page server and sign-in waiters", .task = closing.get(), .bound = kPageStopBound},
       {.part = "main loop",
        .stop = [&trayCtx] { trayCtx.Cancel(); },
        .task = loop.get(),
        .bound = kLoopStopBound}},
      log, [&guard] { guard.Release(); });
  return {};
}

}  // namespace ostrel::cmd
