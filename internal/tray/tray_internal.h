// What the tray package's files and tests share: the menu model that the GTK layer only mirrors,
// the menu loop that keeps it up to date, the notification texts and the text cleaning.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/tray/tray.h"

namespace ostrel::tray::detail {

// ---- texts ----

inline constexpr std::string_view kAppName = "Ostrel: Hollowmere";
inline constexpr std::string_view kStarting = "Ostrel: starting";
inline constexpr std::string_view kOpenTitle = "Open Ostrel";
inline constexpr std::string_view kOpenTip = "Status, sign in, link characters, settings";
inline constexpr std::string_view kDownloadTitle = "Download the new version";
inline constexpr std::string_view kQuitTitle = "Quit";
inline constexpr std::string_view kQuitTip =
    "Stop uploading and keeping addon data until the app starts again";
inline constexpr std::chrono::seconds kRefreshEvery{3};
// Characters clean drops besides control and non-printable ones.
inline constexpr std::string_view kDropped = "<>&$\"[\\]`";
inline constexpr size_t kCleanMax = 200;

// The cleaned text: the characters of kDropped, control characters and every character that
// doesn't print (tabs, line ends and blanks other than the ASCII one) dropped; at most 200
// characters kept; white space trimmed at both ends. Invalid UTF-8 counts as U+FFFD and is kept.
std::string clean(std::string_view text);

// The site name shown in the "is out" notification and the update item's tooltip: the host (with
// its port) of the download page's address, or the whole address when it has none.
std::string siteName(std::string_view downloadURL);

// The two update notifications' texts.
struct Message {
  std::string title, body, url;
  bool operator==(const Message&) const = default;
};
Message readyMessage(std::string_view version);
Message updateMessage(std::string_view version, std::string_view downloadURL);

// Shows a notification: Notify, or what a test puts in its place.
using Notifier =
    std::function<base::Result<void>(std::string_view, std::string_view, std::string_view)>;
// The "is ready" and "is out" notifications through a notifier; its error is given back.
base::Result<void> notifyReady(const Notifier& notify, std::string_view version);
base::Result<void> notifyUpdate(const Notifier& notify, std::string_view version,
                                std::string_view downloadURL);

// ---- the menu model ----

enum class ItemId { Status, Version, Open, Update, Separator, StartAtLogin, Quit };

struct Item {
  ItemId id = ItemId::Status;
  std::string title{};
  std::string tooltip{};
  bool enabled = true;
  bool visible = true;
  bool checkable = false;
  bool checked = false;
  bool separator = false;
  bool operator==(const Item&) const = default;
};

struct Menu {
  std::string tooltip;      // the icon's tooltip (the indicator's title)
  std::vector<Item> items;  // top to bottom
  const Item& Get(ItemId id) const;
  Item& Get(ItemId id);
  bool operator==(const Menu&) const = default;
};

// The menu as it stands at start: the status line "Ostrel: starting", version and status
// disabled, the update item hidden, the start-at-login item ticked as cfg.StartsAtLogin says (its
// title in this platform's wording).
Menu initialMenu(const Config& cfg);

// ---- the menu loop ----

enum class Event { Tick, Quit, StartAtLogin, Update, Open };

class Loop {
 public:
  struct Hooks {
    // Shows a notification; Notify unless a test replaces it. Its errors are not reported.
    Notifier notify;
    // Called with the whole menu after every refresh (on the loop's thread): the GTK mirror
    // copies it to the widgets; tests read it.
    std::function<void(const Menu&)> show;
    // Tells the tray platform to quit; called at most once, when the loop ends.
    std::function<void()> quit;
    std::chrono::nanoseconds tick = kRefreshEvery;
  };

  Loop(const Config& cfg, Hooks hooks);

  // Hands the loop a click (from the GTK thread, or a test). Safe from any thread.
  void Post(Event e);

  // Refreshes at once, then waits for ticks, clicks and the context's end, acting on each and
  // refreshing after it. Returns after Quit or the context's end, having called hooks.quit.
  void Run(const base::Context& ctx);

  // The menu as the last refresh left it.
  Menu Snapshot() const;

 private:
  void refresh();
  void act(Event e);

  // The clicks waiting for the loop, and its wake-up. Shared with the context's end callback,
  // which may still run while the loop returns.
  struct Queue {
    base::Mutex mu;  // a leaf lock
    base::CondVar cv;
    std::deque<Event> events GUARDED_BY(mu);
    bool ended GUARDED_BY(mu) = false;
  };

  const Config& cfg_;
  Hooks hooks_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  mutable base::Mutex mu_;  // a leaf lock, never held across a hook
  Menu menu_ GUARDED_BY(mu_);
  std::string announced_;  // the last version a notification announced; loop thread only
};

// ---- running ----

struct Options {
  std::chrono::nanoseconds tick = kRefreshEvery;
  bool headless = false;                     // show nothing even with a display
  std::function<void(const Menu&)> observe;  // sees every refresh (tests)
  std::function<void(Loop&)> started;        // the loop, once it runs (tests)
  Notifier notify;                           // replaces Notify (tests)
  // How long an icon may take to register with a tray host on the bus before it is made again
  // (doubled at each new try): long enough for a slow or loaded desktop.
  std::chrono::seconds registerWait{30};
};
void runTray(const base::Context& ctx, const Config& cfg, const Options& opt);

// The GTK side: whether GTK could open a display (decided once), and the tray shown on it. The
// loop is created by runDisplay, which mirrors it until it ends.
bool gtkReady();
void runDisplay(const base::Context& ctx, const Config& cfg, Loop::Hooks hooks, const Options& opt);
// WaitForHost and Notify (see tray.h), on the desktop libraries.
bool waitForHost(const base::Context& ctx, std::chrono::nanoseconds within);
base::Result<void> notifyDesktop(std::string_view title, std::string_view body,
                                 std::string_view url);

// ---- the desktop module ----

// What needs GTK, AppIndicator and libnotify (the functions above) is built as a module of its
// own, loaded only when the tray shows on a display or a notification is sent. It hands the
// program these entry points through its one C function, kDesktopEntry; module and program are
// built together, so the table has no version.
struct Desktop {
  bool (*gtkReady)();
  void (*runDisplay)(const base::Context&, const Config&, Loop::Hooks, const Options&);
  bool (*waitForHost)(const base::Context&, std::chrono::nanoseconds);
  base::Result<void> (*notify)(std::string_view, std::string_view, std::string_view);
};
inline constexpr const char* kDesktopModule = "libostrel-tray-gtk.so";
inline constexpr const char* kDesktopEntry = "ostrel_tray_desktop";

// The module, loaded at the first call (once per process; a program whose tests link its code
// in uses that instead): null when it can't be loaded, which is logged once to `log` (standard
// error when null), naming the file and the loader's reason.
const Desktop* desktop(const base::Logger* log);

// Whether GTK may find a display: a display named in the environment (X11, Wayland, or a GDK
// back end chosen), or Wayland's default socket. Without one, gtk_init_check fails anyway, so
// the module isn't loaded for it.
bool displayNamed();

// An X server that goes away (the user logs out, the server is stopped) would make Xlib, and
// GDK before it, end the process at once with status 1, skipping the shell's orderly stop. With
// this, `lost` is called instead (on GTK's thread, inside the failing X call) and Xlib, told not
// to exit, fails every later call on that display. Nothing on other GDK back ends.
void onDisplayLost(void (*lost)());

// The icon as PNG files in a private folder for the indicator's icon theme path: the folder and
// the icon's name. Written once per process; empty folder when it couldn't be written.
struct IconFiles {
  std::string folder, name;
};
IconFiles iconFiles();

}  // namespace ostrel::tray::detail
