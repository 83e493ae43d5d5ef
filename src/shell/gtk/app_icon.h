#pragma once
// Inside the desktop shell only: its headers carry GTK's.
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace zarn {

// The application's icon, drawn at `size` pixels: the presence orb.
GdkPixbuf* app_icon_pixbuf(int size);

}  // namespace zarn
