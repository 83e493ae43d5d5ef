// Screen capture through the desktop's Screenshot portal (GNOME, KDE and others): one
// non-interactive request; the desktop may ask the user the first time and remembers the answer.
// The answer arrives as a signal on a request object, so the call runs its own main context on a
// private bus connection and never waits past a deadline.
#include <gio/gio.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "platform/desktop_session.h"
#include "platform/linux/desktop_providers.h"
#include "platform/linux/private_bus.h"

namespace zarn {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

struct Answer {
    bool done = false;
    guint32 response = 2;
    std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &answer->response, &results);
    const gchar* uri = nullptr;
    if (results && g_variant_lookup(results, "uri", "&s", &uri) && uri) answer->uri = uri;
    if (results) g_variant_unref(results);
    answer->done = true;
}

// The answer the desktop's permission store holds for screenshots by programs outside a sandbox:
// "yes" or "no" (the portal then answers without asking anyone), "" when nobody has answered yet
// (the portal will ask), nullopt when there is no store to read.
std::optional<std::string> stored_screenshot_answer(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "Lookup", g_variant_new("(ss)", "screenshot", "screenshot"),
        G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        // No entry at all: nobody has answered yet, so the desktop will ask.
        const bool not_found = error && g_dbus_error_is_remote_error(error) &&
                               std::strstr(g_dbus_error_get_remote_error(error), "NotFound");
        g_clear_error(&error);
        return not_found ? std::optional<std::string>("") : std::nullopt;
    }
    GVariant* apps = g_variant_get_child_value(reply, 0);
    std::string stored;
    GVariant* answers = g_variant_lookup_value(apps, "", G_VARIANT_TYPE("as"));
    if (answers) {
        gsize count = 0;
        const gchar** values = g_variant_get_strv(answers, &count);
        if (count > 0) stored = values[0];
        g_free(values);
        g_variant_unref(answers);
    }
    g_variant_unref(apps);
    g_variant_unref(reply);
    return stored;
}

Result<RgbaImage> read_png(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return make_error("The desktop's screenshot could not be read");
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    if (image.width == 0 || image.height == 0 ||
        uint64_t{image.width} * image.height > (1ull << 28)) {
        png_image_free(&image);
        return make_error("The desktop's screenshot has an impossible size");
    }
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return make_error("The desktop's screenshot could not be read");
    }
    return out;
}

}  // namespace

std::chrono::milliseconds consent_deadline() {
    // The user may need a while to read the desktop's question; tests shorten the wait.
    if (const char* text = std::getenv("ZARN_CONSENT_TIMEOUT_MS")) {
        char* end = nullptr;
        const long ms = std::strtol(text, &end, 10);
        if (end && !*end && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::seconds(60);
}

Result<RgbaImage> portal_capture_screen() {
    auto opened = PrivateBus::open("The desktop portal");
    if (!opened) return make_error(opened.error());
    GDBusConnection* bus = (*opened)->connection();
    GError* error = nullptr;
    const auto finish = [&](Result<RgbaImage> r) {
        g_clear_error(&error);
        return r;
    };

    // The request object's path is known before the call, so the answer cannot slip past.
    std::string sender = g_dbus_connection_get_unique_name(bus);
    sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    std::random_device random;
    const std::string token = "zarn" + std::to_string(random());
    const std::string request = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    Answer answer;
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, kPortal, "org.freedesktop.portal.Request", "Response", request.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_response, &answer, nullptr);
    // The match rule is added by hand: the flag above keeps GLib from adding a broader one.
    const std::string rule =
        "type='signal',sender='" + std::string(kPortal) +
        "',interface='org.freedesktop.portal.Request',member='Response',path='" + request + "'";
    GVariant* added = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
        g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (added) g_variant_unref(added);
    g_clear_error(&error);

    const std::optional<std::string> stored = stored_screenshot_answer(bus);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortal, kPortalPath, "org.freedesktop.portal.Screenshot", "Screenshot",
        g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &error);
    if (!reply) {
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        return finish(make_error(std::string("The desktop's Screenshot portal refused: ") +
                                 (error ? error->message : "no answer")));
    }
    g_variant_unref(reply);

    // The page hears that the desktop asks the user unless the permission store says it will not;
    // without a store to read, a wait of half a second counts as asking (a remembered answer
    // comes back sooner).
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + consent_deadline();
    bool asked = false;
    if (stored && stored->empty()) {
        asked = true;
        notify_consent("screenCapture", ConsentState::Asking, "");
    }
    while (!answer.done) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (!asked && !stored && now - started > std::chrono::milliseconds(500)) {
            asked = true;
            notify_consent("screenCapture", ConsentState::Asking, "");
        }
        (*opened)->pump();
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    if (!answer.done) {
        // Withdraw the question so no dialog stays behind on the user's screen.
        GVariant* closed = g_dbus_connection_call_sync(
            bus, kPortal, request.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (closed) g_variant_unref(closed);
        const std::string message =
            "The desktop did not answer the request for screen access in time; allow Zarn Vezu to "
            "take screenshots in the desktop's privacy settings and try again";
        notify_consent("screenCapture", ConsentState::TimedOut, message);
        return finish(make_error(message));
    }
    if (answer.response == 1) {
        const std::string message = "The user declined screen access";
        notify_consent("screenCapture", ConsentState::Declined, message);
        return finish(make_error(message));
    }
    if (answer.response != 0 || answer.uri.empty()) {
        // The portal answers this way too when screen access is turned off for the app.
        const std::string message =
            "The desktop refused to take a screenshot for Zarn Vezu (screen access may be turned "
            "off for it in the desktop's privacy settings)";
        if (asked) notify_consent("screenCapture", ConsentState::Declined, message);
        return finish(make_error(message));
    }
    if (asked) notify_consent("screenCapture", ConsentState::Granted, "");
    gchar* path = g_filename_from_uri(answer.uri.c_str(), nullptr, nullptr);
    if (!path) return finish(make_error("The desktop's screenshot is not a local file"));
    auto image = read_png(path);
    // The file was made for this request only; the user's pictures folder keeps nothing of it.
    std::remove(path);
    g_free(path);
    return finish(std::move(image));
}

}  // namespace zarn
