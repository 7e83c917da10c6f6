// The desktop module's one entry point: the table of what it does on GTK, AppIndicator and
// libnotify, for the program that loaded it (see tray_internal.h).
#include "internal/tray/tray_internal.h"

namespace {

constexpr ostrel::tray::detail::Desktop kDesktop{
    .gtkReady = ostrel::tray::detail::gtkReady,
    .runDisplay = ostrel::tray::detail::runDisplay,
    .waitForHost = ostrel::tray::detail::waitForHost,
    .notify = ostrel::tray::detail::notifyDesktop,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ostrel::tray::detail::Desktop*
ostrel_tray_desktop() {
  return &kDesktop;
}
