#pragma once
// The keyboard-and-mouse synthesiser seam. One synthesiser is opened per operation and closed at
// its end; closing releases every key it still holds, so a failed combination never leaves a
// modifier stuck down.
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace zarn {

enum class NamedKey {
    Alt,
    Control,
    Shift,
    Meta,
    Return,
    Escape,
    Tab,
    Space,
    Backspace,
    Delete,
    Up,
    Down,
    Left,
    Right,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
};

// A named key, or a character typed as itself (one Unicode scalar value).
using Key = std::variant<NamedKey, char32_t>;

enum class MouseButton { Left, Middle, Right };

class InputSynthesizer {
  public:
    // Connects to the input system; the error names what is missing.
    static Result<InputSynthesizer> open();

    InputSynthesizer(InputSynthesizer&&) noexcept;
    InputSynthesizer& operator=(InputSynthesizer&&) noexcept;
    ~InputSynthesizer();

    // Makes every key of an operation ready before its first event: keys the layout lacks are
    // placed on spare key codes now, because a client that reads a keyboard-map change while it
    // is already handling key events can miss it.
    Result<void> prepare(const std::vector<Key>& keys);
    Result<void> press(const Key& key);
    Result<void> release(const Key& key);
    // Types UTF-8 text, including characters that no key of the current layout produces.
    Result<void> type_text(std::string_view text);
    // Global screen coordinates of the window system.
    Result<void> move_mouse(int32_t x, int32_t y);
    Result<void> click(MouseButton button);

    struct Impl;

  private:
    explicit InputSynthesizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zarn
