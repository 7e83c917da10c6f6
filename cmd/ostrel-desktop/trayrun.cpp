// Tray mode: one instance per user session, the local page, the tray icon and menu, the main loop
// on a task of its own and the self-update hooks, until Quit, a signal or a started installer;
// then the shutdown in order.
#include <unistd.h>

#include "cmd/ostrel-desktop/backend.h"
#include "cmd/ostrel-desktop/program.h"
#include "cmd/ostrel-desktop/texts.h"
#include "cmd/ostrel-desktop/trayshell.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/status.h"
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

}  // namespace

base::Result<void> runTray(TrayStart in) {
  desktop::App& app = *in.app;
  const base::Logger& log = *in.log;

  // 1. One instance: a second one opens the first one's page, when page.txt names it, and ends
  // with nothing else done.
  OSTREL_ASSIGN_OR_RETURN(platform::InstanceGuard guard, platform::SingleInstance(in.dataDir));
  if (!guard.Held()) {
    if (auto url = readPageAddress(in.dataDir)) (void)platform::OpenLocalPage(in.dataDir, *url);
    return {};
  }

  // 2. The older page-address file is only ever deleted.
  (void)::unlink(base::JoinPath(in.dataDir, kOldPageFile).c_str());

  // The tray's display is opened here, on the main thread, before the page server and the main
  // loop start their threads: GTK sets the process locale as it starts, which must not happen
  // while other threads may be reading it.
  (void)tray::DisplayAvailable();

  // 3. Start at login, as the settings say.
  std::string programPath;
  if (auto p = platform::ExecutablePath()) programPath = *p;
  if (auto r = platform::SetStartAtLogin(in.loaded.StartWithWindows, programPath); !r)
    log.Warn("start at login", {{"err", r.error()}});

  // 4. The in-memory settings and the tray context.
  TraySettings current(in.dataDir, in.loaded, programPath, in.log);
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
    if (auto r = current.SaveCurrent(); !r)
      log.Warn("saving settings", {{"err", r.error()}});
    (void)platform::OpenLocalPage(in.dataDir, url);
  }

  // 9.
  log.Info("starting", {{"version", kVersion}, {"install", app.InstallID()}});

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
    if (auto r = app.InstallUpdateNow(); !r) log.Error("installing the update", {{"err", r.error()}});
  };
  tc.StartsAtLogin = [] { return platform::StartsAtLogin(); };
  tc.SetStartAtLogin = [&current](bool on) { return current.SwitchStartAtLogin(on); };
  tray::Run(trayCtx, tc);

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
  stopInOrder({{.part = "page server and sign-in waiters", .task = closing.get(),
                .bound = kPageStopBound},
               {.part = "main loop",
                .stop = [&trayCtx] { trayCtx.Cancel(); },
                .task = loop.get(),
                .bound = kLoopStopBound}},
              log, [&guard] { guard.Release(); });
  return {};
}

}  // namespace ostrel::cmd
