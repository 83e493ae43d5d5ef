// Desktop notifications through the freedesktop notification service on the session bus. It
// needs no registered application id or desktop file, so it works in both shells.
#include <gio/gio.h>

#include "platform/notifications.h"

namespace zarn {

Result<void> send_desktop_notification(const std::string& title, const std::string& body) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string text = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        return make_error(text);
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Zarn Vezu", 0u, "", title.c_str(), body.c_str(),
                      nullptr, nullptr, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::string text = error ? error->message : "notification failed";
        if (error) g_error_free(error);
        return make_error(text);
    }
    g_variant_unref(reply);
    return ok_result();
}

}  // namespace zarn
