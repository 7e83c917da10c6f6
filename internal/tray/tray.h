// The tray instance's icon and menu, its two update notifications, and desktop notifications
// (package tray). It knows nothing of the application object: everything it shows and does comes
// through the function values of Config, which the shell fills.
//
//   tray::Config cfg;
//   cfg.Version = "0.2.61";
//   cfg.Status = [&] { return statusLine(app.Status()); };
//   cfg.OpenPage = [&] { ... };                 // and the other hooks
//   tray::Run(trayCtx, cfg);                    // blocks until Quit or trayCtx ends
//
//   tray::Notify("Card received", "From Someone", "https://...");   // any thread, any time
//
// With a display (X11 or Wayland), Run shows an AppIndicator icon on GTK's main loop, which runs
// on the calling thread (call Run from the program's main thread); the menu's status line is
// refreshed at once and then every 3 seconds on a thread of its own, which also calls the hooks
// for the menu's clicks. Without a display, Run shows nothing: the same refresh runs (so the
// update notifications are still sent) and Run returns when the context ends. Cancelling the
// context from any thread (a signal handler's task, the installer hook) ends Run promptly;
// Run joins its thread before it returns.
//
// The icon needs the session bus: when the bus doesn't answer yet (as at login, when the program
// starts with the desktop), the tray shows the menu's icon as well as it can without it and
// asks again every few seconds; once the bus answers, the icon is registered with the desktop's
// tray host. An icon the tray host hasn't taken a while after it appeared is made again. Both
// are logged once.
//
// The hooks run on the menu's thread, never on GTK's, one at a time; a hook that blocks delays
// the next refresh and the end of Run by as long, so hooks must not wait on the tray itself.
// Notifications go through libnotify on a thread of their own that lives for the rest of the
// process, so a click on a notification opens its address whether or not the tray runs.
//
// Under LeakSanitizer, GTK, GLib and the libraries below them keep caches for the whole process;
// this library names those libraries (and only those) as leak suppressions, through
// __lsan_default_suppressions, for any program that links Run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace ostrel::tray {

// What the tray shows and does; every function may be empty (it then counts as giving an empty
// text, false, or doing nothing; an empty SetStartAtLogin leaves the check mark as it is).
struct Config {
  std::string Version;                  // the running version (tooltip, menu)
  std::function<std::string()> Status;  // the status line
  std::function<void()> OpenPage;       // opens the local status page
  std::function<std::string()> Update;  // the newer version on offer, or empty
  std::function<void()> OpenDownload;   // opens the service's download page
  std::function<std::string()> Ready;   // a downloaded update's version, or empty
  std::function<void()> InstallNow;     // starts that installer
  std::string DownloadURL;              // opened by a click on the "is out" notification
  std::function<bool()> StartsAtLogin;  // whether start at login is on (read once, at start)
  // Switches start at login on or off and gives whether it is on afterwards (the state it is
  // really in, so a switch that failed leaves the check mark as it was).
  std::function<bool(bool)> SetStartAtLogin;
  // Where the tray writes what it can't show: a session bus that doesn't answer yet (the icon
  // waits for it), an icon the tray host didn't take (made again). Null: standard error.
  std::shared_ptr<base::Logger> Logger;
};

// Runs the tray until the user chooses Quit or ctx ends. See the top of this file for threads.
void Run(const base::Context& ctx, const Config& cfg);

// Whether Run would show an icon: a display can be opened. Decided once per process, at the
// first call of this or of Run, which sets GTK up: call it from the thread that calls Run.
// GTK, AppIndicator and libnotify are in a module of their own beside the program, loaded by the
// first call that needs them (this one with a display in the environment, Run on a display,
// WaitForHost, Notify); when it can't be loaded, that is logged once to `log` (standard error
// when null) and the tray runs as without a display, and Notify fails.
bool DisplayAvailable(const base::Logger* log = nullptr);

// Whether the desktop has a tray host to show the icon: a StatusNotifierWatcher owns its name on
// the session bus (stock GNOME has none: no icon shows, so the menu's Quit is out of reach).
// Asks at once and then every quarter second until one is there or `within` passed (a desktop's
// panel may come up after the programs it starts); false when none came, when the session bus
// can't be reached, or when ctx ended first. Safe from any thread; blocks for up to `within`.
bool WaitForHost(const base::Context& ctx, std::chrono::nanoseconds within);

// Shows a desktop notification with a title and a body (both cleaned: markup characters,
// control characters and other blanks dropped, at most 200 characters, trimmed). A non-empty
// address is opened in the browser when the notification is clicked. Safe from any thread.
// Fails when no notification service answers on the session bus, or it refuses the
// notification; the caller logs that.
base::Result<void> Notify(std::string_view title, std::string_view body, std::string_view url);

}  // namespace ostrel::tray
