// The global hotkey through the desktop's GlobalShortcuts portal (KDE; GNOME 48 and later): one
// portal session for the life of the process, holding the shortcut "toggle". The desktop may ask
// the user to confirm or change the keys, so binding runs asynchronously on the main loop and the
// outcome arrives later: a bound shortcut records the keys the desktop reports, a refused one
// records why, and either way the desktop's facts are probed again so Settings shows the truth.
#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>

#include "common/log.h"
#include "platform/global_shortcut.h"
#include "platform/linux/desktop_providers.h"

namespace zarn {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "toggle";
// Some desktops keep the user's choice of keys under the session's token: a fixed one lets a
// choice made once apply at every start.
constexpr const char* kSessionToken = "zarn_desk";

struct PortalShortcut {
    std::mutex mutex;
    GDBusConnection* bus = nullptr;
    std::string session;  // the portal session's object path once created
    bool bound = false;
    std::string keys;     // the keys as the desktop describes them once bound ("" when none)
    std::string failure;  // why binding failed, "" while it has not
    std::string wanted;   // the trigger asked for (portal notation)
    std::function<void()> on_press;
    guint activated = 0;
    guint response = 0;
    void (*next)(guint32, GVariant*) = nullptr;  // what the pending request's answer goes to
    unsigned serial = 0;
};

PortalShortcut& state() {
    static PortalShortcut* s = new PortalShortcut();  // lives as long as the process
    return *s;
}

// The request object a call with handle token `token` answers on, known before the call so the
// answer cannot slip past.
std::string request_path(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// The shortcut list the portal takes: one entry, with a description and the preferred keys.
GVariant* shortcut_list(const std::string& trigger) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("Show or hide Zarn Vezu"));
    if (!trigger.empty())
        g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(s@a{sv})", kShortcutId, g_variant_builder_end(&props));
    return g_variant_builder_end(&list);
}

// The keys the desktop reports for our shortcut in a response's "shortcuts"; nullopt when the
// shortcut is not listed, "" when it is listed without keys.
std::optional<std::string> trigger_in(GVariant* results) {
    GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!shortcuts) return std::nullopt;
    std::optional<std::string> found;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
        const gchar* text = nullptr;
        if (!found && std::string(id) == kShortcutId)
            found = g_variant_lookup(props, "trigger_description", "&s", &text) && text ? text : "";
        g_variant_unref(props);
    }
    g_variant_unref(shortcuts);
    return found;
}

void finish(bool bound, const std::string& keys, const std::string& failure) {
    PortalShortcut& s = state();
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.bound = bound;
        s.keys = keys;
        s.failure = failure;
    }
    if (!failure.empty()) log_line("global shortcut through the desktop portal failed: " + failure);
    // Settings and the system prompt follow the outcome.
    (void)desktop_facts(true);
}

void call_failed(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    PortalShortcut& s = state();
    if (s.response) g_dbus_connection_signal_unsubscribe(s.bus, s.response);
    s.response = 0;
    finish(false, "", std::string("the portal refused the request: ") + error->message);
    g_error_free(error);
}

void bind_shortcuts();

// One portal request: subscribe to its answer, then call. `next` runs with the response code
// and results.
void portal_request(const char* method, GVariant* parameters, const std::string& token,
                    void (*next)(guint32, GVariant*)) {
    PortalShortcut& s = state();
    const std::string path = request_path(s.bus, token);
    s.next = next;
    s.response = g_dbus_connection_signal_subscribe(
        s.bus, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer) {
            PortalShortcut& st = state();
            g_dbus_connection_signal_unsubscribe(bus, st.response);
            st.response = 0;
            guint32 code = 2;
            GVariant* results = nullptr;
            g_variant_get(params, "(u@a{sv})", &code, &results);
            if (st.next) st.next(code, results);
            g_variant_unref(results);
        },
        nullptr, nullptr);
    g_dbus_connection_call(s.bus, kPortal, kPortalPath, kInterface, method, parameters,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, call_failed,
                           nullptr);
}

const char* refusal(guint32 code) {
    return code == 1 ? "the user cancelled it" : "the desktop refused it";
}

void on_bound(guint32 code, GVariant* results) {
    if (code != 0) return finish(false, "", refusal(code));
    const auto keys = trigger_in(results);
    if (!keys) return finish(false, "", "the desktop did not bind the shortcut");
    finish(true, *keys, "");
}

void on_session(guint32 code, GVariant* results) {
    if (code != 0) return finish(false, "", refusal(code));
    const gchar* handle = nullptr;
    if (!g_variant_lookup(results, "session_handle", "&s", &handle) || !handle)
        return finish(false, "", "the portal created no session");
    state().session = handle;
    bind_shortcuts();
}

void bind_shortcuts() {
    PortalShortcut& s = state();
    const std::string token = "zarn_bind" + std::to_string(++s.serial);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    portal_request("BindShortcuts",
                   g_variant_new("(o@a(sa{sv})sa{sv})", s.session.c_str(), shortcut_list(s.wanted), "",
                                 &options),
                   token, on_bound);
}

void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant* params, gpointer) {
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    PortalShortcut& s = state();
    if (!session || s.session != session || !id || std::string(id) != kShortcutId) return;
    if (s.on_press) s.on_press();
}

}  // namespace

std::string portal_trigger(const std::string& key, unsigned modifiers) {
    // The shortcut notation desktops read: modifier names joined to an XKB key name.
    std::string out;
    if (modifiers & kShortcutControl) out += "CTRL+";
    if (modifiers & kShortcutAlt) out += "ALT+";
    if (modifiers & kShortcutShift) out += "SHIFT+";
    if (modifiers & kShortcutSuper) out += "LOGO+";
    return out + key;
}

Result<void> portal_bind_global_shortcut(const std::string& key, unsigned modifiers,
                                         std::function<void()> on_press) {
    PortalShortcut& s = state();
    const std::string wanted = portal_trigger(key, modifiers);
    if (s.bus) {
        // The session exists: asking again with other keys lets the desktop update them.
        s.on_press = std::move(on_press);
        s.wanted = wanted;
        if (!s.session.empty()) bind_shortcuts();
        return ok_result();
    }
    GError* error = nullptr;
    // The session belongs to this connection, which therefore lives as long as the process;
    // activations arrive on the main loop that calls this.
    s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!s.bus) {
        std::string text = error ? error->message : "no session bus";
        g_clear_error(&error);
        return make_error("The desktop portal cannot be reached: " + text);
    }
    s.on_press = std::move(on_press);
    s.wanted = wanted;
    s.activated = g_dbus_connection_signal_subscribe(s.bus, kPortal, kInterface, "Activated", kPortalPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_activated,
                                                     nullptr, nullptr);
    const std::string token = "zarn_session" + std::to_string(++s.serial);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(kSessionToken));
    // Older portal backends take the shortcuts when the session is made, not when bound.
    g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(wanted));
    portal_request("CreateSession", g_variant_new("(a{sv})", &options), token, on_session);
    return ok_result();
}

PortalShortcutState portal_shortcut_state() {
    PortalShortcut& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return PortalShortcutState{s.bus != nullptr, s.bound, s.keys, s.failure};
}

}  // namespace zarn
