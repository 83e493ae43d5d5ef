/*
 * Parses the settings' shortcut text into a key and modifiers, then grabs it globally so that each
 * press shows or hides the main window; parse and grab failures come back as a HotkeyOutcome.
 */
#include "shell/gtk/desktop_hotkey.h"

#include "context/app.h"
#include "platform/global_shortcut.h"
#include "window/hotkey.h"
#include "window/window_modes.h"

namespace zarn {

HotkeyOutcome register_desktop_hotkey(const App& app, const std::string& text) {
    using Status = HotkeyOutcome::Status;
    auto parsed = parse_hotkey(text);
    if (!parsed) return {Status::ParseFailed, parsed.error()};
    // The application outlives the main loop that delivers the presses.
    const App* handle = &app;
    auto grabbed = grab_global_shortcut(parsed->key, parsed->modifiers,
                                        [handle] { toggle_visibility(handle->shell.window); });
    if (!grabbed) return {Status::RegisterFailed, grabbed.error()};
    // A default outcome is Status::Registered with an empty error.
    return {};
}

}  // namespace zarn
