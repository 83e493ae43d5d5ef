#pragma once
// The mini bar as a surface of its own on Wayland desktops that offer the layer-shell protocol
// (KDE Plasma, sway and other wlroots compositors): a bar the compositor keeps above every
// window, at the top centre of the screen. A normal window cannot ask for either on Wayland. The
// page moves into the bar and back, so it keeps its state; the main window stays hidden
// meanwhile and comes back at the size and place it had.
#include <gtk/gtk.h>

namespace zarn {

// Whether this desktop can show such a bar (our window runs on Wayland and the compositor
// offers layer-shell).
bool mini_bar_surface_supported();

// Moves `view` out of `window` into the bar, `width` x `height` logical pixels, and shows the
// bar in place of the window.
void show_in_mini_bar(GtkWidget* window, GtkWidget* view, int width, int height);

// Moves `view` back into `window` and shows the window in place of the bar.
void show_in_window(GtkWidget* window, GtkWidget* view);

// The bar while it holds the page, nullptr otherwise.
GtkWidget* mini_bar_in_use();

}  // namespace zarn
