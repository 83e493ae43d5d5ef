// Application launching through GIO: installed applications come from the desktop entries of
// the XDG data folders; anything else is opened with the default handler for its type.
#include <gio/gio.h>

#include <string>

#include "platform/launcher.h"

namespace zarn {
namespace {

struct Folded {
    gchar* text;
    explicit Folded(const char* s) : text(s ? g_utf8_casefold(s, -1) : nullptr) {}
    ~Folded() { g_free(text); }
    bool operator==(const Folded& other) const {
        return text && other.text && g_strcmp0(text, other.text) == 0;
    }
};

bool name_matches(GAppInfo* app, const Folded& wanted) {
    if (Folded(g_app_info_get_name(app)) == wanted) return true;
    if (Folded(g_app_info_get_display_name(app)) == wanted) return true;
    // "firefox" also finds firefox.desktop, whatever its display name.
    if (const char* id = g_app_info_get_id(app)) {
        std::string stem = id;
        if (stem.size() > 8 && stem.compare(stem.size() - 8, 8, ".desktop") == 0) {
            stem.resize(stem.size() - 8);
        }
        if (Folded(stem.c_str()) == wanted) return true;
    }
    return false;
}

// The first installed application whose name matches, preferring those shown in menus.
GAppInfo* find_application(const std::string& name) {
    if (!g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr)) return nullptr;
    const Folded wanted(name.c_str());
    GList* all = g_app_info_get_all();
    GAppInfo* found = nullptr;
    for (int pass = 0; pass < 2 && !found; ++pass) {
        for (GList* l = all; l; l = l->next) {
            auto* app = static_cast<GAppInfo*>(l->data);
            if ((pass == 0) != static_cast<bool>(g_app_info_should_show(app))) continue;
            if (name_matches(app, wanted)) {
                found = G_APP_INFO(g_object_ref(app));
                break;
            }
        }
    }
    g_list_free_full(all, g_object_unref);
    return found;
}

std::string take_message(GError* error, const std::string& fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

}  // namespace

Result<void> launch_application(const std::string& name) {
    if (name.find('\0') != std::string::npos) return make_error("Invalid application name");
    if (GAppInfo* app = find_application(name)) {
        GError* error = nullptr;
        const gboolean launched = g_app_info_launch(app, nullptr, nullptr, &error);
        g_object_unref(app);
        if (!launched)
            return make_error("Failed to launch " + name + ": " +
                              take_message(error, "unknown error"));
        return ok_result();
    }
    // Not an application: a file, folder or URL. The name goes to GIO as a location, never
    // through a command line, so a leading "-" stays part of a file name.
    GFile* file = g_file_new_for_commandline_arg(name.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    const gboolean opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!opened)
        return make_error("Failed to open " + name + ": " + take_message(error, "unknown error"));
    return ok_result();
}

}  // namespace zarn
