// Keyboard and mouse input through the XTEST extension. Characters are looked up in the current
// keyboard layout (level 1, or level 2 with Shift); a character the layout lacks is placed on a
// key code that carries no symbols and typed from there.
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/desktop_providers.h"
#include "platform/linux/x11_connection.h"

namespace zarn {
namespace {

KeySym named_keysym(NamedKey key) {
    switch (key) {
        case NamedKey::Alt:
            return XK_Alt_L;
        case NamedKey::Control:
            return XK_Control_L;
        case NamedKey::Shift:
            return XK_Shift_L;
        // The Command key's place on PC keyboards is the Super (Windows) key.
        case NamedKey::Meta:
            return XK_Super_L;
        case NamedKey::Return:
            return XK_Return;
        case NamedKey::Escape:
            return XK_Escape;
        case NamedKey::Tab:
            return XK_Tab;
        case NamedKey::Space:
            return XK_space;
        case NamedKey::Backspace:
            return XK_BackSpace;
        case NamedKey::Delete:
            return XK_Delete;
        case NamedKey::Up:
            return XK_Up;
        case NamedKey::Down:
            return XK_Down;
        case NamedKey::Left:
            return XK_Left;
        case NamedKey::Right:
            return XK_Right;
        case NamedKey::F1:
            return XK_F1;
        case NamedKey::F2:
            return XK_F2;
        case NamedKey::F3:
            return XK_F3;
        case NamedKey::F4:
            return XK_F4;
        case NamedKey::F5:
            return XK_F5;
        case NamedKey::F6:
            return XK_F6;
        case NamedKey::F7:
            return XK_F7;
        case NamedKey::F8:
            return XK_F8;
        case NamedKey::F9:
            return XK_F9;
        case NamedKey::F10:
            return XK_F10;
        case NamedKey::F11:
            return XK_F11;
        case NamedKey::F12:
            return XK_F12;
    }
    return NoSymbol;
}

// X gives Latin-1 characters keysyms equal to their code points and every other character the
// keysym 0x01000000 + code point.
KeySym character_keysym(char32_t c) {
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
    return 0x01000000 | c;
}

KeySym key_keysym(const Key& key) {
    if (auto named = std::get_if<NamedKey>(&key)) return named_keysym(*named);
    return character_keysym(std::get<char32_t>(key));
}

// Key codes this process has given symbols to. They are reused before any other, and are left
// mapped after an operation: a client that has not yet read an earlier key event would
// otherwise read it with the restored (empty) mapping.
std::mutex g_scratch_mutex;
std::set<KeyCode> g_scratch_codes;

struct Stroke {
    KeyCode code = 0;
    bool shift = false;
};

struct Held {
    KeyCode code;
    bool shift;
};

struct Impl {
    x11::Connection x;
    std::unordered_map<KeySym, Stroke> strokes;
    std::vector<KeyCode> free_codes;  // no symbols at all, highest first
    std::set<KeyCode> in_use;  // codes the current round types from; never remapped within it
    KeyCode shift_code = 0;
    std::vector<Held> held;

    ~Impl() {
        if (!x) return;
        // Whatever is still down (a failed combination) is let go, last pressed first.
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            XTestFakeKeyEvent(x.get(), it->code, False, CurrentTime);
            if (it->shift && shift_code) XTestFakeKeyEvent(x.get(), shift_code, False, CurrentTime);
        }
        XSync(x.get(), False);
    }

    void load_layout() {
        XkbStateRec state{};
        XkbGetState(x.get(), XkbUseCoreKbd, &state);
        XkbDescPtr desc = XkbGetMap(x.get(), XkbAllClientInfoMask, XkbUseCoreKbd);
        if (!desc) return;
        const int group_now = state.group;
        std::unordered_map<KeySym, Stroke> shifted;
        for (int code = desc->min_key_code; code <= desc->max_key_code; ++code) {
            const int groups = XkbKeyNumGroups(desc, code);
            if (groups == 0) {
                if (code > desc->min_key_code) free_codes.push_back(static_cast<KeyCode>(code));
                continue;
            }
            bool any_symbol = false;
            for (int g = 0; g < groups; ++g) {
                for (int l = 0; l < XkbKeyGroupWidth(desc, code, g); ++l) {
                    if (XkbKeySymEntry(desc, code, l, g) != NoSymbol) any_symbol = true;
                }
            }
            if (!any_symbol) {
                if (code > desc->min_key_code) free_codes.push_back(static_cast<KeyCode>(code));
                continue;
            }
            // Keys with fewer groups than the active one wrap around, as the server does.
            const int g = group_now < groups ? group_now : group_now % groups;
            const int width = XkbKeyGroupWidth(desc, code, g);
            if (width >= 1) {
                KeySym sym = XkbKeySymEntry(desc, code, 0, g);
                if (sym != NoSymbol)
                    strokes.emplace(sym, Stroke{static_cast<KeyCode>(code), false});
            }
            if (width >= 2) {
                KeySym sym = XkbKeySymEntry(desc, code, 1, g);
                XkbKeyTypePtr type = XkbKeyKeyType(desc, code, g);
                bool shift_reaches = false;
                for (int i = 0; type && i < type->map_count; ++i) {
                    const auto& entry = type->map[i];
                    if (entry.active && entry.level == 1 && entry.mods.mask == ShiftMask) {
                        shift_reaches = true;
                    }
                }
                if (sym != NoSymbol && shift_reaches) {
                    shifted.emplace(sym, Stroke{static_cast<KeyCode>(code), true});
                }
            }
        }
        // A symbol reachable without Shift anywhere wins over a shifted one.
        for (auto& [sym, stroke] : shifted) strokes.emplace(sym, stroke);
        std::reverse(free_codes.begin(), free_codes.end());
        XkbFreeKeyboard(desc, XkbAllComponentsMask, True);
        auto shift = strokes.find(XK_Shift_L);
        if (shift != strokes.end() && !shift->second.shift) shift_code = shift->second.code;
    }

    // Places every symbol of `syms` that the layout lacks on a spare key code, all before any
    // key event of the operation. Clients refresh their copy of the keyboard map lazily, and
    // Xlib drops map changes that arrive while such a refresh is in flight; changes that all
    // precede the first key event are complete by the time any client looks a key up.
    // Answers how many of `syms` (from the front) are ready to type.
    size_t prepare(const std::vector<KeySym>& syms) {
        size_t ready = 0;
        bool changed = false;
        for (KeySym sym : syms) {
            if (auto known = strokes.find(sym); known != strokes.end()) {
                in_use.insert(known->second.code);
            } else {
                KeyCode code = pick_spare_code();
                if (code == 0) break;
                // Both levels carry the symbol, so a held Shift does not change what is typed.
                KeySym pair[2] = {sym, sym};
                XChangeKeyboardMapping(x.get(), code, 2, pair, 1);
                changed = true;
                for (auto s = strokes.begin(); s != strokes.end();) {
                    s = s->second.code == code ? strokes.erase(s) : std::next(s);
                }
                strokes[sym] = Stroke{code, false};
                in_use.insert(code);
                std::lock_guard<std::mutex> lock(g_scratch_mutex);
                g_scratch_codes.insert(code);
            }
            ++ready;
        }
        if (changed) XSync(x.get(), False);
        return ready;
    }

    // Starts a new round of spare codes once every one carries a character of this operation.
    // The clients get a moment to read the events sent so far before any code changes meaning.
    void recycle_spare_codes() {
        XSync(x.get(), False);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        in_use.clear();
    }

    Result<Stroke> stroke_for(KeySym sym) {
        if (prepare({sym}) == 0) {
            char text[96];
            std::snprintf(text, sizeof text, "No spare key code to type keysym 0x%lx",
                          static_cast<unsigned long>(sym));
            return make_error(text);
        }
        return strokes[sym];
    }

    KeyCode pick_spare_code() {
        for (auto it = free_codes.begin(); it != free_codes.end(); ++it) {
            KeyCode code = *it;
            free_codes.erase(it);
            return code;
        }
        std::lock_guard<std::mutex> lock(g_scratch_mutex);
        for (KeyCode code : g_scratch_codes) {
            if (!in_use.count(code)) return code;
        }
        return 0;
    }

    Result<void> check(const char* what) {
        if (int error = x.take_error()) {
            char text[96];
            std::snprintf(text, sizeof text, "%s failed (X error %d)", what, error);
            return make_error(text);
        }
        return ok_result();
    }

    Result<void> key_event(KeyCode code, bool down) {
        if (!XTestFakeKeyEvent(x.get(), code, down ? True : False, CurrentTime)) {
            return make_error("The X server refused a synthetic key event");
        }
        return ok_result();
    }

    Result<void> tap(const Stroke& stroke) {
        if (stroke.shift && shift_code) {
            if (auto r = key_event(shift_code, true); !r) return r;
        }
        if (auto r = key_event(stroke.code, true); !r) return r;
        if (auto r = key_event(stroke.code, false); !r) return r;
        if (stroke.shift && shift_code) {
            if (auto r = key_event(shift_code, false); !r) return r;
        }
        XFlush(x.get());
        return ok_result();
    }
};

// XTEST input: the operations of the seam on one X connection.
class X11Input final : public InputBackend {
  public:
    explicit X11Input(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Result<void> prepare(const std::vector<Key>& keys) override {
        std::vector<KeySym> syms;
        for (const auto& key : keys) syms.push_back(key_keysym(key));
        if (impl_->prepare(syms) < syms.size()) {
            return make_error("No spare key codes left for the keys of this combination");
        }
        return ok_result();
    }

    Result<void> press(const Key& key) override {
        auto stroke = impl_->stroke_for(key_keysym(key));
        if (!stroke) return make_error(stroke.error());
        // A character on the Shift level needs Shift held with it, or the key types its first
        // level.
        if (stroke->shift && impl_->shift_code) {
            if (auto r = impl_->key_event(impl_->shift_code, true); !r) return r;
        }
        if (auto r = impl_->key_event(stroke->code, true); !r) return r;
        impl_->held.push_back(Held{stroke->code, stroke->shift});
        return impl_->check("Key press");
    }

    Result<void> release(const Key& key) override {
        auto stroke = impl_->stroke_for(key_keysym(key));
        if (!stroke) return make_error(stroke.error());
        if (auto r = impl_->key_event(stroke->code, false); !r) return r;
        auto& held = impl_->held;
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            if (it->code == stroke->code) {
                if (it->shift && impl_->shift_code) {
                    if (auto r = impl_->key_event(impl_->shift_code, false); !r) return r;
                }
                held.erase(std::next(it).base());
                break;
            }
        }
        return impl_->check("Key release");
    }

    Result<void> type_keys(const std::vector<Key>& keys) override {
        std::vector<KeySym> syms;
        for (const auto& key : keys) syms.push_back(key_keysym(key));

        // Type in rounds: each round maps what it needs first, then types. Almost every text needs
        // one round; only one with more distinct missing characters than spare codes needs more.
        size_t done = 0;
        while (done < syms.size()) {
            std::vector<KeySym> rest(syms.begin() + static_cast<std::ptrdiff_t>(done), syms.end());
            size_t ready = impl_->prepare(rest);
            if (ready == 0) {
                impl_->recycle_spare_codes();
                ready = impl_->prepare(rest);
            }
            if (ready == 0) {
                char text_error[96];
                std::snprintf(text_error, sizeof text_error,
                              "No spare key code to type keysym 0x%lx",
                              static_cast<unsigned long>(rest.front()));
                return make_error(text_error);
            }
            for (size_t k = 0; k < ready; ++k) {
                if (auto r = impl_->tap(impl_->strokes[rest[k]]); !r) return r;
            }
            done += ready;
        }
        return impl_->check("Typing");
    }

    Result<void> move_mouse(int32_t x, int32_t y) override {
        Display* d = impl_->x.get();
        if (!XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime)) {
            return make_error("The X server refused a synthetic pointer motion");
        }
        return impl_->check("Pointer motion");
    }

    Result<void> click(MouseButton button) override {
        const unsigned int number = button == MouseButton::Left     ? 1
                                    : button == MouseButton::Middle ? 2
                                                                    : 3;
        Display* d = impl_->x.get();
        if (!XTestFakeButtonEvent(d, number, True, CurrentTime) ||
            !XTestFakeButtonEvent(d, number, False, CurrentTime)) {
            return make_error("The X server refused a synthetic mouse click");
        }
        return impl_->check("Mouse click");
    }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace

Result<std::unique_ptr<InputBackend>> x11_open_input() {
    auto impl = std::make_unique<Impl>();
    if (!impl->x) return make_error(x11::Connection::open_failure());
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(impl->x.get(), &event_base, &error_base, &major, &minor)) {
        return make_error("The X server lacks the XTEST extension needed for input");
    }
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (!XkbQueryExtension(impl->x.get(), nullptr, nullptr, nullptr, &xkb_major, &xkb_minor)) {
        return make_error("The X server lacks the XKEYBOARD extension needed for input");
    }
    impl->load_layout();
    return std::unique_ptr<InputBackend>(std::make_unique<X11Input>(std::move(impl)));
}

}  // namespace zarn
