// Keeping a lost X display from ending the process (see onDisplayLost). Kept apart from the rest
// because Xlib's headers define macros (Status, None, Bool) that clash with ordinary names.
#include "internal/tray/tray_internal.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <atomic>

namespace ostrel::tray::detail {
namespace {

std::atomic<void (*)()> whenLost{nullptr};

int ioError(Display*) {
  if (auto f = whenLost.load()) f();
  return 0;  // Xlib then calls the exit handler below, which lets the process go on
}

}  // namespace

void onDisplayLost(void (*lost)()) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return;
  whenLost = lost;
  XSetIOErrorHandler(ioError);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(d), [](Display*, void*) {}, nullptr);
}

}  // namespace ostrel::tray::detail
