// The tray icon, drawn with cairo and written as a PNG file, since an indicator names its icon
// by a file the desktop's tray host reads. The folder is private to the user ($XDG_RUNTIME_DIR
// when it is the user's own private folder, else the cache folder), the same for every run, and
// the file is rewritten at each start.
#include <cairo.h>
#include <glib.h>

#include <cmath>
#include <string>

#include "internal/base/file.h"
#include "internal/platform/services.h"
#include "internal/tray/tray_internal.h"

namespace ostrel::tray::detail {
namespace {

constexpr int kSize = 64;

void roundedSquare(cairo_t* cr, double x, double y, double w, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + w - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + w - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A dark teal tile with a gold ring and a small gold point at its upper right: the "O" of the
// program's name, readable at 16 pixels.
std::string drawPNG() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSize, kSize);
  cairo_t* cr = cairo_create(s);
  roundedSquare(cr, 2, 2, kSize - 4, 12);
  cairo_set_source_rgb(cr, 0.09, 0.29, 0.33);
  cairo_fill(cr);
  cairo_set_line_width(cr, 9);
  cairo_set_source_rgb(cr, 0.96, 0.76, 0.26);
  cairo_arc(cr, kSize / 2.0, kSize / 2.0, 18, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_arc(cr, kSize - 13, 13, 6, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      s,
      [](void* out, const unsigned char* data, unsigned int n) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(s);
  return png;
}

std::string iconFolder() {
  std::string base = platform::PrivateRuntimeDir();
  if (base.empty()) base = g_get_user_cache_dir();
  return base::JoinPath(base, "OstrelHollowmere-icons");
}

}  // namespace

IconFiles iconFiles() {
  static const IconFiles files = [] {
    IconFiles f{iconFolder(), "ostrel-hollowmere"};
    if (!base::MakeDirs(f.folder, 0700) ||
        !base::WriteFileAtomic(base::JoinPath(f.folder, f.name + ".png"), drawPNG(),
                               {.mode = 0600, .sync = false}))
      f.folder.clear();
    return f;
  }();
  return files;
}

}  // namespace ostrel::tray::detail
