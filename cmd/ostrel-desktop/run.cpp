// Start-up and dispatch: everything from the flags to the end of the chosen mode.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "cmd/ostrel-desktop/console.h"
#include "cmd/ostrel-desktop/program.h"
#include "cmd/ostrel-desktop/texts.h"
#include "internal/apiclient/apiclient.h"
#include "internal/base/ascii.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/folder.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/coach/coach.h"
#include "internal/combatlog/tables.h"
#include "internal/desktop/desktop.h"
#include "internal/linkaddon/linkaddon.h"
#include "internal/platform/services.h"
#include "internal/restore/restore.h"
#include "internal/settings/settings.h"
#include "internal/stats/stats.h"
#include "internal/talents/talents.h"
#include "internal/tray/tray.h"
#include "internal/ui/ui.h"
#include "internal/verify/note.h"
#include "internal/verify/verify.h"
#include "internal/wowpath/wowpath.h"

namespace ostrel::cmd {

namespace {

// The interrupt signals (SIGINT, SIGTERM, SIGHUP) cancel the run context. They are blocked in
// every thread from the start of Main, and one thread takes them with sigwait; SIGUSR2 sent to
// that thread stops the watch.
class SignalWatch {
 public:
  explicit SignalWatch(base::Context ctx) : ctx_(std::move(ctx)) {
    thread_ = std::thread([this] {
      sigset_t set = watched();
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR2) return;
        ctx_.Cancel();
      }
    });
  }
  ~SignalWatch() {
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }
  static sigset_t watched() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&set, s);
    return set;
  }

 private:
  base::Context ctx_;
  std::thread thread_;
};

// The server-answer verifier made from the -log-key text.
class NoteKey : public apiclient::ServerVerifier {
 public:
  explicit NoteKey(verify::NoteVerifier v) : v_(std::move(v)) {}
  bool Verify(std::string_view message, std::string_view signature) const override {
    return v_.Verify(message, signature);
  }

 private:
  verify::NoteVerifier v_;
};

// The public log's address must be a web address with a scheme and a host.
base::Result<void> checkWebAddress(const std::string& url) {
  size_t sep = url.find("://");
  bool scheme = sep != std::string::npos && sep > 0;
  for (size_t i = 0; scheme && i < sep; i++) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    scheme = ok;
  }
  if (!scheme || sep + 3 >= url.size() || url[sep + 3] == '/')
    return base::Failf("public log address {}: not scheme://host", base::Quote(url));
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f)
      return base::Failf("public log address {}: holds a control character", base::Quote(url));
  return {};
}

// Removes the temporaries that killed writes left in the folders the program writes (the data
// folder and its account folders, the two addons' folders, the game's Logs); one younger than ten
// minutes may be another process's write in progress and stays. An addon folder is found as its
// writer finds it (each name as Wine matches it, opened relative to the one above) and held while
// it is cleaned, so a folder swapped for a link meanwhile loses nothing; one reached through a
// link the rule refuses is left alone, as its writer leaves it. game: the game folder held, or
// null.
void removeStaleTemps(const std::string& data, const base::Folder* game, const base::Logger& log) {
  const base::WallTime now = base::SystemClock().Now();
  constexpr auto kMaxAge = std::chrono::minutes(10);
  std::vector<std::string> removed = base::RemoveStaleTemps(data, 2, kMaxAge, now);
  if (game) {
    // The addons' folders, and Logs, where the tidying zips.
    for (std::string_view folder : {linkaddon::kFolder, restore::kFolder, std::string_view("Logs")})
      if (auto dir = game->Sub(folder))
        for (std::string& path : base::RemoveStaleTemps(*dir, 0, kMaxAge, now))
          removed.push_back(std::move(path));
  }
  for (const std::string& path : removed)
    log.Info("removed a leftover temporary file", {{"file", path}});
}

}  // namespace

base::Result<void> BuiltIns(const base::Logger& log) {
  OSTREL_RETURN_IF_ERROR(talents::Init());
  OSTREL_RETURN_IF_ERROR(stats::Init(log));
  OSTREL_RETURN_IF_ERROR(combatlog::Init());
  OSTREL_RETURN_IF_ERROR(coach::Init());
  OSTREL_RETURN_IF_ERROR(ui::ParseTemplates());
  return {};
}

namespace {

struct Shell {
  Options opt;
  std::shared_ptr<base::Logger> log;
};

// Steps 4 to 12 of the start, then the chosen mode.
base::Result<void> run(Shell& sh) {
  const Options& opt = sh.opt;
  base::Logger& log = *sh.log;
  if (opt.data.empty())
    return base::Failf(
        "no data folder: neither XDG_DATA_HOME nor a home folder names one; "
        "pass -data");

  // Tested before loading; tray mode saves the settings on a first run.
  const bool firstRun = !base::Exists(settings::FilePath(opt.data));
  OSTREL_ASSIGN_OR_RETURN(settings::Settings saved, settings::Load(opt.data));

  std::string server = opt.server;
  if (server.empty()) server = saved.Server;
  if (server.empty()) server = std::string(apiclient::kDefaultServer);
  if (!server.starts_with("https://"))
    log.Warn("server address is not https; use only for testing", {{"server", server}});

  std::string tried = !opt.game.empty() ? opt.game : saved.GameDir;
  std::string gameDir;
  if (!tried.empty()) {
    gameDir = wowpath::Resolve(tried);
  } else {
    // The usual places: the first one that holds the game is used; the others are named once,
    // so an old prefix taken over a newer one is seen.
    std::vector<std::string> found = wowpath::FindGameDirs(wowpath::DefaultGameDirs());
    if (!found.empty()) gameDir = found.front();
    for (size_t i = 1; i < found.size(); ++i)
      log.Warn(
          "WoW Razariz found in another place too; set the folder to use on the page or "
          "with -game",
          {{"using", gameDir}, {"other", found[i]}});
  }
  if (gameDir.empty()) {
    if (!opt.Command().empty() || opt.once)
      return base::Fail(base::Error(std::string(kGameNotFound)));
    log.Warn("WoW Razariz folder not found; waiting for it to be set", {{"tried", tried}});
  }

  // The game folder is opened once, here, and held for the run: every read and write below it
  // goes relative to it, whatever its path comes to lead to meanwhile. On its way the link rule
  // holds from the first folder that other users may write; when it refuses, nothing below is
  // touched (said here once, and by each writer once).
  std::shared_ptr<const base::Folder> game;
  if (!gameDir.empty()) {
    if (auto g = base::Folder::OpenShared(gameDir))
      game = std::make_shared<const base::Folder>(std::move(*g));
    else
      log.Warn("WoW Razariz folder can't be opened; nothing in it is read or written",
               {{"folder", gameDir}, {"err", g.error()}});
  }
  removeStaleTemps(opt.data, game.get(), log);

  desktop::Config cfg;
  cfg.GameDir = gameDir;
  cfg.Game = game;
  cfg.GameTried = tried;
  cfg.DataDir = opt.data;
  cfg.Server = server;
  cfg.Version = std::string(kVersion);
  cfg.Logger = sh.log;
  cfg.Restore = saved.KeepAddonData;
  cfg.OnePass = opt.once;  // a -once pass coaches the waiting duels itself
  if (!opt.logOrigin.empty() && !opt.logKey.empty()) {
    OSTREL_ASSIGN_OR_RETURN(verify::Checker checker, verify::NewChecker(opt.logOrigin, opt.logKey));
    std::string root = server;
    if (root.ends_with('/')) root.pop_back();
    root += "/log/";
    OSTREL_RETURN_IF_ERROR(checkWebAddress(root));
    OSTREL_ASSIGN_OR_RETURN(verify::NoteVerifier key, verify::ParseVerifierKey(opt.logKey));
    cfg.Log = verify::HTTPSource(root);
    cfg.ServerKey = std::make_shared<NoteKey>(std::move(key));
    cfg.Checker = std::make_shared<verify::Checker>(std::move(checker));
  } else {
    log.Warn("no -log-origin/-log-key: the public log won't be checked");
  }
  auto live = std::make_shared<settings::LiveSwitches>(opt.data, sh.log);
  cfg.CombatLogTidy = [live]() -> std::pair<bool, int> {
    auto [on, days] = live->CombatLogTidy();
    if (days > std::numeric_limits<int>::max()) days = std::numeric_limits<int>::max();
    return {on, static_cast<int>(days)};
  };
  cfg.ShareCombatStats = [live] { return live->ShareCombatStats(); };
  cfg.TournamentRules = [live] { return live->TournamentRules(); };
  cfg.Notify = [log = sh.log](std::string_view title, std::string_view body, std::string_view url) {
    if (auto r = tray::Notify(title, body, url); !r)
      log->Warn("notification", {{"err", r.error()}});
  };

  const bool hasChecker = cfg.Checker != nullptr;
  OSTREL_ASSIGN_OR_RETURN(std::unique_ptr<desktop::App> app, desktop::Open(std::move(cfg)));

  base::Context ctx = base::Context::Background().WithCancel();
  SignalWatch watch(ctx);

  Console console{*app, gameDir, saved, log, StdoutPrinter(), server, hasChecker, game};
  const std::string word = opt.Command();
  if (word == "login") return console.Login(ctx, opt.Argument());
  if (word == "link") return console.Link(ctx, opt.Argument());
  if (word == "status") return console.Status(ctx);
  if (word == "restore") return console.Restore();
  if (word.empty()) {
    if (opt.once) return console.Once(ctx);
    return runTray(TrayStart{.ctx = ctx,
                             .app = app.get(),
                             .dataDir = opt.data,
                             .server = server,
                             .firstRun = firstRun,
                             .log = sh.log,
                             .loaded = saved,
                             .serverFlag = opt.server});
  }
  return base::Fail(base::Error(UnknownCommand(word)));
}

}  // namespace

void DefineFlags(FlagSet& fs, Options& opt) {
  fs.String("server", &opt.server, "",
            "server address (default: the saved setting, else " +
                std::string(apiclient::kDefaultServer) + ")");
  fs.String("game", &opt.game, "",
            "WoW Razariz folder (default: the saved setting, else look in the usual places)");
  fs.String("data", &opt.data, platform::DataDir(), "where the app keeps its keys and state");
  fs.String("log-origin", &opt.logOrigin, std::string(kLogOrigin),
            "public log name (checkpoint origin)");
  fs.String("log-key", &opt.logKey, std::string(kLogKey), "public log verifier key");
  fs.Bool("once", &opt.once, false, "one upload pass and one log check, then exit");
}

int Main(int argc, char** argv) {
  // Under a file-size limit (ulimit -f) a write then fails with EFBIG, reported as any write
  // error, instead of the signal ending the program.
  ::signal(SIGXFSZ, SIG_IGN);
  // Before any thread starts, so that only the watch takes the interrupt signals.
  sigset_t set = SignalWatch::watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Shell sh;
  FlagSet fs("ostrel-desktop");
  DefineFlags(fs, sh.opt);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagSet::Parsed parsed = fs.Parse(args);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), fs.Usage().c_str());
    return 2;
  }
  sh.opt.args = std::move(parsed.rest);
  // Tray mode runs for days with a dozen threads, each of which would get an allocator arena of
  // its own that keeps its high-water mark (the top of a thread's arena is never given back, and
  // glibc raises the point at which it would be as large blocks are freed). One arena for all of
  // them lets the main loop's trim after each pass give back what the pass and the restore
  // build freed; the threads seldom allocate at the same time. Before any thread allocates: the
  // limit is read once, when the second arena is made.
#if defined(__GLIBC__)
  if (!sh.opt.Console()) mallopt(M_ARENA_MAX, 1);
#endif

  std::shared_ptr<base::LogSink> sink;
  if (sh.opt.Console()) {
    (void)platform::AttachTerminal();
    sink = std::make_shared<base::FdSink>(STDERR_FILENO);
  } else {
    sink = OpenLog(sh.opt.data);
  }
  sh.log = std::make_shared<base::Logger>(sink, base::Level::Info);

  // The built-in tables, in the order they build on each other, and the page templates: broken
  // built-in data stops the program before anything else happens.
  auto r = BuiltIns(*sh.log);
  if (r) r = run(sh);
  std::fflush(stdout);
  if (!r) {
    sh.log->Error("stopped", {{"err", r.error()}});
    return 1;
  }
  return 0;
}

}  // namespace ostrel::cmd
