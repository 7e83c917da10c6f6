// Whether the desktop has a tray host: a StatusNotifierWatcher on the session bus, where the
// indicator registers its icon and menu.
#include <gio/gio.h>

#include <algorithm>
#include <chrono>

#include "internal/tray/tray_internal.h"

namespace ostrel::tray::detail {

namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Whether the watcher's name has an owner on the bus; false when the bus doesn't answer.
bool watcherOwned(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      &err);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

bool waitForHost(const base::Context& ctx, std::chrono::nanoseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  GDBusConnection* bus = nullptr;
  bool found = false;
  for (;;) {
    // The bus itself may come up late at login: asked again at every round until it answers.
    if (!bus) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus && watcherOwned(bus)) {
      found = true;
      break;
    }
    auto left = end - std::chrono::steady_clock::now();
    if (left <= 0s || !ctx.Sleep(std::min<std::chrono::nanoseconds>(left, 250ms))) break;
  }
  if (bus) g_object_unref(bus);
  return found;
}

}  // namespace ostrel::tray::detail
