// Keyboard and mouse through the desktop's RemoteDesktop portal (GNOME, KDE): one portal session
// for the process, started on the first use, when the desktop asks the user for consent; later
// uses reuse it without asking again. Keys go out as key symbols, which the desktop types with
// its own keyboard layout: a character that layout has no key for would be dropped in silence,
// so the layout is read first and such text is refused before any of it is typed. The portal
// places the pointer only relative to a screen-cast stream of a monitor, so where the desktop can
// share its monitors the same session also selects them: the streams are never read, their
// positions on the desktop are what turns a point of the screen into a stream and a point in it.
#include <gio/gio.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>

#include "platform/desktop_session.h"
#include "platform/linux/desktop_providers.h"
#include "platform/linux/wayland_session.h"

namespace zarn {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kPointer = 2;
constexpr uint32_t kMonitor = 1;  // a ScreenCast source type

// One monitor as the desktop shares it: its PipeWire node and its box on the desktop.
struct Stream {
    uint32_t node = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
};

struct RemoteDesktop {
    std::mutex mutex;
    GDBusConnection* bus = nullptr;  // the session belongs to this connection
    std::string session;             // "" while none is running
    std::vector<Stream> streams;     // the monitors the session shares; empty when it cannot click
    std::string no_pointer;          // why clicks are refused, "" when they work
    // The key symbols the desktop's layout can type; nullopt when the layout could not be read.
    std::optional<std::set<uint32_t>> typable;
};

RemoteDesktop& state() {
    static auto* s = new RemoteDesktop();  // lives as long as the process
    return *s;
}

// A main context made this thread's default for one wait, so the portal's answer is served here.
class ScopedContext {
  public:
    ScopedContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~ScopedContext() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    void pump() {
        if (!g_main_context_iteration(context_, FALSE)) g_usleep(5000);
    }

  private:
    GMainContext* context_;
};

struct Answer {
    bool done = false;
    guint32 code = 2;
    GVariant* results = nullptr;
};

// One portal request: the call, then its Response under `deadline`. `consent` reports the
// desktop's question to the page while it waits. Answers the results of a granted request.
Result<GVariant*> request(GDBusConnection* bus, const char* method, GVariant* parameters, const std::string& token,
                          std::chrono::milliseconds deadline, bool consent, const char* interface = kInterface) {
    ScopedContext context;
    std::string sender = g_dbus_connection_get_unique_name(bus);
    sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    Answer answer;
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
            auto* a = static_cast<Answer*>(data);
            g_variant_get(params, "(u@a{sv})", &a->code, &a->results);
            a->done = true;
        },
        &answer, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, kPortalPath, interface, method, parameters,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        std::string text = error ? error->message : "no answer";
        g_clear_error(&error);
        return make_error(std::string("The desktop's ") + (interface == kInterface ? "RemoteDesktop" : "ScreenCast") +
                          " portal refused: " + text);
    }
    g_variant_unref(reply);
    if (consent) notify_consent("input", ConsentState::Asking, "");
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!answer.done && std::chrono::steady_clock::now() < end) context.pump();
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (!answer.done) {
        // Withdraw the question so no dialog stays behind on the user's screen.
        GVariant* closed = g_dbus_connection_call_sync(bus, kPortal, path.c_str(), "org.freedesktop.portal.Request",
                                                       "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                       nullptr);
        if (closed) g_variant_unref(closed);
        const std::string message =
            "The desktop did not answer the request for keyboard and mouse control in time; allow it when the "
            "desktop asks and try again";
        if (consent) notify_consent("input", ConsentState::TimedOut, message);
        return make_error(message);
    }
    if (answer.code != 0) {
        if (answer.results) g_variant_unref(answer.results);
        const std::string message = answer.code == 1 ? "The user declined keyboard and mouse control"
                                                     : "The desktop refused keyboard and mouse control";
        if (consent) notify_consent("input", ConsentState::Declined, message);
        return make_error(message);
    }
    if (consent) notify_consent("input", ConsentState::Granted, "");
    return answer.results;
}

GVariant* options_with_token(const std::string& token, std::initializer_list<std::pair<const char*, GVariant*>> more) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    for (const auto& [key, value] : more) g_variant_builder_add(&options, "{sv}", key, value);
    return g_variant_builder_end(&options);
}

// The key symbols a keyboard layout (XKB text) types with its first group.
std::optional<std::set<uint32_t>> keysyms_of(const std::string& text) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return std::nullopt;
    xkb_keymap* keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::optional<std::set<uint32_t>> out;
    if (keymap) {
        out.emplace();
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
                for (int i = 0; i < n; ++i) out->insert(syms[i]);
            }
        }
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return out;
}

// The monitors a started session shares, from Start's `streams`: (node, {position, size, ...}).
std::vector<Stream> streams_of(GVariant* results) {
    std::vector<Stream> out;
    GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (!streams) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, streams);
    guint32 node = 0;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
        Stream stream;
        stream.node = node;
        const bool placed = g_variant_lookup(props, "position", "(ii)", &stream.x, &stream.y);
        const bool sized = g_variant_lookup(props, "size", "(ii)", &stream.width, &stream.height);
        // A stream without a place on the desktop (a window, a virtual output) cannot be aimed at.
        if (placed && sized && stream.width > 0 && stream.height > 0) out.push_back(stream);
        g_variant_unref(props);
    }
    g_variant_unref(streams);
    return out;
}

// Starts the portal session (the desktop asks the user), lock held. `no_pointer` says why the
// mouse cannot be offered ("" when the desktop can share its monitors: then it is asked for).
Result<void> start_locked(RemoteDesktop& s, const std::string& no_pointer) {
    if (!s.bus) {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address)
            s.bus = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        g_free(address);
        if (!s.bus) {
            std::string text = error ? error->message : "no session bus";
            g_clear_error(&error);
            return make_error("The desktop portal cannot be reached: " + text);
        }
    }
    std::random_device random;
    const std::string tag = std::to_string(random());
    const auto quick = std::chrono::seconds(30);
    auto created = request(s.bus, "CreateSession",
                           g_variant_new("(@a{sv})", options_with_token("zarn_create" + tag,
                                                                        {{"session_handle_token",
                                                                          g_variant_new_string(("zarn" + tag).c_str())}})),
                           "zarn_create" + tag, quick, false);
    if (!created) return make_error(created.error());
    const gchar* handle = nullptr;
    std::string session;
    if (g_variant_lookup(*created, "session_handle", "&s", &handle) && handle) session = handle;
    g_variant_unref(*created);
    if (session.empty()) return make_error("The desktop's RemoteDesktop portal made no session");
    const auto close_session = [&] {
        GVariant* closed = g_dbus_connection_call_sync(s.bus, kPortal, session.c_str(), "org.freedesktop.portal.Session",
                                                       "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                       nullptr);
        if (closed) g_variant_unref(closed);
    };
    const bool pointer = no_pointer.empty();
    auto selected = request(
        s.bus, "SelectDevices",
        g_variant_new("(o@a{sv})", session.c_str(),
                      options_with_token("zarn_select" + tag,
                                         {{"types", g_variant_new_uint32(pointer ? kKeyboard | kPointer : kKeyboard)}})),
        "zarn_select" + tag, quick, false);
    if (!selected) {
        close_session();
        return make_error(selected.error());
    }
    g_variant_unref(*selected);
    if (pointer) {
        auto sources = request(s.bus, "SelectSources",
                               g_variant_new("(o@a{sv})", session.c_str(),
                                             options_with_token("zarn_sources" + tag,
                                                                {{"types", g_variant_new_uint32(kMonitor)},
                                                                 {"multiple", g_variant_new_boolean(TRUE)}})),
                               "zarn_sources" + tag, quick, false, kScreenCast);
        if (!sources) {
            close_session();
            return make_error(sources.error());
        }
        g_variant_unref(*sources);
    }
    // This is where the desktop asks the user.
    auto started = request(s.bus, "Start",
                           g_variant_new("(os@a{sv})", session.c_str(), "", options_with_token("zarn_start" + tag, {})),
                           "zarn_start" + tag, consent_deadline(), true);
    if (!started) {
        close_session();
        return make_error(started.error());
    }
    guint32 devices = 0;
    g_variant_lookup(*started, "devices", "u", &devices);
    std::vector<Stream> streams = streams_of(*started);
    g_variant_unref(*started);
    if (!(devices & kKeyboard)) {
        close_session();
        return make_error("The desktop allowed no keyboard control");
    }
    s.session = session;
    s.streams.clear();
    s.no_pointer = no_pointer;
    if (pointer && !(devices & kPointer))
        s.no_pointer = "the user allowed the keyboard but not the mouse";
    else if (pointer && streams.empty())
        s.no_pointer = "the desktop shared no monitor, and the mouse is placed by its position on one";
    else if (pointer)
        s.streams = std::move(streams);
    // A desktop without a keyboard of its own gains one with this session's first key; a
    // modifier tapped now makes it appear before any key that matters.
    for (guint32 pressed : {1u, 0u}) {
        GVariant* r = g_dbus_connection_call_sync(s.bus, kPortal, kPortalPath, kInterface, "NotifyKeyboardKeysym",
                                                  g_variant_new("(oa{sv}iu)", session.c_str(), nullptr, XKB_KEY_Shift_L,
                                                                pressed),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
    }
    s.typable.reset();
    if (auto wayland = wl::Session::connect())
        if (auto keymap = (*wayland)->read_keymap()) s.typable = keysyms_of(*keymap);
    return ok_result();
}

class PortalInput final : public InputBackend {
  public:
    Result<void> prepare(const std::vector<Key>& keys) override { return typable(keys); }
    Result<void> press(const Key& key) override { return keysym(key, true); }
    Result<void> release(const Key& key) override { return keysym(key, false); }

    Result<void> type_keys(const std::vector<Key>& keys) override {
        ZARN_TRY(typable(keys));
        for (const auto& key : keys) {
            ZARN_TRY(keysym(key, true));
            ZARN_TRY(keysym(key, false));
        }
        return ok_result();
    }

    // The point's monitor and the point within it; outside every monitor, the nearest edge of
    // the first, as a real pointer stops at the edge.
    Result<void> move_mouse(int32_t x, int32_t y) override {
        Stream target;
        {
            RemoteDesktop& s = state();
            std::lock_guard<std::mutex> guard(s.mutex);
            if (!s.no_pointer.empty()) return make_error(pointer_refusal(s.no_pointer));
            if (s.streams.empty()) return make_error("The desktop ended keyboard and mouse control");
            target = s.streams.front();
            for (const Stream& stream : s.streams)
                if (x >= stream.x && x < stream.x + stream.width && y >= stream.y && y < stream.y + stream.height)
                    target = stream;
        }
        const double sx = std::clamp<double>(x - target.x, 0, target.width - 1);
        const double sy = std::clamp<double>(y - target.y, 0, target.height - 1);
        return notify("NotifyPointerMotionAbsolute", [&](const char* session) {
            return g_variant_new("(oa{sv}udd)", session, nullptr, target.node, sx, sy);
        });
    }

    Result<void> click(MouseButton button) override {
        {
            RemoteDesktop& s = state();
            std::lock_guard<std::mutex> guard(s.mutex);
            if (!s.no_pointer.empty()) return make_error(pointer_refusal(s.no_pointer));
        }
        const gint32 code = button == MouseButton::Left ? BTN_LEFT : button == MouseButton::Middle ? BTN_MIDDLE : BTN_RIGHT;
        for (guint32 pressed : {1u, 0u})
            ZARN_TRY(notify("NotifyPointerButton", [&](const char* session) {
                return g_variant_new("(oa{sv}iu)", session, nullptr, code, pressed);
            }));
        return ok_result();
    }

  private:
    static std::string pointer_refusal(const std::string& why) {
        return "On this desktop Zarn Vezu can type but not click: " + why;
    }

    // Every key of `keys` is on the desktop's layout; otherwise nothing is typed and the error
    // names the first character that is not.
    static Result<void> typable(const std::vector<Key>& keys) {
        RemoteDesktop& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        for (const auto& key : keys) {
            const uint32_t sym = xkb_keysym_for(key);
            const bool known = s.typable ? s.typable->count(sym) > 0 : (sym >= 0x20 && sym <= 0x7e) || std::holds_alternative<NamedKey>(key);
            if (known) continue;
            char shown[16] = "?";
            if (xkb_keysym_to_utf8(sym, shown, sizeof shown) <= 0) std::snprintf(shown, sizeof shown, "?");
            return make_error(std::string("This desktop types through its remote-control portal, which can only press "
                                          "the keys of its keyboard layout, and that layout has no key for \"") +
                              shown + "\"; nothing was typed");
        }
        return ok_result();
    }

    static Result<void> keysym(const Key& key, bool pressed) {
        const gint32 sym = static_cast<gint32>(xkb_keysym_for(key));
        return notify("NotifyKeyboardKeysym", [&](const char* session) {
            return g_variant_new("(oa{sv}iu)", session, nullptr, sym, pressed ? 1u : 0u);
        });
    }

    template <typename Make>
    static Result<void> notify(const char* method, Make make) {
        RemoteDesktop& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.session.empty()) return make_error("The desktop ended keyboard and mouse control");
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(s.bus, kPortal, kPortalPath, kInterface, method,
                                                  make(s.session.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &error);
        if (r) {
            g_variant_unref(r);
            return ok_result();
        }
        // The session ended (the user stopped sharing, the desktop closed it): the next use asks
        // again.
        s.session.clear();
        std::string text = error ? error->message : "no answer";
        g_clear_error(&error);
        return make_error("The desktop ended keyboard and mouse control (" + text + "); try again to be asked anew");
    }
};

}  // namespace

Result<std::unique_ptr<InputBackend>> portal_open_input(const std::string& no_pointer) {
    RemoteDesktop& s = state();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.session.empty()) ZARN_TRY(start_locked(s, no_pointer));
    }
    return std::unique_ptr<InputBackend>(std::make_unique<PortalInput>());
}

}  // namespace zarn
