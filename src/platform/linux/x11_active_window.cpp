// The on-screen windows and the focused application, from the window manager's EWMH hints.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/linux/x11_connection.h"
#include "platform/linux/desktop_providers.h"
#include "platform/sysinfo.h"

namespace zarn {
namespace {

std::optional<uint32_t> window_pid(const x11::Connection& x, Window w) {
    auto pid = x.cardinals(w, "_NET_WM_PID", XA_CARDINAL);
    if (pid.empty() || pid[0] == 0) return std::nullopt;
    return static_cast<uint32_t>(pid[0]);
}

std::string window_title(const x11::Connection& x, Window w) {
    std::string title;
    if (x.text(w, "_NET_WM_NAME", x.atom("UTF8_STRING"), title)) return title;
    // Older clients only set WM_NAME, in Latin-1 or compound text.
    XTextProperty prop{};
    if (!XGetWMName(x.get(), w, &prop) || !prop.value) return "";
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(x.get(), &prop, &list, &count) >= Success && list) {
        if (count > 0 && list[0]) title = list[0];
        XFreeStringList(list);
    }
    XFree(prop.value);
    return title;
}

// The application's name: the class of WM_CLASS ("Firefox", "Gnome-terminal") names the program
// the way the desktop shows it; the process name is the fallback.
std::string application_name(const x11::Connection& x, Window w, uint32_t pid) {
    XClassHint hint{};
    std::string name;
    if (XGetClassHint(x.get(), w, &hint)) {
        if (hint.res_class && *hint.res_class) {
            name = hint.res_class;
        } else if (hint.res_name && *hint.res_name) {
            name = hint.res_name;
        }
        if (hint.res_class) XFree(hint.res_class);
        if (hint.res_name) XFree(hint.res_name);
    }
    return name.empty() ? process_name(pid) : name;
}

}  // namespace

WindowListing x11_read_on_screen_windows() {
    WindowListing listing;
    x11::Connection x;
    if (!x) return listing;
    auto active = x.cardinals(x.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active[0] == None) return listing;
    listing.frontmost_pid = window_pid(x, active[0]);
    if (!listing.frontmost_pid) return listing;

    // The stacking list runs bottom to top; the walk needs front to back.
    auto stack = x.cardinals(x.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    if (stack.empty()) stack = x.cardinals(x.root(), "_NET_CLIENT_LIST", XA_WINDOW);
    if (stack.empty()) stack.push_back(active[0]);
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        const Window w = *it;
        XWindowAttributes attributes{};
        // Minimised and withdrawn windows are not on screen.
        if (!XGetWindowAttributes(x.get(), w, &attributes) || attributes.map_state != IsViewable) {
            continue;
        }
        OnScreenWindow entry;
        entry.owner_pid = window_pid(x, w);
        entry.width = static_cast<uint32_t>(attributes.width);
        entry.height = static_cast<uint32_t>(attributes.height);
        // Names are only read for the focused application's windows; no other can be chosen.
        if (entry.owner_pid && entry.owner_pid == listing.frontmost_pid) {
            entry.title = window_title(x, w);
            entry.app = application_name(x, w, *entry.owner_pid);
        }
        listing.windows.push_back(std::move(entry));
    }
    x.take_error();
    return listing;
}

}  // namespace zarn
