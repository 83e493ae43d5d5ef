#include "shell/gtk/gtk_mini_bar.h"

#include <gtk-layer-shell.h>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace zarn {
namespace {

GtkWidget* g_bar = nullptr;  // made on first use, kept for the process
bool g_in_use = false;

// Moves the page between two windows. WebKit keeps the page, its scripts and its web process
// across the move; only the drawing surface is made anew.
void move_view(GtkWidget* from, GtkWidget* to, GtkWidget* view) {
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(from), view);
    gtk_container_add(GTK_CONTAINER(to), view);
    g_object_unref(view);
}

GtkWidget* bar() {
    if (g_bar) return g_bar;
    g_bar = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(g_bar), "Zarn Vezu");
    gtk_widget_set_app_paintable(g_bar, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(g_bar)))
        gtk_widget_set_visual(g_bar, rgba);
    // The top layer is above every normal window; a small gap keeps the bar off the screen's
    // edge. The keyboard comes to the bar when the user clicks into it, never by itself.
    gtk_layer_init_for_window(GTK_WINDOW(g_bar));
    gtk_layer_set_namespace(GTK_WINDOW(g_bar), "zarn-mini-bar");
    gtk_layer_set_layer(GTK_WINDOW(g_bar), GTK_LAYER_SHELL_LAYER_TOP);
    gtk_layer_set_anchor(GTK_WINDOW(g_bar), GTK_LAYER_SHELL_EDGE_TOP, TRUE);
    gtk_layer_set_margin(GTK_WINDOW(g_bar), GTK_LAYER_SHELL_EDGE_TOP, 12);
    gtk_layer_set_keyboard_mode(GTK_WINDOW(g_bar), GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
    // The bar is left by the mini mode's own switch; a close from the compositor would take the
    // page with it.
    g_signal_connect(g_bar, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    return g_bar;
}

}  // namespace

bool mini_bar_surface_supported() {
#ifdef GDK_WINDOWING_WAYLAND
    return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()) && gtk_layer_is_supported();
#else
    return false;
#endif
}

void show_in_mini_bar(GtkWidget* window, GtkWidget* view, int width, int height) {
    GtkWidget* b = bar();
    gtk_widget_set_size_request(b, width, height);
    if (!g_in_use) move_view(window, b, view);
    g_in_use = true;
    gtk_widget_hide(window);
    gtk_widget_show_all(b);
}

void show_in_window(GtkWidget* window, GtkWidget* view) {
    if (g_in_use && g_bar) {
        move_view(g_bar, window, view);
        gtk_widget_hide(g_bar);
    }
    g_in_use = false;
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

GtkWidget* mini_bar_in_use() { return g_in_use ? g_bar : nullptr; }

}  // namespace zarn
