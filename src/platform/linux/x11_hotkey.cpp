// The program's headers come first: Xlib defines "Status" as a macro.
#include "app/app_state.h"
#include "platform/linux/x11_hotkey.h"
#include "window/hotkey.h"
#include "window/window_modes.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace zarn {
namespace {

struct Grab {
    App* app = nullptr;
    KeyCode keycode = 0;
    unsigned modifiers = 0;
};

Grab& grab_state() {
    static Grab grab;
    return grab;
}

int g_grab_error = 0;
int record_error(Display*, XErrorEvent* event) {
    g_grab_error = event->error_code;
    return 0;
}

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer) {
    auto* event = static_cast<XEvent*>(xevent);
    Grab& g = grab_state();
    if (event->type != KeyPress || !g.app) return GDK_FILTER_CONTINUE;
    const unsigned relevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    if (event->xkey.keycode == g.keycode && (event->xkey.state & relevant) == g.modifiers) {
        toggle_visibility(g.app->shell.window);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace

HotkeyOutcome register_global_hotkey(App& app, const std::string& text) {
    using Status = HotkeyOutcome::Status;
    auto parsed = parse_hotkey(text);
    if (!parsed) return {Status::ParseFailed, parsed.error()};
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return {Status::RegisterFailed, "global shortcuts need an X11 display"};
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    KeySym keysym = XStringToKeysym(parsed->key.c_str());
    KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(x, keysym);
    if (keycode == 0) return {Status::RegisterFailed, "the key is not on this keyboard"};
    unsigned mods = 0;
    if (parsed->modifiers & kHotkeyShift) mods |= ShiftMask;
    if (parsed->modifiers & kHotkeyControl) mods |= ControlMask;
    if (parsed->modifiers & kHotkeyAlt) mods |= Mod1Mask;
    if (parsed->modifiers & kHotkeySuper) mods |= Mod4Mask;

    Window root = DefaultRootWindow(x);
    XSync(x, False);
    g_grab_error = 0;
    auto previous = XSetErrorHandler(record_error);
    // Num Lock (Mod2) and Caps Lock must not stop the shortcut from working.
    for (unsigned extra : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask),
                           static_cast<unsigned>(LockMask | Mod2Mask)})
        XGrabKey(x, keycode, mods | extra, root, True, GrabModeAsync, GrabModeAsync);
    XSync(x, False);
    XSetErrorHandler(previous);
    if (g_grab_error != 0) {
        for (unsigned extra : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask),
                               static_cast<unsigned>(LockMask | Mod2Mask)})
            XUngrabKey(x, keycode, mods | extra, root);
        return {Status::RegisterFailed, g_grab_error == BadAccess ? "the shortcut is already taken by another program"
                                                                  : "the X server refused the shortcut"};
    }
    Grab& g = grab_state();
    g.app = &app;
    g.keycode = keycode;
    g.modifiers = mods;
    gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
    return {};
}

}  // namespace zarn
