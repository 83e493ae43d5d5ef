/* The floor for the desktop window's figures: the smallest WebKitGTK window showing a static page,
 * or the page named on the command line (the streaming floor's, which shows the same until asked). */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void on_destroy(GtkWidget *w, gpointer d) { (void)w; (void)d; gtk_main_quit(); }

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Minimal WebView");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 640);
    GtkWidget *view = webkit_web_view_new();
    /* The floor pages of the scrolling benchmark write their frames' times to the console. */
    webkit_settings_set_enable_write_console_messages_to_stdout(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
    gtk_container_add(GTK_CONTAINER(window), view);
    if (argc > 1) {
        gchar *uri = g_filename_to_uri(argv[1], NULL, NULL);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
        g_free(uri);
    } else {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
            "<html><body style='background:#223;color:#eee;font:24px sans-serif'>"
            "<h1>Static page</h1><p>The floor.</p></body></html>", NULL);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
