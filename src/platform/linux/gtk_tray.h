#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "common/result.h"

namespace zarn {

struct App;

// The tray icon and its menu: "Show / Hide  (Alt+Space)", "Mini Mode", a separator and
// "Quit Zarn Vezu".
Result<void> create_tray(App& app);

// The application's icon, drawn at `size` pixels: the presence orb.
GdkPixbuf* app_icon_pixbuf(int size);

}  // namespace zarn
