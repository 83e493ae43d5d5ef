/*
 * Opens a URL with the desktop's default handler through GIO, reporting GIO's own message on
 * failure or a generic one.
 */
#include <gio/gio.h>

#include "platform/opener.h"

namespace zarn {

Result<void> open_url_in_browser(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "cannot open " + url;
        if (error) g_error_free(error);
        return make_error(text);
    }
    return ok_result();
}

}  // namespace zarn
