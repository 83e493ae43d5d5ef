// The gtk shell: a GTK window with a WebKitGTK view of the embedded page, served from the
// custom "zarn" scheme (never from disk or network). Commands come from the page through a
// script-message handler with reply; events go to the page by calling its event function.
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "common/json_reader.h"
#include "common/request_json.h"
#include "common/log.h"
#include "platform/main_loop.h"
#include "platform/opener.h"
#include "shell/embedded_assets.h"
#include "shell/gtk/app_icon.h"
#include "shell/gtk/gtk_mini_bar.h"
#include "shell/gtk/gtk_tray.h"

namespace zarn {

using nlohmann::json;

namespace {

constexpr const char* kPageUri = "zarn://app/index.html";

struct GtkShell {
    const Bus* bus = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool devtools = false;
    // The last primary-button press in the page, for starting a window drag.
    double press_x = 0, press_y = 0;
    guint32 press_time = 0;
    bool page_loaded = false;
    // The geometry last asked for, so "not resizable" can pin the window to it.
    int min_w = 640, min_h = 400, width = 800, height = 640;
    bool resizable = true;
    // A position asked for and not yet sent, and the idle callback that sends the geometry.
    std::optional<std::pair<int, int>> position;
    guint geometry_source = 0;
};

// GTK's own "not resizable" pins a window to its content's natural size and ignores the size
// asked for, so a fixed size is expressed as equal minimum and maximum size hints instead.
void size_hints(const GtkShell& s, GdkGeometry& hints, GdkWindowHints& mask) {
    hints = GdkGeometry{};
    hints.min_width = s.resizable ? s.min_w : s.width;
    hints.min_height = s.resizable ? s.min_h : s.height;
    hints.max_width = s.width;
    hints.max_height = s.height;
    mask = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | (s.resizable ? 0 : GDK_HINT_MAX_SIZE));
}

GtkShell& shell_state();

// A mode change is several calls (minimum size, size, position, resizable). Sending each one to
// the window manager as it comes lets it apply a half-changed state: a resize checked against
// the previous mode's fixed size, then the new minimum applied to what is left, which leaves the
// window at its minimum size. So the calls only record the geometry, and one idle callback sends
// the final hints and then the size and position, in that order, before GTK's next layout pass.
gboolean send_geometry(gpointer) {
    GtkShell& s = shell_state();
    s.geometry_source = 0;
    if (!s.window) return G_SOURCE_REMOVE;
    GdkGeometry hints;
    GdkWindowHints mask;
    size_hints(s, hints, mask);
    // GTK keeps its own record of hints and size and sends it in its layout pass; it must agree.
    gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &hints, mask);
    gtk_window_resize(GTK_WINDOW(s.window), s.width, s.height);
    GdkWindow* gdk = gtk_widget_get_window(s.window);
    if (gdk && gtk_widget_get_mapped(s.window)) {
        gdk_window_set_geometry_hints(gdk, &hints, mask);
        if (s.position)
            gdk_window_move_resize(gdk, s.position->first, s.position->second, s.width, s.height);
        else
            gdk_window_resize(gdk, s.width, s.height);
    } else if (s.position) {
        gtk_window_move(GTK_WINDOW(s.window), s.position->first, s.position->second);
    }
    s.position.reset();
    return G_SOURCE_REMOVE;
}

void queue_geometry(GtkShell& s) {
    // Before GTK's redraw and layout (G_PRIORITY_HIGH_IDLE + 20), after the calls of this turn.
    if (s.geometry_source == 0)
        s.geometry_source = g_idle_add_full(G_PRIORITY_HIGH_IDLE, send_geometry, nullptr, nullptr);
}

GtkShell& shell_state() {
    static GtkShell shell;
    return shell;
}

// ---- the page's files -----------------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const EmbeddedAsset* asset = find_embedded_asset(std::string_view(path).substr(1));
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (!asset || uri.rfind("zarn://app/", 0) != 0) {
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream =
        g_memory_input_stream_new_from_data(asset->data.data(), asset->data.size(), nullptr);
    std::string mime(asset->mime);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->data.size()),
                                     mime.c_str());
    g_object_unref(stream);
}

// ---- commands from the page -----------------------------------------------------------------

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

void send_reply(PendingReply* pending, const CommandAnswer& answer) {
    json body = answer.status == CommandAnswer::Status::Result
                    ? json{{"ok", true}, {"result", answer.value}}
                    : json{{"ok", false}, {"error", answer.value}};
    std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
}

// Whether the main window holds the focus, with what the desktop sees of it, for other threads.
struct FocusedWindow {
    std::mutex mutex;
    std::optional<OwnWindow> window;
};

FocusedWindow& focused_window() {
    static FocusedWindow state;
    return state;
}

void on_active_changed(GtkWindow* window, GParamSpec*, gpointer) {
    std::optional<OwnWindow> now;
    // The application's name as the desktop reads it: the class GTK gives the window.
    if (gtk_window_is_active(window)) {
        const char* title = gtk_window_get_title(window);
        now = OwnWindow{title ? title : "", gdk_get_program_class()};
    }
    FocusedWindow& state = focused_window();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.window = std::move(now);
}

gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
    GtkShell& s = shell_state();
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    char* text = jsc_value_to_json(message, 0);
    json parsed;
    if (text) {
        if (auto read = read_request_json(text)) parsed = std::move(*read);
    }
    g_free(text);
    if (!parsed.is_object() || !parsed.contains("command") || !parsed["command"].is_string()) {
        send_reply(pending, {CommandAnswer::Status::Error,
                             json("invalid message: expected {command, args}")});
        return TRUE;
    }
    const std::string command = parsed["command"];
    json payload = json::object();
    if (parsed.contains("args")) payload["args"] = std::move(parsed["args"]);
    if (!s.bus) {
        send_reply(pending, {CommandAnswer::Status::Error, json("the application is starting")});
        return TRUE;
    }
    // Asynchronous commands answer from their own threads; replies go back through the main loop.
    s.bus->dispatch(command, std::move(payload), [pending](CommandAnswer answer) {
        if (on_main_thread()) {
            send_reply(pending, answer);
        } else {
            auto shared = std::make_shared<CommandAnswer>(std::move(answer));
            post_to_main([pending, shared] { send_reply(pending, *shared); });
        }
    });
    return TRUE;
}

void on_drag_request(WebKitUserContentManager*, JSCValue*, gpointer) {
    GtkShell& s = shell_state();
    if (!s.window || s.press_time == 0) return;
    gtk_window_begin_move_drag(GTK_WINDOW(s.window), 1, static_cast<gint>(s.press_x),
                               static_cast<gint>(s.press_y), s.press_time);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
    GtkShell& s = shell_state();
    if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
        s.press_x = event->x_root;
        s.press_y = event->y_root;
        s.press_time = event->time;
    }
    return FALSE;
}

// ---- events to the page -----------------------------------------------------------------------

void deliver_event(const std::string& name, const std::string& payload) {
    GtkShell& s = shell_state();
    if (!s.view) return;
    std::string script = "window.__zarnDeskEvent && window.__zarnDeskEvent(" + json(name).dump() +
                         ", " + payload + ");";
    webkit_web_view_evaluate_javascript(s.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// ---- navigation -------------------------------------------------------------------------------

bool external_scheme(const std::string& uri) {
    for (const char* scheme : {"http://", "https://", "mailto:", "irc://", "ircs://", "xmpp:"})
        if (uri.rfind(scheme, 0) == 0) return true;
    return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind("zarn://app/", 0) == 0) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Everything else leaves the app: links open in the default browser, nothing else loads.
    if (external_scheme(uri) && webkit_navigation_action_is_user_gesture(action))
        (void)open_url_in_browser(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page may record the microphone (speech input) and nothing else: audio capture is allowed
// for the app's own page only; video, screen capture, location, notifications and every other
// kind of request are refused.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const char* uri = webkit_web_view_get_uri(view);
        const bool own_page = uri && std::string(uri).rfind("zarn://app/", 0) == 0;
        if (own_page && webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media)) {
            webkit_permission_request_allow(request);
            return TRUE;
        }
    }
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    return shell_state().devtools ? FALSE : TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) shell_state().page_loaded = true;
}

// ---- the window's operations ------------------------------------------------------------------

// The window with its frame, in physical pixels (GDK reports it in scaled units).
std::optional<GdkRectangle> frame_in_pixels() {
    GdkWindow* gdk = gtk_widget_get_window(shell_state().window);
    if (!gdk) return std::nullopt;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    const int scale = gtk_widget_get_scale_factor(shell_state().window);
    return GdkRectangle{frame.x * scale, frame.y * scale, frame.width * scale,
                        frame.height * scale};
}

// The window the page is shown in: the mini bar's own surface while it holds the page.
GtkWidget* shown_window() {
    if (GtkWidget* bar = mini_bar_in_use()) return bar;
    return shell_state().window;
}

WindowOps window_ops() {
    WindowOps ops;
    auto win = [] { return GTK_WINDOW(shell_state().window); };
    ops.exists = [] { return shell_state().window != nullptr; };
    ops.is_visible = [] { return std::optional<bool>(gtk_widget_get_visible(shown_window())); };
    ops.show_and_focus = [] {
        gtk_widget_show(shown_window());
        gtk_window_present(GTK_WINDOW(shown_window()));
    };
    ops.hide = [] { gtk_widget_hide(shown_window()); };
    ops.minimize = [win] { gtk_window_iconify(win()); };
    ops.is_maximized = [win] { return std::optional<bool>(gtk_window_is_maximized(win())); };
    ops.maximize = [win] { gtk_window_maximize(win()); };
    ops.unmaximize = [win] { gtk_window_unmaximize(win()); };
    // The window manager's opacity applies to the whole window, page and frame together. (GTK's
    // widget opacity would only repaint the page with alpha, which an RGBA window ignores.)
    ops.set_opacity = [](double alpha) {
        for (GtkWidget* w : {shell_state().window, mini_bar_in_use()})
            if (GdkWindow* gdk = w ? gtk_widget_get_window(w) : nullptr) gdk_window_set_opacity(gdk, alpha);
    };
    ops.set_always_on_top = [win](bool on) { gtk_window_set_keep_above(win(), on); };
    ops.set_resizable = [](bool on) {
        GtkShell& s = shell_state();
        s.resizable = on;
        queue_geometry(s);
    };
    ops.set_min_size = [](double w, double h) {
        GtkShell& s = shell_state();
        s.min_w = static_cast<int>(w);
        s.min_h = static_cast<int>(h);
        queue_geometry(s);
    };
    ops.set_size = [](double w, double h) {
        GtkShell& s = shell_state();
        s.width = static_cast<int>(w);
        s.height = static_cast<int>(h);
        queue_geometry(s);
    };
    ops.scale_factor = [] {
        return std::optional<double>(gtk_widget_get_scale_factor(shell_state().window));
    };
    ops.outer_position = []() -> std::optional<std::pair<int, int>> {
        auto frame = frame_in_pixels();
        if (!frame) return std::nullopt;
        return std::pair<int, int>{frame->x, frame->y};
    };
    ops.outer_size = []() -> std::optional<std::pair<unsigned, unsigned>> {
        auto frame = frame_in_pixels();
        if (!frame) return std::nullopt;
        return std::pair<unsigned, unsigned>{static_cast<unsigned>(frame->width),
                                             static_cast<unsigned>(frame->height)};
    };
    ops.set_position = [](double x, double y) {
        GtkShell& s = shell_state();
        s.position = {static_cast<int>(x), static_cast<int>(y)};
        queue_geometry(s);
    };
    ops.close = [win] { gtk_window_close(win()); };
    ops.place_mini_bar = [](bool mini, double w, double h) {
        GtkShell& s = shell_state();
        if (mini) {
            if (!mini_bar_surface_supported()) return false;
            show_in_mini_bar(s.window, GTK_WIDGET(s.view), static_cast<int>(w), static_cast<int>(h));
            return true;
        }
        if (!mini_bar_in_use()) return false;
        show_in_window(s.window, GTK_WIDGET(s.view));
        return true;
    };
    return ops;
}

void on_window_destroy(GtkWidget*, gpointer) {
    shell_state().window = nullptr;
    shell_state().view = nullptr;
    // Closing the only window ends the application.
    quit_main_loop(0);
}

// Whether a GPU can composite the page. Mesa without a DRM render node, or told to render in
// software, composites on the CPU (llvmpipe): every animation frame then recomposes the whole
// window, which costs most of a core and about 100 MiB more than painting without compositing.
bool gpu_compositing_available() {
    const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (software && *software && std::strcmp(software, "0") != 0) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
        if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

// Settings for the page, our own and the only one, which never navigates.
void configure_web_settings(WebKitSettings* settings, bool devtools) {
    webkit_settings_set_enable_developer_extras(settings, devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The microphone for speech input (each request still goes through on_permission_request).
    // WebKit's own speech recogniser stays off: enabling it aborts the web process here.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    // Without a GPU, WebKit paints without compositing: only the changed rectangles are
    // redrawn, and the panels' backdrop blur, nearly invisible under their fill, is skipped.
    if (!gpu_compositing_available())
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The page never navigates, so there is no earlier page to keep for going back.
    webkit_settings_set_enable_page_cache(settings, FALSE);
}

// Clicks on elements marked as drag regions move the window.
constexpr const char* kDragScript = R"js(
document.addEventListener('mousedown', (e) => {
  if (e.button !== 0 || !(e.target instanceof Element)) return;
  if (e.target.closest('button') || !e.target.closest('[data-window-drag]')) return;
  window.webkit.messageHandlers.zarnDrag.postMessage(null);
}, true);
)js";

}  // namespace

bool desktop_shell_available() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) return false;
    return gtk_init_check(nullptr, nullptr);
}

using ChosenFiles = std::promise<std::vector<std::string>>;

void on_files_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<std::shared_ptr<ChosenFiles>> answer(static_cast<std::shared_ptr<ChosenFiles>*>(data));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f; f = f->next) {
            paths.emplace_back(static_cast<char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
    }
    (*answer)->set_value(std::move(paths));
    g_object_unref(dialog);
}

// The desktop's file chooser (through its portal where there is one), over our window. The
// dialog answers on the main loop; the caller's thread waits for the user.
Result<std::vector<std::string>> choose_files() {
    auto answer = std::make_shared<ChosenFiles>();
    auto chosen = answer->get_future();
    post_to_main([answer] {
        GtkShell& s = shell_state();
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            "Attach files", s.window ? GTK_WINDOW(s.window) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Attach", "_Cancel");
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        g_signal_connect(chooser, "response", G_CALLBACK(on_files_chosen), new std::shared_ptr<ChosenFiles>(answer));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    if (chosen.wait_for(std::chrono::hours(1)) != std::future_status::ready)
        return make_error("The file chooser was not answered within an hour");
    return chosen.get();
}

Shell build_desktop_shell(EventHub& hub, bool start_hidden) {
    GtkShell& s = shell_state();
    Shell shell;
    const char* devtools = std::getenv("ZARN_DEVTOOLS");
    s.devtools = devtools && std::strcmp(devtools, "1") == 0;

    // Events reach the page through the main loop, in emission order.
    auto hub_ptr = &hub;
    shell.emit = [hub_ptr](const std::string& name, const json& payload) {
        hub_ptr->emit(name, payload);
        std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
        post_to_main([name, text] { deliver_event(name, text); });
    };
    shell.window = window_ops();
    shell.choose_files = choose_files;

    WebKitWebContext* context = webkit_web_context_new();
    // One page served from memory: WebKit's caches, sized for browsing, would only hold copies
    // of its files and of pages never returned to.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "zarn", serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "zarn");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zarn");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "zarn",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::zarn", G_CALLBACK(on_command),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "zarnDrag");
    g_signal_connect(content, "script-message-received::zarnDrag", G_CALLBACK(on_drag_request),
                     nullptr);
    WebKitUserScript* drag =
        webkit_user_script_new(kDragScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, drag);
    webkit_user_script_unref(drag);
    // For the benchmarks: the page writes its timing marks (input, painted content, frames while
    // scrolling) to the console, and the console goes to standard output.
    const char* marks = std::getenv("ZARN_PAGE_MARKS");
    const bool page_marks = marks && std::strcmp(marks, "1") == 0;
    if (page_marks) {
        WebKitUserScript* flag =
            webkit_user_script_new("window.zarnMarks = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, flag);
        webkit_user_script_unref(flag);
    }

    // Spoken answers are played by the page itself (synthesised speech, decoded audio), not in
    // answer to a click, so programmatic playback must be allowed.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, "website-policies",
                                          policies, nullptr));
    g_object_unref(policies);
    configure_web_settings(webkit_web_view_get_settings(s.view), s.devtools);
    if (page_marks) webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(s.view), TRUE);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(s.view, &clear);
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(s.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(s.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(s.view, "button-press-event", G_CALLBACK(on_button_press), nullptr);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s.window), "Zarn Vezu");
    gtk_window_set_role(GTK_WINDOW(s.window), "main");
    gtk_window_set_decorated(GTK_WINDOW(s.window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(s.window), 800, 640);
    gtk_widget_set_app_paintable(s.window, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(s.window)))
        gtk_widget_set_visual(s.window, rgba);
    shell.window.set_min_size(640, 400);
    // The hints go with the first map rather than after it.
    if (s.geometry_source != 0) {
        g_source_remove(s.geometry_source);
        send_geometry(nullptr);
    }
    if (GdkPixbuf* icon = app_icon_pixbuf(128)) {
        gtk_window_set_icon(GTK_WINDOW(s.window), icon);
        g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
    g_signal_connect(s.window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
    g_signal_connect(s.window, "notify::is-active", G_CALLBACK(on_active_changed), nullptr);
    shell.focused_own_window = [] {
        FocusedWindow& state = focused_window();
        std::lock_guard<std::mutex> lock(state.mutex);
        return state.window;
    };
    webkit_web_view_load_uri(s.view, kPageUri);
    if (start_hidden) gtk_widget_show_all(GTK_WIDGET(s.view));
    else gtk_widget_show_all(s.window);
    return shell;
}

void connect_desktop_shell(const Bus& bus) { shell_state().bus = &bus; }

}  // namespace zarn
