// The console mode's jobs on the application object: the -once pass and the commands status and
// restore. Everything printed goes through the printer (the standard output in the program).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/folder.h"
#include "internal/settings/settings.h"

namespace ostrel::base {
class Logger;
}
namespace ostrel::desktop {
class App;
}

namespace ostrel::cmd {

using Printer = std::function<void(std::string_view)>;

// Writes to the standard output and flushes, so each line is out before the next step starts.
Printer StdoutPrinter();

struct Console {
  desktop::App& app;
  std::string gameDir;
  settings::Settings saved;
  const base::Logger& log;
  Printer print;
  // The server address in use, and whether the public log is checked.
  std::string server;
  bool hasChecker = false;
  // The game folder the start holds (null when it couldn't): the character lists are read below
  // it.
  std::shared_ptr<const base::Folder> held;

  base::FolderArg game() const { return base::FolderArg(held, gameDir); }

  const std::string& serverOf() const { return server; }

  // One restore pass when keepAddonData is on, one sync pass, one log check when configured.
  base::Result<void> Once(const base::Context& ctx);
  // Each account's key and what the server says of it; a failed question never fails it.
  base::Result<void> Status(const base::Context& ctx);
  // One restore pass whatever keepAddonData says.
  base::Result<void> Restore();
  // Signs an account in through the browser and waits for the approval (until interrupted).
  base::Result<void> Login(const base::Context& ctx, std::string_view name);
  // Prints a link code for an account and the chat command to type.
  base::Result<void> Link(const base::Context& ctx, std::string_view name);
  // The account a command acts on (empty: the list of several was printed; end with success).
  base::Result<std::string> pick(std::string_view name, std::string_view word);
};

}  // namespace ostrel::cmd
