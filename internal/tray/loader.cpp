// The tray's public calls, and the loading of the desktop module they need: it is loaded at the
// first call that needs GTK, AppIndicator or libnotify (the tray on a display, a notification),
// so console commands and the headless tray never load those libraries.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "internal/base/file.h"
#include "internal/platform/services.h"
#include "internal/tray/tray_internal.h"

// GTK, GLib and the libraries below them keep per-process caches (types, fonts, themes, the
// D-Bus connection) that they never free; under LeakSanitizer those show as leaks. Only frames
// inside these libraries are suppressed, so a leak of our own still shows. (Here, in the program
// itself, rather than in the module: the sanitizer reads this before any module is loaded.)
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libfontconfig.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libatk-1.0.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\n"
         "leak:libdbusmenu-glib.so\n"
         "leak:libdbusmenu-gtk3.so\n"
         "leak:libayatana-appindicator3.so\n"
         "leak:libayatana-indicator3.so\n"
         "leak:libnotify.so\n"
         "leak:libX11.so\n";
}

// Defined when the module's code is linked into this program (the tests); null otherwise.
extern "C" const ostrel::tray::detail::Desktop* ostrel_tray_desktop() __attribute__((weak));

namespace ostrel::tray {
namespace detail {
namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The module's file: beside the program, at the path from the program's folder that the build
// and the install use alike (never a search of the library path or the working folder).
base::Result<std::string> modulePath() {
  OSTREL_ASSIGN_OR_RETURN(std::string exe, platform::ExecutablePath());
  size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  return base::JoinPath(base::JoinPath(dir, OSTREL_TRAY_MODULE_DIR), kDesktopModule);
}

const Desktop* load(const base::Logger& log) {
  if (ostrel_tray_desktop) return ostrel_tray_desktop();
  auto path = modulePath();
  if (!path) {
    log.Warn("desktop libraries not loaded: no tray icon or notifications",
             {{"module", kDesktopModule}, {"err", path.error()}});
    return nullptr;
  }
  void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  void* entry = handle ? ::dlsym(handle, kDesktopEntry) : nullptr;
  if (!entry) {
    const char* why = ::dlerror();
    log.Warn("desktop libraries not loaded: no tray icon or notifications",
             {{"module", *path}, {"err", why ? why : "no entry point"}});
    if (handle) ::dlclose(handle);
    return nullptr;
  }
  // Never unloaded: GTK and GLib can't be unloaded, and the notifications' thread lives on.
  return reinterpret_cast<const Desktop* (*)()>(entry)();
}

}  // namespace

const Desktop* desktop(const base::Logger* log) {
  static std::once_flag once;
  static const Desktop* loaded = nullptr;
  std::call_once(once, [log] {
    if (log) {
      loaded = load(*log);
    } else {
      base::Logger err(std::make_shared<base::FdSink>(STDERR_FILENO));
      loaded = load(err);
    }
  });
  return loaded;
}

bool displayNamed() {
  if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("WAYLAND_SOCKET") || set("GDK_BACKEND"))
    return true;
  // Wayland's client library connects to "wayland-0" in the runtime folder when none is named.
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  return run && *run == '/' && ::stat(base::JoinPath(run, "wayland-0").c_str(), &st) == 0;
}

void runTray(const base::Context& ctx, const Config& cfg, const Options& opt) {
  Loop::Hooks hooks;
  hooks.notify = opt.notify ? opt.notify : Notify;
  hooks.tick = opt.tick;
  if (!opt.headless && displayNamed()) {
    const Desktop* d = desktop(cfg.Logger.get());
    if (d && d->gtkReady()) {
      d->runDisplay(ctx, cfg, std::move(hooks), opt);
      return;
    }
  }
  // Nothing to show: the loop still refreshes, so the update notifications are still sent.
  hooks.show = opt.observe;
  Loop loop(cfg, std::move(hooks));
  if (opt.started) opt.started(loop);
  loop.Run(ctx);
}

}  // namespace detail

void Run(const base::Context& ctx, const Config& cfg) { detail::runTray(ctx, cfg, {}); }

bool DisplayAvailable(const base::Logger* log) {
  if (!detail::displayNamed()) return false;
  const detail::Desktop* d = detail::desktop(log);
  return d && d->gtkReady();
}

bool WaitForHost(const base::Context& ctx, std::chrono::nanoseconds within) {
  const detail::Desktop* d = detail::desktop(nullptr);
  return d && d->waitForHost(ctx, within);
}

base::Result<void> Notify(std::string_view title, std::string_view body, std::string_view url) {
  const detail::Desktop* d = detail::desktop(nullptr);
  if (!d) return base::Failf("notification: the desktop libraries could not be loaded");
  return d->notify(title, body, url);
}

}  // namespace ostrel::tray
