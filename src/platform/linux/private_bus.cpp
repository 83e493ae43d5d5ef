/*
 * Opens a session-bus connection of its own, tied to a new main context that is pushed as this
 * thread's default first, so the connection's replies and signals are dispatched only when pump
 * runs that context; the destructor closes the connection before popping and releasing the
 * context.
 */
#include "platform/linux/private_bus.h"

namespace zarn {

Result<std::unique_ptr<PrivateBus>> PrivateBus::open(const std::string& peer) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        std::string text = error ? error->message : "no session bus";
        g_clear_error(&error);
        return make_error(peer + " cannot be reached: " + text);
    }
    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    bus->context_ = g_main_context_new();
    // Pushed before the connection is made, so the connection attaches its dispatch to this
    // context rather than the global default.
    g_main_context_push_thread_default(bus->context_);
    bus->bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    // Returning here destroys `bus`, whose destructor still pops and releases the context pushed
    // above.
    if (!bus->bus_) {
        std::string text = error ? error->message : "no answer";
        g_clear_error(&error);
        return make_error(peer + " cannot be reached: " + text);
    }
    return bus;
}

PrivateBus::~PrivateBus() {
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    if (context_) {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
}

void PrivateBus::pump() {
    // Non-blocking: when nothing was dispatched it sleeps 5 ms, so a caller looping on pump does
    // not spin.
    if (!g_main_context_iteration(context_, FALSE)) g_usleep(5000);
}

}  // namespace zarn
