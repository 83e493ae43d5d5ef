#pragma once
// Input automation: key names, key combinations, typing, mouse clicks and opening applications.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/input.h"

namespace zarn {

// The key a name stands for, after lower-casing: the modifier, editing, arrow and function key
// names, or a name of exactly one character typed as that character. Anything else is not a key.
std::optional<Key> parse_key(std::string_view name);

// The keys of a combination such as "ctrl + shift + 4": split at "+", each piece trimmed and
// parsed; the extra names (untrimmed) follow. Names that are not keys are skipped.
std::vector<Key> parse_combination(std::string_view combination,
                                   const std::vector<std::string>& extra_names = {});

// Presses the keys in order and releases them in reverse. "No valid keys parsed" when nothing
// is left to press.
Result<void> press_keys(std::string_view combination,
                        const std::vector<std::string>& extra_names = {});

// Types the text as the user would, characters outside the keyboard layout included.
Result<void> type_text(std::string_view text);

// A screen coordinate from a JSON number: truncated toward zero, saturated to 32 bits.
int32_t to_screen_coordinate(double value);

// "middle" and "right" name those buttons; anything else, or nothing, is the left button.
MouseButton parse_mouse_button(const std::optional<std::string>& name);

// Moves the pointer to (x, y) in global screen coordinates and clicks once.
Result<void> click_at(int32_t x, int32_t y, MouseButton button);

// Starts an installed application by name, or opens the name as a file, folder or URL.
Result<void> launch_app(const std::string& name);

// Argument limits of the automation commands, in bytes.
constexpr size_t kMaxTypedTextBytes = 10000;
constexpr size_t kMaxAppNameBytes = 512;

}  // namespace zarn
