// A window for desktop tests that records what reaches it: a block of one known colour on top
// (clicks on it are reported) and a text entry below that holds the focus. Every change is one
// JSON line on standard output: {"ready": pid} once the window is on screen, {"focus": true} when
// it gets the keyboard focus (on Wayland only once the seat has a keyboard the window has bound),
// {"text": "..."} after every edit, {"click": button, "x": .., "y": ..} for a press on the block.
//
// usage: zarn-test-window TITLE (ZARN_TEST_WINDOW_MAXIMIZED=1 fills the screen)
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

void say(const nlohmann::json& line) {
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

void on_changed(GtkEditable* editable, gpointer) {
    gchar* text = gtk_editable_get_chars(editable, 0, -1);
    say({{"text", text ? text : ""}});
    g_free(text);
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer) {
    say({{"click", event->button}, {"x", event->x}, {"y", event->y}});
    return TRUE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
    say({{"ready", static_cast<int>(getpid())}});
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer) {
    say({{"focus", true}});
    return FALSE;
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
    // The known colour: rgb(46, 139, 87).
    cairo_set_source_rgb(cr, 46 / 255.0, 139 / 255.0, 87 / 255.0);
    cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget),
                    gtk_widget_get_allocated_height(widget));
    cairo_fill(cr);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "Zarn test window");
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* block = gtk_drawing_area_new();
    gtk_widget_add_events(block, GDK_BUTTON_PRESS_MASK);
    gtk_widget_set_vexpand(block, TRUE);
    g_signal_connect(block, "draw", G_CALLBACK(on_draw), nullptr);
    g_signal_connect(block, "button-press-event", G_CALLBACK(on_press), nullptr);
    GtkWidget* entry = gtk_entry_new();
    g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
    gtk_box_pack_start(GTK_BOX(box), block, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // A window filling the screen is where a click anywhere lands, wherever the desktop would
    // have placed it.
    if (const char* maximized = std::getenv("ZARN_TEST_WINDOW_MAXIMIZED"); maximized && *maximized == '1')
        gtk_window_maximize(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_main();
    return 0;
}
