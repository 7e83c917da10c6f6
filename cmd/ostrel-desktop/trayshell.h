// The pieces of a tray run that stand apart from the tray and the engine, so tests reach them
// directly: the tray's status line, the page's address file, the service's site origin, the
// in-memory settings with their settings mutex, a task that can be waited for with a bound, and
// the shutdown's waits for the run's parts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/settings/settings.h"

namespace ostrel::base {
class Logger;
}
namespace ostrel::desktop {
struct Status;
}

namespace ostrel::cmd {

// The tray menu's status line for a snapshot: the first of these that holds gives the text: the
// game folder missing, a public-log problem, no account yet, an account waiting for sign-in, the
// last pass's error, a newer version on offer, the time of the last upload (local hours and
// minutes), else "up to date".
std::string statusLine(const desktop::Status& s);

// The running tray instance's page address, in the data folder (mode 0600, written in place),
// and the older file name that is only ever deleted.
inline constexpr const char* kPageFile = "page.txt";
inline constexpr const char* kOldPageFile = "page.url";

// Writes the address to page.txt in place: created 0600, or an existing file truncated and set
// to 0600, so the token is never readable by others, not even for a moment.
base::Result<void> writePageAddress(const std::string& dataDir, std::string_view url);

// The address page.txt holds, blanks and line ends trimmed. Only a file of this user's own is
// read: a regular file (a symbolic link is never followed) owned by the effective user that
// neither the group nor others may write; anything else is an error saying why. A missing file
// is an error matching base::ErrNotExist.
base::Result<std::string> readPageAddress(const std::string& dataDir);

// Whether a text is an address of the kind the page server gives (ui::Server::URL) and
// writePageAddress stores: "http://127.0.0.1:", a port (1 to 65535, no leading zero), "/?t=" and
// a 32-character page token of the URL-safe base64 alphabet, and nothing else. A second start
// opens only such an address: it points at a loopback page, never at another host.
bool isPageAddress(std::string_view url);

// The service's site: the server address's scheme (in lower case), "://" and host (with its
// port); path, query, fragment and any user part dropped. An address without a scheme or host
// gives those parts empty (the page server then refuses it with "SiteOrigin must be
// scheme://host"). An address holding a blank or a control character is an error.
base::Result<std::string> siteOrigin(std::string_view server);

// Whether saving `next` needs a restart to take effect: keepAddonData or the game folder (after
// path cleaning, so a trailing separator or a "." part is no change) differs from the settings
// the running parts were started with.
bool restartNeeded(const settings::Settings& started, const settings::Settings& next);

// The tray instance's in-memory settings under the settings mutex, shared by the page, the tray
// and the updater. Every save of settings.json in the tray instance runs under the mutex, so two
// saves never interleave; under it only the logger's lock is taken, and it is never held across a
// server call.
class TraySettings {
 public:
  // `loaded`: the settings as loaded at start (what the running parts were started with).
  // `programPath`: the program's own path for the autostart entry (empty when unknown: turning
  // start at login on then fails and is logged, it never writes an empty path).
  // `autostartLeftAlone`: why this run leaves the autostart entry alone (platform's
  // AutostartLeftAlone), or empty. When set, the saves keep startWithWindows as asked but never
  // touch the entry, and the tray's switch changes nothing.
  TraySettings(std::string dataDir, settings::Settings loaded, std::string programPath,
               std::shared_ptr<const base::Logger> log, std::string autostartLeftAlone = {});

  // A copy of the in-memory settings (the page's Settings hook).
  settings::Settings Current() const;
  // The in-memory autoUpdate (the updater's Auto hook).
  bool AutoUpdate() const;

  // The page's settings save: settings.json first (an error is returned and nothing changes),
  // then the start-at-login entry (unless this run leaves it alone). When the entry can't be
  // changed, the in-memory copy takes the new settings with startWithWindows as the entry
  // actually is, the file is written again to match, and the error is returned. Gives whether a
  // restart is needed.
  base::Result<bool> SaveFromPage(const settings::Settings& next);

  // The tray's start-at-login switch: changes the entry, then keeps and saves startWithWindows as
  // the entry actually is afterwards (failures are logged). Gives that state. A run that leaves
  // the entry alone changes neither and gives the entry's state.
  bool SwitchStartAtLogin(bool on);

  // Writes the in-memory settings to settings.json (a first run's save of the defaults). The
  // page server runs by then, so this takes the mutex too and writes what is in effect: a form
  // saved just before is never overwritten by the settings as loaded.
  base::Result<void> SaveCurrent();

 private:
  const std::string dataDir_;
  const settings::Settings started_;
  const std::string programPath_;
  std::shared_ptr<const base::Logger> log_;
  const std::string leftAlone_;
  // The settings mutex: guards current_ and every save. Held across file writes and the
  // autostart entry only; the logger's lock is the one lock taken under it.
  mutable base::Mutex mu_;
  settings::Settings current_ GUARDED_BY(mu_);
};

// A function run on a thread of its own whose end can be awaited with a bound. Join or Detach
// before destruction (the destructor joins).
class Task {
 public:
  explicit Task(std::function<void()> fn);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Waits at most d for the function to return; true when it has.
  bool WaitFor(std::chrono::nanoseconds d);
  // Joins the thread (after a successful WaitFor this returns at once).
  void Join();
  // Leaves the thread running on its own (the process is about to end).
  void Detach();

 private:
  struct Done {
    base::Mutex mu;  // a leaf lock
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  std::shared_ptr<Done> done_ = std::make_shared<Done>();
  std::thread thread_;
};

// One part of a tray run that the shutdown stops and waits for.
struct StopStep {
  std::string part{};                // named in the log when it does not stop in time
  std::function<void()> stop{};      // asks the part to stop; may be empty (it is stopping)
  Task* task = nullptr;              // ends once the part has stopped
  std::chrono::nanoseconds bound{};  // how long the shutdown waits for it
};

// The end of a tray run's shutdown. Each step in order: its part asked to stop, then waited for
// at most its bound; a part still running then is logged (Warn "did not stop in time" with part
// and waited) and the next step follows all the same. Then `release` runs (the instance lock goes,
// so a new instance can start). When every part stopped, their tasks are joined and this returns.
// Otherwise the parts still running may use anything the run made, so nothing may be destroyed:
// Warn "stopped with parts still running" is logged and the process ends at once with status 0,
// running no destructor and no exit handler.
void stopInOrder(const std::vector<StopStep>& steps, const base::Logger& log,
                 const std::function<void()>& release);

}  // namespace ostrel::cmd
