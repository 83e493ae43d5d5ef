#pragma once
// The mechanisms behind the desktop seams, one set per kind of session. desktop_dispatch.cpp
// implements the seams by calling whichever mechanism the session probe chose.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/desktop_session.h"
#include "platform/input.h"
#include "platform/screen.h"
#include "platform/sysinfo.h"

namespace zarn {

// One opened input mechanism; the seam's InputSynthesizer forwards to it.
class InputBackend {
  public:
    virtual ~InputBackend() = default;
    virtual Result<void> prepare(const std::vector<Key>& keys) = 0;
    virtual Result<void> press(const Key& key) = 0;
    virtual Result<void> release(const Key& key) = 0;
    virtual Result<void> type_keys(const std::vector<Key>& keys) = 0;
    virtual Result<void> move_mouse(int32_t x, int32_t y) = 0;
    virtual Result<void> click(MouseButton button) = 0;
};

// The keys that type `text`: line breaks as Return ("\r\n" is one), tabs as Tab, other control
// characters and ill-formed UTF-8 skipped, every other character as itself.
std::vector<Key> keys_for_text(std::string_view text);

// The XKB key symbol of a key (a character's own symbol, or the named key's).
uint32_t xkb_keysym_for(const Key& key);

// How long the desktop's question to the user (screen access, remote control) may wait for an
// answer: 60 s, or ZARN_CONSENT_TIMEOUT_MS.
std::chrono::milliseconds consent_deadline();

// The name the kernel keeps for a process (/proc/PID/comm); "" when it is gone.
std::string process_name(uint32_t pid);

// X11: XRandR + XShm, XTEST, the EWMH window list, an X key grab.
// Why the X display named by DISPLAY cannot be opened; nullopt when it opens.
std::optional<std::string> x11_display_fails();
Result<std::vector<DisplayInfo>> x11_list_displays();
Result<RgbaImage> x11_capture_display(uint32_t id);
Result<std::unique_ptr<InputBackend>> x11_open_input();
WindowListing x11_read_on_screen_windows();
Result<void> x11_grab_global_shortcut(const std::string& key, unsigned modifiers,
                                      std::function<void()> on_press);

// wlroots compositors: screencopy, the virtual keyboard and pointer, data control.
Result<std::vector<DisplayInfo>> wlr_list_displays();
Result<RgbaImage> wlr_capture_display(uint32_t id);
Result<std::unique_ptr<InputBackend>> wlr_open_input();
// Attaches the session's virtual keyboard and pointer now rather than at the first operation.
Result<void> wlr_attach_input_devices();

// The selection's text through data control; nullopt when the clipboard holds no text.
Result<std::optional<std::string>> wlr_clipboard_read();
Result<void> wlr_clipboard_write(const std::string& text);

// The foreign-toplevel list of wlroots compositors: titles, application ids, the focused window
// (no processes).
Result<WindowListing> wlr_read_on_screen_windows();

// sway's own IPC: the focused window and the windows on screen.
Result<WindowListing> sway_read_on_screen_windows();
// Floats this process's windows at the given size (centred), or tiles them again.
Result<void> sway_set_own_window_floating(bool floating, int width, int height);

// KWin (KDE Plasma): the windows on screen, read by a script KWin runs for us.
Result<WindowListing> kwin_read_on_screen_windows();

// The Screenshot portal (the desktop may ask the user first, which is reported through
// notify_consent so the page can say so).
Result<RgbaImage> portal_capture_screen();

// Keyboard and mouse through the RemoteDesktop portal: the first use starts its session, which
// the desktop asks the user about. `no_pointer` says why the mouse cannot be offered on this
// desktop; "" asks for the mouse as well, with the monitors it is placed on.
Result<std::unique_ptr<InputBackend>> portal_open_input(const std::string& no_pointer);

// The global hotkey through the GlobalShortcuts portal. Binding finishes later on the main loop
// (the desktop may ask the user); `on_press` runs there at every activation.
Result<void> portal_bind_global_shortcut(const std::string& key, unsigned modifiers,
                                         std::function<void()> on_press);
// The portal's notation of a key combination ("CTRL+ALT+space").
std::string portal_trigger(const std::string& key, unsigned modifiers);
struct PortalShortcutState {
    bool requested = false;  // a binding was asked for in this process
    bool bound = false;      // the desktop confirmed it
    std::string keys;        // the keys the desktop reports ("" when it assigned none)
    std::string failure;     // why binding failed, "" while it has not
};
PortalShortcutState portal_shortcut_state();

// Tells the desktop listener that the desktop asks the user, or how that ended.
void notify_consent(const std::string& facility, ConsentState state, const std::string& message);

}  // namespace zarn
