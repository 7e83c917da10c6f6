// The tray shown on a display: an AppIndicator icon whose GTK menu mirrors the menu model. GTK
// runs on the thread that calls Run; the menu loop runs on a thread of its own and hands each
// refreshed model to GTK's thread, and GTK's click handlers hand clicks back to the loop. Only
// GTK's thread touches widgets.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>

#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "internal/tray/tray_internal.h"

// GTK, GLib and the libraries below them keep per-process caches (types, fonts, themes, the
// D-Bus connection) that they never free; under LeakSanitizer those show as leaks. Only frames
// inside these libraries are suppressed, so a leak of our own still shows.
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

namespace ostrel::tray {
namespace detail {
namespace {

// What GTK's thread keeps of one tray run.
struct Mirror {
  Loop* loop = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GDBusConnection* bus = nullptr;  // the session bus, held while the indicator lives
  std::map<ItemId, GtkWidget*> widgets;
  Menu shown;
  bool applying = false;  // set while the mirror itself changes a check mark
  bool alive = true;      // false once the run tears its widgets down
};

std::optional<Event> eventOf(ItemId id) {
  switch (id) {
    case ItemId::Open:
      return Event::Open;
    case ItemId::Update:
      return Event::Update;
    case ItemId::StartAtLogin:
      return Event::StartAtLogin;
    case ItemId::Quit:
      return Event::Quit;
    default:
      return std::nullopt;
  }
}

void applyItem(Mirror& m, const Item& want, const Item* had) {
  GtkWidget* w = m.widgets.at(want.id);
  if (!had || had->title != want.title) gtk_menu_item_set_label(GTK_MENU_ITEM(w), want.title.c_str());
  if (!had || had->tooltip != want.tooltip)
    gtk_widget_set_tooltip_text(w, want.tooltip.empty() ? nullptr : want.tooltip.c_str());
  if (!had || had->enabled != want.enabled) gtk_widget_set_sensitive(w, want.enabled);
  if (!had || had->visible != want.visible) gtk_widget_set_visible(w, want.visible);
  if (want.checkable && (!had || had->checked != want.checked)) {
    // Setting the mark emits "activate", which must not count as a click.
    m.applying = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), want.checked);
    m.applying = false;
  }
}

void apply(Mirror& m, const Menu& want) {
  if (!m.alive) return;
  for (const Item& it : want.items) {
    if (it.separator) continue;
    const Item* had = nullptr;
    for (const Item& h : m.shown.items)
      if (h.id == it.id) had = &h;
    applyItem(m, it, had);
  }
  if (m.shown.tooltip != want.tooltip) app_indicator_set_title(m.indicator, want.tooltip.c_str());
  m.shown = want;
}

// A check item's own toggle is undone: the mark shows what the model says, which the loop flips
// after calling the hook.
void onActivate(GtkMenuItem* w, gpointer data) {
  auto* m = static_cast<Mirror*>(data);
  if (m->applying || !m->alive) return;
  for (const auto& [id, widget] : m->widgets) {
    if (widget != GTK_WIDGET(w)) continue;
    if (auto e = eventOf(id)) m->loop->Post(*e);
    if (id == ItemId::StartAtLogin) {
      m->applying = true;
      for (const Item& it : m->shown.items)
        if (it.id == id) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
      m->applying = false;
    }
  }
}

void build(Mirror& m, const Menu& start, const IconFiles& icon) {
  m.menu = gtk_menu_new();
  g_object_ref_sink(m.menu);
  for (const Item& it : start.items) {
    GtkWidget* w;
    if (it.separator) {
      w = gtk_separator_menu_item_new();
    } else if (it.checkable) {
      w = gtk_check_menu_item_new_with_label(it.title.c_str());
    } else {
      w = gtk_menu_item_new_with_label(it.title.c_str());
    }
    m.widgets[it.id] = w;
    gtk_menu_shell_append(GTK_MENU_SHELL(m.menu), w);
    gtk_widget_show(w);
    if (!it.separator) g_signal_connect(w, "activate", G_CALLBACK(onActivate), &m);
  }
  // The indicator asks for the session bus asynchronously and, separately, watches for the tray
  // host's name; when the name's answer comes first it tries to talk to the host over a bus it
  // doesn't have yet and never tries again. With the bus connection made here beforehand, the
  // indicator's request is answered at once, before any answer from the bus can arrive.
  m.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The icon is named by its file's full path, which tray hosts accept as an icon name, rather
  // than by a name in an icon theme path: with a theme path set, the indicator's own XEmbed
  // fallback (used where no tray host is on the bus) reads past the end of GTK's search path list
  // and crashes now and then.
  std::string file = icon.folder.empty() ? "applications-games"
                                         : icon.folder + "/" + icon.name + ".png";
  m.indicator = app_indicator_new("ostrel-hollowmere", file.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_menu(m.indicator, GTK_MENU(m.menu));
  // A middle click (or a left click where the tray host sends it as the secondary activation)
  // opens the page; most hosts open the menu on a left click.
  app_indicator_set_secondary_activate_target(m.indicator, m.widgets.at(ItemId::Open));
  app_indicator_set_status(m.indicator, APP_INDICATOR_STATUS_ACTIVE);
  apply(m, start);
}

void teardown(Mirror& m) {
  m.alive = false;
  if (m.indicator) {
    app_indicator_set_status(m.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(m.indicator);
  }
  if (m.menu) {
    gtk_widget_destroy(m.menu);
    g_object_unref(m.menu);
  }
  m.widgets.clear();
  if (m.bus) g_object_unref(m.bus);
  m.bus = nullptr;
}

// Runs fn once on GTK's thread (the default main context), from any thread.
template <class F>
void onGtk(F fn) {
  auto* heap = new F(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<F*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<F*>(p); });
}

// The loop of the tray that runs now, told when the display goes away.
std::atomic<Loop*> running{nullptr};

}  // namespace

bool gtkReady() {
  static const bool ready = [] {
    // GTK sets the process locale; nothing of ours depends on it.
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // A lost display ends the tray as if Quit had been chosen.
    onDisplayLost([] {
      if (Loop* l = running.load()) l->Post(Event::Quit);
    });
    return true;
  }();
  return ready;
}

void runDisplay(const base::Context& ctx, const Config& cfg, Loop::Hooks hooks,
                const Options& opt) {
  auto mirror = std::make_shared<Mirror>();
  GMainLoop* gloop = g_main_loop_new(nullptr, FALSE);
  build(*mirror, initialMenu(cfg), iconFiles());

  hooks.show = [mirror, observe = opt.observe](const Menu& m) {
    if (observe) observe(m);
    onGtk([mirror, m] { apply(*mirror, m); });
  };
  // Queued on GTK's context rather than called directly, so a quit that comes before the loop
  // starts running is not lost.
  g_main_loop_ref(gloop);
  std::shared_ptr<GMainLoop> loopRef(gloop, g_main_loop_unref);
  hooks.quit = [loopRef] { onGtk([loopRef] { g_main_loop_quit(loopRef.get()); }); };

  Loop loop(cfg, std::move(hooks));
  mirror->loop = &loop;
  if (opt.started) opt.started(loop);
  running = &loop;
  std::thread menuThread([&] { loop.Run(ctx); });
  g_main_loop_run(gloop);
  menuThread.join();
  running = nullptr;

  teardown(*mirror);
  // Updates the loop queued before it ended find the mirror gone and do nothing.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  g_main_loop_unref(gloop);
}

void runTray(const base::Context& ctx, const Config& cfg, const Options& opt) {
  Loop::Hooks hooks;
  hooks.notify = opt.notify ? opt.notify : Notify;
  hooks.tick = opt.tick;
  if (!opt.headless && gtkReady()) {
    runDisplay(ctx, cfg, std::move(hooks), opt);
    return;
  }
  // Nothing to show: the loop still refreshes, so the update notifications are still sent.
  hooks.show = opt.observe;
  Loop loop(cfg, std::move(hooks));
  if (opt.started) opt.started(loop);
  loop.Run(ctx);
}

}  // namespace detail

void Run(const base::Context& ctx, const Config& cfg) { detail::runTray(ctx, cfg, {}); }

bool DisplayAvailable() { return detail::gtkReady(); }

}  // namespace ostrel::tray
