// The desktop seams on Linux: probe the session once, then send every screen, input, window and
// shortcut request to the mechanism the probe chose. On Wayland the X11 mechanisms are never
// used for the desktop: the compositor's X server only sees X clients, so a capture there is
// black and injected keys reach nobody, while both would look like success.
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/desktop_session.h"
#include "platform/global_shortcut.h"
#include "platform/linux/desktop_providers.h"
#include "platform/linux/wayland_session.h"

namespace zarn {
namespace {

std::mutex g_mutex;
std::optional<DesktopFacts> g_facts;  // guarded by g_mutex
std::atomic<bool> g_window_present{true};
DesktopListener g_listener;           // set once at start-up

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The first name of XDG_CURRENT_DESKTOP ("ubuntu:GNOME" names Ubuntu's GNOME).
std::string current_desktop() {
    std::string names = env("XDG_CURRENT_DESKTOP");
    const size_t colon = names.rfind(':');
    return colon == std::string::npos ? names : names.substr(colon + 1);
}

// One call on the session bus under a deadline: its reply (nullptr when it failed), and whether
// it failed by running out of time.
GVariant* session_call(const char* destination, const char* path, const char* interface, const char* method,
                       GVariant* args, const GVariantType* reply_type, int timeout_ms, bool* timed_out) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, args, reply_type,
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    g_object_unref(bus);
    if (timed_out) *timed_out = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_clear_error(&error);
    return reply;
}

// Whether the portal offers `interface`, read from its `version` property. The portal service is
// started on demand by the bus and waits for its desktop's backend, which can take seconds on a
// busy machine; the bus's usual deadline bounds it.
// Answers nullopt when the portal did not answer in time: it may still be starting.
std::optional<bool> portal_offers(const char* interface) {
    bool timed_out = false;
    GVariant* reply = session_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                   "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "version"),
                                   G_VARIANT_TYPE("(v)"), 25000, &timed_out);
    if (timed_out) return std::nullopt;
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

// A number the portal publishes about one of its interfaces (a bit set of the device kinds or
// sources it offers); 0 when it publishes none or does not run.
uint32_t portal_flags(const char* interface, const char* property) {
    GVariant* reply = session_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                   "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property),
                                   G_VARIANT_TYPE("(v)"), 25000, nullptr);
    if (!reply) return 0;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const uint32_t types = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
    g_variant_unref(value);
    g_variant_unref(reply);
    return types;
}

// Whether PipeWire answers on its socket: the desktop shares its monitors through it, and
// without it a screen-cast session cannot start.
bool pipewire_answers() {
    std::string path = env("PIPEWIRE_REMOTE");
    if (path.empty()) path = "pipewire-0";
    if (path.front() != '/') path = env("XDG_RUNTIME_DIR") + "/" + path;
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

// The start of the input facility's reason when the portal types but cannot click; the rest says
// why, and is what the portal's session is told.
const std::string kTypingOnly = "Typing works; clicking does not: ";

// Why the RemoteDesktop portal cannot click at a position here ("" when it can): it places the
// pointer only on a monitor the same session shares through the ScreenCast portal.
std::string remote_pointer_missing(uint32_t devices) {
    if (!(devices & 2)) return "this desktop's remote-control portal offers no mouse";
    if (!(portal_flags("org.freedesktop.portal.ScreenCast", "AvailableSourceTypes") & 1))
        return "the mouse is placed on a shared monitor, and this desktop's screen-cast portal shares none";
    if (!pipewire_answers())
        return "the mouse is placed on a shared monitor, and PipeWire, which shares them, does not run in this "
               "session";
    return "";
}

// Whether KWin runs on this session's bus (it then runs scripts that list its windows).
bool kwin_answers() {
    GVariant* reply = session_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", "org.kde.KWin"), G_VARIANT_TYPE("(b)"),
                                   5000, nullptr);
    gboolean has = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    return has;
}

DesktopFacility yes(const char* via, bool consent = false) {
    return DesktopFacility{true, via, "", consent};
}
DesktopFacility no(std::string reason) {
    return DesktopFacility{false, "", std::move(reason), false};
}

DesktopFacts probe_x11() {
    DesktopFacts f;
    f.session = DesktopSession::X11;
    f.desktop = current_desktop();
    if (auto failed = x11_display_fails()) {
        const std::string why = *failed;
        f.screen_capture = f.input = f.active_window = f.global_hotkey = f.clipboard = no(why);
        return f;
    }
    f.screen_capture = yes("x11");
    f.input = yes("xtest");
    f.active_window = yes("ewmh");
    f.global_hotkey = yes("x11-grab");
    f.clipboard = yes("gtk");
    f.background_clipboard = true;
    return f;
}

bool sway_answers() {
    return !env("SWAYSOCK").empty() && sway_read_on_screen_windows().ok();
}

DesktopFacts probe_wayland() {
    DesktopFacts f;
    f.session = DesktopSession::Wayland;
    f.desktop = current_desktop();
    auto session = wl::Session::connect();
    if (!session) {
        const std::string why = session.error();
        f.screen_capture = f.input = f.active_window = f.global_hotkey = f.clipboard = no(why);
        // A compositor that is starting or busy may answer next time: these facts are not kept.
        f.provisional = true;
        return f;
    }
    const auto has = [&](const char* name) { return (*session)->find(name) != nullptr; };
    const bool sway = sway_answers();
    if (f.desktop.empty() && sway) f.desktop = "sway";

    if (has("zwlr_screencopy_manager_v1")) {
        f.screen_capture = yes("wlr-screencopy");
    } else if (const auto screenshot = portal_offers("org.freedesktop.portal.Screenshot");
               screenshot.value_or(false)) {
        f.screen_capture = yes("screenshot-portal", true);
    } else if (!screenshot) {
        f.screen_capture = no("The desktop portal did not answer in time; it is asked again at the next use");
        f.provisional = true;
    } else {
        f.screen_capture =
            no("This Wayland desktop offers no way to capture the screen: its compositor has no "
               "screen-copy interface and no desktop portal with Screenshot runs (install the "
               "xdg-desktop-portal package for your desktop)");
    }

    if (has("zwp_virtual_keyboard_manager_v1") && has("zwlr_virtual_pointer_manager_v1")) {
        f.input = yes("wlr-virtual-input");
    } else if (const uint32_t devices = portal_flags("org.freedesktop.portal.RemoteDesktop", "AvailableDeviceTypes");
               devices & 1) {
        // The desktop asks the user when the first use starts it.
        f.input = yes("remote-desktop-portal", true);
        if (std::string missing = remote_pointer_missing(devices); !missing.empty())
            f.input.reason = kTypingOnly + missing;
    } else {
        f.input = no(
            "This Wayland desktop lets no program type or click for the user: its compositor has "
            "no virtual keyboard or pointer interface and no RemoteDesktop portal runs");
    }

    // Wayland lets no program grab a key for the whole desktop. Where the desktop's portal takes
    // shortcuts from programs (KDE; GNOME 48 and later) the hotkey goes there; otherwise the
    // desktop's own keyboard settings run our command (the page shows the command to bind).
    // sway's portal takes none (its configuration binds keys), so it is not asked.
    const PortalShortcutState shortcut = portal_shortcut_state();
    if (!sway && shortcut.failure.empty() &&
        portal_offers("org.freedesktop.portal.GlobalShortcuts").value_or(false)) {
        // GNOME shows the user the shortcut to confirm before it binds it.
        f.global_hotkey = yes("global-shortcuts-portal", f.desktop == "GNOME" && !shortcut.bound);
        f.hotkey_keys = shortcut.keys;
    } else if (!shortcut.failure.empty()) {
        f.global_hotkey = yes("desktop-shortcut");
        f.global_hotkey.reason = "The desktop did not take the hotkey through its shortcut portal (" +
                                 shortcut.failure + "); bind the command below in its keyboard settings instead";
    } else {
        f.global_hotkey = yes("desktop-shortcut");
    }

    if (sway) {
        f.active_window = yes("sway-ipc");
    } else if (kwin_answers()) {
        f.active_window = yes("kwin-script");
    } else if (has("zwlr_foreign_toplevel_manager_v1")) {
        f.active_window = yes("wlr-foreign-toplevel");
    } else if (f.desktop == "GNOME") {
        f.active_window =
            no("GNOME offers no public interface that tells other programs which window has the "
               "focus");
    } else {
        f.active_window =
            no("This compositor does not tell other programs which window has the focus");
    }

    if (has("zwlr_data_control_manager_v1")) {
        f.clipboard = yes("wlr-data-control");
        f.background_clipboard = true;
    } else if (!g_window_present) {
        f.clipboard = no(
            "This Wayland desktop lets only the focused window use the clipboard, and Zarn Vezu runs "
            "without a window here (the browser shell): use the desktop window for the clipboard");
    } else {
        f.clipboard = DesktopFacility{
            true, "gtk",
            "This desktop lets a program read the clipboard only while its window has the focus: "
            "the clipboard history records what you copy while Zarn Vezu is in front",
            false};
        f.background_clipboard = false;
    }
    return f;
}

DesktopFacts probe() {
    if (!env("WAYLAND_DISPLAY").empty()) return probe_wayland();
    if (!env("DISPLAY").empty()) return probe_x11();
    DesktopFacts f;
    f.desktop = current_desktop();
    const DesktopFacility none = no(
        "No desktop session: neither WAYLAND_DISPLAY nor DISPLAY is set, so Zarn Vezu runs without "
        "a screen, keyboard or clipboard to work with");
    f.screen_capture = f.input = f.global_hotkey = f.active_window = f.clipboard = none;
    return f;
}

DesktopFacts facts() {
    return desktop_facts(false);
}

// After a mechanism failed: probe again, and tell the listener when anything changed. Answers
// whether the facility now goes another way.
bool reprobe_changed(const DesktopFacility DesktopFacts::*facility) {
    const DesktopFacts before = facts();
    const DesktopFacts after = desktop_facts(true);
    return (before.*facility).via != (after.*facility).via;
}

Result<void> unavailable(const DesktopFacility& f) {
    return make_error(f.reason);
}

}  // namespace

const char* session_name(DesktopSession session) {
    switch (session) {
        case DesktopSession::X11:
            return "x11";
        case DesktopSession::Wayland:
            return "wayland";
        case DesktopSession::Absent:
            break;
    }
    return "none";
}

const char* consent_state_name(ConsentState state) {
    switch (state) {
        case ConsentState::Asking:
            return "asking";
        case ConsentState::Granted:
            return "granted";
        case ConsentState::Declined:
            return "declined";
        case ConsentState::TimedOut:
            return "timedOut";
    }
    return "asking";
}

void set_desktop_window_present(bool present) { g_window_present = present; }

void set_desktop_listener(DesktopListener listener) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_listener = std::move(listener);
}

void notify_consent(const std::string& facility, ConsentState state, const std::string& message) {
    std::function<void(const std::string&, ConsentState, const std::string&)> fn;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        fn = g_listener.on_consent;
    }
    if (fn) fn(facility, state, message);
}

DesktopFacts desktop_facts(bool refresh) {
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (g_facts && !refresh && !g_facts->provisional) return *g_facts;
    }
    DesktopFacts fresh = probe();
    std::function<void(const DesktopFacts&)> changed;
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        const bool differs = g_facts && !(*g_facts == fresh);
        g_facts = fresh;
        if (differs) changed = g_listener.on_facts_changed;
    }
    // A wlroots session gets its virtual keyboard and pointer now (see wlr_input.cpp).
    if (fresh.input.via == "wlr-virtual-input") (void)wlr_attach_input_devices();
    if (changed) changed(fresh);
    return fresh;
}

// ---- screen ------------------------------------------------------------------------------

Result<std::vector<DisplayInfo>> list_displays() {
    const DesktopFacility f = facts().screen_capture;
    if (f.via == "x11") return x11_list_displays();
    if (f.via == "wlr-screencopy") return wlr_list_displays();
    // The portal captures the whole screen as the desktop composes it.
    if (f.via == "screenshot-portal")
        return std::vector<DisplayInfo>{DisplayInfo{0, "screen", true}};
    return make_error(f.reason);
}

Result<RgbaImage> capture_display(uint32_t id) {
    for (int attempt = 0;; ++attempt) {
        const DesktopFacility f = facts().screen_capture;
        Result<RgbaImage> r = make_error(f.reason);
        if (f.via == "x11")
            r = x11_capture_display(id);
        else if (f.via == "wlr-screencopy")
            r = wlr_capture_display(id);
        else if (f.via == "screenshot-portal")
            r = portal_capture_screen();
        if (r || attempt > 0 || !f.available || !reprobe_changed(&DesktopFacts::screen_capture))
            return r;
    }
}

// ---- input -------------------------------------------------------------------------------

struct InputSynthesizer::Impl {
    std::unique_ptr<InputBackend> backend;
};

InputSynthesizer::InputSynthesizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputSynthesizer::InputSynthesizer(InputSynthesizer&&) noexcept = default;
InputSynthesizer& InputSynthesizer::operator=(InputSynthesizer&&) noexcept = default;
InputSynthesizer::~InputSynthesizer() = default;

Result<InputSynthesizer> InputSynthesizer::open() {
    for (int attempt = 0;; ++attempt) {
        const DesktopFacility f = facts().input;
        Result<std::unique_ptr<InputBackend>> backend = make_error(f.reason);
        if (f.via == "xtest")
            backend = x11_open_input();
        else if (f.via == "wlr-virtual-input")
            backend = wlr_open_input();
        else if (f.via == "remote-desktop-portal")
            backend = portal_open_input(f.reason.rfind(kTypingOnly, 0) == 0 ? f.reason.substr(kTypingOnly.size()) : "");
        if (backend) {
            auto impl = std::make_unique<Impl>();
            impl->backend = std::move(*backend);
            return InputSynthesizer(std::move(impl));
        }
        if (attempt > 0 || !f.available || !reprobe_changed(&DesktopFacts::input))
            return make_error(backend.error());
    }
}

Result<void> InputSynthesizer::prepare(const std::vector<Key>& keys) {
    return impl_->backend->prepare(keys);
}
Result<void> InputSynthesizer::press(const Key& key) {
    return impl_->backend->press(key);
}
Result<void> InputSynthesizer::release(const Key& key) {
    return impl_->backend->release(key);
}
Result<void> InputSynthesizer::type_text(std::string_view text) {
    return impl_->backend->type_keys(keys_for_text(text));
}
Result<void> InputSynthesizer::move_mouse(int32_t x, int32_t y) {
    return impl_->backend->move_mouse(x, y);
}
Result<void> InputSynthesizer::click(MouseButton button) {
    return impl_->backend->click(button);
}

std::vector<Key> keys_for_text(std::string_view text) {
    // Ill-formed bytes are skipped rather than typed as something else.
    std::vector<Key> keys;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            ++i;
            continue;
        }
        if (i + len > text.size()) break;
        bool valid = true;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!valid) {
            ++i;
            continue;
        }
        i += len;
        if (cp == '\n') {
            keys.emplace_back(NamedKey::Return);
        } else if (cp == '\r') {
            // "\r\n" is one line break.
            if (!(i < text.size() && text[i] == '\n')) keys.emplace_back(NamedKey::Return);
        } else if (cp == '\t') {
            keys.emplace_back(NamedKey::Tab);
        } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
            // Other control characters have no key to type.
        } else {
            keys.emplace_back(cp);
        }
    }
    return keys;
}

// ---- windows and shortcuts ---------------------------------------------------------------

Result<WindowListing> read_on_screen_windows() {
    const DesktopFacility f = facts().active_window;
    if (f.via == "ewmh") return x11_read_on_screen_windows();
    if (f.via == "sway-ipc" || f.via == "kwin-script" || f.via == "wlr-foreign-toplevel") {
        auto listing = f.via == "sway-ipc"      ? sway_read_on_screen_windows()
                       : f.via == "kwin-script" ? kwin_read_on_screen_windows()
                                                : wlr_read_on_screen_windows();
        if (!listing && reprobe_changed(&DesktopFacts::active_window))
            return read_on_screen_windows();
        return listing;
    }
    return make_error(f.reason);
}

Result<void> grab_global_shortcut(const std::string& key, unsigned modifiers,
                                  std::function<void()> on_press) {
    const DesktopFacility f = facts().global_hotkey;
    if (f.via == "x11-grab") return x11_grab_global_shortcut(key, modifiers, std::move(on_press));
    if (f.via == "global-shortcuts-portal")
        return portal_bind_global_shortcut(key, modifiers, std::move(on_press));
    return unavailable(f);
}

Result<void> float_own_window(bool floating, int width, int height) {
    if (facts().active_window.via != "sway-ipc") return ok_result();
    return sway_set_own_window_floating(floating, width, height);
}

// ---- clipboard ---------------------------------------------------------------------------

SessionClipboard session_clipboard() {
    // Asked at start-up, before the window exists: only the compositor's globals decide, so no
    // portal is started (and waited for) here.
    if (env("WAYLAND_DISPLAY").empty()) return {};
    auto session = wl::Session::connect();
    if (!session || !(*session)->find("zwlr_data_control_manager_v1")) return {};
    SessionClipboard c;
    c.read = [] { return wlr_clipboard_read(); };
    c.write = [](const std::string& text) { return wlr_clipboard_write(text); };
    return c;
}

}  // namespace zarn
