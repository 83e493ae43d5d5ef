// Single instance through GApplication: the first process owns the application id on the
// session bus; a later one forwards its URLs as an "open" request and ends.
#include <gio/gio.h>

#include "common/log.h"
#include "platform/instance.h"

namespace zarn {
namespace {

// Boxes the callbacks for the signal handlers; it stays for the process's lifetime, as nothing
// here frees it.
struct Handlers {
    InstanceCallbacks callbacks;
};

// Set only when this process owns the application id. Until then, add_instance_action does
// nothing.
GApplication* g_primary = nullptr;

// Runs the function stored with the handler; the destroy notify in add_instance_action deletes it.
void on_action(GSimpleAction*, GVariant*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

// URLs a later process forwards arrive here as files and are turned back into URI strings. Files
// without a URI are skipped, so the list can be shorter than n_files.
void on_open(GApplication*, GFile** files, gint n_files, gchar*, gpointer data) {
    auto* handlers = static_cast<Handlers*>(data);
    std::vector<std::string> urls;
    for (gint i = 0; i < n_files; ++i) {
        gchar* uri = g_file_get_uri(files[i]);
        if (uri) urls.emplace_back(uri);
        g_free(uri);
    }
    if (handlers->callbacks.on_open) handlers->callbacks.on_open(urls);
}

void on_activate(GApplication*, gpointer data) {
    auto* handlers = static_cast<Handlers*>(data);
    if (handlers->callbacks.on_activate) handlers->callbacks.on_activate();
}

}  // namespace

InstanceRole claim_single_instance(const std::string& app_id, const std::vector<std::string>& urls,
                                   InstanceCallbacks callbacks, const std::string& action) {
    // An invalid id never reaches the bus; the process then runs on its own.
    if (!g_application_id_is_valid(app_id.c_str())) return InstanceRole::Standalone;
    // The instance lives as long as the process.
    GApplication* app = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_OPEN);
    auto* handlers = new Handlers{std::move(callbacks)};
    g_signal_connect(app, "open", G_CALLBACK(on_open), handlers);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), handlers);
    GError* error = nullptr;
    // If registration fails, this process does not coordinate with others.
    if (!g_application_register(app, nullptr, &error)) {
        if (error) g_error_free(error);
        return InstanceRole::Standalone;
    }
    // Not remote means this process won the id. The hold keeps the application alive without any
    // windows.
    if (!g_application_get_is_remote(app)) {
        g_application_hold(app);
        g_primary = app;
        return InstanceRole::Primary;
    }
    // A named action takes precedence over URLs. With neither, the primary just gets "activate".
    if (!action.empty()) {
        g_action_group_activate_action(G_ACTION_GROUP(app), action.c_str(), nullptr);
    } else if (urls.empty()) {
        g_application_activate(app);
    } else {
        std::vector<GFile*> files;
        for (const auto& url : urls) files.push_back(g_file_new_for_uri(url.c_str()));
        g_application_open(app, files.data(), static_cast<gint>(files.size()), "");
        for (GFile* f : files) g_object_unref(f);
    }
    // Flushes the bus so the request has gone out before this process returns Remote and ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return InstanceRole::Remote;
}

// Call this only after claim_single_instance returned Primary; otherwise the action is silently
// dropped.
void add_instance_action(const std::string& name, std::function<void()> fn) {
    if (!g_primary) return;
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    g_signal_connect_data(action, "activate", G_CALLBACK(on_action), new std::function<void()>(std::move(fn)),
                          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(g_primary), G_ACTION(action));
    // The action map keeps its own reference, so dropping ours does not destroy the action.
    g_object_unref(action);
}

}  // namespace zarn
