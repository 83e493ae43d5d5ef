// The tray icon through the StatusNotifier protocol (libayatana-appindicator), which today's
// Linux panels show. Such hosts open the menu on a click and do not report left clicks to the
// application; the middle click toggles the window instead.
#include <libayatana-appindicator/app-indicator.h>

#include <cmath>
#include <filesystem>

#include "context/app.h"
#include "platform/instance.h"
#include "platform/main_loop.h"
#include "shell/gtk/app_icon.h"
#include "shell/gtk/gtk_tray.h"
#include "window/window_modes.h"

namespace zarn {

// Draws the application icon with cairo, saves it as a PNG in a per-user folder, and registers a
// StatusNotifier indicator that loads that file by name from the same folder. Show/hide, mini mode
// and quit are reachable two ways: as instance actions, whose lambdas capture `app` by reference,
// and as menu items, whose callbacks receive `app` as signal data. Either way `app` must outlive
// the indicator and the registered actions. The middle click on the icon is routed to the
// show/hide item.
GdkPixbuf* app_icon_pixbuf(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    // The disc is centred at r and has radius 0.92r, leaving a margin; for size 64 the centre is
    // (32, 32) and the radius about 29.4 px, while the corners stay transparent.
    const double r = size / 2.0;
    cairo_pattern_t* glow = cairo_pattern_create_radial(r * 0.7, r * 0.6, r * 0.1, r, r, r * 0.95);
    cairo_pattern_add_color_stop_rgb(glow, 0.0, 0.93, 0.86, 1.0);
    cairo_pattern_add_color_stop_rgb(glow, 0.45, 0.55, 0.45, 0.98);
    cairo_pattern_add_color_stop_rgb(glow, 1.0, 0.18, 0.62, 0.85);
    cairo_arc(cr, r, r, r * 0.92, 0, 2 * M_PI);
    cairo_set_source(cr, glow);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
    cairo_destroy(cr);
    // The pixbuf is a new copy of the pixels, so the surface can be destroyed right after.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
    cairo_surface_destroy(surface);
    return pixbuf;
}

namespace {

void show_hide(const App& app) { toggle_visibility(app.shell.window); }
void mini_mode(const App& app) { toggle_mini(app, window_mode_state()); }
void quit(const App& app) {
    // A shell exit hook, when set, takes precedence over stopping the main loop directly.
    if (app.shell.exit) app.shell.exit(0);
    else quit_main_loop(0);
}

void on_show_hide(GtkMenuItem*, gpointer data) { show_hide(*static_cast<const App*>(data)); }
void on_mini(GtkMenuItem*, gpointer data) { mini_mode(*static_cast<const App*>(data)); }
void on_quit(GtkMenuItem*, gpointer data) { quit(*static_cast<const App*>(data)); }

}  // namespace

Result<void> create_tray(const App& app) {
    // The same entries as application actions, for desktops without a tray and for scripts.
    add_instance_action("show-hide", [&app] { show_hide(app); });
    add_instance_action("mini-mode", [&app] { mini_mode(app); });
    add_instance_action("quit", [&app] { quit(app); });

    // The indicator names its icon by file name in a theme folder of ours.
    std::error_code ec;
    const char* runtime = g_get_user_runtime_dir();
    // If the runtime directory is unset, the temporary directory is used; a failure to create the
    // folder is kept in `ec` and shows up only when the save below fails.
    std::filesystem::path dir = std::filesystem::path(runtime ? runtime : g_get_tmp_dir()) / "zarn-desk-icons";
    std::filesystem::create_directories(dir, ec);
    GdkPixbuf* icon = app_icon_pixbuf(64);
    GError* error = nullptr;
    const std::string file = (dir / "zarn-desk-tray.png").string();
    // `error` is set only by a failed save; a null icon gets fixed text instead.
    if (!icon || !gdk_pixbuf_save(icon, file.c_str(), "png", &error, nullptr)) {
        std::string text = error ? error->message : "cannot draw the tray icon";
        if (error) g_error_free(error);
        if (icon) g_object_unref(icon);
        return make_error(text);
    }
    g_object_unref(icon);

    AppIndicator* indicator =
        app_indicator_new("dev.zarn.desk.main-tray", "zarn-desk-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return make_error("the tray indicator could not be created");
    // Without this path the icon name "zarn-desk-tray" (the file name minus ".png") would be
    // looked up in the system themes.
    app_indicator_set_icon_theme_path(indicator, dir.c_str());
    app_indicator_set_title(indicator, "Zarn Vezu - AI Assistant");

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show_hide = gtk_menu_item_new_with_label("Show / Hide  (Alt+Space)");
    GtkWidget* mini = gtk_menu_item_new_with_label("Mini Mode");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit Zarn Vezu");
    // Signal data is a non-const gpointer; the callbacks cast it back to const App*.
    g_signal_connect(show_hide, "activate", G_CALLBACK(on_show_hide), const_cast<App*>(&app));
    g_signal_connect(mini, "activate", G_CALLBACK(on_mini), const_cast<App*>(&app));
    g_signal_connect(quit, "activate", G_CALLBACK(on_quit), const_cast<App*>(&app));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show_hide);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mini);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator, show_hide);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return ok_result();
}

}  // namespace zarn
