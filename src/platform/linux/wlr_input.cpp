// Keyboard and mouse input on wlroots compositors: a virtual keyboard with a keymap of our own
// and a virtual pointer. The keymap is the standard US layout, so named keys and ASCII go out as
// the real keys a physical keyboard would send (toolkits act on some keys by their key code, not
// only their symbol); characters the layout lacks are added on key codes the layout leaves
// empty, and the keymap is handed over again before the first key that needs them.
//
// The devices stay attached for the whole session: the compositor then treats the seat as having
// a keyboard and pointer, so windows get the focus and no first key is spent on that.
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/linux/desktop_providers.h"
#include "platform/linux/wayland_session.h"
#include "virtual_keyboard-client.h"
#include "virtual_pointer-client.h"

namespace zarn {
namespace {

xkb_keysym_t named_keysym(NamedKey key) {
    switch (key) {
        case NamedKey::Alt:
            return XKB_KEY_Alt_L;
        case NamedKey::Control:
            return XKB_KEY_Control_L;
        case NamedKey::Shift:
            return XKB_KEY_Shift_L;
        // The Command key's place on PC keyboards is the Super (Windows) key.
        case NamedKey::Meta:
            return XKB_KEY_Super_L;
        case NamedKey::Return:
            return XKB_KEY_Return;
        case NamedKey::Escape:
            return XKB_KEY_Escape;
        case NamedKey::Tab:
            return XKB_KEY_Tab;
        case NamedKey::Space:
            return XKB_KEY_space;
        case NamedKey::Backspace:
            return XKB_KEY_BackSpace;
        case NamedKey::Delete:
            return XKB_KEY_Delete;
        case NamedKey::Up:
            return XKB_KEY_Up;
        case NamedKey::Down:
            return XKB_KEY_Down;
        case NamedKey::Left:
            return XKB_KEY_Left;
        case NamedKey::Right:
            return XKB_KEY_Right;
        case NamedKey::F1:
            return XKB_KEY_F1;
        case NamedKey::F2:
            return XKB_KEY_F2;
        case NamedKey::F3:
            return XKB_KEY_F3;
        case NamedKey::F4:
            return XKB_KEY_F4;
        case NamedKey::F5:
            return XKB_KEY_F5;
        case NamedKey::F6:
            return XKB_KEY_F6;
        case NamedKey::F7:
            return XKB_KEY_F7;
        case NamedKey::F8:
            return XKB_KEY_F8;
        case NamedKey::F9:
            return XKB_KEY_F9;
        case NamedKey::F10:
            return XKB_KEY_F10;
        case NamedKey::F11:
            return XKB_KEY_F11;
        case NamedKey::F12:
            return XKB_KEY_F12;
    }
    return XKB_KEY_NoSymbol;
}


struct Stroke {
    xkb_keycode_t code = 0;
    bool shift = false;
};

uint32_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// The virtual devices of one session, with the keymap they currently carry.
struct Devices {
    uint64_t owner = 0;  // the session's id
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    xkb_context* context = nullptr;
    std::string base_text;                                     // the US keymap as text
    std::map<xkb_keysym_t, Stroke> base;                       // what the US layout types by itself
    std::vector<std::pair<xkb_keycode_t, std::string>> spare;  // empty key codes and their names
    std::map<xkb_keysym_t, xkb_keycode_t> extra;               // characters placed on spare codes
    bool keymap_sent = false;
    xkb_mod_mask_t shift_mask = 0, control_mask = 0, alt_mask = 0, super_mask = 0;
    xkb_mod_mask_t depressed = 0;
};

std::mutex g_devices_mutex;
Devices g_devices;  // guarded by the owning session's lock once set up

Result<void> load_base_layout(Devices& d) {
    d.context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!d.context) return make_error("Cannot start the keyboard layout compiler");
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(d.context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return make_error("The US keyboard layout is not installed (xkb-data)");
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    d.base_text = text ? text : "";
    std::free(text);
    // Key codes above 255 cannot reach X clients through the compositor's X server, so only
    // codes below that are used.
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap);
         code <= std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255); ++code) {
        const char* name = xkb_keymap_key_get_name(keymap, code);
        if (xkb_keymap_num_layouts_for_key(keymap, code) == 0) {
            if (name) d.spare.emplace_back(code, name);
            continue;
        }
        for (xkb_level_index_t level = 0; level < 2; ++level) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms) != 1) continue;
            // The first key wins: keypad and duplicate keys come after the main ones.
            d.base.emplace(syms[0], Stroke{code, level == 1});
        }
    }
    const auto mask = [keymap](const char* name) -> xkb_mod_mask_t {
        const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
        return index == XKB_MOD_INVALID ? 0 : (1u << index);
    };
    d.shift_mask = mask(XKB_MOD_NAME_SHIFT);
    d.control_mask = mask(XKB_MOD_NAME_CTRL);
    d.alt_mask = mask(XKB_MOD_NAME_ALT);
    d.super_mask = mask(XKB_MOD_NAME_LOGO);
    xkb_keymap_unref(keymap);
    if (d.spare.empty()) return make_error("The keyboard layout leaves no key code free");
    return ok_result();
}

// The US keymap with the extra characters on their spare codes.
std::string keymap_text(const Devices& d) {
    std::string text = d.base_text;
    if (d.extra.empty()) return text;
    std::string lines;
    for (const auto& [sym, code] : d.extra) {
        char sym_name[64];
        if (xkb_keysym_get_name(sym, sym_name, sizeof sym_name) < 0) continue;
        for (const auto& [spare_code, name] : d.spare) {
            if (spare_code != code) continue;
            lines += "\tkey <" + name + "> { [ " + sym_name + " ] };\n";
        }
    }
    // The symbols section ends with the first "};" at the start of a line after its header.
    const size_t section = text.find("xkb_symbols");
    if (section == std::string::npos) return text;
    const size_t end = text.find("\n};", section);
    if (end == std::string::npos) return text;
    text.insert(end + 1, lines);
    return text;
}

Result<void> send_keymap(Devices& d) {
    const std::string text = keymap_text(d);
    const size_t size = text.size() + 1;
    const int fd = wl::anonymous_file(size);
    if (fd < 0) return make_error("Cannot hand the keyboard layout to the compositor");
    if (pwrite(fd, text.c_str(), size, 0) != static_cast<ssize_t>(size)) {
        close(fd);
        return make_error("Cannot hand the keyboard layout to the compositor");
    }
    zwp_virtual_keyboard_v1_keymap(d.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(size));
    close(fd);
    d.keymap_sent = true;
    return ok_result();
}

// Sets the devices up for `session` (lock held) the first time, or after a reconnect.
Result<Devices*> devices_for(wl::Session& session) {
    std::lock_guard<std::mutex> guard(g_devices_mutex);
    Devices& d = g_devices;
    if (d.owner == session.id() && d.keyboard && d.pointer) return &d;
    if (!session.seat()) return make_error("The Wayland compositor offers no seat for input");
    auto* kb_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        session.bind(zwp_virtual_keyboard_manager_v1_interface.name,
                     &zwp_virtual_keyboard_manager_v1_interface, 1));
    auto* ptr_manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        session.bind(zwlr_virtual_pointer_manager_v1_interface.name,
                     &zwlr_virtual_pointer_manager_v1_interface, 1));
    if (!kb_manager || !ptr_manager) {
        return make_error("The compositor does not offer virtual keyboard and pointer devices");
    }
    Devices fresh;
    if (auto loaded = load_base_layout(fresh); !loaded) return make_error(loaded.error());
    fresh.owner = session.id();
    fresh.keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(kb_manager, session.seat());
    fresh.pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(ptr_manager, session.seat());
    if (d.context) xkb_context_unref(d.context);
    d = std::move(fresh);
    // A keyboard must carry a keymap before its first key.
    return send_keymap(d).ok() ? Result<Devices*>(&d)
                               : Result<Devices*>(make_error("Cannot set up the virtual keyboard"));
}

class WlrInput final : public InputBackend {
  public:
    explicit WlrInput(std::shared_ptr<wl::Session> session) : session_(std::move(session)) {}

    ~WlrInput() override {
        auto held = session_->lock();
        auto devices = devices_for(*session_);
        if (!devices) return;
        // Whatever is still down (a failed combination) is let go, last pressed first.
        for (auto it = held_.rbegin(); it != held_.rend(); ++it)
            (void)key_event(**devices, *it, false);
        (void)session_->sync_locked(held);
    }

    Result<void> prepare(const std::vector<Key>& keys) override {
        auto held = session_->lock();
        auto devices = devices_for(*session_);
        if (!devices) return make_error(devices.error());
        ZARN_TRY(place(**devices, keys));
        return session_->sync_locked(held);
    }

    Result<void> press(const Key& key) override {
        auto held = session_->lock();
        auto devices = devices_for(*session_);
        if (!devices) return make_error(devices.error());
        ZARN_TRY(place(**devices, {key}));
        auto stroke = stroke_for(**devices, xkb_keysym_for(key));
        if (!stroke) return make_error(stroke.error());
        if (stroke->shift) ZARN_TRY(key_event(**devices, shift_stroke(**devices), true));
        ZARN_TRY(key_event(**devices, *stroke, true));
        held_.push_back(*stroke);
        return session_->sync_locked(held);
    }

    Result<void> release(const Key& key) override {
        auto held = session_->lock();
        auto devices = devices_for(*session_);
        if (!devices) return make_error(devices.error());
        auto stroke = stroke_for(**devices, xkb_keysym_for(key));
        if (!stroke) return make_error(stroke.error());
        ZARN_TRY(key_event(**devices, *stroke, false));
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            if (it->code != stroke->code) continue;
            if (it->shift) ZARN_TRY(key_event(**devices, shift_stroke(**devices), false));
            held_.erase(std::next(it).base());
            break;
        }
        return session_->sync_locked(held);
    }

    Result<void> type_keys(const std::vector<Key>& keys) override {
        auto held = session_->lock();
        auto devices = devices_for(*session_);
        if (!devices) return make_error(devices.error());
        // In rounds: each places what it needs on spare codes, hands the keymap over, then types.
        size_t done = 0;
        while (done < keys.size()) {
            std::vector<Key> rest(keys.begin() + static_cast<std::ptrdiff_t>(done), keys.end());
            const size_t ready = place_prefix(**devices, rest);
            if (ready == 0) return make_error("No spare key code left to type this character");
            for (size_t k = 0; k < ready; ++k) {
                auto stroke = stroke_for(**devices, xkb_keysym_for(rest[k]));
                if (!stroke) return make_error(stroke.error());
                if (stroke->shift) ZARN_TRY(key_event(**devices, shift_stroke(**devices), true));
                ZARN_TRY(key_event(**devices, *stroke, true));
                ZARN_TRY(key_event(**devices, *stroke, false));
                if (stroke->shift) ZARN_TRY(key_event(**devices, shift_stroke(**devices), false));
            }
            ZARN_TRY(session_->sync_locked(held));
            done += ready;
        }
        return ok_result();
    }

    Result<void> move_mouse(int32_t x, int32_t y) override {
        auto held = session_->lock();
        auto devices = devices_for(*session_);
        if (!devices) return make_error(devices.error());
        // Absolute positions are fractions of the box around every output of the layout.
        int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
        for (const auto& o : session_->outputs()) {
            const int64_t w = o.logical_width > 0 ? o.logical_width : o.mode_width;
            const int64_t h = o.logical_height > 0 ? o.logical_height : o.mode_height;
            left = std::min<int64_t>(left, o.x);
            top = std::min<int64_t>(top, o.y);
            right = std::max<int64_t>(right, o.x + w);
            bottom = std::max<int64_t>(bottom, o.y + h);
        }
        if (left >= right || top >= bottom)
            return make_error("The compositor reports no output to point at");
        const int64_t px = std::clamp<int64_t>(x - left, 0, right - left - 1);
        const int64_t py = std::clamp<int64_t>(y - top, 0, bottom - top - 1);
        zwlr_virtual_pointer_v1_motion_absolute(
            (*devices)->pointer, now_ms(), static_cast<uint32_t>(px), static_cast<uint32_t>(py),
            static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top));
        zwlr_virtual_pointer_v1_frame((*devices)->pointer);
        return session_->sync_locked(held);
    }

    Result<void> click(MouseButton button) override {
        auto held = session_->lock();
        auto devices = devices_for(*session_);
        if (!devices) return make_error(devices.error());
        const uint32_t code = button == MouseButton::Left     ? BTN_LEFT
                              : button == MouseButton::Middle ? BTN_MIDDLE
                                                              : BTN_RIGHT;
        auto* pointer = (*devices)->pointer;
        zwlr_virtual_pointer_v1_button(pointer, now_ms(), code, WL_POINTER_BUTTON_STATE_PRESSED);
        zwlr_virtual_pointer_v1_frame(pointer);
        zwlr_virtual_pointer_v1_button(pointer, now_ms(), code, WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer);
        return session_->sync_locked(held);
    }

  private:
    static Stroke shift_stroke(const Devices& d) {
        auto it = d.base.find(XKB_KEY_Shift_L);
        return it == d.base.end() ? Stroke{} : it->second;
    }

    static Result<Stroke> stroke_for(const Devices& d, xkb_keysym_t sym) {
        if (auto it = d.base.find(sym); it != d.base.end()) return it->second;
        if (auto it = d.extra.find(sym); it != d.extra.end()) return Stroke{it->second, false};
        return make_error("No key types this character");
    }

    // Places every key of `keys` that the layout lacks; all or nothing.
    Result<void> place(Devices& d, const std::vector<Key>& keys) {
        if (place_prefix(d, keys) < keys.size())
            return make_error("No spare key codes left for the keys of this combination");
        return ok_result();
    }

    // Places as many of `keys` (from the front) as the spare codes hold, handing the keymap over
    // when it changed; answers how many keys can be typed now.
    size_t place_prefix(Devices& d, const std::vector<Key>& keys) {
        std::map<xkb_keysym_t, xkb_keycode_t> wanted;
        size_t ready = 0;
        for (const auto& key : keys) {
            const xkb_keysym_t sym = xkb_keysym_for(key);
            if (sym == XKB_KEY_NoSymbol) break;
            if (d.base.count(sym) || d.extra.count(sym) || wanted.count(sym)) {
                ++ready;
                continue;
            }
            if (d.extra.size() + wanted.size() >= d.spare.size()) {
                // Full. Characters placed by earlier rounds make room once nothing of this
                // round is typed from them yet; otherwise the round ends here.
                if (ready > 0 || d.extra.empty()) break;
                d.extra.clear();
            }
            wanted.emplace(sym, 0);
            ++ready;
        }
        if (!wanted.empty()) {
            for (auto& [sym, code] : wanted) {
                for (const auto& [spare_code, name] : d.spare) {
                    bool taken = false;
                    for (const auto& [s, c] : d.extra) taken = taken || c == spare_code;
                    if (taken) continue;
                    d.extra.emplace(sym, spare_code);
                    break;
                }
            }
            if (!send_keymap(d)) return 0;
        }
        return ready;
    }

    Result<void> key_event(Devices& d, const Stroke& stroke, bool down) {
        if (stroke.code < 8) return make_error("No key types this character");
        zwp_virtual_keyboard_v1_key(
            d.keyboard, now_ms(), stroke.code - 8,
            down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        // Modifier keys also change the modifier state the clients see.
        xkb_mod_mask_t mask = 0;
        for (const auto& [sym, m] :
             {std::pair{XKB_KEY_Shift_L, d.shift_mask},
              std::pair{XKB_KEY_Control_L, d.control_mask}, std::pair{XKB_KEY_Alt_L, d.alt_mask},
              std::pair{XKB_KEY_Super_L, d.super_mask}}) {
            auto it = d.base.find(sym);
            if (it != d.base.end() && it->second.code == stroke.code) mask = m;
        }
        if (mask) {
            d.depressed = down ? (d.depressed | mask) : (d.depressed & ~mask);
            zwp_virtual_keyboard_v1_modifiers(d.keyboard, d.depressed, 0, 0, 0);
        }
        return ok_result();
    }

    std::shared_ptr<wl::Session> session_;
    std::vector<Stroke> held_;
};

}  // namespace

uint32_t xkb_keysym_for(const Key& key) {
    if (auto named = std::get_if<NamedKey>(&key)) return named_keysym(*named);
    return xkb_utf32_to_keysym(std::get<char32_t>(key));
}

Result<std::unique_ptr<InputBackend>> wlr_open_input() {
    auto session = wl::Session::get();
    if (!session) return make_error(session.error());
    {
        auto held = (*session)->lock();
        auto devices = devices_for(**session);
        if (!devices) return make_error(devices.error());
        ZARN_TRY((*session)->sync_locked(held));
    }
    return std::unique_ptr<InputBackend>(std::make_unique<WlrInput>(*session));
}

// Sets the virtual devices up ahead of the first operation (see the file's comment).
Result<void> wlr_attach_input_devices() {
    auto session = wl::Session::get();
    if (!session) return make_error(session.error());
    auto held = (*session)->lock();
    auto devices = devices_for(**session);
    if (!devices) return make_error(devices.error());
    return (*session)->sync_locked(held);
}

}  // namespace zarn
