// The windows on screen and the focused one on wlroots compositors without an IPC of their own
// that we speak (sway has one, with process ids): the foreign-toplevel list, which names each
// window's title and application id and marks the activated one. It names no process, so the
// windows it lists carry none. The list is bound once per session and kept current by the
// compositor's events on the dispatch thread; a reading copies it.
#include <algorithm>
#include <map>

#include "foreign_toplevel-client.h"
#include "platform/linux/desktop_providers.h"
#include "platform/linux/wayland_session.h"

namespace zarn {
namespace {

struct Toplevel {
    uint64_t order = 0;  // when the compositor announced it
    // What the last "done" made current; pending changes wait for it.
    std::string title, app_id, pending_title, pending_app_id;
    bool activated = false, minimized = false, pending_activated = false, pending_minimized = false;
    bool complete = false;  // a first "done" arrived
};

struct Toplevels {
    uint64_t owner = 0;  // the session's id
    zwlr_foreign_toplevel_manager_v1* manager = nullptr;
    std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> windows;
    uint64_t announced = 0;
    bool finished = false;
};

Toplevels g_toplevels;  // guarded by the owning session's lock once set up
std::mutex g_setup;

void on_title(void*, zwlr_foreign_toplevel_handle_v1* h, const char* title) {
    g_toplevels.windows[h].pending_title = title ? title : "";
}
void on_app_id(void*, zwlr_foreign_toplevel_handle_v1* h, const char* app_id) {
    g_toplevels.windows[h].pending_app_id = app_id ? app_id : "";
}
void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void on_state(void*, zwlr_foreign_toplevel_handle_v1* h, wl_array* states) {
    Toplevel& t = g_toplevels.windows[h];
    t.pending_activated = t.pending_minimized = false;
    const auto* state = static_cast<const uint32_t*>(states->data);
    for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
        if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) t.pending_activated = true;
        if (state[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED) t.pending_minimized = true;
    }
}
void on_done(void* data, zwlr_foreign_toplevel_handle_v1* h) {
    Toplevel& t = g_toplevels.windows[h];
    t.title = t.pending_title;
    t.app_id = t.pending_app_id;
    t.activated = t.pending_activated;
    t.minimized = t.pending_minimized;
    t.complete = true;
    static_cast<wl::Session*>(data)->notify();
}
void on_closed(void* data, zwlr_foreign_toplevel_handle_v1* h) {
    g_toplevels.windows.erase(h);
    zwlr_foreign_toplevel_handle_v1_destroy(h);
    static_cast<wl::Session*>(data)->notify();
}
void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
const zwlr_foreign_toplevel_handle_v1_listener kHandleListener = {
    on_title, on_app_id, on_output, on_output, on_state, on_done, on_closed, on_parent};

void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* h) {
    g_toplevels.windows[h].order = ++g_toplevels.announced;
    zwlr_foreign_toplevel_handle_v1_add_listener(h, &kHandleListener, data);
}
void on_finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
    zwlr_foreign_toplevel_manager_v1_destroy(manager);
    if (g_toplevels.manager == manager) g_toplevels.manager = nullptr;
    g_toplevels.finished = true;
    static_cast<wl::Session*>(data)->notify();
}
const zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {on_toplevel, on_finished};

}  // namespace

Result<WindowListing> wlr_read_on_screen_windows() {
    auto got = wl::Session::get();
    if (!got) return make_error(got.error());
    wl::Session& session = **got;
    auto held = session.lock();
    {
        std::lock_guard<std::mutex> guard(g_setup);
        if (g_toplevels.owner != session.id()) {
            g_toplevels = Toplevels{};
            g_toplevels.owner = session.id();
            g_toplevels.manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
                session.bind(zwlr_foreign_toplevel_manager_v1_interface.name,
                             &zwlr_foreign_toplevel_manager_v1_interface, 3));
            if (!g_toplevels.manager) {
                g_toplevels.owner = 0;
                return make_error("The compositor does not list its windows");
            }
            zwlr_foreign_toplevel_manager_v1_add_listener(g_toplevels.manager, &kManagerListener, &session);
            // The first round announces the windows, the second brings their titles and states.
            ZARN_TRY(session.sync_locked(held));
            ZARN_TRY(session.sync_locked(held));
        }
    }
    if (g_toplevels.finished) return make_error("The compositor stopped listing its windows");
    std::vector<const Toplevel*> shown;
    for (const auto& [handle, t] : g_toplevels.windows)
        if (t.complete && !t.minimized) shown.push_back(&t);
    // The focused window first, then the others, newest first.
    std::sort(shown.begin(), shown.end(), [](const Toplevel* a, const Toplevel* b) {
        if (a->activated != b->activated) return a->activated;
        return a->order > b->order;
    });
    WindowListing listing;
    listing.first_is_focused = !shown.empty() && shown.front()->activated;
    for (const Toplevel* t : shown) {
        OnScreenWindow window;
        window.title = t->title;
        window.app = t->app_id;
        listing.windows.push_back(std::move(window));
    }
    return listing;
}

}  // namespace zarn
