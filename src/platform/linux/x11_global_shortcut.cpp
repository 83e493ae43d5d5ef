// The global shortcut on X11: a connection of its own (confined to the main loop's thread, which
// reads its events through a file-descriptor watch), a passive key grab on the root window, and
// errors collected by the process's one X error handler instead of a handler swapped in and out.
#include <glib-unix.h>

#include <memory>

#include "platform/global_shortcut.h"
#include "platform/linux/x11_connection.h"

namespace zarn {
namespace {

struct Grab {
    std::unique_ptr<x11::Connection> connection;
    KeyCode keycode = 0;
    unsigned modifiers = 0;
    std::function<void()> on_press;
    guint watch = 0;
};

Grab& grab_state() {
    static Grab grab;
    return grab;
}

// Num Lock (Mod2) and Caps Lock must not stop the shortcut from working.
constexpr unsigned kLockVariants[] = {0u, LockMask, Mod2Mask, LockMask | Mod2Mask};

gboolean on_events(gint, GIOCondition, gpointer) {
    Grab& g = grab_state();
    if (!g.connection) return G_SOURCE_REMOVE;
    Display* display = g.connection->get();
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
        if (event.type == KeyPress && event.xkey.keycode == g.keycode &&
            (event.xkey.state & relevant) == g.modifiers && g.on_press)
            g.on_press();
    }
    return G_SOURCE_CONTINUE;
}

void release(Grab& g) {
    if (g.watch) g_source_remove(g.watch);
    g.watch = 0;
    if (g.connection && g.keycode) {
        for (unsigned extra : kLockVariants)
            XUngrabKey(g.connection->get(), g.keycode, g.modifiers | extra, g.connection->root());
        XSync(g.connection->get(), False);
    }
    g.connection.reset();
    g.keycode = 0;
}

}  // namespace

Result<void> x11_grab_global_shortcut(const std::string& key, unsigned modifiers,
                                      std::function<void()> on_press) {
    Grab& g = grab_state();
    release(g);
    auto connection = std::make_unique<x11::Connection>();
    if (!*connection) return make_error("global shortcuts need an X11 display");
    Display* display = connection->get();
    const KeySym keysym = XStringToKeysym(key.c_str());
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (keycode == 0) return make_error("the key is not on this keyboard");
    unsigned mods = 0;
    if (modifiers & kShortcutShift) mods |= ShiftMask;
    if (modifiers & kShortcutControl) mods |= ControlMask;
    if (modifiers & kShortcutAlt) mods |= Mod1Mask;
    if (modifiers & kShortcutSuper) mods |= Mod4Mask;

    (void)connection->take_error();
    for (unsigned extra : kLockVariants)
        XGrabKey(display, keycode, mods | extra, connection->root(), True, GrabModeAsync,
                 GrabModeAsync);
    if (const int error = connection->take_error(); error != 0) {
        for (unsigned extra : kLockVariants)
            XUngrabKey(display, keycode, mods | extra, connection->root());
        XSync(display, False);
        return make_error(error == BadAccess ? "the shortcut is already taken by another program"
                                             : "the X server refused the shortcut");
    }
    g.connection = std::move(connection);
    g.keycode = keycode;
    g.modifiers = mods;
    g.on_press = std::move(on_press);
    g.watch = g_unix_fd_add(ConnectionNumber(display), G_IO_IN, on_events, nullptr);
    return ok_result();
}

}  // namespace zarn
