#pragma once
// What the desktop session lets the program do, facility by facility, and through which
// mechanism. The session is probed (not guessed from variables alone): on Wayland the compositor's
// globals, its own IPC and the desktop portals decide; on X11 the X server. The screen, input,
// window and shortcut seams use whatever this probe chose, and report a failure instead of
// pretending when nothing can do the job.
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace zarn {

enum class DesktopSession { Absent, X11, Wayland };

// One facility: whether it works here, the mechanism that does it ("" when none does), why not
// (a sentence naming what is missing and what the user can do), and whether the desktop asks the
// user before the first use.
struct DesktopFacility {
    bool available = false;
    std::string via;
    std::string reason;
    bool needs_consent = false;
    bool operator==(const DesktopFacility&) const = default;
};

struct DesktopFacts {
    DesktopSession session = DesktopSession::Absent;
    std::string desktop;  // "sway", "GNOME", "KDE", ...; "" when unknown
    DesktopFacility screen_capture;
    DesktopFacility input;
    DesktopFacility global_hotkey;
    DesktopFacility active_window;
    DesktopFacility clipboard;
    // The keys the desktop reports for our hotkey when its shortcut portal holds it ("" when not
    // known or none are assigned).
    std::string hotkey_keys;
    // The clipboard can be read while our window is not focused (the history sees every copy).
    bool background_clipboard = false;
    // The probe could not reach the desktop this time; the next use probes again.
    bool provisional = false;
    bool operator==(const DesktopFacts&) const = default;
};

const char* session_name(DesktopSession session);  // "none", "x11", "wayland"

// Tells the probe whether this process shows a window of its own (the desktop window) or runs
// without one (the browser shell). Call before the first probe; without a window, a Wayland
// desktop lets no toolkit clipboard work.
void set_desktop_window_present(bool present);

// The facts of this session, probed on first use and remembered. `refresh` probes again; a
// provider that fails probes again by itself.
DesktopFacts desktop_facts(bool refresh = false);

enum class ConsentState { Asking, Granted, Declined, TimedOut };
const char* consent_state_name(ConsentState state);  // "asking", "granted", "declined", "timedOut"

// Who hears about the desktop: the desktop asking the user for consent (facility "screenCapture"
// or "input"), and facts that changed after a probe. Set once at start-up; called on any thread.
struct DesktopListener {
    std::function<void(const std::string& facility, ConsentState state, const std::string& message)>
        on_consent;
    std::function<void(const DesktopFacts&)> on_facts_changed;
};
void set_desktop_listener(DesktopListener listener);

// Asks a tiling compositor to float our window at this size (the mini bar) or to tile it again;
// nothing where windows float anyway or the compositor cannot be asked. Tiling compositors decide
// floating when a window appears, so a window that changes into a small bar needs the request.
Result<void> float_own_window(bool floating, int width, int height);

// The compositor's own clipboard when the probe found one that works in the background (data
// control); both members are empty otherwise, and the shell's toolkit clipboard applies.
struct SessionClipboard {
    std::function<Result<std::optional<std::string>>()> read;
    std::function<Result<void>(const std::string&)> write;
};
SessionClipboard session_clipboard();

}  // namespace zarn
