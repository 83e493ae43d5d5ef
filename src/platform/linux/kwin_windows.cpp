// The windows on screen and the focused one on KDE Plasma, asked of KWin itself: KWin tells other
// programs about its windows only to scripts it runs, so each reading loads a small script over
// D-Bus that calls back with the list as JSON, waits for that call under a deadline and unloads
// the script. The call back is accepted only from KWin.
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "platform/linux/desktop_providers.h"
#include "platform/linux/private_bus.h"

namespace zarn {
namespace {

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kReportPath = "/dev/zarn/desk/KWinWindows";
constexpr const char* kReportInterface = "dev.zarn.desk.KWinWindows";
constexpr auto kDeadline = std::chrono::seconds(5);

// Both the names of KWin 6 (windowList, activeWindow) and of KWin 5 (clientList, activeClient).
// Only windows a person works in are listed: normal windows and dialogs that are not minimised.
constexpr const char* kScript = R"js((function () {
  var list = workspace.windowList ? workspace.windowList() : workspace.clientList();
  var active = workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient;
  var out = [];
  for (var i = 0; i < list.length; ++i) {
    var w = list[i];
    if ((!w.normalWindow && !w.dialog) || w.minimized) continue;
    out.push({pid: w.pid, title: String(w.caption || ""), app: String(w.resourceClass || ""),
              width: Math.round(w.width), height: Math.round(w.height), active: w === active});
  }
  callDBus("@SERVICE@", "@PATH@", "@INTERFACE@", "Report", JSON.stringify(out));
})();
)js";

constexpr const char* kIntrospection =
    "<node><interface name='dev.zarn.desk.KWinWindows'>"
    "<method name='Report'><arg type='s' name='windows' direction='in'/></method>"
    "</interface></node>";

struct Reading {
    std::string kwin_owner;  // KWin's unique bus name: the only caller accepted
    bool done = false;
    std::string json;
};

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* reading = static_cast<Reading*>(data);
    if (!sender || reading->kwin_owner != sender || std::string(method) != "Report") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "Only KWin reports windows here");
        return;
    }
    const gchar* text = nullptr;
    g_variant_get(parameters, "(&s)", &text);
    reading->json = text ? text : "";
    reading->done = true;
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
               GVariant* args, const GVariantType* reply_type, std::string& error_text) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kKWin, path, interface, method, args, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) error_text = error ? error->message : "no answer";
    g_clear_error(&error);
    return reply;
}

Result<WindowListing> listing_from(const std::string& text) {
    const nlohmann::json windows = nlohmann::json::parse(text, nullptr, false);
    if (!windows.is_array()) return make_error("KWin's window list could not be read");
    WindowListing listing;
    std::vector<OnScreenWindow> rest;
    for (const auto& w : windows) {
        if (!w.is_object()) continue;
        OnScreenWindow window;
        const auto number = [&](const char* key) -> std::optional<uint32_t> {
            auto it = w.find(key);
            if (it == w.end() || !it->is_number_integer() || it->get<int64_t>() <= 0 ||
                it->get<int64_t>() > UINT32_MAX)
                return std::nullopt;
            return static_cast<uint32_t>(it->get<int64_t>());
        };
        window.owner_pid = number("pid");
        window.width = number("width");
        window.height = number("height");
        window.title = w.value("title", std::string());
        window.app = w.value("app", std::string());
        if (window.app.empty() && window.owner_pid) window.app = process_name(*window.owner_pid);
        if (w.value("active", false)) {
            listing.frontmost_pid = window.owner_pid;
            listing.windows.insert(listing.windows.begin(), std::move(window));
        } else {
            rest.push_back(std::move(window));
        }
    }
    for (auto& w : rest) listing.windows.push_back(std::move(w));
    return listing;
}

}  // namespace

Result<WindowListing> kwin_read_on_screen_windows() {
    auto opened = PrivateBus::open("KWin");
    if (!opened) return make_error(opened.error());
    GDBusConnection* bus = (*opened)->connection();
    Reading reading;
    guint object = 0;
    std::string script_path, plugin;
    const auto finish = [&](Result<WindowListing> r) {
        if (!plugin.empty()) {
            std::string ignored;
            if (GVariant* v = call(bus, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                                   g_variant_new("(s)", plugin.c_str()), nullptr, ignored))
                g_variant_unref(v);
        }
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (!script_path.empty()) std::remove(script_path.c_str());
        return r;
    };

    std::string failure;
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kKWin), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!owner) return finish(make_error("KWin is not running on this session's bus"));
    const gchar* owner_name = nullptr;
    g_variant_get(owner, "(&s)", &owner_name);
    reading.kwin_owner = owner_name ? owner_name : "";
    g_variant_unref(owner);

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(bus, kReportPath, node->interfaces[0], &kVTable, &reading,
                                               nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (!object) return finish(make_error("KWin's window list cannot be received"));

    // The script names our connection and object; KWin reads it from a file only we can read.
    std::random_device random;
    plugin = "zarn_windows_" + std::to_string(getpid()) + "_" + std::to_string(random());
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string pattern = std::string(runtime && *runtime ? runtime : "/tmp") + "/zarn-kwin-XXXXXX.js";
    const int fd = mkstemps(pattern.data(), 3);
    if (fd < 0) {
        plugin.clear();
        return finish(make_error("KWin's script could not be written"));
    }
    script_path = pattern;
    std::string script = replace_all(kScript, "@SERVICE@", g_dbus_connection_get_unique_name(bus));
    script = replace_all(script, "@PATH@", kReportPath);
    script = replace_all(script, "@INTERFACE@", kReportInterface);
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    if (!written) {
        plugin.clear();
        return finish(make_error("KWin's script could not be written"));
    }

    GVariant* loaded = call(bus, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                            g_variant_new("(ss)", script_path.c_str(), plugin.c_str()), G_VARIANT_TYPE("(i)"),
                            failure);
    if (!loaded) {
        plugin.clear();
        return finish(make_error("KWin does not run scripts for other programs: " + failure));
    }
    gint32 id = -1;
    g_variant_get(loaded, "(i)", &id);
    g_variant_unref(loaded);
    if (id < 0) return finish(make_error("KWin refused to load the script that lists its windows"));
    // KWin 5 publishes a loaded script under /<id>, later versions under /Scripting/Script<id>.
    const std::string paths[] = {"/" + std::to_string(id), "/Scripting/Script" + std::to_string(id)};
    bool started = false;
    for (const auto& path : paths) {
        if (GVariant* ran = call(bus, path.c_str(), "org.kde.kwin.Script", "run", nullptr, nullptr, failure)) {
            g_variant_unref(ran);
            started = true;
            break;
        }
    }
    if (!started) return finish(make_error("KWin did not run the script that lists its windows: " + failure));

    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!reading.done && std::chrono::steady_clock::now() < deadline) (*opened)->pump();
    if (!reading.done) return finish(make_error("KWin did not report its windows in time"));
    return finish(listing_from(reading.json));
}

}  // namespace zarn
