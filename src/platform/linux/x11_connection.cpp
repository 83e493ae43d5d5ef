#include "platform/linux/x11_connection.h"

#include <X11/Xatom.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace zarn::x11 {
namespace {

std::mutex g_mutex;
std::map<Display*, int> g_errors;  // our connections and their first unread error
XErrorHandler g_previous = nullptr;

int on_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_errors.find(display);
        if (it != g_errors.end()) {
            if (it->second == 0) it->second = event->error_code;
            return 0;
        }
    }
    // Someone else's connection (the toolkit's): its own handler decides.
    return g_previous ? g_previous(display, event) : 0;
}

void install_handler_once() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous = XSetErrorHandler(on_error); });
}

}  // namespace

Connection::Connection() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return;
    install_handler_once();
    display_ = XOpenDisplay(name);
    if (display_) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_errors[display_] = 0;
    }
}

Connection::~Connection() {
    if (!display_) return;
    XCloseDisplay(display_);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_errors.erase(display_);
}

int Connection::take_error() {
    XSync(display_, False);
    std::lock_guard<std::mutex> lock(g_mutex);
    int error = g_errors[display_];
    g_errors[display_] = 0;
    return error;
}

std::vector<unsigned long> Connection::cardinals(Window w, const char* property, Atom type) const {
    std::vector<unsigned long> out;
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, atom(property), 0, 1 << 16, False, type, &actual_type,
                           &format, &count, &after, &data) != Success) {
        return out;
    }
    if (data && actual_type == type && format == 32) {
        // Xlib hands 32-bit properties over as an array of long, whatever the word size.
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
}

bool Connection::text(Window w, const char* property, Atom type, std::string& out) const {
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, atom(property), 0, 1 << 16, False, type, &actual_type,
                           &format, &count, &after, &data) != Success) {
        return false;
    }
    bool found = data && actual_type == type && format == 8;
    if (found) out.assign(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return found;
}

std::string Connection::open_failure() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return "No X display available (DISPLAY is not set)";
    return std::string("Cannot open X display ") + name;
}

}  // namespace zarn::x11
