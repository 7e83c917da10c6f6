// The tray shown on a display: an AppIndicator icon whose GTK menu mirrors the menu model. GTK
// runs on the thread that calls Run; the menu loop runs on a thread of its own and hands each
// refreshed model to GTK's thread, and GTK's click handlers hand clicks back to the loop. Only
// GTK's thread touches widgets. Part of the desktop module (see tray_internal.h).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "internal/tray/tray_internal.h"

namespace ostrel::tray {
namespace detail {
namespace {

// The tray host's name on the session bus, where an indicator registers its icon.
constexpr const char* kHostName = "org.kde.StatusNotifierWatcher";
// How often the session bus is asked for again while it doesn't answer.
constexpr guint kBusRetrySeconds = 2;
// The longest wait for an icon to register before it is made again (see Options::registerWait).
constexpr guint kRegisterWaitMostSeconds = 600;

// What GTK's thread keeps of one tray run.
struct Mirror {
  Loop* loop = nullptr;
  std::shared_ptr<base::Logger> log;
  std::string iconFile;  // the icon's name for the indicator: its file's full path
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // The session bus, held while the run lasts once it answered. Null while it doesn't: the
  // indicator then has none either, and is made again once the bus is there.
  GDBusConnection* bus = nullptr;
  bool iconHasBus = false;         // the indicator was made with the bus there
  GCancellable* asking = nullptr;  // the request for the bus under way, if any
  guint busRetry = 0;              // the timer of the next request for the bus
  guint hostWatch = 0;             // the watch of the tray host's name
  guint registerCheck = 0;         // the timer that checks the icon registered
  guint firstRegisterWait = 30;    // seconds; from Options::registerWait
  guint registerWait = 30;
  bool hostThere = false;   // a tray host owns its name on the bus
  bool registered = false;  // the indicator registered with it
  bool busLogged = false, registerLogged = false;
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
  if (!had || had->title != want.title)
    gtk_menu_item_set_label(GTK_MENU_ITEM(w), want.title.c_str());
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

// Brings the widgets to the menu `want`; fresh widgets (just made) get every field.
// Before the icon is made there are no widgets yet: the menu is only kept, for makeIcon.
void apply(Mirror& m, const Menu& want, bool fresh = false) {
  if (!m.alive) return;
  if (m.widgets.empty()) {
    m.shown = want;
    return;
  }
  for (const Item& it : want.items) {
    if (it.separator) continue;
    const Item* had = nullptr;
    if (!fresh)
      for (const Item& h : m.shown.items)
        if (h.id == it.id) had = &h;
    applyItem(m, it, had);
  }
  if (m.indicator && (fresh || m.shown.tooltip != want.tooltip))
    app_indicator_set_title(m.indicator, want.tooltip.c_str());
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

void armRegisterCheck(Mirror& m);

// The tray host registered the icon (connected true) or went away (false).
void onConnection(AppIndicator*, gboolean connected, gpointer data) {
  auto* m = static_cast<Mirror*>(data);
  m->registered = connected;
  if (connected && m->registerCheck) {
    g_source_remove(m->registerCheck);
    m->registerCheck = 0;
  }
  if (connected) m->registerWait = m->firstRegisterWait;
  if (!connected && m->hostThere) armRegisterCheck(*m);
}

// The menu's widgets and the indicator that exports them, showing the menu as it stands. The
// indicator asks for the session bus and, separately, watches for the tray host's name; it is
// made only once this run holds the bus (or knows it doesn't answer), so the indicator's own
// request is answered at once from the connection already made.
void makeIcon(Mirror& m) {
  m.menu = gtk_menu_new();
  g_object_ref_sink(m.menu);
  for (const Item& it : m.shown.items) {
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
  m.iconHasBus = m.bus != nullptr;
  m.registered = false;
  m.indicator = app_indicator_new("ostrel-hollowmere", m.iconFile.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_signal_connect(m.indicator, "connection-changed", G_CALLBACK(onConnection), &m);
  app_indicator_set_menu(m.indicator, GTK_MENU(m.menu));
  // A middle click (or a left click where the tray host sends it as the secondary activation)
  // opens the page; most hosts open the menu on a left click.
  app_indicator_set_secondary_activate_target(m.indicator, m.widgets.at(ItemId::Open));
  app_indicator_set_status(m.indicator, APP_INDICATOR_STATUS_ACTIVE);
  apply(m, m.shown, true);
  if (m.hostThere) armRegisterCheck(m);
}

// Takes the indicator off the bus and drops it with the menu's widgets. (Not disposed by hand:
// the indicator's dispose can't run twice.)
void dropIcon(Mirror& m) {
  if (m.indicator) {
    g_signal_handlers_disconnect_by_data(m.indicator, &m);
    app_indicator_set_status(m.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(m.indicator);
    m.indicator = nullptr;
  }
  if (m.menu) {
    gtk_widget_destroy(m.menu);
    g_object_unref(m.menu);
    m.menu = nullptr;
  }
  m.widgets.clear();
  m.registered = false;
}

// The indicator takes the tray host's answer only once: when the host's name is seen before the
// indicator has the bus (its two requests race), or the host didn't answer, it never registers.
// So a host on the bus that hasn't got the icon a while later gets a new one.
void armRegisterCheck(Mirror& m) {
  if (m.registerCheck || !m.alive) return;
  m.registerCheck = g_timeout_add_seconds(
      m.registerWait,
      [](gpointer data) -> gboolean {
        auto* m = static_cast<Mirror*>(data);
        m->registerCheck = 0;
        if (!m->alive || !m->hostThere || m->registered) return G_SOURCE_REMOVE;
        if (!m->registerLogged) {
          m->log->Warn("tray icon not taken by the tray host; making it again",
                       {{"waited", std::chrono::seconds(m->registerWait)}});
          m->registerLogged = true;
        }
        m->registerWait = std::min(m->registerWait * 2, kRegisterWaitMostSeconds);
        dropIcon(*m);
        makeIcon(*m);
        armRegisterCheck(*m);
        return G_SOURCE_REMOVE;
      },
      &m);
}

void askBus(const std::shared_ptr<Mirror>& m);

// The answer to askBus. The mirror comes boxed, so that it outlives an answer that arrives after
// the run ended.
void onBus(GObject*, GAsyncResult* res, gpointer box) {
  std::unique_ptr<std::shared_ptr<Mirror>> keep(static_cast<std::shared_ptr<Mirror>*>(box));
  Mirror& m = **keep;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &err);
  g_clear_object(&m.asking);
  if (!m.alive) {
    if (bus) g_object_unref(bus);
    if (err) g_error_free(err);
    return;
  }
  if (!bus) {
    if (!m.busLogged) {
      m.log->Warn("tray icon waiting for the session bus",
                  {{"err", err ? err->message : "unknown error"}});
      m.busLogged = true;
    }
    if (err) g_error_free(err);
    // Meanwhile the icon shows as well as it can without the bus (an XEmbed icon, where the
    // desktop has such a tray).
    if (!m.indicator) makeIcon(m);
    auto* again = new std::shared_ptr<Mirror>(*keep);
    m.busRetry = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kBusRetrySeconds,
        [](gpointer p) -> gboolean {
          auto& mp = *static_cast<std::shared_ptr<Mirror>*>(p);
          mp->busRetry = 0;
          if (mp->alive) askBus(mp);
          return G_SOURCE_REMOVE;
        },
        again, [](gpointer p) { delete static_cast<std::shared_ptr<Mirror>*>(p); });
    return;
  }
  m.bus = bus;
  if (m.busLogged) m.log->Info("tray icon has the session bus");
  m.hostWatch = g_bus_watch_name_on_connection(
      bus, kHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* m = static_cast<Mirror*>(data);
        m->hostThere = true;
        if (!m->registered) armRegisterCheck(*m);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* m = static_cast<Mirror*>(data);
        m->hostThere = false;
        if (m->registerCheck) g_source_remove(m->registerCheck);
        m->registerCheck = 0;
      },
      &m, nullptr);
  // An icon made before the bus answered has none, and never gets it: it is made again.
  if (m.indicator && !m.iconHasBus) dropIcon(m);
  if (!m.indicator) makeIcon(m);
}

// Asks for the session bus without blocking GTK's thread (at login the bus may answer late).
void askBus(const std::shared_ptr<Mirror>& m) {
  m->asking = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, m->asking, onBus, new std::shared_ptr<Mirror>(m));
}

void teardown(Mirror& m) {
  m.alive = false;
  for (guint* timer : {&m.busRetry, &m.registerCheck}) {
    if (*timer) g_source_remove(*timer);
    *timer = 0;
  }
  if (m.asking) g_cancellable_cancel(m.asking);
  if (m.hostWatch) g_bus_unwatch_name(m.hostWatch);
  m.hostWatch = 0;
  dropIcon(m);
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
  mirror->log = cfg.Logger
                    ? cfg.Logger
                    : std::make_shared<base::Logger>(std::make_shared<base::FdSink>(STDERR_FILENO));
  // The icon is named by its file's full path, which tray hosts accept as an icon name, rather
  // than by a name in an icon theme path: with a theme path set, the indicator's own XEmbed
  // fallback (used where no tray host is on the bus) reads past the end of GTK's search path list
  // and crashes now and then.
  IconFiles icon = iconFiles();
  mirror->iconFile =
      icon.folder.empty() ? "applications-games" : icon.folder + "/" + icon.name + ".png";
  mirror->shown = initialMenu(cfg);
  mirror->firstRegisterWait = mirror->registerWait =
      static_cast<guint>(std::max<std::chrono::seconds::rep>(opt.registerWait.count(), 1));
  askBus(mirror);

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

}  // namespace detail
}  // namespace ostrel::tray
