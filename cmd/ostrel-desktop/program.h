// The program's entry (command ostrel-desktop): the flags, the log, the settings, the choice of
// server and game folder, the public-log wiring, the application object, then the console
// commands or, without a command, tray mode (runTray).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/ostrel-desktop/flags.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/settings/settings.h"

namespace ostrel::base {
class LogSink;
class Logger;
}  // namespace ostrel::base
namespace ostrel::desktop {
class App;
}

namespace ostrel::cmd {

// The public log's built-in origin name and verifier key (the service's host name and "/log").
inline constexpr std::string_view kLogOrigin = "ostrel.gg/log";
inline constexpr std::string_view kLogKey =
    "ostrel.gg/log+2963e6ce+AXpflPcP/PEhtNi3kIsHwjbmOtPI0l/3dq92zJyIElc0";

// The command line after its flags.
struct Options {
  std::string server, game, data, logOrigin, logKey;
  bool once = false;
  std::vector<std::string> args;  // the command and what follows it

  // The command word (the first argument; empty when none or empty).
  std::string Command() const { return args.empty() ? std::string() : args[0]; }
  // The command's account argument (the second argument).
  std::string Argument() const { return args.size() > 1 ? args[1] : std::string(); }
  // Console mode: a command (any argument) or -once.
  bool Console() const { return !args.empty() || once; }
};

// Defines the flags of the program on fs, with their defaults (-data: the platform's data folder,
// evaluated now).
void DefineFlags(FlagSet& fs, Options& opt);

// The log destination of tray mode: app.log in the data folder (made 0700), opened for
// appending (0600) and moved aside to app.log.1 whenever it is larger than 5,242,880 bytes: at
// the opening, and while the program runs, before the next line (base::RollingFileSink). The
// standard error when the folder or the file can't be made.
std::shared_ptr<base::LogSink> OpenLog(const std::string& dataDir);

// What tray mode starts from.
struct TrayStart {
  base::Context ctx;            // the run context (the interrupt signals cancel it)
  desktop::App* app = nullptr;  // the application object, kept by the caller for the whole run
  std::string dataDir, server;  // the data folder and the server address in use
  bool firstRun = false;        // settings.json did not exist at start
  std::shared_ptr<base::Logger> log;
  settings::Settings loaded;  // the settings as loaded at start
  std::string serverFlag{};   // the -server flag as given (empty: not given)
  std::string programPath{};  // the program's own path; empty: the running executable's
};

// Tray mode: one instance (a second one opens the first one's page from page.txt, when that is
// the player's own file naming our loopback page, says on the standard output that the program
// runs and where its page is, and ends), the page server with its address in page.txt, the page
// opened on a first run or when the game folder is missing (always through page.html, so the token
// is on no command line), the self-update hooks, App::Run on its own task and the tray on this
// thread until Quit, the run context's end or a started installer; then the shutdown: page.txt and
// page.html removed, the page server and its sign-in waiters stopped, the main loop stopped (it
// marks the link addon stopped), each waited for with a bound. When a part does not stop within its
// bound it is logged and the process ends at once with status 0 (nothing it uses may be destroyed).
base::Result<void> runTray(TrayStart in);

// Builds and checks the built-in data, in the order they build on each other: the talent trees,
// the zone tables, the combat-log tables derived from the trees, the coach's tables, and the page
// templates. The program calls it once at start, before anything else.
base::Result<void> BuiltIns(const base::Logger& log);

// The whole program: parses argv, runs the chosen mode, and gives the process's exit status
// (2 for a flag error, 0 for a help request or success, 1 after an error).
int Main(int argc, char** argv);

}  // namespace ostrel::cmd
